#include "actions/shell_script.h"

namespace haltwatch::actions {

platform::Result<std::unique_ptr<Action>> ShellScript::Create(const config::ActionConfig&,
                                                    ActionResultChan) const {
  return platform::Error("not implemented");
}
void ShellScript::DryExecute() { ActionChan->Send({}); }
void ShellScript::Execute() { ActionChan->Send({}); }
std::string ShellScript::GetDescription() const { return ""; }
std::string ShellScript::GetExample() const { return ""; }
std::string ShellScript::GetName() const { return "ShellScript"; }
std::vector<config::ConfigOption> ShellScript::GetOptions() const { return {}; }

}  // namespace haltwatch::actions
