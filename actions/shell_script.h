// The ShellScript action: runs a script file through /bin/sh.
#ifndef HALTWATCH_ACTIONS_SHELL_SCRIPT_H_
#define HALTWATCH_ACTIONS_SHELL_SCRIPT_H_

#include <string>

#include "actions/actions.h"
#include "platform/output.h"

namespace haltwatch::actions {

class ShellScript : public DescribedAction<ShellScript> {
 public:
  static const config::Description<ShellScript> kDescription;
  Step DryExecute() override;
  Step Execute() override;
  platform::Error Ended(bool test_run, platform::ProgramEnd end) override;

  std::string Path;

 private:
  platform::Program shell_;  // /bin/sh reading the script
};

// Whether the path itself (a link is not followed) has any execute bit and
// its target, when there is one, is a regular file; prints the failure line
// when the path's status cannot be read.
bool isExecutableFile(const std::string& path);

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_SHELL_SCRIPT_H_
