// A Debian 12 container whose PID 1 is its own systemd, for the tests of the
// unit and the package as an administrator meets them.
//
// The tree is made once with mmdebstrap and kept under /var/tmp, keyed by
// what it holds, so that the runs on one machine build it once; each container
// boots a copy of its own. systemd-nspawn is started from a cgroup of its own
// in both hierarchies (PID 1 of the machine need not be systemd, so nspawn
// cannot ask it for a scope) and from a mount namespace of its own with a
// fresh /run, so that nothing it makes outlives it. Commands go in with
// nsenter; each first checks, inside, that PID 1 is systemd and that the
// hostname is the container's, so a Shutdown that fires powers off only the
// container and the machine's own shutdown can never run. The end kills
// every process of the container's cgroups and removes them and the copy.
#ifndef HALTWATCH_TESTS_SYSTEMD_CONTAINER_H_
#define HALTWATCH_TESTS_SYSTEMD_CONTAINER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace haltwatch::testing {

// The cached tree, built when it is missing (about 20 s); "" and the reason
// in *why when it cannot be had. `seconds` gets the time the build took, 0
// when it was there.
std::string SystemdTree(std::string* why, double* seconds);

class Container {
 public:
  // Copies `tree` and boots it as machine `name` (also its hostname).
  Container(const std::string& tree, const std::string& name);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Why it is not running, for GTEST_SKIP; empty once it has booted.
  const std::string& why_not() const { return why_not_; }
  // The copy of the tree as this machine sees it, to put files in.
  const std::string& root() const { return root_; }
  // Runs `command` with /bin/sh inside, as root in its root folder, in a
  // clean environment (LANG C.UTF-8, no colours, no pager). Refuses, and
  // fails the test, when the check inside does not find the container.
  RunResult Run(const std::string& command, double timeout_seconds = 60) const;
  // Waits for the container to end by itself: nspawn's exit status (0 after a
  // poweroff, 133 after a reboot), or -1 while it still runs after `timeout_seconds`.
  int WaitForEnd(double timeout_seconds);
  // Boots the copy again after it ended; false, and why_not(), when it does
  // not come up.
  bool Boot();
  // The log of nspawn and the container's console.
  std::string Console() const;

 private:
  void KillEverything();

  std::string name_;
  std::string run_dir_;  // the copy, the console log
  std::string root_;
  std::vector<std::string> cgroups_;  // ours, one per hierarchy
  pid_t nspawn_ = -1;
  pid_t leader_ = -1;  // the container's PID 1, as this machine sees it
  std::string why_not_;
};

}  // namespace haltwatch::testing

#endif  // HALTWATCH_TESTS_SYSTEMD_CONTAINER_H_
