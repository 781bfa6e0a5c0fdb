/*
 * Finds where the order in which actions or entries start defeats what they are for, and words
 * each case as a finding. CheckStages reduces each action to the paths it names and removes,
 * compares actions of equal stage in pairs, then holds each Shutdown against the rest. ShutdownNow
 * and TimeoutSeconds read the same list, in which built and configs run in step by index and a
 * null marks an action that could not be built. CheckEntryOrder compares an entry with records of
 * the earlier ones, so the caller must go through entries in file order.
 */
#include "cmd/haltwatch-check/order.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "actions/printer.h"
#include "actions/shell_script.h"
#include "actions/shutdown.h"
#include "actions/timeout.h"
#include "actions/unix_command.h"
#include "cmd/haltwatch-check/wrappers.h"
#include "platform/quote.h"

namespace haltwatch::check {
namespace {

// Null for any other kind of action, and for a null slot too, since dynamic_cast of a null pointer
// yields null; callers need no check of their own first.
const actions::Shutdown* AsShutdown(const actions::Action* a) {
  return dynamic_cast<const actions::Shutdown*>(a);
}

// Exact spellings only: a delay such as "+1" is not immediate.
bool Now(const actions::Shutdown& s) { return s.Timeout == "now" || s.Timeout == "+0"; }

// "action 2 (Command \"sync\", WHERE)": the action as the lines name it.
std::string Named(size_t place, const actions::Action* a, const std::string& where) {
  // Places count from 0 in the code and from 1 in the lines.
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

// The highest stage has no number after it, and adding 1 to it would be signed overflow, so the
// advice then goes without a number.
std::string LaterStage(int64_t after) {
  return after == std::numeric_limits<int64_t>::max()
             ? std::string("a later stage")
             : "a later stage (\"stage\": " + std::to_string(after + 1) + ")";
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare "rm" comes back whole, as
// does the "rm" of "/bin/rm".
std::string LastPart(const std::string& name) { return name.substr(name.rfind('/') + 1); }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// An absolute path among a program's words, trailing slashes dropped; the
// kernel's own trees and / itself are left out (everything lies under /).
std::optional<std::string> PathWord(const std::string& word) {
  if (word.size() < 2 || word[0] != '/') return std::nullopt;
  for (std::string_view tree : {"/dev/", "/proc/", "/sys/"}) {
    if (StartsWith(word, tree)) return std::nullopt;
  }
  // Under compares text, so "/srv/a/" and "/srv/a" must end up spelt alike.
  std::string path = word;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The slash test keeps siblings apart: "/srv/data" is under "/srv", "/srv2" is not. Past the
// equality test a matching path is longer than the folder, so the index is in range.
bool Under(const std::string& path, const std::string& folder) {
  return path == folder || (StartsWith(path, folder) && path[folder.size()] == '/');
}

// The absolute paths an action names, and those of them it removes: rm,
// rmdir, unlink, shred -u, find -delete or find -exec rm (through any
// wrapper).
struct Touches {
  std::vector<std::string> names;
  std::vector<std::string> removes;
};

// A null action, or one that is neither a script nor a command, touches nothing. For a command,
// names come from the words as written, while removes come from what is left once the wrappers are
// taken off.
Touches TouchesOf(const actions::Action* a) {
  Touches t;
  if (const auto* s = dynamic_cast<const actions::ShellScript*>(a)) {
    if (auto p = PathWord(s->Path)) t.names.push_back(*p);
    return t;
  }
  const auto* c = dynamic_cast<const actions::Command*>(a);
  if (c == nullptr) return t;
  const actions::Command::Split split = c->splitCommandString();
  if (split.error) return t;
  std::vector<std::string> words{split.program};
  words.insert(words.end(), split.arguments.begin(), split.arguments.end());
  for (const std::string& w : words) {
    if (auto p = PathWord(w)) t.names.push_back(*p);
  }
  // Takes off one wrapper per turn, at most eight, so the loop ends whatever Unwrap returns; the
  // words of the last program reached are kept.
  for (int depth = 0; depth < 8; ++depth) {
    std::optional<Wrapped> w = Unwrap(words, std::nullopt);
    if (!w || w->kind != Wrapped::kProgram) break;
    words = w->words;
  }
  const std::string program = LastPart(words[0]);
  const std::vector<std::string> args(words.begin() + 1, words.end());
  bool removes = program == "rm" || program == "rmdir" || program == "unlink" || program == "srm";
  std::vector<std::string> targets = args;
  if (program == "shred") {
    for (const std::string& arg : args) {
      // A group of short options: "-zu" counts as holding u, while "--zero" is a long option and
      // is matched by its full name only.
      const bool cluster = arg.size() > 1 && arg[0] == '-' && arg[1] != '-';
      if (arg == "--remove" || StartsWith(arg, "--remove=") ||
          (cluster && arg.find('u') != std::string::npos)) {
        removes = true;
      }
    }
  } else if (program == "find") {
    // find's start points come before its expression.
    targets.clear();
    // In "find /a /b -name x -delete" the targets are /a and /b; "-name" ends the start points, so
    // a path later in the expression is not taken for one.
    bool in_expression = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (!in_expression && (arg[0] == '-' || arg == "(" || arg == "!")) in_expression = true;
      if (!in_expression) targets.push_back(arg);
      if (arg == "-delete") removes = true;
      // What find would match is unknown here, so a removing command marks the start points
      // themselves as removed.
      if ((arg == "-exec" || arg == "-execdir") && i + 1 < args.size()) {
        const std::string run = LastPart(args[i + 1]);
        if (run == "rm" || run == "unlink") removes = true;
        // The shred test stands in the loop condition, so other programs take no turn; ";" or "+"
        // ends the command that -exec runs.
        for (size_t k = i + 2;
             run == "shred" && k < args.size() && args[k] != ";" && args[k] != "+"; ++k) {
          if (args[k] == "-u" || args[k] == "--remove" ||
              (args[k].size() > 1 && args[k][0] == '-' && args[k][1] != '-' &&
               args[k].find('u') != std::string::npos)) {
            removes = true;
          }
        }
      }
    }
  }
  if (!removes) return t;
  // Options such as "-rf" and relative paths drop out here, as PathWord takes absolute paths only.
  for (const std::string& target : targets) {
    if (auto p = PathWord(target)) t.removes.push_back(*p);
  }
  return t;
}

// Whether `remover` removes a path that `other` names (that path or a
// folder above it); the first such path.
std::optional<std::string> RemovesFrom(const Touches& remover, const Touches& other) {
  // Gives the removed path, not the named one: removing /srv/a while the other names /srv/a/x
  // yields /srv/a.
  for (const std::string& gone : remover.removes) {
    for (const std::string& named : other.names) {
      if (Under(named, gone)) return gone;
    }
  }
  return std::nullopt;
}

}  // namespace

// Each finding carries the index of the action it is about, which the caller matches to print it
// under that action.
std::vector<std::pair<size_t, Finding>> CheckStages(const BuiltActions& actions) {
  std::vector<std::pair<size_t, Finding>> found;
  const auto& built = actions.built;
  // Two actions of one stage run at once: one must not remove what the
  // other works on. The line goes to the later of the two in the file.
  std::vector<Touches> touches;
  // A null action gets an empty entry, which keeps touches in step with built.
  for (const actions::Action* a : built) touches.push_back(TouchesOf(a));
  for (size_t k = 0; k < built.size(); ++k) {
    for (size_t i = 0; i < k; ++i) {
      if (built[i] == nullptr || built[k] == nullptr ||
          actions.configs[i].Stage != actions.configs[k].Stage) {
        continue;
      }
      // Tries action k as the remover first, then the reverse. The finding is filed under
      // whichever removes, and when each removes from the other only k's is reported.
      std::optional<std::string> gone = RemovesFrom(touches[k], touches[i]);
      size_t remover = k, other = i;
      if (!gone) {
        gone = RemovesFrom(touches[i], touches[k]);
        std::swap(remover, other);
      }
      if (!gone) continue;
      found.emplace_back(remover,
                         Problem("it removes " + *gone + ", which " +
                                 Named(other, built[other], "in the same stage") +
                                 " works on at the same time: the actions of a stage all start at "
                                 "once, so it may be gone before that one ends (give this one " +
                                 LaterStage(actions.configs[k].Stage) + ")"));
    }
  }
  for (size_t j = 0; j < built.size(); ++j) {
    const actions::Shutdown* shutdown = AsShutdown(built[j]);
    if (shutdown == nullptr) continue;
    const int64_t stage = actions.configs[j].Stage;
    std::string before;
    size_t count = 0;
    // Highest stage among the actions at risk: with the Shutdown in stage 1 and commands in stages
    // 1 and 3, it ends at 3 and the advice is stage 4.
    int64_t last = stage;
    for (size_t i = 0; i < built.size(); ++i) {
      const actions::Action* a = built[i];
      // Printers and other Shutdowns are not work that a power-off could cut short, and a null has
      // nothing to name.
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
      // A Timeout of the Shutdown's own stage was dealt with above for any shutdown time; from
      // here only an immediate Shutdown matters, and only for actions of its own or a later stage.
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
  // The passes file findings under either action of a pair, so they come out of order; a stable
  // sort keeps the removal findings of one action ahead of its shutdown ones.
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

// Waits of one stage overlap, so only the longest counts, and stages add up: 5 and 30 in stage 0
// with 10 in stage 1 give 40.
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
    // Compares before adding, so that huge durations stop at the maximum instead of overflowing.
    total = seconds > std::numeric_limits<int64_t>::max() - total
                ? std::numeric_limits<int64_t>::max()
                : total + seconds;
  }
  return total;
}

std::vector<Finding> CheckEntryOrder(const std::string& key, const std::string& watched,
                                     const std::vector<Earlier>& earlier) {
  // Comes before the key test because an earlier shutdown blocks this entry whatever it watches,
  // even when its trigger could not be built.
  for (const Earlier& e : earlier) {
    if (!e.shuts_down) continue;
    return {Problem("never armed: entries are armed one after another, and entry " +
                    std::to_string(e.number) +
                    " shuts the machine down (time \"now\") once it fires (give this entry a "
                    "file of its own, armed by a haltwatch of its own)")};
  }
  // Entries without a key would otherwise match each other as watching the same thing.
  if (key.empty()) return {};
  for (const Earlier& e : earlier) {
    if (e.key != key) continue;
    const bool disk = e.watched.rfind("disk", 0) == 0;
    // Equal keys may have different texts; then the earlier one's text after its first space is
    // shown, so "disk X" becomes "the same disk, as X".
    const std::string same = e.watched == watched
                                 ? e.watched + " too"
                                 : std::string(disk ? "the same disk" : "the same interface") +
                                       ", as " + e.watched.substr(e.watched.find(' ') + 1);
    // Only a note, as waiting for a second event may be intended; the first earlier entry with the
    // key is the one named.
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
