// Who else can change what haltwatch runs as root: a file, or a folder on
// the way to it, that is writable by group or others (a sticky folder
// aside), or owned by someone other than root and the user running the
// check; a file that does not exist yet in a folder where others can create
// it; a folder searched for a program before the one it is found in.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_PERMISSIONS_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_PERMISSIONS_H_

#include <string>
#include <vector>

namespace haltwatch::check {

// One text per path that others can change: `path` itself and every folder
// above it, taken from the working directory when relative, both as written
// and with its links resolved. Paths that do not exist are passed over.
std::vector<std::string> WhoElseCanWrite(const std::string& path);

// When `path` does not exist: a text when its nearest existing folder lets
// others create entries in it (sticky or not), so that they choose what
// will be there.
std::vector<std::string> WhoElseCanCreate(const std::string& path);

// One text per folder of `folders` (searched for `name` before the folder
// it was found in) where others can put a program of that name.
std::vector<std::string> WhoElseCanShadow(const std::vector<std::string>& folders,
                                          const std::string& name, const std::string& found);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_PERMISSIONS_H_
