// haltwatch-check: builds every entry of every file, arms none, and names
// each broken one.
#include <gtest/gtest.h>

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
  EXPECT_EQ(r.out, "");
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
  const char* content;  // nullptr: the file does not exist
  std::string out;      // "@" stands for the file's path
  int status;
};

std::string Expand(const std::string& text, const std::string& path) {
  std::string out;
  for (char ch : text) {
    if (ch == '@') {
      out += path;
    } else {
      out += ch;
    }
  }
  return out;
}

TEST(Check, OneLineForEachFileOrEntryThatFails) {
  const FileCase cases[] = {
      {"missing file", nullptr, "@: open @: no such file or directory\n", 1},
      {"empty file", "", std::string("@: ") + kEndOfInput + "\n", 1},
      {"syntax error", "[\n  {\"type\": \"Timeout\",}\n]",
       "@: syntax error at line 2, column 22: unexpected '}', expected a string key\n", 1},
      {"object at top level", "{}", "@: type error at $: expected an array, found JSON object\n",
       1},
      {"null entry", "[null]",
       "@: entry 1: Error parsing config: Trigger with type  does not exists\n", 1},
      {"trigger without options", "[{\"type\": \"Timeout\"}]",
       std::string("@: entry 1: ") + kEndOfInput + "\n", 1},
      {"Shutdown prints its own line first",
       "[{\"type\": \"Timeout\", \"options\": {}, \"actions\": [{\"type\": \"Shutdown\"}]}]",
       std::string("Parsing Shutdown options failed.\n@: entry 1: ") + kEndOfInput + "\n", 1},
      {"empty list", "[]", "", 0},
      {"null list", "null", "", 0},
      {"keys in other cases", "[{\"TYPE\": \"Timeout\", \"Options\": {\"DURATION\": 5}}]", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path =
        c.content ? dir.Write("config.json", c.content) : dir.path() + "/config.json";
    RunResult r = Check({path});
    EXPECT_EQ(r.out, Expand(c.out, path));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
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
  EXPECT_NE(none.err.find("Usage: haltwatch-check FILE..."), std::string::npos);
  EXPECT_EQ(none.status, 2);

  RunResult unknown = Check({"-x", "a.json"});
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("haltwatch-check: unknown option -x\nUsage:", 0), 0u) << unknown.err;
  EXPECT_EQ(unknown.status, 2);

  RunResult help = Check({"--help"});
  EXPECT_EQ(help.out.rfind("Usage: haltwatch-check FILE...", 0), 0u);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);

  RunResult dashed = Check({"--", "-odd.json"}, in_dir);
  EXPECT_EQ(dashed.out, "");
  EXPECT_EQ(dashed.status, 0);
}

}  // namespace
}  // namespace haltwatch::testing
