#include "triggers/timeout.h"

#include "platform/background.h"
#include "platform/clock.h"
#include "platform/output.h"

namespace haltwatch::triggers {

const config::Description<TimeOut> TimeOut::kDescription{
    "Timeout",
    "Triggers after given duration. Mostly used for debugging.",
    R"({"type": "Timeout", "options": {"duration": 10}, "actions": []})",
    {
        {"duration", &TimeOut::Duration, int64_t{0}, "duration in seconds", "0"},
    },
    // Building's last step.
    [](TimeOut&, platform::Error decoded) -> platform::Error { return decoded; },
};

actions::Outcome TimeOut::Listen(bool test_run) {
  platform::PrintLine("TimeOut listens");
  platform::PrintLine(std::to_string(Duration));
  platform::Idle(platform::SecondsToNanos(Duration));
  platform::PrintLine("TimeOut fires");
  return actions::Fire(*action, test_run);
}

}  // namespace haltwatch::triggers
