#include "actions/printer.h"

#include "platform/json.h"
#include "platform/output.h"

namespace haltwatch::actions {

platform::Result<std::unique_ptr<Action>> Printer::Create(const config::ActionConfig& config,
                                                          ActionResultChan c) const {
  auto p = std::make_unique<Printer>();
  // The decoder's own error is not reported: every failure names the option.
  if (platform::DecodeObject(config.Options, p->OptionFields())) {
    return platform::Error(config::OptionMissingError{"message"});
  }
  p->ActionChan = c;
  return std::unique_ptr<Action>(std::move(p));
}

void Printer::Execute() {
  platform::PrintLine("Print action fires. Message: " + Message);
  ActionChan->Send({});
}

void Printer::DryExecute() {
  platform::PrintLine("Print action fire test. Message: " + Message);
  ActionChan->Send({});
}

std::string Printer::GetDescription() const {
  return "\nPrints a given message to stdout.\nThis action is mostly used for debugging "
         "purposes.\n\t";
}

std::string Printer::GetExample() const {
  return R"({"type": "Print", "options": {"message": "Hello World!"}, "stage": 0})";
}

std::vector<platform::Field> Printer::OptionFields() {
  return {platform::StringField("message", &Message)};
}

std::string Printer::GetName() const { return "Print"; }

std::vector<config::ConfigOption> Printer::GetOptions() const {
  return {{"message", "string", "Message that should be printed", "\"\""}};
}

}  // namespace haltwatch::actions
