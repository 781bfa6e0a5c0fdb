// Nothing that others can do to the machine takes the Shutdown from the
// switch: a memory limit, a log on a file system that stops answering, a
// descriptor limit, orphans left to it as PID 1 of a namespace. Each case
// ends in a Shutdown (a fake one, first on PATH) that must run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

#ifdef HALTWATCH_SANITIZER
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Waits until `path` holds `text`, for at most `seconds`.
bool WaitForText(const std::string& path, const std::string& text, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (Exists(path) && ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ShutdownAction(int stage) {
  return R"({"type":"Shutdown","options":{"time":"now"},"stage":)" + std::to_string(stage) + "}";
}

std::string ScriptAction(const std::string& path, int stage) {
  return R"({"type":"ShellScript","options":{"path":")" + path + R"("},"stage":)" +
         std::to_string(stage) + "}";
}

// A memory cgroup of its own with `bytes` as its limit, removed at the end.
class MemoryLimit {
 public:
  explicit MemoryLimit(size_t bytes) {
    std::string root, limit_file;
    if (access("/sys/fs/cgroup/memory/cgroup.procs", W_OK) == 0) {
      root = "/sys/fs/cgroup/memory";
      limit_file = "memory.limit_in_bytes";
    } else if (ReadFile("/sys/fs/cgroup/cgroup.subtree_control").find("memory") !=
                   std::string::npos &&
               access("/sys/fs/cgroup/cgroup.procs", W_OK) == 0) {
      root = "/sys/fs/cgroup";
      limit_file = "memory.max";
    } else {
      why_not_ = "no writable memory cgroup (needs root and the memory controller)";
      return;
    }
    const std::string group = root + "/haltwatch-memory-" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0) {
      why_not_ = "cannot create " + group;
      return;
    }
    group_ = group;
    std::ofstream(group_ + "/" + limit_file) << bytes;
    // Without swap a limit is a limit; with it, the swap must be bounded too.
    if (Exists(group_ + "/memory.memsw.limit_in_bytes")) {
      std::ofstream(group_ + "/memory.memsw.limit_in_bytes") << bytes;
    }
    if (Exists(group_ + "/memory.swap.max")) std::ofstream(group_ + "/memory.swap.max") << 0;
  }
  ~MemoryLimit() {
    if (group_.empty()) return;
    // Its last processes may still be on their way out.
    for (int i = 0; i < 100 && rmdir(group_.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  MemoryLimit(const MemoryLimit&) = delete;
  MemoryLimit& operator=(const MemoryLimit&) = delete;

  const std::string& why_not() const { return why_not_; }
  // Runs haltwatch on `cfg` inside the group.
  RunResult Run(const std::string& cfg, const RunOptions& options) const {
    return RunProgram({"sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$1\" -c \"$2\"", group_,
                       HaltwatchBin(), cfg},
                      options);
  }

 private:
  std::string group_;
  std::string why_not_;
};

// Under a memory limit the kernel kills a child, never the switch, and a
// child's output cannot make the switch the one that runs out: the next
// stage's Shutdown runs.
TEST(Survival, AMemoryLimitKillsChildrenNeverTheSwitch) {
  if (kSanitizer) GTEST_SKIP() << "a sanitizer's own memory would count against the limit";
  std::string sleeps;
  for (int i = 0; i < 300; ++i) sleeps += CommandAction("sleep 1", 0) + ",";
  struct Case {
    const char* name;
    size_t limit;
    std::string actions;
  } cases[] = {
      {"300 sleeps under 50 MB", size_t{50} << 20, sleeps + ShutdownAction(1)},
      {"1 GB of output under 600 MB", size_t{600} << 20,
       CommandAction("head -c 1000000000 /dev/zero", 0) + "," + ShutdownAction(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLimit limit(c.limit);
    if (!limit.why_not().empty()) GTEST_SKIP() << limit.why_not();
    FakePrograms fakes({"shutdown"});
    RunOptions o = Within(120);
    o.env["PATH"] = fakes.path();
    RunResult r = limit.Run(fakes.dir.Write("c.json", TimeoutConfig(c.actions)), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << "haltwatch was killed";
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    EXPECT_NE(r.out.find("Execute Stage 2\n"), std::string::npos);
    EXPECT_TRUE(Exists(fakes.log()) && ReadFile(fakes.log()) == "shutdown -h now\n")
        << "the Shutdown did not run";
  }
}

// A log on a file system whose writes stop answering delays output, never
// an action: every stage runs and the Shutdown with them; once the file
// system is gone, the switch ends.
TEST(Survival, ALogThatStopsAnsweringHoldsUpNoAction) {
  const std::string stall_fs = HALTWATCH_STALL_FS;
  if (stall_fs.empty()) GTEST_SKIP() << "built without libfuse3";
  if (geteuid() != 0 || !Exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
  FakePrograms fakes({"shutdown"});
  const std::string mnt = fakes.dir.path() + "/mnt";
  std::filesystem::create_directory(mnt);
  auto fs = std::make_unique<Background>(std::vector<std::string>{stall_fs, "-f", mnt});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Exists(mnt + "/log") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!Exists(mnt + "/log")) GTEST_SKIP() << "the FUSE file system did not mount";
  const std::string marker = fakes.dir.path() + "/marker";
  const std::string cfg = fakes.dir.Write(
      "c.json", TimeoutConfig(PrintAction("before", 0) + "," + CommandAction("touch " + marker, 0) +
                              "," + PrintAction("between", 1) + "," + ShutdownAction(2)));
  RunOptions o;
  o.env["PATH"] = fakes.path();
  Background haltwatch(
      {"sh", "-c", "exec \"$0\" -c \"$1\" >> \"$2\"", HaltwatchBin(), cfg, mnt + "/log"}, o);
  const bool shut = WaitForText(fakes.log(), "shutdown -h now\n", 20);
  EXPECT_TRUE(shut) << "the actions waited for the log";
  EXPECT_TRUE(Exists(marker));
  // The file system goes away: the write it held fails, and the rest with it.
  kill(fs->pid(), SIGKILL);
  fs.reset();
  RunResult r = haltwatch.Finish(20);
  RunProgram({"umount", "-l", mnt}, Within(10));
  EXPECT_FALSE(r.timed_out) << "haltwatch did not end once the log was gone";
  EXPECT_EQ(r.status, 0);
}

// The soft descriptor limit (1,024 under systemd) is raised to the hard one:
// 600 running programs leave room for the Shutdown beside them.
TEST(Survival, TheSoftDescriptorLimitIsNoBound) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < 4096) {
    GTEST_SKIP() << "the hard descriptor limit is below 4096";
  }
  std::string actions;
  for (int i = 0; i < 600; ++i) actions += CommandAction("/bin/sleep 20", 0) + ",";
  actions += ShutdownAction(0);
  FakePrograms fakes({"shutdown"});
  RunOptions o;
  o.env["PATH"] = fakes.path();
  Background haltwatch({"sh", "-c", "ulimit -S -n 1024 && exec \"$0\" -c \"$1\"", HaltwatchBin(),
                        fakes.dir.Write("c.json", TimeoutConfig(actions))},
                       o);
  EXPECT_TRUE(WaitForText(fakes.log(), "shutdown -h now\n", 10))
      << "the Shutdown waited for the others' descriptors";
}

// CPU time (user and system) that `pid` has used, in clock ticks; -1 once it is gone.
long CpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 to 13, then utime and stime (14, 15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return rest ? utime + stime : -1;
}

// A descendant that never stops writing into an ended script's output costs
// the switch a sliver of a CPU while the next entry is armed: it waits on its
// full pipe instead.
TEST(Survival, DrainingAnEndlessWriterIsCheap) {
  TempDir dir;
  const std::string script = dir.Write("s.sh", "(yes &)\n", 0755);
  const std::string cfg = dir.Write(
      "c.json", "[" + Entry("Timeout", R"({"duration":0})", "[" + ScriptAction(script, 0) + "]") +
                    "," + Entry("Timeout", R"({"duration":30})") + "]");
  // Its process group holds the writer too: the end of the test ends both.
  Background haltwatch({HaltwatchBin(), "-c", cfg});
  // The next entry is armed once the script's output grace is over.
  ASSERT_TRUE(haltwatch.WaitForOutput("TimeOut listens\n30\n", 10))
      << haltwatch.out().substr(0, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = CpuTicks(haltwatch.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = CpuTicks(haltwatch.pid());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0);
  const double share = static_cast<double>(after - before) / sysconf(_SC_CLK_TCK) / seconds;
  EXPECT_LT(share, 0.2) << "of a CPU";
}

// As PID 1 of a namespace the switch reaps the orphans handed to it, so
// their zombies never fill the tasks limit that the Shutdown needs a slot of.
TEST(Survival, AsPidOneOrphansAreReaped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  if (RunProgram({"unshare", "--pid", "--fork", "--mount-proc", "true"}, Within(10)).status != 0) {
    GTEST_SKIP() << "unshare cannot make a PID namespace here";
  }
  FakePrograms fakes({"shutdown"});
  const std::string count = fakes.dir.path() + "/zombies";
  // 200 orphans that end at once, then a look at what is left of them.
  const std::string orphans = fakes.dir.Write(
      "orphans.sh", "i=0\nwhile [ $i -lt 200 ]; do (sleep 0.01 &); i=$((i+1)); done\nsleep 0.5\n",
      0755);
  const std::string look =
      fakes.dir.Write("look.sh", "ps -e -o stat= | grep -c '^Z' > " + count + " || true\n", 0755);
  const std::string cfg =
      fakes.dir.Write("c.json", TimeoutConfig(ScriptAction(orphans, 0) + "," +
                                              ScriptAction(look, 1) + "," + ShutdownAction(2)));
  RunOptions o = Within(30);
  o.env["PATH"] = fakes.path();
  RunResult r = RunProgram(
      {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", HaltwatchBin(), "-c", cfg}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_EQ(Exists(count) ? ReadFile(count) : "(not run)", "0\n") << "zombies left";
  EXPECT_TRUE(Exists(fakes.log()) && ReadFile(fakes.log()) == "shutdown -h now\n");
}

}  // namespace
}  // namespace haltwatch::testing
