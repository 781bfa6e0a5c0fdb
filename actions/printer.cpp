#include "actions/printer.h"

#include "platform/json.h"
#include "platform/output.h"

namespace haltwatch::actions {

platform::Result<std::unique_ptr<Action>> Printer::Create(
    const config::ActionConfig& config) const {
  auto p = std::make_unique<Printer>();
  // The decoder's own error is not reported: every failure names the option.
  if (platform::DecodeObject(config.Options, p->OptionFields())) {
    return platform::Error(config::OptionMissingError{"message"});
  }
  p->fires_ = platform::MakeText("Print action fires. Message: " + p->Message + "\n");
  p->fireTest_ = platform::MakeText("Print action fire test. Message: " + p->Message + "\n");
  return std::unique_ptr<Action>(std::move(p));
}

Step Printer::Execute() {
  platform::Print(fires_);
  return Step::Done();
}

Step Printer::DryExecute() {
  platform::Print(fireTest_);
  return Step::Done();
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
