// Faults while the switch runs: output that cannot be written or is never
// read, children that die, flood standard error or leave a descendant
// holding their output, a script that vanishes while it is checked, and
// limits on tasks, open files and address space. In every case each action
// still runs and reports once, and the switch ends as usual.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

extern char** environ;

namespace haltwatch::testing {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A configuration whose first stages print and run a command, and whose
// last stage creates `marker`: the marker proves that every stage ran.
std::string MarkerConfig(const std::string& marker) {
  return TimeoutConfig(PrintAction("first", 0) + "," + CommandAction("echo hello", 1) + "," +
                       PrintAction("third", 2) + "," + CommandAction("touch " + marker, 3));
}

// Standard output that takes no write: closed, a full disk, or a pipe whose
// reader is gone before the first write (every write fails with EPIPE, and
// no SIGPIPE may end the switch). Every stage still runs, the switch ends as
// usual and says nothing on standard error.
TEST(Faults, StandardOutputThatTakesNoWrite) {
  enum class Out { kClosed, kFullDisk, kPipeWithoutReader };
  struct Case {
    const char* name;
    Out out;
  } cases[] = {
      {"closed", Out::kClosed},
      {"on a full disk", Out::kFullDisk},
      {"a pipe without reader", Out::kPipeWithoutReader},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.out == Out::kFullDisk && !Exists("/dev/full")) {
      skipped += "no /dev/full; ";
      continue;
    }
    TempDir dir;
    const std::string marker = dir.path() + "/marker";
    const std::string cfg = dir.Write("c.json", MarkerConfig(marker));
    const std::string errPath = dir.path() + "/stderr";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    switch (c.out) {
      case Out::kClosed:
        posix_spawn_file_actions_addclose(&fa, 1);
        break;
      case Out::kFullDisk:
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
        break;
      case Out::kPipeWithoutReader:
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        break;
    }
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The switch must not depend on its parent's disposition of SIGPIPE.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string bin = HaltwatchBin(), flag = "-c", path = cfg;
    char* argv[] = {bin.data(), flag.data(), path.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, &attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(p[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(errPath), "");
    EXPECT_TRUE(Exists(marker));
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Faults, ChildKilledBySignal) {
  TempDir dir;
  const std::string killed = dir.Write("killed", "#!/bin/sh\nkill -KILL $$\n", 0755);
  const std::string segv = dir.Write("segv", "#!/bin/sh\nulimit -c 0\nkill -SEGV $$\n", 0755);
  const std::string term = dir.Write("term", "#!/bin/sh\necho partial\nkill -TERM $$\n", 0755);
  const std::string marker = dir.path() + "/marker";
  RunResult r =
      RunHaltwatch({"-c", dir.Write("c.json", TimeoutConfig(CommandAction(killed, 0) + "," +
                                                            CommandAction(segv, 1) + "," +
                                                            CommandAction(term, 2) + "," +
                                                            CommandAction("touch " + marker, 3)))});
  EXPECT_EQ(r.out,
            "TimeOut listens\n0\nTimeOut fires\n"
            "Execute Stage 1\nExecuting command:  " +
                killed +
                "\nsignal: killed\nError occured on Stage 1: signal: killed\n"
                "Execute Stage 2\nExecuting command:  " +
                segv +
                "\nsignal: segmentation fault\n"
                "Error occured on Stage 2: signal: segmentation fault\n"
                "Execute Stage 3\nExecuting command:  " +
                term +
                "\nsignal: terminated\nError occured on Stage 3: signal: terminated\n"
                "Execute Stage 4\nExecuting command:  touch " +
                marker + "\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Exists(marker));
}

// 100 MB on standard error is never read back to us, never shown and never
// blocks the child; the output on standard output still arrives.
TEST(Faults, ChildFloodsStandardError) {
  TempDir dir;
  const std::string noisy =
      dir.Write("noisy", "#!/bin/sh\nhead -c 104857600 /dev/zero >&2\necho done\n", 0755);
  const std::string script =
      dir.Write("noisy.sh", "head -c 104857600 /dev/zero >&2\necho script done\nexit 0\n", 0755);
  const std::string cfg =
      dir.Write("c.json", TimeoutConfig(CommandAction(noisy, 0) + "," +
                                        R"({"type":"ShellScript","options":{"path":")" + script +
                                        R"("},"stage":1})"));
  RunResult r = RunHaltwatch({"-c", cfg}, Within(30));
  EXPECT_EQ(r.out, "TimeOut listens\n0\nTimeOut fires\nExecute Stage 1\nExecuting command:  " +
                       noisy + "\ndone\n\nExecute Stage 2\nscript done\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timed_out);
}

bool StraceWorks() {
  RunResult r = RunProgram({"strace", "-f", "-qq", "-o", "/dev/null", "true"});
  return r.status == 0;
}

// The test form opens the script and then reads its status. The script is
// removed in between: strace holds the status read of that one path for a
// moment (a delay injected at its entry), and the test removes the file once
// the trace shows that the open has returned. The status read then fails,
// and the failure line is printed twice.
TEST(Faults, ScriptRemovedBetweenOpenAndStatusRead) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here (no ptrace permission?)";
  TempDir dir;
  const std::string script = dir.Write("gone.sh", "echo never\n", 0755);
  const std::string trace = dir.path() + "/trace";
  const std::string cfg = dir.Write(
      "c.json", TimeoutConfig(R"({"type":"ShellScript","options":{"path":")" + script + R"("}})"));
  RunOptions options;
  // LeakSanitizer cannot stop the world under ptrace.
  options.env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=0";
  Background run({"strace", "-f", "-qq", "-o", trace, "-P", script, "-e", "trace=openat,newfstatat",
                  "-e", "inject=newfstatat:delay_enter=2000000", HaltwatchBin(), "-t", "-c", cfg},
                 options);
  bool opened = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;) {
    std::string t = ReadFile(trace);
    size_t at = t.find("openat(");
    if (at != std::string::npos && t.find(") = ", at) != std::string::npos) {
      opened = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(opened) << ReadFile(trace);
  ASSERT_EQ(unlink(script.c_str()), 0);
  RunResult r = run.Finish(30);
  EXPECT_EQ(r.out,
            "TimeOut listens\n0\nTimeOut fires\nExecute Stage 1\n"
            "Test Executing ShellScript:\n" +
                script +
                "\nTest executing Shellscript Failed.\n"
                "Test executing Shellscript Failed.\n"
                "Error occured on Stage 1: File is not executable: " +
                script + "\n")
      << ReadFile(trace);
  EXPECT_EQ(r.status, 1);
}

// Under a tasks limit both the action threads and their children are
// refused now and then. Every Command still runs or reports its start
// failure, exactly once, and the next stage runs.
TEST(Faults, CommandsUnderATasksLimit) {
  TasksLimit limit("faults", 40);
  if (!limit.why_not().empty()) GTEST_SKIP() << limit.why_not();
  const int n = 300;
  TempDir dir;
  mkdir((dir.path() + "/marks").c_str(), 0755);
  std::string actions;
  for (int i = 0; i < n; ++i) {
    actions += CommandAction("touch " + dir.path() + "/marks/" + std::to_string(i), 0) + ",";
  }
  const std::string last = dir.path() + "/last";
  actions += CommandAction("touch " + last, 1);
  std::string cfg = dir.Write("c.json", TimeoutConfig(actions));
  RunResult r = limit.Run("exec \"$1\" -c \"$2\"", {HaltwatchBin(), cfg}, Within(60));
  std::string events = limit.Events();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "");

  int started = 0, ran = 0, failed = 0;
  std::set<std::string> commands;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind("Executing command:  touch ", 0) == 0) {
      ++started;
      commands.insert(line);
    } else if (line.empty()) {
      ++ran;  // a successful command's (empty) output and its line end
    } else if (line.rfind("Error occured on Stage 1: fork/exec ", 0) == 0) {
      ++failed;
      EXPECT_NE(line.find(": resource temporarily unavailable"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(started, n + 1);
  EXPECT_EQ(commands.size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(ran + failed, n + 1);
  EXPECT_EQ(r.status, failed > 0 ? 1 : 0);  // a command refused its start failed the run
  int marked = 0;
  for (int i = 0; i < n; ++i) marked += Exists(dir.path() + "/marks/" + std::to_string(i));
  EXPECT_EQ(marked, ran - 1);
  EXPECT_TRUE(Exists(last));
  EXPECT_NE(r.out.find("Execute Stage 2\n"), std::string::npos);
  // The limit must actually have been hit for the test to mean anything.
  EXPECT_NE(events.find("max "), std::string::npos);
  EXPECT_EQ(events.find("max 0"), std::string::npos) << events;
}

#ifdef HALTWATCH_SANITIZER
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
constexpr char kNoAddressLimit[] =
    "a sanitizer's shadow memory cannot live under an address-space limit";

// Runs haltwatch on `cfg` from a shell that first runs `prefix` (a ulimit).
RunResult RunLimited(const std::string& prefix, const std::string& cfg, double timeout) {
  return RunProgram({"sh", "-c", prefix + " && exec \"$0\" -c \"$1\"", HaltwatchBin(), cfg},
                    Within(timeout));
}

int CountPrefixed(const std::string& out, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : Lines(out)) n += line.rfind(prefix, 0) == 0;
  return n;
}

// A stage larger than the address space can hold threads for at once: every
// ended thread must be given back before the next one can start.
TEST(Faults, ThousandsOfPrintsUnderAnAddressSpaceLimit) {
  if (kSanitizer) GTEST_SKIP() << kNoAddressLimit;
  const int n = 5000;
  std::string actions;
  for (int i = 0; i < n; ++i) {
    std::string message = "p";
    message += std::to_string(i);
    actions += PrintAction(message, 0) + ",";
  }
  actions += PrintAction("next stage", 1);
  TempDir dir;
  RunResult r = RunLimited("ulimit -v 400000", dir.Write("c.json", TimeoutConfig(actions)), 60);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::set<std::string> printed;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind("Print action fires. Message: p", 0) == 0) printed.insert(line);
  }
  EXPECT_EQ(printed.size(), static_cast<size_t>(n));
  EXPECT_EQ(r.out.find("Error occured"), std::string::npos);
  const std::string tail = "Execute Stage 2\nPrint action fires. Message: next stage\n";
  EXPECT_TRUE(r.out.size() >= tail.size() && r.out.substr(r.out.size() - tail.size()) == tail)
      << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
}

// A read that runs out of memory is the action's error, not the broken pipe
// its writer then dies of.
// What a program writes is kept only up to its bound, so that no output can
// exhaust our memory; where even that much cannot be had, the read error is
// the action's.
TEST(Faults, OutputBeyondMemoryIsCutOrReportsTheReadError) {
  if (kSanitizer) GTEST_SKIP() << kNoAddressLimit;
  constexpr size_t kKept = size_t{32} << 20;  // what one program's output may hold
  const std::string cmd = "head -c 2000000000 /dev/zero";
  const std::string head =
      "TimeOut listens\n0\nTimeOut fires\nExecute Stage 1\nExecuting command:  " + cmd + "\n";
  const std::string next = "Execute Stage 2\nPrint action fires. Message: next\n";
  const std::string cut =
      "\nOutput cut short: " + std::to_string(2000000000 - kKept) + " bytes left out\n";
  struct Case {
    const char* limit;
    std::string tail;  // after the kept output
    int status;
  } cases[] = {
      {"ulimit -v 400000", cut, 0},
      {"ulimit -v 25000",
       "read output: cannot allocate memory\n"
       "Error occured on Stage 1: read output: cannot allocate memory\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TempDir dir;
    RunResult r = RunLimited(
        c.limit,
        dir.Write("c.json", TimeoutConfig(CommandAction(cmd, 0) + "," + PrintAction("next", 1))),
        60);
    EXPECT_EQ(r.status, c.status);
    const std::string kept(c.status == 0 ? kKept : 0, '\0');
    EXPECT_TRUE(r.out == head + kept + c.tail + next)
        << r.out.size() << " bytes: " << r.out.substr(0, 200) << " ... "
        << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
  }
}

// More Commands than a limit lets run at once: more than open files allowed,
// or a tasks limit that leaves room for only a few threads and children at a
// time (action threads waiting to spawn must not hold every slot). Those
// refused a pipe or a child wait for the others to end instead of failing.
TEST(Faults, CommandsBeyondALimitWaitInsteadOfFailing) {
  TasksLimit tasks("tight", 10);
  struct Case {
    const char* name;
    int n;
    // Runs haltwatch -c CFG under the limit; sets why_not where it cannot.
    std::function<RunResult(const std::string& cfg, std::string* why_not)> run;
    bool tasks_limit;  // pids.events must show the limit hit
  } cases[] = {
      {"open files", 1100,
       [](const std::string& cfg, std::string*) { return RunLimited("ulimit -n 1024", cfg, 120); },
       false},
      {"tasks", 60,
       [&tasks](const std::string& cfg, std::string* why_not) {
         *why_not = tasks.why_not();
         if (!why_not->empty()) return RunResult{};
         // The shell and timeout stay in the group beside haltwatch.
         return tasks.Run("timeout 170 \"$1\" -c \"$2\"; exit $?", {HaltwatchBin(), cfg},
                          Within(180));
       },
       true},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string actions;
    for (int i = 0; i < c.n; ++i) actions += CommandAction("/bin/sleep 1", 0) + ",";
    actions += PrintAction("next stage", 1);
    std::string why_not;
    RunResult r = c.run(dir.Write("c.json", TimeoutConfig(actions)), &why_not);
    if (!why_not.empty()) {
      skipped += std::string(c.name) + ": " + why_not + "; ";
      continue;
    }
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(CountPrefixed(r.out, "Executing command:  /bin/sleep 1"), c.n);
    EXPECT_EQ(CountPrefixed(r.out, "Error occured"), 0) << r.out.substr(
        r.out.find("Error occured") == std::string::npos ? 0 : r.out.find("Error occured"), 300);
    EXPECT_NE(r.out.find("Execute Stage 2\nPrint action fires. Message: next stage\n"),
              std::string::npos);
    if (c.tasks_limit) {
      const std::string events = tasks.Events();
      EXPECT_NE(events.find("max "), std::string::npos);
      EXPECT_EQ(events.find("max 0"), std::string::npos) << events;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

bool WaitForFile(const std::string& path, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Exists(path);
}

// Standard output is a pipe that nobody reads: once it is full, every
// further stage, the Shutdown included, must still run, and the switch must
// still end.
TEST(Faults, AReaderThatNeverReadsHoldsUpNoAction) {
  TempDir dir;
  dir.Write("bin/shutdown", "#!/bin/sh\necho \"$@\" > " + dir.path() + "/shutdown\n", 0755);
  const std::string marker = dir.path() + "/marker";
  const std::string status = dir.path() + "/status";
  const std::string cfg = dir.Write(
      "c.json",
      TimeoutConfig(CommandAction("head -c 3000000 /dev/zero", 0) + "," +
                    PrintAction("after the flood", 1) + "," + CommandAction("touch " + marker, 2) +
                    "," + R"({"type":"Shutdown","options":{"time":"now"},"stage":3})"));
  RunOptions o;
  o.env["PATH"] = dir.path() + "/bin:/usr/bin:/bin";
  Background run({"sh", "-c", "{ \"$0\" -c \"$1\"; echo $? > \"$2\"; } | sleep 30", HaltwatchBin(),
                  cfg, status},
                 o);
  EXPECT_TRUE(WaitForFile(marker, 10)) << "the later stage's Command did not run";
  EXPECT_TRUE(WaitForFile(dir.path() + "/shutdown", 10)) << "the Shutdown did not run";
  EXPECT_EQ(ReadFile(dir.path() + "/shutdown"), "-h now\n");
  // What cannot be delivered is dropped after a bounded wait at the end.
  EXPECT_TRUE(WaitForFile(status, 10)) << "the switch did not end";
  EXPECT_EQ(ReadFile(status), "0\n");
}

// A reader that reads late still gets every message whole and in order,
// short ones (written at once when the pipe has room) and long ones (queued)
// alike.
TEST(Faults, ALateReaderGetsEveryMessageWholeAndInOrder) {
  std::string actions;
  std::string want = kTimeoutFired;
  for (int i = 0; i < 200; ++i) {
    std::string message = std::to_string(i) + ":";
    message += std::string(i % 3 == 0 ? 9000 : 10, static_cast<char>('a' + i % 26));
    if (i) actions += ",";
    actions += PrintAction(message, i);
    want += "Execute Stage " + std::to_string(i + 1) + "\nPrint action fires. Message: " + message +
            "\n";
  }
  TempDir dir;
  const std::string cfg = dir.Write("c.json", TimeoutConfig(actions));
  RunResult r = RunProgram(
      {"sh", "-c", "\"$0\" -c \"$1\" | { sleep 1; cat; }", HaltwatchBin(), cfg}, Within(30));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == want) << "got " << r.out.size() << " bytes, want " << want.size();
}

// A script that leaves a descendant behind holding its output: the action
// reports once the script itself has ended (after a short grace), and the
// descendant is neither blocked by a full pipe nor killed by a closed one.
TEST(Faults, ADescendantHoldingTheOutputDoesNotHoldTheStage) {
  TempDir dir;
  const std::string done = dir.path() + "/done";
  const std::string script =
      dir.Write("s.sh",
                "echo before\n(sleep 3; head -c 3000000 /dev/zero; echo late; touch " + done +
                    "; sleep 30) &\n",
                0755);
  const std::string cfg = dir.Write(
      "c.json", TimeoutConfig(R"({"type":"ShellScript","options":{"path":")" + script +
                              R"("},"stage":0},)" + PrintAction("next", 1) + "," +
                              R"({"type":"Timeout","options":{"duration":6},"stage":2})"));
  auto start = std::chrono::steady_clock::now();
  Background run({HaltwatchBin(), "-c", cfg});
  ASSERT_TRUE(run.WaitForOutput("Print action fires. Message: next\n", 10)) << run.out();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
  EXPECT_EQ(run.out().substr(0, run.out().find("Execute Stage 3")),
            "TimeOut listens\n0\nTimeOut fires\nExecute Stage 1\nbefore\n\n"
            "Execute Stage 2\nPrint action fires. Message: next\n");
  EXPECT_TRUE(WaitForFile(done, 8)) << "the descendant was blocked or killed";
}

}  // namespace
}  // namespace haltwatch::testing
