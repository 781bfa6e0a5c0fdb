// Files, reached through open/read/close. Failures carry one text that names
// the operation, the path and the reason: "open /x: no such file or directory".
#ifndef HALTWATCH_PLATFORM_FILE_H_
#define HALTWATCH_PLATFORM_FILE_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace haltwatch::platform {

// The system's description of an error number, first letter in lower case:
// "no such file or directory".
std::string ErrnoText(int errnum);

// "OP PATH: REASON".
Error FileError(std::string_view op, std::string_view path, int errnum);

// Reads the whole file. A path holding a NUL byte fails with EINVAL, as the
// kernel would, instead of being cut short.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_FILE_H_
