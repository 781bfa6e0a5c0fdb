/*
 * Checks the parts of process.h that work without starting a child: the search for a program under
 * a PATH value, and the texts made from wait statuses and signal numbers. The search tests lay out
 * real files, folders and links in a scratch directory and pass the PATH value as an argument, so
 * the environment's own PATH plays no part. The text tests feed in hand-built numbers, so no
 * process has to die for them.
 */
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace haltwatch::platform {
namespace {

using test_support::ScratchDir;

// Folds both outcomes into one string, so that a table row can expect a path or an error text
// alike.
std::string Found(const Result<std::string>& r) { return r.ok() ? r.value() : r.error().message(); }

TEST(FindProgram, SearchesEntriesInOrder) {
  ScratchDir d;
  const std::string a = d.Mkdir("a"), b = d.Mkdir("b"), c = d.Mkdir("c");
  d.Write("a/prog", "#!/bin/sh\n", 0644);  // no execute bit: skipped
  // Runnable in both b and c, so the result shows which entry was tried first: "a:b:c" must give
  // b's, "c:b" c's.
  d.Write("b/prog", "#!/bin/sh\n", 0755);
  d.Write("c/prog", "#!/bin/sh\n", 0755);
  d.Mkdir("a/tool");  // a directory of the name: skipped
  d.Write("c/tool", "#!/bin/sh\n", 0700);
  d.Write("c/other", "#!/bin/sh\n", 0001);  // others' bit only
  std::filesystem::create_symlink(c + "/prog", a + "/link");
  std::filesystem::create_symlink(a + "/missing", b + "/dangling");
  const std::string notFound = "exec: \"prog\": executable file not found in $PATH";
  struct Case {
    const char* name;
    std::string path;  // the PATH value
    std::string want;
  } cases[] = {
      {"prog", a + ":" + b + ":" + c, b + "/prog"},
      {"prog", c + ":" + b, c + "/prog"},
      {"prog", a, notFound},
      {"prog", "", notFound},
      {"prog", ":", notFound},
      {"prog", c + "/", c + "//prog"},  // entry, one slash, name: no cleaning
      {"tool", a + ":" + c, c + "/tool"},
      {"link", a, a + "/link"},  // a link to an executable file counts
      {"dangling", b, "exec: \"dangling\": executable file not found in $PATH"},
      {"other", c, c + "/other"},  // we run as root, for whom any x bit will do
      {"", a + ":" + c, "exec: \"\": executable file not found in $PATH"},
      {"prog", "/nonexistent:" + c, c + "/prog"},
  };
  for (const auto& tc : cases) {
    // The file's owner is judged by the owner bits alone, and mode 0001 has none set, so without
    // root this row would fail.
    if (std::string(tc.name) == "other" && ::geteuid() != 0) continue;
    EXPECT_EQ(Found(FindProgram(tc.name, tc.path.c_str())), tc.want)
        << tc.name << " on " << tc.path;
  }
  EXPECT_EQ(Found(FindProgram("prog", nullptr)), notFound);
}

TEST(FindProgram, RefusesAFirstHitInARelativeEntry) {
  ScratchDir d;
  const std::string b = d.Mkdir("b");
  d.Write("b/prog", "#!/bin/sh\n", 0755);
  // Holds no prog, so a relative entry can miss: in the "::" case below, this folder and the
  // working directory are both passed over before b is reached.
  d.Mkdir("empty");
  const std::string rel = std::filesystem::relative(b, std::filesystem::current_path()).string();
  const std::string emptyRel =
      std::filesystem::relative(d.path() + "/empty", std::filesystem::current_path()).string();
  ASSERT_NE(rel[0], '/');
  const std::string relative =
      "exec: \"prog\": cannot run executable found relative to current directory";
  EXPECT_EQ(Found(FindProgram("prog", rel.c_str())), relative);
  // The refusal ends the search, although the absolute entry behind it holds the same program.
  EXPECT_EQ(Found(FindProgram("prog", (rel + ":" + b).c_str())), relative);
  // Only the first hit matters: a relative entry without one is passed over.
  EXPECT_EQ(Found(FindProgram("prog", (emptyRel + "::" + b).c_str())), b + "/prog");
  EXPECT_EQ(Found(FindProgram("prog", (b + ":" + rel).c_str())), b + "/prog");
}

// The search does not check such names: "/no/such/file" comes back unchanged, and its absence
// shows only at the start.
TEST(FindProgram, ANameWithASlashIsUsedAsItIs) {
  for (const char* name : {"./x", "/no/such/file", "a/b", "/bin/sh"}) {
    EXPECT_EQ(Found(FindProgram(name, "/bin")), name);
  }
}

// On Linux a wait status holds the exit code in bits 8 to 15, the signal in the low seven bits and
// the core dump flag in 0x80: SIGSEGV with a core is 11 + 128 = 139.
TEST(WaitStatusError, Texts) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {0, ""},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGINT, "signal: interrupt"},
      {SIGRTMIN + 2, "signal: signal " + std::to_string(SIGRTMIN + 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(WaitStatusError(c.status).message(), c.want) << c.status;
  // An error with an empty message could still count as set, so success is checked apart from the
  // text.
  EXPECT_FALSE(WaitStatusError(0));
}

TEST(SignalDescription, StandardTableThenNumber) {
  struct Case {
    int signal;
    const char* want;
  } cases[] = {
      {SIGHUP, "hangup"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGUSR1, "user defined signal 1"},
      {SIGUSR2, "user defined signal 2"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGSYS, "bad system call"},
      {0, "signal 0"},
      {32, "signal 32"},
      {64, "signal 64"},
      {-1, "signal -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignalDescription(c.signal), c.want) << c.signal;
}

}  // namespace
}  // namespace haltwatch::platform
