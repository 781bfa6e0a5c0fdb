// The Shutdown action: halts the machine through the system's shutdown program.
#ifndef HALTWATCH_ACTIONS_SHUTDOWN_H_
#define HALTWATCH_ACTIONS_SHUTDOWN_H_

#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"

namespace haltwatch::actions {

class Shutdown : public DocumentedAction {
 public:
  platform::Result<std::unique_ptr<Action>> Create(const config::ActionConfig& config,
                                                   ActionResultChan c) const override;
  void DryExecute() override;
  void Execute() override;
  std::string GetDescription() const override;
  std::string GetExample() const override;
  std::string GetName() const override;
  std::vector<config::ConfigOption> GetOptions() const override;
  std::vector<platform::Field> OptionFields() override;

  std::string Timeout;  // the time argument of shutdown -h
  ActionResultChan ActionChan = nullptr;
};

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_SHUTDOWN_H_
