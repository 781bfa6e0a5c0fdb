// The Command action: runs one program with arguments split from a command
// text, no shell in between.
#ifndef HALTWATCH_ACTIONS_UNIX_COMMAND_H_
#define HALTWATCH_ACTIONS_UNIX_COMMAND_H_

#include <string>
#include <vector>

#include "actions/actions.h"
#include "platform/output.h"

namespace haltwatch::actions {

class Command : public DescribedAction<Command> {
 public:
  static const config::Description<Command> kDescription;
  Step DryExecute() override;
  Step Execute() override;
  platform::Error Ended(bool test_run, platform::ProgramEnd end) override;

  struct Split {
    std::string program;
    std::vector<std::string> arguments;
    platform::Error error;
  };
  // Cuts Command into words at Unicode white space.
  Split splitCommandString() const;

  // The record and its one field share a name: this is the command text.
  std::string Command;

 private:
  Split split_;                // of Command, made with the action
  platform::Program program_;  // the split command
  platform::Program lookup_;   // the test form's `command -v` of its program
  platform::Text executing_;
  platform::Text testExecuting_;
};

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_UNIX_COMMAND_H_
