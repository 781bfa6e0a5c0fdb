// Who else can change what haltwatch runs as root: a file, or a folder on
// the way to it, that is writable by group or others (a sticky folder
// aside), or owned by someone other than root and the user running the
// check.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_PERMISSIONS_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_PERMISSIONS_H_

#include <string>
#include <vector>

namespace haltwatch::check {

// One text per path that others can change: `path` itself and every folder
// above it, taken from the working directory when relative, both as written
// and with its links resolved. Paths that do not exist are passed over.
std::vector<std::string> WhoElseCanWrite(const std::string& path);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_PERMISSIONS_H_
