// Plumbing for the device tests: haltwatch runs inside private namespaces
// (unshare, no --fork, so the wrapper shell execs into haltwatch and keeps its
// pid), and the tests change the kernel state from outside with nsenter. When
// the last process of a namespace dies, its veth pair and its mounts go with
// it, so a test that fails half-way leaves nothing behind.
#ifndef HALTWATCH_TESTS_KERNEL_NAMESPACES_H_
#define HALTWATCH_TESTS_KERNEL_NAMESPACES_H_

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace haltwatch::testing {

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// A literal's bytes, NULs included.
template <size_t N>
inline std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

inline double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Empty when `unshare_flags` + `script` runs as root here; otherwise why not,
// for GTEST_SKIP. Probed once per flag set and script.
inline std::string NamespaceSkipReason(const std::vector<std::string>& unshare_flags,
                                       const std::string& script) {
  static std::map<std::string, std::string> cache;
  std::string key;
  for (const auto& f : unshare_flags) key += f + " ";
  key += script;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::string reason;
  if (geteuid() != 0) {
    reason = "needs root to create namespaces (CI runs as root)";
  } else {
    std::vector<std::string> argv{"unshare"};
    argv.insert(argv.end(), unshare_flags.begin(), unshare_flags.end());
    argv.insert(argv.end(), {"sh", "-c", script});
    RunOptions o;
    o.timeout_seconds = 10;
    RunResult r;
    try {
      r = RunProgram(argv, o);
    } catch (const std::exception& e) {
      r.err = e.what();
    }
    if (r.status != 0) reason = "this machine does not allow the namespace set-up: " + r.err;
  }
  return cache[key] = reason;
}

// Waits until process `pid` runs the haltwatch binary, that is, until the
// wrapper has finished its set-up and exec'd.
inline bool WaitForExec(pid_t pid, double timeout_seconds) {
  std::error_code ec;
  const auto bin = std::filesystem::canonical(HaltwatchBin(), ec);
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  auto start = std::chrono::steady_clock::now();
  while (SecondsSince(start) < timeout_seconds) {
    char buf[PATH_MAX];
    ssize_t n = readlink(exe.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::filesystem::path(std::string(buf, static_cast<size_t>(n))) == bin) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Runs `command` with /bin/sh inside the namespaces of `pid`.
inline RunResult InNamespaces(pid_t pid, const std::vector<std::string>& ns_flags,
                              const std::string& command) {
  std::vector<std::string> argv{"nsenter", "-t", std::to_string(pid)};
  argv.insert(argv.end(), ns_flags.begin(), ns_flags.end());
  argv.insert(argv.end(), {"--", "sh", "-c", command});
  RunOptions o;
  o.timeout_seconds = 10;
  return RunProgram(argv, o);
}

// What a shipped kill-switch example prints in a test run once it fired: its
// message, then the shutdown it would start.
inline std::string KillSwitchTestRun(const std::string& message) {
  return "Execute Stage 1\nPrint action fire test. Message: " + message +
         "\nExecute Stage 2\nshutdown -h now\nTest Shutdown executed...\n";
}

}  // namespace haltwatch::testing

#endif  // HALTWATCH_TESTS_KERNEL_NAMESPACES_H_
