#include "actions/stage_loop.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "actions/start_queue.h"
#include "platform/background.h"
#include "platform/drain.h"
#include "platform/file.h"
#include "platform/output.h"
#include "platform/program_run.h"

namespace haltwatch::actions {
namespace {

struct Slot {
  Action* action = nullptr;
  int64_t wait_end = platform::kNever;  // a running wait
  const platform::Program* program = nullptr;
  std::optional<platform::ProgramRun> run;  // a running program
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

// Which state a slot is in is where it is: in active_ (a wait or a program
// running), in the start queue (pending), or in neither (done).
class StageLoop : private StartQueue::Starter {
 public:
  StageLoop(std::vector<Slot>& slots, bool test_run, const char* position, const platform::Env& env,
            FailureSink* sink)
      : slots_(slots),
        test_run_(test_run),
        position_(position),
        spawner_(env.spawner),
        clock_(env.clock),
        notifier_(env.notifier),
        sink_(sink),
        queue_(*this) {
    // All the memory the loop needs, before any action begins: once one has,
    // nothing may leave the loop.
    active_.reserve(slots.size());
    queue_.Reserve(slots.size());
    fds_.reserve(2 * slots.size() + 16);
  }

  Outcome Run() noexcept {
    now_ = clock_.Now();
    queue_.Open(now_);
    drains_closed_ = platform::DrainsClosed();
    // Begin: every action at once, in list order.
    for (size_t i = 0; i < slots_.size(); ++i) Begin(i);
    std::vector<pollfd>& fds = fds_;
    for (;;) {
      now_ = clock_.Now();
      queue_.Serve(now_, Holding());
      // Collect the waits, completing what is over.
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
      if (queue_.HasFreed()) continue;
      if (active_.empty() && queue_.empty()) break;
      // Wait.
      deadline = std::min(deadline, queue_.Deadline(Holding()));
      const size_t own = fds.size();
      platform::AddBackgroundPolls(&fds, now_);
      if (const int64_t wake = platform::BackgroundWakeIn(now_); wake >= 0) {
        deadline = std::min(deadline, platform::DeadlineAfter(now_, wake));
      }
      clock_.Poll(fds.data(), fds.size(), deadline);
      now_ = clock_.Now();
      // Serve what the wait said.
      for (size_t i : active_) {
        Slot& s = slots_[i];
        if (!s.run) continue;
        const bool was_reaped = s.run->Reaped();
        s.run->Serve(fds, spawner_, now_);
        // Its task slot is free.
        if (!was_reaped && s.run->Reaped()) queue_.Freed(1);
      }
      platform::ServeBackground(fds.data() + own, fds.size() - own, now_);
      // A drained pipe that closed freed a descriptor.
      const uint64_t closed = platform::DrainsClosed();
      queue_.Freed(static_cast<size_t>(closed - drains_closed_));
      drains_closed_ = closed;
    }
    return outcome_;
  }

 private:
  StartQueue::Holders Holding() const { return {holders_, platform::Draining()}; }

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
        queue_.Begin(i, step.keep_trying, now_, Holding());
        return;
    }
  }

  StartQueue::Try TryStart(size_t i, int* refused) noexcept override {
    Slot& s = slots_[i];
    platform::Child child;
    platform::Attempt a = spawner_.Start(*s.program, &child);
    if (a.started()) {
      s.run.emplace(child, &budget_);
      ++holders_;
      active_.push_back(i);
      return StartQueue::Try::kStarted;
    }
    if (a.error) {
      End(i, platform::ProgramEnd{std::move(a.error), {}});
      return StartQueue::Try::kFinished;
    }
    *refused = a.refused;
    return StartQueue::Try::kRefused;
  }

  void GiveUp(size_t i, int refused) noexcept override {
    End(i, platform::ProgramEnd{RefusalError(*slots_[i].program, refused), {}});
  }

  void TellWaiting(size_t i, int refused) noexcept override {
    try {
      const std::string line = "Still waiting to start " +
                               platform::ProgramPath(*slots_[i].program) + ": " +
                               platform::ErrnoText(refused);
      platform::PrintLine(line);
      notifier_.Status(line);
    } catch (...) {
    }
  }

  void Complete(size_t i) noexcept {
    Slot& s = slots_[i];
    // A pipe closed here (not handed to the drain) is a descriptor freed.
    if (s.run->PipeClosed()) queue_.Freed(1);
    platform::ProgramEnd end = s.run->TakeEnd();
    s.run.reset();
    --holders_;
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
  platform::Notifier& notifier_;
  FailureSink* const sink_;
  Outcome outcome_;
  int64_t now_ = 0;
  std::vector<size_t> active_;     // running: a wait or a program
  StartQueue queue_;               // pending: refused, in list order
  size_t holders_ = 0;             // running programs, which hold descriptors
  uint64_t drains_closed_ = 0;     // platform::DrainsClosed() as of the last look
  platform::OutputBudget budget_;  // what the stage's programs may keep of their output
  std::vector<pollfd> fds_;
};

}  // namespace

Outcome RunStage(const std::vector<std::unique_ptr<Action>>& actions, bool test_run,
                 size_t position, const platform::Env& env, const std::vector<size_t>* positions,
                 FailureSink* sink) noexcept {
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
    loop.emplace(slots, test_run, text, env, sink);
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
      single.emplace(one, test_run, text, env, sink);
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
