/*
 * Both texts are composed once, in the last step of building, so that a run only hands over a
 * finished one. The message "Hi" gives "Print action fires. Message: Hi" for Execute and the "fire
 * test" wording for DryExecute.
 */
#include "actions/printer.h"

namespace haltwatch::actions {

const config::Description<Printer> Printer::kDescription{
    "Print",
    "\nPrints a given message to stdout.\nThis action is mostly used for debugging purposes.\n\t",
    R"({"type": "Print", "options": {"message": "Hello World!"}, "stage": 0})",
    {
        {"message", &Printer::Message, "", "Message that should be printed", "\"\""},
    },
    // Building's last step.
    [](Printer& p, platform::Error decoded) -> platform::Error {
      // The decoder's own error is not reported: every failure names the option.
      if (decoded) return config::MissingError(kDescription, &Printer::Message);
      p.fires_ = platform::MakeText("Print action fires. Message: " + p.Message + "\n");
      p.fireTest_ = platform::MakeText("Print action fire test. Message: " + p.Message + "\n");
      return {};
    },
};

// Neither run starts a program or waits, so the result is complete as soon as the text is handed
// over.
Step Printer::Execute() {
  platform::Print(fires_);
  return Step::Done();
}

Step Printer::DryExecute() {
  platform::Print(fireTest_);
  return Step::Done();
}

}  // namespace haltwatch::actions
