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

// Up to `size` bytes of the regular file `path` from `offset` (fewer at its
// end). The open never waits (a FIFO swapped in is refused, not waited on);
// what is no regular file fails with "PATH is not a regular file".
Result<std::string> ReadFilePart(const std::string& path, uint64_t offset, size_t size);

// What the link `path` holds. Failures are FileError("readlink", path, ...).
Result<std::string> ReadLink(const std::string& path);

// Whether the file system that holds `path` is mounted noexec, and where
// it is mounted ("" when /proc/self/mountinfo does not tell).
Result<bool> OnNoExecMount(const std::string& path);
std::string MountPointOf(const std::string& path);

// One entry of a POSIX access ACL, as Linux stores it.
struct AclEntry {
  enum Tag : uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
  };
  uint16_t tag = 0;
  uint16_t perm = 0;  // 4 read, 2 write, 1 execute
  uint32_t id = 0;    // the user or group of kUser and kGroup
};

// The access ACL of `path` itself (a link is not followed); empty when it
// has none beyond its mode bits.
std::vector<AclEntry> AccessAcl(const std::string& path);

// The machine's name as uname gives it ("x86_64").
std::string MachineName();

uint32_t EffectiveUser();

// The name of a user or group, or the number when it has none.
std::string UserName(uint32_t uid);
std::string GroupName(uint32_t gid);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_FILE_STATUS_H_
