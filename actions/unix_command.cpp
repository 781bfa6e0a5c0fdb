#include "actions/unix_command.h"

namespace haltwatch::actions {

platform::Result<std::unique_ptr<Action>> Command::Create(const config::ActionConfig&,
                                                    ActionResultChan) const {
  return platform::Error("not implemented");
}
void Command::DryExecute() { ActionChan->Send({}); }
void Command::Execute() { ActionChan->Send({}); }
std::string Command::GetDescription() const { return ""; }
std::string Command::GetExample() const { return ""; }
std::string Command::GetName() const { return "Command"; }
std::vector<config::ConfigOption> Command::GetOptions() const { return {}; }

}  // namespace haltwatch::actions
