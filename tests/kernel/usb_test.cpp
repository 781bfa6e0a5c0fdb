// The UsbDisconnect trigger against a real /dev/disk/by-id: haltwatch runs in
// a private mount namespace whose /dev is a fresh tmpfs (with the real
// /dev/null bound back in), and the tests add and remove entries there from
// outside with nsenter.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/notify_socket.h"
#include "kernel/namespaces.h"
#include "kernel/trace.h"

namespace haltwatch::testing {
namespace {

const char kArmed[] = "Device usb-X detected.\nUsbDisconnect Trigger is Armed\n";
const char kById[] = "/dev/disk/by-id/";
const std::vector<std::string> kEnter{"-m"};

// A private /dev holding only null and an empty disk/by-id, then `setup`
// (run in /dev/disk/by-id), then exec `command`. `null` is a file of the
// test's own, the mount point that carries /dev/null across.
std::string DevScript(const std::string& null, const std::string& setup,
                      const std::string& command) {
  const std::string q = ShellQuote(null);
  return "set -e; mount --bind /dev/null " + q + "; mount -t tmpfs tmpfs /dev; touch /dev/null; " +
         "mount --bind " + q + " /dev/null; mkdir -p " + kById + "; cd " + kById + "; " +
         (setup.empty() ? ":" : setup) + "; cd /; exec " + command;
}

class UsbKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    null_ = dir_.Write("null", "");
    std::string why = NamespaceSkipReason({"--mount"}, DevScript(null_, "touch usb-X", "true"));
    if (!why.empty()) GTEST_SKIP() << why;
  }

  std::unique_ptr<Background> Start(const std::string& setup, const std::string& options,
                                    const std::string& prefix = "",
                                    const RunOptions& run_options = {}) {
    const std::string cfg = dir_.Write("c" + std::to_string(++configs_) + ".json",
                                       GoneConfig("UsbDisconnect", options));
    return StartCommand(setup, prefix + ShellQuote(HaltwatchBin()) + " -c " + ShellQuote(cfg),
                        run_options);
  }

  std::unique_ptr<Background> StartCommand(const std::string& setup, const std::string& command,
                                           const RunOptions& run_options = {}) {
    return std::make_unique<Background>(std::vector<std::string>{"unshare", "--mount", "sh", "-c",
                                                                 DevScript(null_, setup, command)},
                                        run_options);
  }

  // Runs `command` in /dev/disk/by-id of the namespace that `run` lives in.
  static void Change(const Background& run, const std::string& command) {
    RunResult r = InNamespaces(run.pid(), kEnter, std::string("cd ") + kById + " && " + command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  }

  TempDir dir_;
  std::string null_;
  int configs_ = 0;
};

TEST_F(UsbKernel, PresentAtStartArmsAtOnceAndRemovalFiresWithinBound) {
  auto start = std::chrono::steady_clock::now();
  auto run = Start("touch usb-X", R"({"deviceName":"usb-X"})");
  ASSERT_TRUE(run->WaitForOutput(kArmed, 5)) << run->Finish(5).err;
  EXPECT_LT(SecondsSince(start), 0.9) << "armed only after a pause";
  EXPECT_FALSE(run->WaitForOutput("Execute", 1.2)) << "fired while present: " << run->out();

  auto changed = std::chrono::steady_clock::now();
  Change(*run, "rm usb-X");
  ASSERT_TRUE(run->WaitForOutput(kGonePrinted, 5)) << run->out();
  EXPECT_LE(SecondsSince(changed), 1.2);
  RunResult r = run->Finish(30);
  EXPECT_EQ(r.out, std::string(kArmed) + kGonePrinted);
  EXPECT_EQ(r.status, 0);
}

TEST_F(UsbKernel, NeverAttachedStaysSilentUntilTheDiskArrives) {
  auto run = Start("", R"({"deviceName":"usb-X"})");
  EXPECT_FALSE(run->WaitForOutput("\n", 2.2)) << "spoke before the disk came: " << run->out();
  EXPECT_EQ(run->out(), "");

  // A udev-style entry: a symbolic link to the disk's node.
  auto changed = std::chrono::steady_clock::now();
  Change(*run, "touch ../sdz && ln -s ../sdz usb-X");
  ASSERT_TRUE(run->WaitForOutput(kArmed, 5)) << run->out();
  EXPECT_LE(SecondsSince(changed), 1.2);
  EXPECT_FALSE(run->WaitForOutput("Execute", 1.2)) << run->out();
  Change(*run, "rm usb-X");
  RunResult r = run->Finish(30);
  EXPECT_EQ(r.out, std::string(kArmed) + kGonePrinted);
}

// The service status follows the disk: waiting, armed, firing, fired.
TEST_F(UsbKernel, TheServiceStatusFollowsTheDisk) {
  NotifySocket socket(dir_.path() + "/notify");
  ASSERT_TRUE(socket.ok());
  RunOptions o;
  o.env["NOTIFY_SOCKET"] = socket.path();
  auto run = Start("", R"({"deviceName":"usb-X"})", "", o);
  std::vector<std::string> got = socket.Until("STATUS=waiting for disk usb-X (entry 1 of 1)", 5);
  Change(*run, "touch usb-X");
  ASSERT_TRUE(run->WaitForOutput(kArmed, 5)) << run->out();
  for (const std::string& d : socket.Until("STATUS=armed: disk usb-X (entry 1 of 1)", 5)) {
    got.push_back(d);
  }
  Change(*run, "rm usb-X");
  RunResult r = run->Finish(30);
  EXPECT_EQ(r.status, 0);
  for (const std::string& d : socket.Drain(0.2)) got.push_back(d);
  EXPECT_EQ(got,
            (std::vector<std::string>{"READY=1", "STATUS=waiting for disk usb-X (entry 1 of 1)",
                                      "STATUS=armed: disk usb-X (entry 1 of 1)",
                                      "STATUS=firing entry 1: stage 1 of 1",
                                      "STATUS=entry 1 fired: 1 action, 0 failed"}));
}

TEST_F(UsbKernel, WithoutWaitAnAbsentDiskFiresAtOnceAndSilently) {
  auto run = Start("", R"({"deviceName":"usb-X","waitTillConnected":false})");
  RunResult r = run->Finish(10);
  EXPECT_EQ(r.out, kGonePrinted);
  EXPECT_LT(r.seconds, 0.9) << "fired only after a pause";
  EXPECT_EQ(r.status, 0);
}

// Only "no such file or directory" means absent. Every case runs at once in a
// namespace of its own, with waitTillConnected false so that an absent verdict
// fires at once; a present one must hold until the entry goes.
TEST_F(UsbKernel, WhatCountsAsPresent) {
  const bool unprivileged_ok = RunProgram({"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", HaltwatchBin(), "-d"})
                                   .status == 0;
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  struct Case {
    const char* name;
    std::string setup;   // in /dev/disk/by-id
    std::string device;  // deviceName
    bool present;
    std::string remove;  // what makes a present one go
    bool unprivileged = false;
  } cases[] = {
      {"regular file", "touch usb-X", "usb-X", true, "rm usb-X"},
      {"link to a node", "touch ../sdz; ln -s ../sdz usb-X", "usb-X", true, "rm usb-X"},
      {"dangling link", "ln -s ../sdz usb-X", "usb-X", false, ""},
      {"link whose target went", "touch ../sdz; ln -s ../sdz usb-X; rm ../sdz", "usb-X", false, ""},
      {"link loop (ELOOP)", "ln -s usb-Y usb-X; ln -s usb-X usb-Y", "usb-X", true, "rm usb-X"},
      {"directory", "mkdir usb-X", "usb-X", true, "rmdir usb-X"},
      {"FIFO: the open must not block", "mkfifo usb-X", "usb-X", true, "rm usb-X"},
      {"path through a file (ENOTDIR)", "touch usb-X", "usb-X/part1", true, "rm usb-X"},
      {"missing name", "touch usb-Y", "usb-X", false, ""},
      {"no permission to open (EACCES)", "touch usb-X; chmod 000 usb-X", "usb-X", true, "rm usb-X",
       true},
      {"no permission to search (EACCES)", "mkdir locked; touch locked/usb-X; chmod 000 locked",
       "locked/usb-X", true, "rm -r locked", true},
  };
  std::vector<std::unique_ptr<Background>> runs;
  auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    if (c.unprivileged && !unprivileged_ok) {
      runs.push_back(nullptr);
      continue;
    }
    runs.push_back(Start(c.setup,
                         R"({"deviceName":")" + c.device + R"(","waitTillConnected":false})",
                         c.unprivileged ? nobody : ""));
  }
  // Absent ones first, so that their times are not held up by the others.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!runs[i] || cases[i].present) continue;
    SCOPED_TRACE(cases[i].name);
    RunResult r = runs[i]->Finish(10);
    EXPECT_EQ(r.out, kGonePrinted);
    EXPECT_LT(r.seconds, 0.9);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!runs[i] || !cases[i].present) continue;
    SCOPED_TRACE(cases[i].name);
    double left = 1.5 - SecondsSince(start);
    EXPECT_FALSE(runs[i]->WaitForOutput("Execute", std::max(left, 0.05))) << runs[i]->out();
    EXPECT_EQ(runs[i]->out(), "");
  }
  auto changed = std::chrono::steady_clock::now();
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (runs[i] && cases[i].present) Change(*runs[i], cases[i].remove);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!runs[i] || !cases[i].present) continue;
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(runs[i]->WaitForOutput(kGonePrinted, 2.5)) << runs[i]->out();
  }
  EXPECT_LT(SecondsSince(changed), 2.5);
  if (!unprivileged_ok) GTEST_SKIP() << "uid 65534 cannot run " << HaltwatchBin();
}

// Names that can never be an entry: one holding a NUL byte (never cut short
// at it: the open fails with EINVAL) and one longer than a directory entry can
// be (ENAMETOOLONG). Both count as absent: without waiting the trigger fires
// at once; waiting, it stays silent.
TEST_F(UsbKernel, NamesThatCanNeverExistCountAsAbsent) {
  const std::string tooLong = "usb-" + std::string(296, 'x');
  for (const std::string& name : {std::string("usb-X\\u0000junk"), tooLong}) {
    SCOPED_TRACE(name.substr(0, 20));
    // usb-X exists: cut short at the NUL, the name would read as present.
    auto waiting = Start("touch usb-X", R"({"deviceName":")" + name + R"("})");
    auto at_once =
        Start("touch usb-X", R"({"deviceName":")" + name + R"(","waitTillConnected":false})");
    RunResult r = at_once->Finish(10);
    EXPECT_EQ(r.out, kGonePrinted);
    EXPECT_LT(r.seconds, 0.9);
    EXPECT_FALSE(waiting->WaitForOutput("\n", 1.5)) << waiting->out();
    EXPECT_EQ(waiting->out(), "");
  }
}

// Waiting and watching alike, each test is one open and, when it succeeded,
// one close, then one sleep: nothing else, no descriptor kept, no thread.
TEST_F(UsbKernel, PollLoopMakesOnlyTheCallsTheTestNeeds) {
  if (RunProgram({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = dir_.path() + "/trace";
  const std::string cfg =
      dir_.Write("s.json", GoneConfig("UsbDisconnect", R"({"deviceName":"usb-X"})"));
  RunOptions o;
  // LeakSanitizer cannot stop the world under a tracer.
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  auto run = StartCommand("",
                          "strace -f -qq -o " + ShellQuote(trace) + " " +
                              ShellQuote(HaltwatchBin()) + " -c " + ShellQuote(cfg),
                          o);
  EXPECT_FALSE(run->WaitForOutput("\n", 2.3)) << run->out();
  Change(*run, "touch usb-X");
  ASSERT_TRUE(run->WaitForOutput(kArmed, 5)) << run->out();
  EXPECT_FALSE(run->WaitForOutput("Execute", 2.2)) << run->out();
  Change(*run, "rm usb-X");
  RunResult r = run->Finish(30);
  ASSERT_EQ(r.out, std::string(kArmed) + kGonePrinted);

  const PollLoop loop = WalkPollLoop(
      ReadFile(trace), std::string(kById) + "usb-X", [](const Syscall& c, const PollLoop& so_far) {
        const auto writes = std::count(so_far.tokens.begin(), so_far.tokens.end(), 'W');
        // The armed lines are two writes: a third, or the disk gone once
        // armed, is the firing.
        if ((c.name == "write" || c.name == "writev") && writes == 2) return true;
        return writes == 2 && so_far.tokens.back() == 'A';
      });
  // Whether standard output takes a write at once is part of that write.
  std::string tokens = loop.tokens;
  tokens.erase(std::remove(tokens.begin(), tokens.end(), 'P'), tokens.end());
  // Waiting (absent, sleep)..., detected and armed at once, watching
  // (present, sleep)..., gone and fired without a pause.
  EXPECT_TRUE(std::regex_match(tokens, std::regex("(AS)+OCWW(OCS)+A"))) << tokens;
  EXPECT_GE(std::count(tokens.begin(), tokens.end(), 'A'), 3) << tokens;
}

TEST_F(UsbKernel, ExampleConfigurationInTestRun) {
  // A fake shutdown first on PATH proves that the test run starts nothing.
  FakePrograms fakes({"shutdown"});
  RunOptions o;
  o.env["PATH"] = fakes.path();
  const std::string disk = "usb-SanDisk_Cruzer_Blade_4C530001230906117095-0:0";
  auto run = StartCommand(
      "touch ../sdz; ln -s ../sdz " + ShellQuote(disk),
      ShellQuote(HaltwatchBin()) + " -t -c " +
          ShellQuote(std::string(HALTWATCH_SOURCE_DIR) + "/examples/usb-killswitch.json"),
      o);
  const std::string armed = "Device " + disk + " detected.\nUsbDisconnect Trigger is Armed\n";
  ASSERT_TRUE(run->WaitForOutput(armed, 5)) << run->Finish(5).err;
  Change(*run, "rm " + ShellQuote(disk));
  RunResult r = run->Finish(30);
  EXPECT_EQ(r.out, armed + KillSwitchTestRun("USB key pulled: shutting down"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(fakes.log()), "");
}

}  // namespace
}  // namespace haltwatch::testing
