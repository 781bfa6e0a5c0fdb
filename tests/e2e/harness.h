// Helpers for black-box tests: run the built haltwatch binary (or any
// program) the way a user would and capture standard output, standard error
// and exit status; and what several test files say alike: configurations,
// fake programs, and the texts haltwatch prints for them.
#ifndef HALTWATCH_TESTS_E2E_HARNESS_H_
#define HALTWATCH_TESTS_E2E_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace haltwatch::testing {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  double seconds = 0;  // wall time from start to end
};

struct RunOptions {
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  std::string cwd;         // empty: the test's own working directory
  std::string stdin_data;  // written to the child's standard input
  double timeout_seconds = 60;
};

// Options that only bound the run to `seconds`.
RunOptions Within(double seconds);

// Runs argv[0] (searched on PATH when it has no slash) and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// The path of the built haltwatch binary.
std::string HaltwatchBin();

// Runs haltwatch with `args` (the program name is added).
RunResult RunHaltwatch(const std::vector<std::string>& args, const RunOptions& options = {});

// A program started in the background whose output can be watched as it
// comes, for tests that need timing.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Background();  // kills the process group if still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until standard output holds `text`; returns false after the timeout.
  bool WaitForOutput(const std::string& text, double timeout_seconds);
  // Waits for the end (killing it after the timeout) and returns everything.
  RunResult Finish(double timeout_seconds);
  const std::string& out() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  void Pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::chrono::steady_clock::time_point start_;
};

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the folder with `mode`; returns its path.
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Splits `text` into lines, dropping the line ends.
std::vector<std::string> Lines(const std::string& text);

// `text` as a JSON string literal: quotes, backslashes and control bytes
// escaped, every other byte (invalid UTF-8 too) as it is.
std::string JsonString(const std::string& text);

// The root of a pids cgroup (v1 or v2) we may create groups in, or "".
std::string PidsCgroupRoot();

// A pids cgroup of its own whose tasks limit is `max`, removed at the end.
class TasksLimit {
 public:
  TasksLimit(const std::string& name, int max);
  ~TasksLimit();
  TasksLimit(const TasksLimit&) = delete;
  TasksLimit& operator=(const TasksLimit&) = delete;

  // Why there is no group, for GTEST_SKIP; empty when there is one.
  const std::string& why_not() const { return why_not_; }
  // Runs `command` with /bin/sh inside the group, `args` as "$1" and on.
  RunResult Run(const std::string& command, const std::vector<std::string>& args,
                const RunOptions& options = {}) const;
  // pids.events: its "max" line counts the refused forks.
  std::string Events() const;
  // The group's folder, empty when there is none.
  const std::string& group() const { return group_; }

 private:
  std::string group_;
  std::string why_not_;
};

// The committed reference, docs/configuration.md: what `haltwatch -d` prints,
// byte for byte.
std::string ConfigurationMd();

// A folder of fake programs, to put first on PATH.
class FakePrograms {
 public:
  // Each of `recorders` appends its name and arguments to log().
  explicit FakePrograms(const std::vector<std::string>& recorders = {});

  // A /bin/sh script `name` that runs `body`; returns its path.
  std::string Add(const std::string& name, const std::string& body, int mode = 0755) const;
  std::string bin() const { return dir.path() + "/bin"; }
  std::string log() const { return dir.path() + "/calls.log"; }
  // bin() first, then the system's folders.
  std::string path() const { return bin() + ":/usr/sbin:/usr/bin:/sbin:/bin"; }

  TempDir dir;  // bin/ and the log, and room for a test's own files
};

// ----------------------------------------------------------- configurations

// A trigger entry of `type` with raw `options` text (no options member when
// empty) and a raw `actions` text.
std::string Entry(const std::string& type, const std::string& options,
                  const std::string& actions = "[]");

// A configuration of that one entry.
std::string TriggerConfig(const std::string& type, const std::string& options,
                          const std::string& actions = "[]");

// A configuration of one Timeout trigger of `duration` seconds around
// `actions` (the inside of a JSON array).
std::string TimeoutConfig(const std::string& actions, const std::string& duration = "0");

// Action entries, without a stage member when `stage` is empty.
std::string PrintAction(const std::string& message, std::optional<int64_t> stage = {});
std::string CommandAction(const std::string& command, std::optional<int64_t> stage = {});

// A configuration of one `type` trigger with raw `options` around a Print
// action whose message is "gone", and what that action prints when it fires.
std::string GoneConfig(const std::string& type, const std::string& options);
inline constexpr char kGonePrinted[] = "Execute Stage 1\nPrint action fires. Message: gone\n";

// Writes `config` to a file of its own and runs haltwatch with `args` and
// -c FILE.
RunResult RunConfig(const std::string& config, std::vector<std::string> args = {},
                    const RunOptions& options = {});

// Runs haltwatch (with -t when `test_run`) on TimeoutConfig(actions).
RunResult RunActions(const std::string& actions, bool test_run, const RunOptions& options = {});

// ------------------------------------------------------------------ outputs

// What a type prints when a value its options need is missing or unusable.
std::string OptionError(const std::string& option);
// Shutdown's own line before the reader's error on its options.
inline constexpr char kShutdownOptionsFailed[] = "Parsing Shutdown options failed.\n";

// What a Timeout trigger of 0 seconds prints as it fires.
inline constexpr char kTimeoutFired[] = "TimeOut listens\n0\nTimeOut fires\n";
// Those lines, then the first stage's `stage` lines.
std::string FiredByTimeout(const std::string& stage);
// Expects exactly that output, nothing on standard error, and status 1 when
// the stage reports a failed action (0 otherwise).
void ExpectFiredByTimeout(const RunResult& r, const std::string& stage);

}  // namespace haltwatch::testing

#endif  // HALTWATCH_TESTS_E2E_HARNESS_H_
