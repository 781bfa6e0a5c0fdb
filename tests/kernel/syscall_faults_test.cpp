// One system call fails, once, in turn. haltwatch runs a configuration of
// every action type (the Shutdown alone in a later stage, a fake one that
// records its arguments) under strace, and each run makes one occurrence of
// one call that haltwatch makes after arming fail with one errno. No run may
// hang, crash or lose an action silently.
//
// What counts as lost silently. Every action leaves a trace: Print and
// Timeout their line on standard output; the Command, the script and the
// fake shutdown a line in a log of their own. An action that left no trace
// must be accounted for by an "Error occured on Stage N: ..." line of its
// stage (one each: an action has one result), and such a line means exit
// status 1, while exit 0 means that every action left its trace. One loss
// is allowed: the line of a Print or Timeout whose write to standard output
// was the failed call itself, with a real error (EINTR and EAGAIN must be
// retried or queued, never drop a line). A write error drops the message it
// hit and there is nowhere else to say so; the action ran, only its line is
// gone. An action that left its trace and reports a failure is fine (waiting
// for its end failed after it ran); one that left its trace twice is not.
//
// What counts as a hang: no end within a bound far above a run's length, or
// an end that waited for the script's descendant. The script leaves one
// behind, holding its output for seconds; the stage must end 1 s after the
// script itself, whatever call failed while its pipe was set up or read.
//
// Where the faults go. strace counts each call per task, so `when=K` fails
// the K-th call of every traced task; -b execve stops tracing a child once
// it runs its program. The faults thus stay in haltwatch's own code (its
// threads, and posix_spawn's child until its exec), never in the shell, the
// fake programs or what they run.
//
// Which calls, which K. A recording run counts, for each of haltwatch's own
// tasks, each call from the write of the armed line ("TimeOut listens") on;
// `when=` counts from the task's start, so the calls before it are added.
// Some counts follow timing (how often ppoll wakes before a child ends): an
// occurrence that does not come in a run leaves that run unharmed, and the
// run must pass all the same. The trigger's pause exists only with a
// duration: the bulk of the runs use a trigger of 0 s, and a trigger of 1 s
// covers its pause, the calls from arming to firing.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "kernel/trace.h"

namespace haltwatch::testing {
namespace {

// A run ends in well under 3 s (1 s trigger, 1 s output grace, the drop of
// queued output at exit); past this bound it counts as a hang.
constexpr double kRunSeconds = 20;

// The script leaves a descendant holding its output this long: the stage
// ends 1 s after the script itself, never waiting for it, so haltwatch is
// gone before the descendant's line reaches the log.
constexpr int kDescendantSeconds = 5;

constexpr const char* kErrnos[] = {"EINTR", "EAGAIN", "ENOMEM", "EMFILE", "ENFILE", "EIO"};

// Calls the kernel never fails in a way a program can see: futex (glibc
// aborts on errors the kernel never returns there), rt_sigreturn (an error
// would replace the registers it restores), exit and exit_group (never return).
const std::set<std::string> kNeverFail = {"futex", "rt_sigreturn", "exit", "exit_group"};

struct Action {
  const char* type;
  int stage;          // as haltwatch numbers it in "Execute Stage N"
  const char* trace;  // the line it leaves
  bool on_output;     // in standard output (else in the log)
};

const Action kActions[] = {
    {"Print", 1, "Print action fires. Message: every call", true},
    {"Timeout", 1, "Waiting 0 seconds", true},
    {"Command", 1, "mark command", false},
    {"ShellScript", 1, "script", false},
    {"Shutdown", 2, "shutdown -h now", false},
};

bool IsWrite(const std::string& call) {
  return call == "write" || call == "writev" || call == "pwrite64" || call == "pwritev" ||
         call == "pwritev2" || call == "sendmsg" || call == "sendto";
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

// A folder of its own per run: the fakes, the script, the log and the trace.
class Scene {
 public:
  explicit Scene(int trigger_seconds) {
    const std::string log = fakes_.log();
    fakes_.Add("mark", "echo \"mark $*\" >> " + log + "\necho \"$*\" says hello\n");
    const std::string script = fakes_.dir.Write(
        "s.sh",
        "echo script >> " + log + "\necho script says hello\n(/bin/sleep " +
            std::to_string(kDescendantSeconds) + "; echo descendant >> " + log + ") &\n",
        0755);
    config_ = fakes_.dir.Write(
        "c.json",
        TimeoutConfig(PrintAction("every call", 0) +
                          R"(,{"type":"Timeout","options":{"duration":0},"stage":0},)" +
                          CommandAction("mark command", 0) +
                          R"(,{"type":"ShellScript","options":{"path":)" + JsonString(script) +
                          R"(},"stage":0},{"type":"Shutdown","options":{"time":"now"},"stage":1})",
                      std::to_string(trigger_seconds)));
  }

  // Runs haltwatch under strace with `options` added; the trace goes to trace().
  RunResult Run(const std::vector<std::string>& options) const {
    std::vector<std::string> argv{"strace", "-f",  "-b", "execve", "-qq",
                                  "-s",     "256", "-o", trace()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {HaltwatchBin(), "-c", config_});
    RunOptions o = Within(kRunSeconds);
    // Nothing but our fakes: a lookup that fails must never reach a real shutdown.
    o.env["PATH"] = fakes_.bin();
    return RunProgram(argv, o);
  }

  std::string trace() const { return fakes_.dir.path() + "/trace"; }
  std::string Log() const { return ReadFile(fakes_.log()); }

 private:
  FakePrograms fakes_{{"shutdown"}};
  std::string config_;
};

// haltwatch's own tasks in a log: the first (strace's child, which runs
// haltwatch) and the threads they start.
std::set<long> OwnTasks(const std::vector<Syscall>& calls) {
  std::set<long> own;
  if (calls.empty()) return own;
  own.insert(calls.front().pid);
  for (const auto& c : calls) {
    if (own.count(c.pid) && (c.name == "clone" || c.name == "clone3") &&
        c.line.find("CLONE_THREAD") != std::string::npos) {
      own.insert(std::atol(CallResult(c).c_str()));
    }
  }
  return own;
}

// Why the run lost an action silently, hung or crashed; empty when it did
// not. `injected` is the call that failed in haltwatch's own tasks, if any;
// `faulted` tells whether any call failed at all (a spawn child's too).
std::vector<std::string> Problems(const RunResult& r, const std::string& log,
                                  const Syscall* injected, const std::string& error, bool faulted) {
  std::vector<std::string> problems;
  if (r.timed_out) {
    problems.push_back("no end within " + std::to_string(static_cast<int>(kRunSeconds)) + " s");
  } else if (r.signal != 0) {
    const char* name = sigabbrev_np(r.signal);
    problems.push_back("ended by signal " +
                       (name != nullptr ? std::string("SIG") + name : std::to_string(r.signal)));
  } else if (r.status != 0 && r.status != 1) {
    problems.push_back("exit status " + std::to_string(r.status));
  }
  if ((r.out + r.err).find("internal error") != std::string::npos) {
    problems.push_back("an internal error");
  }
  if (!r.err.empty()) problems.push_back("standard error: " + r.err);
  const std::vector<std::string> out = Lines(r.out);
  const std::vector<std::string> logged = Lines(log);
  std::map<int, std::vector<std::string>> missing;  // stage -> actions without a trace
  for (const Action& a : kActions) {
    const int n = Count(a.on_output ? out : logged, a.trace);
    if (n > 1) problems.push_back(std::string(a.type) + " ran " + std::to_string(n) + " times");
    if (n > 0) continue;
    const bool dropped = a.on_output && injected != nullptr && IsWrite(injected->name) &&
                         error != "EINTR" && error != "EAGAIN" &&
                         injected->line.find(a.trace) != std::string::npos;
    if (!dropped) missing[a.stage].push_back(a.type);
  }
  int failures = 0;
  for (int stage : {1, 2}) {
    const std::string prefix = "Error occured on Stage " + std::to_string(stage) + ": ";
    size_t reported = 0;
    for (const auto& line : out) reported += line.rfind(prefix, 0) == 0;
    failures += static_cast<int>(reported);
    if (missing[stage].size() > reported) {
      std::string names;
      for (const auto& name : missing[stage]) names += " " + name;
      problems.push_back("stage " + std::to_string(stage) + ": no trace of" + names + ", " +
                         std::to_string(reported) + " failure(s) printed");
    }
  }
  if (Count(logged, "descendant") > 0) {
    problems.push_back(
        "haltwatch ended only after the script's descendant, which holds its output");
  }
  if (failures > 0 && r.status == 0) problems.push_back("a failure was printed, exit status 0");
  if (failures == 0 && r.status == 1) problems.push_back("exit status 1, no failure printed");
  if (!faulted && (failures > 0 || r.status != 0)) {
    problems.push_back("a failure though no call failed");
  }
  return problems;
}

// A call of haltwatch's and the occurrence of it that fails.
struct Point {
  std::string call;
  long when;
  int trigger_seconds;
};

// The first write of `text` by haltwatch's first task, or calls.size().
size_t WriteOf(const std::vector<Syscall>& calls, const std::string& text) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].pid == calls.front().pid && IsWrite(calls[i].name) &&
        calls[i].line.find(text) != std::string::npos) {
      return i;
    }
  }
  return calls.size();
}

// From a recording run's log: each call of haltwatch's own tasks from the
// write of the armed line on (up to the write of `until`, when given), each
// occurrence counted from its task's start, as `when=` counts.
std::map<std::string, std::set<long>> Occurrences(const std::string& log, const char* until,
                                                  std::string* error) {
  std::map<std::string, std::set<long>> whens;
  const std::vector<Syscall> calls = ParseWholeCalls(log);
  if (calls.empty() || calls.front().name != "execve" ||
      calls.front().line.find(HaltwatchBin()) == std::string::npos) {
    *error = "the log does not begin with haltwatch's execve";
    return whens;
  }
  const size_t armed = WriteOf(calls, "TimeOut listens");
  const size_t end = until != nullptr ? WriteOf(calls, until) : calls.size();
  if (armed == calls.size() || (until != nullptr && end == calls.size())) {
    *error = "no write of the armed or the fired line";
    return whens;
  }
  const std::set<long> own = OwnTasks(calls);
  std::map<long, std::map<std::string, long>> seen;  // task -> call -> so far
  for (size_t i = 0; i < end; ++i) {
    const Syscall& c = calls[i];
    if (!own.count(c.pid)) continue;
    const long n = ++seen[c.pid][c.name];
    if (i >= armed && !kNeverFail.count(c.name)) whens[c.name].insert(n);
  }
  return whens;
}

struct Verdict {
  std::string injected;  // the call that failed in haltwatch's own code, if any
  std::vector<std::string> problems;
  std::string out;
};

Verdict RunPoint(const Point& p, const std::string& error) {
  Verdict v;
  try {
    Scene scene(p.trigger_seconds);
    const RunResult r =
        scene.Run({"-e", "trace=" + p.call + ",execve,clone,clone3", "-e",
                   "inject=" + p.call + ":error=" + error + ":when=" + std::to_string(p.when)});
    const std::vector<Syscall> calls = ParseWholeCalls(ReadFile(scene.trace()));
    const std::set<long> own = OwnTasks(calls);
    const Syscall* injected = nullptr;
    bool faulted = false;
    for (const auto& c : calls) {
      if (c.line.find("(INJECTED)") == std::string::npos) continue;
      faulted = true;
      if (injected == nullptr && own.count(c.pid)) injected = &c;
    }
    if (injected != nullptr) v.injected = injected->line;
    v.problems = Problems(r, scene.Log(), injected, error, faulted);
    v.out = r.out;
  } catch (const std::exception& e) {
    v.problems.push_back(std::string("the test could not run it: ") + e.what());
  }
  return v;
}

// A run without a fault, and its trace.
struct Recording {
  int trigger_seconds;
  RunResult run;
  std::string log;
  std::string trace;
};

Recording Record(int trigger_seconds) {
  Scene scene(trigger_seconds);
  RunResult r = scene.Run({});
  return {trigger_seconds, std::move(r), scene.Log(), ReadFile(scene.trace())};
}

bool StraceInjects() {
  return RunProgram({"strace", "-f", "-b", "execve", "-qq", "-o", "/dev/null", "-e",
                     "inject=getpid:error=EIO:when=1000", "true"})
             .status == 0;
}

TEST(SystemCallFaults, EachCallAfterArmingFailsInTurn) {
#ifdef HALTWATCH_SANITIZER
  GTEST_SKIP() << "a sanitizer's runtime makes calls of its own among haltwatch's (its "
                  "allocator maps memory) and aborts on injected errors that haltwatch handles";
#endif
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot trace and inject faults here";
  const auto start = std::chrono::steady_clock::now();

  // A trigger of 1 s for its pause, from arming to firing (these runs come
  // first, as they take longest); one of 0 s for everything after arming.
  // The two recording runs go side by side.
  auto pause = std::async(std::launch::async, Record, 1);
  const Recording fast = Record(0);
  std::vector<Point> points;
  std::map<std::string, size_t> per_call;
  for (const Recording& rec : {pause.get(), fast}) {
    const std::vector<std::string> problems = Problems(rec.run, rec.log, nullptr, "", false);
    ASSERT_TRUE(problems.empty()) << "the recording run failed: " << problems.front() << "\n"
                                  << rec.run.out;
    std::string error;
    const auto whens =
        Occurrences(rec.trace, rec.trigger_seconds == 1 ? "TimeOut fires" : nullptr, &error);
    ASSERT_TRUE(error.empty()) << error;
    for (const auto& [call, ks] : whens) {
      for (long k : ks) points.push_back({call, k, rec.trigger_seconds});
      per_call[call] += ks.size();
    }
  }

  struct Case {
    Point point;
    const char* error;
    Verdict verdict;
  };
  std::vector<Case> cases;
  for (const Point& p : points) {
    for (const char* e : kErrnos) cases.push_back({p, e, {}});
  }
  // Runs are independent (a folder each), so they go in parallel. Should
  // runs hang, the ones not started by then are given up, so that the test
  // still says which did.
  const auto give_up = start + std::chrono::seconds(60);
  std::atomic<size_t> next{0}, not_run{0};
  // A run spends most of its time idle, waiting out the output grace of the
  // script's descendant: four per core keep the cores busy.
  const unsigned workers = 4 * std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < cases.size();) {
        if (std::chrono::steady_clock::now() > give_up) {
          ++not_run;
          continue;
        }
        cases[i].verdict = RunPoint(cases[i].point, cases[i].error);
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(not_run, 0u) << "runs given up after 60 s";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  size_t landed = 0;
  std::map<std::string, size_t> landed_per_call;
  for (const Case& c : cases) {
    const bool hit = !c.verdict.injected.empty();
    landed += hit;
    landed_per_call[c.point.call] += hit;
    if (c.verdict.problems.empty()) continue;
    std::string why;
    for (const auto& p : c.verdict.problems) why += "\n  " + p;
    ADD_FAILURE() << c.point.call << " when=" << c.point.when << " error=" << c.error
                  << " (trigger " << c.point.trigger_seconds << " s):" << why << "\nfailed: "
                  << (hit ? c.verdict.injected : "nothing, the occurrence did not come")
                  << "\nstandard output:\n"
                  << c.verdict.out;
  }
  std::string calls;
  for (const auto& [call, n] : per_call) {
    calls += (calls.empty() ? "" : ", ") + call + " x" + std::to_string(n);
    // The first occurrence after arming always comes: a call none of whose
    // runs failed means the counting is wrong, and the runs tested nothing.
    EXPECT_GT(landed_per_call[call], 0u) << "no run failed " << call << " in haltwatch itself";
  }
  std::cout << "system call faults: " << cases.size() - not_run << " runs (" << landed
            << " failed a call of haltwatch's own) of " << per_call.size() << " calls, " << workers
            << " at a time, in " << seconds << " s\n  " << calls << "\n";
}

}  // namespace
}  // namespace haltwatch::testing
