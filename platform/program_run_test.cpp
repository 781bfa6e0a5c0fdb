// ProgramRun as a runner of one program sees it: the output it gives back,
// the standard streams and descriptors, the signal state and the error texts
// the child's start and end come to.
#include "platform/program_run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/background.h"
#include "platform/process.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace haltwatch::platform {
namespace {

using namespace std::string_literals;
using test_support::RunCollect;
using test_support::RunPlain;
using test_support::ScratchDir;

TEST(RunCollect, GivesTheOutputByteForByte) {
  auto r = RunCollect("/bin/sh", {"-c", "printf 'a\\000b\\n\\nc'"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().view(), "a\0b\n\nc"s);
  r = RunCollect("/bin/true", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().view(), "");
}

TEST(RunCollect, PassesArgumentsUnchangedWithTheNameAsArgumentZero) {
  auto r =
      RunCollect("sh", {"-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "", "a b", "'q'", "$HOME"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().view(), "[zero][][a b]['q'][$HOME]");
  r = RunCollect("sh", {"-c", "printf %s \"$0\""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().view(), "sh");  // as written, not the path found
}

// As large as one program's output may be kept.
TEST(RunCollect, ReadsALargeOutputWhole) {
  constexpr size_t kSize = kOutputKeepBytes;
  auto r = RunCollect("/bin/sh", {"-c", "yes 0123456789abcdef | head -c " + std::to_string(kSize)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().view().size(), kSize);
  const std::string line = "0123456789abcdef\n";
  for (size_t i = 0; i < kSize; i += 1 << 20) {
    ASSERT_EQ(r.value().view()[i], line[i % line.size()]) << i;
  }
  for (size_t i = kSize - 5; i < kSize; ++i) {
    EXPECT_EQ(r.value().view()[i], line[i % line.size()]) << i;
  }
}

TEST(RunCollect, StandardErrorIsDroppedAndNeverBlocks) {
  auto r = RunCollect("/bin/sh", {"-c", "head -c 100000000 /dev/zero >&2; echo err >&2; echo ok"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().view(), "ok\n");
}

TEST(RunCollect, StandardStreamsAreNullDeviceAndPipe) {
  auto r = RunCollect("/bin/sh", {"-c", "cat; readlink /proc/$$/fd/0 /proc/$$/fd/2"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().view(), "/dev/null\n/dev/null\n");
}

TEST(RunPlain, SendsAllOutputToTheNullDevice) {
  EXPECT_FALSE(RunPlain("/bin/sh", {"-c", "echo hi; echo err >&2"}));
  EXPECT_FALSE(RunPlain("/bin/sh", {"-c",
                                    "for f in 0 1 2; do test \"$(readlink /proc/$$/fd/$f)\" "
                                    "= /dev/null || exit 1; done"}));
  EXPECT_EQ(RunPlain("/bin/sh", {"-c", "exit 4"}).message(), "exit status 4");
}

TEST(Run, ErrorTexts) {
  ScratchDir d;
  const std::string noExec = d.Write("noexec", "echo hi\n", 0644);
  const std::string garbage = d.Write("garbage", "\x01\x02\x03 not a program\n", 0755);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"/bin/sh", {"-c", "echo out; exit 3"}, "exit status 3"},
      {"/bin/sh", {"-c", "exit 255"}, "exit status 255"},
      {"/bin/sh", {"-c", "kill -KILL $$"}, "signal: killed"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"/bin/sh", {"-c", "kill -PIPE $$"}, "signal: broken pipe"},
      {"haltwatch-no-such-program",
       {},
       "exec: \"haltwatch-no-such-program\": executable file "
       "not found in $PATH"},
      {"/no/such/file", {}, "fork/exec /no/such/file: no such file or directory"},
      {d.path() + "/missing/x",
       {},
       "fork/exec " + d.path() + "/missing/x: no such file or directory"},
      {noExec + "/x", {}, "fork/exec " + noExec + "/x: not a directory"},
      {noExec, {}, "fork/exec " + noExec + ": permission denied"},
      {d.path(), {}, "fork/exec " + d.path() + ": permission denied"},
      {garbage, {}, "fork/exec " + garbage + ": exec format error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunPlain(c.program, c.args).message(), c.want) << c.program;
    auto r = RunCollect(c.program, c.args);
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().message(), c.want) << c.program;
  }
}

TEST(Run, ANulByteFailsWithoutBeingCutShort) {
  ScratchDir d;
  const std::string marker = d.path() + "/ran";
  const std::string script = d.Write("s", "touch " + marker + "\n", 0755);
  const auto echo = FindProgram("echo", ::getenv("PATH"));
  ASSERT_TRUE(echo.ok());
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"/bin/echo", {"a\0b"s}, "fork/exec /bin/echo: invalid argument"},
      {"echo", {"ok", "\0"s}, "fork/exec " + echo.value() + ": invalid argument"},
      {script + "\0tail"s, {}, "fork/exec " + script + "\0tail: invalid argument"s},
      {"sh\0x"s, {script}, "fork/exec sh\0x: invalid argument"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunPlain(c.program, c.args).message(), c.want);
    auto r = RunCollect(c.program, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Run, ChildSeesOnlyTheStandardDescriptors) {
  // Stands for a descriptor inherited from our own parent: no close-on-exec.
  int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 50);
  ASSERT_GE(leaked, 50);
  auto r = RunCollect("/bin/ls", {"/proc/self/fd"});
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().view(), "0\n1\n2\n3\n");  // 3: ls's own reading of the folder
}

// A file action the system refuses fails the start instead of starting a
// child that keeps our descriptors: under a descriptor limit of 3, glibc
// refuses to close from descriptor 3 on.
TEST(Run, ARefusedSpawnSetupFailsTheStart) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Started, the child would end with "exit status 7".
  Error err = RunPlain("/bin/sh", {"-c", "exit 7"});
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "fork/exec /bin/sh: bad file descriptor");
}

TEST(Run, ChildGetsAnEmptySignalMaskAndDefaultDispositions) {
  struct sigaction ignore {
  }, oldPipe{}, oldHup{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGHUP, &ignore, &oldHup);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  auto r = RunCollect("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().view(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A descendant that keeps the output pipe open holds nothing up: what came
// within a short grace after the program's end is reported with its status,
// and the descendant goes on writing into a pipe that is still read.
TEST(RunCollect, ADescendantHoldingThePipeDoesNotHoldTheResult) {
  ScratchDir dir;
  const std::string done = dir.path() + "/done";
  struct Case {
    std::string script;
    std::string want;  // output, or the error text
  } cases[] = {
      {"echo out; (sleep 0.2; echo soon; sleep 5) &", "out\nsoon\n"},
      {"echo out; (sleep 2; head -c 3000000 /dev/zero; touch " + done + ") &", "out\n"},
      {"(sleep 5) & exit 3", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto start = std::chrono::steady_clock::now();
    auto r = RunCollect("/bin/sh", {"-c", c.script});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.ok() ? std::string(r.value().view()) : r.error().message(), c.want);
    EXPECT_LT(seconds, 1.9);
  }
  // Neither blocked on a full pipe nor killed by a closed one: the pipe is
  // drained whenever this thread waits.
  for (int i = 0; i < 100 && !std::filesystem::exists(done); ++i) Idle(SystemClock(), 50'000'000);
  EXPECT_TRUE(std::filesystem::exists(done));
}

}  // namespace
}  // namespace haltwatch::platform
