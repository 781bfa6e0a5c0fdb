// Starting child processes: one program with an explicit argument list (never
// through a shell), a descriptor that says when it has ended, and the texts
// for how it ended.
//
// A child inherits the environment, the working directory, our resource
// limits (but the descriptor limit we were started with, see
// RaiseDescriptorLimit) and nothing else: its OOM score is set above ours
// right after the start, so that under a memory limit the kernel kills a
// child before the switch; its standard input and standard error are
// /dev/null, its standard output a pipe (Program::collect) or /dev/null; it
// sees no descriptor but 0, 1 and 2, its signal mask is empty and every
// signal has its default disposition.
//
// Error texts:
//   exec: "NAME": executable file not found in $PATH
//   exec: "NAME": cannot run executable found relative to current directory
//   fork/exec PATH: REASON
//   exit status N
//   signal: DESCRIPTION[ (core dumped)]
#ifndef HALTWATCH_PLATFORM_PROCESS_H_
#define HALTWATCH_PLATFORM_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace haltwatch::platform {

// A program to start. argv[0] is `name` as written; a name without a slash is
// searched on PATH when it is started, one with a slash is the path it names.
struct Program {
  std::string name;
  std::vector<std::string> args;
  bool collect = false;  // standard output into a pipe that we read
};

// A started child, owned by whoever started it until it is reaped.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has ended; -1: only SIGCHLD says so
  int out = -1;    // non-blocking read end of its output pipe, or -1
};

// What one attempt to start a program came to: started, refused for a
// shortage that may pass (`refused` holds EMFILE, ENFILE, EAGAIN or ENOMEM),
// or failed for good (`error`).
struct Attempt {
  int refused = 0;
  Error error;
  bool started() const { return refused == 0 && !error; }
};

// Starts children and tells when they have ended; the stage loop's seam.
class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts `program`; on success *child is running. Never throws: running
  // short of memory here is a refusal (ENOMEM).
  virtual Attempt Start(const Program& program, Child* child) noexcept = 0;
  // Whether `child` has ended, without waiting. Once it has, *status holds
  // its wait status (or *err why it could not be had), its pidfd is closed
  // and its pid is gone; its pipe stays with the caller.
  virtual bool Reap(Child* child, int* status, Error* err) noexcept = 0;
};

// The system's spawner: posix_spawn, a pidfd per child where the kernel gives
// one, SIGCHLD otherwise. On first use it blocks SIGCHLD in the calling thread
// and catches it, so that the system clock's Poll wakes when a child ends;
// children get the signal's default back.
Spawner& SystemSpawner();

// Raises our soft limit of descriptors to the hard one, so that a stage of
// many programs is not refused for our own descriptors; children started
// afterwards get the limit we were started with (programs that use select()
// break past 1024). Call once at start.
void RaiseDescriptorLimit() noexcept;

// Where we are PID 1 of a namespace or a child subreaper, reaps the ended
// children that are not ours (orphans handed to us), never one of ours;
// elsewhere does nothing.
void ReapOthers() noexcept;

// The signal mask SystemClock's Poll waits with: SIGCHLD let through. Null
// before the system spawner was first used.
const sigset_t* ChildEndWakeMask();

// True for the refusals worth retrying: EMFILE (our own descriptors), ENFILE,
// EAGAIN and ENOMEM (others may free them).
bool IsShortage(int errnum);

// The path the search finds for `program` now, or its name as written when
// there is none: what the error texts name.
std::string ProgramPath(const Program& program);

// "fork/exec PATH: REASON" for `program`, PATH as ProgramPath gives it.
Error StartError(const Program& program, int errnum);

// The start error a NUL byte in `program`'s name or in one of its arguments
// gives (EINVAL, which execve would give), or none: a start refuses such a
// program before the search when the name holds it, after a search that found
// the program when an argument does.
Error NulByteError(const Program& program);

// The folders a search under the PATH value `search_path` tries, in order
// (nullptr when PATH is unset: none); an empty entry is ".".
std::vector<std::string> SearchFolders(const char* search_path);

// The path a program name stands for under the PATH value `search_path`
// (nullptr when PATH is unset): the name itself when it holds a slash,
// otherwise the first "ENTRY/NAME" that is no directory and may be executed.
// An empty entry is the working directory; a first hit in an empty or relative
// entry is refused.
Result<std::string> FindProgram(const std::string& name, const char* search_path);

// The error for a wait status: empty for exit status 0.
Error WaitStatusError(int status);

// "killed", "segmentation fault", ...; "signal N" for signals outside the
// standard table.
std::string SignalDescription(int signal);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_PROCESS_H_
