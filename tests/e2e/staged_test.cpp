// Staged actions, the Print and Timeout actions and the Timeout trigger, run
// through the binary.
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

// Stage keys set the order, while the printed number is the position: keys 10, 0 and 5 run as 0,
// 5, 10 and are announced as stages 1, 2 and 3. The 64-bit extremes would expose an order computed
// by subtraction, which overflows. The two actions without a stage key share a message because
// their order within the stage is not fixed.
TEST(Stages, RunInAscendingOrderCountedByPosition) {
  struct Case {
    const char* name;
    std::string actions;
    std::string out;
  } cases[] = {
      {"10, 0, 5",
       PrintAction("ten", 10) + "," + PrintAction("zero", 0) + "," + PrintAction("five", 5),
       "Execute Stage 1\nPrint action fires. Message: zero\nExecute Stage 2\nPrint action fires. "
       "Message: five\nExecute Stage 3\nPrint action fires. Message: ten\n"},
      {"-3, 2", PrintAction("two", 2) + "," + PrintAction("minus three", -3),
       "Execute Stage 1\nPrint action fires. Message: minus three\nExecute Stage 2\nPrint action "
       "fires. Message: two\n"},
      {"64-bit extremes", PrintAction("max", INT64_MAX) + "," + PrintAction("min", INT64_MIN),
       "Execute Stage 1\nPrint action fires. Message: min\nExecute Stage 2\nPrint action fires. "
       "Message: max\n"},
      {"no actions", "", ""},
      {"no stage key: one stage",
       R"({"type":"Print","options":{"message":"a"}},{"type":"Print","options":{"message":"a"}})",
       "Execute Stage 1\nPrint action fires. Message: a\nPrint action fires. Message: a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunConfig(TimeoutConfig(c.actions));
    // kTimeoutFired is used instead of FiredByTimeout because the case with no actions prints no
    // stage line.
    EXPECT_EQ(r.out, kTimeoutFired + c.out);
    EXPECT_EQ(r.status, 0);
  }
  // An absent or null actions list fires nothing.
  for (const char* cfg : {R"([{"type":"Timeout","options":{}}])",
                          R"([{"type":"Timeout","options":{},"actions":null}])"}) {
    RunResult r = RunConfig(cfg);
    EXPECT_EQ(r.out, kTimeoutFired);
  }
}

// Stage 0 holds a two-second Timeout and a Print, stage 1 another Print. The first message must
// come while the Timeout still waits, and the second after it has ended.
TEST(Stages, ActionsOfAStageRunAtOnceAndTheNextStageWaits) {
  TempDir dir;
  const std::string cfg = dir.Write(
      "c.json", TimeoutConfig(R"({"type":"Timeout","options":{"duration":2},"stage":0},)" +
                              PrintAction("now", 0) + "," + PrintAction("later", 1)));
  Background run({HaltwatchBin(), "-c", cfg});
  ASSERT_TRUE(run.WaitForOutput("Execute Stage 1\n", 5));
  // The clock starts when the test has seen the stage line, slightly after the stage began, which
  // is why the lower bound further down is 1.95 and not 2.
  auto fired = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.WaitForOutput("Message: now\n", 1));
  // Half a second is far below the two-second wait, so a Print held up behind the Timeout would
  // fail here.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - fired).count(), 0.5);
  EXPECT_EQ(run.out().find("Execute Stage 2"), std::string::npos);
  ASSERT_TRUE(run.WaitForOutput("Execute Stage 2\n", 5));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - fired).count();
  EXPECT_GE(waited, 1.95);
  EXPECT_LT(waited, 3.0);
  RunResult r = run.Finish(5);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Waiting 2 seconds\n"), std::string::npos);
  EXPECT_NE(r.out.find("Execute Stage 2\nPrint action fires. Message: later\n"), std::string::npos);
}

// A failed action ends the run with status 1 in both forms, yet every later
// stage and entry still runs; a run without failures ends with 0.
TEST(Stages, AFailedActionFailsTheRunAfterEverythingRan) {
  const std::string failing =
      R"({"type":"Command","options":{"command":"/nonexistent/x"},"stage":1})";
  // The first entry has stage keys 0, 1, 1 and 2, announced as stages 1, 2 and 3, with both
  // failing commands in the middle one. The second entry shows that the run goes on to later
  // entries.
  const std::string config =
      R"([{"type":"Timeout","options":{},"actions":[)" + PrintAction("first", 0) + "," + failing +
      "," + failing + "," + PrintAction("after", 2) +
      R"(]},{"type":"Timeout","options":{},"actions":[)" + PrintAction("next entry", 0) + "]}]";
  for (bool test : {false, true}) {
    SCOPED_TRACE(test ? "-t" : "real");
    RunResult r =
        RunConfig(config, test ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
    // The test form looks the command up without starting it, so its wording differs from the real
    // form's. Both name stage 2, the position of key 1.
    const std::string error =
        test ? "Error occured on Stage 2: Command /nonexistent/x not found!\n"
             : "Error occured on Stage 2: fork/exec /nonexistent/x: no such file or directory\n";
    const size_t first = r.out.find(error);
    ASSERT_NE(first, std::string::npos) << r.out;
    // Searching again past the first match proves that both commands of the stage were reported,
    // so one failure did not hide the other.
    EXPECT_NE(r.out.find(error, first + 1), std::string::npos) << r.out;
    // The text stops at "fire" to match both "fires." and "fire test.".
    EXPECT_NE(r.out.find("Execute Stage 3\nPrint action fire"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Message: next entry\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
  }
  RunResult r = RunConfig(TimeoutConfig(PrintAction("fine", 0)), {"-t"});
  EXPECT_EQ(r.out, FiredByTimeout("Print action fire test. Message: fine\n"));
  EXPECT_EQ(r.status, 0);
}

TEST(Stages, LowestStageBuildErrorWins) {
  // Stage 1 has an unknown type, stage 0 rejected options: the stage 0 error is reported.
  RunResult r = RunConfig(TimeoutConfig(
      R"({"type":"Nope","options":{},"stage":1},{"type":"Print","options":{"message":5},"stage":0})"));
  // The stage 0 error wins although its action is second in the list.
  EXPECT_EQ(r.out, "Error during config parsing: option message could not be parsed.\n");
  EXPECT_EQ(r.status, 1);
  r = RunConfig(
      TimeoutConfig(R"({"type":"Print","stage":3},{"type":"Nope","options":{},"stage":-1})"));
  EXPECT_EQ(r.out, "Error parsing config: Action with type Nope does not exists\n");
  // Trigger options are checked before any action entry.
  r = RunConfig(R"([{"type":"Timeout","options":{"duration":"1"},"actions":[{"type":"Nope"}]}])");
  // The duration is a string, and this error is reported although the action's type is unknown
  // too.
  EXPECT_EQ(r.out,
            "type error at $.duration: expected a whole number in the signed 64-bit range, found "
            "JSON string\n");
}

TEST(PrintAndTimeout, RealAndTestForms) {
  struct Case {
    std::string action;
    std::string out;       // without -t
    std::string test_out;  // with -t
  } cases[] = {
      {R"({"type":"Print","options":{}})", "Print action fires. Message: \n",
       "Print action fire test. Message: \n"},
      {R"({"type":"Print","options":null})", "Print action fires. Message: \n",
       "Print action fire test. Message: \n"},
      {R"({"type":"Print","options":{"MESSAGE":"%d %s \\n\u00e9"}})",
       "Print action fires. Message: %d %s \\n\xc3\xa9\n",
       "Print action fire test. Message: %d %s \\n\xc3\xa9\n"},
      {R"({"type":"Print","options":{"Message":"a","message":"b"}})",
       "Print action fires. Message: b\n", "Print action fire test. Message: b\n"},
      {R"({"type":"Timeout","options":{}})", "Waiting 0 seconds\n", "Waiting 0 seconds\n"},
      {R"({"type":"Timeout","options":{"duration":-5}})", "Waiting -5 seconds\n",
       "Waiting -5 seconds\n"},
      {R"({"type":"Timeout","options":{"DURATION":1}})", "Waiting 1 seconds\n",
       "Waiting 1 seconds\n"},
  };
  for (const auto& c : cases) {
    RunResult r = RunConfig(TimeoutConfig(c.action));
    EXPECT_EQ(r.out, FiredByTimeout(c.out)) << c.action;
    EXPECT_EQ(r.status, 0);
    r = RunConfig(TimeoutConfig(c.action), {"-t"});
    EXPECT_EQ(r.out, FiredByTimeout(c.test_out)) << c.action;
    EXPECT_EQ(r.status, 0);
  }
  // The test form of Timeout waits the full time too.
  RunResult r = RunConfig(TimeoutConfig(R"({"type":"Timeout","options":{"duration":1}})"), {"-t"});
  // The bound leaves 0.05 seconds for timer slack.
  EXPECT_GE(r.seconds, 0.95);
}

// The trigger prints the duration it took from the options. An unknown key such as "seconds" is
// ignored and leaves 0, and a negative value is printed but fires without a wait.
TEST(TimeoutTrigger, LinesAndWait) {
  struct Case {
    std::string options;
    std::string out;
    // The run must take at least this long and less than 1.5 seconds more, so for -3 it must end
    // within 1.5 seconds.
    double min_seconds;
  } cases[] = {
      {"{}", "TimeOut listens\n0\nTimeOut fires\n", 0},
      {"null", "TimeOut listens\n0\nTimeOut fires\n", 0},
      {R"({"duration":-3})", "TimeOut listens\n-3\nTimeOut fires\n", 0},
      {R"({"seconds":5})", "TimeOut listens\n0\nTimeOut fires\n", 0},
      {R"({"Duration":2})", "TimeOut listens\n2\nTimeOut fires\n", 1.95},
      {R"({"dUrAtIoN":1})", "TimeOut listens\n1\nTimeOut fires\n", 0.95},
  };
  for (const auto& c : cases) {
    RunResult r = RunConfig(R"([{"type":"Timeout","options":)" + c.options + "}]");
    EXPECT_EQ(r.out, c.out) << c.options;
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.seconds, c.min_seconds) << c.options;
    EXPECT_LT(r.seconds, c.min_seconds + 1.5) << c.options;
  }
  // An options member with no value is a syntax error of the file.
  RunResult r = RunConfig(R"([{"type":"Timeout","options":}])");
  // Columns count from 1: the colon after "options" is the 29th character and the brace the 30th.
  EXPECT_EQ(r.out, "syntax error at line 1, column 30: unexpected '}', expected a value\n");
  EXPECT_EQ(r.status, 1);
}

// Seconds beyond the 64-bit nanosecond range must not wrap around and fire at once.
TEST(TimeoutTrigger, HugeDurationsWaitInsteadOfWrapping) {
  // A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds, so 9223372037 is the
  // first whole second beyond it. The largest 64-bit value times 10^9 would wrap to minus one
  // second, which looks like a wait already over.
  for (const char* seconds : {"9223372036854775807", "9223372037"}) {
    TempDir dir;
    Background run({HaltwatchBin(), "-c",
                    dir.Write("c.json", R"([{"type":"Timeout","options":{"duration":)" +
                                            std::string(seconds) + "}}]")});
    ASSERT_TRUE(run.WaitForOutput(std::string(seconds) + "\n", 5));
    // The wait is expected to run out: 1.5 seconds without the line shows that the trigger did not
    // fire at once.
    EXPECT_FALSE(run.WaitForOutput("TimeOut fires", 1.5)) << seconds;
  }
  TempDir dir;
  // The same limit applies to the Timeout action, where a wrapped wait would let stage 2 start.
  Background run(
      {HaltwatchBin(), "-c",
       dir.Write("c.json",
                 TimeoutConfig(R"({"type":"Timeout","options":{"duration":9223372036854775807}},)" +
                               PrintAction("never", 1)))});
  ASSERT_TRUE(run.WaitForOutput("Waiting 9223372036854775807 seconds\n", 5));
  EXPECT_FALSE(run.WaitForOutput("Execute Stage 2", 1.5));
}

// Callers use this to lower their action counts, as ThreadSanitizer slows a program down
// considerably.
bool UnderThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  // For compilers that do not define the macro, the variable being set is taken as the sign, even
  // if its value is empty.
  return std::getenv("TSAN_OPTIONS") != nullptr;
#endif
}

// Many actions in one stage: all of them run and every line arrives whole.
std::string ManyPrints(int n) {
  std::string actions;
  for (int i = 0; i < n; ++i) {
    if (i) actions += ",";
    // The index makes each message different, so that ExpectAllPrinted can tell a lost line from a
    // repeated one.
    actions += PrintAction("message number " + std::to_string(i) + " of a long stage", 0);
  }
  return TimeoutConfig(actions);
}

// Three trigger lines and the stage line come before the messages, hence n + 4 lines: 2004 for
// 2000 actions.
void ExpectAllPrinted(const RunResult& r, int n) {
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(n + 4));
  EXPECT_EQ(lines[3], "Execute Stage 1");
  // Actions of one stage may print in any order, so the lines are compared as a set. A repeated
  // line would leave it smaller than n.
  std::set<std::string> seen(lines.begin() + 4, lines.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (!seen.count("Print action fires. Message: message number " + std::to_string(i) +
                    " of a long stage")) {
      ADD_FAILURE() << "missing or broken line for action " << i;
      // Stopping at the first bad line avoids thousands of failure messages for one cause.
      return;
    }
  }
}

TEST(Stages, TenThousandActionsInOneStage) {
  const int n = UnderThreadSanitizer() ? 2000 : 10000;
  RunResult r = RunConfig(ManyPrints(n));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ExpectAllPrinted(r, n);
}

// A tasks limit of 1: haltwatch is the one task of its group, and no thread
// can start beside it. A stage of Prints needs none.
TEST(Stages, EveryActionRunsWhenNoOtherTaskCanStart) {
#ifdef HALTWATCH_SANITIZER
  GTEST_SKIP() << "a sanitizer's runtime starts tasks of its own (the leak check at exit does)";
#endif
  TasksLimit limit("test", 1);
  // A non-empty reason means the limit could not be set up here, so the test is skipped rather
  // than failed.
  if (!limit.why_not().empty()) GTEST_SKIP() << limit.why_not();
  const int n = UnderThreadSanitizer() ? 1000 : 3000;
  TempDir dir;
  std::string cfg = dir.Write("c.json", ManyPrints(n));
  // exec makes haltwatch take over the shell's task. Without it the shell would hold the one place
  // in the group and could not start haltwatch.
  RunResult r = limit.Run("exec \"$1\" -c \"$2\"", {HaltwatchBin(), cfg});
  EXPECT_EQ(r.status, 0);
  // A std::thread that cannot start throws std::system_error, which ends the process with an abort
  // signal if nothing catches it.
  EXPECT_EQ(r.signal, 0);
  ExpectAllPrinted(r, n);
}

}  // namespace
}  // namespace haltwatch::testing
