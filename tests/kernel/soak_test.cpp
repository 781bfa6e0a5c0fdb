// Soak: a UsbDisconnect trigger armed for a couple of minutes must not leak.
// From the fifth poll cycle to the last, the process keeps the same number
// of open descriptors and the same resident memory; then the disk's entry is
// removed and the trigger fires as usual. The disk is a file on a tmpfs in a
// private mount namespace, so nothing of it is visible outside the test.
// HALTWATCH_SOAK_CYCLES sets the number of cycles (default 120).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

int OpenDescriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// VmRSS in kB, or -1.
long ResidentKb(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

#if defined(HALTWATCH_TSAN)
// ThreadSanitizer's own background thread touches a page now and then; the
// poll loop itself allocates nothing, which the other builds check exactly.
constexpr long kRssSlackKb = 64;
#else
constexpr long kRssSlackKb = 0;
#endif

int Cycles() {
  const char* env = std::getenv("HALTWATCH_SOAK_CYCLES");
  int n = env != nullptr ? std::atoi(env) : 0;
  return n > 5 ? n : 120;
}

// Puts a tmpfs on /dev/disk in a private mount namespace, with the disk's
// entry in it. Where /dev/disk does not exist, a tmpfs over /dev (with
// /dev/null bound back into it) takes its place, so that nothing is created
// in the machine's own /dev.
constexpr char kWrapper[] = R"(set -e
if [ -d /dev/disk ]; then
  mount -t tmpfs -o size=1m tmpfs /dev/disk
else
  : > "$0/null"
  mount --bind /dev/null "$0/null"
  mount -t tmpfs -o size=1m,mode=755 tmpfs /dev
  : > /dev/null
  mount --bind "$0/null" /dev/null
fi
mkdir -p /dev/disk/by-id
: > /dev/disk/by-id/soak-disk
exec "$1" -c "$2"
)";

TEST(Soak, UsbDisconnectArmedKeepsDescriptorsAndMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (RunProgram({"unshare", "--mount", "true"}).status != 0) {
    GTEST_SKIP() << "unshare --mount is not allowed here";
  }
  TempDir dir;
  const std::string cfg = dir.Write(
      "c.json", R"([{"type":"UsbDisconnect","options":{"deviceName":"soak-disk"},"actions":[)"
                R"({"type":"Print","options":{"message":"soak fired"}}]}])");
  Background run({"unshare", "--mount", "sh", "-c", kWrapper, dir.path(), HaltwatchBin(), cfg});
  ASSERT_TRUE(run.WaitForOutput("UsbDisconnect Trigger is Armed\n", 10)) << run.out();
  const auto armed = std::chrono::steady_clock::now();
  const pid_t pid = run.pid();

  const int cycles = Cycles();
  int fds5 = -1;
  long rss5 = -1;
  int fdsMin = 1 << 30, fdsMax = -1;
  long rssMin = 1L << 40, rssMax = -1;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    // Halfway between two polls.
    std::this_thread::sleep_until(armed + std::chrono::milliseconds(1000 * cycle - 500));
    int fds = OpenDescriptors(pid);
    long rss = ResidentKb(pid);
    ASSERT_GT(fds, 0) << "haltwatch is gone at cycle " << cycle << ": " << run.out();
    ASSERT_GT(rss, 0);
    if (cycle < 5) continue;
    if (cycle == 5) {
      fds5 = fds;
      rss5 = rss;
    }
    fdsMin = std::min(fdsMin, fds), fdsMax = std::max(fdsMax, fds);
    rssMin = std::min(rssMin, rss), rssMax = std::max(rssMax, rss);
    EXPECT_EQ(fds, fds5) << "cycle " << cycle;
    EXPECT_LE(std::labs(rss - rss5), kRssSlackKb)
        << "cycle " << cycle << ": " << rss << " kB, " << rss5 << " kB at cycle 5";
  }
  std::cout << "soak: " << cycles << " cycles; from cycle 5: descriptors " << fdsMin << ".."
            << fdsMax << ", VmRSS " << rssMin << ".." << rssMax << " kB\n";
  EXPECT_EQ(run.out(), "Device soak-disk detected.\nUsbDisconnect Trigger is Armed\n");

  // The entry lives in the trigger's own mount namespace.
  const std::string entry = "/proc/" + std::to_string(pid) + "/root/dev/disk/by-id/soak-disk";
  ASSERT_EQ(unlink(entry.c_str()), 0) << entry;
  // Finish counts from the start of the run.
  RunResult r = run.Finish(cycles + 20);
  EXPECT_EQ(r.out,
            "Device soak-disk detected.\nUsbDisconnect Trigger is Armed\n"
            "Execute Stage 1\nPrint action fires. Message: soak fired\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timed_out);
}

}  // namespace
}  // namespace haltwatch::testing
