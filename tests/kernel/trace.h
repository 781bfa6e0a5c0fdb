// Reading an strace -f log: whole calls, and a device trigger's poll loop
// (which calls the main thread makes while it waits and watches).
#ifndef HALTWATCH_TESTS_KERNEL_TRACE_H_
#define HALTWATCH_TESTS_KERNEL_TRACE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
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

// Parses an strace -f -o log into whole calls: a call that another task's
// line interrupted ("<unfinished ...>") is joined with its "<... NAME
// resumed>" half and stands where it began, so that every entry holds the
// call's arguments, its result and strace's notes such as "(INJECTED)".
inline std::vector<Syscall> ParseWholeCalls(const std::string& log) {
  std::vector<Syscall> calls;
  std::map<long, size_t> unfinished;  // task -> its call still waiting for the rest
  const std::string kUnfinished = " <unfinished ...>";
  for (const auto& line : Lines(log)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const long pid = std::atol(line.substr(0, sp).c_str());
    size_t start = line.find_first_not_of(' ', sp);
    if (start == std::string::npos) continue;
    if (line.compare(start, 4, "<...") == 0) {
      auto it = unfinished.find(pid);
      size_t rest = line.find("resumed>", start);
      if (it != unfinished.end() && rest != std::string::npos) {
        calls[it->second].line += line.substr(rest + 8);
        unfinished.erase(it);
      }
      continue;
    }
    if (line.compare(start, 3, "---") == 0 || line.compare(start, 3, "+++") == 0) continue;
    size_t paren = line.find('(', start);
    if (paren == std::string::npos) continue;
    Syscall c;
    c.pid = pid;
    c.name = line.substr(start, paren - start);
    c.line = line;
    if (line.size() >= kUnfinished.size() &&
        line.compare(line.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
      c.line.resize(line.size() - kUnfinished.size());
      unfinished[pid] = calls.size();
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

// What a whole call returned: the text after its last " = ", or "".
inline std::string CallResult(const Syscall& c) {
  size_t at = c.line.rfind(" = ");
  return at == std::string::npos ? "" : c.line.substr(at + 3);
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
