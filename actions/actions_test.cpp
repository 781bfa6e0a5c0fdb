#include "actions/actions.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "actions/stage_loop.h"
#include "platform/background.h"
#include "platform/drain.h"
#include "platform/output.h"

#ifndef HALTWATCH_SANITIZER
// Allocations of at least this many bytes fail, for tests of running out of
// memory (a sanitizer's allocator cannot be replaced so). The library's own
// operator delete frees with free.
static std::atomic<size_t> fail_from{SIZE_MAX};

void* operator new(size_t n) {
  if (n >= fail_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#endif

namespace haltwatch::actions {
namespace {

// Standard output into a file for the test's own look; the output module is
// told, since it keeps a description of its own for pipes and terminals.
class Captured {
 public:
  Captured() {
    ::testing::internal::CaptureStdout();
    platform::PrepareStandardStreams();
  }
  std::string Take() {
    platform::FlushOutput(2'000'000'000);
    std::string out = ::testing::internal::GetCapturedStdout();
    platform::PrepareStandardStreams();
    return out;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  return lines;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The seams a main builds, with `spawner` and `clock` in them and no
// service manager told.
platform::Env EnvOf(platform::Spawner& spawner, platform::Clock& clock) {
  static platform::Notifier silent;
  return {spawner, clock, silent, {}};
}
platform::Env SystemEnv() { return EnvOf(platform::SystemSpawner(), platform::SystemClock()); }

// Time that moves only when the loop would wait for a deadline: the
// descriptors are looked at without waiting, and then the clock jumps.
class FakeClock : public platform::Clock {
 public:
  int64_t now = 1000;
  int64_t Now() override { return now; }
  int Poll(pollfd* fds, size_t count, int64_t deadline) override {
    const int r = ::poll(fds, count, deadline == platform::kNever ? -1 : 0);
    if (r == 0 && deadline != platform::kNever) now = std::max(now, deadline);
    return r;
  }
  void Sleep(int64_t nanos) override {
    if (nanos > 0) now += nanos;
  }
};

// The system's spawner behind scripted refusals, by program name: the first
// starts of `first[name]` are refused with its numbers in turn, every start
// of `always[name]` with that number. Records every try.
class ScriptedSpawner : public platform::Spawner {
 public:
  std::map<std::string, std::deque<int>> first;
  std::map<std::string, int> always;
  bool no_pidfd = false;  // as where the kernel refuses pidfds: only SIGCHLD tells
  std::vector<std::string> tries;

  platform::Attempt Start(const platform::Program& program,
                          platform::Child* child) noexcept override {
    tries.push_back(program.name);
    if (auto a = always.find(program.name); a != always.end()) return {a->second, {}};
    if (auto f = first.find(program.name); f != first.end() && !f->second.empty()) {
      const int e = f->second.front();
      f->second.pop_front();
      return {e, {}};
    }
    // Never the machine's own shutdown: a start that passes runs /bin/true.
    static const platform::Program kHarmless{"/bin/true", {}, false};
    const platform::Program& real = program.name == "shutdown" ? kHarmless : program;
    platform::Attempt a = platform::SystemSpawner().Start(real, child);
    if (a.started() && no_pidfd && child->pidfd >= 0) {
      ::close(child->pidfd);
      child->pidfd = -1;
    }
    return a;
  }
  bool Reap(platform::Child* child, int* status, platform::Error* err) noexcept override {
    return platform::SystemSpawner().Reap(child, status, err);
  }
  size_t TriesOf(const std::string& name) const {
    return static_cast<size_t>(std::count(tries.begin(), tries.end(), name));
  }
};

std::unique_ptr<Action> Build(const std::string& type, const std::string& options) {
  auto a = NewSingleAction({type, options, 0});
  EXPECT_TRUE(a.ok()) << a.error().message();
  return a.ok() ? std::move(a).value() : nullptr;
}

std::unique_ptr<Action> CommandOf(const std::string& command) {
  return Build("Command", R"({"command":")" + command + R"("})");
}

// One stage of Commands, in this order.
StagedActions StageOfCommands(const std::vector<std::string>& commands) {
  StagedActions staged;
  staged.Stages.resize(1);
  for (const std::string& c : commands) staged.Stages[0].Actions.push_back(CommandOf(c));
  return staged;
}

// How many times each form of the test actions ran.
struct Runs {
  int real = 0;
  int dry = 0;
  int ended = 0;
};

// A test action: counts which form ran, then reports, fails or throws, at
// once or after a program of its own has ended.
class Probe : public Action {
 public:
  enum class Mode { kOk, kFail, kThrow, kThrowOther, kThrowWhenEnded };
  Probe(Mode mode, Runs* runs) : mode_(mode), runs_(runs) {}

  platform::Result<std::unique_ptr<Action>> Create(const config::ActionConfig&) const override {
    return platform::Error("unused");
  }
  Step DryExecute() override {
    ++runs_->dry;
    return Report();
  }
  Step Execute() override {
    ++runs_->real;
    return Report();
  }
  platform::Error Ended(bool, platform::ProgramEnd end) override {
    ++runs_->ended;
    if (end.error) return end.error;
    throw std::runtime_error("after the program");
  }

 private:
  Step Report() {
    switch (mode_) {
      case Mode::kOk:
        return Step::Done();
      case Mode::kFail:
        return Step::Done(platform::Error("it failed"));
      case Mode::kThrow:
        throw std::runtime_error("boom");
      case Mode::kThrowOther:
        throw 42;
      case Mode::kThrowWhenEnded:
        return Step::Run(true_);
    }
    return Step::Done();
  }

  Mode mode_;
  Runs* runs_;
  platform::Program true_{"/bin/true", {}, false};
};

std::unique_ptr<StagedActions> BuildProbes(const std::vector<std::vector<Probe::Mode>>& stages,
                                           Runs* runs) {
  auto staged = std::make_unique<StagedActions>();
  for (const auto& modes : stages) {
    Stage stage;
    for (auto m : modes) stage.Actions.push_back(std::make_unique<Probe>(m, runs));
    staged->Stages.push_back(std::move(stage));
  }
  return staged;
}

TEST(StagedActions, AnExceptionBecomesThatActionsOneResult) {
  Runs runs;
  auto staged = BuildProbes({{Probe::Mode::kThrow, Probe::Mode::kOk, Probe::Mode::kThrowOther,
                              Probe::Mode::kThrowWhenEnded},
                             {Probe::Mode::kFail, Probe::Mode::kFail}},
                            &runs);
  Captured captured;
  const Outcome o = staged->Execute(SystemEnv());
  const std::string out = captured.Take();
  EXPECT_EQ(runs.real, 6);
  EXPECT_EQ(runs.dry, 0);
  EXPECT_EQ(runs.ended, 1);
  EXPECT_EQ(o.actions, 6);
  EXPECT_EQ(o.failed, 5);
  EXPECT_EQ(out,
            "Execute Stage 1\n"
            "Error occured on Stage 1: action failed: boom\n"
            "Error occured on Stage 1: action failed: unknown exception\n"
            "Error occured on Stage 1: action failed: after the program\n"
            "Execute Stage 2\n"
            "Error occured on Stage 2: it failed\n"
            "Error occured on Stage 2: it failed\n");
}

// Results are printed as each action finishes, not in list order.
TEST(StagedActions, ErrorsInTheOrderTheActionsFinish) {
  StagedActions staged = StageOfCommands({"/bin/sleep 0.6", "/bin/false", "/bin/sleep 0.3"});
  ScriptedSpawner spawner;
  Captured captured;
  const Outcome o = staged.Run(false, EnvOf(spawner, platform::SystemClock()));
  const std::string out = captured.Take();
  EXPECT_EQ(o.actions, 3);
  EXPECT_EQ(o.failed, 1);
  EXPECT_EQ(out,
            "Execute Stage 1\n"
            "Executing command:  /bin/sleep 0.6\n"
            "Executing command:  /bin/false\n"
            "Executing command:  /bin/sleep 0.3\n"
            "exit status 1\n"
            "Error occured on Stage 1: exit status 1\n"
            "\n"
            "\n");
}

TEST(StageLoop, RefusedStarts) {
  const std::string kAgain = "resource temporarily unavailable";
  struct Case {
    const char* name;
    std::map<std::string, std::deque<int>> first;
    std::map<std::string, int> always;
    std::vector<std::string> commands;
    std::string want;  // the output after the stage's "Executing command:" lines
    std::map<std::string, size_t> tries;
    int64_t min_nanos = 0;  // fake time the stage took at least
    int64_t max_nanos = INT64_MAX;
    std::vector<std::string> tried = {};  // when given: every try, in order
    bool real_time = false;               // a real program's real end, on the system clock
    bool any_order = false;               // of the ended programs' lines
  } cases[] = {
      {"a passing shortage costs nothing",
       {{"/bin/true", {EAGAIN, ENOMEM, ENFILE}}},
       {},
       {"/bin/true"},
       "\n",
       {{"/bin/true", 4}},
       0,
       platform::kNanosPerSecond},
      {"a shortage that never passes is the error after a minute",
       {},
       {{"/bin/true", EAGAIN}},
       {"/bin/true"},
       "Still waiting to start /bin/true: " + kAgain + "\nfork/exec /bin/true: " + kAgain +
           "\nError occured on Stage 1: fork/exec /bin/true: " + kAgain + "\n",
       {},
       platform::kGiveUpNanos,
       platform::kGiveUpNanos + 2 * platform::kNanosPerSecond},
      {"too many open files with nothing else running is the error at once",
       {},
       {{"/bin/true", EMFILE}},
       {"/bin/true"},
       "fork/exec /bin/true: too many open files\n"
       "Error occured on Stage 1: fork/exec /bin/true: too many open files\n",
       {{"/bin/true", 1}},
       0,
       0},
      {"too many open files waits for the stage's other programs",
       {{"/bin/echo", {EMFILE}}},
       {},
       {"/bin/sleep 0.2", "/bin/echo x"},
       "\nx\n\n",
       {{"/bin/echo", 2}},
       // Only the sleep's real end lets the echo start.
       200 * platform::kNanosPerMilli,
       5 * platform::kNanosPerSecond,
       {},
       true},
      {"a start behind a refusal waits its turn",
       {{"/bin/echo", {EAGAIN}}},
       {},
       {"/bin/true", "/bin/echo a", "/bin/true"},
       "\na\n\n\n",
       {},
       0,
       platform::kNanosPerSecond,
       {"/bin/true", "/bin/echo", "/bin/echo", "/bin/true"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedActions staged = StageOfCommands(c.commands);
    std::string executing = "Execute Stage 1\n";
    for (const std::string& command : c.commands)
      executing += "Executing command:  " + command + "\n";
    ScriptedSpawner spawner;
    spawner.first = c.first;
    spawner.always = c.always;
    FakeClock fake;
    platform::Clock& clock = c.real_time ? platform::SystemClock() : fake;
    const int64_t start = clock.Now();
    Captured captured;
    const Outcome o = staged.Run(false, EnvOf(spawner, clock));
    const int64_t took = clock.Now() - start;
    const std::string out = captured.Take();
    EXPECT_EQ(o.actions, static_cast<int64_t>(c.commands.size()));
    ASSERT_EQ(out.substr(0, executing.size()), executing);
    if (c.any_order) {
      std::vector<std::string> got = Lines(out.substr(executing.size()));
      std::vector<std::string> want = Lines(c.want);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(out.substr(executing.size()), c.want);
    }
    if (!c.tried.empty()) {
      EXPECT_EQ(spawner.tries, c.tried);
    }
    for (const auto& [name, n] : c.tries) EXPECT_EQ(spawner.TriesOf(name), n) << name;
    EXPECT_GE(took, c.min_nanos);
    EXPECT_LE(took, c.max_nanos);
  }
}

// While the stage starts programs it makes progress: a start that waits
// behind a refused one is not given up a minute after it first waited, only
// a minute after the last start.
TEST(StageLoop, ProgressKeepsAWaitingStartAlive) {
  StagedActions staged = StageOfCommands({"/bin/echo first", "/bin/true"});
  ScriptedSpawner spawner;
  // About 45 s of refusals each, one after the other (the backoff tops out
  // at 1 s).
  spawner.first["/bin/echo"] = std::deque<int>(50, EAGAIN);
  spawner.first["/bin/true"] = std::deque<int>(50, EAGAIN);
  FakeClock clock;
  const int64_t start = clock.now;
  Captured captured;
  const Outcome o = staged.Run(false, EnvOf(spawner, clock));
  const std::string out = captured.Take();
  EXPECT_EQ(o.failed, 0) << out;
  EXPECT_GT(clock.now - start, platform::kGiveUpNanos + 20 * platform::kNanosPerSecond);
  EXPECT_EQ(Count(out, "Still waiting to start /bin/echo: resource temporarily unavailable\n"), 1u);
  EXPECT_EQ(Count(out, "Still waiting to start /bin/true: resource temporarily unavailable\n"), 1u);
}

// The Shutdown is never given up for a shortage that others can cure: it
// says so at 10 s and then once a minute, and starts once the shortage
// passes, however long that takes. Another action keeps the minute's rule.
TEST(StageLoop, TheShutdownKeepsTryingWhileOthersGiveUp) {
  const std::string again = "resource temporarily unavailable";
  const std::string waiting = "Still waiting to start " +
                              platform::ProgramPath({"shutdown", {}, false}) + ": " + again + "\n";
  struct Case {
    const char* name;
    size_t refusals;  // EAGAIN for the shutdown's first starts
    size_t waiting_lines;
    int64_t min_nanos;
  } cases[] = {
      // The backoff tops out at 1 s: 80 refusals are about 75 s.
      {"slots free after 75 s", 80, 2, 74 * platform::kNanosPerSecond},
      {"slots free after 200 s", 205, 4, 190 * platform::kNanosPerSecond},
      {"a short shortage says nothing", 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedActions staged;
    staged.Stages.resize(1);
    staged.Stages[0].Actions.push_back(Build("Shutdown", R"({"time":"now"})"));
    staged.Stages[0].Actions.push_back(CommandOf("/bin/true"));
    ScriptedSpawner spawner;
    spawner.first["shutdown"] = std::deque<int>(c.refusals, EAGAIN);
    spawner.always["/bin/true"] = EAGAIN;
    FakeClock clock;
    const int64_t start = clock.now;
    Captured captured;
    const Outcome o = staged.Run(false, EnvOf(spawner, clock));
    const std::string out = captured.Take();
    EXPECT_EQ(o.actions, 2);
    EXPECT_EQ(o.failed, 1) << out;
    EXPECT_EQ(Count(out, waiting), c.waiting_lines) << out;
    EXPECT_EQ(Count(out, "Shutdown executed...\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Error occured on Stage 1: fork/exec /bin/true: " + again + "\n"), 1u);
    EXPECT_EQ(spawner.TriesOf("shutdown"), c.refusals + 1);
    EXPECT_GE(clock.now - start, c.min_nanos);
  }
}

// Time that also closes a pipe's write end once it reaches `close_at`.
class ClosingClock : public FakeClock {
 public:
  int fd = -1;
  int64_t close_at = platform::kNever;
  int Poll(pollfd* fds, size_t count, int64_t deadline) override {
    if (fd >= 0 && now >= close_at) {
      ::close(fd);
      fd = -1;
    }
    return FakeClock::Poll(fds, count, close_at < deadline && fd >= 0 ? close_at : deadline);
  }
};

// EMFILE with only a descendant's drained pipe left: that pipe closes when
// the descendant ends, so the start waits for it, under the minute's rule.
TEST(StageLoop, TooManyOpenFilesWaitsForADrainedPipe) {
  struct Case {
    const char* name;
    int64_t close_after;  // the descendant ends
    int64_t failed;
    int64_t min_nanos, max_nanos;
  } cases[] = {
      {"the pipe closes after 5 s", 5 * platform::kNanosPerSecond, 0, 5 * platform::kNanosPerSecond,
       6 * platform::kNanosPerSecond},
      {"the pipe outlasts the minute", platform::kNever, 1, platform::kGiveUpNanos,
       platform::kGiveUpNanos + platform::kNanosPerSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    platform::KeepDraining(ends[0]);
    StagedActions staged = StageOfCommands({"/bin/true"});
    ScriptedSpawner spawner;
    if (c.failed == 0) {
      spawner.first["/bin/true"] = {EMFILE};
    } else {
      spawner.always["/bin/true"] = EMFILE;
    }
    ClosingClock clock;
    clock.fd = ends[1];
    clock.close_at = platform::DeadlineAfter(clock.now, c.close_after);
    const int64_t start = clock.now;
    Captured captured;
    const Outcome o = staged.Run(false, EnvOf(spawner, clock));
    const std::string out = captured.Take();
    if (clock.fd >= 0) ::close(clock.fd);
    EXPECT_EQ(o.failed, c.failed) << out;
    EXPECT_GE(clock.now - start, c.min_nanos);
    EXPECT_LE(clock.now - start, c.max_nanos);
    // Until the drain has seen the end of the pipe.
    for (int i = 0; i < 100 && platform::Draining(); ++i)
      platform::Idle(platform::SystemClock(), 10'000'000);
  }
}

// Runs a program without an output pipe, whose end only the kernel tells.
class Quiet : public Action {
 public:
  explicit Quiet(std::vector<std::string> args)
      : program_{args[0], {args.begin() + 1, args.end()}} {}
  platform::Result<std::unique_ptr<Action>> Create(const config::ActionConfig&) const override {
    return platform::Error("unused");
  }
  Step DryExecute() override { return Execute(); }
  Step Execute() override { return Step::Run(program_); }

 private:
  platform::Program program_;
};

// Without pidfds the loop learns of each end from SIGCHLD, also of one that
// comes while it is not waiting.
TEST(StageLoop, WithoutPidfdsSigchldTellsOfEveryEnd) {
  StagedActions staged;
  staged.Stages.resize(2);
  staged.Stages[0].Actions.push_back(
      std::make_unique<Quiet>(std::vector<std::string>{"/bin/sleep", "0.3"}));
  staged.Stages[0].Actions.push_back(
      std::make_unique<Quiet>(std::vector<std::string>{"/bin/true"}));
  staged.Stages[0].Actions.push_back(
      std::make_unique<Quiet>(std::vector<std::string>{"/bin/sleep", "0.1"}));
  staged.Stages[1].Actions.push_back(
      std::make_unique<Quiet>(std::vector<std::string>{"/bin/false"}));
  ScriptedSpawner spawner;
  spawner.no_pidfd = true;
  Captured captured;
  const Outcome o = staged.Run(false, EnvOf(spawner, platform::SystemClock()));
  EXPECT_EQ(captured.Take(),
            "Execute Stage 1\nExecute Stage 2\nError occured on Stage 2: exit status 1\n");
  EXPECT_EQ(o.actions, 4);
  EXPECT_EQ(o.failed, 1);
}

TEST(StageLoop, TestFormsAreChildrenOfTheLoopToo) {
  StagedActions staged = StageOfCommands({"no-such-program-here x", "/bin/true"});
  ScriptedSpawner spawner;
  Captured captured;
  const Outcome o = staged.Run(true, EnvOf(spawner, platform::SystemClock()));
  const std::string out = captured.Take();
  EXPECT_EQ(o.actions, 2);
  EXPECT_EQ(o.failed, 1);
  EXPECT_EQ(spawner.TriesOf("/bin/sh"), 2u);
  EXPECT_EQ(Count(out, "Command no-such-program-here not found\n"), 1u);
  EXPECT_EQ(Count(out, "Error occured on Stage 1: Command no-such-program-here not found!\n"), 1u);
}

TEST(StageLoop, ManyProgramsEachGetTheirOwnOutput) {
  constexpr int kPrograms = 200;
  std::vector<std::string> commands;
  for (int i = 0; i < kPrograms; ++i) commands.push_back("echo " + std::to_string(i));
  StagedActions staged = StageOfCommands(commands);
  Captured captured;
  const Outcome o = staged.Execute(SystemEnv());
  const std::string out = captured.Take();
  EXPECT_EQ(o.actions, kPrograms);
  EXPECT_EQ(o.failed, 0);
  for (int i = 0; i < kPrograms; ++i) {
    std::string own = "\n";
    own += std::to_string(i);
    own += "\n\n";
    EXPECT_EQ(Count(out, own), 1u) << i;
  }
}

// Makes a long error text beforehand: only the stage's error line needs new
// memory for it.
class LongFailure : public Action {
 public:
  LongFailure() : text_(1 << 20, 'x') {}
  platform::Result<std::unique_ptr<Action>> Create(const config::ActionConfig&) const override {
    return platform::Error("unused");
  }
  Step DryExecute() override { return Execute(); }
  Step Execute() override { return Step::Done(platform::Error(std::move(text_))); }

 private:
  std::string text_;
};

TEST(StagedActions, NoMemoryForTheErrorLineLosesNoStage) {
#ifdef HALTWATCH_SANITIZER
  GTEST_SKIP() << "a sanitizer's allocator cannot be made to fail here";
#else
  Runs runs;
  auto staged = BuildProbes({{Probe::Mode::kOk}, {Probe::Mode::kOk}}, &runs);
  staged->Stages[0].Actions.push_back(std::make_unique<LongFailure>());
  Captured captured;
  fail_from = 1 << 20;
  const Outcome o = staged->Execute(SystemEnv());
  fail_from = SIZE_MAX;
  std::string out = captured.Take();
  EXPECT_EQ(runs.real, 2);
  EXPECT_EQ(o.failed, 1);
  EXPECT_EQ(out,
            "Execute Stage 1\nError occured on Stage 1: (error text lost: out of memory)\n"
            "Execute Stage 2\n");
#endif
}

// No memory for a whole stage's room at once: its actions run one after
// another, and none is lost.
TEST(StagedActions, NoMemoryForTheStagesRoomRunsItsActionsOneByOne) {
#ifdef HALTWATCH_SANITIZER
  GTEST_SKIP() << "a sanitizer's allocator cannot be made to fail here";
#else
  constexpr int kActions = 20000;
  Runs runs;
  auto staged = BuildProbes({std::vector<Probe::Mode>(kActions, Probe::Mode::kOk)}, &runs);
  staged->Stages[0].Actions.push_back(std::make_unique<Probe>(Probe::Mode::kFail, &runs));
  Captured captured;
  fail_from = 1 << 20;  // the stage's slots need more than this at once
  const Outcome o = staged->Execute(SystemEnv());
  fail_from = SIZE_MAX;
  const std::string out = captured.Take();
  EXPECT_EQ(runs.real, kActions + 1);
  EXPECT_EQ(o.actions, kActions + 1);
  EXPECT_EQ(o.failed, 1);
  EXPECT_EQ(out, "Execute Stage 1\nError occured on Stage 1: it failed\n");
#endif
}

TEST(StagedActions, StageCountSkipsLeadingStages) {
  Runs runs;
  auto staged = BuildProbes({{Probe::Mode::kOk}, {Probe::Mode::kOk}, {Probe::Mode::kOk}}, &runs);
  staged->StageCount = 2;
  Captured captured;
  staged->DryExecute(SystemEnv());
  EXPECT_EQ(captured.Take(), "Execute Stage 3\n");
  EXPECT_EQ(runs.dry, 1);
  EXPECT_EQ(runs.real, 0);
}

TEST(StagedActions, FireFollowsTestRun) {
  for (const bool test_run : {true, false}) {
    SCOPED_TRACE(test_run ? "test run" : "real run");
    Runs runs;
    auto staged = BuildProbes({{Probe::Mode::kOk, Probe::Mode::kFail}}, &runs);
    Captured captured;
    const Outcome o = Fire(*staged, SystemEnv(), test_run);
    const std::string out = captured.Take();
    EXPECT_EQ(out, "Execute Stage 1\nError occured on Stage 1: it failed\n");
    EXPECT_EQ(runs.dry, test_run ? 2 : 0);
    EXPECT_EQ(runs.real, test_run ? 0 : 2);
    EXPECT_EQ(o.actions, 2);
    EXPECT_EQ(o.failed, 1);
  }
}

TEST(NewAction, GroupsBySortedStage) {
  std::vector<config::ActionConfig> entries = {
      {"Print", "{}", 10}, {"Print", "{}", 0}, {"Timeout", "{}", 5}, {"Print", "{}", 0}};
  auto built = NewAction(entries);
  ASSERT_TRUE(built.ok()) << built.error().message();
  StagedActions& staged = *built.value();
  ASSERT_EQ(staged.Stages.size(), 3u);
  EXPECT_EQ(staged.Stages[0].Actions.size(), 2u);
  EXPECT_EQ(staged.Stages[1].Actions.size(), 1u);
  EXPECT_EQ(staged.StageCount, 0);
  // Each action keeps its place in the list it came from.
  EXPECT_EQ(staged.Stages[0].Positions, (std::vector<size_t>{2, 4}));
  EXPECT_EQ(staged.Stages[1].Positions, (std::vector<size_t>{3}));
  EXPECT_EQ(staged.Stages[2].Positions, (std::vector<size_t>{1}));
}

// The sink hears of each failure by the action's place in its entry's
// list, whatever stage it runs in.
TEST(StagedActions, TheSinkIsToldWhereEachFailureIs) {
  struct Sink : FailureSink {
    void Failed(size_t position, const platform::Error& error) noexcept override {
      told.emplace_back(position, error.message());
    }
    std::vector<std::pair<size_t, std::string>> told;
  } sink;
  const std::string missing = R"({"path": "/haltwatch-no-such-dir/s.sh"})";
  auto built =
      NewAction({{"ShellScript", missing, 1}, {"Print", "{}", 0}, {"ShellScript", missing, 0}});
  ASSERT_TRUE(built.ok()) << built.error().message();
  Captured captured;
  const Outcome o = built.value()->Run(true, SystemEnv(), &sink);
  captured.Take();
  EXPECT_EQ(o.failed, 2);
  const std::string error = "open /haltwatch-no-such-dir/s.sh: no such file or directory";
  EXPECT_EQ(sink.told, (std::vector<std::pair<size_t, std::string>>{{3, error}, {1, error}}));
}

TEST(NewSingleAction, ExactCaseSensitiveNames) {
  for (const char* name : {"print", "Print ", " Print", "PRINT", ""}) {
    auto r = NewSingleAction({name, "{}", 0});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              std::string("Error parsing config: Action with type ") + name + " does not exists");
  }
}

}  // namespace
}  // namespace haltwatch::actions
