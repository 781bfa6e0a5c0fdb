#include "systemd/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace haltwatch::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the tree holds; its folder's name is made from exactly this.
const char kSuite[] = "bookworm";
const char kVariant[] = "minbase";
const char kPackages[] = "systemd,systemd-sysv,dbus,iproute2,procps";

// The cache and the copies: on the disk, outside the clone, kept across runs.
const char kCache[] = "/var/tmp/haltwatch-systemd";
// Every container is named "hwPID-TAG" after the test process that made it,
// so that what a killed run left can be told from what a live one uses.
const char kMachinePrefix[] = "hw";
const char kCgroupPrefix[] = "haltwatch-test-";

// The PATH of every command inside.
const char kPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The exit status of a command that the check inside refused.
constexpr int kRefused = 125;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string Key() {
  // FNV-1a, the same in every build (std::hash need not be).
  uint64_t hash = 14695981039346656037ull;
  for (const char c : std::string(kSuite) + " " + kVariant + " " + kPackages) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(kSuite) + "-" + kVariant + "-" + hex;
}

std::string Tail(const std::string& text, size_t count) {
  std::vector<std::string> lines = Lines(text);
  std::string tail;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    tail += lines[i] + "\n";
  }
  return tail;
}

bool Have(const std::string& tool) {
  return RunProgram({"/bin/sh", "-c", "command -v \"$1\" >/dev/null", "sh", tool}).status == 0;
}

void RemoveTree(const std::string& path) {
  // Never into a mount that a killed build may have left inside.
  RunProgram({"rm", "-rf", "--one-file-system", path}, Within(120));
}

// Where the container's cgroups go: both hierarchies of a hybrid machine (the
// named systemd one and the unified one), or the one of a unified machine.
std::vector<std::string> Hierarchies() {
  std::vector<std::string> roots;
  for (const char* h : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"}) {
    if (fs::exists(std::string(h) + "/cgroup.procs")) roots.emplace_back(h);
  }
  if (roots.empty() && fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
    roots.emplace_back("/sys/fs/cgroup");
  }
  return roots;
}

std::vector<fs::path> CgroupsUnder(const std::string& cgroup) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  if (!fs::is_directory(cgroup, ec)) return dirs;
  dirs.emplace_back(cgroup);
  for (auto it = fs::recursive_directory_iterator(cgroup, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  return dirs;
}

std::vector<pid_t> ProcessesIn(const std::string& cgroup) {
  std::vector<pid_t> pids;
  for (const fs::path& dir : CgroupsUnder(cgroup)) {
    std::ifstream in(dir / "cgroup.procs");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

// Kills every process in `cgroup` and below until none is left (or 10 s have
// passed), then removes the cgroups, deepest first.
void EmptyAndRemove(const std::string& cgroup) {
  const auto start = Clock::now();
  for (std::vector<pid_t> left = ProcessesIn(cgroup); !left.empty() && Since(start) < 10;
       left = ProcessesIn(cgroup)) {
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<fs::path> dirs = CgroupsUnder(cgroup);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
}

// The test process that named `name` ("...hwPID-TAG"), or 0.
pid_t Owner(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0) return 0;
  const std::string rest = name.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string::npos || dash == 0) return 0;
  try {
    return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
  } catch (const std::exception&) {
    return 0;
  }
}

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// What a run that was killed before its end left: the cgroups (with any
// process still in them) and the copies of containers whose test is gone.
void SweepLeftovers() {
  std::error_code ec;
  for (const std::string& root : Hierarchies()) {
    for (const auto& e : fs::directory_iterator(root, ec)) {
      const std::string name = e.path().filename().string();
      const pid_t owner = Owner(name, std::string(kCgroupPrefix) + kMachinePrefix);
      if (owner != 0 && !Alive(owner)) EmptyAndRemove(e.path().string());
    }
  }
  for (const auto& e : fs::directory_iterator(kCache, ec)) {
    const std::string name = e.path().filename().string();
    const pid_t owner = Owner(name, std::string("run-") + kMachinePrefix);
    if (owner != 0 && !Alive(owner)) RemoveTree(e.path().string());
  }
}

// The apt sources of this machine, so that the tree comes from the mirror
// that apt uses here; "" for mmdebstrap's own default.
std::string AptSources() {
  std::error_code ec;
  for (const char* f : {"/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"}) {
    if (fs::is_regular_file(f, ec) && fs::file_size(f, ec) > 0) return f;
  }
  return "";
}

std::string Field(const std::string& status, const std::string& name) {
  for (const std::string& line : Lines(status)) {
    if (line.rfind(name + ":", 0) == 0) {
      const size_t start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

std::string ReadOr(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// Whether `pid` is, as this machine sees it, PID 1 of a PID namespace that
// runs systemd, started by nspawn `parent`.
bool IsContainerInit(pid_t pid, pid_t parent) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string status = ReadOr(dir + "/status");
  const std::string nspid = Field(status, "NSpid");
  return ReadOr(dir + "/comm") == "systemd\n" && Field(status, "PPid") == std::to_string(parent) &&
         nspid.size() > 2 && nspid.compare(nspid.size() - 2, 2, "\t1") == 0;
}

}  // namespace

std::string SystemdTree(std::string* why, double* seconds) {
  *seconds = 0;
  if (geteuid() != 0) {
    *why = "needs root to build and boot a container (CI runs as root)";
    return "";
  }
  for (const char* tool : {"mmdebstrap", "systemd-nspawn", "nsenter", "unshare"}) {
    if (!Have(tool)) {
      *why = std::string(tool) + " is not installed (scripts/install-deps installs it)";
      return "";
    }
  }
  if (Hierarchies().empty()) {
    *why = "no cgroup hierarchy to give the container a cgroup of its own";
    return "";
  }
  std::error_code ec;
  fs::create_directories(kCache, ec);
  static std::once_flag swept;
  std::call_once(swept, SweepLeftovers);
  const std::string tree = std::string(kCache) + "/tree-" + Key();
  if (fs::is_directory(tree)) return tree;
  // One build at a time, from this clone or any other.
  const int lock = ::open((tree + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    *why = "cannot lock " + tree + ".lock";
    if (lock >= 0) ::close(lock);
    return "";
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (fs::is_directory(tree)) return tree;
  const std::string building = tree + ".new";
  RemoveTree(building);
  std::vector<std::string> argv{"mmdebstrap", std::string("--variant=") + kVariant,
                                std::string("--include=") + kPackages, kSuite, building};
  if (const std::string sources = AptSources(); !sources.empty()) argv.push_back(sources);
  const auto start = Clock::now();
  RunResult made = RunProgram(argv, Within(900));
  *seconds = Since(start);
  if (made.status != 0 || !fs::exists(building + "/usr/lib/systemd/systemd")) {
    *why = "mmdebstrap could not make the tree:\n" + Tail(made.err, 8);
    RemoveTree(building);
    return "";
  }
  fs::rename(building, tree, ec);
  if (ec) {
    *why = "cannot put the tree in place: " + ec.message();
    RemoveTree(building);
    return "";
  }
  return tree;
}

Container::Container(const std::string& tree, const std::string& name) : name_(name) {
  std::string tmpl = std::string(kCache) + "/run-" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why_not_ = "cannot make a folder in " + std::string(kCache);
    return;
  }
  run_dir_ = tmpl;
  root_ = run_dir_ + "/root";
  RunResult copied = RunProgram({"cp", "-a", "--reflink=auto", tree, root_}, Within(300));
  if (copied.status != 0) {
    why_not_ = "cannot copy the tree: " + copied.err;
    return;
  }
  // systemd sets the hostname from the tree at boot, which mmdebstrap took
  // from this machine: the container's own is what the check inside asks for.
  std::ofstream(root_ + "/etc/hostname") << name << "\n";
  // Nothing of apt's runs by itself in there.
  for (const char* timer : {"apt-daily.timer", "apt-daily-upgrade.timer"}) {
    std::error_code ec;
    fs::create_symlink("/dev/null", root_ + "/etc/systemd/system/" + timer, ec);
  }
  for (const std::string& root : Hierarchies()) {
    cgroups_.push_back(root + "/" + kCgroupPrefix + name);
  }
  Boot();
}

Container::~Container() {
  if (nspawn_ > 0) {
    // nspawn powers the container off on SIGTERM; what is left then is killed.
    ::kill(nspawn_, SIGTERM);
    if (WaitForEnd(20) < 0 && nspawn_ > 0) {
      ::kill(-nspawn_, SIGKILL);
      ::waitpid(nspawn_, nullptr, 0);
      nspawn_ = -1;
    }
  }
  KillEverything();
  if (!run_dir_.empty()) RemoveTree(run_dir_);
}

void Container::KillEverything() {
  for (const std::string& cgroup : cgroups_) EmptyAndRemove(cgroup);
}

bool Container::Boot() {
  why_not_.clear();
  leader_ = -1;
  // What an earlier boot of the copy left.
  KillEverything();
  for (const std::string& cgroup : cgroups_) {
    std::error_code ec;
    fs::create_directories(cgroup + "/commands", ec);
    if (ec) {
      why_not_ = "cannot make the cgroup " + cgroup + ": " + ec.message();
      return false;
    }
  }
  // The shell moves itself into the cgroups, then becomes nspawn (every step
  // execs, so nspawn keeps its pid) in a mount namespace of its own whose
  // /run is fresh: nspawn's files there go with it.
  const std::string script =
      "exec >\"$1\" 2>&1; root=$2; name=$3; shift 3\n"
      "for cgroup; do echo $$ > \"$cgroup/cgroup.procs\" || exit 1; done\n"
      "exec unshare --mount --propagation private /bin/sh -c 'mount -t tmpfs haltwatch-nspawn "
      "/run && exec systemd-nspawn --boot -D \"$1\" -M \"$2\" --register=no --keep-unit "
      "--private-network --console=passive' sh \"$root\" \"$name\"\n";
  std::vector<std::string> args{"/bin/sh", "-c", script, "sh", run_dir_ + "/console.log",
                                root_,     name_};
  args.insert(args.end(), cgroups_.begin(), cgroups_.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn(&nspawn_, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    nspawn_ = -1;
    why_not_ = "cannot start systemd-nspawn";
    return false;
  }
  const auto start = Clock::now();
  while (leader_ < 0 && Since(start) < 30) {
    std::istringstream children(ReadOr("/proc/" + std::to_string(nspawn_) + "/task/" +
                                       std::to_string(nspawn_) + "/children"));
    for (pid_t pid = 0; children >> pid;) {
      if (IsContainerInit(pid, nspawn_)) leader_ = pid;
    }
    if (leader_ < 0) {
      if (::waitpid(nspawn_, nullptr, WNOHANG) == nspawn_) {
        nspawn_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (leader_ > 0) {
    // systemctl can reach PID 1 only once its bus is up: ask until it can.
    RunResult up =
        Run("i=0; while :; do s=$(systemctl is-system-running --wait 2>&1); case $s in "
            "running|degraded) break;; esac; i=$((i + 1)); [ $i -lt 300 ] || break; sleep 0.1; "
            "done; echo \"$s\"",
            60);
    const std::string state = Tail(up.out, 1);
    if (state == "running\n" || state == "degraded\n") return true;
    why_not_ = "the container did not finish booting (" + Tail(up.out + up.err, 3) + ")";
  } else {
    why_not_ = "systemd did not start as the container's PID 1";
  }
  why_not_ += "; nspawn and the console said:\n" + Tail(Console(), 15);
  return false;
}

RunResult Container::Run(const std::string& command, double timeout_seconds) const {
  RunResult refused;
  refused.status = kRefused;
  // Here: the process is still the container's PID 1, not a pid used again.
  if (!IsContainerInit(leader_, nspawn_)) {
    refused.err = "refused: the container " + name_ + " is not running";
    ADD_FAILURE() << refused.err << ": " << command;
    return refused;
  }
  // Inside, in the very shell that runs the command: PID 1 is systemd and
  // the hostname is the container's.
  const std::string guard =
      "[ \"$(cat /proc/1/comm)\" = systemd ] && [ \"$(cat /proc/sys/kernel/hostname)\" = \"$0\" ] "
      "|| { echo \"refused: not inside the container $0\" >&2; exit 125; }\n"
      "eval \"$1\"";
  // The command's processes live in a cgroup of the container's own, so that
  // the end kills whatever it left behind.
  std::string join;
  for (const std::string& cgroup : cgroups_) {
    join += "echo $$ > '" + cgroup + "/commands/cgroup.procs' && ";
  }
  std::vector<std::string> argv{
      "/bin/sh",
      "-c",
      join + "exec nsenter -t " + std::to_string(leader_) +
          " -m -u -i -n -p -C -r -w -- /usr/bin/env -i PATH=" + std::string(kPath) +
          " LANG=C.UTF-8 SYSTEMD_COLORS=0 SYSTEMD_PAGER= TERM=dumb /bin/sh -c \"$0\" \"$1\" \"$2\"",
      guard,
      name_,
      command};
  RunResult r = RunProgram(argv, Within(timeout_seconds));
  if (r.status == kRefused && r.err.find("refused: ") != std::string::npos) {
    ADD_FAILURE() << r.err << command;
  }
  return r;
}

int Container::WaitForEnd(double timeout_seconds) {
  const auto start = Clock::now();
  while (nspawn_ > 0) {
    int status = 0;
    if (::waitpid(nspawn_, &status, WNOHANG) == nspawn_) {
      nspawn_ = -1;
      leader_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Since(start) >= timeout_seconds) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string Container::Console() const { return ReadOr(run_dir_ + "/console.log"); }

}  // namespace haltwatch::testing
