// A simulated system for the stage loop's tests and its fuzzer: children
// that are not processes, time that moves only when the loop would wait,
// and a standard output whose reader stalls and resumes. Test code only.
//
// A started child ends after its running time, with any wait status, once
// its own output went into its pipe; it writes into a real pipe whose write
// end the simulation holds, so that ProgramRun reads it as it would a
// program's. A descendant may keep that write end after the end, write a
// little more and close it later or never. No child has a pidfd: Reap is
// asked, and tells of the end once its time has come. Starts may be refused
// with any error number, as Attempt expresses it.
//
// Poll looks at the real descriptors without waiting; when none is ready,
// time jumps to the earlier of the deadline and the next simulated event,
// the events due then happen, and it returns. Nothing here takes real time.
#ifndef HALTWATCH_ACTIONS_SIM_SIM_SYSTEM_H_
#define HALTWATCH_ACTIONS_SIM_SIM_SYSTEM_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace haltwatch::sim {

// Bytes written `at` nanoseconds after the moment they count from.
struct Chunk {
  int64_t at = 0;
  std::string bytes;
};

// How one started child behaves.
struct ChildScript {
  int64_t runs_for = 0;                  // from its start to its end
  int status = 0;                        // its wait status
  bool wait_fails = false;               // Reap tells kWaitError instead
  std::vector<Chunk> output;             // from its start; its end waits for them
  bool descendant = false;               // something it started keeps the pipe after the end
  std::vector<Chunk> late;               // the descendant's, from the end; within the grace
  int64_t holds_for = platform::kNever;  // the descendant closes the pipe then
};

// What the starts of one program come to: each of `refusals` in turn, then
// every start before `until` refused with `always` (when not 0), then failed
// for good with `fails` (when not 0), or else a child that behaves as
// `child` says.
struct StartScript {
  std::deque<int> refusals;
  int always = 0;
  int64_t until = platform::kNever;
  int fails = 0;
  ChildScript child;
};

// Reap's error for a child whose wait fails.
inline constexpr const char* kWaitError = "wait: no child processes";

class System final : public platform::Spawner, public platform::Clock {
 public:
  // One start attempt.
  struct Try {
    int64_t at;
    const platform::Program* program;  // the action's: may be gone after the stage
    std::string name;
    int refused;  // 0: started or failed for good
    bool started;
  };
  // One started child.
  struct SimChild {
    const platform::Program* program = nullptr;
    ChildScript script;
    pid_t pid = -1;
    int64_t started = 0;
    int64_t end_due = platform::kNever;  // its running time is over
    int64_t ended = platform::kNever;    // it has ended
    int64_t reaped = platform::kNever;
    int64_t closed = platform::kNever;  // the last writer closed the pipe
    bool piped = false;                 // it has an output pipe
    int write_fd = -1;                  // while a writer holds it
    size_t own_due = 0;                 // own chunks whose time has come
    std::string pending;                // due, not yet taken by the pipe
    std::string written;                // taken by the pipe
  };

  // With `capture_stdout`, standard output goes into a pipe that the
  // simulation reads while its reader is resumed (from the start on).
  explicit System(bool capture_stdout = true);
  ~System() override;
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Where each start's script comes from; null or a null result: a child
  // that ends at once with status 0 and writes nothing.
  std::function<StartScript*(const platform::Program&)> script;

  // platform::Spawner
  platform::Attempt Start(const platform::Program& program,
                          platform::Child* child) noexcept override;
  bool Reap(platform::Child* child, int* status, platform::Error* err) noexcept override;
  // platform::Clock
  int64_t Now() override { return now_; }
  int Poll(pollfd* fds, size_t count, int64_t deadline) override;
  void Sleep(int64_t nanos) override;

  // The seams with this system as spawner and clock, and no service manager.
  platform::Env env() { return {*this, *this, notifier_, {}}; }

  // The reader of standard output stops taking it from `from` on for
  // `nanos` (both from now).
  void StallOutput(int64_t from, int64_t nanos);
  // Everything standard output took: the reader resumes, what waits in the
  // output queue is written out, and standard output is given back (so
  // that a test's own failures show).
  std::string TakeOutput();

  // A pipe like one that a descendant holds, already handed to the drains
  // (platform/drain.h); its write end closes `after` from now (kNever:
  // only at Finish).
  void HoldDrainedPipe(int64_t after);

  // Closes every write end still held and serves the drains until none is
  // left, so that the next run starts clean. Also at destruction.
  void Finish();

  const std::vector<Try>& tries() const { return tries_; }
  const std::vector<SimChild>& children() const { return children_; }
  // The last child started for `program`, or null.
  const SimChild* ChildOf(const platform::Program* program) const;
  // Its part as a program is over: reaped, and its pipe closed by every
  // writer or its grace over.
  bool Over(const SimChild& c) const;
  // Starts of `name` tried so far.
  size_t TriesOf(const std::string& name) const;
  // Every try's program name, in order.
  std::vector<std::string> TriedNames() const;

 private:
  enum class Kind { kChunk, kLate, kEnd, kRelease, kStall, kResume, kCloseFd };
  struct Event {
    int64_t at;
    uint64_t seq;
    Kind kind;
    size_t child;  // or the fd, for kCloseFd
    size_t part;   // the chunk
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void Schedule(int64_t at, Kind kind, size_t child, size_t part = 0);
  // Lets everything due by now happen: events, writes, ends, the reader.
  void Settle();
  void Happen(const Event& e);
  void Write(SimChild& c);
  void CloseWriter(SimChild& c);
  void ReadOutput();

  platform::Notifier notifier_;
  int64_t now_ = 1'000'000'000;
  uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  std::vector<SimChild> children_;
  std::vector<Try> tries_;
  std::vector<int> held_;  // write ends of HoldDrainedPipe's pipes
  bool capture_;
  int saved_stdout_ = -1;
  int stdout_read_ = -1;
  int stalls_ = 0;      // stalls in force
  bool ended_ = false;  // a child ended since the last wait
  std::string output_;
};

}  // namespace haltwatch::sim

#endif  // HALTWATCH_ACTIONS_SIM_SIM_SYSTEM_H_
