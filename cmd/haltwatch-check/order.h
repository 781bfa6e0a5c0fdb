// The order things happen in. Entries are armed one after another, each
// only once the one before it has fired: an entry after one that shuts the
// machine down now is never armed, and one that watches the same device as
// an earlier one fires only on a second pull. The stages of an entry run one
// after another and the actions of a stage all at once: a Shutdown "now"
// beside (or before) other work may power off before that work ends, and a
// Timeout beside a Shutdown delays nothing.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_ORDER_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_ORDER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "cmd/haltwatch-check/finding.h"
#include "internal/config.h"

namespace haltwatch::check {

// The actions of one entry as built (null where one did not build), beside
// their entries.
struct BuiltActions {
  const std::vector<config::ActionConfig>& configs;
  const std::vector<const actions::Action*>& built;
};

// Each finding about the stages, with the 0-based place of the action it is
// about.
std::vector<std::pair<size_t, Finding>> CheckStages(const BuiltActions& actions);

// Whether the actions hold a Shutdown "now", which powers off as soon as it
// runs; its 0-based place, or -1.
int64_t ShutdownNow(const BuiltActions& actions);

// How long the Timeout actions hold the stages up, in seconds: each stage
// waits for its longest, and the stages run one after another.
int64_t TimeoutSeconds(const BuiltActions& actions);

// What an earlier entry tells about a later one.
struct Earlier {
  size_t number = 0;        // 1-based
  bool shuts_down = false;  // a Shutdown "now"
  std::string watched;      // "disk \"usb-X\"", or "" for a timer or an entry that did not build
  std::string key;
};

// The finding for an entry that watches `watched` (whose key is `key`; ""
// for nothing) after the entries `earlier`; none when the order does it no
// harm.
std::vector<Finding> CheckEntryOrder(const std::string& key, const std::string& watched,
                                     const std::vector<Earlier>& earlier);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_ORDER_H_
