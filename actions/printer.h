// The Print action: writes its message to standard output.
#ifndef HALTWATCH_ACTIONS_PRINTER_H_
#define HALTWATCH_ACTIONS_PRINTER_H_

#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "platform/output.h"

namespace haltwatch::actions {

class Printer : public DocumentedAction {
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

  std::string Message;

 private:
  // Built with the action: printing them needs no memory.
  platform::Text fires_;
  platform::Text fireTest_;
};

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_PRINTER_H_
