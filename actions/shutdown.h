// The Shutdown action: halts the machine through the system's shutdown program.
#ifndef HALTWATCH_ACTIONS_SHUTDOWN_H_
#define HALTWATCH_ACTIONS_SHUTDOWN_H_

#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "platform/output.h"

namespace haltwatch::actions {

class Shutdown : public DocumentedAction {
 public:
  platform::Result<std::unique_ptr<Action>> Create(
      const config::ActionConfig& config) const override;
  Step DryExecute() override;
  Step Execute() override;
  platform::Error Ended(bool test_run, platform::ProgramEnd end) override;
  std::string GetDescription() const override;
  std::string GetExample() const override;
  std::string GetName() const override;
  std::vector<config::ConfigOption> GetOptions() const override;
  std::vector<platform::Field> OptionFields() override;

  std::string Timeout;  // the time argument of shutdown -h

 private:
  // Built with the action: running it needs no memory but for a failure.
  platform::Program shutdown_;
  platform::Text commandLine_;
  platform::Text executed_;
  platform::Text testExecuted_;
};

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_SHUTDOWN_H_
