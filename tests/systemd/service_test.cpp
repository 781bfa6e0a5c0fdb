// The unit and the package under a real systemd, as an administrator uses
// them: the .deb that PackageBuild made, installed with dpkg -i in a
// container (tests/systemd/container.h), the configurations in
// /etc/haltwatch. Each row of a table does one thing to one instance and says
// what systemd must show then: ActiveState/SubState, MainPID, Status, what
// systemctl status prints. One rule holds in every row: a unit that reads
// active has a running haltwatch as its main process. The rows and what
// systemd showed for each are printed.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "systemd/container.h"

namespace haltwatch::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kSource = HALTWATCH_SOURCE_DIR;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

#ifdef HALTWATCH_SANITIZER
#define REQUIRE_SYSTEMD_TESTS()                                                         \
  GTEST_SKIP() << "the package is tried under systemd by the release build's tests; a " \
                  "sanitizer build ships no package of its own"
#else
#define REQUIRE_SYSTEMD_TESTS()
#endif

// The package PackageBuild left in build/.
std::string Deb() {
  const std::string first = Lines(ReadFile(kSource + "/debian/changelog")).at(0);
  const std::string version =
      first.substr(first.find('(') + 1, first.find(')') - first.find('(') - 1);
  std::string arch = RunProgram({"dpkg", "--print-architecture"}).out;
  if (!arch.empty() && arch.back() == '\n') arch.pop_back();
  return kSource + "/build/haltwatch_" + version + "_" + arch + ".deb";
}

// The same package rebuilt as a later version whose unit changed (its
// Description), as an upgrade brings it.
std::string RebuiltDeb(const std::string& deb, const TempDir& dir) {
  const std::string tree = dir.path() + "/tree";
  const std::string rebuilt = dir.path() + "/rebuilt.deb";
  const std::string script =
      "set -e; dpkg-deb -R \"$1\" \"$2\"; cd \"$2\"\n"
      "sed -i 's/^Description=haltwatch kill switch (%i)$/&, rebuilt/' "
      "lib/systemd/system/haltwatch@.service\n"
      "grep -q ', rebuilt$' lib/systemd/system/haltwatch@.service\n"
      "sed -i 's/^Version: .*/&+rebuilt1/' DEBIAN/control\n"
      "find . -type f ! -path './DEBIAN/*' -printf '%P\\0' | xargs -0 md5sum > DEBIAN/md5sums\n"
      "dpkg-deb -b \"$2\" \"$3\" >/dev/null\n";
  RunResult r = RunProgram({"/bin/sh", "-c", script, "sh", deb, tree, rebuilt});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return rebuilt;
}

// ------------------------------------------------------------ what it shows

struct Shown {
  std::map<std::string, std::string> props;  // systemctl show's, and Exe: MainPID's binary
  std::string page;                          // systemctl status
  std::string Get(const std::string& name) const {
    const auto it = props.find(name);
    return it == props.end() ? "" : it->second;
  }
  std::string State() const { return Get("ActiveState") + "/" + Get("SubState"); }
  long Pid() const { return std::atol(Get("MainPID").c_str()); }
};

// What systemd shows for each of `instances` (haltwatch@NAME), in one go.
std::map<std::string, Shown> Show(const Container& c, const std::vector<std::string>& instances) {
  std::string script =
      "show() {\n"
      "  u=haltwatch@$1.service\n"
      "  echo \"@@ $1\"\n"
      "  systemctl show -p ActiveState,SubState,MainPID,StatusText,NRestarts,NeedDaemonReload "
      "-p Description,Result,LoadState \"$u\"\n"
      "  pid=$(systemctl show -p MainPID --value \"$u\")\n"
      "  [ \"$pid\" = 0 ] || echo \"Exe=$(readlink /proc/$pid/exe)\"\n"
      "  echo @@page\n"
      "  systemctl status --no-pager --full -n 12 \"$u\"\n"
      "}\n";
  for (const std::string& i : instances) script += "show " + i + "\n";
  const RunResult r = c.Run(script);
  std::map<std::string, Shown> shown;
  Shown* at = nullptr;
  bool page = false;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind("@@ ", 0) == 0) {
      at = &shown[line.substr(3)];
      page = false;
    } else if (at != nullptr && line == "@@page") {
      page = true;
    } else if (at != nullptr && page) {
      at->page += line + "\n";
    } else if (at != nullptr && line.find('=') != std::string::npos) {
      at->props[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return shown;
}

// ---------------------------------------------------------------- the rows

// MainPID after the row's act: none, the one armed before it, or another.
enum class Pid { kNone, kArmed, kNew };

struct Expect {
  std::string state{};  // ActiveState/SubState
  Pid pid = Pid::kNone;
  std::string status{};                        // the whole Status, a regular expression
  std::string shows{};                         // what systemctl status shows, a regular expression
  std::string hides{};                         // ... and what it must not show
  std::map<std::string, std::string> props{};  // more of systemctl show, exactly
  std::string check{};                         // a command that must succeed inside, at the end
};

// The act that reboots the container and waits for it to come up again.
const char kReboot[] = "(reboot)";

struct Row {
  std::string name{};      // what it shows
  std::string instance{};  // haltwatch@INSTANCE
  std::map<std::string, std::string>
      files{};          // written into the container first (a .sh executable)
  std::string setup{};  // run inside before the start
  bool start = true;    // systemctl start haltwatch@INSTANCE
  bool starts = true;   // ... and that start succeeds
  std::string ready{};  // the Status to wait for before the act
  std::string act{};    // run inside then
  Expect expect;
};

// What is wrong in `s` for `e` ("" when nothing); `armed` is MainPID before the act.
std::string Mismatch(const Expect& e, const Shown& s, long armed) {
  std::string wrong;
  if (s.State() != e.state) wrong += "state " + s.State() + "; ";
  const long pid = s.Pid();
  if ((e.pid == Pid::kNone && pid != 0) || (e.pid == Pid::kArmed && (pid == 0 || pid != armed)) ||
      (e.pid == Pid::kNew && (pid == 0 || pid == armed))) {
    wrong += "MainPID " + std::to_string(pid) + " (armed: " + std::to_string(armed) + "); ";
  }
  if (!std::regex_match(s.Get("StatusText"), std::regex(e.status))) {
    wrong += "Status \"" + s.Get("StatusText") + "\"; ";
  }
  if (!e.shows.empty() && !std::regex_search(s.page, std::regex(e.shows))) {
    wrong += "systemctl status does not show /" + e.shows + "/; ";
  }
  if (!e.hides.empty() && std::regex_search(s.page, std::regex(e.hides))) {
    wrong += "systemctl status shows /" + e.hides + "/; ";
  }
  for (const auto& [name, value] : e.props) {
    if (s.Get(name) != value) wrong += name + "=" + s.Get(name) + "; ";
  }
  if (s.Get("ActiveState") == "active" && s.Get("Exe").rfind("/usr/bin/haltwatch", 0) != 0) {
    wrong += "active, but no haltwatch runs as its main process; ";
  }
  return wrong;
}

void Write(const Container& c, const std::string& path, const std::string& text) {
  const std::string at = c.root() + path;
  std::ofstream(at, std::ios::binary) << text;
  ::chmod(at.c_str(), fs::path(path).extension() == ".sh" ? 0755 : 0600);
}

// systemd has taken at least RestartSec (2 s) to show what a row comes to:
// a restart that should not come would have come.
constexpr double kSettleSeconds = 2.5;
constexpr double kRowSeconds = 30;

// One line of the record: what systemd showed, MainPID with the one armed
// before the act, and the other properties the row looks at.
void Print(const Row& row, const Shown& s, long armed) {
  std::string more;
  for (const auto& [name, value] : row.expect.props) more += " " + name + "=" + s.Get(name);
  std::printf("  %-20s %-15s MainPID=%-4s (armed %-4ld) Status=\"%s\"%s\n", row.name.c_str(),
              s.State().c_str(), s.Get("MainPID").c_str(), armed, s.Get("StatusText").c_str(),
              more.c_str());
}

// Runs `rows` side by side, each on its own instance: files and setups,
// starts, the wait for each ready Status, acts, then until every row shows
// what it should (or kRowSeconds pass), at least kSettleSeconds after the
// last act. Reboots are for RunInTurn.
void RunTogether(Container& c, const std::vector<Row>& rows) {
  std::vector<std::string> instances;
  for (const Row& row : rows) instances.push_back(row.instance);
  for (const Row& row : rows) {
    for (const auto& [path, text] : row.files) Write(c, path, text);
    if (!row.setup.empty()) {
      const RunResult r = c.Run(row.setup);
      EXPECT_EQ(r.status, 0) << row.name << ": " << row.setup << "\n" << r.out << r.err;
    }
  }
  for (const Row& row : rows) {
    if (!row.start) continue;
    const RunResult r = c.Run("systemctl start haltwatch@" + row.instance + ".service");
    EXPECT_EQ(r.status == 0, row.starts) << row.name << ": " << r.err;
  }
  std::map<std::string, Shown> shown = Show(c, instances);
  for (const auto start = Clock::now(); Since(start) < kRowSeconds;) {
    bool ready = true;
    for (const Row& row : rows) {
      ready = ready && (row.ready.empty() || std::regex_match(shown[row.instance].Get("StatusText"),
                                                              std::regex(row.ready)));
    }
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shown = Show(c, instances);
  }
  std::map<std::string, long> armed;
  for (const Row& row : rows) {
    armed[row.instance] = shown[row.instance].Pid();
    if (!row.act.empty()) {
      const RunResult r = c.Run(row.act);
      EXPECT_EQ(r.status, 0) << row.name << ": " << row.act << "\n" << r.out << r.err;
    }
  }
  const auto acted = Clock::now();
  for (;;) {
    shown = Show(c, instances);
    bool all = true;
    for (const Row& row : rows) {
      all = all && Mismatch(row.expect, shown[row.instance], armed[row.instance]).empty();
    }
    if ((all && Since(acted) >= kSettleSeconds) || Since(acted) > kRowSeconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (const Row& row : rows) {
    Print(row, shown[row.instance], armed[row.instance]);
    EXPECT_EQ(Mismatch(row.expect, shown[row.instance], armed[row.instance]), "")
        << row.name << ":\n"
        << shown[row.instance].page;
    if (!row.expect.check.empty()) {
      const RunResult r = c.Run(row.expect.check);
      EXPECT_EQ(r.status, 0) << row.name << ": " << row.expect.check << "\n" << r.out << r.err;
    }
  }
}

// Runs `rows` one after the other, each after the one before has shown what
// it should: for the rows that change the whole container.
void RunInTurn(Container& c, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    if (row.act != kReboot) {
      RunTogether(c, {row});
      continue;
    }
    for (const auto& [path, text] : row.files) Write(c, path, text);
    const RunResult r = c.Run(row.setup);
    EXPECT_EQ(r.status, 0) << row.name << ": " << r.out << r.err;
    c.Run("systemctl reboot");
    ASSERT_EQ(c.WaitForEnd(60), 133) << "nspawn's status for a reboot\n" << c.Console();
    ASSERT_TRUE(c.Boot()) << c.why_not();
    Row after = row;
    after.files.clear();
    after.setup.clear();
    after.start = false;
    after.act.clear();
    RunTogether(c, {after});
  }
}

// ---------------------------------------------------------------- configs

std::string Timer(const std::string& name, int seconds, const std::string& actions) {
  return R"([{"type": "Timeout", "name": ")" + name + R"(", "options": {"duration": )" +
         std::to_string(seconds) + R"(}, "actions": [)" + actions + "]}]\n";
}
std::string Armed(const std::string& name) { return Timer(name, 3600, PrintAction("gone")); }
std::string Fires(const std::string& actions) { return Timer("now", 0, actions); }
std::string Trigger(const std::string& type, const std::string& options) {
  return R"([{"type": ")" + type + R"(", "name": "device", "options": )" + options +
         R"(, "actions": [)" + PrintAction("gone") + "]}]\n";
}
std::string Usb(const std::string& disk, bool wait) {
  return Trigger("UsbDisconnect", R"({"deviceName": ")" + disk + R"(", "waitTillConnected": )" +
                                      (wait ? "true" : "false") + "}");
}
std::string Link(const std::string& name) {
  return Trigger("EthernetDisconnect",
                 R"({"interfaceName": ")" + name + R"(", "waitTillConnected": false})");
}
std::string TimerStatus(const std::string& name) {
  return R"(timer: fires at \d\d:\d\d:\d\d \(entry 1 of 1, ")" + name + R"("\))";
}
std::string FiredLine(int actions, int failed) {
  return R"(haltwatch\[\d+\]: entry 1 fired: )" + std::to_string(actions) +
         (actions == 1 ? " action, " : " actions, ") + std::to_string(failed) + " failed";
}
// A disk under a tmpfs /dev/disk/by-id of the container's own.
std::string Disk(const std::string& name) {
  return "mkdir -p /dev/disk/by-id && { mountpoint -q /dev/disk/by-id || mount -t tmpfs "
         "haltwatch-disks /dev/disk/by-id; } && touch /dev/disk/by-id/" +
         name;
}
// A veth pair inside, both ends up.
std::string Veth(const std::string& name, const std::string& peer) {
  return "ip link add " + name + " type veth peer name " + peer + " && ip link set " + name +
         " up && ip link set " + peer + " up && for i in $(seq 100); do [ \"$(cat /sys/class/net/" +
         name + "/operstate)\" = up ] && break; sleep 0.05; done";
}
std::string Kill(const std::string& signal, const std::string& instance) {
  return "kill -" + signal + " \"$(systemctl show -p MainPID --value haltwatch@" + instance +
         ".service)\"";
}
std::string SystemctlKill(const std::string& signal, const std::string& instance) {
  return "systemctl kill --kill-who=main -s " + signal + " haltwatch@" + instance + ".service";
}

// A kill by a signal, from systemctl kill or kill: re-armed, a new process.
Row Killed(const std::string& signal, bool by_systemctl) {
  const std::string name = std::string(by_systemctl ? "systemctl-kill-" : "kill-") + signal;
  std::string instance = name;
  for (char& ch : instance) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return {.name = name,
          .instance = instance,
          .files = {{"/etc/haltwatch/" + instance + ".json", Armed(instance)}},
          .act = by_systemctl ? SystemctlKill("SIG" + signal, instance) : Kill(signal, instance),
          .expect = {.state = "active/running",
                     .pid = Pid::kNew,
                     .status = TimerStatus(instance),
                     .props = {{"NRestarts", "1"}}}};
}

struct Booted {
  std::string skip;  // why not
  std::unique_ptr<Container> container;
};

// A container of its own for `tag`, the package installed.
Booted BootWithPackage(const std::string& tag) {
  Booted b;
  std::string why;
  double built = 0;
  const auto start = Clock::now();
  const std::string tree = SystemdTree(&why, &built);
  if (tree.empty()) {
    b.skip = why;
    return b;
  }
  if (built > 0) std::printf("built the container tree in %.1f s\n", built);
  b.container = std::make_unique<Container>(tree, "hw" + std::to_string(getpid()) + "-" + tag);
  if (!b.container->why_not().empty()) {
    b.skip = "the container cannot boot here: " + b.container->why_not();
    return b;
  }
  const auto installing = Clock::now();
  fs::copy_file(Deb(), b.container->root() + "/root/haltwatch.deb");
  const RunResult r = b.container->Run("dpkg -i /root/haltwatch.deb");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::printf("container %s: tree and boot %.1f s, dpkg -i %.1f s\n", tag.c_str(),
              std::chrono::duration<double>(installing - start).count() - built, Since(installing));
  return b;
}

#define BOOT_WITH_PACKAGE(booted, tag)                                                      \
  REQUIRE_SYSTEMD_TESTS();                                                                  \
  ASSERT_TRUE(fs::is_regular_file(Deb())) << Deb() << " is missing: PackageBuild makes it"; \
  Booted booted = BootWithPackage(tag);                                                     \
  if (!booted.skip.empty()) GTEST_SKIP() << booted.skip;                                    \
  ASSERT_FALSE(HasFailure())

// ------------------------------------------------------------------ tests

TEST(Systemd, Unit) {
  BOOT_WITH_PACKAGE(booted, "unit");
  Container& c = *booted.container;
  const auto start = Clock::now();
  const std::string hardening =
      "#!/bin/sh\n"
      "# What a wipe or a restore may need, under the unit.\n"
      "exec > /run/haltwatch-hardening\n"
      "f=/run/haltwatch-setuid\n"
      ": > $f && chmod u+s $f && echo \"setuid $(stat -c %a $f)\" || echo 'setuid refused'\n"
      "chrt -f 10 true 2>/dev/null && echo 'realtime yes' || echo 'realtime refused'\n"
      "echo \"umask $(umask)\"\n"
      "setarch linux32 true 2>/dev/null && echo 'personality yes' || echo 'personality refused'\n";
  std::vector<Row> rows = {
      // Armed at once, with the documented Status texts.
      {.name = "timer",
       .instance = "timer",
       .files = {{"/etc/haltwatch/timer.json", Armed("timer")}},
       .expect = {.state = "active/running", .pid = Pid::kArmed, .status = TimerStatus("timer")}},
      {.name = "usb",
       .instance = "usb",
       .files = {{"/etc/haltwatch/usb.json", Usb("usb-haltwatch_kept", false)}},
       .setup = Disk("usb-haltwatch_kept"),
       .expect = {.state = "active/running",
                  .pid = Pid::kArmed,
                  .status = R"(armed: disk usb-haltwatch_kept \(entry 1 of 1\))"}},
      {.name = "usb-waiting",
       .instance = "usb-waiting",
       .files = {{"/etc/haltwatch/usb-waiting.json", Usb("usb-haltwatch_later", true)}},
       .expect = {.state = "active/running",
                  .pid = Pid::kArmed,
                  .status = R"(waiting for disk usb-haltwatch_later \(entry 1 of 1, "device"\))"}},
      {.name = "link",
       .instance = "link",
       .files = {{"/etc/haltwatch/link.json", Link("hwlink0")}},
       .setup = Veth("hwlink0", "hwpeer0"),
       .expect = {.state = "active/running",
                  .pid = Pid::kArmed,
                  .status = R"(armed: link hwlink0 up \(entry 1 of 1\))"}},
      // Fired: the unit is inactive, and says in the journal that it fired and how.
      {.name = "usb-pulled",
       .instance = "usb-pulled",
       .files = {{"/etc/haltwatch/usb-pulled.json", Usb("usb-haltwatch_pulled", false)}},
       .setup = Disk("usb-haltwatch_pulled"),
       .act = "rm /dev/disk/by-id/usb-haltwatch_pulled",
       .expect = {.state = "inactive/dead", .status = "", .shows = FiredLine(1, 0)}},
      {.name = "link-down",
       .instance = "link-down",
       .files = {{"/etc/haltwatch/link-down.json", Link("hwlink1")}},
       .setup = Veth("hwlink1", "hwpeer1"),
       // Its own end: haltwatch reads only "down" as down, not a peer's
       // (lowerlayerdown).
       .act = "ip link set hwlink1 down",
       .expect = {.state = "inactive/dead", .status = "", .shows = FiredLine(1, 0)}},
      {.name = "fired",
       .instance = "fired",
       .files = {{"/etc/haltwatch/fired.json", Fires(PrintAction("gone"))}},
       .expect = {.state = "inactive/dead",
                  .status = "",
                  .shows = FiredLine(1, 0),
                  .props = {{"Result", "success"}}}},
      // Broken: the start fails, the unit is failed, not restarted, and says why.
      {.name = "broken",
       .instance = "broken",
       .files = {{"/etc/haltwatch/broken.json", "[{\n"}},
       .starts = false,
       .expect = {.state = "failed/failed",
                  .status = "syntax error at line 2, column 1: unexpected end of input",
                  .props = {{"NRestarts", "0"}, {"Result", "exit-code"}}}},
      {.name = "missing",
       .instance = "missing",
       .starts = false,
       .expect = {.state = "failed/failed",
                  .status = "Error loading config file:  open /etc/haltwatch/missing.json: no "
                            "such file or directory",
                  .props = {{"NRestarts", "0"}}}},
      {.name = "action-failed",
       .instance = "action-failed",
       .files = {{"/etc/haltwatch/action-failed.json",
                  Fires(PrintAction("gone") + ", " + CommandAction("false"))}},
       .expect = {.state = "failed/failed",
                  .status = "entry 1 fired: 2 actions, 1 failed",
                  .shows = FiredLine(2, 1),
                  .props = {{"NRestarts", "0"}, {"Result", "exit-code"}}}},
      // Stopped: nothing of the unit is left, and nothing says it fired.
      {.name = "stopped",
       .instance = "stopped",
       .files = {{"/etc/haltwatch/stopped.json", Armed("stopped")}},
       .act = "systemctl stop haltwatch@stopped.service",
       .expect = {.state = "inactive/dead",
                  .status = "",
                  .hides = "fired",
                  .check = "! pgrep -f /etc/haltwatch/[s]topped.json"}},
      {.name = "stopped-firing",
       .instance = "stopped-firing",
       .files = {{"/etc/haltwatch/stopped-firing.json", Fires(CommandAction("sleep 6001"))}},
       .ready = R"(firing entry 1: stage 1 of 1)",
       .act = "systemctl stop haltwatch@stopped-firing.service",
       .expect = {.state = "inactive/dead",
                  .status = "",
                  .hides = "fired:",
                  .check =
                      "! pgrep -f '[s]leep 6001' && ! pgrep -f /etc/haltwatch/[s]topped-firing"}},
      // Every signal re-arms the switch; only a stop disarms it.
      Killed("KILL", true),
      Killed("SEGV", true),
      Killed("ABRT", true),
      Killed("TERM", true),
      Killed("HUP", true),
      Killed("INT", true),
      Killed("TERM", false),
      Killed("HUP", false),
      Killed("INT", false),
      // A Shutdown in five minutes is scheduled, and shutdown -c cancels it.
      {.name = "shutdown-later",
       .instance = "shutdown-later",
       .files = {{"/etc/haltwatch/shutdown-later.json",
                  Fires(R"({"type": "Shutdown", "options": {"time": "+5"}})")}},
       .expect = {.state = "inactive/dead",
                  .status = "",
                  .shows = FiredLine(1, 0),
                  .check = "grep -x MODE=poweroff /run/systemd/shutdown/scheduled && shutdown -c "
                           "&& ! test -e /run/systemd/shutdown/scheduled"}},
      // The PATH a Command gets is systemd's for services, which the check names.
      {.name = "service-path",
       .instance = "service-path",
       .files = {{"/etc/haltwatch/service-path.json", Fires(CommandAction("env"))}},
       .expect = {.state = "inactive/dead",
                  .status = "",
                  .shows = FiredLine(1, 0),
                  .check = "p=$(systemd-path search-binaries-default) && echo \"systemd: $p\" && "
                           "journalctl -u haltwatch@service-path.service -o cat | grep -x "
                           "\"PATH=$p\" && cd /etc/haltwatch && c=$(PATH=/usr/bin:/bin "
                           "haltwatch-check service-path.json | grep 'programs are looked up') && "
                           "echo \"check: $c\" "
                           "&& [ \"${c#* and on }\" = \"PATH=$p (systemd's for services)\" ]"}},
      // What the unit lets an action do.
      {.name = "hardening",
       .instance = "hardening",
       .files = {{"/etc/haltwatch/hardening.json",
                  Fires(R"({"type": "ShellScript", "options": {"path": "hardening.sh"}})")},
                 {"/etc/haltwatch/hardening.sh", hardening}},
       .expect = {.state = "inactive/dead",
                  .status = "",
                  .shows = FiredLine(1, 0),
                  .check = "cat /run/haltwatch-hardening && [ \"$(cat /run/haltwatch-hardening)\" "
                           "= \"$(printf 'setuid 4644\\nrealtime yes\\numask 0022\\npersonality "
                           "refused')\" ]"}},
  };
  std::printf("what systemd showed, row by row:\n");
  RunTogether(c, rows);
  // For the README: an armed switch, a fired one, and the journal of one
  // re-armed after a stray kill.
  for (const char* instance : {"timer", "fired"}) {
    std::printf("$ systemctl status haltwatch@%s.service\n%s", instance,
                c.Run(std::string("systemctl status --no-pager --full -n 8 haltwatch@") + instance +
                      ".service")
                    .out.c_str());
  }
  std::printf("$ journalctl -u haltwatch@kill-term.service\n%s",
              c.Run("journalctl --no-pager -u haltwatch@kill-term.service").out.c_str());
  // Last, since it ends the container: a Shutdown now powers it off.
  Write(c, "/etc/haltwatch/poweroff.json",
        Fires(R"({"type": "Shutdown", "options": {"time": "now"}})"));
  c.Run("systemctl start haltwatch@poweroff.service");
  EXPECT_EQ(c.WaitForEnd(60), 0) << "nspawn's status after a poweroff\n" << c.Console();
  std::printf("  %-22s the container powered off\n", "shutdown-now");
  std::printf("the rows took %.1f s\n", Since(start));
}

TEST(Systemd, Package) {
  BOOT_WITH_PACKAGE(booted, "package");
  Container& c = *booted.container;
  const auto start = Clock::now();
  TempDir dir;
  fs::copy_file(RebuiltDeb(Deb(), dir), c.root() + "/root/rebuilt.deb");
  ASSERT_FALSE(HasFailure());
  const std::string link = "/etc/systemd/system/multi-user.target.wants/haltwatch@boot.service";
  const std::vector<Row> rows = {
      // Enabled, then the container rebooted: armed at boot (and still the
      // same process once the row has settled).
      {.name = "enabled-rebooted",
       .instance = "boot",
       .files = {{"/etc/haltwatch/boot.json", Armed("boot")}},
       .setup = "systemctl enable haltwatch@boot.service",
       .start = false,
       .act = kReboot,
       .expect = {.state = "active/running", .pid = Pid::kArmed, .status = TimerStatus("boot")}},
      // An upgrade reloads systemd and leaves the running switch alone, on
      // the binary it started with; a fired one is not run again.
      {.name = "upgraded",
       .instance = "kept",
       .files = {{"/etc/haltwatch/kept.json", Armed("kept")},
                 {"/etc/haltwatch/done.json", Fires(PrintAction("once"))}},
       .setup = "systemctl start haltwatch@done.service",
       .act = "dpkg -i /root/rebuilt.deb",
       .expect = {.state = "active/running",
                  .pid = Pid::kArmed,
                  .status = TimerStatus("kept"),
                  .props = {{"NeedDaemonReload", "no"},
                            {"Description", "haltwatch kill switch (kept), rebuilt"},
                            {"Exe", "/usr/bin/haltwatch (deleted)"}},
                  .check = "[ \"$(journalctl -u haltwatch@done.service -o cat | grep -c "
                           "'Message: once')\" = 1 ] && [ \"$(systemctl show -p ActiveState "
                           "--value haltwatch@done.service)\" = inactive ]"}},
      // Restarted by hand, it runs the new binary.
      {.name = "restarted",
       .instance = "kept",
       .start = false,
       .act = "systemctl restart haltwatch@kept.service",
       .expect = {.state = "active/running",
                  .pid = Pid::kNew,
                  .status = TimerStatus("kept"),
                  .props = {{"Exe", "/usr/bin/haltwatch"}}}},
      // Removed: every instance is stopped; the enabled link and the
      // configurations stay for a reinstall.
      {.name = "removed",
       .instance = "kept",
       .start = false,
       .act = "dpkg -r haltwatch",
       .expect = {.state = "inactive/dead",
                  .status = "",
                  .props = {{"LoadState", "not-found"}},
                  .check = "! pgrep -x haltwatch && test -f /etc/haltwatch/kept.json && test -L " +
                           link}},
      // Purged: no link of an instance is left; the configurations stay.
      {.name = "purged",
       .instance = "boot",
       .start = false,
       .act = "dpkg -P haltwatch",
       .expect = {.state = "inactive/dead",
                  .status = "",
                  .props = {{"LoadState", "not-found"}},
                  .check = "[ -z \"$(find /etc/systemd/system -name 'haltwatch@*')\" ] && ls "
                           "/etc/haltwatch/boot.json /etc/haltwatch/kept.json "
                           "/etc/haltwatch/done.json"}},
  };
  std::printf("what systemd showed, row by row:\n");
  RunInTurn(c, rows);
  std::printf("the rows took %.1f s\n", Since(start));

  // Last, since nothing can be sent in after it: where the hostname is not
  // the container's, the check inside refuses the command, and says so.
  c.Run("hostname haltwatch-elsewhere");
  ::testing::TestPartResultArray failures;
  RunResult refused;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    refused = c.Run("echo ran");
  }
  EXPECT_EQ(refused.status, 125);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("refused: not inside the container"), std::string::npos)
      << refused.err;
  EXPECT_EQ(failures.size(), 1);
}

}  // namespace
}  // namespace haltwatch::testing
