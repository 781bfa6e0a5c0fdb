#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace haltwatch::platform {
namespace {

// The descriptor, or minus the error number. The kernel would take a path
// only up to a NUL byte: such a path is refused whole instead.
int Open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) return -EINVAL;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd >= 0 ? fd : -errno;
}

}  // namespace

std::string ErrnoText(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

namespace {

// "read PATH: file too large (more than 64 MiB)".
Error TooLarge(std::string_view path, size_t limit) {
  std::string text = FileError("read", path, EFBIG).message();
  if (limit % (size_t{1} << 20) == 0) {
    text += " (more than " + std::to_string(limit >> 20) + " MiB)";
  } else {
    text += " (more than " + std::to_string(limit) + " bytes)";
  }
  return Error(std::move(text));
}

}  // namespace

Error FileError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(text));
}

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  int fd = Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, -fd);
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      ::close(fd);
      return TooLarge(path, limit);
    }
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // Read straight into the string's spare room when there is enough of it;
    // one byte past the limit tells a stream (/dev/zero) that never ends.
    const size_t want = limit - std::min(limit, data.size()) + 1;
    size_t spare = std::min(data.capacity() - data.size(), want);
    ssize_t n;
    if (spare >= sizeof buf) {
      size_t old = data.size();
      data.resize(old + spare);
      n = ::read(fd, data.data() + old, spare);
      data.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      n = ::read(fd, buf, std::min(sizeof buf, want));
      if (n > 0) data.append(buf, static_cast<size_t>(n));
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return FileError("read", path, err);
    }
    if (data.size() > limit) {
      ::close(fd);
      return TooLarge(path, limit);
    }
  }
  ::close(fd);
  return data;
}

int OpenReadOnly(const std::string& path) {
  return Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

void CloseFile(int fd) {
  // Linux frees the descriptor even when close reports EINTR: never retry.
  ::close(fd);
}

Error ReadFilePrefix(const std::string& path, char* buf, size_t size, size_t* kept) {
  *kept = 0;
  int fd = Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, -fd);
  char rest[512];
  for (;;) {
    // Fill the caller's buffer first; anything past it only has to be read.
    char* dst = *kept < size ? buf + *kept : rest;
    size_t room = *kept < size ? size - *kept : sizeof rest;
    ssize_t n = ::read(fd, dst, room);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      *kept = 0;
      return FileError("read", path, err);
    }
    if (dst != rest) *kept += static_cast<size_t>(n);
  }
  ::close(fd);
  return Error();
}

}  // namespace haltwatch::platform
