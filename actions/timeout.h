// The Timeout action: waits its duration, delaying every later stage.
#ifndef HALTWATCH_ACTIONS_TIMEOUT_H_
#define HALTWATCH_ACTIONS_TIMEOUT_H_

#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "platform/output.h"

namespace haltwatch::actions {

class TimeOut : public DocumentedAction {
 public:
  platform::Result<std::unique_ptr<Action>> Create(
      const config::ActionConfig& config) const override;
  Step DryExecute() override;
  Step Execute() override;
  std::string GetDescription() const override;
  std::string GetExample() const override;
  std::string GetName() const override;
  std::vector<config::ConfigOption> GetOptions() const override;
  std::vector<platform::Field> OptionFields() override;

  int64_t Duration = 0;  // seconds

 private:
  platform::Text waiting_;  // built with the action: printing it needs no memory
};

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_TIMEOUT_H_
