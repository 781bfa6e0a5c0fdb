// Whole-message output that never holds up the switch.
//
// Every report is one message, written whole with one write loop and never
// mixed with another. A short message goes out at once from the caller when
// standard output can take it without waiting and nothing is queued before
// it; everything else joins an in-memory queue, in order, which one writer
// thread of its own drains. So a reader that stops reading (a pipe nobody
// drains, a terminal stopped with Ctrl-S, a slow log) delays or loses output,
// never an action. The queue has no bound: it holds what the reader has not
// taken yet.
//
// At the end of the process (exit, or main returning) what is still queued is
// written for as long as the reader keeps taking it; once nothing has gone out
// for 2 seconds the rest is dropped. Write errors (closed pipe, closed
// descriptor, full disk) drop the message they hit.
//
// Where even the queue cannot get memory, the message is written at once by
// the caller instead.
#ifndef HALTWATCH_PLATFORM_OUTPUT_H_
#define HALTWATCH_PLATFORM_OUTPUT_H_

#include <cstdint>
#include <string_view>

#include "platform/buffer.h"

namespace haltwatch::platform {

// Writes `text` to standard output as one message.
void Print(std::string_view text) noexcept;

// Writes `text` followed by one line end to standard output as one message.
void PrintLine(std::string_view text) noexcept;

// Writes everything `bytes` holds followed by `tail` to standard output as one
// message; the buffer is kept until written, never copied.
void PrintBuffer(ByteBuffer bytes, std::string_view tail) noexcept;

// Writes `text` to standard error at once (only the switch parser does,
// before anything runs).
void PrintError(std::string_view text);

// Writes the pieces to `fd` as one message at once, retrying short writes,
// EINTR and EAGAIN on a non-blocking descriptor.
void WriteWhole(int fd, std::string_view a, std::string_view b = {});

// Waits until the queue is written, giving up once nothing has gone out for
// `idle_nanos`. Also runs by itself at exit.
void FlushOutput(int64_t idle_nanos) noexcept;

// Prepares the process so that output can never harm it: ignores SIGPIPE and
// opens descriptors 0, 1 and 2 on /dev/null when they are closed. Also puts
// SIGCHLD back to its default, so that children can be waited for.
void PrepareStandardStreams();

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_OUTPUT_H_
