// Files, reached through open/read/close. Failures carry one text that names
// the operation, the path and the reason: "open /x: no such file or directory".
#ifndef HALTWATCH_PLATFORM_FILE_H_
#define HALTWATCH_PLATFORM_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace haltwatch::platform {

// The system's description of an error number, first letter in lower case:
// "no such file or directory".
std::string ErrnoText(int errnum);

// "OP PATH: REASON".
Error FileError(std::string_view op, std::string_view path, int errnum);

// The most a configuration may hold: a stream that never ends (/dev/zero)
// must not take all our memory.
inline constexpr size_t kMaxConfigBytes = size_t{64} << 20;

// Reads the whole file, refusing one of more than `limit` bytes after reading
// at most one byte past it ("read PATH: file too large (more than 64 MiB)").
// A path holding a NUL byte fails with EINVAL, as the kernel would, instead of
// being cut short.
Result<std::string> ReadWholeFile(const std::string& path, size_t limit = kMaxConfigBytes);

// The helpers below allocate nothing on success, for loops that poll a file
// for days.

// Opens `path` for reading only, close-on-exec, never creating it. O_NONBLOCK
// keeps a FIFO or a drive without media from blocking the open and O_NOCTTY
// keeps a terminal from becoming ours. Returns the descriptor, or minus the
// error number; a path holding a NUL byte gives -EINVAL.
int OpenReadOnly(const std::string& path);

// Closes a descriptor; a failing close is ignored (nothing was written).
void CloseFile(int fd);

// Reads the whole file at `path`, keeping its first `size` bytes in `buf` and
// discarding the rest; *kept receives the count kept. Failures are
// FileError("open" or "read", path, ...), as with ReadWholeFile.
Error ReadFilePrefix(const std::string& path, char* buf, size_t size, size_t* kept);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_FILE_H_
