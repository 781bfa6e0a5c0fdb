// The Shutdown action: halts the machine through the system's shutdown program.
#ifndef HALTWATCH_ACTIONS_SHUTDOWN_H_
#define HALTWATCH_ACTIONS_SHUTDOWN_H_

#include <string>

#include "actions/actions.h"
#include "platform/output.h"

namespace haltwatch::actions {

class Shutdown : public DescribedAction<Shutdown> {
 public:
  static const config::Description<Shutdown> kDescription;
  Step DryExecute() override;
  Step Execute() override;
  platform::Error Ended(bool test_run, platform::ProgramEnd end) override;

  // The time argument of shutdown -h (the key is "time").
  std::string Timeout;

 private:
  // Built with the action: running it needs no memory but for a failure.
  platform::Program shutdown_;
  platform::Text commandLine_;
  platform::Text executed_;
  platform::Text testExecuted_;
};

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_SHUTDOWN_H_
