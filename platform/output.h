// Whole-message output. Every report is written in one piece under one
// process-wide lock, unbuffered, so messages of concurrent actions never mix
// and reach a pipe or a log file at once. Write errors are ignored: output
// must never stop the switch.
#ifndef HALTWATCH_PLATFORM_OUTPUT_H_
#define HALTWATCH_PLATFORM_OUTPUT_H_

#include <string_view>

namespace haltwatch::platform {

// Writes `text` to standard output as one message.
void Print(std::string_view text);

// Writes `text` followed by one line end to standard output as one message,
// without copying `text`.
void PrintLine(std::string_view text);

// Writes `text` to standard error (only the switch parser does).
void PrintError(std::string_view text);

// Writes the pieces to `fd` as one message under the output lock, retrying
// short writes, EINTR and EAGAIN on a non-blocking descriptor.
void WriteWhole(int fd, std::string_view a, std::string_view b = {});

// Prepares the process so that output can never harm it: ignores SIGPIPE and
// opens descriptors 0, 1 and 2 on /dev/null when they are closed. Also puts
// SIGCHLD back to its default, so that children can be waited for.
void PrepareStandardStreams();

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_OUTPUT_H_
