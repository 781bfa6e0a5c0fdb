#include "actions/shutdown.h"

namespace haltwatch::actions {

platform::Result<std::unique_ptr<Action>> Shutdown::Create(const config::ActionConfig&,
                                                    ActionResultChan) const {
  return platform::Error("not implemented");
}
void Shutdown::DryExecute() { ActionChan->Send({}); }
void Shutdown::Execute() { ActionChan->Send({}); }
std::string Shutdown::GetDescription() const { return ""; }
std::string Shutdown::GetExample() const { return ""; }
std::string Shutdown::GetName() const { return "Shutdown"; }
std::vector<config::ConfigOption> Shutdown::GetOptions() const { return {}; }

}  // namespace haltwatch::actions
