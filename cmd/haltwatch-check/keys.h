// The keys of one object held against the fields the reader fills from it:
// what the reading rules forgive (an unknown key, a key given twice) but the
// user most likely did not mean, each with a way out.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_KEYS_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_KEYS_H_

#include <string>
#include <string_view>
#include <vector>

#include "cmd/haltwatch-check/finding.h"
#include "platform/json.h"

namespace haltwatch::check {

// What one object's keys are held against.
struct KeyScope {
  // The fields the reader fills from the object.
  std::vector<platform::Field> fields;
  // Follows the key in each text: " in \"options\"", or empty.
  std::string where;
  // The spellings to show for the fields (the documented ones, where a
  // field's own key differs from them in case), in the order to list them.
  std::vector<std::string> known;
  // Who knows them, for the list: "an entry", "Timeout", ...
  std::string owner;
  // The keys of the level above or below, as documented, and where they
  // belong: a key of this object that matches one is misplaced, not misspelt.
  std::vector<std::string> elsewhere;
  std::string belongs;  // "belongs in \"options\"", ...
};

// The findings about the keys of the object in `text`, matched exactly as
// the reader matches them: an unknown key that is written as a comment
// ("_comment", "#", "note") is only a note. Text that is not an object gives
// nothing: building reports it.
Findings CheckKeys(std::string_view text, const KeyScope& scope);

// The value of the member that fills the field keyed `key` (the last one
// given, as the reader keeps it), or "" when none does.
std::string_view BoundValue(std::string_view text, const std::vector<platform::Field>& fields,
                            std::string_view key);

// The name in `names` that `name` most likely meant: one that differs only
// in case, else the nearest within two edits (case ignored); "" when none.
std::string NearestName(std::string_view name, const std::vector<std::string>& names);

// `names` as "\"a\", \"b\", \"c\"", each quoted as the switch errors quote.
std::string ListNames(const std::vector<std::string>& names);

// Insertions, deletions and substitutions of characters (code points) that
// turn `a` into `b`, counted no higher than limit + 1.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_KEYS_H_
