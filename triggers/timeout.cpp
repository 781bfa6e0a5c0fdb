/*
 * Fires a trigger's actions after a configured number of seconds. Listen prints the duration,
 * reports the expected wall-clock time when the notifier is on, idles on env's clock and then
 * fires the actions. FiresAt reads the system time for that report alone, so it has no effect on
 * the wait.
 */
#include "triggers/timeout.h"

#include <time.h>

#include <ctime>
#include <string>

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

namespace {

// "fires at 14:05:09", with the date when not within a day, in local time.
std::string FiresAt(int64_t seconds) {
  constexpr int64_t kDay = 86400;
  const time_t now = ::time(nullptr);
  // Beyond what a calendar date can say: the count itself.
  if (seconds > 100 * 366 * kDay) return "fires in " + std::to_string(seconds) + " s";
  // A negative duration shows the present time. The cap above, 3,162,240,000 seconds, keeps the
  // sum well within a 64-bit time_t.
  const time_t at = now + static_cast<time_t>(seconds < 0 ? 0 : seconds);
  tm local{};
  char text[32];
  // 86399 seconds gives the time alone, 86400 adds the date; a failed conversion or a text that
  // does not fit falls back to the count.
  if (::localtime_r(&at, &local) == nullptr ||
      std::strftime(text, sizeof text, seconds < kDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local) ==
          0) {
    return "fires in " + std::to_string(seconds) + " s";
  }
  return std::string("fires at ") + text;
}

}  // namespace

actions::Outcome TimeOut::Listen(const platform::Env& env, bool test_run) {
  platform::PrintLine("TimeOut listens");
  platform::PrintLine(std::to_string(Duration));
  if (env.notifier.Notifying()) {
    env.notifier.Status("timer: " + FiresAt(Duration) + " " + env.notifier.EntryLabel(true));
  }
  platform::Idle(env.clock, platform::SecondsToNanos(Duration));
  platform::PrintLine("TimeOut fires");
  return actions::Fire(*action, env, test_run);
}

}  // namespace haltwatch::triggers
