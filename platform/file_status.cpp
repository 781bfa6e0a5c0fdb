/*
 * Answers questions about paths, mounts, ACLs and accounts with direct calls to Linux. Functions
 * returning Result hand back the system's error with the path in it, while the plain ones fall
 * back to an empty value, false or the bare number. No state is kept between calls, and a
 * descriptor or folder opened here is closed before its function returns. MountPointOf builds on
 * RealPath, because it compares paths as text.
 */
#include "platform/file_status.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "platform/file.h"

namespace haltwatch::platform {

namespace {

// Shared by StatPath and FollowPath. is_link can only come out true for StatPath, since stat
// reports the target of a link and not the link.
PathStatus StatusOf(const struct stat& st) {
  PathStatus status;
  status.mode = st.st_mode;
  status.uid = st.st_uid;
  status.gid = st.st_gid;
  status.is_directory = S_ISDIR(st.st_mode);
  status.is_link = S_ISLNK(st.st_mode);
  return status;
}

}  // namespace

Result<PathStatus> StatPath(const std::string& path) {
  // c_str() ends at the first NUL for the system, so "/a\0b" would otherwise report on "/a".
  if (path.find('\0') != std::string::npos) return FileError("lstat", path, EINVAL);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FileError("lstat", path, errno);
  return StatusOf(st);
}

Result<PathStatus> FollowPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return FileError("stat", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileError("stat", path, errno);
  return StatusOf(st);
}

bool MayRead(const std::string& path) {
  // AT_EACCESS checks the effective ids; without it the call would use the real ids, which differ
  // in a set-user-id process.
  return path.find('\0') == std::string::npos &&
         ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

Result<std::vector<std::string>> ListFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return FileError("opendir", path, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    // The name is copied because the entry belongs to the stream and a later readdir may overwrite
    // it.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<std::string> RealPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return FileError("realpath", path, EINVAL);
  // Given a null buffer, realpath allocates the result itself, so it must be freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return FileError("realpath", path, errno);
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string WorkingDirectory() {
  std::vector<char> buf(PATH_MAX);
  // ERANGE means the name did not fit, so the buffer doubles and the call is repeated; any other
  // failure gives "".
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ReadFilePart(const std::string& path, uint64_t offset, size_t size) {
  const int fd = OpenReadOnly(path);
  // OpenReadOnly returns minus the error number, so the sign is turned back here.
  if (fd < 0) return FileError("open", path, -fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because closing the descriptor may overwrite it.
    const int err = errno;
    CloseFile(fd);
    return FileError("fstat", path, err);
  }
  // The check is made on the open descriptor, not on the path, so it holds for the very file read
  // below even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    CloseFile(fd);
    return Error(path + " is not a regular file");
  }
  // The whole `size` is allocated before reading, so the caller's value bounds the memory used.
  std::string data(size, '\0');
  size_t got = 0;
  while (got < size) {
    // pread may return less than asked. With offset 100 and size 50, a first read of 20 bytes
    // makes the next one ask for 30 bytes at 120.
    const ssize_t n = ::pread(fd, data.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      CloseFile(fd);
      return FileError("read", path, err);
    }
    got += static_cast<size_t>(n);
  }
  CloseFile(fd);
  // Drops the unfilled tail; an offset at or past the end of the file gives an empty string.
  data.resize(got);
  return data;
}

Result<std::string> ReadLink(const std::string& path) {
  if (path.find('\0') != std::string::npos) return FileError("readlink", path, EINVAL);
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return FileError("readlink", path, errno);
    // readlink cuts a long target without an error and adds no terminator, so a full buffer may
    // hold a cut one. A target of exactly 256 bytes is therefore read again with 512.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Result<bool> OnNoExecMount(const std::string& path) {
  if (path.find('\0') != std::string::npos) return FileError("statvfs", path, EINVAL);
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return FileError("statvfs", path, errno);
  return (st.f_flag & ST_NOEXEC) != 0;
}

namespace {

// A mount point as mountinfo writes it: blank, tab, newline and backslash
// as three octal digits.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash; otherwise it is kept as an ordinary character.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        // Passes the three digits; the loop's own step passes the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Compares whole path components: "/mnt/ab" is not under "/mnt/a", because the byte after the
// prefix is 'b'. The root is handled first, as its own slash is already the separator.
bool Under(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

// Picks the longest mount point that contains the resolved path. With "/" and "/data" mounted,
// "/data/x" gives "/data"; the >= below lets the later of two equal mount points win.
std::string MountPointOf(const std::string& path) {
  auto real = RealPath(path);
  if (!real.ok()) return "";
  auto table = ReadWholeFile("/proc/self/mountinfo");
  if (!table.ok()) return "";
  std::string best;
  std::string_view rest = table.value();
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves nothing to scan, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The fifth field is the mount point.
    for (int skip = 0; skip < 4; ++skip) {
      // Each turn cuts one field: "25 1 8:1 / /data rw" becomes "/data rw" after four. A line with
      // too few fields becomes empty and is passed over below.
      const size_t blank = line.find(' ');
      line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    }
    const std::string point = Unescape(line.substr(0, line.find(' ')));
    // Later lines mount over earlier ones.
    if (!point.empty() && Under(real.value(), point) && point.size() >= best.size()) best = point;
  }
  return best;
}

std::vector<AclEntry> AccessAcl(const std::string& path) {
  std::vector<AclEntry> entries;
  if (path.find('\0') != std::string::npos) return entries;
  // The first call, with no buffer, only asks for the size. The attribute can change before the
  // second call, so the checks below use the count `n` that one returns.
  const ssize_t size = ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
  if (size <= 0) return entries;
  std::vector<unsigned char> buf(static_cast<size_t>(size));
  const ssize_t n = ::lgetxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
  // A version 2 header, then entries of a tag, a permission and an id, all
  // little-endian.
  if (n < 4 || (n - 4) % 8 != 0 || buf[0] != 2 || buf[1] != 0 || buf[2] != 0 || buf[3] != 0) {
    return entries;
  }
  // Three entries take 4 + 3 * 8 = 28 bytes, read at 4, 12 and 20. The length check above keeps
  // each entry's eight bytes within `n`.
  for (ssize_t at = 4; at < n; at += 8) {
    AclEntry e;
    e.tag = static_cast<uint16_t>(buf[at] | buf[at + 1] << 8);
    e.perm = static_cast<uint16_t>(buf[at + 2] | buf[at + 3] << 8);
    // Each byte is widened to unsigned before the shift, since a high byte moved by 24 would not
    // fit a signed int.
    e.id = static_cast<uint32_t>(buf[at + 4]) | static_cast<uint32_t>(buf[at + 5]) << 8 |
           static_cast<uint32_t>(buf[at + 6]) << 16 | static_cast<uint32_t>(buf[at + 7]) << 24;
    entries.push_back(e);
  }
  return entries;
}

std::string MachineName() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return u.machine;
}

uint32_t EffectiveUser() { return ::geteuid(); }

std::string UserName(uint32_t uid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // The call returns 0 with a null `found` when no such user exists, so both are tested. The name
  // lies in `buf` and is copied into the result before that goes away.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(uint32_t gid) {
  struct group gr, *found = nullptr;
  std::vector<char> buf(16384);
  // Works as UserName does, with the number as the fallback.
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

}  // namespace haltwatch::platform
