// Firing a stage: output that nobody reads, a tasks group that is full or
// nearly so, a tight address space, a script path that looks like an option
// and a descendant that keeps a script's output open must never hold up the
// next stage, the next entry or a Shutdown.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void Nap() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// Seconds from `start` until each of `paths` exists, or -1 for one that did
// not within `seconds` of `start`.
std::vector<double> SecondsUntilFiles(const std::vector<std::string>& paths,
                                      Clock::time_point start, double seconds) {
  std::vector<double> until(paths.size(), -1);
  for (;;) {
    bool waiting = false;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (until[i] >= 0) continue;
      if (Exists(paths[i])) {
        until[i] = Since(start);
      } else {
        waiting = true;
      }
    }
    if (!waiting || Since(start) > seconds) return until;
    Nap();
  }
}

double SecondsUntilFile(const std::string& path, Clock::time_point start, double seconds) {
  return SecondsUntilFiles({path}, start, seconds)[0];
}

// Waits until the file at `path` holds `text`; false after `seconds`.
bool WaitForText(const std::string& path, const std::string& text, double seconds) {
  const auto start = Clock::now();
  while (ReadFile(path).find(text) == std::string::npos) {
    if (Since(start) > seconds) return false;
    Nap();
  }
  return true;
}

std::string ScriptAction(const std::string& path, int stage) {
  return R"({"type":"ShellScript","options":{"path":)" + JsonString(path) +
         "},\"stage\":" + std::to_string(stage) + "}";
}

std::string ShutdownAction(int stage) {
  return R"({"type":"Shutdown","options":{"time":"now"},"stage":)" + std::to_string(stage) + "}";
}

std::string WaitAction(int seconds, int stage) {
  return R"({"type":"Timeout","options":{"duration":)" + std::to_string(seconds) +
         "},\"stage\":" + std::to_string(stage) + "}";
}

// argv of a shell that moves itself into `group` (none when empty), sends
// its standard output to `out` (kept when empty) and then becomes `argv`,
// so that the process watched is the program itself.
std::vector<std::string> Wrapped(const std::string& group, const std::string& out,
                                 const std::vector<std::string>& argv) {
  std::vector<std::string> all{
      "sh",
      "-c",
      "g=$1 o=$2; shift 2\n"
      "if [ -n \"$g\" ]; then echo $$ > \"$g/cgroup.procs\" || exit 111; fi\n"
      "if [ -n \"$o\" ]; then exec \"$@\" > \"$o\"; fi\n"
      "exec \"$@\"\n",
      "sh",
      group,
      out};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// How long a run that fires nothing takes, from its start through the
// wrapper to its end: the time before a stage fires, which a bound counted
// from the start must allow for (a sanitizer build starts slowly).
double StartupSeconds() {
  static const double seconds = [] {
    TempDir dir;
    const std::string cfg = dir.Write("c.json", TimeoutConfig(""));
    double best = 1;
    for (int i = 0; i < 3; ++i) {
      RunResult r = RunProgram(Wrapped("", "/dev/null", {HaltwatchBin(), "-c", cfg}), Within(10));
      best = std::min(best, r.seconds);
    }
    return best;
  }();
  return seconds;
}

// Kills what is left in the group (all of it started by the test) and waits
// until it is empty, so that the next run starts with every slot free and
// the group can be removed.
void EmptyGroup(const TasksLimit& limit) {
  for (int i = 0; i < 500; ++i) {
    const std::vector<std::string> pids = Lines(ReadFile(limit.group() + "/cgroup.procs"));
    if (pids.empty()) return;
    for (const std::string& pid : pids) ::kill(std::stoi(pid), SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "tasks left in " << limit.group();
}

// Resident memory of `pid` in kB, or -1 once it is gone.
long ResidentKb(pid_t pid) {
  for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// When something happened in each run of a repeated test, in seconds from
// the run's start, or -1 when it did not.
struct Runs {
  std::vector<double> seconds;
  void Add(double s) { seconds.push_back(s); }
  int Over(double bound) const {
    return static_cast<int>(std::count_if(seconds.begin(), seconds.end(),
                                          [&](double s) { return s < 0 || s > bound; }));
  }
  std::string Describe(const std::string& what) const {
    int never = 0;
    double slowest = 0;
    for (double s : seconds) {
      if (s < 0) {
        ++never;
      } else {
        slowest = std::max(slowest, s);
      }
    }
    return what + ": never in " + std::to_string(never) + " of " + std::to_string(seconds.size()) +
           " runs, slowest other " + std::to_string(slowest) + " s";
  }
};

// How long each run may wait beyond a bound before it counts as never.
constexpr double kNever = 1;

// ------------------------------------------------------------ stalled output

// Standard output is a FIFO that a reader holds open but never reads, under
// a tasks limit of 10: 100 kB of Prints fill it, and the next stage's
// Command must still run at once, in every run.
TEST(FiringWithStalledOutput, AFullFifoUnderATasksLimitHoldsUpNoStage) {
  if (PidsCgroupRoot().empty()) GTEST_SKIP() << "no writable pids cgroup (needs root)";
  const int runs = 20;
  TempDir dir;
  const std::string marker = dir.path() + "/marker";
  std::string actions;
  for (int i = 0; i < 20; ++i) {
    actions += PrintAction(std::to_string(i) + ":" + std::string(5000, 'f'), 0) + ",";
  }
  const std::string cfg =
      dir.Write("c.json", TimeoutConfig(actions + CommandAction("touch " + marker, 1)));
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const double bound = StartupSeconds() + 1;
  Runs touched;
  for (int run = 0; run < runs; ++run) {
    TasksLimit limit("fifo", 10);
    if (!limit.why_not().empty()) GTEST_SKIP() << limit.why_not();
    ::unlink(marker.c_str());
    // Held open so that the writer's open does not wait; never read.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
      const auto start = Clock::now();
      Background haltwatch(Wrapped(limit.group(), fifo, {HaltwatchBin(), "-c", cfg}));
      touched.Add(SecondsUntilFile(marker, start, bound + kNever));
    }
    ::close(reader);
    EmptyGroup(limit);
  }
  EXPECT_EQ(touched.Over(bound), 0)
      << touched.Describe("the next stage's touch within " + std::to_string(bound) + " s");
}

// Standard output is a terminal whose reader never reads: the Prints fill
// it, and the Shutdown beside them and the next stage's Command must still
// run at once, in every run.
TEST(FiringWithStalledOutput, AStalledTerminalHoldsUpNeitherTheShutdownNorTheNextStage) {
  const int runs = 20;
  FakePrograms fakes({"shutdown"});
  const TempDir& dir = fakes.dir;
  const std::string marker = dir.path() + "/marker";
  std::string actions;
  for (int i = 0; i < 200; ++i) {
    std::string message = std::to_string(i) + ":";
    message += std::string(85 - message.size(), 't');
    actions += PrintAction(message, 0) + ",";
  }
  const std::string cfg = dir.Write("c.json", TimeoutConfig(actions + ShutdownAction(0) + "," +
                                                            CommandAction("touch " + marker, 1)));
  RunOptions options;
  options.env["PATH"] = fakes.path();
  const double bound = StartupSeconds() + 1;
  Runs shutdowns, touched;
  for (int run = 0; run < runs; ++run) {
    ::unlink(marker.c_str());
    ::unlink(fakes.log().c_str());
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const char* slave_name = ::ptsname(master);
    ASSERT_NE(slave_name, nullptr);
    const std::string slave = slave_name;
    {
      const auto start = Clock::now();
      Background haltwatch(Wrapped("", slave, {HaltwatchBin(), "-c", cfg}), options);
      const std::vector<double> until =
          SecondsUntilFiles({fakes.log(), marker}, start, bound + kNever);
      shutdowns.Add(until[0]);
      touched.Add(until[1]);
    }
    ::close(master);
    if (Exists(fakes.log())) {
      EXPECT_EQ(ReadFile(fakes.log()), "shutdown -h now\n");
    }
  }
  EXPECT_EQ(shutdowns.Over(bound), 0)
      << shutdowns.Describe("the shutdown within " + std::to_string(bound) + " s");
  EXPECT_EQ(touched.Over(bound), 0)
      << touched.Describe("the next stage's touch within " + std::to_string(bound) + " s");
}

// ---------------------------------------------------------------- leftovers

// A script that leaves behind a descendant writing to its output without
// end: the next stage runs soon after the script ended, and what the
// descendant writes is not kept in memory.
TEST(FiringWithLeftovers, AScriptsEndlessDescendantHoldsUpNoStageNorFillsMemory) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"yes", "echo before\nyes &\n"},
      {"a line every 50 ms", "echo before\n(while :; do echo line; sleep 0.05; done) &\n"},
  };
  const double bound = 1.5;
  const long limit_kb = 64 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string script = dir.Write("s.sh", c.script, 0755);
    const std::string marker = dir.path() + "/marker";
    const std::string out = dir.path() + "/out";
    // The last stage keeps haltwatch running while the descendant writes.
    const std::string cfg = dir.Write(
        "c.json", TimeoutConfig(ScriptAction(script, 0) + "," +
                                CommandAction("touch " + marker, 1) + "," + WaitAction(1, 2)));
    Background haltwatch(Wrapped("", out, {HaltwatchBin(), "-c", cfg}));
    ASSERT_TRUE(WaitForText(out, "TimeOut fires\n", 10)) << ReadFile(out);
    const auto fired = Clock::now();
    long peak = 0;
    double touched = -1;
    // Sampled until a second after the next stage ran, or until too late.
    for (;;) {
      const long rss = ResidentKb(haltwatch.pid());
      if (rss < 0) break;
      peak = std::max(peak, rss);
      if (peak >= limit_kb) break;
      if (touched < 0 && Exists(marker)) touched = Since(fired);
      if (touched >= 0 ? Since(fired) > touched + 1 : Since(fired) > bound + kNever) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (touched < 0 && Exists(marker)) touched = Since(fired);
    EXPECT_GE(touched, 0) << "the next stage had not run when sampling stopped, " << Since(fired)
                          << " s after firing";
    EXPECT_LE(touched, bound);
    EXPECT_LT(peak, limit_kb) << "resident kB";
  }
}

// A descendant that writes 1 MB over 3 s after its script ended, in pieces
// 100 ms or 50 ms apart: the action reports after the short grace, the next
// stage and the next entry run while the descendant still writes, and the
// descendant is neither blocked by a full pipe nor killed by a closed one (a
// failed write ends its loop).
TEST(FiringWithLeftovers, ADescendantStillWritingHoldsUpNeitherTheNextStageNorTheNextEntry) {
  struct Case {
    int pieces;
    int bytes;
    const char* pause;
  } cases[] = {{30, 34000, "0.1"}, {60, 17000, "0.05"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("pieces ") + c.pause + " s apart");
    TempDir dir;
    const std::string done = dir.path() + "/done";
    const std::string entry = dir.path() + "/entry";
    const std::string script =
        dir.Write("s.sh",
                  "echo before\n(for i in $(seq " + std::to_string(c.pieces) + "); do head -c " +
                      std::to_string(c.bytes) + " /dev/zero || exit; sleep " + c.pause +
                      "; done; touch " + done + ") &\n",
                  0755);
    // The second entry's wait keeps haltwatch running until the descendant is done.
    const std::string cfg = dir.Write(
        "c.json",
        "[" +
            Entry("Timeout", R"({"duration":0})",
                  "[" + ScriptAction(script, 0) + "," + PrintAction("next", 1) + "]") +
            "," +
            Entry("Timeout", R"({"duration":0})",
                  "[" + CommandAction("touch " + entry, 0) + "," + WaitAction(4, 1) + "]") +
            "]");
    Background haltwatch({HaltwatchBin(), "-c", cfg});
    ASSERT_TRUE(haltwatch.WaitForOutput("TimeOut fires\n", 10)) << haltwatch.out();
    const auto fired = Clock::now();
    ASSERT_TRUE(haltwatch.WaitForOutput("Execute Stage 2\n", 6)) << "the action never reported";
    const double reported = Since(fired);
    EXPECT_GE(reported, 0.8) << "reported before the grace for late output";
    EXPECT_LE(reported, 2.0) << "waited for the descendant";
    const double entered = SecondsUntilFile(entry, fired, 6);
    EXPECT_GE(entered, 0) << "the next entry never ran";
    EXPECT_FALSE(Exists(done)) << "the next entry ran only after the descendant ended";
    EXPECT_LE(entered, 2.5);
    EXPECT_GE(SecondsUntilFile(done, fired, 6), 0) << "the descendant was blocked or killed";
    RunResult r = haltwatch.Finish(15);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(FiredByTimeout("before\n"), 0), 0u) << r.out.substr(0, 200);
    EXPECT_NE(
        r.out.find("Execute Stage 2\nPrint action fires. Message: next\n" +
                   std::string(kTimeoutFired) + "Execute Stage 1\nExecuting command:  touch " +
                   entry + "\n\nExecute Stage 2\nWaiting 4 seconds\n"),
        std::string::npos);
  }
}

// ----------------------------------------------------------------- pressure

// Another program in the group: takes every free task slot with sleeping
// children until the kernel refuses one, keeps taking any slot that frees,
// and `hold` seconds after the group was full lets them all go. When
// `churning`, it also replaces one child now and then, as a busy program
// whose tasks come and go would: a slot is then free for a moment.
class Pressure {
 public:
  Pressure(const std::string& group, double hold, bool churning) : hold_(hold) {
    const std::string procs = group + "/cgroup.procs";
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      Hold(procs.c_str(), hold, churning, p[1]);
    }
    ::close(p[1]);
    ready_ = p[0];
  }
  ~Pressure() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) ::close(ready_);
  }
  Pressure(const Pressure&) = delete;
  Pressure& operator=(const Pressure&) = delete;

  // Waits until the group is full; false when it did not fill.
  bool WaitFull() {
    char c = 0;
    if (pid_ <= 0 || ::read(ready_, &c, 1) != 1 || c != 'f') return false;
    released_ = Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hold_));
    return true;
  }
  // When it lets the slots go.
  Clock::time_point released() const { return released_; }

 private:
  static constexpr int kMaxChildren = 4096;
  // A child replaced every 50 ms: the slot is free only while its
  // replacement is being forked.
  static constexpr int64_t kChurnNanos = 50000000;

  static int64_t NowNanos() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  }

  // The forked child: only async-signal-safe calls from here on.
  [[noreturn]] static void Hold(const char* procs, double hold, bool churning, int ready) {
    ::setpgid(0, 0);
    const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(1);  // 0: the writer itself
    ::close(fd);
    static pid_t children[kMaxChildren];
    int count = 0;
    auto take = [&] {
      while (count < kMaxChildren) {
        const pid_t pid = ::fork();
        if (pid < 0) return;
        if (pid == 0) {
          for (;;) ::pause();
        }
        children[count++] = pid;
      }
    };
    take();
    if (::write(ready, "f", 1) != 1) ::_exit(1);
    const int64_t end = NowNanos() + static_cast<int64_t>(hold * 1e9);
    int64_t next_churn = NowNanos();
    while (NowNanos() < end) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
      if (churning && count > 0 && NowNanos() >= next_churn) {
        next_churn += kChurnNanos;
        --count;
        ::kill(children[count], SIGKILL);
        ::waitpid(children[count], nullptr, 0);
      }
      take();
    }
    for (int i = 0; i < count; ++i) ::kill(children[i], SIGKILL);
    for (int i = 0; i < count; ++i) ::waitpid(children[i], nullptr, 0);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int ready_ = -1;
  double hold_;
  Clock::time_point released_;
};

// One haltwatch that fires a Shutdown into a group that another program
// keeps full for `hold` seconds.
struct PressedRun {
  PressedRun(int index, double hold, bool churning)
      : fakes({"shutdown"}), limit("pressure" + std::to_string(index), 40), churning(churning) {
    if (!limit.why_not().empty()) return;
    pressure = std::make_unique<Pressure>(limit.group(), hold, churning);
    full = pressure->WaitFull();
    if (!full) return;
    const std::string cfg = fakes.dir.Write("c.json", TimeoutConfig(ShutdownAction(0)));
    RunOptions options;
    options.env["PATH"] = fakes.path();
    // A churning run may end while the group is still full, where
    // LeakSanitizer cannot start the task it stops the world with.
    options.env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=0";
    haltwatch = std::make_unique<Background>(
        Wrapped(limit.group(), "", {HaltwatchBin(), "-c", cfg}), options);
  }
  ~PressedRun() {
    haltwatch.reset();
    pressure.reset();
    if (limit.why_not().empty()) EmptyGroup(limit);
  }

  FakePrograms fakes;
  TasksLimit limit;
  std::unique_ptr<Pressure> pressure;
  std::unique_ptr<Background> haltwatch;
  bool churning;
  bool full = false;
};

// Starts `count` pressed runs at once, so that their waits overlap; every
// other one churns when `churn` is set.
std::vector<std::unique_ptr<PressedRun>> StartPressedRuns(int count, double hold, bool churn) {
  std::vector<std::unique_ptr<PressedRun>> runs;
  for (int i = 0; i < count; ++i) {
    runs.push_back(std::make_unique<PressedRun>(i, hold, churn && i % 2 == 1));
  }
  return runs;
}

// For each run, seconds from its release until its fake shutdown ran
// (below 0 when it ran before), or none when it did not run within `after`
// seconds of its release.
std::vector<std::optional<double>> ShutdownsAfterRelease(
    std::vector<std::unique_ptr<PressedRun>>& runs, double after) {
  std::vector<std::optional<double>> seconds(runs.size());
  for (;;) {
    bool waiting = false;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (seconds[i]) continue;
      const double since =
          std::chrono::duration<double>(Clock::now() - runs[i]->pressure->released()).count();
      if (Exists(runs[i]->fakes.log())) {
        seconds[i] = since;
      } else if (since <= after) {
        waiting = true;
      }
    }
    if (!waiting) return seconds;
    Nap();
  }
}

constexpr char kFailedToStart[] = "Failed to initiate shutdown";
constexpr char kStillWaiting[] = "Still waiting to start ";

// A Shutdown refused its start while another program keeps the tasks group
// full for 8 s waits instead of giving up, and runs once the slots are back
// (or earlier, on a slot a churning program let go for a moment).
TEST(FiringUnderPressure, AShutdownRefusedForEightSecondsRunsOnceTheGroupHasRoom) {
  if (PidsCgroupRoot().empty()) GTEST_SKIP() << "no writable pids cgroup (needs root)";
  const double hold = 8, after = 3;
  auto runs = StartPressedRuns(10, hold, true);
  for (const auto& run : runs) {
    if (!run->limit.why_not().empty()) GTEST_SKIP() << run->limit.why_not();
    ASSERT_TRUE(run->full) << "the group did not fill";
  }
  const auto seconds = ShutdownsAfterRelease(runs, after);
  int never[2] = {0, 0}, failed[2] = {0, 0}, warned = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const PressedRun& run = *runs[i];
    SCOPED_TRACE("run " + std::to_string(i) + (run.churning ? ", churning" : ", steady"));
    // Bounded from the start of the run, not from now.
    RunResult r = run.haltwatch->Finish(hold + after + 5);
    EXPECT_FALSE(r.timed_out);
    never[run.churning] += !seconds[i];
    failed[run.churning] += r.out.find(kFailedToStart) != std::string::npos;
    warned += r.out.find(kStillWaiting) != std::string::npos;
    if (!seconds[i]) continue;
    // Not one slot was free before the release of a steady group.
    if (!run.churning) {
      EXPECT_GT(*seconds[i], -0.1);
    }
    EXPECT_EQ(ReadFile(run.fakes.log()), "shutdown -h now\n");
    EXPECT_EQ(r.out, FiredByTimeout("Shutdown executed...\n"));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(never[0] + never[1], 0)
      << "the fake shutdown did not run within " << after << " s of the release in " << never[0]
      << " of 5 steady and " << never[1] << " of 5 churning runs; haltwatch gave up in "
      << failed[0] << " and " << failed[1];
  EXPECT_EQ(failed[0] + failed[1], 0);
  EXPECT_EQ(warned, 0) << "a wait shorter than 10 s is not reported";
}

// Refused for longer than 10 s, the wait is reported once, and the Shutdown
// still runs once the slots are back.
TEST(FiringUnderPressure, AWaitBeyondTenSecondsIsReportedOnce) {
  if (PidsCgroupRoot().empty()) GTEST_SKIP() << "no writable pids cgroup (needs root)";
  const double hold = 12.5, after = 3;
  auto runs = StartPressedRuns(3, hold, false);
  for (const auto& run : runs) {
    if (!run->limit.why_not().empty()) GTEST_SKIP() << run->limit.why_not();
    ASSERT_TRUE(run->full) << "the group did not fill";
  }
  const auto seconds = ShutdownsAfterRelease(runs, after);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    // Bounded from the start of the run, not from now.
    RunResult r = runs[i]->haltwatch->Finish(hold + after + 5);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(seconds[i].has_value())
        << "the fake shutdown did not run within " << after << " s of the release";
    std::vector<std::string> waits;
    for (const std::string& line : Lines(r.out)) {
      if (line.rfind(kStillWaiting, 0) == 0) waits.push_back(line);
    }
    EXPECT_EQ(waits.size(), 1u) << r.out;
    if (waits.size() != 1) continue;
    const std::string& line = waits[0];
    EXPECT_NE(line.find("shutdown: "), std::string::npos) << line;
    const std::string reason = ": resource temporarily unavailable";
    EXPECT_TRUE(line.size() > reason.size() &&
                line.compare(line.size() - reason.size(), reason.size(), reason) == 0)
        << line;
    EXPECT_EQ(r.out, FiredByTimeout(line + "\nShutdown executed...\n"));
    EXPECT_EQ(r.status, 0);
  }
}

// The group leaves haltwatch one task slot beyond those it holds when
// armed: a stage of one Print needs no more, and the run ends as usual.
TEST(FiringUnderPressure, OneFreeTaskSlotIsEnoughForAPrint) {
  TasksLimit limit("oneslot", 1000);
  if (!limit.why_not().empty()) GTEST_SKIP() << limit.why_not();
  TempDir dir;
  // A second of arming to set the limit in.
  const std::string cfg = dir.Write("c.json", TimeoutConfig(PrintAction("one slot"), "1"));
  {
    Background haltwatch(Wrapped(limit.group(), "", {HaltwatchBin(), "-c", cfg}));
    ASSERT_TRUE(haltwatch.WaitForOutput("TimeOut listens\n1\n", 5)) << haltwatch.out();
    const std::string in_use = ReadFile(limit.group() + "/pids.current");
    ASSERT_FALSE(in_use.empty());
    const int max = std::stoi(in_use) + 1;
    { std::ofstream(limit.group() + "/pids.max") << max; }
    ASSERT_EQ(ReadFile(limit.group() + "/pids.max"), std::to_string(max) + "\n");
    RunResult r = haltwatch.Finish(6);
    EXPECT_FALSE(r.timed_out) << "hung with " << max << " tasks allowed";
    EXPECT_EQ(r.out,
              "TimeOut listens\n1\nTimeOut fires\nExecute Stage 1\n"
              "Print action fires. Message: one slot\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  EmptyGroup(limit);
}

// ---------------------------------------------------------- address space

#ifdef HALTWATCH_SANITIZER
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

// 40 MB of address space: a stage of 300 Prints and 10 Shutdowns runs every
// one of them, in every run.
TEST(FiringInATightAddressSpace, EveryPrintAndShutdownRuns) {
  if (kSanitizer) GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address limit";
  const int runs = 10, prints = 300, shutdowns = 10;
  FakePrograms fakes({"shutdown"});
  std::string actions;
  for (int i = 0; i < prints; ++i) {
    std::string message = "p";  // built in two steps: g++ 12 warns on "p" + to_string
    message += std::to_string(i);
    actions += PrintAction(message, 0) + ",";
  }
  for (int i = 0; i < shutdowns; ++i) actions += ShutdownAction(0) + (i + 1 < shutdowns ? "," : "");
  const std::string cfg = fakes.dir.Write("c.json", TimeoutConfig(actions));
  RunOptions options = Within(30);
  options.env["PATH"] = fakes.path();
  int whole = 0;
  std::string first_bad;
  for (int run = 0; run < runs; ++run) {
    ::unlink(fakes.log().c_str());
    RunResult r = RunProgram(
        {"sh", "-c", "ulimit -v 40000 && exec \"$0\" -c \"$1\"", HaltwatchBin(), cfg}, options);
    std::set<std::string> printed;
    int executed = 0;
    for (const std::string& line : Lines(r.out)) {
      if (line.rfind("Print action fires. Message: p", 0) == 0) printed.insert(line);
      executed += line == "Shutdown executed...";
    }
    const std::vector<std::string> calls = Lines(ReadFile(fakes.log()));
    const bool ok = printed.size() == static_cast<size_t>(prints) && executed == shutdowns &&
                    calls.size() == static_cast<size_t>(shutdowns) &&
                    std::count(calls.begin(), calls.end(), "shutdown -h now") == shutdowns &&
                    r.status == 0 && r.err.empty() && !r.timed_out;
    whole += ok;
    if (!ok && first_bad.empty()) {
      first_bad = std::to_string(printed.size()) + " prints, " + std::to_string(executed) +
                  " shutdowns executed, " + std::to_string(calls.size()) + " calls, status " +
                  std::to_string(r.status) + "; other lines:";
      for (const std::string& line : Lines(r.out)) {
        if (line.rfind("Print action fires", 0) != 0) first_bad += "\n" + line;
      }
    }
  }
  EXPECT_EQ(whole, runs) << "first incomplete run: " << first_bad;
}

// ------------------------------------------------------------- script paths

// A script named like an option is a file all the same: it runs, and its
// output is printed.
TEST(FiringScripts, APathThatStartsWithADashIsRunAsAFile) {
  for (const char* name : {"-s", "-", "--", "-c", "-e", "-d/s.sh"}) {
    const std::string path = name;
    SCOPED_TRACE(path);
    TempDir dir;
    dir.Write(path, "echo ran \"$#\"\ntouch made\n", 0755);
    RunOptions options = Within(10);
    options.cwd = dir.path();
    RunResult r = RunConfig(TimeoutConfig(ScriptAction(path, 0)), {}, options);
    ExpectFiredByTimeout(r, "ran 0\n\n");
    EXPECT_TRUE(Exists(dir.path() + "/made")) << "the script did not run";
  }
}

}  // namespace
}  // namespace haltwatch::testing
