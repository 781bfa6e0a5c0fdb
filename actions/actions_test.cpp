#include "actions/actions.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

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

// How many times each form of the test actions ran.
struct Runs {
  std::atomic<int> real{0};
  std::atomic<int> dry{0};
};

// A test action: counts which form ran, then reports, fails or throws.
class Probe : public Action {
 public:
  enum class Mode { kOk, kFail, kThrow, kThrowOther };
  Probe(ActionResultChan c, Mode mode, Runs* runs) : c_(c), mode_(mode), runs_(runs) {}

  platform::Result<std::unique_ptr<Action>> Create(const config::ActionConfig&,
                                                   ActionResultChan) const override {
    return platform::Error("unused");
  }
  void DryExecute() override {
    ++runs_->dry;
    Report();
  }
  void Execute() override {
    ++runs_->real;
    Report();
  }

 private:
  void Report() {
    switch (mode_) {
      case Mode::kOk:
        c_->Send({});
        break;
      case Mode::kFail:
        c_->Send(platform::Error("it failed"));
        break;
      case Mode::kThrow:
        throw std::runtime_error("boom");
      case Mode::kThrowOther:
        throw 42;
    }
  }

  ActionResultChan c_;
  Mode mode_;
  Runs* runs_;
};

std::unique_ptr<StagedActions> Build(const std::vector<std::vector<Probe::Mode>>& stages,
                                     Runs* runs) {
  auto staged = std::make_unique<StagedActions>();
  staged->ActionChan = std::make_unique<platform::Channel<platform::Error>>();
  for (const auto& modes : stages) {
    Stage stage;
    for (auto m : modes)
      stage.Actions.push_back(std::make_unique<Probe>(staged->ActionChan.get(), m, runs));
    staged->Stages.push_back(std::move(stage));
  }
  return staged;
}

TEST(StagedActions, AnExceptionBecomesThatActionsResult) {
  Runs runs;
  auto staged = Build({{Probe::Mode::kThrow, Probe::Mode::kOk, Probe::Mode::kThrowOther},
                       {Probe::Mode::kFail, Probe::Mode::kFail}},
                      &runs);
  ::testing::internal::CaptureStdout();
  staged->Execute();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(runs.real, 5);
  EXPECT_EQ(runs.dry, 0);
  // Results arrive in any order; count the lines of each kind.
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Execute Stage 1\n"), 1u);
  EXPECT_EQ(count("Error occured on Stage 1: action failed: boom\n"), 1u);
  EXPECT_EQ(count("Error occured on Stage 1: action failed: unknown exception\n"), 1u);
  EXPECT_EQ(count("Error occured on Stage 2: it failed\n"), 2u);
  EXPECT_LT(out.find("Execute Stage 1"), out.find("Execute Stage 2"));
  EXPECT_LT(out.rfind("Stage 1:"), out.find("Execute Stage 2"));
}

// Sends a long error text made beforehand: only the stage's error line
// needs new memory for it.
class LongFailure : public Action {
 public:
  explicit LongFailure(ActionResultChan c) : c_(c), text_(1 << 20, 'x') {}
  platform::Result<std::unique_ptr<Action>> Create(const config::ActionConfig&,
                                                   ActionResultChan) const override {
    return platform::Error("unused");
  }
  void DryExecute() override { Execute(); }
  void Execute() override { c_->Send(platform::Error(std::move(text_))); }

 private:
  ActionResultChan c_;
  std::string text_;
};

TEST(StagedActions, NoMemoryForTheErrorLineLosesNoStage) {
#ifdef HALTWATCH_SANITIZER
  GTEST_SKIP() << "a sanitizer's allocator cannot be made to fail here";
#else
  Runs runs;
  auto staged = Build({{Probe::Mode::kOk}, {Probe::Mode::kOk}}, &runs);
  staged->Stages[0].Actions.push_back(std::make_unique<LongFailure>(staged->ActionChan.get()));
  ::testing::internal::CaptureStdout();
  fail_from = 1 << 20;
  EXPECT_NO_THROW(staged->Execute());
  fail_from = SIZE_MAX;
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(runs.real, 2);
  EXPECT_EQ(out,
            "Execute Stage 1\nError occured on Stage 1: (error text lost: out of memory)\n"
            "Execute Stage 2\n");
#endif
}

TEST(StagedActions, StageCountSkipsLeadingStages) {
  Runs runs;
  auto staged = Build({{Probe::Mode::kOk}, {Probe::Mode::kOk}, {Probe::Mode::kOk}}, &runs);
  staged->StageCount = 2;
  ::testing::internal::CaptureStdout();
  staged->DryExecute();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Execute Stage 3\n");
  EXPECT_EQ(runs.dry, 1);
  EXPECT_EQ(runs.real, 0);
}

TEST(StagedActions, FireFollowsTestRun) {
  for (const bool test_run : {true, false}) {
    SCOPED_TRACE(test_run ? "TestRun" : "real run");
    Runs runs;
    auto staged = Build({{Probe::Mode::kOk}}, &runs);
    TestRun = test_run;
    ::testing::internal::CaptureStdout();
    Fire(*staged);
    const std::string out = ::testing::internal::GetCapturedStdout();
    TestRun = false;
    EXPECT_EQ(out, "Execute Stage 1\n");
    EXPECT_EQ(runs.dry, test_run ? 1 : 0);
    EXPECT_EQ(runs.real, test_run ? 0 : 1);
  }
}

TEST(NewAction, GroupsBySortedStage) {
  std::vector<config::ActionConfig> entries = {
      {"Print", "{}", 10}, {"Print", "{}", 0}, {"Timeout", "{}", 5}, {"Print", "{}", 0}};
  auto built = NewAction(entries);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto* staged = dynamic_cast<StagedActions*>(built.value().get());
  ASSERT_NE(staged, nullptr);
  ASSERT_EQ(staged->Stages.size(), 3u);
  EXPECT_EQ(staged->Stages[0].Actions.size(), 2u);
  EXPECT_EQ(staged->Stages[1].Actions.size(), 1u);
  EXPECT_EQ(staged->StageCount, 0);
}

TEST(NewSingleAction, ExactCaseSensitiveNames) {
  platform::Channel<platform::Error> c;
  for (const char* name : {"print", "Print ", " Print", "PRINT", ""}) {
    auto r = NewSingleAction({name, "{}", 0}, &c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              std::string("Error parsing config: Action with type ") + name + " does not exists");
  }
}

}  // namespace
}  // namespace haltwatch::actions
