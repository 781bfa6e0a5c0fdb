// Fuzzes the stage loop (RunStage) in the simulated system: random stages of
// 1 to 200 actions of every type, in the real or the test form, whose
// children end after any time with any status, write any output, leave a
// descendant holding their pipe, or are refused their start, while standard
// output stalls and resumes. After each run it checks that each action has
// exactly one result and the right one, none before its program was over;
// that the stage ended only once every action was done; that pending starts
// went in list order and none was given up before its rule; that every
// "Still waiting" line names a refusal of that program's own and comes no
// more often than allowed; and that every message came out whole and in its
// action's order.
//
// Input: a header byte (bit 0: the test form; bits 1-2: stalls of standard
// output, two bytes each: from and length in 100 ms), then one action after
// another (see Decode); missing bytes read as 0. fuzz/stage_seeds.py writes
// the seeds.
#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/sim/sim_system.h"
#include "actions/stage_loop.h"
#include "fuzz/fuzz_util.h"
#include "platform/drain.h"
#include "platform/file.h"
#include "platform/process.h"

namespace haltwatch::fuzz {
namespace {

constexpr size_t kMaxActions = 200;
constexpr int64_t kMs = platform::kNanosPerMilli;
constexpr const char* kScript = "/bin/true";  // an executable file; never run
constexpr const char* kMissing = "/haltwatch-no-such-dir/s.sh";
constexpr int kShortages[] = {EAGAIN, EMFILE, ENFILE, ENOMEM};
constexpr int kPermanent[] = {ENOENT, EACCES, ENOEXEC, EPERM};

// STAGE_FUZZ_SHOW set: each run's output on standard error.
bool show = false;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

enum class Type { kPrint, kTimeout, kCommand, kShellScript, kShutdown };

// One action as planned, and what became of it.
struct Planned {
  Type type = Type::kPrint;
  std::string options;
  std::string name;     // a Command's program
  bool odd = false;     // a Command of white space only, a missing script
  int64_t seconds = 0;  // a Timeout's
  sim::StartScript start;

  // What the loop was asked: the step's kind, and when.
  actions::Step::Kind kind = actions::Step::Kind::kDone;
  const platform::Program* program = nullptr;
  bool keep_trying = false;
  int64_t begun = 0;
  int64_t wait_end = 0;
  // What happened to its starts.
  bool started = false;
  bool failed_start = false;  // for good
  int last_refused = 0;
  std::set<int> refusals;
  int64_t pending_end = platform::kNever;
  // Its result.
  int ends = 0;  // calls of Ended
  bool has_result = false;
  platform::Error result;
  int told = 0;  // calls of the sink
};

class Checker;

// An action of the registry, watched: what it asks of the loop and how it
// ends go to the checker.
class Watched : public actions::Action {
 public:
  Watched(Checker* checker, size_t i, std::unique_ptr<actions::Action> inner)
      : checker_(checker), i_(i), inner_(std::move(inner)) {}
  platform::Result<std::unique_ptr<actions::Action>> Create(
      const config::ActionConfig& c) const override {
    return inner_->Create(c);
  }
  actions::Step DryExecute() override;
  actions::Step Execute() override;
  platform::Error Ended(bool test_run, platform::ProgramEnd end) override;

 private:
  Checker* checker_;
  size_t i_;
  std::unique_ptr<actions::Action> inner_;
};

class Checker : public actions::FailureSink {
 public:
  Checker(std::vector<Planned>& plan, sim::System& sim, bool test_run)
      : plan_(plan), sim_(sim), test_run_(test_run), opened_(sim.Now()) {}

  actions::Step Begun(size_t i, actions::Step step) {
    Planned& p = plan_[i];
    p.kind = step.kind;
    p.begun = sim_.Now();
    if (step.kind == actions::Step::Kind::kDone) {
      p.has_result = true;
      p.result = step.result;
    } else if (step.kind == actions::Step::Kind::kWait) {
      p.wait_end = platform::DeadlineAfter(p.begun, step.nanos);
    } else {
      p.program = step.program;
      p.keep_trying = step.keep_trying;
      by_program_[step.program] = i;
    }
    return step;
  }

  // A start is tried: the sim asks for its script.
  sim::StartScript* Trying(const platform::Program& program) {
    CatchUp(sim_.tries().size() - 1);
    auto it = by_program_.find(&program);
    FUZZ_CHECK(it != by_program_.end(), "a start of a program no action asked for");
    const size_t j = it->second;
    FUZZ_CHECK(Pending(j), "a start tried for an action that is not pending: " + std::to_string(j));
    for (size_t i = 0; i < j; ++i) {
      FUZZ_CHECK(!Pending(i), "action " + std::to_string(j) + " tried before the earlier pending " +
                                  std::to_string(i));
    }
    return &plan_[j].start;
  }

  // The loop is done with action i's program: before its Ended.
  void Ending(size_t i) {
    CatchUp(sim_.tries().size());
    Planned& p = plan_[i];
    FUZZ_CHECK(p.kind == actions::Step::Kind::kRun, "Ended for an action that ran no program");
    FUZZ_CHECK(++p.ends == 1, "Ended twice for action " + std::to_string(i));
    const int64_t now = sim_.Now();
    if (p.pending_end == platform::kNever) p.pending_end = now;
    if (p.started) {
      const sim::System::SimChild* c = sim_.ChildOf(p.program);
      FUZZ_CHECK(c != nullptr && sim_.Over(*c),
                 "a result before its program was over: action " + std::to_string(i));
      return;
    }
    if (p.failed_start) return;
    // Given up.
    const int e = p.last_refused;
    FUZZ_CHECK(e != 0, "an action given up that was never refused: " + std::to_string(i));
    // A program started earlier in the same pass holds descriptors too.
    size_t holding = 0;
    for (const Planned& q : plan_) {
      if (q.started && q.ends == 0) ++holding;
    }
    if (e == EMFILE) {
      FUZZ_CHECK(holding == 0, "EMFILE given up while a program of the stage holds descriptors");
      if (!platform::Draining()) return;
    } else {
      FUZZ_CHECK(!p.keep_trying, "a start that keeps trying given up for a shortage");
    }
    const int64_t waited = now - std::max(p.begun, last_start_);
    FUZZ_CHECK(waited >= platform::kGiveUpNanos,
               "action " + std::to_string(i) + " given up after " + std::to_string(waited / kMs) +
                   " ms without a start");
  }

  void Ended(size_t i, const platform::Error& result) {
    Planned& p = plan_[i];
    p.has_result = true;
    p.result = result;
    const platform::Error end = EndOf(p);
    platform::Error want = end;
    if (test_run_ && end) want = platform::Error("Command " + p.name + " not found!");
    if (test_run_ && !end) want = {};
    FUZZ_CHECK(result == want, "action " + std::to_string(i) + " ended with \"" + result.message() +
                                   "\", not \"" + want.message() + "\"");
  }

  void Failed(size_t position, const platform::Error& error) noexcept override {
    FUZZ_CHECK(position >= 1 && position <= plan_.size(), "the sink told of no action");
    Planned& p = plan_[position - 1];
    FUZZ_CHECK(++p.told == 1, "the sink told twice of action " + std::to_string(position - 1));
    FUZZ_CHECK(p.has_result && p.result && p.result == error,
               "the sink told of a failure the action did not have: " + error.message());
  }

  // How the program part of p came out.
  platform::Error EndOf(const Planned& p) const {
    if (p.started) {
      const sim::System::SimChild* c = sim_.ChildOf(p.program);
      if (c->script.wait_fails) return platform::Error(sim::kWaitError);
      return platform::WaitStatusError(c->script.status);
    }
    const int e = p.failed_start ? p.start.fails : p.last_refused;
    return platform::StartError(*p.program, e);
  }

  void CatchUp(size_t upto) {
    const auto& tries = sim_.tries();
    for (; seen_ < upto; ++seen_) {
      const sim::System::Try& t = tries[seen_];
      Planned& p = plan_[by_program_.at(t.program)];
      if (t.started) {
        p.started = true;
        p.pending_end = t.at;
        last_start_ = std::max(last_start_, t.at);
      } else if (t.refused != 0) {
        p.last_refused = t.refused;
        p.refusals.insert(t.refused);
      } else {
        p.failed_start = true;
      }
    }
  }

  int64_t opened() const { return opened_; }

 private:
  bool Pending(size_t i) const {
    const Planned& p = plan_[i];
    return p.kind == actions::Step::Kind::kRun && p.program != nullptr && !p.started &&
           !p.failed_start && p.ends == 0;
  }

  std::vector<Planned>& plan_;
  sim::System& sim_;
  const bool test_run_;
  const int64_t opened_;
  std::map<const platform::Program*, size_t> by_program_;
  size_t seen_ = 0;
  int64_t last_start_ = opened_;
};

actions::Step Watched::DryExecute() { return checker_->Begun(i_, inner_->DryExecute()); }
actions::Step Watched::Execute() { return checker_->Begun(i_, inner_->Execute()); }
platform::Error Watched::Ended(bool test_run, platform::ProgramEnd end) {
  checker_->Ending(i_);
  platform::Error result = inner_->Ended(test_run, std::move(end));
  checker_->Ended(i_, result);
  return result;
}

std::string Filler(size_t i, size_t k, size_t size) {
  std::string bytes = "[" + std::to_string(i) + "." + std::to_string(k) + "]";
  for (size_t n = 0; bytes.size() < size; ++n)
    bytes.push_back(static_cast<char>('a' + (n + i) % 26));
  return bytes;
}

// A program's behaviour: refusals, running time, status, output, descendant.
sim::StartScript DecodeStart(Bytes& in, size_t i, bool keep_trying, int64_t now) {
  sim::StartScript s;
  const uint8_t r = in.Next();
  for (int k = 0; k < (r & 7); ++k) s.refusals.push_back(kShortages[in.Next() % 4]);
  if (r & 8) {
    s.always = kShortages[in.Next() % 4];
    const uint8_t until = in.Next();
    // One that keeps trying would wait for ever.
    if (until != 0 || keep_trying) s.until = now + (until == 0 ? 256 : until) * 500 * kMs;
  }
  if (r & 16) s.fails = kPermanent[in.Next() % 4];
  const int64_t l = in.Next();
  s.child.runs_for = l * l * kMs;
  const uint8_t status = in.Next();
  if (status == 255) {
    s.child.wait_fails = true;
  } else if (status >= 192) {
    s.child.status = (1 + status % 31) | (status & 1 ? 0x80 : 0);
  } else if (status >= 128) {
    s.child.status = (status - 127) << 8;
  }
  const uint8_t o = in.Next();
  const size_t chunks = o & 7;
  const size_t size_class = o >> 3;
  const size_t size = size_class == 31 ? 100000 : size_class * size_class * 8;
  for (size_t k = 0; k < chunks; ++k) {
    const int64_t at = s.child.runs_for / 255 * in.Next();
    s.child.output.push_back({at, Filler(i, k, size)});
  }
  const uint8_t d = in.Next();
  s.child.descendant = d & 1;
  const int64_t h = (d >> 1) & 63;
  s.child.holds_for = h == 63 ? platform::kNever : h * h * 10 * kMs;
  if (d & 128) s.child.late.push_back({(h % 9) * 100 * kMs, Filler(i, 99, 100)});
  return s;
}

// One action: a type byte, then what the type needs.
Planned Decode(Bytes& in, size_t i, int64_t now) {
  Planned p;
  const uint8_t t = in.Next();
  p.type = static_cast<Type>(t % 5);
  const unsigned sub = t / 5;
  switch (p.type) {
    case Type::kPrint:
      p.options = R"({"message":"p)" + std::to_string(i) + R"("})";
      return p;
    case Type::kTimeout: {
      const uint8_t d = in.Next();
      p.seconds = d < 200 ? d % 100 : d < 250 ? 0 : -(d - 249);
      p.options = R"({"duration":)" + std::to_string(p.seconds) + "}";
      return p;
    }
    case Type::kCommand:
      p.odd = sub % 16 == 15;
      p.name = "hw-sim-c" + std::to_string(i);
      p.options = p.odd ? R"({"command":"\t"})"
                        : R"({"command":")" + p.name + " x" + std::to_string(i) + R"("})";
      break;
    case Type::kShellScript:
      p.odd = sub % 8 == 7;
      p.options = std::string(R"({"path":")") + (p.odd ? kMissing : kScript) + R"("})";
      break;
    case Type::kShutdown:
      p.options = R"({"time":"now"})";
      break;
  }
  p.start = DecodeStart(in, i, p.type == Type::kShutdown, now);
  return p;
}

std::string Err(const std::string& message) {
  return "Error occured on Stage 1: " + message + "\n";
}

// The messages action p prints, in order; *at_begin: the first is printed
// when it begins.
std::vector<std::string> Messages(const Planned& p, const Checker& checker, const sim::System& sim,
                                  bool test_run, size_t i, bool* at_begin) {
  *at_begin = true;
  const std::string n = std::to_string(i);
  const auto program_part = [&](std::vector<std::string> out) {
    const platform::Error end = checker.EndOf(p);
    if (end) {
      out.push_back(end.message() + "\n");
      out.push_back(Err(end.message()));
    } else {
      const sim::System::SimChild* c = sim.ChildOf(p.program);
      out.push_back(c->written + "\n");
    }
    return out;
  };
  const std::string failed = "Test executing Shellscript Failed.\n";
  switch (p.type) {
    case Type::kPrint:
      return {(test_run ? "Print action fire test. Message: p" : "Print action fires. Message: p") +
              n + "\n"};
    case Type::kTimeout:
      return {"Waiting " + std::to_string(p.seconds) + " seconds\n"};
    case Type::kCommand: {
      if (p.odd && test_run) {
        return {"Test Executing Command:\n\t\n", "Error during argument parsing of command '\t'\n",
                "Command is empty\n", Err("Command is empty")};
      }
      if (p.odd) return {"Executing command:  \t\n", Err("Command is empty")};
      const std::string command = p.name + " x" + n;
      if (!test_run) return program_part({"Executing command:  " + command + "\n"});
      std::vector<std::string> out = {"Test Executing Command:\n" + command + "\n"};
      if (checker.EndOf(p)) {
        out.push_back("Command " + p.name + " not found\n");
        out.push_back(Err("Command " + p.name + " not found!"));
      }
      return out;
    }
    case Type::kShellScript: {
      const std::string path = p.odd ? kMissing : kScript;
      if (test_run) {
        if (!p.odd) return {"Test Executing ShellScript:\n" + path + "\n"};
        return {"Test Executing ShellScript:\n" + path + "\n", failed,
                Err("open " + path + ": no such file or directory")};
      }
      if (p.odd) return {failed, failed, Err("File is not executable: " + path)};
      *at_begin = false;
      return program_part({});
    }
    case Type::kShutdown:
      if (test_run) return {"shutdown -h now\n", "Test Shutdown executed...\n"};
      *at_begin = false;
      if (const platform::Error end = checker.EndOf(p)) {
        return {"Failed to initiate shutdown: " + end.message() + "\n", Err(end.message())};
      }
      return {"Shutdown executed...\n"};
  }
  return {};
}

// How many "Still waiting" lines p may have caused.
size_t WaitingAllowed(const Planned& p) {
  if (p.refusals.empty() || p.pending_end == platform::kNever) return 0;
  const int64_t waited = p.pending_end - p.begun;
  if (waited < platform::kTellWaitingNanos) return 0;
  if (!p.keep_trying) return 1;
  return 1 + static_cast<size_t>((waited - platform::kTellWaitingNanos) /
                                 platform::kRetellWaitingNanos);
}

// The output is the actions' messages interleaved, each whole, each
// action's in its order, the first ones of those that print when they begin
// in list order; beside them only "Still waiting" lines that their programs
// may have caused.
void CheckOutput(const std::string& out, const std::vector<Planned>& plan, const Checker& checker,
                 const sim::System& sim, bool test_run) {
  struct Queue {
    std::vector<std::string> messages;
    size_t next = 0;
    bool at_begin = false;
  };
  std::vector<Queue> queues(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    queues[i].messages = Messages(plan[i], checker, sim, test_run, i, &queues[i].at_begin);
  }
  // "Still waiting" lines by program path: how many may come, and naming
  // which reasons.
  std::map<std::string, size_t> allowed;
  std::map<std::string, std::set<std::string>> reasons;
  for (const Planned& p : plan) {
    if (p.refusals.empty()) continue;
    const std::string path = platform::ProgramPath(*p.program);
    allowed[path] += WaitingAllowed(p);
    for (int e : p.refusals) reasons[path].insert(platform::ErrnoText(e));
  }
  const std::string waiting = "Still waiting to start ";
  size_t last_begin = 0;
  bool any_begin = false;
  for (size_t at = 0; at < out.size();) {
    if (out.compare(at, waiting.size(), waiting) == 0) {
      const size_t end = out.find('\n', at);
      FUZZ_CHECK(end != std::string::npos, "a Still waiting line cut short");
      const std::string line = out.substr(at + waiting.size(), end - at - waiting.size());
      const size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string::npos, "a Still waiting line without a reason: " + line);
      const std::string path = line.substr(0, colon);
      FUZZ_CHECK(allowed[path] > 0, "a Still waiting line too many: " + line);
      --allowed[path];
      FUZZ_CHECK(reasons[path].count(line.substr(colon + 2)) == 1,
                 "a Still waiting line naming a refusal its program never got: " + line);
      at = end + 1;
      continue;
    }
    // The action whose next message is here; of several, one with the
    // fewest left (equal messages come before equal ends).
    size_t best = plan.size();
    for (size_t i = 0; i < plan.size(); ++i) {
      const Queue& q = queues[i];
      if (q.next == q.messages.size()) continue;
      if (out.compare(at, q.messages[q.next].size(), q.messages[q.next]) != 0) continue;
      if (best == plan.size() ||
          q.messages.size() - q.next < queues[best].messages.size() - queues[best].next) {
        best = i;
      }
    }
    FUZZ_CHECK(best != plan.size(), "no action's next message at byte " + std::to_string(at) +
                                        ": " + Escape(out.substr(at, 120)));
    Queue& q = queues[best];
    if (q.next == 0 && q.at_begin) {
      FUZZ_CHECK(!any_begin || best > last_begin, "actions began out of list order");
      any_begin = true;
      last_begin = best;
    }
    at += q.messages[q.next].size();
    ++q.next;
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    FUZZ_CHECK(queues[i].next == queues[i].messages.size(),
               "action " + std::to_string(i) +
                   " is missing message: " + Escape(queues[i].messages[queues[i].next]));
  }
}

void RunOne(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const uint8_t header = in.Next();
  const bool test_run = header & 1;
  sim::System sim;
  for (int k = 0; k < ((header >> 1) & 3); ++k) {
    const int64_t from = in.Next() * 100 * kMs;
    sim.StallOutput(from, (in.Next() + 1) * 100 * kMs);
  }
  std::vector<Planned> plan;
  do {
    plan.push_back(Decode(in, plan.size(), sim.Now()));
  } while (!in.empty() && plan.size() < kMaxActions);

  Checker checker(plan, sim, test_run);
  sim.script = [&](const platform::Program& program) { return checker.Trying(program); };
  std::vector<std::unique_ptr<actions::Action>> stage;
  std::vector<size_t> positions;
  static const char* const kTypes[] = {"Print", "Timeout", "Command", "ShellScript", "Shutdown"};
  for (size_t i = 0; i < plan.size(); ++i) {
    auto built =
        actions::NewSingleAction({kTypes[static_cast<int>(plan[i].type)], plan[i].options, 0});
    FUZZ_CHECK(built.ok(), built.ok() ? "" : built.error().message());
    stage.push_back(std::make_unique<Watched>(&checker, i, std::move(built).value()));
    positions.push_back(i + 1);
  }

  const actions::Outcome o = actions::RunStage(stage, test_run, 1, sim.env(), &positions, &checker);
  const int64_t ended = sim.Now();
  const std::string out = sim.TakeOutput();
  checker.CatchUp(sim.tries().size());
  if (show) {
    std::fprintf(stderr, "%zu actions, %s form, %.3f s:\n%s--\n", plan.size(),
                 test_run ? "test" : "real", static_cast<double>(ended - checker.opened()) / 1e9,
                 out.c_str());
  }

  // Each action has exactly one result, and the stage ended after them all.
  FUZZ_CHECK(o.actions == static_cast<int64_t>(plan.size()),
             "actions counted: " + std::to_string(o.actions));
  int64_t failed = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const Planned& p = plan[i];
    const std::string which = "action " + std::to_string(i);
    switch (p.kind) {
      case actions::Step::Kind::kDone:
        break;
      case actions::Step::Kind::kWait:
        FUZZ_CHECK(ended >= p.wait_end, which + ": the stage ended before its wait");
        break;
      case actions::Step::Kind::kRun:
        FUZZ_CHECK(p.ends == 1, which + ": its program's end never came");
        break;
    }
    if (p.has_result && p.result) {
      ++failed;
      FUZZ_CHECK(p.told == 1, which + ": its failure never reached the sink");
    }
  }
  FUZZ_CHECK(o.failed == failed,
             "failures counted: " + std::to_string(o.failed) + ", not " + std::to_string(failed));
  for (const sim::System::SimChild& c : sim.children()) {
    FUZZ_CHECK(c.reaped <= ended && sim.Over(c), "the stage ended before a program was over");
    // A reaped child freed a task slot (and its descriptors): a start that
    // waited then gets its try at once.
    bool waiting = false;
    for (const Planned& p : plan) {
      waiting |= p.kind == actions::Step::Kind::kRun && p.begun < c.reaped &&
                 p.pending_end >= c.reaped && p.pending_end != platform::kNever;
    }
    bool tried = false;
    for (const sim::System::Try& t : sim.tries()) tried |= t.at == c.reaped;
    FUZZ_CHECK(!waiting || tried, "a child was reaped and no waiting start was tried");
  }
  CheckOutput(out, plan, checker, sim, test_run);
  sim.Finish();
  FUZZ_CHECK(!platform::Draining(), "a drained pipe outlived its run");
}

}  // namespace
}  // namespace haltwatch::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  haltwatch::platform::RaiseDescriptorLimit();
  haltwatch::fuzz::show = std::getenv("STAGE_FUZZ_SHOW") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  haltwatch::fuzz::RunOne(data, size);
  return 0;
}
