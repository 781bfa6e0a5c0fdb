// The stage's ledger of who can still give back a task slot or an open file.
//
// Under a tasks limit or an open-file limit, a pipe or a child refused now may
// be granted once another action of the stage ends. A refused caller waits
// only while that can happen: while some action thread of the stage is
// running and is not itself waiting for a slot (a waiting one frees nothing).
// While anyone waits, the stage runner starts no new action thread, which
// would only take the slot the waiter needs.
//
// Process-wide: only one stage runs at a time. Safe from any thread.
#ifndef HALTWATCH_PLATFORM_SLOTS_H_
#define HALTWATCH_PLATFORM_SLOTS_H_

#include <cstdint>

namespace haltwatch::platform {

// The runner counts each action thread it starts; each thread counts itself
// out once its action is done.
void ActionThreadStarted() noexcept;
void ActionThreadDone() noexcept;

// True while some caller waits for a slot.
bool SlotWanted() noexcept;

// How many callers have had to wait for a slot so far, ever.
uint64_t SlotWaitsSoFar() noexcept;

// Counts what changes the stage's use of slots: a child started, a caller
// starting to wait, an action thread done. Once a limit has been met, the
// runner lets each new thread settle (this count moves) before starting the
// next, so that threads cannot take the slots their own children need.
uint64_t SlotEvents() noexcept;
void ChildStarted() noexcept;

// True for the refusals that another action's end can cure.
bool IsSlotShortage(int errnum) noexcept;

// True when the address space still has room for what running actions
// allocate, so that one more thread may start. Under an address-space limit
// thread stacks alone would otherwise take the last of it.
bool MemoryHeadroom() noexcept;

// Keeps the allocator from reserving address space per thread (an arena of
// 64 MB each for up to eight threads per core), which under an address-space
// limit leaves the running actions nothing to allocate from. Idempotent.
void LimitAllocatorArenas() noexcept;

// A task slot held in reserve for one stage by an idle thread of its own.
// When every running action thread waits for a slot (the threads started
// before any of them could start its child), the reserve thread ends and so
// gives its slot to one of them instead of one of them giving up.
class SlotReserve {
 public:
  SlotReserve() noexcept;
  ~SlotReserve();  // ends and joins the thread
  SlotReserve(const SlotReserve&) = delete;
  SlotReserve& operator=(const SlotReserve&) = delete;

 private:
  bool started_ = false;
  unsigned long thread_ = 0;
};

// One caller's wait for a slot, from its first refusal to its end.
class SlotWait {
 public:
  SlotWait() = default;
  ~SlotWait();
  SlotWait(const SlotWait&) = delete;
  SlotWait& operator=(const SlotWait&) = delete;

  // After a refusal: pauses and returns true when another action thread can
  // still free a slot; returns false at once when none can.
  bool Pause() noexcept;
  // The slot was granted: the caller waits no more.
  void Granted() noexcept;

 private:
  bool registered_ = false;
  int64_t pause_nanos_ = 1000000;
};

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_SLOTS_H_
