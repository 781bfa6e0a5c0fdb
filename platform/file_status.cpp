#include "platform/file_status.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/file.h"

namespace haltwatch::platform {

namespace {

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
  return path.find('\0') == std::string::npos &&
         ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

Result<std::vector<std::string>> ListFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return FileError("opendir", path, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<std::string> RealPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return FileError("realpath", path, EINVAL);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return FileError("realpath", path, errno);
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string WorkingDirectory() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

uint32_t EffectiveUser() { return ::geteuid(); }

std::string UserName(uint32_t uid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(uint32_t gid) {
  struct group gr, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

}  // namespace haltwatch::platform
