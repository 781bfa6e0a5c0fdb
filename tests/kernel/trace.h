// Reading an strace -f log of a device trigger's poll loop: which calls the
// main thread makes while it waits and watches.
#ifndef HALTWATCH_TESTS_KERNEL_TRACE_H_
#define HALTWATCH_TESTS_KERNEL_TRACE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace haltwatch::testing {

// One line of an strace -f log: who made which call, and the whole line.
struct Syscall {
  long pid = 0;
  std::string name;
  std::string line;
};

// Parses an strace -f -o log, dropping the "resumed" halves of calls that
// another thread interrupted.
inline std::vector<Syscall> ParseStrace(const std::string& log) {
  std::vector<Syscall> calls;
  for (const auto& line : Lines(log)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    Syscall c;
    c.pid = std::atol(line.substr(0, sp).c_str());
    size_t start = line.find_first_not_of(' ', sp);
    if (start == std::string::npos) continue;
    // "<... read resumed>", "--- SIGCHLD ... ---", "+++ exited with 0 +++"
    if (line.compare(start, 4, "<...") == 0 || line.compare(start, 3, "---") == 0 ||
        line.compare(start, 3, "+++") == 0) {
      continue;
    }
    size_t paren = line.find('(', start);
    if (paren == std::string::npos) continue;
    c.name = line.substr(start, paren - start);
    c.line = line;
    calls.push_back(std::move(c));
  }
  return calls;
}

// The poll loop as one letter per call of the main thread: O opened the
// watched path, A that open failed with ENOENT, R read the opened file, C
// closed it, S slept one second, W wrote, P asked whether standard output
// takes a write without waiting, X any other call (which also fails the test).
struct PollLoop {
  std::string tokens;
  std::string fd;  // the descriptor every open of the path returned
  bool other_threads = false;
};

// Walks the calls from the first open of `path` on, until `fired` says that
// the firing begins at the call it is given (a sanitizer's runtime makes calls
// of its own there). Every open of the path must be read-only, close-on-exec,
// never creating, and return the same descriptor: none is kept open.
inline PollLoop WalkPollLoop(const std::string& log, const std::string& path,
                             const std::function<bool(const Syscall&, const PollLoop&)>& fired) {
  PollLoop loop;
  const std::vector<Syscall> calls = ParseStrace(log);
  EXPECT_FALSE(calls.empty());
  if (calls.empty()) return loop;
  const long main_pid = calls.front().pid;
  const std::string quoted = "\"" + path + "\"";
  bool in_window = false;
  for (const auto& c : calls) {
    const bool ours = c.name == "openat" && c.line.find(quoted) != std::string::npos;
    if (!in_window && ours) in_window = true;
    if (!in_window) continue;
    if (c.pid != main_pid) {
      loop.other_threads = true;
      continue;
    }
    if (fired(c, loop)) break;
    const std::string ret = c.line.substr(c.line.rfind(" = ") + 3);
    if (ours) {
      EXPECT_NE(c.line.find("O_RDONLY"), std::string::npos) << c.line;
      EXPECT_NE(c.line.find("O_CLOEXEC"), std::string::npos) << c.line;
      EXPECT_EQ(c.line.find("O_CREAT"), std::string::npos) << c.line;
      if (ret.rfind("-1 ENOENT", 0) == 0) {
        loop.tokens += 'A';
      } else {
        if (loop.fd.empty()) loop.fd = ret;
        EXPECT_EQ(ret, loop.fd) << "a descriptor stayed open: " << c.line;
        loop.tokens += 'O';
      }
    } else if (c.name == "read" && !loop.fd.empty() &&
               c.line.find("(" + loop.fd + ",") != std::string::npos) {
      loop.tokens += 'R';
    } else if (c.name == "close" && !loop.fd.empty() &&
               c.line.find("(" + loop.fd + ")") != std::string::npos) {
      loop.tokens += 'C';
    } else if (c.name == "clock_nanosleep") {
      EXPECT_NE(c.line.find("tv_sec=1, tv_nsec=0"), std::string::npos) << c.line;
      loop.tokens += 'S';
    } else if (c.name == "write" || c.name == "writev") {
      loop.tokens += 'W';
    } else if (c.name == "poll" &&
               c.line.find("[{fd=1, events=POLLOUT}], 1, 0)") != std::string::npos) {
      loop.tokens += 'P';
    } else {
      ADD_FAILURE() << "unexpected call while armed: " << c.line;
      loop.tokens += 'X';
    }
  }
#ifndef HALTWATCH_TSAN  // TSan's runtime keeps a thread of its own
  EXPECT_FALSE(loop.other_threads) << "the poll loop must run on the main thread alone";
#endif
  return loop;
}

}  // namespace haltwatch::testing

#endif  // HALTWATCH_TESTS_KERNEL_TRACE_H_
