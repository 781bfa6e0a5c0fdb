// The EthernetDisconnect trigger against real link states: a veth pair in a
// private network namespace with its own sysfs, changed from outside with
// nsenter while haltwatch watches.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "kernel/namespaces.h"
#include "kernel/trace.h"

namespace haltwatch::testing {
namespace {

// Runs the haltwatch binary against interface states and checks when it fires and exactly what it
// prints. The kernel tests build a set-up script, start it under unshare, wait until the shell has
// become haltwatch, then change the link through nsenter and compare output and timing. That order
// matters: entering by pid before the exec could miss the namespaces, the sysfs mount or the
// links. The link tests need no namespace, because their interface names lead to ordinary files.
// Timing bounds rest on a pause of about one second between two reads of the state.
const std::vector<std::string> kNetFlags{"--net", "--mount"};
// The nsenter counterparts of kNetFlags. The mount namespace is needed beside the network one,
// because the sysfs that shows these links is mounted only there.
const std::vector<std::string> kEnter{"-n", "-m"};

// Both ends of hwa/hwb up: hwa reads "up".
const char kVethUp[] =
    "ip link add hwa type veth peer name hwb; ip link set hwa up; ip link set hwb up; ";

// `setup` is pasted in as it stands, so it must be empty or end in a separator such as "; ". sysfs
// shows the network namespace it was mounted from, hence the fresh mount before anything reads
// /sys/class/net. `set -e` stops at a failed step instead of starting `exec` on a half-made
// set-up, and the final exec keeps the shell's pid.
std::string NetScript(const std::string& setup, const std::string& exec) {
  return "set -e; mount -t sysfs sysfs /sys; " + setup + "exec " + exec;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on. The probe runs the full veth set-up with
// `true` in place of haltwatch.
#define SKIP_WITHOUT_NETNS()                                                      \
  do {                                                                            \
    std::string why = NamespaceSkipReason(kNetFlags, NetScript(kVethUp, "true")); \
    if (!why.empty()) GTEST_SKIP() << why;                                        \
  } while (0)

// haltwatch -c CFG in a fresh network namespace after `setup`.
std::unique_ptr<Background> StartInNetns(const std::string& setup, const std::string& cfg,
                                         const RunOptions& options = {}) {
  // unshare, the shell and haltwatch follow one another by exec in a single process, so the
  // Background's pid serves both WaitForExec and nsenter.
  std::vector<std::string> argv{"unshare"};
  argv.insert(argv.end(), kNetFlags.begin(), kNetFlags.end());
  argv.insert(
      argv.end(),
      {"sh", "-c", NetScript(setup, ShellQuote(HaltwatchBin()) + " -c " + ShellQuote(cfg))});
  return std::make_unique<Background>(argv, options);
}

// Runs `change` first and reads the state only if it succeeded, so a failed change leaves no state
// in the result and the caller's comparison fails.
std::string Operstate(pid_t pid, const std::string& change = "true") {
  return InNamespaces(pid, kEnter, change + " && cat /sys/class/net/hwa/operstate").out;
}

// The veth's own carrier can take a moment to come up after `ip link set up`.
void ExpectUp(pid_t pid) {
  auto start = std::chrono::steady_clock::now();
  std::string state;
  // Reads at least once and gives the carrier up to two seconds. The last state read is kept for
  // the check below, so a failure shows what the link was stuck at.
  while ((state = Operstate(pid)) != "up\n" && SecondsSince(start) < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state, "up\n");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EthernetKernel, UpAndLowerLayerDownKeepWatchingOwnEndDownFiresWithinBound) {
  SKIP_WITHOUT_NETNS();
  TempDir dir;
  auto run = StartInNetns(
      kVethUp, dir.Write("c.json", GoneConfig("EthernetDisconnect", R"({"interfaceName":"hwa"})")));
  // Until the exec, the pid may still be outside the new namespaces or its links may not exist
  // yet. If it never comes, the wrapper's stderr tells which set-up step failed.
  ASSERT_TRUE(WaitForExec(run->pid(), 5)) << run->Finish(5).err;
  ExpectUp(run->pid());
  // 1.5 seconds is longer than one pause, so at least one more test of the link falls within the
  // wait.
  EXPECT_FALSE(run->WaitForOutput("Execute", 1.5)) << "fired while up: " << run->out();

  // Only the peer down: hwa itself still has its link layer, so this counts as connected.
  EXPECT_EQ(Operstate(run->pid(), "ip link set hwb down"), "lowerlayerdown\n");
  EXPECT_FALSE(run->WaitForOutput("Execute", 1.5)) << "fired on lowerlayerdown: " << run->out();

  // Taken before nsenter starts, so the 1.2 second bound covers the command itself as well as one
  // full pause.
  auto changed = std::chrono::steady_clock::now();
  EXPECT_EQ(Operstate(run->pid(), "ip link set hwa down"), "down\n");
  ASSERT_TRUE(run->WaitForOutput(kGonePrinted, 5)) << run->out();
  EXPECT_LE(SecondsSince(changed), 1.2);
  RunResult r = run->Finish(30);
  EXPECT_EQ(r.out, kGonePrinted);
  EXPECT_EQ(r.status, 0);
}

TEST(EthernetKernel, RemovedInterfacePrintsTheReadErrorOnceAndFires) {
  SKIP_WITHOUT_NETNS();
  TempDir dir;
  auto run = StartInNetns(
      kVethUp, dir.Write("c.json", GoneConfig("EthernetDisconnect", R"({"interfaceName":"hwa"})")));
  ASSERT_TRUE(WaitForExec(run->pid(), 5)) << run->Finish(5).err;
  ExpectUp(run->pid());
  // One whole pause past "up", so that haltwatch has seen the link and
  // watches it (a removal while it still waited would only be waited out).
  EXPECT_FALSE(run->WaitForOutput("\n", 1.5)) << run->out();
  auto changed = std::chrono::steady_clock::now();
  EXPECT_EQ(InNamespaces(run->pid(), kEnter, "ip link del hwa").status, 0);
  ASSERT_TRUE(run->WaitForOutput(kGonePrinted, 5)) << run->out();
  EXPECT_LE(SecondsSince(changed), 1.2);
  RunResult r = run->Finish(30);
  // Comparing the whole output proves that the error appears once: a link lost while watched fires
  // on the first failed read, unlike one still being waited for.
  EXPECT_EQ(r.out, std::string("open /sys/class/net/hwa/operstate: no such file or directory\n") +
                       kGonePrinted);
  EXPECT_EQ(r.status, 0);
}

TEST(EthernetKernel, MissingInterfaceWithoutWaitPrintsTheErrorAndFiresAtOnce) {
  SKIP_WITHOUT_NETNS();
  TempDir dir;
  auto run = StartInNetns(
      "", dir.Write("c.json", GoneConfig("EthernetDisconnect",
                                         R"({"interfaceName":"hwa","waitTillConnected":false})")));
  // With an empty set-up the new namespace has no hwa, so the very first read fails.
  RunResult r = run->Finish(10);
  EXPECT_EQ(r.out, std::string("open /sys/class/net/hwa/operstate: no such file or directory\n") +
                       kGonePrinted);
  // Stays under the one-second pause although it includes the namespace set-up, so firing on a
  // second test would fail here.
  EXPECT_LT(r.seconds, 0.9) << "fired only after a pause";
  EXPECT_EQ(r.status, 0);
}

// haltwatch-check names an interface that is down when arming would fire at
// once; an up one passes.
TEST(EthernetKernel, CheckNamesAnInterfaceThatIsDownNow) {
  SKIP_WITHOUT_NETNS();
  TempDir dir;
  const std::string cfg = dir.Write(
      "c.json",
      GoneConfig("EthernetDisconnect", R"({"interfaceName":"hwa","waitTillConnected":false})"));
  const std::string check =
      std::filesystem::path(HaltwatchBin()).parent_path().string() + "/haltwatch-check";
  // Each call makes a new network namespace, so the set-ups can reuse the names hwa and hwb
  // without clashing.
  auto run = [&](const std::string& setup) {
    std::vector<std::string> argv{"unshare"};
    argv.insert(argv.end(), kNetFlags.begin(), kNetFlags.end());
    argv.insert(argv.end(),
                {"sh", "-c", NetScript(setup, ShellQuote(check) + " " + ShellQuote(cfg))});
    return RunProgram(argv, Within(10));
  };
  // A veth lies on its peer: losing what is below never fires it.
  const std::string lies_on = cfg +
                              ": entry 1: interface \"hwa\" lies on \"hwb\": a pulled cable "
                              "below shows as lowerlayerdown, which does not fire; watch hwb "
                              "instead\n";
  // A veth whose own end was never set up reads "down".
  RunResult down = run("ip link add hwa type veth peer name hwb; ");
  // The note on the peer comes first, then the line on the state, and the order is part of the
  // check.
  EXPECT_EQ(down.out, lies_on + cfg +
                          ": entry 1: interface \"hwa\" is down now and waitTillConnected is "
                          "false: arming fires at once\n");
  EXPECT_EQ(down.status, 1);
  RunResult up = run(kVethUp);  // lowerlayerdown, before the carrier, counts as up too
  EXPECT_EQ(up.out, lies_on);
  // The note on the peer is by itself enough for status 1.
  EXPECT_EQ(up.status, 1);
  // Its peer moved to another namespace is no lower interface of this one.
  RunResult alone =
      run("ip link add hwa type veth peer name hwb; ip link set hwa up; unshare -n sleep 3 "
          ">/dev/null 2>&1 & "
          "sleep 0.3; ip link set hwb netns $!; ");
  // The background sleep keeps the second namespace alive for three seconds, and the 0.3 second
  // wait lets unshare create it before `$!` is used to name it. Only the absence of the note is
  // checked, whatever else is printed.
  EXPECT_EQ(alone.out.find("lies on"), std::string::npos) << alone.out;
}

TEST(EthernetKernel, MissingInterfaceWithWaitPrintsTheErrorEverySecondUntilItAppears) {
  SKIP_WITHOUT_NETNS();
  TempDir dir;
  const std::string err = "open /sys/class/net/hwa/operstate: no such file or directory\n";
  auto start = std::chrono::steady_clock::now();
  auto run = StartInNetns(
      "", dir.Write("c.json", GoneConfig("EthernetDisconnect", R"({"interfaceName":"hwa"})")));
  std::vector<double> seen;
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    // Grows by one line a round, so round i waits for i + 1 error lines in a row and records when
    // the last of them was seen.
    expected += err;
    ASSERT_TRUE(run->WaitForOutput(expected, 3)) << run->out();
    seen.push_back(SecondsSince(start));
  }
  EXPECT_LT(seen[0], 0.9) << "the first test waited";
  for (size_t i = 1; i < seen.size(); ++i) {
    // Consecutive sightings must lie about a second apart; the margins allow for scheduling and
    // for the delay in noticing the output.
    EXPECT_GE(seen[i] - seen[i - 1], 0.8) << "test " << i;
    EXPECT_LE(seen[i] - seen[i - 1], 1.4) << "test " << i;
  }

  // Once the interface exists and is up, waiting ends silently.
  ASSERT_EQ(InNamespaces(run->pid(), kEnter, kVethUp).status, 0);
  ExpectUp(run->pid());
  // The result is ignored on purpose: the short wait only lets an error line already on its way
  // arrive before the lines are counted.
  run->WaitForOutput("Execute", 0.1);
  // The count is not fixed at three, because more tests may have failed while nsenter was creating
  // the link.
  const size_t errors = Count(run->out(), err);
  EXPECT_FALSE(run->WaitForOutput("Execute", 1.5)) << run->out();
  EXPECT_EQ(Count(run->out(), err), errors) << "still printing errors for a present interface";

  EXPECT_EQ(Operstate(run->pid(), "ip link set hwa down"), "down\n");
  RunResult r = run->Finish(30);
  std::string errs;
  for (size_t i = 0; i < errors; ++i) errs += err;
  EXPECT_EQ(r.out, errs + kGonePrinted);
}

// The state file's path is the name dropped into /sys/class/net/%s/operstate
// unchanged, so a name that climbs out of /sys reaches a file of our own:
// content the kernel would never publish, without a namespace.
TEST(EthernetLinkTest, StateContentDecides) {
  // The rule behind the table is that content fires when its first four bytes are exactly "down".
  // "downstream" therefore fires, while " down", "Down" and "dow" do not.
  struct Case {
    const char* name;
    std::string content;
    bool fires;
  } cases[] = {
      {"down and line end", "down\n", true},
      {"down alone", "down", true},
      {"down then more", "downstream\n", true},
      {"down then a long tail", "down" + std::string(5000, 'x'), true},
      {"other case", "Down\n", false},
      {"upper case", "DOWN\n", false},
      {"empty", "", false},
      {"one byte", "d", false},
      {"three bytes", "dow", false},
      {"up", "up\n", false},
      {"lowerlayerdown", "lowerlayerdown\n", false},
      {"unknown", "unknown\n", false},
      {"dormant", "dormant\n", false},
      {"notpresent", "notpresent\n", false},
      {"testing", "testing\n", false},
      {"blank first", " down\n", false},
      {"up then a long tail", "up" + std::string(5000, 'x'), false},
  };
  TempDir dir;
  std::vector<std::unique_ptr<Background>> runs;
  // All cases run side by side and share this start time, so the ones that must stay quiet cost
  // one common wait instead of one each.
  auto start = std::chrono::steady_clock::now();
  // Built with appends: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
  auto folder = [](size_t i) { return std::string("if").append(std::to_string(i)); };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Three steps up from /sys/class/net reach the root, and the temporary directory's absolute
    // path follows. Case 3 thus reads if3/operstate inside that directory.
    const std::string name = std::string("../../..").append(dir.path()).append("/") + folder(i);
    dir.Write(folder(i) + "/operstate", cases[i].content);
    const std::string cfg =
        dir.Write(folder(i) + ".json",
                  GoneConfig("EthernetDisconnect",
                             R"({"interfaceName":")" + name + R"(","waitTillConnected":false})"));
    runs.push_back(
        std::make_unique<Background>(std::vector<std::string>{HaltwatchBin(), "-c", cfg}));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].fires) {
      RunResult r = runs[i]->Finish(10);
      EXPECT_EQ(r.out, kGonePrinted);
      EXPECT_EQ(r.status, 0);
    } else {
      // Waits only for what is left of 1.3 seconds since the start: a check reached after 0.2
      // seconds waits 1.1, and one reached after the deadline still gets 0.05 to look at the
      // output.
      double left = 1.3 - SecondsSince(start);
      EXPECT_FALSE(runs[i]->WaitForOutput("Execute", left > 0.05 ? left : 0.05)) << runs[i]->out();
      EXPECT_EQ(runs[i]->out(), "");
    }
  }
  // The connected ones were polling all along: a "down" now fires them.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].fires) dir.Write(folder(i) + "/operstate", "down\n");
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].fires) continue;
    SCOPED_TRACE(cases[i].name);
    // Firing now proves that the process was still polling, and had not merely stayed silent
    // because it hung or ended.
    EXPECT_TRUE(runs[i]->WaitForOutput(kGonePrinted, 2.5)) << runs[i]->out();
  }
}

TEST(EthernetLinkTest, UnreadableStatePrintsThePlatformErrorAndFires) {
  TempDir dir;
  const std::string base = "../../.." + dir.path();
  struct Case {
    const char* name;
    std::string iface;
    std::string out;
  } cases[] = {
      {"a directory where the file should be", base + "/dir",
       "read /sys/class/net/" + base + "/dir/operstate: is a directory\n"},
      {"NUL byte in the name", Bytes("hwa\0x"),
       Bytes("open /sys/class/net/hwa\0x/operstate: invalid argument\n")},
  };
  // Opening a directory for reading succeeds and only the read fails, which is why this case
  // expects a "read" error and the NUL case an "open" error.
  mkdir((dir.path() + "/dir").c_str(), 0755);
  mkdir((dir.path() + "/dir/operstate").c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json_name;
    for (char ch : c.iface) json_name += ch == '\0' ? std::string("\\u0000") : std::string(1, ch);
    const std::string cfg = dir.Write(
        "c.json", GoneConfig("EthernetDisconnect", R"({"interfaceName":")" + json_name +
                                                       R"(","waitTillConnected":false})"));
    RunResult r = RunHaltwatch({"-c", cfg}, Within(10));
    EXPECT_EQ(r.out, c.out + kGonePrinted);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(EthernetLinkTest, PermissionDeniedPrintsTheOpenErrorAndFires) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run haltwatch as another user";
  TempDir dir;
  const std::string cfg = dir.Write(
      "c.json", GoneConfig("EthernetDisconnect", R"({"interfaceName":"../../..)" + dir.path() +
                                                     R"(/if","waitTillConnected":false})"));
  // Root would read the file despite mode 0, hence the other user below. The content "up" would
  // not fire, so the firing can only come from the failed open.
  dir.Write("if/operstate", "up\n", 0);
  RunResult r = RunProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HaltwatchBin(), "-c", cfg},
      Within(10));
  // No open error together with a failing status means that haltwatch itself could not run as this
  // user, which says nothing about the trigger.
  if (r.out.find("open ") == std::string::npos && r.status != 0) {
    GTEST_SKIP() << "uid 65534 cannot run " << HaltwatchBin() << ": " << r.err;
  }
  EXPECT_EQ(r.out, "open /sys/class/net/../../.." + dir.path() +
                       "/if/operstate: permission denied\n" + kGonePrinted);
}

// While armed, each test is open, read to the end, close, then one sleep:
// no other call, no descriptor kept, no other thread.
TEST(EthernetKernel, PollLoopMakesOnlyTheCallsTheTestNeeds) {
  SKIP_WITHOUT_NETNS();
  if (RunProgram({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string trace = dir.path() + "/trace";
  const std::string cfg =
      dir.Write("c.json", GoneConfig("EthernetDisconnect", R"({"interfaceName":"hwa"})"));
  RunOptions o;
  // LeakSanitizer cannot stop the world under a tracer.
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  std::vector<std::string> argv{"unshare"};
  argv.insert(argv.end(), kNetFlags.begin(), kNetFlags.end());
  argv.insert(argv.end(),
              {"sh", "-c",
               NetScript(kVethUp, "strace -f -qq -o " + ShellQuote(trace) + " " +
                                      ShellQuote(HaltwatchBin()) + " -c " + ShellQuote(cfg))});
  // The process here ends up as strace, with haltwatch as its child, so WaitForExec would never
  // match. nsenter still works, since strace lives in the same namespaces.
  Background run(argv, o);
  // Long enough for at least two pauses, which the count of sleeps below relies on.
  EXPECT_FALSE(run.WaitForOutput("Execute", 2.5)) << run.out();
  EXPECT_EQ(Operstate(run.pid(), "ip link set hwa down"), "down\n");
  RunResult r = run.Finish(30);
  ASSERT_EQ(r.out, kGonePrinted);

  bool saw_down = false;
  const PollLoop loop =
      WalkPollLoop(ReadFile(trace), "/sys/class/net/hwa/operstate",
                   [&saw_down](const Syscall& c, const PollLoop& so_far) {
                     if (c.name == "write" || c.name == "writev") return true;
                     // The test that read "down" is the last: what follows is the firing.
                     if (saw_down && !so_far.tokens.empty() && so_far.tokens.back() == 'C')
                       return true;
                     // Matches the read as strace prints it, such as `(5, "down` for descriptor 5.
                     // The flag alone does not end the loop: this test still has to read to the
                     // end and close, so the condition above also asks for a 'C' as the last
                     // token.
                     if (c.name == "read" && !so_far.fd.empty() &&
                         c.line.find("(" + so_far.fd + ", \"down") != std::string::npos) {
                       saw_down = true;
                     }
                     return false;
                   });
  const std::string& tokens = loop.tokens;
  // One open, one or more reads, one close and at most one sleep per test, as in "ORRCSORRCSORRC".
  // The pattern would also accept rounds without a sleep, so the next check demands at least two
  // sleeps.
  EXPECT_TRUE(std::regex_match(tokens, std::regex("(OR+CS?)+"))) << tokens;
  EXPECT_GE(std::count(tokens.begin(), tokens.end(), 'S'), 2) << tokens;
  EXPECT_NE(tokens.back(), 'S') << "slept before firing: " << tokens;
}

TEST(EthernetKernel, ExampleConfigurationInTestRun) {
  SKIP_WITHOUT_NETNS();
  // A fake shutdown first on PATH proves that the test run starts nothing.
  FakePrograms fakes({"shutdown"});
  RunOptions o;
  o.env["PATH"] = fakes.path();
  // The set-up makes its own eth0; in a new network namespace the name cannot clash with an eth0
  // of the host.
  std::vector<std::string> argv{"unshare"};
  argv.insert(argv.end(), kNetFlags.begin(), kNetFlags.end());
  argv.insert(argv.end(),
              {"sh", "-c",
               NetScript("ip link add eth0 type veth peer name eth0p; ip link set eth0 up; "
                         "ip link set eth0p up; ",
                         ShellQuote(HaltwatchBin()) + " -t -c " +
                             ShellQuote(std::string(HALTWATCH_SOURCE_DIR) +
                                        "/examples/ethernet-killswitch.json"))});
  Background run(argv, o);
  ASSERT_TRUE(WaitForExec(run.pid(), 5)) << run.Finish(5).err;
  EXPECT_FALSE(run.WaitForOutput("Execute", 1.2)) << run.out();
  EXPECT_EQ(InNamespaces(run.pid(), kEnter, "ip link set eth0 down").status, 0);
  RunResult r = run.Finish(30);
  EXPECT_EQ(r.out, KillSwitchTestRun("Ethernet link lost: shutting down"));
  EXPECT_EQ(r.status, 0);
  // The output names the shutdown command, but the empty log shows that the fake program was not
  // started.
  EXPECT_EQ(ReadFile(fakes.log()), "");
}

}  // namespace
}  // namespace haltwatch::testing
