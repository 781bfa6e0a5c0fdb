/*
 * Building the action decodes the duration and formats its message once; running it prints that
 * message and returns a wait instead of sleeping.
 */
#include "actions/timeout.h"

#include "platform/clock.h"

namespace haltwatch::actions {

const config::Description<TimeOut> TimeOut::kDescription{
    "Timeout",
    "\nWaits given duration in seconds.\nThis can be used to wait a certain amount of time before "
    "continuing to the next Stage\n\t",
    R"({"type": "Timeout", "options": {"duration": 5}, "stage": 1})",
    {
        {"duration", &TimeOut::Duration, int64_t{0}, "duration in seconds", "0"},
    },
    // Building's last step.
    [](TimeOut& t, platform::Error decoded) -> platform::Error {
      // Any decoding error is replaced by MissingError's for the duration, so its own text is
      // dropped.
      if (decoded) return config::MissingError(kDescription, &TimeOut::Duration);
      t.waiting_ = platform::MakeText("Waiting " + std::to_string(t.Duration) + " seconds\n");
      return {};
    },
};

Step TimeOut::Execute() {
  platform::Print(waiting_);
  // Sleeping here would hold up the stage's other actions, which share this thread.
  return Step::Wait(platform::SecondsToNanos(Duration));
}

// The test form waits exactly like the real one.
Step TimeOut::DryExecute() { return Execute(); }

}  // namespace haltwatch::actions
