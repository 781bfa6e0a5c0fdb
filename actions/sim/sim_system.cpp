/*
 * Plays children as entries in a time-ordered event queue instead of processes. Start records a
 * child and queues its chunks and its end; Poll settles what is due, moves now_ to the next event
 * or the deadline, and settles again. Settling applies events, pushes pending bytes into the pipes
 * and decides which children have ended, which Reap then reports. Entries stay in children_ as
 * long as the System lives, since pids and events refer to them by index.
 */
#include "actions/sim/sim_system.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/drain.h"
#include "platform/output.h"
#include "platform/program_run.h"

namespace haltwatch::sim {
namespace {

// Far from the pids the tests' own processes get; no system call sees them.
constexpr pid_t kFirstPid = 1 << 22;

// Aborts rather than throws: Reap calls it too, and no exception may leave a noexcept function.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "sim: %s\n", what);
  std::abort();
}

}  // namespace

System::System(bool capture_stdout) : capture_(capture_stdout) {
  // A child's pipe may be closed by its reader while the simulation still
  // writes to it, as a real child's may.
  ::signal(SIGPIPE, SIG_IGN);
  if (!capture_) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) Broken("no pipe for standard output");
  // Text still in stdio's buffer belongs to the real standard output; after the swap it would land
  // in the capture.
  std::fflush(stdout);
  saved_stdout_ = ::dup(STDOUT_FILENO);
  if (saved_stdout_ < 0 || ::dup2(ends[1], STDOUT_FILENO) < 0)
    Broken("cannot swap standard output");
  ::close(ends[1]);
  stdout_read_ = ends[0];
  ::fcntl(stdout_read_, F_SETFL, O_NONBLOCK);
  platform::PrepareStandardStreams();
}

System::~System() {
  Finish();
  TakeOutput();
}

void System::Schedule(int64_t at, Kind kind, size_t child, size_t part) {
  // Dropping these keeps an empty queue meaning that nothing more will happen, which Poll relies
  // on.
  if (at == platform::kNever) return;
  // The rising seq makes events of one instant happen in the order they were scheduled.
  events_.push(Event{at, seq_++, kind, child, part});
}

platform::Attempt System::Start(const platform::Program& program, platform::Child* child) noexcept {
  try {
    tries_.push_back(Try{now_, &program, program.name, 0, false});
    StartScript* s = script ? script(program) : nullptr;
    if (s != nullptr) {
      if (!s->refusals.empty()) {
        const int e = s->refusals.front();
        s->refusals.pop_front();
        tries_.back().refused = e;
        return {e, {}};
      }
      if (s->always != 0 && now_ < s->until) {
        tries_.back().refused = s->always;
        return {s->always, {}};
      }
      if (s->fails != 0) return {0, platform::StartError(program, s->fails)};
    }
    SimChild c;
    c.program = &program;
    if (s != nullptr) c.script = s->child;
    // The pid encodes the index: the third child gets 4194304 + 2 = 4194306, and Reap subtracts
    // the base to find entry 2.
    c.pid = kFirstPid + static_cast<pid_t>(children_.size());
    c.started = now_;
    c.piped = program.collect;
    int out = -1;
    if (program.collect) {
      int ends[2];
      // A blocking write to a full pipe would hang here, as the reader runs on this same thread.
      // The read end goes to the caller through child->out; the write end stays with the
      // simulation.
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int e = errno;
        if (platform::IsShortage(e)) return {e, {}};
        return {0, platform::StartError(program, e)};
      }
      out = ends[0];
      c.write_fd = ends[1];
    }
    const size_t at = children_.size();
    children_.push_back(std::move(c));
    const SimChild& added = children_.back();
    Schedule(platform::DeadlineAfter(now_, added.script.runs_for), Kind::kEnd, at);
    for (size_t k = 0; k < added.script.output.size(); ++k) {
      Schedule(platform::DeadlineAfter(now_, added.script.output[k].at), Kind::kChunk, at, k);
    }
    child->pid = added.pid;
    child->pidfd = -1;
    child->out = out;
    tries_.back().started = true;
    return {};
  } catch (...) {
    return {ENOMEM, {}};
  }
}

bool System::Reap(platform::Child* child, int* status, platform::Error* err) noexcept {
  const size_t at = static_cast<size_t>(child->pid - kFirstPid);
  if (child->pid < kFirstPid || at >= children_.size()) Broken("reap of a child never started");
  SimChild& c = children_[at];
  if (c.reaped != platform::kNever) Broken("a child reaped twice");
  if (c.ended > now_) return false;
  c.reaped = now_;
  // A failing wait still counts as reaped: the error is set, *status is left untouched and the
  // result is true.
  if (c.script.wait_fails) {
    *err = platform::Error(kWaitError);
  } else {
    *status = c.script.status;
  }
  child->pid = -1;
  return true;
}

void System::Happen(const Event& e) {
  switch (e.kind) {
    case Kind::kChunk: {
      SimChild& c = children_[e.child];
      // Counted even without a pipe, because Settle lets a child end only once all its own chunks
      // have come due.
      ++c.own_due;
      if (c.write_fd >= 0) c.pending += c.script.output[e.part].bytes;
      return;
    }
    case Kind::kLate: {
      SimChild& c = children_[e.child];
      if (c.write_fd >= 0) c.pending += c.script.late[e.part].bytes;
      return;
    }
    case Kind::kEnd:
      children_[e.child].end_due = now_;
      return;
    case Kind::kRelease:
      CloseWriter(children_[e.child]);
      return;
    case Kind::kStall:
      // A count, not a flag, so stalls may overlap: with one from 0 to 10 and one from 5 to 15,
      // reading resumes at 15.
      ++stalls_;
      return;
    case Kind::kResume:
      --stalls_;
      return;
    case Kind::kCloseFd: {
      const int fd = static_cast<int>(e.child);
      // Finish may have closed this descriptor while the event was still queued, and its number
      // may be in use elsewhere by now; only one still in held_ is closed.
      auto it = std::find(held_.begin(), held_.end(), fd);
      if (it != held_.end()) {
        ::close(fd);
        held_.erase(it);
      }
      return;
    }
  }
}

void System::Write(SimChild& c) {
  // Takes what fits and keeps the rest for a later Settle: of 100000 bytes, an empty pipe that
  // holds 65536 leaves 34464 pending. If the reader is gone the rest is dropped, so that the child
  // can still end.
  while (!c.pending.empty() && c.write_fd >= 0) {
    const ssize_t n = ::write(c.write_fd, c.pending.data(), c.pending.size());
    if (n > 0) {
      c.written.append(c.pending, 0, static_cast<size_t>(n));
      c.pending.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    c.pending.clear();  // the reader is gone
  }
  if (c.write_fd < 0) c.pending.clear();
}

void System::CloseWriter(SimChild& c) {
  // A repeated call changes nothing, so closed keeps the time of the real close. Bytes the pipe
  // has not taken by then are lost.
  if (c.write_fd < 0) return;
  ::close(c.write_fd);
  c.write_fd = -1;
  c.closed = now_;
  c.pending.clear();
}

void System::Settle() {
  // An end can schedule late chunks or a release that are due at this very instant, so another
  // pass follows it.
  for (bool again = true; again;) {
    again = false;
    while (!events_.empty() && events_.top().at <= now_) {
      const Event e = events_.top();
      events_.pop();
      Happen(e);
    }
    for (size_t i = 0; i < children_.size(); ++i) {
      SimChild& c = children_[i];
      Write(c);
      if (c.ended != platform::kNever || c.end_due > now_) continue;
      // The running time alone does not end a child: with runs_for 5 and a chunk at 8 it ends at
      // 8, or later if the pipe is full until then.
      if (c.own_due < c.script.output.size() || !c.pending.empty()) continue;
      c.ended = now_;
      ended_ = true;
      if (!c.script.descendant || c.write_fd < 0) {
        CloseWriter(c);
        continue;
      }
      // What comes after the grace would be drained and never seen.
      constexpr int64_t kLatest = platform::kOutputGraceNanos - platform::kNanosPerMilli;
      for (size_t k = 0; k < c.script.late.size(); ++k) {
        Schedule(now_ + std::clamp<int64_t>(c.script.late[k].at, 0, kLatest), Kind::kLate, i, k);
      }
      Schedule(platform::DeadlineAfter(now_, c.script.holds_for), Kind::kRelease, i);
      again = true;
    }
    ReadOutput();
  }
}

int System::Poll(pollfd* fds, size_t count, int64_t deadline) {
  Settle();
  const int ready = ::poll(fds, count, 0);
  // A child that ended since the last wait cuts this one short, as SIGCHLD
  // does.
  if (std::exchange(ended_, false) || ready != 0 || deadline <= now_) return ready;
  // Time stops at whichever comes first: at 1000, with a deadline of 5000 and an event at 3000, it
  // moves to 3000. The call may thus return 0 before its deadline, and callers must look at the
  // clock again.
  const int64_t next = events_.empty() ? platform::kNever : events_.top().at;
  const int64_t to = std::min(deadline, next);
  if (to == platform::kNever) Broken("the loop waits for ever with nothing to come");
  now_ = to;
  Settle();
  // An end within this wait is what the wait returns for; left set, the flag would cut the next
  // one short as well.
  ended_ = false;
  return ::poll(fds, count, 0);
}

void System::Sleep(int64_t nanos) {
  const int64_t end = platform::DeadlineAfter(now_, nanos);
  while (now_ < end) Poll(nullptr, 0, end);
}

void System::ReadOutput() {
  if (!capture_ || stalls_ > 0) return;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(stdout_read_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void System::StallOutput(int64_t from, int64_t nanos) {
  const int64_t at = platform::DeadlineAfter(now_, from);
  Schedule(at, Kind::kStall, 0);
  Schedule(platform::DeadlineAfter(at, nanos), Kind::kResume, 0);
}

std::string System::TakeOutput() {
  // Standard output is given back only once; a later call, such as the destructor's, returns an
  // empty string.
  if (!capture_) return {};
  stalls_ = 0;
  // Until the queue is empty and the pipe holds nothing more.
  for (int idle = 0; idle < 1000;) {
    // The queue can hold more than the pipe, so reading and writing alternate. Any progress resets
    // idle; 1000 rounds in a row without it, with output still queued, abort below.
    const size_t before = output_.size();
    ReadOutput();
    if (platform::OutputQueued()) platform::WriteQueuedOutput();
    ReadOutput();
    if (output_.size() != before) {
      idle = 0;
    } else if (!platform::OutputQueued()) {
      break;
    } else {
      ++idle;
    }
  }
  if (platform::OutputQueued()) Broken("queued output that a reading reader never gets");
  ::dup2(saved_stdout_, STDOUT_FILENO);
  ::close(saved_stdout_);
  ::close(stdout_read_);
  platform::PrepareStandardStreams();
  capture_ = false;
  return std::move(output_);
}

void System::HoldDrainedPipe(int64_t after) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) Broken("no pipe to hold");
  platform::KeepDraining(ends[0]);
  held_.push_back(ends[1]);
  Schedule(platform::DeadlineAfter(now_, after), Kind::kCloseFd, static_cast<size_t>(ends[1]));
}

void System::Finish() {
  for (SimChild& c : children_) CloseWriter(c);
  for (int fd : held_) ::close(fd);
  held_.clear();
  // Every drained pipe is at its end now: one look each closes it.
  std::vector<pollfd> fds;
  // Time moves on here without Settle, so events that fall due meanwhile stay queued.
  for (int round = 0; platform::Draining(); ++round) {
    fds.clear();
    // Past any pause.
    now_ = platform::DeadlineAfter(now_, platform::kDrainPauseNanos);
    platform::AddDrainPolls(&fds, now_);
    if (fds.empty() || round > 100) Broken("a drained pipe was read: late output after the grace");
    ::poll(fds.data(), fds.size(), 0);
    platform::ServeDrains(fds.data(), fds.size(), now_);
  }
}

// Searched from the back and matched by address, so the latest start wins. The pointer is into
// children_, and a later Start may invalidate it.
const System::SimChild* System::ChildOf(const platform::Program* program) const {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (it->program == program) return &*it;
  }
  return nullptr;
}

bool System::Over(const SimChild& c) const {
  // A child not yet reaped has kNever here, which lies after any now_.
  if (c.reaped > now_) return false;
  return !c.piped || c.closed <= now_ ||
         now_ >= platform::DeadlineAfter(c.reaped, platform::kOutputGraceNanos);
}

// Refused and failed starts count too, not just those that gave a child.
size_t System::TriesOf(const std::string& name) const {
  return static_cast<size_t>(
      std::count_if(tries_.begin(), tries_.end(), [&](const Try& t) { return t.name == name; }));
}

std::vector<std::string> System::TriedNames() const {
  std::vector<std::string> names;
  for (const Try& t : tries_) names.push_back(t.name);
  return names;
}

}  // namespace haltwatch::sim
