// One started program as the stage loop watches it: its end (a pidfd, or
// SIGCHLD), its output pipe, and the grace for output after it ended.
//
// The output is read as it comes, to end of file. Once the program itself
// has ended, what it left in the pipe is kept whole, and whatever descendants
// still write is kept for one more second, up to 1 MiB beyond that (the rest
// is read and discarded); then the pipe goes to the drains
// (platform/drain.h) and the run is over. A failed read closes the pipe.
//
// What is kept is bounded, so that no child's output can make us the one
// that runs out of memory: kOutputKeepBytes per program, and what the stage's
// programs keep together by the budget they share. Past either bound the
// output is read and discarded, and counted.
#ifndef HALTWATCH_PLATFORM_PROGRAM_RUN_H_
#define HALTWATCH_PLATFORM_PROGRAM_RUN_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/buffer.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/timing.h"

namespace haltwatch::platform {

// What a descendant's output may add in that time.
inline constexpr size_t kGraceBytes = size_t{1} << 20;

// What one program's output may hold: a report of 20 MB still prints whole.
inline constexpr size_t kOutputKeepBytes = size_t{32} << 20;
// What the programs of one stage may hold together: two at the full bound.
inline constexpr size_t kStageOutputBytes = size_t{64} << 20;

// The bytes that the programs sharing it may still keep.
struct OutputBudget {
  size_t left = kStageOutputBytes;
};

// How a program's run came out: the first of a failed read, a failed wait or
// a failed exit status; otherwise what it wrote (collecting programs only).
struct ProgramEnd {
  Error error;
  ByteBuffer output;
  uint64_t left_out = 0;  // bytes read past the bounds and discarded
};

class ProgramRun {
 public:
  // `budget`, when not null, is shared with the other runs of the stage and
  // outlives this one.
  explicit ProgramRun(Child child, OutputBudget* budget = nullptr)
      : child_(child), budget_(budget) {}
  ~ProgramRun();
  ProgramRun(ProgramRun&& other) noexcept;
  ProgramRun& operator=(ProgramRun&&) = delete;
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Appends what to wait on (its pidfd while it runs, its pipe while open)
  // and remembers where.
  void AddPolls(std::vector<pollfd>* fds);
  // Handles what the wait said about those entries; a child without a pidfd
  // is looked at on every call.
  void Serve(const std::vector<pollfd>& fds, Spawner& spawner, int64_t now) noexcept;
  // Ends the grace when its time has come.
  void Expire(int64_t now) noexcept;
  // When the grace ends; kNever while there is none.
  int64_t Deadline() const { return grace_end_; }

  // The child has been reaped: its task slot is free.
  bool Reaped() const { return child_.pid < 0; }
  bool Done() const { return Reaped() && child_.out < 0; }
  // Its pipe was closed by us (not handed to the drains, nor never had).
  bool PipeClosed() const { return pipe_closed_; }
  // Once Done: how it came out.
  ProgramEnd TakeEnd();

 private:
  void Read() noexcept;
  void Reap(Spawner& spawner, int64_t now) noexcept;
  void ClosePipe() noexcept;

  Child child_;
  OutputBudget* budget_;
  ByteBuffer output_;
  uint64_t left_out_ = 0;
  int read_err_ = 0;
  int status_ = 0;
  Error wait_err_;
  size_t keep_ = SIZE_MAX;  // bytes kept at most once the program ended
  int64_t grace_end_ = INT64_MAX;
  bool pipe_closed_ = false;
  size_t pidfd_at_ = SIZE_MAX;  // its entries in the last AddPolls
  size_t out_at_ = SIZE_MAX;
};

// Starts `program` and waits for its end, serving the background meanwhile:
// for tools that run one program by itself, never in the stage loop. A
// refused start is the error at once.
ProgramEnd RunToEnd(const Program& program, Spawner& spawner, Clock& clock);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_PROGRAM_RUN_H_
