// Who else can change what haltwatch runs as root: a file, or a folder on
// the way to it, that is writable by group or others (a sticky folder
// aside; an ACL's users and groups by name), or owned by someone other than
// root and the user running the check; a file that does not exist yet (or a
// link to nothing) where others can create it; a PATH entry searched for a
// program before the one it is found in, whatever that entry is.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_PERMISSIONS_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_PERMISSIONS_H_

#include <string>
#include <vector>

namespace haltwatch::check {

// One text per path that others can change: `path` itself and every folder
// above it up to /, taken from the working directory when relative, both as
// written and with its links resolved. Paths that do not exist are passed
// over.
std::vector<std::string> WhoElseCanWrite(const std::string& path);

// When `path` does not exist, or leads through links to nothing: a text when
// the nearest existing folder of what is missing lets others create entries
// in it (sticky or not), so that they choose what will be there, and one for
// each folder above that one that others can change.
std::vector<std::string> WhoElseCanCreate(const std::string& path);

// For each PATH entry of `entries` (searched for `name` before the hit
// `found`), whatever it is now (a folder, a file, a link to nothing, a name
// that does not exist): a text when others can make a program `name` appear
// there, in the entry itself or by changing a folder above it.
std::vector<std::string> WhoElseCanShadow(const std::vector<std::string>& entries,
                                          const std::string& name, const std::string& found);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_PERMISSIONS_H_
