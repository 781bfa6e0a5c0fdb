// The Shutdown action run through the binary. The search path holds only a
// folder of ours, so the machine's own shutdown can never be reached.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

class ShutdownTest : public ::testing::Test {
 protected:
  // A fake shutdown that records its arguments, one per line in brackets,
  // then runs `tail`. Only shell built-ins: PATH holds nothing else.
  void FakeShutdown(const std::string& tail = "") {
    fakes_.Add("shutdown",
               "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > "
               "\"$HALTWATCH_SHUTDOWN_RECORD\"\necho to-stdout\necho to-stderr >&2\n" +
                   tail);
  }

  RunResult Run(const std::string& actions, bool testRun) {
    RunOptions o;
    o.env["PATH"] = bin_;
    o.env["HALTWATCH_SHUTDOWN_RECORD"] = record_;
    return RunActions(actions, testRun, o);
  }

  std::string Recorded() const {
    return std::filesystem::exists(record_) ? ReadFile(record_) : "(not started)";
  }

  FakePrograms fakes_;
  const TempDir& dir_ = fakes_.dir;
  const std::string bin_ = fakes_.bin();
  const std::string record_ = dir_.path() + "/record";
};

TEST_F(ShutdownTest, PassesTheTimeUnchanged) {
  FakeShutdown();
  struct Case {
    std::string options;
    std::string time;  // as the test form prints it
  } cases[] = {
      {R"({"time":"+5"})", "+5"},
      {R"({"time":"22:30"})", "22:30"},
      {R"({"time":"now"})", "now"},
      {R"({"time":" odd value; $(x) "})", " odd value; $(x) "},
      {R"({"TIME":"+1"})", "+1"},
      // No time means now, the default the reference gives.
      {R"({"time":""})", "now"},
      {R"({"time":null})", "now"},
      {R"({})", "now"},
      {"null", "now"},
      {R"({"time":" "})", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string action = R"({"type":"Shutdown","options":)" + c.options + "}";
    std::filesystem::remove(record_);
    ExpectFiredByTimeout(Run(action, false), "Shutdown executed...\n");
    EXPECT_EQ(Recorded(), "[-h]\n[" + c.time + "]\n");
    std::filesystem::remove(record_);
    ExpectFiredByTimeout(Run(action, true),
                         "shutdown -h " + c.time + "\nTest Shutdown executed...\n");
    EXPECT_EQ(Recorded(), "(not started)");
  }
}

TEST_F(ShutdownTest, AFailedShutdownIsPrintedAndReported) {
  struct Case {
    const char* name;
    bool install;
    std::string tail;
    std::string error;
  } cases[] = {
      {"exit status 1", true, "exit 1\n", "exit status 1"},
      {"killed", true, "kill -KILL $$\n", "signal: killed"},
      {"terminated", true, "kill -TERM $$\n", "signal: terminated"},
      {"not on PATH", false, "", "exec: \"shutdown\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin_ + "/shutdown");
    if (c.install) FakeShutdown(c.tail);
    ExpectFiredByTimeout(Run(R"({"type":"Shutdown","options":{"time":"+5"}})", false),
                         "Failed to initiate shutdown: " + c.error +
                             "\nError occured on Stage 1: " + c.error + "\n");
  }
  // Not executable: skipped by the search, so not found either.
  fakes_.Add("shutdown", "exit 0\n", 0644);
  const std::string notFound = "exec: \"shutdown\": executable file not found in $PATH";
  ExpectFiredByTimeout(Run(R"({"type":"Shutdown","options":{"time":"+5"}})", false),
                       "Failed to initiate shutdown: " + notFound +
                           "\nError occured on Stage 1: " + notFound + "\n");
}

TEST_F(ShutdownTest, ALaterStageRunsAfterTheShutdownProgramEnded) {
  FakeShutdown("exit 1\n");
  RunResult r = Run(R"({"type":"Shutdown","options":{"time":"+5"},"stage":0},)"
                    R"({"type":"Print","options":{"message":"after"},"stage":1})",
                    false);
  ExpectFiredByTimeout(
      r,
      "Failed to initiate shutdown: exit status 1\nError occured on Stage 1: exit status 1\n"
      "Execute Stage 2\nPrint action fires. Message: after\n");
}

TEST_F(ShutdownTest, TheProgramSeesOnlyTheStandardDescriptorsAndNullStreams) {
  // The shell's own streams first (read from a subshell, so that no
  // redirection of its own is in the way), then what a program it starts sees.
  fakes_.Add("shutdown",
             "s=$(/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
             "printf '%s\\n' \"$s\" > \"$HALTWATCH_SHUTDOWN_RECORD.streams\"\n"
             "exec /bin/ls -l /proc/self/fd > \"$HALTWATCH_SHUTDOWN_RECORD\"\n",
             0755);
  const std::string cfg =
      dir_.Write("c.json", TimeoutConfig(R"({"type":"Shutdown","options":{}})"));
  RunOptions o;
  o.env["PATH"] = bin_;
  o.env["HALTWATCH_SHUTDOWN_RECORD"] = record_;
  RunResult r = RunProgram(
      {"/bin/sh", "-c", "exec 7<\"$1\" 9<\"$1\"; exec \"$0\" -c \"$1\"", HaltwatchBin(), cfg}, o);
  ExpectFiredByTimeout(r, "Shutdown executed...\n");
  std::vector<std::string> fds;
  for (const std::string& line : Lines(Recorded())) {
    if (line.rfind("total", 0) == 0) continue;
    size_t arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    size_t name = line.rfind(' ', arrow - 1) + 1;
    fds.push_back(line.substr(name, arrow - name) + " " + line.substr(arrow + 4));
  }
  ASSERT_EQ(fds.size(), 4u) << Recorded();
  EXPECT_EQ(fds[0], "0 /dev/null");
  EXPECT_EQ(fds[1], "1 " + record_);
  EXPECT_EQ(fds[2], "2 /dev/null");
  EXPECT_EQ(fds[3].substr(0, 2), "3 ");  // ls's own reading of the folder
  EXPECT_EQ(ReadFile(record_ + ".streams"), "/dev/null\n/dev/null\n/dev/null\n");
}

}  // namespace
}  // namespace haltwatch::testing
