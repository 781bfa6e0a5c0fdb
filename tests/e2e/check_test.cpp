// haltwatch-check: builds every entry of every file, arms none, and names
// each broken one.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

std::string CheckBin() {
  return std::filesystem::path(HaltwatchBin()).parent_path().string() + "/haltwatch-check";
}

RunResult Check(const std::vector<std::string>& args, RunOptions options = {}) {
  std::vector<std::string> argv{CheckBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  options.timeout_seconds = 15;
  return RunProgram(argv, options);
}

const char kEndOfInput[] = "syntax error at line 1, column 1: unexpected end of input";

TEST(Check, EveryShippedExampleBuilds) {
  std::vector<std::string> files;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(HALTWATCH_SOURCE_DIR) + "/examples")) {
    if (e.path().extension() == ".json") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  RunResult r = Check(files);
  // Notes (a disk that is not attached here) do not fail the check.
  for (const std::string& line : Lines(r.out)) {
    EXPECT_NE(line.find(": note: "), std::string::npos) << line;
  }
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Check, NamesEveryBrokenEntryAndArmsNone) {
  TempDir dir;
  // Good entries that would wait an hour if they were armed, around three
  // broken ones.
  const std::string file = dir.Write("three.json", R"([
    {"type": "Timeout", "options": {"duration": 3600},
     "actions": [{"type": "Print", "options": {"message": "must not fire"}}]},
    {"type": "timeout", "options": {}},
    {"type": "Timeout", "options": {"duration": 3600},
     "actions": [{"type": "Print", "options": {"message": "x"}, "stage": 0},
                 {"type": "print", "options": {"message": "x"}, "stage": 1}]},
    {"type": "Timeout", "options": null, "actions": []},
    {"type": "Timeout", "options": {"duration": 3600},
     "actions": [{"type": "Command", "options": {"command": ""}}]}
  ])");
  RunResult r = Check({file});
  EXPECT_EQ(r.out,
            file + ": entry 2: Error parsing config: Trigger with type timeout does not exists\n" +
                file + ": entry 3: Error parsing config: Action with type print does not exists\n" +
                file +
                ": entry 5: Error during config parsing: option command could not be parsed.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(r.seconds, 5);
}

struct FileCase {
  const char* name;
  const char* content;  // nullptr: the file does not exist; "%" stands for its folder
  std::string out;      // "@" stands for the file's path, "%" for its folder
  int status;
  int mode = 0644;
  int script_mode = 0;  // when not 0, %/s.sh is written with this mode
};

// The name of the group new files get.
std::string OwnGroup() {
  const group* g = getgrgid(getegid());
  return g ? g->gr_name : std::to_string(getegid());
}

std::string Expand(const std::string& text, const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::string out;
  for (char ch : text) {
    if (ch == '@') {
      out += path;
    } else if (ch == '%') {
      out += folder;
    } else if (ch == '&') {
      out += OwnGroup();
    } else {
      out += ch;
    }
  }
  return out;
}

const char kNoOptions[] =
    "no \"options\" member: haltwatch cannot build it without one (write \"options\": {} for the "
    "defaults)";
const char kOthers[] = ": they can change what haltwatch runs as root";

TEST(Check, OneLineForEachFileOrEntryThatFails) {
  auto disk = [](size_t length) {
    return R"([{"type": "UsbDisconnect", "options": {"deviceName": ")" + std::string(length, 'd') +
           "\"}}]";
  };
  const std::string longest = disk(255), too_long = disk(256);
  const FileCase cases[] = {
      {"missing file", nullptr, "@: open @: no such file or directory\n", 1},
      {"empty file", "", std::string("@: ") + kEndOfInput + "\n", 1},
      {"syntax error", "[\n  {\"type\": \"Timeout\",}\n]",
       "@: syntax error at line 2, column 22: unexpected '}', expected a string key\n", 1},
      {"object at top level", "{}", "@: type error at $: expected an array, found JSON object\n",
       1},
      {"null entry", "[null]",
       "@: entry 1: Error parsing config: Trigger with type  does not exists\n", 1},
      {"trigger without options, named", "[{\"type\": \"Timeout\"}]",
       std::string("@: entry 1: ") + kNoOptions + "\n", 1},
      {"action without options, named; the rest still built",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Shutdown"}, {"type": "Command"}]}])",
       std::string("@: entry 1, action 1: ") + kNoOptions +
           "\n@: entry 1, action 2: " + kNoOptions +
           "\n@: entry 1: Error during config parsing: option command could not be parsed.\n",
       1},
      {"Shutdown prints its own line first",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Shutdown", "options": {"time": 5}}]}])",
       "Parsing Shutdown options failed.\n@: entry 1: type error at $.time: expected a string, "
       "found JSON number 5\n",
       1},
      {"typo in an entry key", R"([{"type": "Timeout", "options": {}, "action": []}])",
       "@: entry 1: unknown key \"action\" is ignored (did you mean \"actions\"?)\n", 1},
      {"typo in a trigger option", R"([{"type": "Timeout", "options": {"duraton": 5}}])",
       "@: entry 1: unknown key \"duraton\" in \"options\" is ignored (did you mean "
       "\"duration\"?)\n",
       1},
      {"typo in a device option",
       R"([{"type": "EthernetDisconnect", "options": {"interfaceName": "lo", "waitTilConnected": false}}])",
       "@: entry 1: unknown key \"waitTilConnected\" in \"options\" is ignored (did you mean "
       "\"waitTillConnected\"?)\n",
       1},
      {"typo in an action entry key",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Print", "options": {}, "satge": 1}]}])",
       "@: entry 1, action 1: unknown key \"satge\" is ignored (did you mean \"stage\"?)\n", 1},
      {"typo in an action option, counted as written",
       R"([{"type": "Timeout", "options": {}, "actions": [
            {"type": "Print", "options": {}, "stage": 5},
            {"type": "Shutdown", "options": {"tme": "now"}, "stage": 0}]}])",
       "@: entry 1, action 2: unknown key \"tme\" in \"options\" is ignored (did you mean "
       "\"time\"?)\n",
       1},
      {"a key far from every known one, shown as written",
       R"([{"type": "Timeout", "options": {}, "colour": 1, "\u0061ction": []}])",
       "@: entry 1: unknown key \"colour\" is ignored\n@: entry 1: unknown key \"\\u0061ction\" is "
       "ignored (did you mean \"actions\"?)\n",
       1},
      {"a key given twice", R"([{"type": "Timeout", "type": "Timeout", "options": {}}])",
       "@: entry 1: key \"type\" is given twice: only the later value counts\n", 1},
      {"two spellings of one key",
       R"([{"type": "Timeout", "options": {}, "actions": [
            {"type": "Print", "options": {"message": "a", "MESSAGE": "b"}}]}])",
       "@: entry 1, action 1: key \"MESSAGE\" in \"options\" is given twice (first as "
       "\"message\"): only the later value counts\n",
       1},
      {"absent disk, not waited for",
       R"([{"type": "UsbDisconnect", "options": {"deviceName": "haltwatch-no-such-disk", "waitTillConnected": false}}])",
       "@: entry 1: device \"haltwatch-no-such-disk\" is absent from /dev/disk/by-id/ now and "
       "waitTillConnected is false: arming fires at once\n",
       1},
      {"absent disk, waited for: a note only",
       R"([{"type": "UsbDisconnect", "options": {"deviceName": "haltwatch-no-such-disk"}}])",
       "@: entry 1: note: device \"haltwatch-no-such-disk\" is absent now: the trigger waits "
       "until it is attached\n",
       0},
      {"missing interface, not waited for",
       R"([{"type": "EthernetDisconnect", "options": {"interfaceName": "hwnone0", "waitTillConnected": false}}])",
       "@: entry 1: interface \"hwnone0\" is missing now (open /sys/class/net/hwnone0/operstate: "
       "no such file or directory) and waitTillConnected is false: arming fires at once\n",
       1},
      {"a disk name no directory entry can have",
       R"([{"type": "UsbDisconnect", "options": {"deviceName": "a\u0000b"}}])",
       "@: entry 1: device \"a\\x00b\" can never be an entry of /dev/disk/by-id/: it holds a NUL "
       "byte\n",
       1},
      {"a disk name of 255 bytes can exist", longest.c_str(),
       "@: entry 1: note: device \"" + std::string(255, 'd') +
           "\" is absent now: the trigger waits until it is attached\n",
       0},
      {"a disk name of 256 bytes cannot", too_long.c_str(),
       "@: entry 1: device \"" + std::string(256, 'd') +
           "\" can never be an entry of /dev/disk/by-id/: it is longer than 255 bytes\n",
       1},
      {"a world-writable file", "[]",
       "@: @ is writable by every user (mode 0646)" + std::string(kOthers) + "\n", 1, 0646},
      {"a group-writable script",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "ShellScript", "options": {"path": "%/s.sh"}}]}])",
       "@: entry 1, action 1: %/s.sh is writable by group & (mode 0775)" + std::string(kOthers) +
           "\n",
       1, 0644, 0775},
      {"empty list", "[]", "", 0},
      {"null list", "null", "", 0},
      {"keys in other cases", "[{\"TYPE\": \"Timeout\", \"Options\": {\"DURATION\": 5}}]", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path =
        c.content ? dir.Write("config.json", Expand(c.content, dir.path() + "/config.json"), c.mode)
                  : dir.path() + "/config.json";
    if (c.script_mode != 0) dir.Write("s.sh", "exit 0\n", c.script_mode);
    RunResult r = Check({path});
    EXPECT_EQ(r.out, Expand(c.out, path));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

// Spellings the reader binds are never reported.
TEST(Check, FoldedSpellingsPass) {
  const char* cases[] = {
      R"([{"TYPE": "Timeout", "Options": {"DURATION": 5}, "ACTIONS": [], "Name": "x"}])",
      R"([{"type": "Timeout", "options": {"Duration": 5}}])",
      R"([{"type": "EthernetDisconnect", "options": {"InterfaceName": "lo", "WAITTILLCONNECTED": false}}])",
      // U+017F folds to s, U+212A to k; escapes are decoded before matching.
      R"([{"type": "Timeout", "options": {}, "actions": [
           {"\u017ftage": 1, "Type": "Print", "OPTIONS": {"Me\u017f\u017fage": "a"}},
           {"type": "Shutdown", "options": {"\u0054ime": "now"}, "\u017fTAGE": 2}]}])",
      R"([{"type": "Timeout", "options": null, "actions": [{"type": "Print", "options": null}]}])",
  };
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    RunResult r = Check({dir.Write("c.json", content)});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
  }
}

// A folder owned by another user, or writable by others without the sticky
// bit, lets them swap the file; a sticky one like /tmp does not.
TEST(Check, FoldersOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir dir;
  const std::string sticky = dir.path() + "/sticky";
  const std::string open = dir.path() + "/open";
  const std::string theirs = dir.path() + "/theirs";
  for (const std::string& d : {sticky, open, theirs}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  const std::string script = dir.Write("theirs/s.sh", "exit 0\n", 0755);
  const std::string config =
      dir.Write("open/c.json", R"([{"type": "Timeout", "options": {}, "actions": [
        {"type": "Print", "options": {}},
        {"type": "ShellScript", "options": {"path": ")" +
                                   script + R"("}}]}])");
  RunResult r = Check({config, dir.Write("sticky/ok.json", "[]")});
  const passwd* nobody = getpwuid(65534);
  EXPECT_EQ(r.out, config + ": " + open + " is writable by every user and group " + OwnGroup() +
                       " (mode 0777)" + kOthers + "\n" + config + ": entry 1, action 2: " + theirs +
                       " is owned by user " + (nobody ? nobody->pw_name : "65534") +
                       ", who can change it" + kOthers + "\n");
  EXPECT_EQ(r.status, 1);
}

// --actions runs every built entry's test forms at once, never waiting for
// its trigger and never starting shutdown.
TEST(Check, ActionsRunInTheirTestForms) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin";
  const std::string record = dir.path() + "/started";
  dir.Write("bin/shutdown", "#!/bin/sh\n: > " + record + "\n", 0755);
  const std::string file = dir.Write("c.json", R"([
    {"type": "Timeout", "options": {"duration": 3600}, "actions": [
      {"type": "Print", "options": {"message": "hi"}},
      {"type": "Command", "options": {"command": "shutdown -h now"}, "stage": 1},
      {"type": "Shutdown", "options": {}, "stage": 2}]},
    {"type": "Nope", "options": {}, "actions": [{"type": "Print", "options": {"message": "never"}}]},
    {"type": "UsbDisconnect", "options": {"deviceName": "haltwatch-no-such-disk"}, "actions": [
      {"type": "Command", "options": {"command": "haltwatch-no-such-program"}}]}
  ])");
  RunOptions options;
  options.env["PATH"] = bin;
  RunResult r = Check({"--actions", file}, options);
  EXPECT_EQ(r.out, file +
                       ": entry 1: test run of the actions\n"
                       "Execute Stage 1\nPrint action fire test. Message: hi\n"
                       "Execute Stage 2\nTest Executing Command:\nshutdown -h now\n"
                       "Execute Stage 3\nshutdown -h now\nTest Shutdown executed...\n" +
                       file +
                       ": entry 2: Error parsing config: Trigger with type Nope does not exists\n" +
                       file +
                       ": entry 3: note: device \"haltwatch-no-such-disk\" is absent now: the "
                       "trigger waits until it is attached\n" +
                       file +
                       ": entry 3: test run of the actions\n"
                       "Execute Stage 1\nTest Executing Command:\nhaltwatch-no-such-program\n"
                       "Command haltwatch-no-such-program not found\n"
                       "Error occured on Stage 1: Command haltwatch-no-such-program not found!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.seconds, 5);
  EXPECT_FALSE(std::filesystem::exists(record));

  // Actions that all pass leave the status at 0; without --actions nothing runs.
  const std::string good =
      dir.Write("good.json", R"([{"type": "Timeout", "options": {"duration": 3600},
    "actions": [{"type": "Print", "options": {"message": "hi"}}]}])");
  r = Check({"--actions", good}, options);
  EXPECT_EQ(r.out, good +
                       ": entry 1: test run of the actions\nExecute Stage 1\n"
                       "Print action fire test. Message: hi\n");
  EXPECT_EQ(r.status, 0);
  r = Check({good}, options);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Check, GoesOnWithTheNextFileAndFailsIfAnyFailed) {
  TempDir dir;
  const std::string good = dir.Write("good.json", "[{\"type\": \"Timeout\", \"options\": {}}]");
  const std::string missing = dir.path() + "/missing.json";
  const std::string bad = dir.Write("bad.json", "[{\"type\": \"Nope\", \"options\": {}}]");
  RunResult r = Check({good, missing, bad, good});
  EXPECT_EQ(r.out, missing + ": open " + missing + ": no such file or directory\n" + bad +
                       ": entry 1: Error parsing config: Trigger with type Nope does not exists\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Check({good, good}).status, 0);
}

TEST(Check, Arguments) {
  TempDir dir;
  dir.Write("-odd.json", "[]");
  RunOptions in_dir;
  in_dir.cwd = dir.path();

  RunResult none = Check({});
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage: haltwatch-check [--actions] FILE..."), std::string::npos);
  EXPECT_EQ(none.status, 2);

  RunResult unknown = Check({"-x", "a.json"});
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("haltwatch-check: unknown option -x\nUsage:", 0), 0u) << unknown.err;
  EXPECT_EQ(unknown.status, 2);

  RunResult help = Check({"--help"});
  EXPECT_EQ(help.out.rfind("Usage: haltwatch-check [--actions] FILE...", 0), 0u);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);

  RunResult dashed = Check({"--", "-odd.json"}, in_dir);
  EXPECT_EQ(dashed.out, "");
  EXPECT_EQ(dashed.status, 0);
}

}  // namespace
}  // namespace haltwatch::testing
