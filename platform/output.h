// Whole-message output to standard output that never waits.
//
// Every report is one message, and messages go out in order and whole: only
// this module writes to standard output, so a message that the reader takes
// in pieces is finished before the next one starts. A message is written at
// once as far as standard output takes it without waiting; the rest waits in
// an in-memory queue, which whoever waits on the main thread (the stage loop,
// a trigger's pause, see platform/background.h) keeps writing as the reader
// takes it. So a reader that stops reading (a terminal nobody reads, a pipe
// nobody drains, a slow log) delays or loses output, never an action.
//
// "Without waiting" never changes a description that others share: a pipe,
// FIFO or terminal is reopened through /proc/self/fd/1 as a non-blocking
// description of our own; a socket is sent to with MSG_DONTWAIT; where the
// reopen is refused, only writes of at most PIPE_BUF bytes go out, each once
// poll says the descriptor is writable. No write to a regular file or a
// device can be made not to wait (a network share that stops answering holds
// it for ever), so those are written by a thread that only writes: it is
// started when a message waits and ends when none does. /dev/null and the
// other memory devices are written directly.
//
// The queue holds at most kOutputQueueBytes; past that the oldest messages
// not yet begun are dropped whole, and the next message written says first
// how many ("N messages left out: standard output did not take them").
//
// At the end of the process what is still queued is written for as long as
// the reader keeps taking it; once nothing has gone out for 2 seconds the
// rest is dropped. A write error (closed pipe, closed descriptor, full disk)
// drops the message it hit.
//
// Main thread only; the writer thread is this module's own.
#ifndef HALTWATCH_PLATFORM_OUTPUT_H_
#define HALTWATCH_PLATFORM_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/buffer.h"

namespace haltwatch::platform {

// What the queue holds at most: the messages' bytes and their bookkeeping.
inline constexpr size_t kOutputQueueBytes = size_t{128} << 20;

// A message built once and printed any number of times: queuing it shares
// it instead of copying.
using Text = std::shared_ptr<const std::string>;
Text MakeText(std::string text);

// Writes `text` to standard output as one message.
void Print(std::string_view text) noexcept;
void Print(const Text& text) noexcept;

// Writes `text` followed by one line end to standard output as one message.
void PrintLine(std::string_view text) noexcept;

// Writes everything `bytes` holds followed by `tail` to standard output as one
// message; the buffer is kept until written, never copied.
void PrintBuffer(ByteBuffer bytes, std::string_view tail) noexcept;

// Writes `text` to standard error at once, waiting as long as it takes (only
// the switch parser does, before anything runs).
void PrintError(std::string_view text);

// Makes room in the queue for `count` more messages, so that queuing them
// needs no memory then. Best effort.
void ReserveOutput(size_t count) noexcept;

// Whether messages wait for the main thread to write them (never those the
// writer thread writes); the descriptor to wait on for POLLOUT while they do;
// and writing as much of them as goes out without waiting (or starting the
// writer thread, if it could not be started before).
bool OutputQueued() noexcept;
int OutputFd() noexcept;
void WriteQueuedOutput() noexcept;

// Waits until the queue is written, giving up once nothing has gone out for
// `idle_nanos`. Also runs by itself at exit.
void FlushOutput(int64_t idle_nanos) noexcept;

// Prepares the process so that output can never harm it: ignores SIGPIPE and
// opens descriptors 0, 1 and 2 on /dev/null when they are closed; then sees
// what standard output is. Call at start, and again whenever descriptor 1 was
// made to stand for another file: what is queued is flushed to the old one
// first.
void PrepareStandardStreams();

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_OUTPUT_H_
