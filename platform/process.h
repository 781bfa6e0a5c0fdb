// The child process runner: starts one program with an explicit argument list
// (never through a shell), waits for it and turns its end into an Error.
//
// The child inherits the environment and the working directory; its standard
// input is /dev/null, its standard error /dev/null, its standard output a pipe
// (RunCollect) or /dev/null (RunPlain). It sees no descriptor but 0, 1 and 2,
// its signal mask is empty and every signal has its default disposition.
//
// Error texts:
//   exec: "NAME": executable file not found in $PATH
//   exec: "NAME": cannot run executable found relative to current directory
//   fork/exec PATH: REASON
//   exit status N
//   signal: DESCRIPTION[ (core dumped)]
//
// A pipe or a child refused for a limit (EMFILE, ENFILE, EAGAIN, ENOMEM) is
// retried while another action of the stage can still free one (see
// platform/slots.h); the limits children inherit are never changed.
//
// Safe to call from any number of threads at once.
#ifndef HALTWATCH_PLATFORM_PROCESS_H_
#define HALTWATCH_PLATFORM_PROCESS_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/buffer.h"
#include "platform/error.h"

namespace haltwatch::platform {

// Runs `program` with `args` and waits for it; all its output goes to
// /dev/null. A program name without a slash is searched on PATH, one with a
// slash is used as the path it names. The child's argument zero is `program`
// as written.
Error RunPlain(const std::string& program, const std::vector<std::string>& args);

// Like RunPlain, but gives back everything the child wrote to its standard
// output, with no size limit: read to end of file, or, once the child has
// ended, for at most one more second; a descendant that still holds the pipe
// then writes into a background reader that drops what it gets, so that it is
// neither blocked nor killed. A failed read is the error, whatever the child
// then died of: "read output: REASON".
Result<ByteBuffer> RunCollect(const std::string& program, const std::vector<std::string>& args);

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
