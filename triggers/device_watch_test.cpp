/*
 * Checks the two presence tests, the watch sequence they plug into and the building of both device
 * triggers. The presence tests run against real files in a temporary folder passed as the device
 * root. The watch sequence runs on a scripted device and a clock that jumps instead of sleeping,
 * so order and pauses are compared exactly and without delay. The scripted functions reach their
 * data through the global `script`, which must be set before WatchDevice runs.
 */
#include "triggers/device_watch.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/output.h"
#include "triggers/ethernet.h"
#include "triggers/usb.h"

namespace haltwatch::triggers {
namespace {

using namespace std::string_literals;

// A folder that stands in for / while it lives.
class FakeRoot {
 public:
  FakeRoot() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/haltwatch-devices-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(path_ + "/dev/disk/by-id");
    std::filesystem::create_directories(path_ + "/sys/class/net");
  }
  ~FakeRoot() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Disk(const std::string& name) const { return path_ + "/dev/disk/by-id/" + name; }
  // Opening the file truncates it, so a second call for the same name replaces the state.
  void Operstate(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(path_ + "/sys/class/net/" + name);
    std::ofstream(path_ + "/sys/class/net/" + name + "/operstate", std::ios::binary) << content;
  }

 private:
  std::string path_;
};

TEST(IsUsbConnected, OnlyAnEntryThatCannotExistIsAbsent) {
  FakeRoot root;
  std::ofstream(root.Disk("file")) << "";
  std::ofstream(root.Path("dev/sdz")) << "";
  // The target is resolved from dev/disk/by-id, so two levels up is dev, where sdz was just made.
  ASSERT_EQ(::symlink("../../sdz", root.Disk("link").c_str()), 0);
  ASSERT_EQ(::symlink("../../gone", root.Disk("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(root.Disk("dir").c_str(), 0755), 0);
  // No writer ever opens this FIFO, so a plain blocking read-only open would hang here.
  ASSERT_EQ(::mkfifo(root.Disk("fifo").c_str(), 0600), 0);
  const struct {
    std::string name;
    bool present;
  } cases[] = {
      {"file", true},
      {"link", true},
      {"dir", true},
      {"fifo", true},                  // the open must not block
      {"file/part1", true},            // ENOTDIR: something is there
      {"missing", false},              // ENOENT
      {"dangling", false},             // ENOENT through the link
      {"file\0junk"s, false},          // never cut short at the NUL
      {std::string(300, 'x'), false},  // ENAMETOOLONG
  };
  for (const auto& c : cases) {
    // Cuts the 300-character name down in failure messages.
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(isUsbConnected(root.path(), c.name), c.present);
  }
}

TEST(IsEthernetConnected, OnlyLeadingDownIsALostLink) {
  FakeRoot root;
  const struct {
    std::string content;
    bool up;
  } cases[] = {
      {"up\n", true},   {"down\n", false},          {"down", false},
      {"Down\n", true}, {"lowerlayerdown\n", true}, {"", true},
      {"dow", true},    {"unknown\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    root.Operstate("hw0", c.content);
    // Starts as the opposite of the expected answer, so a LinkState that leaves it unset fails the
    // next check.
    bool up = !c.up;
    EXPECT_FALSE(LinkState(root.path(), "hw0", &up));
    EXPECT_EQ(up, c.up);
    ::testing::internal::CaptureStdout();
    platform::PrepareStandardStreams();
    EXPECT_EQ(isEthernetConnected(root.path(), "hw0"), c.up);
    platform::FlushOutput(2'000'000'000);
    // A state that could be read prints nothing, whether up or down.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    platform::PrepareStandardStreams();
  }
}

TEST(IsEthernetConnected, AReadErrorIsPrintedAndCountsAsLost) {
  FakeRoot root;
  // No Operstate call makes hw9, so the read fails on a missing file.
  const std::string error =
      "open " + root.path() + "/sys/class/net/hw9/operstate: no such file or directory";
  bool up = true;
  platform::Error err;
  ::testing::internal::CaptureStdout();
  platform::PrepareStandardStreams();
  err = LinkState(root.path(), "hw9", &up);
  EXPECT_FALSE(isEthernetConnected(root.path(), "hw9"));
  platform::FlushOutput(2'000'000'000);
  // The message appears once although the state was read twice: LinkState only returns the error,
  // and isEthernetConnected prints it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), error + "\n");
  platform::PrepareStandardStreams();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), error);
}

// A clock whose time moves only when it is waited on, at once.
class SteppedClock : public platform::Clock {
 public:
  int64_t Now() override { return now_; }
  int Poll(pollfd*, size_t, int64_t deadline) override {
    // A deadline already past leaves the time alone, so the clock never runs backwards; kNever
    // returns at once as well. The result 0 is poll's answer when no descriptor is ready.
    if (deadline != platform::kNever && deadline > now_) now_ = deadline;
    return 0;
  }
  void Sleep(int64_t nanos) override {
    if (nanos > 0) now_ += nanos;
  }

 private:
  int64_t now_ = 1'000'000'000;
};

// A scripted device: each test takes the next answer and is logged, with its
// time, as 'P' (present) or '-' (absent); arming logs 'A', firing 'F'.
struct Script {
  std::vector<bool> answers;
  size_t next = 0;
  std::string log;
  std::vector<int64_t> times;
  platform::Clock* clock = nullptr;

  // Log and times grow together, so times[i] is the moment of log[i]. The clock must be set first.
  void Note(char c) {
    log += c;
    times.push_back(clock->Now());
  }
};
// PresenceTest and ArmedLines are plain function pointers and carry no state, so the running
// script is found here.
Script* script = nullptr;

bool ScriptedPresence(const std::string& root, const std::string& name) {
  EXPECT_EQ(root, "/fake");
  EXPECT_EQ(name, "dev");
  // Past the end of the answers the device counts as absent. That ends a watch but not a wait, so
  // a case with `wait` needs a true among its answers or WatchDevice never returns.
  const bool present = script->next < script->answers.size() && script->answers[script->next];
  ++script->next;
  script->Note(present ? 'P' : '-');
  return present;
}

void ScriptedArmed(const std::string& name) {
  EXPECT_EQ(name, "dev");
  script->Note('A');
}

// Logs the real and the test form under different letters, so firing in the wrong form shows up in
// the log.
class Fired : public actions::Action {
 public:
  platform::Result<std::unique_ptr<Action>> Create(const config::ActionConfig&) const override {
    return platform::Error("unused");
  }
  actions::Step DryExecute() override {
    script->Note('D');
    return actions::Step::Done();
  }
  actions::Step Execute() override {
    script->Note('F');
    return actions::Step::Done();
  }
};

TEST(WatchDevice, WaitsArmsWatchesAndFires) {
  const struct {
    const char* name;
    bool wait;
    ArmedLines armed;
    std::vector<bool> answers;
    std::string log;
  } cases[] = {
      {"present at once", true, ScriptedArmed, {true, false}, "PA-F"},
      {"without wait an absent device fires at once", false, ScriptedArmed, {false}, "-F"},
      {"without wait nothing is said", false, ScriptedArmed, {true, false}, "P-F"},
      {"no armed lines", true, nullptr, {true, false}, "P-F"},
      {"absent, then present for a while",
       true,
       ScriptedArmed,
       {false, true, true, false},
       "-PAP-F"},
  };
  // Each case gets a fresh clock, script and action, so neither times nor answers carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedClock clock;
    platform::Notifier silent;
    platform::Env env{platform::SystemSpawner(), clock, silent, "/fake"};
    Script s;
    s.answers = c.answers;
    s.clock = &clock;
    script = &s;
    actions::StagedActions action;
    action.Stages.resize(1);
    action.Stages[0].Actions.push_back(std::make_unique<Fired>());
    // No description is passed, so WatchDevice makes no extra test for the status line, which
    // would use up an answer and shift the log.
    WatchDevice(env, "dev", c.wait, ScriptedPresence, c.armed, action, false);
    script = nullptr;
    EXPECT_EQ(s.log, c.log);
    // One second's sleep after each test that keeps its phase going, and
    // none anywhere else.
    ASSERT_EQ(s.times.size(), s.log.size());
    // Follows the phase WatchDevice is in: the first 'P' ends the waiting, and from then on 'P' is
    // the answer that sleeps. For "-PAP-F" the gaps are one pause after '-', none after 'P' and
    // 'A', one pause after the second 'P' and none after the last '-'.
    bool waiting = c.wait;
    for (size_t i = 1; i < s.log.size(); ++i) {
      const char before = s.log[i - 1];
      bool slept = false;
      if (before == 'P' || before == '-') {
        slept = waiting ? before == '-' : before == 'P';
        if (waiting && before == 'P') waiting = false;
      }
      SCOPED_TRACE(s.log.substr(0, i + 1));
      // Exact equality works because the clock moves only by the pauses asked for.
      EXPECT_EQ(s.times[i] - s.times[i - 1], slept ? platform::kPollPauseNanos : 0);
    }
  }
}

// Passes a build error on, or gives a pointer that is null when the trigger is of another type.
// `built` keeps ownership, so the pointer dies when `built` is assigned again.
template <typename T>
platform::Result<T*> BuiltAs(platform::Result<std::unique_ptr<Trigger>>& built) {
  if (!built.ok()) return built.error();
  return dynamic_cast<T*>(built.value().get());
}

TEST(DeviceTrigger, CreateSetsTheDefaultAndNeedsTheName) {
  config::KillSwitchConfig entry;
  entry.Actions = {};
  entry.Options = R"({"deviceName":"usb-X"})";
  auto built = UsbDisconnect::Build(entry);
  auto usb = BuiltAs<UsbDisconnect>(built);
  ASSERT_TRUE(usb.ok()) << usb.error().message();
  // The entry leaves waitTillConnected out, so this is the default from the description, not the
  // field's own initial false.
  EXPECT_TRUE(usb.value()->WaitTillConnected);
  EXPECT_EQ(usb.value()->DeviceName, "usb-X");

  entry.Options = R"({"interfaceName":"eth0","waitTillConnected":false})";
  built = EthernetDisconnect::Build(entry);
  auto ethernet = BuiltAs<EthernetDisconnect>(built);
  ASSERT_TRUE(ethernet.ok()) << ethernet.error().message();
  EXPECT_FALSE(ethernet.value()->WaitTillConnected);
  EXPECT_EQ(ethernet.value()->InterfaceName, "eth0");

  // Each trigger is now given the other's option, so its own required name is missing and the
  // error must name that one.
  entry.Options = R"({"interfaceName":"eth0"})";
  built = UsbDisconnect::Build(entry);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(),
            "Error during config parsing: option deviceName could not be parsed.");
  entry.Options = R"({"deviceName":"usb-X"})";
  built = EthernetDisconnect::Build(entry);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(),
            "Error during config parsing: option interfaceName could not be parsed.");
}

}  // namespace
}  // namespace haltwatch::triggers
