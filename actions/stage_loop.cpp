#include "actions/stage_loop.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "platform/background.h"
#include "platform/drain.h"
#include "platform/file.h"
#include "platform/notify.h"
#include "platform/output.h"
#include "platform/program_run.h"

namespace haltwatch::actions {
namespace {

constexpr int64_t kFirstBackoffNanos = 10 * 1000000;

enum class State { kPending, kRunning, kDone };

struct Slot {
  Action* action = nullptr;
  State state = State::kRunning;
  int64_t wait_end = platform::kNever;  // a running wait
  const platform::Program* program = nullptr;
  std::optional<platform::ProgramRun> run;  // a running program
  bool keep_trying = false;                 // never given up for a curable shortage
  int refused = 0;                          // pending: the last refusal
  int64_t refused_since = 0;                // pending: since when
  int64_t next_tell = platform::kNever;     // pending: when "Still waiting..." is due
  size_t place = 0;                         // in the entry's list, for the sink
};

// The refusal that stands, with the text of a start that failed.
platform::Error RefusalError(const platform::Program& program, int errnum) noexcept {
  try {
    return platform::StartError(program, errnum);
  } catch (...) {
    return platform::Error("start refused");  // short enough to need no memory
  }
}

platform::Error Failure(const char* what) noexcept {
  try {
    return platform::Error(std::string("action failed: ") + what);
  } catch (...) {
    return platform::Error("action failed");  // short enough to need no memory
  }
}

// The stage's line for an action whose run could not even begin.
void LostForMemory(const char* position) noexcept {
  char line[96];
  std::snprintf(line, sizeof line, "Error occured on Stage %s: (error text lost: out of memory)\n",
                position);
  platform::Print(std::string_view(line));
}

class StageLoop {
 public:
  StageLoop(std::vector<Slot>& slots, bool test_run, const char* position,
            platform::Spawner& spawner, platform::Clock& clock, FailureSink* sink)
      : slots_(slots),
        test_run_(test_run),
        position_(position),
        spawner_(spawner),
        clock_(clock),
        sink_(sink) {
    // All the memory the loop needs, before any action begins: once one has,
    // nothing may leave the loop.
    active_.reserve(slots.size());
    pending_.reserve(slots.size());
    fds_.reserve(2 * slots.size() + 16);
  }

  Outcome Run() noexcept {
    now_ = clock_.Now();
    last_start_ = now_;
    drains_closed_ = platform::DrainsClosed();
    for (size_t i = 0; i < slots_.size(); ++i) Begin(i);
    std::vector<pollfd>& fds = fds_;
    for (;;) {
      now_ = clock_.Now();
      if (now_ >= next_try_) {
        TryPending(Retry::kUntilRefused);
      } else if (freed_ > 0) {
        TryPending(Retry::kAsFreed);
      } else if (now_ >= pending_due_) {
        TryPending(Retry::kNone);
      }
      int64_t deadline = platform::kNever;
      fds.clear();
      size_t kept = 0;
      for (size_t i : active_) {
        Slot& s = slots_[i];
        if (s.run) {
          s.run->Expire(now_);
          if (s.run->Done()) {
            Complete(i);
            continue;
          }
          s.run->AddPolls(&fds);
          deadline = std::min(deadline, s.run->Deadline());
        } else if (now_ >= s.wait_end) {
          Finish(i, {});
          continue;
        } else {
          deadline = std::min(deadline, s.wait_end);
        }
        active_[kept++] = i;
      }
      active_.resize(kept);
      // Something ended: the pending starts get their try before any wait.
      if (pending_head_ == pending_.size()) freed_ = 0;
      if (freed_ > 0) continue;
      if (active_.empty() && pending_head_ == pending_.size()) break;
      pending_due_ = PendingDeadline();
      deadline = std::min(deadline, pending_due_);
      const size_t own = fds.size();
      platform::AddBackgroundPolls(&fds);
      if (const int64_t wake = platform::BackgroundWakeIn(); wake >= 0) {
        deadline = std::min(deadline, platform::DeadlineAfter(now_, wake));
      }
      clock_.Poll(fds.data(), fds.size(), deadline);
      now_ = clock_.Now();
      for (size_t i : active_) {
        Slot& s = slots_[i];
        if (!s.run) continue;
        const bool was_reaped = s.run->Reaped();
        s.run->Serve(fds, spawner_, now_);
        if (!was_reaped && s.run->Reaped()) ++freed_;
      }
      platform::ServeBackground(fds.data() + own, fds.size() - own);
      // A drained pipe that closed freed a descriptor too.
      const uint64_t closed = platform::DrainsClosed();
      freed_ += static_cast<size_t>(closed - drains_closed_);
      drains_closed_ = closed;
    }
    return outcome_;
  }

 private:
  void Begin(size_t i) noexcept {
    Slot& s = slots_[i];
    Step step;
    try {
      step = test_run_ ? s.action->DryExecute() : s.action->Execute();
    } catch (const std::exception& e) {
      Finish(i, Failure(e.what()));
      return;
    } catch (...) {
      Finish(i, Failure("unknown exception"));
      return;
    }
    switch (step.kind) {
      case Step::Kind::kDone:
        Finish(i, std::move(step.result));
        return;
      case Step::Kind::kWait:
        if (step.nanos <= 0) {
          Finish(i, {});
          return;
        }
        s.wait_end = platform::DeadlineAfter(now_, step.nanos);
        active_.push_back(i);
        return;
      case Step::Kind::kRun:
        s.program = step.program;
        s.keep_trying = step.keep_trying;
        // Behind a refusal: a try now would only take the slot that the
        // first one waits for.
        if (pending_head_ < pending_.size()) {
          s.state = State::kPending;
          s.refused = slots_[pending_[pending_head_]].refused;
          s.refused_since = now_;
          s.next_tell = platform::DeadlineAfter(now_, kTellWaitingNanos);
          pending_.push_back(i);
          return;
        }
        if (TryStart(i) == Try::kRefused) pending_.push_back(i);
        return;
    }
  }

  enum class Try { kStarted, kFinished, kRefused };

  // Tries to start slot i's program: started, finished (the start failed
  // for good, or the refusal stands), or refused and waiting.
  Try TryStart(size_t i) noexcept {
    Slot& s = slots_[i];
    platform::Child child;
    platform::Attempt a = spawner_.Start(*s.program, &child);
    if (a.started()) {
      s.state = State::kRunning;
      s.run.emplace(child, &budget_);
      ++holders_;
      active_.push_back(i);
      last_start_ = now_;
      return Try::kStarted;
    }
    if (a.error) {
      End(i, platform::ProgramEnd{std::move(a.error), {}});
      return Try::kFinished;
    }
    if (s.state != State::kPending) {
      s.state = State::kPending;
      s.refused_since = now_;
      s.next_tell = platform::DeadlineAfter(now_, kTellWaitingNanos);
    }
    s.refused = a.refused;
    if (GivesUp(s)) {
      End(i, platform::ProgramEnd{RefusalError(*s.program, a.refused), {}});
      return Try::kFinished;
    }
    // Others may free what was refused: look again later, less often the
    // longer it lasts. Our own ends are counted in freed_.
    if (a.refused != EMFILE) {
      next_try_ = platform::DeadlineAfter(now_, backoff_);
      backoff_ = std::min(2 * backoff_, kMaxBackoffNanos);
    }
    return Try::kRefused;
  }

  // Only our own descriptors cure EMFILE: while the stage's programs hold
  // some it waits for them, and with neither those nor drained pipes it never
  // passes. The others may pass as other processes end: until the stage has
  // started nothing for a minute, or for as long as we run for an action that
  // keeps trying.
  bool GivesUp(const Slot& s) const {
    if (s.refused == EMFILE) {
      if (holders_ > 0) return false;
      if (!platform::Draining()) return true;
    }
    if (s.keep_trying) return false;
    return now_ - std::max(s.refused_since, last_start_) >= kGiveUpNanos;
  }

  // Whether GivesUp may come true with time alone.
  bool MayExpire(const Slot& s) const {
    if (s.keep_trying) return false;
    return s.refused != EMFILE || (holders_ == 0 && platform::Draining());
  }

  enum class Retry {
    kNone,          // only give up and tell
    kAsFreed,       // one start for each of our children that ended
    kUntilRefused,  // the backoff is up: others may have freed any number
  };

  // Tries the pending starts in list order, as `retry` allows; then gives up
  // those that waited too long, and tells of those that wait long.
  void TryPending(Retry retry) noexcept {
    if (retry != Retry::kNone) {
      if (retry == Retry::kUntilRefused) next_try_ = platform::kNever;
      while (pending_head_ < pending_.size() && (retry == Retry::kUntilRefused || freed_ > 0)) {
        const Try t = TryStart(pending_[pending_head_]);
        if (t == Try::kRefused) break;
        if (t == Try::kStarted && retry == Retry::kAsFreed) --freed_;
        ++pending_head_;
      }
      freed_ = 0;
    }
    size_t kept = pending_head_;
    for (size_t k = pending_head_; k < pending_.size(); ++k) {
      const size_t i = pending_[k];
      Slot& s = slots_[i];
      if ((k > pending_head_ || retry == Retry::kNone) && GivesUp(s)) {
        End(i, platform::ProgramEnd{RefusalError(*s.program, s.refused), {}});
        continue;
      }
      if (now_ >= s.next_tell) {
        // Once; an action that keeps trying says so again every minute.
        s.next_tell =
            s.keep_trying ? platform::DeadlineAfter(now_, kRetellWaitingNanos) : platform::kNever;
        TellWaiting(s);
      }
      pending_[kept++] = i;
    }
    pending_.resize(kept);
    if (pending_head_ == pending_.size()) {
      pending_.clear();
      pending_head_ = 0;
      next_try_ = platform::kNever;
      backoff_ = kFirstBackoffNanos;
    }
    if (pending_head_ < pending_.size() && next_try_ == platform::kNever &&
        slots_[pending_[pending_head_]].refused != EMFILE) {
      next_try_ = platform::DeadlineAfter(now_, backoff_);
    }
  }

  // When the pending starts next need a look: a retry, a give-up, news.
  int64_t PendingDeadline() const {
    if (pending_head_ == pending_.size()) return platform::kNever;
    int64_t deadline = next_try_;
    for (size_t k = pending_head_; k < pending_.size(); ++k) {
      const Slot& s = slots_[pending_[k]];
      deadline = std::min(deadline, s.next_tell);
      if (MayExpire(s)) {
        deadline = std::min(deadline, std::max(s.refused_since, last_start_) + kGiveUpNanos);
      }
    }
    return deadline;
  }

  void TellWaiting(const Slot& s) noexcept {
    try {
      const std::string line = "Still waiting to start " + platform::ProgramPath(*s.program) +
                               ": " + platform::ErrnoText(s.refused);
      platform::PrintLine(line);
      platform::NotifyStatus(line);
    } catch (...) {
    }
  }

  void Complete(size_t i) noexcept {
    Slot& s = slots_[i];
    platform::ProgramEnd end = s.run->TakeEnd();
    s.run.reset();
    --holders_;
    ++freed_;  // its descriptors at least
    End(i, std::move(end));
  }

  // The program's part is over: the action turns it into its result.
  void End(size_t i, platform::ProgramEnd end) noexcept {
    platform::Error result;
    try {
      result = slots_[i].action->Ended(test_run_, std::move(end));
    } catch (const std::exception& e) {
      result = Failure(e.what());
    } catch (...) {
      result = Failure("unknown exception");
    }
    Finish(i, std::move(result));
  }

  // The one place an action's result is recorded.
  void Finish(size_t i, platform::Error result) noexcept {
    Slot& s = slots_[i];
    s.state = State::kDone;
    ++outcome_.actions;
    if (!result) return;
    ++outcome_.failed;
    try {
      platform::PrintLine("Error occured on Stage " + std::string(position_) + ": " +
                          result.message());
    } catch (...) {
      // No memory for the line: a fixed one, built where no allocation is needed.
      LostForMemory(position_);
    }
    if (sink_ != nullptr) sink_->Failed(s.place, result);
  }

  std::vector<Slot>& slots_;
  const bool test_run_;
  const char* position_;
  platform::Spawner& spawner_;
  platform::Clock& clock_;
  FailureSink* const sink_;
  Outcome outcome_;
  int64_t now_ = 0;
  std::vector<size_t> active_;   // running: a wait or a program
  std::vector<size_t> pending_;  // from pending_head_ on: refused, in list order
  size_t pending_head_ = 0;
  size_t holders_ = 0;  // running programs, which hold descriptors
  int64_t last_start_ = 0;
  int64_t next_try_ = platform::kNever;
  int64_t pending_due_ = platform::kNever;  // PendingDeadline() as of the last wait
  int64_t backoff_ = kFirstBackoffNanos;
  size_t freed_ = 0;               // our children reaped and pipes closed since the last try
  uint64_t drains_closed_ = 0;     // platform::DrainsClosed() as of the last look
  platform::OutputBudget budget_;  // what the stage's programs may keep of their output
  std::vector<pollfd> fds_;
};

}  // namespace

Outcome RunStage(const std::vector<std::unique_ptr<Action>>& actions, bool test_run,
                 size_t position, platform::Spawner& spawner, platform::Clock& clock,
                 const std::vector<size_t>* positions, FailureSink* sink) noexcept {
  const auto place = [&](size_t i) { return positions != nullptr ? (*positions)[i] : 0; };
  char text[24];
  std::snprintf(text, sizeof text, "%zu", position);
  platform::ReserveOutput(2 * actions.size() + 8);
  std::vector<Slot> slots;
  std::optional<StageLoop> loop;
  try {
    slots.resize(actions.size());
    for (size_t i = 0; i < actions.size(); ++i) {
      slots[i].action = actions[i].get();
      slots[i].place = place(i);
    }
    loop.emplace(slots, test_run, text, spawner, clock, sink);
  } catch (...) {
    loop.reset();
  }
  if (loop) return loop->Run();
  // No memory for the whole stage at once: its actions run one after another,
  // each in a loop of its own, so that none is lost.
  Outcome total;
  for (size_t i = 0; i < actions.size(); ++i) {
    std::vector<Slot> one;
    std::optional<StageLoop> single;
    try {
      one.resize(1);
      one[0].action = actions[i].get();
      one[0].place = place(i);
      single.emplace(one, test_run, text, spawner, clock, sink);
    } catch (...) {
      single.reset();
    }
    if (!single) {
      ++total.actions;
      ++total.failed;
      LostForMemory(text);
      continue;
    }
    const Outcome o = single->Run();
    total.actions += o.actions;
    total.failed += o.failed;
  }
  return total;
}

}  // namespace haltwatch::actions
