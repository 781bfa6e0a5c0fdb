/*
 * Works out which program a command line really runs when its first word is a wrapper such as
 * nice, env, sudo or a shell. A static table describes each wrapper's options, and one loop reads
 * them all, with branches for the few that need special treatment. Along the way it tracks the
 * search path the inner program would get, which env and sudo can replace. One call peels one
 * layer: for "nice timeout 5 ls" the result's words are "timeout 5 ls", themselves a wrapper's
 * line.
 */
#include "cmd/haltwatch-check/wrappers.h"

#include <algorithm>
#include <string_view>

#include "platform/file.h"
#include "platform/file_status.h"

namespace haltwatch::check {
namespace {

// How one wrapper reads its own arguments, as its getopt string and long
// options say (all of them stop at the first word that is no option).
struct Syntax {
  // The table fills these fields by position, so their order here must match the rows. An option
  // that takes a value and also means no program runs stands in both lists, as ionice's p does.
  std::vector<std::string_view> names;
  std::string_view with_value;                 // short options that take a value
  std::vector<std::string_view> long_values;   // long options that take one
  std::vector<std::string_view> long_flags;    // and those that do not
  std::string_view runs_nothing;               // short options after which it runs no program
  std::vector<std::string_view> long_nothing;  // the same, long
  // Counted after the options have ended: timeout's duration, taskset's mask, flock's file.
  int operands = 0;                            // words before the program
  // Selects the branches in Unwrap that the lists above cannot express; rows that leave it out get
  // kNone.
  enum Special { kNone, kNice, kEnv, kSudo, kChrt, kTaskset, kFlock, kShell } special = kNone;
};

// Built once, on the first call. The views point at string literals, so they stay valid for the
// whole run, as does a pointer to a row.
const std::vector<Syntax>& Table() {
  static const std::vector<Syntax> table = {
      {{"nice"}, "n", {"adjustment"}, {}, "", {}, 0, Syntax::kNice},
      {{"ionice"},
       "cnpPu",
       {"class", "classdata", "pid", "pgid", "uid"},
       {"ignore"},
       "pPu",
       {"pid", "pgid", "uid"}},
      {{"timeout"},
       "ks",
       {"kill-after", "signal"},
       {"foreground", "preserve-status", "verbose"},
       "",
       {},
       1},
      {{"env"},
       "CSu",
       {"chdir", "split-string", "unset"},
       {"ignore-environment", "null", "debug", "ignore-signal", "default-signal", "block-signal",
        "list-signal-handling"},
       "",
       {},
       0,
       Syntax::kEnv},
      {{"nohup"}, "", {}, {}, "", {}},
      {{"setsid"}, "", {}, {"ctty", "fork", "wait"}, "", {}},
      {{"stdbuf"}, "ioe", {"input", "output", "error"}, {}, "", {}},
      {{"chrt"},
       "TPD",
       {"sched-runtime", "sched-period", "sched-deadline"},
       {"all-tasks", "batch", "deadline", "fifo", "idle", "other", "rr", "reset-on-fork",
        "verbose"},
       "pm",
       {"pid", "max"},
       0,
       Syntax::kChrt},
      {{"taskset"}, "", {}, {"all-tasks", "cpu-list"}, "p", {"pid"}, 1, Syntax::kTaskset},
      {{"flock"},
       "wEc",
       {"wait", "timeout", "conflict-exit-code", "command"},
       {"shared", "exclusive", "unlock", "nonblock", "nb", "close", "no-fork", "verbose"},
       "c",
       {"command"},
       1,
       Syntax::kFlock},
      {{"sudo"},
       "CDghpRrTtUu",
       {"close-from", "chdir", "group", "host", "prompt", "chroot", "role", "command-timeout",
        "type", "other-user", "user"},
       {"askpass", "background", "bell", "preserve-env", "edit", "set-home", "login",
        "remove-timestamp", "reset-timestamp", "list", "non-interactive", "preserve-groups",
        "stdin", "shell"},
       "eKklVv",
       {"edit", "remove-timestamp", "reset-timestamp", "list", "validate", "version"},
       0,
       Syntax::kSudo},
      {{"doas"}, "Cu", {}, {}, "CLs", {}},
      {{"time"}, "fo", {"format", "output"}, {"append", "portability", "verbose", "quiet"}, "", {}},
      {{"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh"},
       "oO",
       {"rcfile", "init-file"},
       {"norc", "noprofile", "posix", "login", "noediting", "restricted", "verbose", "debugger"},
       "cs",
       {},
       0,
       Syntax::kShell},
  };
  return table;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
// "/usr/bin/env" gives "env".
std::string LastPart(const std::string& name) { return name.substr(name.rfind('/') + 1); }

bool In(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The long option `name` stands for: itself, or the one it is the only
// abbreviation of (as getopt_long allows); "" when none.
std::string_view LongOption(const Syntax& s, std::string_view name) {
  std::string_view found;
  int matches = 0;
  for (const auto* list : {&s.long_values, &s.long_flags, &s.long_nothing}) {
    for (std::string_view option : *list) {
      if (option == name) return option;
      // An option can stand in two of the lists, so meeting the same one again must not count as a
      // second match. For ionice "pi" finds "pid" twice and still resolves to it, while "p" fits
      // both "pid" and "pgid" and gives "".
      if (option.compare(0, name.size(), name) == 0 && option != found) {
        found = option;
        ++matches;
      }
    }
  }
  return matches == 1 ? found : std::string_view();
}

bool Digits(std::string_view word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name before the first '=' must be non-empty, hold only ASCII letters, digits and
// underscores, and not start with a digit: "A=1" passes, "=x", "1A=x" and "./a=b" do not.
bool IsAssignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  const auto name_char = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  return !(word[0] >= '0' && word[0] <= '9') &&
         std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), name_char);
}

std::vector<std::string> SplitBlanks(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word. Runs
      // of blanks yield no empty words.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// sudo's secure_path, as the sudoers files set it (the last one counts);
// none when they set none or cannot be read.
std::optional<std::string> SecurePath() {
  std::vector<std::string> files{"/etc/sudoers"};
  auto more = platform::ListFolder("/etc/sudoers.d");
  if (more.ok()) {
    std::vector<std::string> names = more.value();
    // The last setting wins, so the order in which the files are read decides the result.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      // sudo skips names holding a dot or ending in ~.
      if (n.find('.') == std::string::npos && n.back() != '~')
        files.push_back("/etc/sudoers.d/" + n);
    }
  }
  std::optional<std::string> path;
  for (const std::string& file : files) {
    auto text = platform::ReadWholeFile(file);
    if (!text.ok()) continue;
    std::string_view rest = text.value();
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const size_t first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos || line.compare(first, 8, "Defaults") != 0) continue;
      const size_t key = line.find("secure_path");
      if (key == std::string_view::npos) continue;
      // Searched from the key onwards, so that an '=' belonging to an earlier setting on the same
      // line is not taken.
      size_t at = line.find('=', key);
      if (at == std::string_view::npos) continue;
      at = line.find_first_not_of(" \t", at + 1);
      if (at == std::string_view::npos) continue;
      std::string value;
      if (line[at] == '"') {
        const size_t close = line.find('"', at + 1);
        // The count leaves out both quotes; with no closing quote it is npos and the value runs to
        // the line's end.
        value = line.substr(at + 1, close == std::string_view::npos ? close : close - at - 1);
      } else {
        // An unquoted value ends at a blank or a comma, since a comma starts the next setting. If
        // there is neither, the count is far too large and substr cuts it to the line.
        value = line.substr(at, line.find_first_of(" \t,", at) - at);
      }
      path = value;
    }
  }
  return path;
}

}  // namespace

// Finds the table row, scans the options, steps over operands and assignments, settles the path,
// and returns what is left. For "timeout -s KILL 10 ls x" the scan moves past -s and KILL, the one
// operand skips 10, and words becomes "ls x".
std::optional<Wrapped> Unwrap(const std::vector<std::string>& words,
                              const std::optional<std::string>& path) {
  if (words.empty()) return std::nullopt;
  const std::string name = LastPart(words[0]);
  const Syntax* syntax = nullptr;
  for (const Syntax& s : Table()) {
    if (In(s.names, name)) syntax = &s;
  }
  if (syntax == nullptr) return std::nullopt;
  const Syntax& s = *syntax;
  Wrapped w;
  w.wrapper = name;
  w.path = path;
  // A copy, because env's split-string option rewrites the list while it is being scanned.
  std::vector<std::string> rest(words.begin() + 1, words.end());
  bool nothing = false, clear_env = false, pid_mode = false;
  // Still returns a Wrapped with the wrapper's name, so the caller can tell a wrapper that runs no
  // program from a word that is no wrapper, which gives nullopt.
  const auto runs_nothing = [&] {
    w.kind = Wrapped::kNothing;
    return w;
  };
  size_t i = 0;
  while (i < rest.size()) {
    const std::string& word = rest[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (s.special == Syntax::kEnv && word == "-") {
      clear_env = true;
      ++i;
      continue;
    }
    if (s.special == Syntax::kNice && word.size() > 1 && word[0] == '-' &&
        Digits(std::string_view(word).substr(1))) {
      ++i;
      continue;
    }
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      const size_t eq = word.find('=');
      // Cuts off the dashes and any "=value": in "--signal=KILL" the '=' is at 8, so 6 characters
      // from position 2 give "signal".
      const std::string_view option =
          LongOption(s, std::string_view(word).substr(2, eq == std::string::npos ? eq : eq - 2));
      if (option.empty()) return runs_nothing();  // not one it takes: it would refuse the line
      if (In(s.long_nothing, option)) nothing = true;
      if (option == "ignore-environment") clear_env = true;
      // Steps onto the value when it is a word of its own; the increment at the end of this branch
      // then passes it.
      if (In(s.long_values, option) && eq == std::string::npos) ++i;
      if (option == "split-string" && s.special == Syntax::kEnv) {
        const std::string value =
            eq == std::string::npos ? (i < rest.size() ? rest[i] : "") : word.substr(eq + 1);
        std::vector<std::string> split = SplitBlanks(value);
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(i + 1));
        rest.insert(rest.begin(), split.begin(), split.end());
        i = 0;
        continue;
      }
      if (option == "unset" && s.special == Syntax::kEnv) {
        const std::string value =
            eq == std::string::npos ? (i < rest.size() ? rest[i] : "") : word.substr(eq + 1);
        if (value == "PATH") {
          w.path.reset();
          w.path_label = "PATH unset by env";
        }
      }
      ++i;
      continue;
    }
    const bool shell_plus = s.special == Syntax::kShell && word.size() > 1 && word[0] == '+';
    if (word.size() > 1 && (word[0] == '-' || shell_plus)) {
      bool took_next = false, resplit = false;
      // Walks a cluster of short options. In "env -iu PATH ls", i sets clear_env, then u finds
      // nothing after it in the word and takes PATH from the next one, so the scan moves on by
      // two. A letter in neither list counts as a plain flag, so a value option absent from
      // with_value would have its value taken for the program.
      for (size_t j = 1; j < word.size(); ++j) {
        const char c = word[j];
        if (s.runs_nothing.find(c) != std::string_view::npos && !shell_plus) nothing = true;
        if (s.special == Syntax::kEnv && c == 'i') clear_env = true;
        if (s.special == Syntax::kTaskset && c == 'p') pid_mode = true;
        if (s.with_value.find(c) != std::string_view::npos) {
          // The rest of the word is the value, or the next word is.
          std::string value = word.substr(j + 1);
          if (value.empty()) {
            took_next = true;
            value = i + 1 < rest.size() ? rest[i + 1] : "";
          }
          if (s.special == Syntax::kEnv && c == 'S') {
            std::vector<std::string> split = SplitBlanks(value);
            rest.erase(rest.begin(),
                       rest.begin() + static_cast<std::ptrdiff_t>(i + (took_next ? 2 : 1)));
            rest.insert(rest.begin(), split.begin(), split.end());
            i = 0;
            resplit = true;
            break;
          }
          if (s.special == Syntax::kEnv && c == 'u' && value == "PATH") {
            w.path.reset();
            w.path_label = "PATH unset by env";
          }
          // Whatever follows a value option in the word is its value, not more options.
          break;
        }
      }
      // After a split the list starts with the new words, and i is already 0 so that they are
      // scanned as env's own options; advancing would skip the first.
      if (!resplit) i += took_next ? 2 : 1;
      continue;
    }
    break;
  }
  if (nothing || pid_mode) return runs_nothing();
  // Operands before the program.
  if (s.special == Syntax::kChrt && i < rest.size() && Digits(rest[i])) ++i;
  // This may move i past the end, as "timeout" without a duration does, so each later use of i
  // checks the size first.
  i += static_cast<size_t>(s.operands);
  if (s.special == Syntax::kFlock) {
    // flock FILE -c TEXT runs a shell; flock NUMBER alone locks a descriptor.
    if (i < rest.size() && (rest[i] == "-c" || rest[i] == "--command")) return runs_nothing();
  }
  if (s.special == Syntax::kEnv || s.special == Syntax::kSudo) {
    while (i < rest.size() && IsAssignment(rest[i])) {
      // Only env's PATH= changes the lookup path, and the last one wins; sudo's assignments are
      // merely stepped over.
      if (s.special == Syntax::kEnv && rest[i].compare(0, 5, "PATH=") == 0) {
        w.path = rest[i].substr(5);
        w.path_label = rest[i] + " (set by env)";
      }
      ++i;
    }
  }
  // A non-empty label means that env already set or unset PATH explicitly, and that takes
  // precedence over the cleared environment.
  if (clear_env && w.path_label.empty()) {
    // With PATH unset, env's execvp searches the C library's default.
    w.path = "/bin:/usr/bin";
    w.path_label = "PATH=/bin:/usr/bin (env -i leaves none, so env searches the C library's)";
  }
  // Comes after the assignments because secure_path replaces the caller's path; when none is
  // found, that path stays.
  if (s.special == Syntax::kSudo) {
    if (std::optional<std::string> secure = SecurePath()) {
      w.path = *secure;
      w.path_label = "PATH=" + *secure + " (sudo's secure_path)";
    }
  }
  if (i >= rest.size()) return runs_nothing();
  w.words.assign(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end());
  w.kind = s.special == Syntax::kShell ? Wrapped::kScript : Wrapped::kProgram;
  return w;
}

}  // namespace haltwatch::check
