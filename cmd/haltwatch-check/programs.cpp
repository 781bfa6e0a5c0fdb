/*
 * Works out, for one configured action, what would keep its program or script from running and who
 * else could change what runs. Construction settles the search paths: the PATH of this process
 * and, where systemd runs, the one it gives services; names without a slash are looked up on these
 * unless a wrapper brings its own. Check branches on the action's type. LookUp, Follow and Run
 * then lead from a name to its file, from a file to its interpreter or loader, and from a wrapper
 * to what it starts, with a depth passed along so that loops end. Check drops repeated findings
 * and sets the flag that TakeAnnouncement waits for.
 */
#include "cmd/haltwatch-check/programs.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "cmd/haltwatch-check/executables.h"
#include "cmd/haltwatch-check/keys.h"
#include "cmd/haltwatch-check/permissions.h"
#include "cmd/haltwatch-check/words.h"
#include "cmd/haltwatch-check/wrappers.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/process.h"
#include "platform/program_run.h"
#include "platform/quote.h"

namespace haltwatch::check {
namespace {

// Shell built-ins that have no program of their own on most systems.
constexpr std::string_view kBuiltIns[] = {"cd",  "export", "source", "ulimit", "alias",
                                          "set", ".",      "exec",   "exit"};

// Words a shell takes before a command's own name.
constexpr std::string_view kKeywords[] = {"if",    "then",  "else", "elif", "do",
                                          "while", "until", "!",    "time"};

// Where the service runs (its WorkingDirectory=).
constexpr char kUnitFolder[] = "/etc/haltwatch";
// The shell that runs every ShellScript.
constexpr char kShell[] = "/bin/sh";
// How much of a script the check reads for its line ends and first line.
constexpr size_t kScriptHead = 1 << 20;
// Wrappers in wrappers, interpreters of interpreters: the kernel allows 4
// levels of #!; more means a loop.
constexpr int kDeepest = 8;

// Compares whole words, case included, so "cd" matches and "CD" does not. It searches one after
// another, which suits the short arrays above.
template <typename List>
bool IsIn(const List& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Whether `time` is one that shutdown -h takes: now, +M, or H:MM on a
// 24-hour clock.
bool IsShutdownTime(const std::string& time) {
  if (time == "now") return true;
  // An empty string counts as no digits, so "+" alone, ":30" and "12:" are all refused.
  const auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (time[0] == '+') return digits(std::string_view(time).substr(1));
  // An empty time also ends here: its first character reads as NUL, and it holds no colon.
  const size_t colon = time.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view hour = std::string_view(time).substr(0, colon);
  const std::string_view minute = std::string_view(time).substr(colon + 1);
  // The limit of two digits each comes before std::stoi, which would throw on a number too large
  // for an int. So "23:59" passes, "24:00" fails on the hour and "12:345" on the length of the
  // minute.
  if (!digits(hour) || !digits(minute) || hour.size() > 2 || minute.size() > 2) return false;
  return std::stoi(std::string(hour)) <= 23 && std::stoi(std::string(minute)) <= 59;
}

// Wraps plain texts, as the WhoElse... functions return them, as problems; the overload below
// moves findings that are already made and keeps their kind.
void Append(Findings* to, const std::vector<std::string>& problems) {
  for (const std::string& p : problems) to->push_back(Problem(p));
}

void Append(Findings* to, Findings more) {
  for (Finding& f : more) to->push_back(std::move(f));
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned:
// "/usr/bin/env" and "env" both give "env".
std::string LastPart(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// Whether a shell would take `word` as a variable assignment (NAME=VALUE).
bool IsAssignment(const std::string& word) {
  // Only the part before the first "=" has to be a valid name. "LANG=C" passes with eq at 4, while
  // "./a=b" fails on its first character and "=x" for having no name.
  const size_t eq = word.find('=');
  if (eq == 0 || eq == std::string::npos || (word[0] >= '0' && word[0] <= '9')) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The same file as /bin/sh: the shell itself, by another name or link.
bool IsTheShell(const std::string& path) {
  // Both sides are resolved, so /usr/bin/sh counts as the shell where /bin is a link to /usr/bin.
  // If either cannot be resolved the answer is no, and a script's first line is then reported as
  // asking for another program.
  auto shell = platform::RealPath(kShell);
  auto other = platform::RealPath(path);
  return shell.ok() && other.ok() && shell.value() == other.value();
}

std::string FirstLine(std::string_view text) {
  // A \r is cut off so that a script with CRLF line ends does not yield an interpreter name ending
  // in \r, and quoted first lines stay readable. Text without a line end is taken whole.
  std::string line(text.substr(0, text.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The first line (1-based) of a script that reads standard input with
// read, outside a while or until loop and with no redirection or pipe to
// feed it, in *line; 0 when there is none. haltwatch gives its programs
// /dev/null there, so nobody can answer.
size_t ReadsStandardInput(std::string_view text, std::string* line) {
  // Counted up before each line is looked at, so the first line is 1 and 0 stays free to mean that
  // no such read was found.
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view l = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A # starts a comment only at the start of the line or after a blank, so the one in "$#" or
    // "a#b" cuts nothing off.
    if (const size_t hash = l.find('#'); hash != std::string_view::npos &&
                                         (hash == 0 || l[hash - 1] == ' ' || l[hash - 1] == '\t')) {
      l = l.substr(0, hash);
    }
    // The simple commands of the line, each with whether a pipe feeds it.
    size_t start = 0;
    // Reset for each line and set again at each separator, so it speaks only of the command that
    // comes next.
    bool piped = false;
    while (start <= l.size()) {
      size_t cut = l.find_first_of(";&|", start);
      if (cut == std::string_view::npos) cut = l.size();
      const std::string_view command = l.substr(start, cut - start);
      std::vector<std::string> words;
      std::string word;
      // Brackets and braces split words just as blanks do, so "(read x)" gives the words "read"
      // and "x", and the read inside is seen.
      for (char ch : command) {
        if (ch == ' ' || ch == '\t' || ch == '(' || ch == ')' || ch == '{' || ch == '}') {
          if (!word.empty()) words.push_back(std::move(word));
          word.clear();
        } else {
          word.push_back(ch);
        }
      }
      if (!word.empty()) words.push_back(std::move(word));
      size_t w = 0;
      bool loop = false;
      // Skips the keywords to reach the command's own name: "if ! read x" arrives at "read" with
      // loop false and is reported, while "while read x" arrives there with loop true and is
      // passed over.
      while (w < words.size() && IsIn(kKeywords, words[w])) {
        loop = loop || words[w] == "while" || words[w] == "until";
        ++w;
      }
      // Any < in the command counts as its own input, a here-document's << included.
      if (w < words.size() && words[w] == "read" && !loop && !piped &&
          command.find('<') == std::string_view::npos) {
        *line = std::string(l);
        while (!line->empty() && (line->front() == ' ' || line->front() == '\t')) line->erase(0, 1);
        return number;
      }
      // For "a | read x" the cut has no second bar beside it, so read is piped. For "a || read x"
      // the first bar sees one after it; the second ends an empty command and sees one before it.
      // Both leave piped false, and the read is reported.
      if (cut >= l.size()) break;
      // "|" feeds the next command, "||" does not.
      piped = l[cut] == '|' && (cut + 1 >= l.size() || l[cut + 1] != '|') &&
              (cut == 0 || l[cut - 1] != '|');
      start = cut + 1;
    }
  }
  return 0;
}

// What a script's shell cannot do with it as haltwatch runs it: a read
// that nobody answers, CRLF line ends.
void CheckScriptText(std::string_view text, const std::string& shown, const std::string& path,
                     const std::string& shell, Findings* found) {
  std::string reading;
  if (const size_t line = ReadsStandardInput(text, &reading)) {
    found->push_back(Problem(shown + ": line " + std::to_string(line) + " reads standard input (" +
                             platform::QuoteText(reading) +
                             "), which is /dev/null when haltwatch runs it: read gets nothing, "
                             "and nobody can answer (take the question out, or give read its "
                             "input with <)"));
  }
  // A single CRLF anywhere in the part that was read is enough, and it is reported once for the
  // whole script.
  if (text.find("\r\n") != std::string_view::npos) {
    found->push_back(Problem(shown + ": it has CRLF line ends, so " + shell +
                             " reads a \\r at the end of every line and its commands fail (save "
                             "it with LF line ends: sed -i 's/\\r$//' " +
                             path + ")"));
  }
}

// The head of a script the shell will read, whose followed status has
// `mode`; or what keeps it from being read, added to *found.
std::optional<std::string> ReadScriptHead(const std::string& path, const std::string& shown,
                                          uint32_t mode, Findings* found) {
  // Tested before the file is opened: opening a FIFO, for one, would wait for a writer.
  if (!S_ISREG(mode)) {
    found->push_back(Problem(shown + ": is " + KindOf(mode) + ", not a script file"));
    return std::nullopt;
  }
  auto text = platform::ReadFilePart(path, 0, kScriptHead);
  if (text.ok()) return std::move(text).value();
  // Root failing to read the file is a problem with the file. For another user it may only be
  // their own lack of rights, so they get a note.
  if (platform::EffectiveUser() == 0) {
    found->push_back(Problem(shown + ": cannot be read"));
  } else {
    found->push_back(Note(shown + ": you cannot read it; check it as root, who runs it"));
  }
  return std::nullopt;
}

// Lines given once, in the order first given.
Findings Once(Findings found) {
  Findings once;
  std::set<std::string> told;
  // Only the text is compared. Repeats are normal here: two search paths often lead to the same
  // file, and files share the folders above them.
  for (Finding& f : found) {
    if (told.insert(f.text).second) once.push_back(std::move(f));
  }
  return once;
}

}  // namespace

std::string ServicePath(platform::Spawner& spawner) {
  // By its full path: root runs the check, and PATH is what is being checked.
  platform::Child child;
  // If the tool cannot be started the built-in path stands in for its answer, so the caller gets a
  // path to search either way.
  if (!spawner.Start({"/usr/bin/systemd-path", {"search-binaries-default"}, true}, &child)
           .started()) {
    return kFallbackServicePath;
  }
  // Bounded: a check must end even if the tool hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Milliseconds until the deadline, held at 0 once it has passed: poll takes a negative timeout
  // to mean waiting without end.
  const auto left = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count()));
  };
  std::string out;
  bool ended = false;
  while (!ended && left() > 0) {
    pollfd p{child.out, POLLIN, 0};
    // An interrupted poll goes on to the read below, which sorts out whether there is data, an end
    // or nothing yet. Another failure leaves the loop with ended still false, so the child is
    // killed and its output dropped.
    if (::poll(&p, 1, left()) < 0 && errno != EINTR) break;
    char buf[4096];
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended = true;
    }
  }
  ::close(child.out);
  // Output that did not come to an end means the tool may still be running, and the loop below
  // would wait for it.
  if (!ended) ::kill(child.pid, SIGKILL);
  int status = 0;
  platform::Error error;
  // The child has to be reaped even after a kill, or it would stay as a zombie. A tool that closed
  // its output but does not exit is killed here once the deadline passes; from then on a pidfd is
  // polled for 10 ms at a time.
  while (!spawner.Reap(&child, &status, &error)) {
    if (left() == 0) ::kill(child.pid, SIGKILL);
    // Without a pidfd, SIGCHLD is blocked here: look again every millisecond.
    pollfd p{child.pidfd, POLLIN, 0};
    ::poll(&p, child.pidfd >= 0 ? 1 : 0, child.pidfd >= 0 ? std::max(left(), 10) : 1);
  }
  // Takes off the one newline that ends the tool's line; any newline still left makes the test
  // below refuse the output.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  // Output is used only if it ended in time, the tool exited without an error, and it is one line
  // that starts with "/".
  if (!ended || error || platform::WaitStatusError(status) || out.empty() || out[0] != '/' ||
      out.find('\n') != std::string::npos) {
    return kFallbackServicePath;
  }
  return out;
}

// Leaves paths_ with at least one entry, and the process's own PATH first; the other methods use
// paths_[0] without a test. An unset PATH is kept as nullopt, apart from one that is set but
// empty. The service path is added only where systemd's runtime folder exists and the two differ,
// so that equal paths are not searched twice.
Programs::Programs(const platform::Env& env) : env_(env) {
  const char* path = std::getenv("PATH");
  paths_.push_back(path == nullptr ? SearchPath{"PATH (unset)", std::nullopt}
                                   : SearchPath{std::string("PATH=") + path, std::string(path)});
  if (platform::StatPath("/run/systemd/system").ok()) {
    const std::string service = ServicePath(env.spawner);
    if (path == nullptr || path != service) {
      paths_.push_back({"PATH=" + service + " (systemd's for services)", service});
    }
  }
}

// Gives its line once: empty until Check has met a Command or a Shutdown, and empty again after
// the line has been taken. Calling it before the checks therefore yields nothing, but does not use
// the line up.
std::string Programs::TakeAnnouncement() {
  if (!looked_up_ || announced_) return "";
  announced_ = true;
  std::string line = "haltwatch-check: note: programs are looked up on " + paths_[0].label;
  for (size_t i = 1; i < paths_.size(); ++i) line += " and on " + paths_[i].label;
  return line;
}

// An action that is none of these three types yields no findings. A ShellScript does not set
// looked_up_, as its path is used directly and not searched for.
Findings Programs::Check(const actions::Action& action, const std::string& config_folder) {
  if (const auto* command = dynamic_cast<const actions::Command*>(&action)) {
    looked_up_ = true;
    return Once(CheckCommand(*command));
  }
  if (const auto* script = dynamic_cast<const actions::ShellScript*>(&action)) {
    return Once(CheckScript(*script, config_folder));
  }
  if (const auto* shutdown = dynamic_cast<const actions::Shutdown*>(&action)) {
    looked_up_ = true;
    return Once(CheckShutdown(*shutdown));
  }
  return {};
}

// Resolves a program name on each of `paths`, then checks the file it finds and who can change it.
// `shown` opens the messages, and `depth` is handed on to Follow unchanged.
Findings Programs::LookUp(const std::string& name, const std::string& shown,
                          const std::vector<SearchPath>& paths, int depth) {
  Findings found;
  if (name.find('/') != std::string::npos) {
    // Taken as it stands, from the working folder when relative.
    auto st = platform::FollowPath(name);
    if (!st.ok()) {
      found.push_back(Problem(shown + ": " + st.error().message()));
      Append(&found, WhoElseCanCreate(name));
      return found;
    }
    Append(&found, Follow(name, shown, paths, depth));
    Append(&found, WhoElseCanWrite(name));
    return found;
  }
  std::vector<const SearchPath*> missing;
  std::string hit;
  // Files already followed. When both search paths give /usr/bin/tool, its interpreter chain is
  // walked once.
  std::set<std::string> followed;
  for (const SearchPath& p : paths) {
    auto resolved = platform::FindProgram(name, p.value ? p.value->c_str() : nullptr);
    if (!resolved.ok()) {
      missing.push_back(&p);
      continue;
    }
    hit = resolved.value();
    // The folders searched before the hit: with /a:/b:/c and a hit in /b, only /a. A program of
    // the same name put there would run instead.
    std::vector<std::string> before;
    for (const std::string& folder : platform::SearchFolders(p.value->c_str())) {
      if (folder + "/" + name == hit) break;
      before.push_back(folder);
    }
    Append(&found, WhoElseCanWrite(hit));
    Append(&found, WhoElseCanShadow(before, name, hit));
    if (followed.insert(hit).second) Append(&found, Follow(hit, shown, paths, depth));
  }
  // What follows is about paths without the program; with none of those, the findings on the files
  // are complete.
  if (missing.empty()) return found;
  std::string line = shown;
  if (missing.size() == paths.size()) {
    line += " is not found on " + missing[0]->label;
    for (size_t i = 1; i < missing.size(); ++i) line += " nor on " + missing[i]->label;
    line += ": check its name, or give its full path";
    // The search passes over what lies on a noexec mount: say so.
    for (const SearchPath* p : missing) {
      if (!p->value) continue;
      for (const std::string& folder : platform::SearchFolders(p->value->c_str())) {
        const std::string candidate = folder + "/" + name;
        auto st = platform::FollowPath(candidate);
        // Only a regular file with some execute bit is a candidate, so the mount is named as the
        // reason only where the file itself could otherwise have been run.
        if (!st.ok() || !S_ISREG(st.value().mode) || (st.value().mode & 0111) == 0) continue;
        const std::string mount = NoExecMount(candidate);
        if (mount.empty()) continue;
        line += " (" + candidate + " is there, but lies on " + mount +
                ", where the kernel runs nothing)";
        break;
      }
      break;
    }
  } else {
    line += " is found as " + hit + ", but not on " + missing[0]->label +
            ", which the unit runs with: give its full path";
  }
  // Placed first, so that the failed lookup is read before the findings about files on the other
  // path.
  found.insert(found.begin(), Problem(line));
  return found;
}

// Examines the file and goes on to what the kernel needs to start it: a script's interpreter,
// which may be a script itself, or a binary's loader. Each step to an interpreter adds 1 to
// `depth`. At kDeepest the file is still examined, but nothing behind it is, which ends a script
// that names itself.
Findings Programs::Follow(const std::string& path, const std::string& shown,
                          const std::vector<SearchPath>& paths, int depth) {
  Examined e = Examine(path, shown);
  Findings found = std::move(e.found);
  if (depth >= kDeepest) return found;
  if (e.interpreter) {
    const std::string& interpreter = *e.interpreter;
    const std::string by = shown + "'s interpreter " + platform::QuoteText(interpreter);
    auto st = platform::FollowPath(interpreter);
    // The kernel answers ENOENT for a missing interpreter, and the run's error then names the
    // script, which does exist. The finding says which file is really absent.
    if (!st.ok()) {
      found.push_back(Problem(by + ": " + st.error().message() + ", so the run fails with " +
                              "\"fork/exec " + path + ": no such file or directory\""));
      Append(&found, WhoElseCanCreate(interpreter));
      return found;
    }
    Append(&found, Follow(interpreter, by, paths, depth + 1));
    Append(&found, WhoElseCanWrite(interpreter));
    // #!/usr/bin/env NAME: env looks NAME up, with what haltwatch's PATH is.
    if (e.argument && LastPart(interpreter) == "env") {
      // The kernel passes all that follows the interpreter as one argument, so env is unwrapped
      // with exactly two words.
      std::optional<Wrapped> w =
          Unwrap({interpreter, *e.argument}, paths.empty() ? std::nullopt : paths[0].value);
      if (w && w->kind == Wrapped::kProgram) {
        std::vector<SearchPath> own = paths;
        // When the wrapper comes with a search path of its own, that one replaces all the others
        // for this lookup; otherwise NAME is looked up on the same paths as before.
        if (!w->path_label.empty()) own = {SearchPath{w->path_label, w->path}};
        const std::string lookup = shown + "'s #! program " + platform::QuoteText(w->words[0]);
        Append(&found, LookUp(w->words[0], lookup, own, depth + 1));
      }
    }
    return found;
  }
  if (!e.loader.empty()) {
    auto st = platform::FollowPath(e.loader);
    // As with an interpreter, a missing loader shows up as "no such file" about a program that is
    // there.
    if (!st.ok()) {
      found.push_back(Problem(shown + " needs the loader " + platform::QuoteText(e.loader) +
                              ", which is missing (" + st.error().message() +
                              "), so the run fails with \"fork/exec " + path +
                              ": no such file or directory\""));
      Append(&found, WhoElseCanCreate(e.loader));
    } else {
      Append(&found, WhoElseCanWrite(e.loader));
    }
  }
  return found;
}

// Checks a command line given as words: the first as a program, then, if it is a wrapper, what it
// starts. `words` and `paths` must not be empty. `what` stays the same through the recursion,
// while `role` names the wrapper, so a message can read: command "...": env's program "tool".
Findings Programs::Run(const std::vector<std::string>& words, const std::string& what,
                       const std::string& role, const std::vector<SearchPath>& paths, int depth) {
  Findings found;
  const std::string& program = words[0];
  // Some systems do have programs named like built-ins, so the word is reported only if the first
  // search path has none.
  if (IsIn(kBuiltIns, program) &&
      !platform::FindProgram(program, paths[0].value ? paths[0].value->c_str() : nullptr).ok()) {
    found.push_back(Problem(what + Shown(program) + " is a shell built-in, and no program " +
                            Shown(program) + " is on " + paths[0].label +
                            ": a Command runs no shell (use a ShellScript for this)"));
    return found;
  }
  if (IsAssignment(program)) {
    found.push_back(Problem(what + Shown(program) +
                            " sets a variable only in a shell: a Command runs no shell, and "
                            "takes it for the name of a program (write env " +
                            Shown(program) + " PROGRAM ..., or use a ShellScript)"));
    return found;
  }
  Append(&found,
         LookUp(program, what + role + "program " + platform::QuoteText(program), paths, depth));
  // The program at this depth has been looked up; only what it may wrap is left out.
  if (depth >= kDeepest) return found;
  std::optional<Wrapped> w = Unwrap(words, paths[0].value);
  if (!w) return found;
  // A script handed to a shell is read as text, so it needs neither an execute bit nor a #! line
  // and does not go through LookUp.
  if (w->kind == Wrapped::kScript) {
    Append(&found, ReadByShell(w->words[0], what + w->wrapper + "'s script " +
                                                platform::QuoteText(w->words[0])));
  } else if (w->kind == Wrapped::kProgram) {
    std::vector<SearchPath> own = paths;
    if (!w->path_label.empty()) own = {SearchPath{w->path_label, w->path}};
    Append(&found, Run(w->words, what, w->wrapper + "'s ", own, depth + 1));
  }
  return found;
}

// A missing file leads to the question of who could create it, an existing one to who could change
// it. That second question is asked even when the text could not be read.
Findings Programs::ReadByShell(const std::string& path, const std::string& shown) {
  Findings found;
  auto st = platform::FollowPath(path);
  if (!st.ok()) {
    found.push_back(Problem(shown + ": " + st.error().message()));
    Append(&found, WhoElseCanCreate(path));
    return found;
  }
  if (auto text = ReadScriptHead(path, shown, st.value().mode, &found)) {
    CheckScriptText(*text, shown, path, "the shell", &found);
  }
  Append(&found, WhoElseCanWrite(path));
  return found;
}

Findings Programs::CheckCommand(const actions::Command& command) {
  const std::string shown = "command " + platform::QuoteText(command.Command) + ": ";
  const actions::Command::Split split = command.splitCommandString();
  if (split.error) {
    return {Problem(shown + "it holds no word, and the run fails with \"" + split.error.message() +
                    "\"")};
  }
  // The program is put in front of its arguments, so words[0] exists for Run, and a NUL byte in
  // the first argument is reported as being in word 2.
  std::vector<std::string> words{split.program};
  words.insert(words.end(), split.arguments.begin(), split.arguments.end());
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].find('\0') == std::string::npos) continue;
    std::string line =
        shown + "word " + std::to_string(i + 1) + " holds a NUL byte, which the run refuses";
    const platform::Error refused =
        platform::NulByteError(platform::Program{split.program, split.arguments, false});
    if (refused) line += " (" + refused.message() + ")";
    // Stops here, because a search for a name cut short at the NUL could report on a different
    // file.
    return {Problem(line)};
  }
  Findings found = CheckWords(words, shown);
  Append(&found, Run(words, shown, "", paths_, 0));
  return found;
}

Findings Programs::CheckScript(const actions::ShellScript& script,
                               const std::string& config_folder) {
  const std::string& path = script.Path;
  const std::string shown = "path " + platform::QuoteText(path);
  Findings found;
  if (path[0] != '/') {
    std::string note = shown + " is relative: the run takes it from its working folder, here " +
                       platform::WorkingDirectory() + "/" + path;
    auto real = platform::RealPath(config_folder);
    if (real.ok() && real.value() == kUnitFolder) {
      note += "; the unit runs in " + std::string(kUnitFolder) + ", where it is " + kUnitFolder +
              "/" + path;
    }
    found.push_back(Note(note));
  }
  // The status of the path itself, links not followed. Together with the followed status below it
  // tells a path that does not exist from a link whose target is gone.
  auto own = platform::StatPath(path);
  if (!own.ok()) {
    found.push_back(Problem(shown + ": " + own.error().message()));
    Append(&found, WhoElseCanCreate(path));
    return found;
  }
  auto target = platform::FollowPath(path);
  if (!target.ok()) {
    found.push_back(Problem(shown + ": a link to nothing (" + target.error().message() + ")"));
    Append(&found, WhoElseCanCreate(path));
    // The link itself exists, so whoever can change the folders that hold it can point it
    // elsewhere, besides those who could create its target.
    Append(&found, WhoElseCanWrite(path));
    return found;
  }
  const std::optional<std::string> text = ReadScriptHead(path, shown, target.value().mode, &found);
  // The run tests the bits of the path itself, a link's included.
  if ((own.value().mode & 0111) == 0) {
    found.push_back(
        Problem(shown + ": has no execute bit, so the run refuses it (chmod +x " + path + ")"));
  }
  if (text) {
    // /bin/sh reads the file: a #! line is a comment to it.
    std::string interpreter;
    std::optional<std::string> argument;
    // A script without a #! line, or with one that names no interpreter, skips this comparison; sh
    // reads it either way.
    if (text->rfind("#!", 0) == 0 &&
        CutInterpreterLine(FirstLine(*text), &interpreter, &argument)) {
      const std::string first = platform::QuoteText(FirstLine(*text));
      std::string wanted = interpreter;
      bool same = IsTheShell(interpreter);
      // With "#!/usr/bin/env bash" it is bash that is compared with /bin/sh, not env. The argument
      // is then cleared, as it was the program's name and must not be reported below as an option
      // that gets lost.
      if (LastPart(interpreter) == "env" && argument) {
        // #!/usr/bin/env NAME: the NAME that env would find.
        auto found_as =
            platform::FindProgram(*argument, paths_[0].value ? paths_[0].value->c_str() : nullptr);
        same = found_as.ok() && IsTheShell(found_as.value());
        wanted = interpreter + " " + *argument;
        argument.reset();
      }
      auto shell = platform::RealPath(kShell);
      const std::string sh =
          std::string(kShell) +
          (shell.ok() && shell.value() != kShell ? " (here " + shell.value() + ")" : "");
      // "#!/bin/bash" is reported here where /bin/sh is another shell. "#!/bin/sh -e" is the same
      // shell and falls to the branch below, since its -e would not take effect.
      if (!same) {
        found.push_back(Problem(shown + ": its first line " + first + " asks for " + wanted +
                                ", but a ShellScript always runs it with " + sh +
                                ", which takes that line for a comment (run it with a Command " +
                                platform::QuoteText(wanted + " " + path) +
                                " instead, or write it for sh)"));
      } else if (argument) {
        found.push_back(Problem(shown + ": its first line " + first + " gives " + interpreter +
                                " " + platform::QuoteText(*argument) + ", but a ShellScript runs " +
                                sh +
                                " without it, which takes that line for a comment (set it in "
                                "the script instead, such as set -e)"));
      }
    }
    CheckScriptText(*text, shown, path, kShell, &found);
    // With CRLF line ends the parser would stumble over the \r, which has already been reported as
    // the cause.
    if (text->find("\r\n") == std::string::npos) {
      // Read, never run: -n only parses.
      const std::string arg = path[0] == '-' ? "./" + path : path;
      // The path goes in as $1 and not as part of the command text, so blanks or quotes in it do
      // no harm, and a leading "-" gets "./" so that sh does not take it for an option. The outer
      // shell merges the error text into the output and adds the parser's exit status as a line of
      // its own.
      platform::ProgramEnd parsed = platform::RunToEnd(
          platform::Program{
              kShell, {"-c", "/bin/sh -n \"$1\" 2>&1; echo \"$?\"", "haltwatch-check", arg}, true},
          env_.spawner, env_.clock);
      if (!parsed.error) {
        std::string out(parsed.output.view());
        while (!out.empty() && out.back() == '\n') out.pop_back();
        // The last line is the status and all before it the parser's message. A script that parses
        // gives just "0", with no newline left, so the whole output is the status. A failing one
        // might give an error line and then "2", and the first line of the error is quoted.
        const size_t last = out.rfind('\n');
        const std::string status = last == std::string::npos ? out : out.substr(last + 1);
        if (status != "0") {
          const std::string message = last == std::string::npos ? "" : out.substr(0, last);
          found.push_back(Problem(shown + ": " + kShell + " -n finds an error in it, so the run " +
                                  "stops there: " + platform::QuoteText(FirstLine(message))));
        }
      }
    }
  }
  Append(&found, WhoElseCanWrite(path));
  return found;
}

Findings Programs::CheckShutdown(const actions::Shutdown& shutdown) {
  Findings found;
  if (!IsShutdownTime(shutdown.Timeout)) {
    found.push_back(Problem("time " + platform::QuoteText(shutdown.Timeout) +
                            ": shutdown -h takes now, +M (in M minutes) or HH:MM (24-hour "
                            "clock)"));
  }
  // Shutdown is run by its bare name, so it gets the same lookup as a Command's program, whether
  // or not the time was accepted.
  Append(&found, LookUp("shutdown", "program \"shutdown\"", paths_, 0));
  if (platform::EffectiveUser() != 0) {
    found.push_back(
        Note("shutdown needs root: the real run must be started as root, as the "
             "unit starts it"));
  }
  return found;
}

}  // namespace haltwatch::check
