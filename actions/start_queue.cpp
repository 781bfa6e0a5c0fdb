#include "actions/start_queue.h"

#include <errno.h>

#include <algorithm>

namespace haltwatch::actions {

bool StartQueue::Attempt(Entry& e, int64_t now, Holders& holders, bool* started) noexcept {
  *started = false;
  int refused = 0;
  switch (starter_.TryStart(e.slot, &refused)) {
    case Try::kStarted:
      *started = true;
      last_start_ = now;
      // It holds descriptors from now on: a refusal later in this pass
      // must see it.
      ++holders.programs;
      return true;
    case Try::kFinished:
      return true;
    case Try::kRefused:
      break;
  }
  e.refused = refused;
  if (GivesUp(e, now, holders)) {
    starter_.GiveUp(e.slot, refused);
    return true;
  }
  // Others may free what was refused: look again later, less often the
  // longer it lasts. Our own programs' ends come as Freed.
  if (Probed(refused, holders)) {
    next_try_ = platform::DeadlineAfter(now, backoff_);
    backoff_ = std::min(2 * backoff_, platform::kMaxBackoffNanos);
  }
  return false;
}

void StartQueue::Begin(size_t slot, bool keep_trying, int64_t now,
                       const Holders& holders) noexcept {
  Entry e{slot, keep_trying, 0, now, platform::DeadlineAfter(now, platform::kTellWaitingNanos)};
  if (empty()) {
    Holders live = holders;
    bool started;
    if (Attempt(e, now, live, &started)) return;
    head_ = 0;
    entries_.clear();
  }
  // Reserved for every action of the stage: no allocation here.
  entries_.push_back(e);
}

bool StartQueue::GivesUp(const Entry& e, int64_t now, const Holders& holders) const {
  if (e.refused == 0) return false;
  if (e.refused == EMFILE) {
    if (holders.programs > 0) return false;
    if (!holders.draining) return true;
  }
  if (e.keep_trying) return false;
  return now - std::max(e.since, last_start_) >= platform::kGiveUpNanos;
}

bool StartQueue::Probed(int refused, const Holders& holders) const {
  return refused != EMFILE || (holders.programs == 0 && holders.draining);
}

bool StartQueue::MayExpire(const Entry& e, const Holders& holders) const {
  if (e.refused == 0 || e.keep_trying) return false;
  return e.refused != EMFILE || (holders.programs == 0 && holders.draining);
}

void StartQueue::Serve(int64_t now, const Holders& given) noexcept {
  if (empty()) {
    freed_ = 0;
    return;
  }
  Holders holders = given;
  const bool probe = now >= next_try_;
  const bool as_freed = !probe && freed_ > 0;
  if (!probe && !as_freed && now < Deadline(holders)) return;
  if (probe || as_freed) {
    if (probe) next_try_ = platform::kNever;
    // From the first, one start per freed slot, or until one is refused.
    while (!empty() && (probe || freed_ > 0)) {
      bool started;
      if (!Attempt(entries_[head_], now, holders, &started)) break;
      if (started && as_freed) --freed_;
      ++head_;
    }
    freed_ = 0;
  }
  // The first was just tried: its own rules were applied then.
  size_t kept = head_;
  for (size_t k = head_; k < entries_.size(); ++k) {
    Entry& e = entries_[k];
    if ((k > head_ || !(probe || as_freed)) && GivesUp(e, now, holders)) {
      starter_.GiveUp(e.slot, e.refused);
      continue;
    }
    if (e.refused != 0 && now >= e.next_tell) {
      e.next_tell = e.keep_trying ? platform::DeadlineAfter(now, platform::kRetellWaitingNanos)
                                  : platform::kNever;
      starter_.TellWaiting(e.slot, e.refused);
    }
    entries_[kept++] = e;
  }
  entries_.resize(kept);
  if (empty()) {
    entries_.clear();
    head_ = 0;
    next_try_ = platform::kNever;
    backoff_ = platform::kFirstBackoffNanos;
    return;
  }
  // An untried first is looked at too: it has no refusal of its own yet.
  if (next_try_ == platform::kNever && Probed(entries_[head_].refused, holders)) {
    next_try_ = platform::DeadlineAfter(now, backoff_);
  }
}

int64_t StartQueue::Deadline(const Holders& holders) const {
  if (empty()) return platform::kNever;
  int64_t deadline = next_try_;
  for (size_t k = head_; k < entries_.size(); ++k) {
    const Entry& e = entries_[k];
    // The last holder is gone since it was refused: nothing of ours can
    // free a descriptor now, and nothing would wake the loop to say so.
    if (e.refused == EMFILE && holders.programs == 0 && !holders.draining) return e.since;
    if (e.refused != 0) deadline = std::min(deadline, e.next_tell);
    if (MayExpire(e, holders)) {
      deadline = std::min(deadline, std::max(e.since, last_start_) + platform::kGiveUpNanos);
    }
  }
  return deadline;
}

}  // namespace haltwatch::actions
