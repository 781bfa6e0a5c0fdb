// The keys of one object held against the fields the reader fills from it:
// what the reading rules forgive (an unknown key, a key given twice) but the
// user most likely did not mean.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_KEYS_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_KEYS_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace haltwatch::check {

// One text per problem with the keys of the object in `text`, matched
// exactly as the reader matches them. `where` follows the key in each text
// (" in \"options\"", or empty). `documented` holds the spellings to suggest
// for fields whose own key differs only in case. Text that is not an object
// gives nothing: building reports it.
std::vector<std::string> CheckKeys(std::string_view text,
                                   const std::vector<platform::Field>& fields,
                                   std::string_view where,
                                   const std::vector<std::string>& documented = {});

// The value of the member that fills the field keyed `key` (the last one
// given, as the reader keeps it), or "" when none does.
std::string_view BoundValue(std::string_view text, const std::vector<platform::Field>& fields,
                            std::string_view key);

// Insertions, deletions and substitutions that turn `a` into `b`, counted
// no higher than limit + 1.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_KEYS_H_
