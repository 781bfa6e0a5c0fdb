#include "actions/actions.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "actions/sim/sim_system.h"
#include "actions/stage_loop.h"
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

// The programs the tests run, as the simulation plays them: sleep ends after
// its argument, echo writes its arguments, false fails, the test form's
// lookup finds what the search finds; the rest end at once and well.
sim::ChildScript Mimic(const platform::Program& program) {
  sim::ChildScript c;
  const std::string base = program.name.substr(program.name.rfind('/') + 1);
  if (base == "sleep" && !program.args.empty()) {
    c.runs_for = static_cast<int64_t>(std::stod(program.args[0]) * platform::kNanosPerSecond);
  } else if (base == "false") {
    c.status = 1 << 8;
  } else if (base == "echo") {
    std::string line;
    for (const std::string& a : program.args) line += (line.empty() ? "" : " ") + a;
    c.output.push_back({0, line + "\n"});
  } else if (base == "sh" && program.args.size() == 4 && program.args[0] == "-c") {
    if (!platform::FindProgram(program.args[3], std::getenv("PATH")).ok()) c.status = 1 << 8;
  }
  return c;
}

// Scripted refusals, by program name: the first starts of `first[name]` are
// refused with its numbers in turn, every start of `always[name]` with that
// number; what starts behaves as Mimic says.
void Script(sim::System& system, std::map<std::string, std::deque<int>> first = {},
            std::map<std::string, int> always = {}) {
  system.script = [scripts = std::map<std::string, sim::StartScript>(), first,
                   always](const platform::Program& program) mutable {
    auto [it, fresh] = scripts.try_emplace(program.name);
    sim::StartScript& s = it->second;
    if (fresh) {
      s.refusals = first[program.name];
      if (auto a = always.find(program.name); a != always.end()) s.always = a->second;
    }
    s.child = Mimic(program);
    return &s;
  };
}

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
  sim::System system;
  const Outcome o = staged->Run(false, system.env());
  const std::string out = system.TakeOutput();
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
  sim::System system;
  Script(system);
  const Outcome o = staged.Run(false, system.env());
  const std::string out = system.TakeOutput();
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
       5 * platform::kNanosPerSecond},
      {"a start behind a refusal waits its turn",
       {{"/bin/echo", {EAGAIN}}},
       {},
       {"/bin/true", "/bin/echo a", "/bin/true"},
       "\na\n\n\n",
       {},
       0,
       platform::kNanosPerSecond,
       {"/bin/true", "/bin/echo", "/bin/echo", "/bin/true"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedActions staged = StageOfCommands(c.commands);
    std::string executing = "Execute Stage 1\n";
    for (const std::string& command : c.commands)
      executing += "Executing command:  " + command + "\n";
    sim::System system;
    Script(system, c.first, c.always);
    const int64_t start = system.Now();
    const Outcome o = staged.Run(false, system.env());
    const int64_t took = system.Now() - start;
    const std::string out = system.TakeOutput();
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
      EXPECT_EQ(system.TriedNames(), c.tried);
    }
    for (const auto& [name, n] : c.tries) EXPECT_EQ(system.TriesOf(name), n) << name;
    EXPECT_GE(took, c.min_nanos);
    EXPECT_LE(took, c.max_nanos);
  }
}

// While the stage starts programs it makes progress: a start that waits
// behind a refused one is not given up a minute after it first waited, only
// a minute after the last start.
TEST(StageLoop, ProgressKeepsAWaitingStartAlive) {
  StagedActions staged = StageOfCommands({"/bin/echo first", "/bin/true"});
  sim::System system;
  // About 45 s of refusals each, one after the other (the backoff tops out
  // at 1 s).
  Script(system,
         {{"/bin/echo", std::deque<int>(50, EAGAIN)}, {"/bin/true", std::deque<int>(50, EAGAIN)}});
  const int64_t start = system.Now();
  const Outcome o = staged.Run(false, system.env());
  const std::string out = system.TakeOutput();
  EXPECT_EQ(o.failed, 0) << out;
  EXPECT_GT(system.Now() - start, platform::kGiveUpNanos + 20 * platform::kNanosPerSecond);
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
    sim::System system;
    Script(system, {{"shutdown", std::deque<int>(c.refusals, EAGAIN)}}, {{"/bin/true", EAGAIN}});
    const int64_t start = system.Now();
    const Outcome o = staged.Run(false, system.env());
    const std::string out = system.TakeOutput();
    EXPECT_EQ(o.actions, 2);
    EXPECT_EQ(o.failed, 1) << out;
    EXPECT_EQ(Count(out, waiting), c.waiting_lines) << out;
    EXPECT_EQ(Count(out, "Shutdown executed...\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Error occured on Stage 1: fork/exec /bin/true: " + again + "\n"), 1u);
    EXPECT_EQ(system.TriesOf("shutdown"), c.refusals + 1);
    EXPECT_GE(system.Now() - start, c.min_nanos);
  }
}

// EMFILE with only a descendant's drained pipe left: that pipe closes when
// the descendant ends, so the start waits for it, under the minute's rule.
// The start is refused until the pipe closes.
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
    sim::System system;
    system.HoldDrainedPipe(c.close_after);
    StagedActions staged = StageOfCommands({"/bin/true"});
    const int64_t start = system.Now();
    sim::StartScript refused;
    refused.always = EMFILE;
    refused.until = platform::DeadlineAfter(start, c.close_after);
    system.script = [&](const platform::Program&) { return &refused; };
    const Outcome o = staged.Run(false, system.env());
    const std::string out = system.TakeOutput();
    EXPECT_EQ(o.failed, c.failed) << out;
    EXPECT_GE(system.Now() - start, c.min_nanos);
    EXPECT_LE(system.Now() - start, c.max_nanos);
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

// The system's spawner as where the kernel refuses pidfds: only SIGCHLD
// tells of an end.
class NoPidfdSpawner : public platform::Spawner {
 public:
  platform::Attempt Start(const platform::Program& program,
                          platform::Child* child) noexcept override {
    platform::Attempt a = platform::SystemSpawner().Start(program, child);
    if (a.started() && child->pidfd >= 0) {
      ::close(child->pidfd);
      child->pidfd = -1;
    }
    return a;
  }
  bool Reap(platform::Child* child, int* status, platform::Error* err) noexcept override {
    return platform::SystemSpawner().Reap(child, status, err);
  }
};

// Without pidfds the loop learns of each end from SIGCHLD, also of one that
// comes while it is not waiting: real children, since only the kernel's
// signal is under test.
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
  NoPidfdSpawner spawner;
  Captured captured;
  const Outcome o = staged.Run(false, EnvOf(spawner, platform::SystemClock()));
  EXPECT_EQ(captured.Take(),
            "Execute Stage 1\nExecute Stage 2\nError occured on Stage 2: exit status 1\n");
  EXPECT_EQ(o.actions, 4);
  EXPECT_EQ(o.failed, 1);
}

TEST(StageLoop, TestFormsAreChildrenOfTheLoopToo) {
  StagedActions staged = StageOfCommands({"no-such-program-here x", "/bin/true"});
  sim::System system;
  Script(system);
  const Outcome o = staged.Run(true, system.env());
  const std::string out = system.TakeOutput();
  EXPECT_EQ(o.actions, 2);
  EXPECT_EQ(o.failed, 1);
  EXPECT_EQ(system.TriesOf("/bin/sh"), 2u);
  EXPECT_EQ(Count(out, "Command no-such-program-here not found\n"), 1u);
  EXPECT_EQ(Count(out, "Error occured on Stage 1: Command no-such-program-here not found!\n"), 1u);
}

TEST(StageLoop, ManyProgramsEachGetTheirOwnOutput) {
  constexpr int kPrograms = 200;
  std::vector<std::string> commands;
  for (int i = 0; i < kPrograms; ++i) commands.push_back("echo " + std::to_string(i));
  StagedActions staged = StageOfCommands(commands);
  sim::System system;
  Script(system);
  const Outcome o = staged.Run(false, system.env());
  const std::string out = system.TakeOutput();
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
