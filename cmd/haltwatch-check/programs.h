// What the actions will run, looked up now as the run will look it up and
// followed to the end: a Command's program and words (a script's
// interpreter, a wrapper's program), a ShellScript's file as /bin/sh will
// read it, shutdown and its time. Nothing named in the configuration is
// started; only /bin/sh -n reads a ShellScript's file.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_PROGRAMS_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_PROGRAMS_H_

#include <optional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/shell_script.h"
#include "actions/shutdown.h"
#include "actions/unix_command.h"
#include "cmd/haltwatch-check/finding.h"
#include "platform/env.h"

namespace haltwatch::check {

// The PATH systemd starts services with unless the unit sets one: what
// `systemd-path search-binaries-default` prints (distributions build systemd
// with different ones: Debian 12's ends in :/sbin:/bin), or, where that
// cannot be run, systemd's upstream default.
inline constexpr char kFallbackServicePath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";
std::string ServicePath(platform::Spawner& spawner);

// One PATH that programs are looked up on.
struct SearchPath {
  std::string label;                 // "PATH=...", as the lines show it
  std::optional<std::string> value;  // none: unset
};

class Programs {
 public:
  // This run's PATH and, on a machine that runs systemd, the one its
  // services get. Programs are started through `env` (the check's own
  // look-ups: `sh -n`, systemd-path).
  explicit Programs(const platform::Env& env);

  // The line naming the PATHs, once a Command or Shutdown was checked; ""
  // before that, and once it was given.
  std::string TakeAnnouncement();

  // The findings for one built action (none for a type that runs
  // nothing); `config_folder` is the configuration file's folder.
  Findings Check(const actions::Action& action, const std::string& config_folder);

 private:
  Findings CheckCommand(const actions::Command& command);
  Findings CheckScript(const actions::ShellScript& script, const std::string& config_folder);
  Findings CheckShutdown(const actions::Shutdown& shutdown);
  // A program and its arguments, as the run or a wrapper starts them: the
  // program looked up on `paths` and followed, then what it wraps. `what`
  // starts each line; `role` names whose program it is ("timeout's ").
  Findings Run(const std::vector<std::string>& words, const std::string& what,
               const std::string& role, const std::vector<SearchPath>& paths, int depth);
  // Looks `name` up on every one of `paths`: a problem when it is missing
  // from one, who else can change what is found, and what runs it.
  Findings LookUp(const std::string& name, const std::string& shown,
                  const std::vector<SearchPath>& paths, int depth);
  // What the kernel runs for the file at `path`, followed to the end: its
  // #! interpreter (and env's program), its loader.
  Findings Follow(const std::string& path, const std::string& shown,
                  const std::vector<SearchPath>& paths, int depth);
  // A file that a shell reads as its script.
  Findings ReadByShell(const std::string& path, const std::string& shown);

  const platform::Env& env_;
  std::vector<SearchPath> paths_;
  bool looked_up_ = false;
  bool announced_ = false;
};

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_PROGRAMS_H_
