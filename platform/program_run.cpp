#include "platform/program_run.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/background.h"
#include "platform/clock.h"
#include "platform/drain.h"
#include "platform/file.h"

namespace haltwatch::platform {
namespace {

// Read per wake at most, so that one busy writer cannot starve the others.
constexpr size_t kReadPerWake = size_t{4} << 20;

}  // namespace

ProgramRun::~ProgramRun() {
  // Only a loop that is torn down early leaves these: the pipe must not be
  // closed on a writer, the pidfd is ours.
  if (child_.out >= 0) KeepDraining(child_.out);
  if (child_.pidfd >= 0) ::close(child_.pidfd);
}

ProgramRun::ProgramRun(ProgramRun&& other) noexcept
    : child_(std::exchange(other.child_, Child{})),
      budget_(other.budget_),
      output_(std::move(other.output_)),
      left_out_(other.left_out_),
      read_err_(other.read_err_),
      status_(other.status_),
      wait_err_(std::move(other.wait_err_)),
      keep_(other.keep_),
      grace_end_(other.grace_end_),
      pipe_closed_(other.pipe_closed_),
      pidfd_at_(other.pidfd_at_),
      out_at_(other.out_at_) {}

void ProgramRun::AddPolls(std::vector<pollfd>* fds) {
  pidfd_at_ = out_at_ = SIZE_MAX;
  if (child_.pid >= 0 && child_.pidfd >= 0) {
    pidfd_at_ = fds->size();
    fds->push_back(pollfd{child_.pidfd, POLLIN, 0});
  }
  if (child_.out >= 0) {
    out_at_ = fds->size();
    fds->push_back(pollfd{child_.out, POLLIN, 0});
  }
}

void ProgramRun::Serve(const std::vector<pollfd>& fds, Spawner& spawner, int64_t now) noexcept {
  if (out_at_ < fds.size() && fds[out_at_].revents != 0 && child_.out >= 0) Read();
  if (child_.pid < 0) return;
  const bool ended = child_.pidfd < 0 || (pidfd_at_ < fds.size() && fds[pidfd_at_].revents != 0);
  if (ended) Reap(spawner, now);
}

void ProgramRun::Reap(Spawner& spawner, int64_t now) noexcept {
  if (!spawner.Reap(&child_, &status_, &wait_err_)) return;
  if (child_.out < 0) return;
  // What the program left in the pipe is its own output: kept whole. Only
  // what comes after is a descendant's.
  int queued = 0;
  if (::ioctl(child_.out, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  keep_ = output_.size() + static_cast<size_t>(queued) + kGraceBytes;
  grace_end_ = DeadlineAfter(now, kOutputGraceNanos);
  Read();
}

void ProgramRun::Read() noexcept {
  static char sink[65536];
  for (size_t total = 0; child_.out >= 0 && total < kReadPerWake;) {
    // What may still be kept: the grace's limit once the program ended, and
    // the bounds always.
    const size_t cap = std::min(keep_, kOutputKeepBytes);
    size_t left = cap > output_.size() ? cap - output_.size() : 0;
    if (budget_ != nullptr) left = std::min(left, budget_->left);
    char* into = sink;
    size_t room = sizeof sink;
    if (left > 0) {
      into = output_.Spare(&room);
      if (into == nullptr) {
        // Cannot be held: that is the action's error, and the writer's
        // broken pipe is not.
        read_err_ = errno;
        ClosePipe();
        return;
      }
      room = std::min(room, left);
    }
    const ssize_t n = ::read(child_.out, into, room);
    if (n > 0) {
      if (into != sink) {
        output_.Commit(static_cast<size_t>(n));
        if (budget_ != nullptr) budget_->left -= static_cast<size_t>(n);
      } else if (output_.size() < keep_) {
        // Not a descendant's late output past the grace: the bounds cut it.
        left_out_ += static_cast<uint64_t>(n);
      }
      total += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      ClosePipe();
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return;
    read_err_ = errno;
    ClosePipe();
    return;
  }
}

void ProgramRun::Expire(int64_t now) noexcept {
  if (child_.out < 0 || now < grace_end_) return;
  // A descendant still holds the pipe: it goes on being read, elsewhere.
  KeepDraining(child_.out);
  child_.out = -1;
  grace_end_ = kNever;
}

void ProgramRun::ClosePipe() noexcept {
  ::close(child_.out);
  pipe_closed_ = true;
  child_.out = -1;
  grace_end_ = kNever;
}

ProgramEnd ProgramRun::TakeEnd() {
  ProgramEnd end;
  // A failed read is what went wrong, whatever the child then died of.
  if (read_err_ != 0) {
    end.error = Error("read output: " + ErrnoText(read_err_));
  } else if (wait_err_) {
    end.error = wait_err_;
  } else if (Error status_err = WaitStatusError(status_)) {
    end.error = std::move(status_err);
  } else {
    end.output = std::move(output_);
    end.left_out = left_out_;
  }
  return end;
}

ProgramEnd RunToEnd(const Program& program, Spawner& spawner, Clock& clock) {
  Child child;
  Attempt a = spawner.Start(program, &child);
  if (a.refused != 0) return ProgramEnd{StartError(program, a.refused), {}};
  if (a.error) return ProgramEnd{a.error, {}};
  ProgramRun run(child);
  std::vector<pollfd> fds;
  while (!run.Done()) {
    fds.clear();
    run.AddPolls(&fds);
    const size_t own = fds.size();
    AddBackgroundPolls(&fds, clock.Now());
    // Without a pidfd, SIGCHLD cuts the wait short.
    clock.Poll(fds.data(), fds.size(), run.Deadline());
    const int64_t now = clock.Now();
    run.Serve(fds, spawner, now);
    run.Expire(now);
    ServeBackground(fds.data() + own, fds.size() - own, now);
  }
  return run.TakeEnd();
}

}  // namespace haltwatch::platform
