// The Command action: runs one program with arguments split from a command text, no shell in
// between.
#ifndef HALTWATCH_ACTIONS_UNIX_COMMAND_H_
#define HALTWATCH_ACTIONS_UNIX_COMMAND_H_

#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"

namespace haltwatch::actions {

class Command : public DocumentedAction {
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
  struct Split {
    std::string program;
    std::vector<std::string> arguments;
    platform::Error error;
  };
  // Cuts Command into words at Unicode white space.
  Split splitCommandString() const;

  std::string Command;
  ActionResultChan ActionChan = nullptr;
};

platform::Result<Command> CreateCommand(const config::ActionConfig& config, ActionResultChan c);

// Whether /bin/sh's `command -v` finds `name`; the name is passed as a
// positional parameter, never as script text.
bool isCommandAvailable(const std::string& name);

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_UNIX_COMMAND_H_
