// What the actions will run, looked up now as the run will look it up: a
// Command's program and words, a ShellScript's file, shutdown and its time.
// Nothing is started.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_PROGRAMS_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_PROGRAMS_H_

#include <optional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "cmd/haltwatch-check/finding.h"

namespace haltwatch::check {

// The PATH systemd starts services with unless the unit sets one: what
// `systemd-path search-binaries-default` prints (distributions build systemd
// with different ones: Debian 12's ends in :/sbin:/bin), or, where that
// cannot be run, systemd's upstream default.
inline constexpr char kFallbackServicePath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";
std::string ServicePath();

// One PATH that programs are looked up on.
struct SearchPath {
  std::string label;                 // "PATH=...", as the lines show it
  std::optional<std::string> value;  // none: unset
};

class Programs {
 public:
  // This run's PATH and, on a machine that runs systemd, the one its
  // services get.
  Programs();

  // The line naming the PATHs, once a Command or Shutdown was checked; ""
  // before that, and once it was given.
  std::string TakeAnnouncement();

  // The findings for one action that builds (none for a type that runs
  // nothing); `config_folder` is the configuration file's folder.
  Findings Check(const config::ActionConfig& config, const std::string& config_folder);

 private:
  Findings CheckCommand(const config::ActionConfig& config);
  Findings CheckScript(const config::ActionConfig& config, const std::string& config_folder);
  Findings CheckShutdown(const config::ActionConfig& config);
  // Looks `name` up on every PATH: a problem when it is missing from one,
  // and who else can change what is found.
  Findings LookUp(const std::string& name, const std::string& what);

  std::vector<SearchPath> paths_;
  bool looked_up_ = false;
  bool announced_ = false;
};

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_PROGRAMS_H_
