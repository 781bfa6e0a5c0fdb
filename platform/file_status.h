// Who owns a path, who may read or write it, and what a folder holds: what
// haltwatch-check needs to tell what the run will find and who else can
// change what haltwatch runs as root.
#ifndef HALTWATCH_PLATFORM_FILE_STATUS_H_
#define HALTWATCH_PLATFORM_FILE_STATUS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace haltwatch::platform {

struct PathStatus {
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool is_directory = false;
  bool is_link = false;
};

// The status of `path` itself (a final link is not followed). Failures are
// FileError("lstat", path, ...); a NUL byte gives EINVAL.
Result<PathStatus> StatPath(const std::string& path);

// The status of what `path` leads to, every link followed. Failures are
// FileError("stat", path, ...).
Result<PathStatus> FollowPath(const std::string& path);

// Whether the caller's effective ids may read `path` (what an open for
// reading would be allowed).
bool MayRead(const std::string& path);

// The names in the folder `path`, "." and ".." left out, in no set order.
Result<std::vector<std::string>> ListFolder(const std::string& path);

// The path with every link and every "." and ".." resolved, or the error.
Result<std::string> RealPath(const std::string& path);

// The working directory, or "" when it cannot be named.
std::string WorkingDirectory();

uint32_t EffectiveUser();

// The name of a user or group, or the number when it has none.
std::string UserName(uint32_t uid);
std::string GroupName(uint32_t gid);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_FILE_STATUS_H_
