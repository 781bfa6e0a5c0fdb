// The service manager's view: with NOTIFY_SOCKET set, haltwatch says when it
// is ready and, at every change of state, how it stands.
#include <time.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/notify_socket.h"

namespace haltwatch::testing {
namespace {

// "HH:MM:SS" in local time `seconds` from `base`.
std::string ClockAt(time_t base, int seconds) {
  const time_t at = base + seconds;
  tm local{};
  localtime_r(&at, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The datagrams, with the timer's time checked against [start, end] + its
// duration and then put as "T".
std::vector<std::string> WithTimeChecked(std::vector<std::string> got, time_t start, time_t end,
                                         int duration) {
  const std::string prefix = "STATUS=timer: fires at ";
  for (std::string& d : got) {
    if (d.rfind(prefix, 0) != 0 || d.size() < prefix.size() + 8) continue;
    const std::string at = d.substr(prefix.size(), 8);
    bool in_range = false;
    for (time_t t = start; t <= end; ++t) in_range = in_range || at == ClockAt(t, duration);
    EXPECT_TRUE(in_range) << d;
    d = prefix + "T" + d.substr(prefix.size() + 8);
  }
  return got;
}

struct Notified {
  RunResult run;
  std::vector<std::string> datagrams;  // the timer's time checked, then put as "T"
};

// Runs `config` with a socket of the test's own as NOTIFY_SOCKET; its timer
// waits `duration` seconds.
Notified RunNotified(const std::string& config, int duration) {
  TempDir dir;
  NotifySocket socket(dir.path() + "/notify");
  EXPECT_TRUE(socket.ok());
  RunOptions o;
  o.env["NOTIFY_SOCKET"] = socket.path();
  const time_t start = ::time(nullptr);
  Notified n;
  n.run = RunHaltwatch({"-c", dir.Write("c.json", config)}, o);
  const time_t end = ::time(nullptr);
  n.datagrams = WithTimeChecked(socket.Drain(0.2), start, end, duration);
  return n;
}

TEST(Notify, ATimerRunFromReadyToFired) {
  std::string config = R"([{"name": "drill", "type": "Timeout", "options": {"duration": 1},)";
  config += R"( "actions": [)";
  config += PrintAction("one", 0);
  config += ",";
  config += CommandAction("/usr/bin/env", 1);
  config += "]}]";
  Notified n = RunNotified(config, 1);
  EXPECT_EQ(n.run.status, 0);
  // Children do not inherit the socket: only haltwatch speaks for the unit.
  EXPECT_EQ(n.run.out.find("NOTIFY_SOCKET"), std::string::npos) << n.run.out;
  EXPECT_EQ(n.datagrams,
            (std::vector<std::string>{
                "READY=1", "STATUS=timer: fires at T (entry 1 of 1, \"drill\")",
                "STATUS=firing entry 1: stage 1 of 2", "STATUS=firing entry 1: stage 2 of 2",
                "STATUS=entry 1 fired: 2 actions, 0 failed"}));
}

TEST(Notify, AFailedActionAndAnEntryThatCannotBeBuilt) {
  std::string actions = "[";
  actions += CommandAction("/bin/false", 0);
  actions += ",";
  actions += PrintAction("next", 1);
  actions += "]";
  std::string config = "[";
  config += Entry("Timeout", "{}", actions);
  config += ",";
  config += Entry("Nope", "{}");
  config += "]";
  Notified n = RunNotified(config, 0);
  EXPECT_EQ(n.run.status, 1);
  EXPECT_EQ(n.datagrams,
            (std::vector<std::string>{
                "READY=1", "STATUS=timer: fires at T (entry 1 of 2)",
                "STATUS=firing entry 1: stage 1 of 2", "STATUS=firing entry 1: stage 2 of 2",
                "STATUS=entry 1 fired: 2 actions, 1 failed",
                "STATUS=Error parsing config: Trigger with type Nope does not exists"}));
}

// A configuration that cannot be read is never ready; the status says why.
TEST(Notify, NotReadyWithoutAConfiguration) {
  TempDir dir;
  NotifySocket socket(dir.path() + "/notify");
  ASSERT_TRUE(socket.ok());
  RunOptions o;
  o.env["NOTIFY_SOCKET"] = socket.path();
  RunResult r = RunHaltwatch({"-c", dir.path() + "/missing.json"}, o);
  EXPECT_EQ(r.status, 1);
  std::string status = "STATUS=Error loading config file:  open ";
  status += dir.path();
  status += "/missing.json: no such file or directory";
  EXPECT_EQ(socket.Drain(0.2), std::vector<std::string>{status});
}

}  // namespace
}  // namespace haltwatch::testing
