// Under systemd, standard error is the journal, which JOURNAL_STREAM names:
// each entry that fired then also says so there, in a line of its own with
// its syslog level, because systemd drops the Status of a run that ended
// well. Anywhere else nothing changes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

// Checks the line that haltwatch adds to the journal for an entry that fired, by giving the child
// real sockets and an environment built by hand. RunOnSockets spawns the binary, reads both
// streams to their end and reaps the child; the test then compares the bytes and the status with a
// table. The child's environment starts from this process's own, hence the declaration here.
// JOURNAL_STREAM has to hold the device and inode of the very socket the child gets, so the
// sockets exist before the environment is built.
extern char** environ;

namespace haltwatch::testing {
namespace {

// Which stream JOURNAL_STREAM names.
enum class Named { kNone, kStandardError, kAnother };

struct Streams {
  std::string out, err;  // err is empty when standard error was standard output's socket
  int status = -1;
};

// The form JOURNAL_STREAM uses: decimal device number, colon, decimal inode number.
std::string DeviceAndInode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Runs haltwatch -c on `config` with a socket as standard output and, unless
// `shared`, another one as standard error, as systemd connects a service to
// the journal; `named` says what JOURNAL_STREAM names.
Streams RunOnSockets(const std::string& config, bool shared, Named named) {
  TempDir dir;
  const std::string file = dir.Write("c.json", config);
  int out[2], err[2], other[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err), 0);
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  // When shared, descriptors 1 and 2 of the child are one socket, so the order of the two streams'
  // writes shows in `out`.
  const int child_err = shared ? out[1] : err[1];
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // A variable inherited from a test run that is itself under systemd would break the kNone case
    // and stand beside the one added below.
    if (std::string(*e).rfind("JOURNAL_STREAM=", 0) != 0) env.push_back(*e);
  }
  if (named == Named::kStandardError) env.push_back("JOURNAL_STREAM=" + DeviceAndInode(child_err));
  if (named == Named::kAnother) env.push_back("JOURNAL_STREAM=" + DeviceAndInode(other[1]));
  std::vector<std::string> args{HaltwatchBin(), "-c", file};
  // These hold pointers into the strings of `args` and `env`, so neither vector may change from
  // here until the spawn.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, child_err, 2);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends, or the reads below would not see the end
  // of the stream. When shared, the child has no copy of err[1] either, so err[0] ends at once and
  // `err` stays empty.
  for (int fd : {out[1], err[1], other[0], other[1]}) ::close(fd);
  Streams s;
  std::string* into[2] = {&s.out, &s.err};
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    // The 30 seconds bound each wait for output, not the whole run.
    if (::poll(fds, 2, 30000) <= 0) {
      ADD_FAILURE() << "haltwatch did not end";
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, so a finished stream stays in the array without
        // waking the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

TEST(Journal, EachFiredEntrySaysSoOnlyWhereStandardErrorIsTheJournal) {
  const std::string print = TimeoutConfig(PrintAction("x"));
  const std::string fails = TimeoutConfig(CommandAction("false"));
  const std::string printed = FiredByTimeout("Print action fires. Message: x\n");
  const std::string failed = FiredByTimeout(
      "Executing command:  false\nexit status 1\nError occured on Stage 1: exit status 1\n");
  std::string actions = "[";
  actions.append(PrintAction("x")).append("]");
  // Two entries in one configuration: on the shared socket the line of entry 1 must come before
  // the first output of entry 2.
  std::string two = "[";
  two.append(Entry("Timeout", R"({"duration": 0})", actions))
      .append(",")
      .append(Entry("Timeout", R"({"duration": 0})", "[]"))
      .append("]");
  struct Case {
    const char* name;
    std::string config;
    bool shared;
    Named named;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {"one stream for both, named", print, true, Named::kStandardError,
       printed + "<5>entry 1 fired: 1 action, 0 failed\n", "", 0},
      {"a failed action is a warning", fails, true, Named::kStandardError,
       failed + "<4>entry 1 fired: 1 action, 1 failed\n", "", 1},
      {"each entry in its place", two, true, Named::kStandardError,
       printed + "<5>entry 1 fired: 1 action, 0 failed\n" + kTimeoutFired +
           "<5>entry 2 fired: 0 actions, 0 failed\n",
       "", 0},
      {"standard error a stream of its own", print, false, Named::kStandardError, printed,
       "<5>entry 1 fired: 1 action, 0 failed\n", 0},
      {"another stream named", print, true, Named::kAnother, printed, "", 0},
      {"no journal", print, false, Named::kNone, printed, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streams s = RunOnSockets(c.config, c.shared, c.named);
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.err, c.err);
    EXPECT_EQ(s.status, c.status);
  }
}

}  // namespace
}  // namespace haltwatch::testing
