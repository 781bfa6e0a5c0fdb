// What the README and the man page promise, held against the binary: the
// exit-status tables, the guides' configurations run as a reader would try
// them, and the mode of the configurations' folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSource = HALTWATCH_SOURCE_DIR;

std::string CheckBin() { return (fs::path(HaltwatchBin()).parent_path() / "haltwatch-check"); }

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at)) {
    text->replace(at, from.size(), to);
    at += to.size();
  }
}

// The words of a macro line: blank-separated, double quotes grouping.
std::vector<std::string> MacroArgs(const std::string& rest) {
  std::vector<std::string> args;
  std::string word;
  bool quoted = false, any = false;
  for (char c : rest) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) args.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) args.push_back(word);
  return args;
}

// A man page line as a reader sees its words: font macros joined the way
// they set them, escapes replaced, layout requests dropped.
std::string RoffText(const std::string& line) {
  std::string text = line;
  if (!line.empty() && line[0] == '.') {
    const auto blank = line.find(' ');
    const std::string macro = line.substr(1, blank == std::string::npos ? blank : blank - 1);
    const std::vector<std::string> args =
        MacroArgs(blank == std::string::npos ? "" : line.substr(blank + 1));
    text.clear();
    if (macro == "B" || macro == "I") {
      for (const std::string& a : args) {
        if (!text.empty()) text += ' ';
        text += a;
      }
    } else if (macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
               std::string("BIR").find(macro[1]) != std::string::npos) {
      for (const std::string& a : args) text += a;  // alternating fonts, no blank between
    }
  }
  for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP", "\\&"}) ReplaceAll(&text, font, "");
  for (const char* quote : {"\\(lq", "\\(rq", "\\(dq"}) ReplaceAll(&text, quote, "\"");
  ReplaceAll(&text, "\\(aq", "'");
  ReplaceAll(&text, "\\-", "-");
  ReplaceAll(&text, "\\e", "\\");
  return text;
}

// ------------------------------------------------------------ exit statuses

// Status -> its row's text, words only (README's backticks dropped).
std::map<int, std::string> ReadmeStatuses() {
  std::map<int, std::string> rows;
  const std::vector<std::string> lines = Lines(ReadFile(kSource + "/README.md"));
  auto it = std::find(lines.begin(), lines.end(), "## Exit statuses");
  if (it == lines.end()) return rows;
  static const std::regex row(R"(^\| *(\d+) *\| *(.*?) *\|$)");
  for (++it; it != lines.end() && it->rfind("## ", 0) != 0; ++it) {
    std::smatch m;
    if (!std::regex_match(*it, m, row)) continue;
    std::string text = m[2];
    ReplaceAll(&text, "`", "");
    rows[std::stoi(m[1])] = text;
  }
  return rows;
}

// The EXIT STATUS section: a .TP paragraph per status, tagged .B N.
std::map<int, std::string> ManStatuses() {
  std::map<int, std::string> rows;
  const std::vector<std::string> lines = Lines(ReadFile(kSource + "/packaging/haltwatch.1"));
  auto it = std::find(lines.begin(), lines.end(), ".SH EXIT STATUS");
  if (it == lines.end()) return rows;
  static const std::regex tag(R"(^\.B (\d+)$)");
  int status = -1;
  for (++it; it != lines.end() && it->rfind(".SH ", 0) != 0; ++it) {
    std::smatch m;
    if (*(it - 1) == ".TP" && std::regex_match(*it, m, tag)) {
      status = std::stoi(m[1]);
      rows[status];
    } else if (status >= 0 && *it != ".TP") {
      std::string& text = rows[status];
      if (!text.empty()) text += ' ';
      text += RoffText(*it);
    }
  }
  return rows;
}

// Each case is one circumstance the tables name, by a phrase that must stand
// in exactly one row of each table: the row of the status the binary gives.
TEST(Docs, ExitStatusTablesMatchTheBinary) {
  TempDir dir;
  const std::string good = dir.Write("good.json", TimeoutConfig(PrintAction("hello")));
  const std::string failing =
      dir.Write("failing.json", TimeoutConfig(CommandAction("haltwatch-no-such-program")));
  const std::string broken = dir.Write("broken.json", "[{]");
  const std::string unknown = dir.Write("unknown.json", TriggerConfig("Nope", "{}"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string phrase;
  };
  const Case cases[] = {
      {"a test run whose actions pass", {"-t", "-c", good}, "every action ran without error"},
      {"-d", {"-d"}, "after -d"},
      {"--help", {"--help"}, "after --help"},
      {"a missing file", {"-c", dir.path() + "/missing.json"}, "could not be read"},
      {"a syntax error", {"-c", broken}, "decoded"},
      {"an unknown trigger type", {"-c", unknown}, "could not be built"},
      {"a failing action", {"-t", "-c", failing}, "an action reported an error"},
      {"a bad switch value", {"-t=maybe", "-c", good}, "switch error"},
      {"a word after the path", {"-c", good, "extra"}, "left after the switches"},
      {"no -c", {}, "without -c"},
      {"no -c but a file named", {good}, "without -c"},
      {"an empty -c", {"-c="}, "an empty one"},
  };
  const std::map<std::string, std::map<int, std::string>> tables = {{"README.md", ReadmeStatuses()},
                                                                    {"haltwatch.1", ManStatuses()}};
  for (const auto& [document, rows] : tables) {
    SCOPED_TRACE(document);
    std::set<int> listed;
    for (const auto& [status, text] : rows) listed.insert(status);
    // 70 is a fault of the program itself: documented, never provoked.
    EXPECT_EQ(listed, (std::set<int>{0, 1, 2, 70}));
  }
  std::set<int> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunHaltwatch(c.args, Within(15));
    seen.insert(r.status);
    for (const auto& [document, rows] : tables) {
      std::set<int> naming;
      for (const auto& [status, text] : rows) {
        if (text.find(c.phrase) != std::string::npos) naming.insert(status);
      }
      EXPECT_EQ(naming, std::set<int>{r.status}) << document << ": the rows that say \"" << c.phrase
                                                 << "\"; the binary exits " << r.status << "\n"
                                                 << r.out << r.err;
    }
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
}

// ------------------------------------------------------------------- guides

// One guide section: its first configuration, and all its text.
struct Guide {
  std::string document;
  std::string json;
  std::string text;
};

// The section under `heading` of the README and of the man page (EXAMPLES).
std::vector<Guide> Guides(const std::string& readme_heading, const std::string& man_heading) {
  struct Source {
    std::string document, text, heading, open, close;
  };
  std::string page = ReadFile(kSource + "/packaging/haltwatch.1");
  ReplaceAll(&page, "\\-", "-");
  const Source sources[] = {
      {"README.md", ReadFile(kSource + "/README.md"), readme_heading, "```json", "```"},
      {"haltwatch.1", page, man_heading, ".EX", ".EE"},
  };
  std::vector<Guide> guides;
  for (const Source& s : sources) {
    Guide g{s.document, "", ""};
    const std::vector<std::string> lines = Lines(s.text);
    auto it = std::find(lines.begin(), lines.end(), s.heading);
    if (it == lines.end()) {
      ADD_FAILURE() << s.document << " has no " << s.heading;
      continue;
    }
    bool in_block = false;
    std::string block;
    for (++it; it != lines.end() && it->rfind("## ", 0) != 0 && it->rfind(".SS", 0) != 0 &&
               it->rfind(".SH", 0) != 0;
         ++it) {
      g.text += *it + "\n";
      if (!in_block && *it == s.open) {
        in_block = true;
        block.clear();
      } else if (in_block && *it == s.close) {
        in_block = false;
        if (g.json.empty() && block.rfind("[", 0) == 0) g.json = block;
      } else if (in_block) {
        block += *it + "\n";
      }
    }
    EXPECT_FALSE(g.json.empty()) << s.document << ": no configuration under " << s.heading;
    guides.push_back(g);
  }
  return guides;
}

// The instance a command line in `text` names after `command`, or "".
std::string InstanceAfter(const std::string& text, const std::string& command) {
  std::smatch m;
  const std::regex re(command + R"( haltwatch@([A-Za-z0-9_-]+))");
  return std::regex_search(text, m, re) ? std::string(m[1]) : "";
}

TEST(Docs, DeadMansSwitchRunsInTestModeAndEveryCheckInRestartsItsInstance) {
  for (const Guide& g : Guides("## A dead man's switch", ".SS \"A dead man\\(aqs switch\"")) {
    SCOPED_TRACE(g.document);
    // The file is the instance that the owner enables and restarts.
    std::smatch file;
    ASSERT_TRUE(std::regex_search(g.text, file, std::regex(R"(/etc/haltwatch/([^ /]+)\.json)")));
    EXPECT_EQ(InstanceAfter(g.text, "systemctl enable --now"), std::string(file[1]));
    EXPECT_EQ(InstanceAfter(g.text, "systemctl restart"), std::string(file[1]));

    // It waits as long as real use needs; the test run waits nothing.
    std::smatch duration;
    ASSERT_TRUE(std::regex_search(g.json, duration, std::regex(R"("duration": (\d+))")));
    EXPECT_GE(std::stoll(duration[1]), 3600);
    const std::string json =
        std::regex_replace(g.json, std::regex(R"("duration": \d+)"), "\"duration\": 0");
    EXPECT_NE(json.find("\"type\": \"Timeout\""), std::string::npos);

    FakePrograms fakes({"shutdown", "loginctl", "sync"});
    RunOptions o = Within(15);
    o.env["PATH"] = fakes.path();
    RunResult r = RunConfig(json, {"-t"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    for (const char* line :
         {"TimeOut fires\nExecute Stage 1\n", "Test Executing Command:\nloginctl lock-sessions\n",
          "Execute Stage 2\nTest Executing Command:\nsync\n",
          "Execute Stage 3\nshutdown -h now\nTest Shutdown executed...\n"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fakes.log())) << ReadFile(fakes.log());
  }
}

// The guide's umount hangs for good: with the bound cut to 1 second the
// Shutdown still runs, right after it.
TEST(Docs, SlowCommandBoundedByTimeoutCannotHoldBackTheShutdown) {
  for (const Guide& g : Guides("## Bounding a slow command", ".SS \"Bounding a slow command\"")) {
    SCOPED_TRACE(g.document);
    static const std::regex bound(R"(("command": "timeout (?:-k \d+ )?)(\d+)( umount ))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g.json, m, bound)) << g.json;
    const long long seconds = std::stoll(m[2]);

    FakePrograms fakes({"shutdown", "sync"});
    fakes.Add("umount", "echo \"umount $*\" >> " + fakes.log() + "\nexec sleep 600\n");
    RunOptions o = Within(60);
    o.env["PATH"] = fakes.path();
    TempDir dir;

    // As a reader checks it first: the test forms, no trigger, nothing run.
    RunResult check = RunProgram({CheckBin(), "--actions", dir.Write("slow.json", g.json)}, o);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("Test Executing Command:\ntimeout "), std::string::npos) << check.out;
    EXPECT_FALSE(fs::exists(fakes.log())) << ReadFile(fakes.log());

    // For real, fired at once: the trigger swapped for a Timeout of 0 s (it
    // ignores the disk's name), the bound cut to 1 s.
    std::string json = std::regex_replace(g.json, bound, "$011$03");
    ASSERT_EQ(json.find("\"type\": \"UsbDisconnect\""), json.find("\"type\": \"")) << json;
    json.replace(json.find("UsbDisconnect"), 13, "Timeout");
    RunResult r = RunConfig(json, {}, o);
    EXPECT_LT(r.seconds, static_cast<double>(seconds)) << r.out;
    EXPECT_FALSE(r.timed_out);
    // timeout's status for a command it had to stop.
    EXPECT_NE(r.out.find("Error occured on Stage 1: exit status 124\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Execute Stage 2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    // Stage 1 in either order, then the Shutdown (a recorder logs "NAME ARGS").
    const std::vector<std::string> calls = Lines(ReadFile(fakes.log()));
    ASSERT_EQ(calls.size(), 3u) << ReadFile(fakes.log());
    EXPECT_EQ(std::set<std::string>(calls.begin(), calls.begin() + 2),
              (std::set<std::string>{"umount /mnt/secret", "sync "}));
    EXPECT_EQ(calls[2], "shutdown -h now");
  }
}

// ---------------------------------------------------- configurations' folder

// Where the README makes /etc/haltwatch it makes it as the package ships it.
TEST(Docs, ConfigurationFolderIsMadeReadableByRootOnly) {
  int made = 0;
  for (const std::string& line : Lines(ReadFile(kSource + "/README.md"))) {
    const bool makes =
        line.find("install -d") != std::string::npos || line.find("mkdir") != std::string::npos;
    if (!makes || line.find("/etc/haltwatch") == std::string::npos) continue;
    SCOPED_TRACE(line);
    EXPECT_NE(line.find("-m 0700 /etc/haltwatch"), std::string::npos);
    ++made;
  }
  EXPECT_GE(made, 2);
}

}  // namespace
}  // namespace haltwatch::testing
