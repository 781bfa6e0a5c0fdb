#include "cmd/haltwatch-check/order.h"

#include <algorithm>
#include <limits>
#include <map>

#include "actions/printer.h"
#include "actions/shell_script.h"
#include "actions/shutdown.h"
#include "actions/timeout.h"
#include "actions/unix_command.h"
#include "platform/quote.h"

namespace haltwatch::check {
namespace {

const actions::Shutdown* AsShutdown(const actions::Action* a) {
  return dynamic_cast<const actions::Shutdown*>(a);
}

bool Now(const actions::Shutdown& s) { return s.Timeout == "now" || s.Timeout == "+0"; }

// "action 2 (Command \"sync\", WHERE)": the action as the lines name it.
std::string Named(size_t place, const actions::Action* a, const std::string& where) {
  std::string text = "action " + std::to_string(place + 1) + " (";
  if (const auto* documented = dynamic_cast<const actions::DocumentedAction*>(a)) {
    text += documented->GetName();
  }
  if (const auto* c = dynamic_cast<const actions::Command*>(a)) {
    text.append(1, ' ').append(platform::QuoteText(c->Command));
  } else if (const auto* s = dynamic_cast<const actions::ShellScript*>(a)) {
    text.append(1, ' ').append(platform::QuoteText(s->Path));
  } else if (const auto* t = dynamic_cast<const actions::TimeOut*>(a)) {
    text += " of " + std::to_string(t->Duration) + " s";
  }
  return text + ", " + where + ")";
}

std::string LaterStage(int64_t after) {
  return after == std::numeric_limits<int64_t>::max()
             ? std::string("a later stage")
             : "a later stage (\"stage\": " + std::to_string(after + 1) + ")";
}

}  // namespace

std::vector<std::pair<size_t, Finding>> CheckStages(const BuiltActions& actions) {
  std::vector<std::pair<size_t, Finding>> found;
  const auto& built = actions.built;
  for (size_t j = 0; j < built.size(); ++j) {
    const actions::Shutdown* shutdown = AsShutdown(built[j]);
    if (shutdown == nullptr) continue;
    const int64_t stage = actions.configs[j].Stage;
    std::string before;
    size_t count = 0;
    int64_t last = stage;
    for (size_t i = 0; i < built.size(); ++i) {
      const actions::Action* a = built[i];
      if (i == j || a == nullptr || AsShutdown(a) != nullptr ||
          dynamic_cast<const actions::Printer*>(a) != nullptr) {
        continue;
      }
      const int64_t other = actions.configs[i].Stage;
      if (const auto* wait = dynamic_cast<const actions::TimeOut*>(a); wait && other == stage) {
        // Whatever its time, shutdown is started beside the wait, not after.
        found.emplace_back(
            i, Problem("Timeout of " + std::to_string(wait->Duration) +
                       " s in the same stage as the Shutdown of action " + std::to_string(j + 1) +
                       " delays nothing: the actions of a stage all start at once "
                       "(put the Shutdown in " +
                       LaterStage(stage) + ")"));
        continue;
      }
      if (!Now(*shutdown) || other < stage) continue;
      before +=
          (count++ == 0 ? "" : ", ") +
          Named(i, a, other == stage ? "in the same stage" : "in stage " + std::to_string(other));
      last = std::max(last, other);
    }
    if (count == 0) continue;
    found.emplace_back(
        j, Problem("time " + platform::QuoteText(shutdown->Timeout) +
                   ": shutdown may power off before " + before + (count == 1 ? " ends" : " end") +
                   ": put the Shutdown in " + LaterStage(last)));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

int64_t ShutdownNow(const BuiltActions& actions) {
  for (size_t j = 0; j < actions.built.size(); ++j) {
    const actions::Shutdown* s = AsShutdown(actions.built[j]);
    if (s != nullptr && Now(*s)) return static_cast<int64_t>(j);
  }
  return -1;
}

int64_t TimeoutSeconds(const BuiltActions& actions) {
  std::map<int64_t, int64_t> longest;  // by stage
  for (size_t j = 0; j < actions.built.size(); ++j) {
    const auto* wait = dynamic_cast<const actions::TimeOut*>(actions.built[j]);
    if (wait == nullptr || wait->Duration <= 0) continue;
    int64_t& l = longest[actions.configs[j].Stage];
    l = std::max(l, wait->Duration);
  }
  int64_t total = 0;
  for (const auto& [stage, seconds] : longest) {
    total = seconds > std::numeric_limits<int64_t>::max() - total
                ? std::numeric_limits<int64_t>::max()
                : total + seconds;
  }
  return total;
}

std::vector<Finding> CheckEntryOrder(const std::string& key, const std::string& watched,
                                     const std::vector<Earlier>& earlier) {
  for (const Earlier& e : earlier) {
    if (!e.shuts_down) continue;
    return {Problem("never armed: entries are armed one after another, and entry " +
                    std::to_string(e.number) +
                    " shuts the machine down (time \"now\") once it fires (give this entry a "
                    "file of its own, armed by a haltwatch of its own)")};
  }
  if (key.empty()) return {};
  for (const Earlier& e : earlier) {
    if (e.key != key) continue;
    const bool disk = e.watched.rfind("disk", 0) == 0;
    const std::string same = e.watched == watched
                                 ? e.watched + " too"
                                 : std::string(disk ? "the same disk" : "the same interface") +
                                       ", as " + e.watched.substr(e.watched.find(' ') + 1);
    return {Note("entry " + std::to_string(e.number) + " watches " + same +
                 ", and entries are armed one after another: this one is armed only once "
                 "entry " +
                 std::to_string(e.number) + " has fired, and fires only when " +
                 (disk ? "the disk is pulled again, after it came back"
                       : "the link goes down again, after it came back up"))};
  }
  return {};
}

}  // namespace haltwatch::check
