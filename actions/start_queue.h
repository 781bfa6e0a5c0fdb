// The starts of one stage that were refused for a shortage and wait for
// another try, and the rules for when each is tried again, told of and given
// up. The stage loop (actions/stage_loop.h) owns one and makes the starts.
//
// Order: entries wait in list order and a freed slot goes to the first; a
// start that comes while others wait queues behind them untried (a try would
// only take what the first waits for).
//
// Tries: one start for each slot that one of the stage's own programs freed
// (Freed), and after a backoff from 10 ms doubling to 1 s a probe that tries
// from the first until one is refused (not while the first was refused
// EMFILE and a program of the stage holds descriptors: its end tells).
//
// Telling: an entry that has been refused itself says so with its own last
// refusal ("Still waiting to start PROGRAM: REASON") once it has waited 10 s;
// once, or every minute for one that keeps trying (the Shutdown).
//
// Giving up, only an entry that has been refused itself: EMFILE never while
// a program of the stage holds descriptors, and at once when neither such a
// program nor a drained pipe (platform/drain.h) does; otherwise, and for
// EMFILE with only drained pipes left, once the stage has gone 60 s without
// a start since the entry began to wait; never for an entry that keeps
// trying.
#ifndef HALTWATCH_ACTIONS_START_QUEUE_H_
#define HALTWATCH_ACTIONS_START_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/clock.h"

namespace haltwatch::actions {

class StartQueue {
 public:
  enum class Try { kStarted, kFinished, kRefused };

  // What the queue asks of the loop that owns it.
  class Starter {
   public:
    virtual ~Starter() = default;
    // Tries to start slot's program: started, finished for good (its result
    // recorded), or refused with the error number in *refused.
    virtual Try TryStart(size_t slot, int* refused) noexcept = 0;
    // The refusal `refused` stands: it becomes slot's result.
    virtual void GiveUp(size_t slot, int refused) noexcept = 0;
    // Says that slot's start still waits, refused `refused`.
    virtual void TellWaiting(size_t slot, int refused) noexcept = 0;
  };

  // What holds descriptors that may free: the stage's running programs, and
  // whether pipes are being drained.
  struct Holders {
    size_t programs = 0;
    bool draining = false;
  };

  explicit StartQueue(Starter& starter) : starter_(starter) {}

  // Room for `count` entries, so that queuing needs no memory later.
  void Reserve(size_t count) { entries_.reserve(count); }
  // The stage begins at `now`: the time without a start counts from here.
  void Open(int64_t now) { last_start_ = now; }
  bool empty() const { return head_ == entries_.size(); }

  // A start to make at `now`: tried at once unless others wait.
  void Begin(size_t slot, bool keep_trying, int64_t now, const Holders& holders) noexcept;
  // `count` slots that the stage's own programs held are free again.
  void Freed(size_t count) {
    if (!empty()) freed_ += count;
  }
  // Whether a freed slot waits to be tried: the loop serves before it waits.
  bool HasFreed() const { return freed_ > 0; }
  // Tries, gives up and tells as the rules say at `now`.
  void Serve(int64_t now, const Holders& holders) noexcept;
  // When Serve next has something to do by time alone; kNever for never.
  int64_t Deadline(const Holders& holders) const;

 private:
  struct Entry {
    size_t slot;
    bool keep_trying;
    int refused;        // its own last refusal; 0 while it has not been tried
    int64_t since;      // when it began to wait
    int64_t next_tell;  // when "Still waiting..." is due, once it was refused
  };

  // One try of `e`: true when it is done with (started, finished or given up).
  // A start adds to `holders`.
  bool Attempt(Entry& e, int64_t now, Holders& holders, bool* started) noexcept;
  bool GivesUp(const Entry& e, int64_t now, const Holders& holders) const;
  bool MayExpire(const Entry& e, const Holders& holders) const;
  // Whether a refusal is looked at again after a backoff: EMFILE only where
  // no program of the stage holds descriptors (whose end would say so); a
  // drained pipe's end may come from far away.
  bool Probed(int refused, const Holders& holders) const;

  Starter& starter_;
  std::vector<Entry> entries_;  // waiting from head_ on, in list order
  size_t head_ = 0;
  size_t freed_ = 0;
  int64_t last_start_ = 0;
  int64_t next_try_ = platform::kNever;
  int64_t backoff_ = platform::kFirstBackoffNanos;
};

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_START_QUEUE_H_
