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

#include "actions/shell_script.h"
#include "actions/shutdown.h"
#include "actions/unix_command.h"
#include "cmd/haltwatch-check/keys.h"
#include "cmd/haltwatch-check/permissions.h"
#include "platform/file_status.h"
#include "platform/process.h"
#include "platform/quote.h"

namespace haltwatch::check {
namespace {

// Words that mean something only to a shell; a Command hands them to its
// program as arguments.
constexpr std::string_view kShellWords[] = {"&&", "||", "|",  ";",  "&",   "<",
                                            ">",  "2>", ">>", "&>", "2>&1"};
// Shell built-ins that have no program of their own on most systems.
constexpr std::string_view kBuiltIns[] = {"cd",  "export", "source", "ulimit", "alias",
                                          "set", ".",      "exec",   "exit"};

// Where the service runs (its WorkingDirectory=).
constexpr char kUnitFolder[] = "/etc/haltwatch";

template <typename List>
bool IsIn(const List& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// What a path that is no regular file is instead.
std::string KindOf(uint32_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "no regular file";
}

// Whether `time` is one that shutdown -h takes: now, +M, or H:MM on a
// 24-hour clock.
bool IsShutdownTime(const std::string& time) {
  if (time == "now") return true;
  const auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (time[0] == '+') return digits(std::string_view(time).substr(1));
  const size_t colon = time.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view hour = std::string_view(time).substr(0, colon);
  const std::string_view minute = std::string_view(time).substr(colon + 1);
  if (!digits(hour) || !digits(minute) || hour.size() > 2 || minute.size() > 2) return false;
  return std::stoi(std::string(hour)) <= 23 && std::stoi(std::string(minute)) <= 59;
}

template <typename T>
std::unique_ptr<T> Rebuild(const config::ActionConfig& config) {
  auto built = config::BuildFrom<T>(config.Options);
  return built.ok() ? std::move(built).value() : nullptr;
}

void Append(Findings* to, const std::vector<std::string>& problems) {
  for (const std::string& p : problems) to->push_back(Problem(p));
}

}  // namespace

std::string ServicePath() {
  // By its full path: root runs the check, and PATH is what is being checked.
  platform::Spawner& spawner = platform::SystemSpawner();
  platform::Child child;
  if (!spawner.Start({"/usr/bin/systemd-path", {"search-binaries-default"}, true}, &child)
           .started()) {
    return kFallbackServicePath;
  }
  // Bounded: a check must end even if the tool hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
  if (!ended) ::kill(child.pid, SIGKILL);
  int status = 0;
  platform::Error error;
  while (!spawner.Reap(&child, &status, &error)) {
    if (left() == 0) ::kill(child.pid, SIGKILL);
    // Without a pidfd, SIGCHLD is blocked here: look again every millisecond.
    pollfd p{child.pidfd, POLLIN, 0};
    ::poll(&p, child.pidfd >= 0 ? 1 : 0, child.pidfd >= 0 ? std::max(left(), 10) : 1);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!ended || error || platform::WaitStatusError(status) || out.empty() || out[0] != '/' ||
      out.find('\n') != std::string::npos) {
    return kFallbackServicePath;
  }
  return out;
}

Programs::Programs() {
  const char* path = std::getenv("PATH");
  paths_.push_back(path == nullptr ? SearchPath{"PATH (unset)", std::nullopt}
                                   : SearchPath{std::string("PATH=") + path, std::string(path)});
  if (platform::StatPath("/run/systemd/system").ok()) {
    const std::string service = ServicePath();
    if (path == nullptr || path != service) {
      paths_.push_back({"PATH=" + service + " (systemd's for services)", service});
    }
  }
}

std::string Programs::TakeAnnouncement() {
  if (!looked_up_ || announced_) return "";
  announced_ = true;
  std::string line = "haltwatch-check: note: programs are looked up on " + paths_[0].label;
  for (size_t i = 1; i < paths_.size(); ++i) line += " and on " + paths_[i].label;
  return line;
}

Findings Programs::Check(const config::ActionConfig& config, const std::string& config_folder) {
  looked_up_ = looked_up_ || config.Type == "Command" || config.Type == "Shutdown";
  if (config.Type == "Command") return CheckCommand(config);
  if (config.Type == "ShellScript") return CheckScript(config, config_folder);
  if (config.Type == "Shutdown") return CheckShutdown(config);
  return {};
}

Findings Programs::LookUp(const std::string& name, const std::string& what) {
  Findings found;
  if (name.find('/') != std::string::npos) {
    // Taken as it stands, from the working folder when relative.
    const std::string shown = "program " + platform::QuoteText(name);
    auto st = platform::FollowPath(name);
    if (!st.ok()) {
      found.push_back(Problem(what + shown + ": " + st.error().message()));
      Append(&found, WhoElseCanCreate(name));
    } else if (st.value().is_directory || (st.value().mode & 0111) == 0) {
      found.push_back(Problem(
          what + shown + (st.value().is_directory ? " is a directory" : " has no execute bit")));
    } else {
      Append(&found, WhoElseCanWrite(name));
    }
    return found;
  }
  std::vector<const SearchPath*> missing;
  std::string hit;
  std::set<std::string> told;
  for (const SearchPath& p : paths_) {
    auto resolved = platform::FindProgram(name, p.value ? p.value->c_str() : nullptr);
    if (!resolved.ok()) {
      missing.push_back(&p);
      continue;
    }
    hit = resolved.value();
    std::vector<std::string> before;
    for (const std::string& folder : platform::SearchFolders(p.value->c_str())) {
      if (folder + "/" + name == hit) break;
      before.push_back(folder);
    }
    std::vector<std::string> problems = WhoElseCanWrite(hit);
    for (std::string& s : WhoElseCanShadow(before, name, hit)) problems.push_back(std::move(s));
    for (std::string& s : problems) {
      if (told.insert(s).second) found.push_back(Problem(std::move(s)));
    }
  }
  if (missing.empty()) return found;
  std::string line = what + "program " + platform::QuoteText(name);
  if (missing.size() == paths_.size()) {
    line += " is not found on " + missing[0]->label;
    for (size_t i = 1; i < missing.size(); ++i) line += " nor on " + missing[i]->label;
    line += ": check its name, or give its full path";
  } else {
    line += " is found as " + hit + ", but not on " + missing[0]->label +
            ", which the unit runs with: give its full path";
  }
  found.insert(found.begin(), Problem(line));
  return found;
}

Findings Programs::CheckCommand(const config::ActionConfig& config) {
  std::unique_ptr<actions::Command> command = Rebuild<actions::Command>(config);
  if (!command) return {};
  const std::string shown = "command " + platform::QuoteText(command->Command) + ": ";
  const actions::Command::Split split = command->splitCommandString();
  if (split.error) {
    return {Problem(shown + "it holds no word, and the run fails with \"" + split.error.message() +
                    "\"")};
  }
  std::vector<std::string> words{split.program};
  words.insert(words.end(), split.arguments.begin(), split.arguments.end());
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].find('\0') == std::string::npos) continue;
    std::string line =
        shown + "word " + std::to_string(i + 1) + " holds a NUL byte, which the run refuses";
    const platform::Error refused =
        platform::NulByteError(platform::Program{split.program, split.arguments, false});
    if (refused) line += " (" + refused.message() + ")";
    return {Problem(line)};
  }
  Findings found;
  std::vector<std::string> shell;
  for (const std::string& w : words) {
    if (IsIn(kShellWords, w)) shell.push_back(w);
  }
  if (!shell.empty()) {
    std::string line = shown + ListNames(shell) + (shell.size() == 1 ? " is" : " are") +
                       " shell syntax, but a Command runs no shell: " + split.program +
                       " receives ";
    line += split.arguments.empty() ? std::string("no arguments")
                                    : ListNames(split.arguments) + " as its arguments";
    found.push_back(Problem(line + " (use a ShellScript for this)"));
  }
  std::vector<std::string> quoted;
  for (const std::string& w : words) {
    if (w.find_first_of("'\"$`") != std::string::npos) quoted.push_back(w);
  }
  if (!quoted.empty()) {
    found.push_back(Note(shown + ListNames(quoted) + " reach " + split.program +
                         " as written: a Command runs no shell, so no quote is removed and no $ "
                         "or backquote is expanded"));
  }
  if (IsIn(kBuiltIns, split.program) &&
      !platform::FindProgram(split.program, paths_[0].value ? paths_[0].value->c_str() : nullptr)
           .ok()) {
    found.push_back(Problem(shown + split.program + " is a shell built-in, and no program " +
                            split.program + " is on " + paths_[0].label +
                            ": a Command runs no shell (use a ShellScript for this)"));
    return found;
  }
  for (Finding& f : LookUp(split.program, shown)) found.push_back(std::move(f));
  return found;
}

Findings Programs::CheckScript(const config::ActionConfig& config,
                               const std::string& config_folder) {
  std::unique_ptr<actions::ShellScript> script = Rebuild<actions::ShellScript>(config);
  if (!script) return {};
  const std::string& path = script->Path;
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
  auto own = platform::StatPath(path);
  if (!own.ok()) {
    found.push_back(Problem(shown + ": " + own.error().message()));
    Append(&found, WhoElseCanCreate(path));
    return found;
  }
  auto target = platform::FollowPath(path);
  if (!target.ok()) {
    found.push_back(Problem(shown + ": a link to nothing (" + target.error().message() + ")"));
    Append(&found, WhoElseCanWrite(path));
    return found;
  }
  if (!S_ISREG(target.value().mode)) {
    found.push_back(Problem(shown + ": is " + KindOf(target.value().mode) + ", not a script file"));
  } else if (!platform::MayRead(path)) {
    if (platform::EffectiveUser() == 0) {
      found.push_back(Problem(shown + ": cannot be read"));
    } else {
      found.push_back(Note(shown + ": you cannot read it; check it as root, who runs it"));
    }
  }
  // The run tests the bits of the path itself, a link's included.
  if ((own.value().mode & 0111) == 0) {
    found.push_back(
        Problem(shown + ": has no execute bit, so the run refuses it (chmod +x " + path + ")"));
  }
  Append(&found, WhoElseCanWrite(path));
  return found;
}

Findings Programs::CheckShutdown(const config::ActionConfig& config) {
  std::unique_ptr<actions::Shutdown> shutdown = Rebuild<actions::Shutdown>(config);
  if (!shutdown) return {};
  Findings found;
  if (!IsShutdownTime(shutdown->Timeout)) {
    found.push_back(Problem("time " + platform::QuoteText(shutdown->Timeout) +
                            ": shutdown -h takes now, +M (in M minutes) or HH:MM (24-hour "
                            "clock)"));
  }
  for (Finding& f : LookUp("shutdown", "")) found.push_back(std::move(f));
  if (platform::EffectiveUser() != 0) {
    found.push_back(
        Note("shutdown needs root: the real run must be started as root, as the "
             "unit starts it"));
  }
  return found;
}

}  // namespace haltwatch::check
