// What is installed and shipped besides the binary: the install rules, the
// Debian package, the man pages, the systemd unit, the JSON Schema, the shell
// completion and docs/configuration.md. Tests that need a tool skip without
// it; scripts/install-deps installs every one of them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

namespace fs = std::filesystem;

// Tests what is shipped around the binary by running the real tools on it and comparing their
// results with the source tree. What `haltwatch -d` prints, parsed by ParseReference, is the
// measure for both the man page and the schema. The install tests stage the build tree under a
// temporary DESTDIR. The Package tests unpack the one .deb that PackageBuild leaves under build/,
// so that test has to run before them. Where files must be at their final paths,
// RunWithPackageInstalled lays the unpacked /usr over the machine's for one command.
const std::string kSource = HALTWATCH_SOURCE_DIR;

// The binary has to lie at the top of the build tree: CMakeCache.txt is read from this folder and
// `cmake --install` is run on it.
std::string BuildDir() { return fs::path(HaltwatchBin()).parent_path().string(); }

// `command -v` is built into the shell, so the lookup needs no other program. The name travels as
// "$1" and is not parsed as shell text; the "sh" before it fills "$0".
bool Have(const std::string& tool) {
  return RunProgram({"/bin/sh", "-c", "command -v \"$1\" >/dev/null", "sh", tool}).status == 0;
}

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would go on.
#define REQUIRE_TOOL(tool) \
  if (!Have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)"

std::string Reference() { return RunHaltwatch({"-d"}).out; }

// One block of the reference.
struct DocumentedType {
  std::string kind;  // "Trigger" or "Action"
  std::string name;
  struct Option {
    std::string name, type, default_value;
  };
  std::vector<Option> options;
};

// Reads the text line by line and keeps the last heading as state: a "###" line opens a type of
// the current kind, a Name line opens an option of the last type, and Type and Default lines fill
// the last option. Those two therefore have to follow a Name line in their block. An option
// without a Default line keeps an empty default_value.
std::vector<DocumentedType> ParseReference(const std::string& doc) {
  std::vector<DocumentedType> types;
  std::string kind;
  for (const std::string& line : Lines(doc)) {
    if (line == "# Available Triggers:") {
      kind = "Trigger";
    } else if (line == "# Available Actions:") {
      kind = "Action";
    } else if (line.rfind("### ", 0) == 0) {
      types.push_back({kind, line.substr(4), {}});
    } else if (line.rfind("- Name: **", 0) == 0 && !types.empty()) {
      // The 12 are the 10 characters of the prefix and the two closing asterisks: "- Name:
      // **duration**" has 20 characters, so 8 are taken from position 10, "duration".
      types.back().options.push_back({line.substr(10, line.size() - 12), "", ""});
    } else if (line.rfind("\t- Type: ", 0) == 0 && !types.empty()) {
      types.back().options.back().type = line.substr(9);
    } else if (line.rfind("\t- Default: ", 0) == 0 && !types.empty()) {
      types.back().options.back().default_value = line.substr(12);
    }
  }
  return types;
}

// The colon after the name makes the match exact: CMAKE_PROJECT_VERSION does not match the line of
// CMAKE_PROJECT_VERSION_MAJOR. A name that is not in the cache gives an empty string.
std::string CMakeCacheValue(const std::string& name) {
  for (const std::string& line : Lines(ReadFile(BuildDir() + "/CMakeCache.txt"))) {
    // NAME:TYPE=VALUE
    if (line.rfind(name + ":", 0) != 0) continue;
    // The first "=" ends the type, so a value may hold more of them.
    const auto eq = line.find('=');
    if (eq != std::string::npos) return line.substr(eq + 1);
  }
  return "";
}

// ---------------------------------------------------------------- man pages

TEST(ManPage, RendersWithoutWarnings) {
  REQUIRE_TOOL("groff");
  for (const char* page : {"haltwatch.1", "haltwatch-check.1"}) {
    SCOPED_TRACE(page);
    // -ww turns on all of groff's warnings and -z drops the rendered page. A warning does not
    // change the exit status, so standard error has to be empty as well.
    RunResult r = RunProgram({"groff", "-ww", "-z", "-man", kSource + "/packaging/" + page});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(ManPage, HasTheSectionsInOrderAndTheProjectVersion) {
  const std::string page = ReadFile(kSource + "/packaging/haltwatch.1");
  std::vector<std::string> sections;
  for (const std::string& line : Lines(page)) {
    if (line.rfind(".SH ", 0) == 0) sections.push_back(line.substr(4));
  }
  const std::vector<std::string> want = {"NAME",          "SYNOPSIS",    "DESCRIPTION", "OPTIONS",
                                         "CONFIGURATION", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES",
                                         "FILES",         "SECURITY",    "SEE ALSO"};
  EXPECT_EQ(sections, want);
  // The version comes from the configured build tree, so after a version change the tree must be
  // configured again before this can pass.
  const std::string version = CMakeCacheValue("CMAKE_PROJECT_VERSION");
  ASSERT_FALSE(version.empty());
  for (const char* name : {"haltwatch.1", "haltwatch-check.1"}) {
    // The title line has to be the very first line of the page; at() throws on an empty file,
    // which fails the test.
    const std::string th = Lines(ReadFile(kSource + "/packaging/" + name)).at(0);
    EXPECT_NE(th.find("\"haltwatch " + version + "\""), std::string::npos) << name << ": " << th;
  }
}

// Every type and option that -d lists has its place in CONFIGURATION, and the
// section lists no type that -d does not.
TEST(ManPage, InStepWithTheReference) {
  const std::vector<std::string> page = Lines(ReadFile(kSource + "/packaging/haltwatch.1"));
  // The section runs from its heading up to the next .SH line, or to the end of the page when it
  // is the last one.
  auto section = std::find(page.begin(), page.end(), ".SH CONFIGURATION");
  ASSERT_NE(section, page.end());
  auto section_end = std::find_if(section + 1, page.end(),
                                  [](const std::string& l) { return l.rfind(".SH ", 0) == 0; });
  const std::vector<std::string> lines(section, section_end);
  const std::vector<DocumentedType> types = ParseReference(Reference());
  // Adding or removing a type means changing this count; a format that ParseReference no longer
  // understands shows here first.
  ASSERT_EQ(types.size(), 8u);

  std::set<std::string> documented;
  // The kind belongs to the key because Timeout is the name of both a trigger and an action.
  for (const auto& t : types) documented.insert(t.kind + ": " + t.name);
  std::set<std::string> on_page;
  for (const std::string& line : lines) {
    for (const char* kind : {".SS \"Trigger: ", ".SS \"Action: "}) {
      if (line.rfind(kind, 0) == 0 && line.back() == '"') {
        // The 6 are the five characters up to the opening quote and the closing quote: `.SS
        // "Action: Print"` has 19 characters, so 13 are kept, "Action: Print", the same form as in
        // `documented`.
        on_page.insert(line.substr(5, line.size() - 6));
      }
    }
  }
  EXPECT_EQ(on_page, documented);

  for (const auto& t : types) {
    const std::string heading = ".SS \"" + t.kind + ": " + t.name + "\"";
    auto start = std::find(lines.begin(), lines.end(), heading);
    ASSERT_NE(start, lines.end()) << heading;
    // A type's block ends at the next heading of either level, so an option described under
    // another type is not taken for this one's.
    auto end = std::find_if(start + 1, lines.end(), [](const std::string& l) {
      return l.rfind(".SS ", 0) == 0 || l.rfind(".SH ", 0) == 0;
    });
    for (const auto& o : t.options) {
      SCOPED_TRACE(t.kind + " " + t.name + " option " + o.name);
      // The option's paragraph: its .TP tag line and the text up to the next
      // paragraph.
      const std::string tag = "\\fB" + o.name + "\\fR (" + o.type;
      auto tp =
          std::find_if(start, end, [&](const std::string& l) { return l.rfind(tag, 0) == 0; });
      ASSERT_NE(tp, end) << "no tag line starting with " << tag;
      // The line before exists, since the search starts at the type's heading and the heading
      // itself cannot match the tag.
      EXPECT_EQ(*(tp - 1), ".TP");
      std::string paragraph;
      for (auto it = tp; it != end && (it == tp || (*it != ".TP" && *it != ".PP")); ++it) {
        paragraph += *it + "\n";
      }
      if (!o.default_value.empty()) {
        // The default may stand anywhere in the paragraph, in any wording, as long as its text is
        // the same as in the reference.
        EXPECT_NE(paragraph.find(o.default_value), std::string::npos) << paragraph;
      }
    }
  }
}

TEST(ManPage, OptionsSectionNamesEverySwitch) {
  const std::string page = ReadFile(kSource + "/packaging/haltwatch.1");
  const auto start = page.find("\n.SH OPTIONS\n");
  // Searching from start + 1 steps over the newline that begins the OPTIONS heading, so the next
  // section is found and not this one again.
  const auto end = page.find("\n.SH ", start + 1);
  ASSERT_NE(start, std::string::npos);
  const std::string options = page.substr(start, end - start);
  // Each pattern holds the line ends on both sides, so it must be a whole line of the page. The
  // line end in front of a section is part of the slice, which lets a switch on the last line
  // match too.
  for (const char* line :
       {"\n.BI \\-c \" file\"\n", "\n.B \\-t\n", "\n.B \\-d\n", "\n.BR \\-h \", \" \\-\\-help\n"}) {
    EXPECT_NE(options.find(line), std::string::npos) << line;
  }
}

// -------------------------------------------------------------------- docs

// The guide's files for several conditions at once, in the README and in the
// man page: each builds, and each has its own instance.
TEST(Docs, SeveralConditionsFilesBuildAndEachHasAnInstance) {
  struct Guide {
    std::string name, text, heading, open, close;
  };
  std::string page;  // the man page with its hyphens \- as typed
  for (const char c : ReadFile(kSource + "/packaging/haltwatch.1")) {
    // A backslash is taken back once the hyphen after it is seen: from "\-\-help" the loop keeps
    // "--help". Other escapes stay as they are, and the headings, paths and commands below can be
    // searched as plain text.
    if (c == '-' && !page.empty() && page.back() == '\\') page.pop_back();
    page += c;
  }
  // The same walk serves both formats; only the heading and the two lines around a block differ.
  const Guide guides[] = {
      {"README.md", ReadFile(kSource + "/README.md"), "## Several conditions at once", "```json",
       "```"},
      {"haltwatch.1", page, ".SS \"Several conditions at once\"", ".EX", ".EE"},
  };
  for (const Guide& g : guides) {
    SCOPED_TRACE(g.name);
    const std::vector<std::string> lines = Lines(g.text);
    auto it = std::find(lines.begin(), lines.end(), g.heading);
    ASSERT_NE(it, lines.end());
    TempDir dir;
    std::vector<std::string> argv{fs::path(HaltwatchBin()).parent_path().string() +
                                  "/haltwatch-check"};
    std::set<std::string> files, instances;
    std::string pending, json;  // the file named last, and the block that follows it
    bool in_block = false;
    // The walk ends at the next section of either format. A "### " heading in the README does not
    // begin with "## ", so its subsections are still read.
    for (++it; it != lines.end() && it->rfind("## ", 0) != 0 && it->rfind(".SS", 0) != 0 &&
               it->rfind(".SH", 0) != 0;
         ++it) {
      const std::string& line = *it;
      // This stands apart from the chain below because the command may itself be inside an example
      // block, as between .EX and .EE.
      if (const auto at = line.find("systemctl enable --now haltwatch@"); at != std::string::npos) {
        const std::string rest = line.substr(at + 33);
        instances.insert(rest.substr(0, rest.find(".service")));
      }
      if (!in_block && line == g.open) {
        in_block = true;
        json.clear();
      } else if (in_block && line == g.close) {
        in_block = false;
        // A block counts only when a file was named before it. Clearing the name afterwards keeps
        // a later, unrelated block from being written as that file again.
        if (!pending.empty()) {
          argv.push_back(dir.Write(pending + ".json", json));
          files.insert(pending);
          pending.clear();
        }
      } else if (in_block) {
        json += line + "\n";
      } else if (const auto at = line.find("/etc/haltwatch/"); at != std::string::npos) {
        // Of several paths named before a block the last one wins. The 15 are the length of
        // "/etc/haltwatch/", so "/etc/haltwatch/disk.json" gives "disk".
        const std::string rest = line.substr(at + 15);
        pending = rest.substr(0, rest.find(".json"));
      }
    }
    EXPECT_EQ(files, (std::set<std::string>{"disk", "cable", "timer"}));
    EXPECT_EQ(instances, files);
    // The program and three files. A set hides a file that is shown twice, but the argument list
    // would then have five members.
    ASSERT_EQ(argv.size(), 4u);
    // A disk or interface absent from this machine may get a note, not a failure.
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

// ------------------------------------------------------------------ schema

// A python3 with jsonschema: Debian's first, then whatever PATH offers.
std::string PythonWithJsonSchema() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (RunProgram({python, "-c", "import jsonschema"}).status == 0) return python;
  }
  return "";
}

// Declares the constant in the test's own scope, under the name given, and skips from there; both
// need a macro.
#define REQUIRE_JSONSCHEMA(python)                                                      \
  const std::string python = PythonWithJsonSchema();                                    \
  if (python.empty())                                                                   \
  GTEST_SKIP() << "no python3 with jsonschema (scripts/install-deps installs Debian's " \
                  "python3-jsonschema)"

// Prints "FILE: ok" or "FILE: invalid: MESSAGE" for each file.
const char kValidate[] = R"(
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
for path in sys.argv[2:]:
    errors = sorted(validator.iter_errors(json.load(open(path))), key=lambda e: e.path)
    print(path + (": invalid: " + errors[0].message if errors else ": ok"))
)";

TEST(Schema, EveryExampleValidates) {
  REQUIRE_JSONSCHEMA(python);
  std::vector<std::string> argv{python, "-c", kValidate,
                                kSource + "/packaging/haltwatch.schema.json"};
  std::string expected;
  // A directory is listed in no fixed order, so the arguments and the expected lines are built in
  // the same loop and agree whatever the order is.
  for (const auto& e : fs::directory_iterator(kSource + "/examples")) {
    if (e.path().extension() != ".json") continue;
    argv.push_back(e.path().string());
    expected += e.path().string() + ": ok\n";
  }
  // Four arguments are fixed: the interpreter, -c, the script and the schema. A fifth means that
  // at least one example was found.
  ASSERT_GT(argv.size(), 4u);
  RunResult r = RunProgram(argv);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Schema, AcceptsWhatHaltwatchBuildsAndRefusesWhatItCannot) {
  REQUIRE_JSONSCHEMA(python);
  struct Case {
    const char* name;
    const char* json;
    bool valid;
  };
  const Case cases[] = {
      {"null file", "null", true},
      {"empty list", "[]", true},
      {"defaults through null options",
       R"([{"type": "Timeout", "options": null, "actions": [
            {"type": "Print", "options": null}, {"type": "Shutdown", "options": null}]}])",
       true},
      {"negative and 64-bit stages",
       R"([{"type": "Timeout", "options": {}, "actions": [
            {"type": "Print", "options": {"message": "a"}, "stage": -3},
            {"type": "Print", "options": {"message": "b"}, "stage": 9223372036854775807}]}])",
       true},
      // Unknown keys are refused at every level; spellings haltwatch binds pass.
      {"unknown entry key", R"([{"type": "Timeout", "options": {}, "x": 1}])", false},
      {"misspelt actions", R"([{"type": "Timeout", "options": {}, "action": []}])", false},
      {"misspelt trigger option", R"([{"type": "Timeout", "options": {"seconds": 1}}])", false},
      {"misspelt action key",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Print", "options": {}, "stag": 1}]}])",
       false},
      {"misspelt Shutdown time",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Shutdown", "options": {"tme": "now"}}]}])",
       false},
      {"spellings haltwatch binds",
       R"([{"type": "Timeout", "options": {"DURATION": 1}, "ACTIONS": [
            {"type": "Print", "options": {"Me\u017f\u017fage": "a"}, "\u017fTAGE": 1},
            {"type": "Shutdown", "options": {"TIME": "now"}}]},
           {"type": "UsbDisconnect", "options": {"deviceName": "x", "WAITTILLCONNECTED": false}},
           {"type": "Timeout", "options": {}, "Name": "\u212a"}])",
       true},
      {"a folded spelling keeps its type", R"([{"type": "Timeout", "options": {}, "ACTIONS": 5}])",
       false},
      {"every type",
       R"([{"type": "EthernetDisconnect", "options": {"interfaceName": "eth0", "waitTillConnected": false},
            "actions": [{"type": "Command", "options": {"command": "sync"}},
                        {"type": "ShellScript", "options": {"path": "/x.sh"}},
                        {"type": "Timeout", "options": {"duration": 1}}]},
           {"type": "UsbDisconnect", "options": {"deviceName": "usb-x"}}])",
       true},
      {"object at top level", R"({"type": "Timeout", "options": {}})", false},
      {"type in the wrong case", R"([{"type": "timeout", "options": {}}])", false},
      {"action type in the wrong case",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "print", "options": {}}]}])",
       false},
      {"trigger without options", R"([{"type": "Timeout"}])", false},
      {"action without options",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Print"}]}])", false},
      {"duration as text", R"([{"type": "Timeout", "options": {"duration": "5"}}])", false},
      {"fractional stage",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Print", "options": {}, "stage": 1.5}]}])",
       false},
      {"stage beyond 64 bits",
       R"([{"type": "Timeout", "options": {}, "actions": [
            {"type": "Print", "options": {}, "stage": 9223372036854775808}]}])",
       false},
      {"empty command",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Command", "options": {"command": ""}}]}])",
       false},
      {"script without path",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "ShellScript", "options": {}}]}])",
       false},
      {"usb without device",
       R"([{"type": "UsbDisconnect", "options": {"waitTillConnected": true}}])", false},
      {"ethernet with null options", R"([{"type": "EthernetDisconnect", "options": null}])", false},
      {"flag as text",
       R"([{"type": "UsbDisconnect", "options": {"deviceName": "x", "waitTillConnected": "true"}}])",
       false},
      {"time as a number",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Shutdown", "options": {"time": 5}}]}])",
       false},
  };
  TempDir dir;
  std::vector<std::string> argv{python, "-c", kValidate,
                                kSource + "/packaging/haltwatch.schema.json"};
  std::vector<std::string> paths;
  // Files are named by index, as case0.json, because the names of the cases hold spaces and serve
  // only in failure messages.
  for (size_t i = 0; i < std::size(cases); ++i) {
    paths.push_back(dir.Write("case" + std::to_string(i) + ".json", cases[i].json));
    argv.push_back(paths.back());
  }
  RunResult r = RunProgram(argv);
  // The script ends with 0 even when files are invalid. Another status means that it broke itself,
  // for example on a case that is not JSON or on a schema that is not valid.
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  // Lines and cases are matched by position, so the counts have to agree before any line is
  // indexed.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Only the start is compared: the text after ": invalid: " comes from the library and may
    // differ between its versions.
    EXPECT_EQ(lines[i].rfind(paths[i] + (cases[i].valid ? ": ok" : ": invalid: "), 0), 0u)
        << cases[i].name << ": " << lines[i];
  }
}

// The schema knows exactly the types and options that -d lists.
TEST(Schema, InStepWithTheReference) {
  REQUIRE_JSONSCHEMA(python);
  // Prints "Trigger NAME OPTION..." and "Action NAME OPTION..." lines.
  const char list[] = R"(
import json, sys
defs = json.load(open(sys.argv[1]))["$defs"]
for kind, key in (("Trigger", "trigger"), ("Action", "action")):
    names = defs[key]["properties"]["type"]["enum"]
    rules = {r["if"]["properties"]["type"]["const"]: r["then"]["properties"]["options"]
             for r in defs[key]["allOf"]}
    for name in names:
        print(" ".join([kind, name] + list(rules[name].get("properties", {}))))
)";
  // The script takes the names from the "enum" list and the options from the rule whose "const" is
  // that name. A type in the list without a rule raises KeyError, and the status check below
  // reports it.
  RunResult r = RunProgram({python, "-c", list, kSource + "/packaging/haltwatch.schema.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  // Whole texts are compared, so the schema must also list types and options in the order of the
  // reference: triggers before actions, then each type's options in turn.
  for (const auto& t : ParseReference(Reference())) {
    expected += t.kind + " " + t.name;
    for (const auto& o : t.options) expected += " " + o.name;
    expected += "\n";
  }
  EXPECT_EQ(r.out, expected);
}

// -------------------------------------------------------------- systemd unit

TEST(Unit, KeepsWhatAKillSwitchNeeds) {
  // This is the template before the build fills it in, so ExecStart still holds its placeholder;
  // the install tests look at the finished unit.
  const std::string unit = ReadFile(kSource + "/packaging/haltwatch@.service.in");
  ASSERT_FALSE(unit.empty());
  std::set<std::string> directives;
  for (const std::string& line : Lines(unit)) {
    // Keeps whole "Name=value" lines. Comments go by their "#", and section headings such as
    // [Service] hold no "=".
    if (!line.empty() && line[0] != '#' && line.find('=') != std::string::npos) {
      directives.insert(line);
    }
  }
  // Ready once the configuration is read; restarted after any signal but a
  // stop's, the three that systemd counts as clean too.
  for (const char* needed :
       {"ExecStart=@HALTWATCH_BINARY@ -c /etc/haltwatch/%i.json", "Restart=on-abnormal",
        "RestartForceExitStatus=SIGHUP SIGINT SIGTERM", "TasksMax=infinity", "Type=notify",
        "NotifyAccess=main", "LockPersonality=yes"}) {
    // The match is on the full line, so the right directive with another value fails as well.
    EXPECT_EQ(directives.count(needed), 1u) << needed;
  }
  // Each of these would hide what a trigger watches or keep an action from
  // doing its work.
  for (const char* banned :
       {"PrivateDevices=", "PrivateNetwork=", "DevicePolicy=", "DeviceAllow=", "ProtectClock=",
        "ProtectSystem=", "ProtectHome=", "PrivateTmp=", "ProtectKernelTunables=", "User=",
        "DynamicUser=", "CapabilityBoundingSet=", "SystemCallFilter=", "ProtectControlGroups=",
        "ProtectHostname=", "Restart=always", "Restart=on-failure",
        "NoNewPrivileges=", "RestrictRealtime=", "RestrictSUIDSGID=", "UMask=",
        // A long wipe sends nothing: a watchdog would kill it.
        "WatchdogSec=",
        // It skips the restart after a stray SIGTERM and leaves the unit
        // looking armed with no process.
        "RemainAfterExit="}) {
    for (const std::string& d : directives) {
      // Compared as a prefix from the start of the line: "User=" bans the directive with any value
      // and leaves DynamicUser= to its own entry, while "Restart=always" bans just that value.
      EXPECT_NE(d.rfind(banned, 0), 0u) << d;
    }
  }
}

// Installs under DESTDIR `dir`/root, never into the machine (an install
// makes /etc/haltwatch too), and returns where the prefix landed.
std::string Install(const TempDir& dir, const std::string& prefix) {
  RunOptions options;
  options.env["DESTDIR"] = dir.path() + "/root";
  options.timeout_seconds = 60;
  RunResult r = RunProgram({"cmake", "--install", BuildDir(), "--prefix", prefix}, options);
  // EXPECT and not ASSERT, which returns without a value and so cannot be used in a function that
  // returns a string.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return dir.path() + "/root" + prefix;
}

TEST(Unit, VerifiesWithSystemdAnalyze) {
  REQUIRE_TOOL("systemd-analyze");
  TempDir dir;
  // Staged under DESTDIR (an install also makes /etc/haltwatch), then the
  // prefix linked to the staged copy, so that the unit names a binary that exists.
  const std::string root = dir.path() + "/usr";
  // With `dir` at /tmp/x the prefix is /tmp/x/usr and the files are staged in
  // /tmp/x/root/tmp/x/usr; the link makes the first path lead to the second. The ExecStart path
  // written into the unit then resolves, which `verify` checks.
  fs::create_symlink(Install(dir, root), root);
  std::vector<std::string> argv{"systemd-analyze", "verify"};
  RunOptions options;
  if (Have("man")) {
    options.env["MANPATH"] = root + "/share/man";  // Documentation=man:haltwatch(1)
  } else {
    // Without man the Documentation= entry cannot be looked up, and `verify` would complain about
    // that instead of the unit.
    argv.push_back("--man=no");
  }
  argv.push_back(root + "/lib/systemd/system/haltwatch@.service");
  RunResult r = RunProgram(argv, options);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ------------------------------------------------------------------ install

TEST(Install, PutsEveryFileInPlaceForAnyPrefix) {
  const std::string reference = ConfigurationMd();
  // Two prefixes, so that a path fixed to /usr anywhere in the install rules or in the unit shows
  // up under /opt/haltwatch.
  for (const char* prefix : {"/usr", "/opt/haltwatch"}) {
    SCOPED_TRACE(prefix);
    TempDir dir;
    const std::string root = Install(dir, prefix);
    for (const char* file :
         {"bin/haltwatch", "bin/haltwatch-check", "share/man/man1/haltwatch.1",
          "share/man/man1/haltwatch-check.1", "share/doc/haltwatch/examples/timer.json",
          "share/doc/haltwatch/examples/lock-wipe-poweroff.json",
          "share/doc/haltwatch/examples/wipe-folder.sh", "share/haltwatch/haltwatch.schema.json",
          "share/bash-completion/completions/haltwatch",
          "share/bash-completion/completions/haltwatch-check",
          "lib/systemd/system/haltwatch@.service"}) {
      EXPECT_TRUE(fs::is_regular_file(root + "/" + file)) << file;
    }
    EXPECT_EQ(ReadFile(root + "/share/doc/haltwatch/README.md"), ReadFile(kSource + "/README.md"));
    // The unit's folder, whatever the prefix; its files name what runs as root.
    struct stat etc {};
    ASSERT_EQ(stat((dir.path() + "/root/etc/haltwatch").c_str(), &etc), 0);
    EXPECT_TRUE(S_ISDIR(etc.st_mode));
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0700.
    EXPECT_EQ(etc.st_mode & 07777, 0700u);
    struct stat st {};
    ASSERT_EQ(stat((root + "/share/doc/haltwatch/examples/wipe-folder.sh").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0111, 0u) << "ShellScript refuses a script without an execute bit";

    const std::string unit = ReadFile(root + "/lib/systemd/system/haltwatch@.service");
    // The line ends on both sides make this the whole ExecStart line. The path holds the prefix
    // but not DESTDIR, because staging must not show in the installed unit.
    EXPECT_NE(unit.find("\nExecStart=" + std::string(prefix) +
                        "/bin/haltwatch -c /etc/haltwatch/%i.json\n"),
              std::string::npos);
    // A placeholder left in the file would mean that the template was copied without being filled
    // in.
    EXPECT_EQ(unit.find('@' + std::string("HALTWATCH")), std::string::npos);

    EXPECT_EQ(RunProgram({root + "/bin/haltwatch", "-d"}).out, reference);
    // From the examples' folder, where the script is, with a shutdown to
    // find (never started).
    RunOptions in_examples;
    // The check runs in the staged examples' folder, so a script named without a folder in a
    // configuration is found beside it.
    in_examples.cwd = root + "/share/doc/haltwatch/examples";
    dir.Write("bin/shutdown", "#!/bin/sh\n", 0755);
    in_examples.env["PATH"] = dir.path() + "/bin:/usr/bin:/bin";
    RunResult check = RunProgram(
        {root + "/bin/haltwatch-check", "timer.json", "lock-wipe-poweroff.json"}, in_examples);
    // Notes about this machine are allowed on standard output, any other line is not.
    for (const std::string& line : Lines(check.out)) {
      EXPECT_NE(line.find(": note: "), std::string::npos) << line;
    }
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

TEST(Install, MakeInstallHandsDestdirAndPrefixToCMake) {
  REQUIRE_TOOL("make");
  RunOptions o;
  // `make test PRESET=asan` hands its variables down to every make below it.
  o.unset_env = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PRESET"};
  // -n prints the commands without running them, so nothing is installed. The space in DESTDIR
  // tests the quoting: unquoted, the shell would split the path into two words.
  RunResult r = RunProgram(
      {"make", "-n", "-C", kSource, "install", "DESTDIR=/tmp/staged root", "PREFIX=/opt/hw"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("DESTDIR='/tmp/staged root' cmake --install build/release --prefix '/opt/hw'"),
      std::string::npos)
      << r.out;
}

// ------------------------------------------------------------- first steps

// scripts/install-deps against fake package tools: what it would install when
// everything is missing, and that it installs nothing when all is there.
TEST(InstallDeps, BuildOnlyInstallsTheBuildSetAndTheDefaultEverything) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool installed;  // what dpkg-query says of every package
    int status;
    std::set<std::string> packages;  // on the apt-get install line; none: apt-get never runs
    bool exact;                      // those and no others
  };
  const Case cases[] = {
      {"build only, all missing",
       {"--build-only"},
       false,
       0,
       {"g++", "cmake", "ninja-build", "make"},
       true},
      {"package only, all missing",
       {"--package"},
       false,
       0,
       {"g++", "cmake", "ninja-build", "make", "dpkg-dev", "debhelper", "build-essential"},
       true},
      {"default, all missing",
       {},
       false,
       0,
       {"g++", "cmake", "ninja-build", "make", "libgtest-dev", "libgmock-dev", "libbenchmark-dev",
        "rapidjson-dev", "lintian", "debhelper", "build-essential", "systemd", "clang-format",
        "systemd-container", "mmdebstrap"},
       false},
      {"build only, all present", {"--build-only"}, true, 0, {}, true},
      {"package only, all present", {"--package"}, true, 0, {}, true},
      {"default, all present", {}, true, 0, {}, true},
      {"unknown switch", {"--bogus"}, false, 2, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fakes only write their calls to the log, so nothing is installed and the log shows the
    // exact command lines.
    FakePrograms fakes({"apt-get", "sudo"});
    // The script is told that it runs as root. The first logged call then has to be apt-get
    // itself, since the sudo fake would put its own name there.
    fakes.Add("id", "echo 0\n");
    // The answer is the same for whichever package is asked about, so a case is either a bare
    // machine or a complete one.
    fakes.Add("dpkg-query", c.installed ? "printf 'install ok installed'\n" : "exit 1\n");
    RunOptions o;
    o.env["PATH"] = fakes.path();
    std::vector<std::string> argv{"/bin/sh", kSource + "/scripts/install-deps"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, o);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> calls = Lines(ReadFile(fakes.log()));
    // An empty set covers two situations, everything already present and a refused switch. In
    // both, neither apt-get nor sudo may have been called.
    if (c.packages.empty()) {
      EXPECT_TRUE(calls.empty()) << ReadFile(fakes.log());
      continue;
    }
    // One update and then one install with all packages on a single line; a call per package would
    // change the count.
    ASSERT_EQ(calls.size(), 2u) << ReadFile(fakes.log());
    EXPECT_EQ(calls[0], "apt-get update -q");
    const std::string prefix = "apt-get install -y -q --no-install-recommends ";
    ASSERT_EQ(calls[1].rfind(prefix, 0), 0u) << calls[1];
    std::set<std::string> packages;
    std::istringstream words(calls[1].substr(prefix.size()));
    for (std::string w; words >> w;) packages.insert(w);
    if (c.exact) {
      EXPECT_EQ(packages, c.packages);
    } else {
      // For the default set only the listed packages are required, so the script may install more
      // without a change here.
      for (const std::string& p : c.packages) EXPECT_EQ(packages.count(p), 1u) << p;
    }
  }
}

// make run asks for the build set only and builds only the two programs,
// without tests or benchmarks; make test asks for everything.
TEST(MakeRun, InstallsAndBuildsOnlyWhatTheProgramsNeed) {
  REQUIRE_TOOL("make");
  RunOptions o;
  o.unset_env = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PRESET"};
  // -B: as on a fresh clone, whatever this tree has built.
  RunResult run = RunProgram({"make", "-n", "-B", "-C", kSource, "run"}, o);
  ASSERT_EQ(run.status, 0) << run.err;
  // The complete list in order: an added, missing or moved step fails the comparison below.
  const std::vector<std::string> want = {
      "./scripts/install-deps --build-only", "cmake --preset run",
      "cmake --build --preset run --target haltwatch haltwatch-check",
      "build/run/haltwatch -t -c examples/demo.json"};
  std::vector<std::string> got;
  for (const std::string& line : Lines(run.out)) {
    // This filter goes by the first word, so a recipe line that itself began with "make" would be
    // dropped too.
    if (line.rfind("make", 0) != 0) got.push_back(line);  // make's own entering/leaving lines
  }
  EXPECT_EQ(got, want) << run.out;
  // The preset's tree is a release build without tests or benchmarks.
  RunOptions in_source = o;
  // CMake looks for its presets file in the current folder, so this run has to start in the source
  // tree.
  in_source.cwd = kSource;
  // -N only loads the preset and shows its cache variables; it neither configures nor generates
  // anything.
  RunResult preset = RunProgram({"cmake", "--preset", "run", "-N"}, in_source);
  ASSERT_EQ(preset.status, 0) << preset.err;
  for (const char* setting :
       {"CMAKE_BUILD_TYPE=\"Release\"", "HALTWATCH_TESTS=\"OFF\"", "HALTWATCH_BENCH=\"OFF\""}) {
    EXPECT_NE(preset.out.find(setting), std::string::npos) << setting << "\n" << preset.out;
  }

  RunResult test = RunProgram({"make", "-n", "-B", "-C", kSource, "test"}, o);
  ASSERT_EQ(test.status, 0) << test.err;
  // The line end right after the script's name shows that it is called without a switch, which is
  // the full set.
  EXPECT_NE(test.out.find("./scripts/install-deps\n"), std::string::npos) << test.out;
  EXPECT_NE(test.out.find("ctest --preset release"), std::string::npos) << test.out;
}

// ------------------------------------------------------------------ package

// The package is built once, by PackageBuild, which the Package tests need
// (a ctest fixture, tests/CMakeLists.txt). A sanitizer build would build the
// very same package again.
#ifdef HALTWATCH_SANITIZER
#define REQUIRE_PACKAGE_TESTS()                                                     \
  GTEST_SKIP() << "the package is built and checked by the release build's tests; " \
                  "a sanitizer build would only build it again"
#else
// `dh` comes with debhelper; a machine that lacks either tool skips these tests instead of failing
// in the middle of a build.
#define REQUIRE_PACKAGE_TESTS()      \
  REQUIRE_TOOL("dpkg-buildpackage"); \
  REQUIRE_TOOL("dh")
#endif

// Takes off the line end that the tools print after a single value, so the rest can be compared or
// put into a file name.
std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The version in debian/changelog's first line: "haltwatch (VERSION) ...".
std::string DebianVersion() {
  const std::string first = Lines(ReadFile(kSource + "/debian/changelog")).at(0);
  const auto open = first.find('('), close = first.find(')');
  if (open == std::string::npos || close == std::string::npos) return "";
  return first.substr(open + 1, close - open - 1);
}

// Follows Debian's name for a binary package, NAME_VERSION_ARCHITECTURE.deb. The architecture is
// the one this machine's dpkg reports, so version 1.2 on amd64 gives haltwatch_1.2_amd64.deb.
std::string Deb() {
  return kSource + "/build/haltwatch_" + DebianVersion() + "_" +
         Trimmed(RunProgram({"dpkg", "--print-architecture"}).out) + ".deb";
}

// A machine without the tools skips, but with them a missing package is a failure: PackageBuild
// should have left it there. Like REQUIRE_TOOL it has to expand in the test, where it also
// declares the path.
#define REQUIRE_DEB(deb)         \
  REQUIRE_PACKAGE_TESTS();       \
  const std::string deb = Deb(); \
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb << " is missing: PackageBuild makes it"

// The package unpacked into a throwaway root.
struct Unpacked {
  explicit Unpacked(const std::string& deb) {
    // -x unpacks the files alone: no maintainer script runs and the machine's package database is
    // not touched. The folder goes when this object does, so the object must outlive each use of
    // root().
    RunResult x = RunProgram({"dpkg-deb", "-x", deb, root()});
    EXPECT_EQ(x.status, 0) << x.err;
  }
  std::string root() const { return dir.path() + "/root"; }
  TempDir dir;
};

// Runs argv in a private mount namespace in which the unpacked /usr lies over
// the machine's, so that the package's files are at the paths they name.
RunResult RunWithPackageInstalled(const Unpacked& unpacked, std::vector<std::string> argv,
                                  RunOptions options = {}) {
  std::vector<std::string> full{
      "unshare",
      "--mount",
      "/bin/sh",
      "-c",
      "mount -t overlay haltwatch-package -o \"lowerdir=$1/usr:/usr\" /usr && shift && exec \"$@\"",
      "sh",
      unpacked.root()};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(full, options);
}

// make package first installs what packaging needs when it is missing, and
// only that; then it runs make deb, which the test runs, so that no test
// calls apt-get (make test installed everything before).
TEST(PackageBuild, MakePackageLeavesTheDebInBuild) {
  REQUIRE_PACKAGE_TESTS();
  REQUIRE_TOOL("make");
  RunOptions dry;
  // DESTDIR joins the usual list here, so a staged install going on around the tests cannot reach
  // the package build.
  dry.unset_env = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PRESET", "DESTDIR"};
  const std::vector<std::string> steps =
      Lines(RunProgram({"make", "-n", "-s", "-C", kSource, "package"}, dry).out);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], "./scripts/install-deps --package");
  EXPECT_EQ(steps[1], "make --no-print-directory deb");
  // The search goes over all the lines the dry run printed, not just the two compared above.
  for (const std::string& step : steps) {
    EXPECT_EQ(step.find("apt-get"), std::string::npos) << step;
  }

  const std::string version = DebianVersion();
  EXPECT_EQ(version, CMakeCacheValue("CMAKE_PROJECT_VERSION"))
      << "debian/changelog and CMakeLists.txt name different versions";
  const std::string deb = Deb();
  // Removes what an earlier run left, so the check after the build can only find a new file. A
  // file that is not there is no error.
  fs::remove(deb);
  RunOptions o;
  o.unset_env = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PRESET", "DESTDIR"};
  o.timeout_seconds = 1500;
  RunResult made = RunProgram({"make", "-C", kSource, "deb"}, o);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;

  // Asks for one control field at a time, which dpkg-deb prints without its name.
  auto field = [&](const std::string& name) {
    return Trimmed(RunProgram({"dpkg-deb", "-f", deb, name}).out);
  };
  EXPECT_EQ(field("Package"), "haltwatch");
  EXPECT_EQ(field("Version"), version);
  EXPECT_EQ(field("Architecture"), Trimmed(RunProgram({"dpkg", "--print-architecture"}).out));
  EXPECT_EQ(field("Section"), "admin");
  EXPECT_EQ(field("Recommends"), "systemd-sysv | sysvinit-core");
  EXPECT_EQ(field("Suggests"), "bash-completion");
  EXPECT_NE(field("Description").find("kill switch"), std::string::npos);
  const std::string depends = field("Depends");
  // Looked for as part of the text, since version bounds and other packages may stand around the
  // name.
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libstdc++6"), std::string::npos) << depends;

  // It was built in a copy: the clone's debian/ holds only what git knows.
  for (const char* left : {"debian/haltwatch", "debian/.debhelper", "debian/files",
                           "debian/haltwatch.substvars", "obj-x86_64-linux-gnu"}) {
    EXPECT_FALSE(fs::exists(kSource + "/" + left)) << left;
  }
}

TEST(Package, LintianFindsNoErrorWarningOrHardeningTag) {
  REQUIRE_DEB(deb);
  REQUIRE_TOOL("lintian");
  RunOptions o;
  o.timeout_seconds = 600;
  // The two switches make lintian print its info and pedantic tags as well. The hardening tags
  // looked for below can be among those.
  RunResult r = RunProgram({"lintian", "--pedantic", "--display-info", deb}, o);
  std::string bad;
  for (const std::string& line : Lines(r.out)) {
    // Collects errors and warnings, hardening tags of any level, and tags about overrides, such as
    // one that no longer matches anything. Other info and pedantic tags are let through.
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 ||
        line.find("hardening-") != std::string::npos ||
        line.find("-override ") != std::string::npos) {
      bad += line + "\n";
    }
  }
  EXPECT_EQ(bad, "") << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Only the tags that must stay are overridden, each with its reason.
TEST(Package, LintianOverridesAreFewAndGiveReasons) {
  const std::vector<std::string> lines =
      Lines(ReadFile(kSource + "/debian/haltwatch.lintian-overrides"));
  ASSERT_FALSE(lines.empty());
  const std::set<std::string> allowed = {"spelling-error-in-binary", "typo-in-manual-page",
                                         "non-standard-dir-perm", "hardening-no-fortify-functions"};
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i][0] == '#') continue;
    SCOPED_TRACE(lines[i]);
    // The tag is the text before the first space; what follows, if anything, is its context.
    EXPECT_EQ(allowed.count(lines[i].substr(0, lines[i].find(' '))), 1u);
    ASSERT_GT(i, 0u);
    // The reason has to be on the line directly above, so two overrides in a row cannot share one
    // comment.
    EXPECT_EQ(lines[i - 1].rfind("# ", 0), 0u) << "no reason above it";
  }
}

TEST(Package, ShipsEveryFileInItsPlace) {
  REQUIRE_DEB(deb);
  Unpacked unpacked(deb);
  const std::string root = unpacked.root();
  for (const char* file :
       {"usr/bin/haltwatch", "usr/bin/haltwatch-check", "usr/share/man/man1/haltwatch.1.gz",
        "usr/share/man/man1/haltwatch-check.1.gz", "usr/share/doc/haltwatch/copyright",
        "usr/share/doc/haltwatch/changelog.gz", "usr/share/haltwatch/haltwatch.schema.json",
        "usr/share/lintian/overrides/haltwatch", "lib/systemd/system/haltwatch@.service"}) {
    EXPECT_TRUE(fs::is_regular_file(root + "/" + file)) << file;
  }
  // Debian ships the README compressed, so it is unpacked first and then compared byte for byte.
  EXPECT_EQ(RunProgram({"gzip", "-dc", root + "/usr/share/doc/haltwatch/README.md.gz"}).out,
            ReadFile(kSource + "/README.md"));
  // The licence, by its DEP-5 name and Debian's copy of the text.
  const std::string copyright = ReadFile(root + "/usr/share/doc/haltwatch/copyright");
  EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n"), std::string::npos) << copyright;
  EXPECT_NE(copyright.find("\"/usr/share/common-licenses/Apache-2.0\""), std::string::npos)
      << copyright;
  for (const char* name : {"haltwatch", "haltwatch-check"}) {
    EXPECT_EQ(ReadFile(root + "/usr/share/bash-completion/completions/" + name),
              ReadFile(kSource + "/packaging/haltwatch.bash-completion"))
        << name;
  }
  // Every example, the scripts still executable: ShellScript refuses others.
  for (const auto& e : fs::directory_iterator(kSource + "/examples")) {
    const std::string installed =
        root + "/usr/share/doc/haltwatch/examples/" + e.path().filename().string();
    SCOPED_TRACE(installed);
    struct stat st {};
    ASSERT_EQ(stat(installed.c_str(), &st), 0);
    if (e.path().extension() == ".sh") {
      // Exact modes, set-id and sticky bits included: 0755 for a script, 0644 for any other
      // example.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    } else {
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }

  // The unit's working folder, where the configurations go; readable by root only.
  struct stat etc {};
  ASSERT_EQ(stat((root + "/etc/haltwatch").c_str(), &etc), 0);
  EXPECT_TRUE(S_ISDIR(etc.st_mode));
  EXPECT_EQ(etc.st_mode & 07777, 0700u);
  EXPECT_NE(ReadFile(root + "/lib/systemd/system/haltwatch@.service")
                .find("\nExecStart=/usr/bin/haltwatch -c /etc/haltwatch/%i.json\n"),
            std::string::npos);

  // A template unit is never enabled, started or restarted by the package:
  // its scripts only reload systemd, stop instances and remove links.
  TempDir control;
  // -e takes out the control files, where the maintainer scripts are; -x leaves them out.
  RunResult e = RunProgram({"dpkg-deb", "-e", deb, control.path() + "/DEBIAN"});
  ASSERT_EQ(e.status, 0) << e.err;
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    const std::string text = ReadFile(control.path() + "/DEBIAN/" + script);
    for (const std::string& line : Lines(text)) {
      // Leaves out lines whose first character after the blanks is "#", because a comment may use
      // these words. On a blank line the first test fails and the search below finds nothing.
      if (line.find_first_not_of(" \t") != std::string::npos &&
          line[line.find_first_not_of(" \t")] == '#') {
        continue;
      }
      for (const char* word : {"enable", "start", "unmask", "try-restart", "reload-or"}) {
        // The words are matched inside longer ones too: "start" also catches "restart", while
        // "stop" and "disable" contain none of them and pass.
        EXPECT_EQ(line.find(word), std::string::npos) << script << ": " << line;
      }
    }
  }
}

// Every file the man page's FILES section names is where the package puts it
// (a configuration's folder, for the NAME.json of an instance); /sys and /dev
// are the machine's.
TEST(Package, ManPageFilesAreWhereThePackagePutsThem) {
  REQUIRE_DEB(deb);
  Unpacked unpacked(deb);
  const std::vector<std::string> page = Lines(ReadFile(kSource + "/packaging/haltwatch.1"));
  auto it = std::find(page.begin(), page.end(), ".SH FILES");
  ASSERT_NE(it, page.end());
  int checked = 0;
  for (++it; it != page.end() && it->rfind(".SH ", 0) != 0; ++it) {
    // Takes a path only where a .TP line comes directly before it, so one mentioned in the running
    // text is not checked.
    if (*(it - 1) != ".TP" || it->rfind(".I /", 0) != 0) continue;
    std::string path;
    // Begins after ".I " and drops the backslash of each "\-", so "/usr/share/x\-y" becomes
    // "/usr/share/x-y".
    for (size_t i = 3; i < it->size(); ++i) {
      if ((*it)[i] == '\\' && i + 1 < it->size() && (*it)[i + 1] == '-') continue;
      path += (*it)[i];
    }
    if (path.rfind("/sys/", 0) == 0 || path.rfind("/dev/", 0) == 0) continue;
    SCOPED_TRACE(path);
    const fs::path in_package = unpacked.root() + path;
    // NAME.json stands for a file the administrator writes, so for a .json path the folder is
    // enough.
    EXPECT_TRUE(fs::exists(in_package) ||
                (in_package.extension() == ".json" && fs::is_directory(in_package.parent_path())));
    ++checked;
  }
  // Guards against a change of the page's layout that would leave the loop with nothing to check.
  EXPECT_GE(checked, 4);
}

TEST(Package, InstalledReferenceIsDocsConfigurationMd) {
  REQUIRE_DEB(deb);
  Unpacked unpacked(deb);
  // This needs no overlay: the program is started from the unpacked folder.
  RunResult doc = RunProgram({unpacked.root() + "/usr/bin/haltwatch", "-d"});
  EXPECT_EQ(doc.out, ConfigurationMd());
  EXPECT_EQ(doc.err, "");
  EXPECT_EQ(doc.status, 0);
}

TEST(Package, InstalledManPagesRenderWithoutWarnings) {
  REQUIRE_DEB(deb);
  REQUIRE_TOOL("man");
  Unpacked unpacked(deb);
  for (const char* page : {"haltwatch.1.gz", "haltwatch-check.1.gz"}) {
    SCOPED_TRACE(page);
    RunOptions o;
    // Fixed width and locale keep the terminal and the language of the machine out of the result.
    o.env["MANWIDTH"] = "80";
    o.env["LC_ALL"] = "C.UTF-8";
    RunResult r = RunProgram({"man", "--warnings=w", "-E", "UTF-8", "-l",
                              unpacked.root() + "/usr/share/man/man1/" + page},
                             o);
    EXPECT_EQ(r.err, "");
    // Shows that the page was really rendered; an empty output would also be free of warnings.
    EXPECT_NE(r.out.find("NAME"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Package, InstalledUnitVerifies) {
  REQUIRE_DEB(deb);
  REQUIRE_TOOL("systemd-analyze");
  REQUIRE_TOOL("unshare");
  Unpacked unpacked(deb);
  // Documentation=man:haltwatch(1) is looked up through the package's page.
  RunResult r = RunWithPackageInstalled(
      unpacked,
      {"systemd-analyze", "verify", unpacked.root() + "/lib/systemd/system/haltwatch@.service"});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Package, EveryInstalledExamplePassesTheCheck) {
  REQUIRE_DEB(deb);
  REQUIRE_TOOL("unshare");
  Unpacked unpacked(deb);
  const std::string examples = "/usr/share/doc/haltwatch/examples";
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(unpacked.root() + examples)) {
    // The comparison adds 1 or 0, so scripts in the folder do not count.
    count += e.path().extension() == ".json";
  }
  // The number of shipped configurations is fixed here; adding one to the examples means changing
  // it.
  ASSERT_EQ(count, 5u);
  // Installed, from the examples' folder, where their scripts are; with a
  // shutdown to find, which the check never starts.
  TempDir fakes;
  // This shutdown would leave a trace in `calls` if it were started. It lies under /tmp, which the
  // overlay on /usr does not cover.
  fakes.Write("bin/shutdown", "#!/bin/sh\necho \"shutdown $*\" >> " + fakes.path() + "/calls\n",
              0755);
  RunOptions o;
  o.env["PATH"] = fakes.path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // The folder is entered inside the namespace, since before the mount it need not exist on the
  // machine. The shell also expands *.json there.
  RunResult r = RunWithPackageInstalled(
      unpacked,
      {"/bin/sh", "-c", "cd \"$1\" && exec /usr/bin/haltwatch-check *.json", "sh", examples}, o);
  // A disk or interface absent from this machine may get a note, not a failure.
  for (const std::string& line : Lines(r.out)) {
    EXPECT_NE(line.find(": note: "), std::string::npos) << line;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(fakes.path() + "/calls"));
}

// The installed demo names its script where the package puts it, so it runs
// from its own folder as from any other.
TEST(Package, InstalledDemoRunsInTestModeWhereverStarted) {
  REQUIRE_DEB(deb);
  REQUIRE_TOOL("unshare");
  Unpacked unpacked(deb);
  const std::string examples = "/usr/share/doc/haltwatch/examples";
  // The demo has to name its script by the full installed path, because a bare name would be
  // looked up from wherever haltwatch is started.
  EXPECT_NE(ReadFile(unpacked.root() + examples + "/demo.json")
                .find("\"path\": \"" + examples + "/demo-script.sh\""),
            std::string::npos);
  TempDir fakes;
  fakes.Write("bin/shutdown", "#!/bin/sh\necho \"shutdown $*\" >> " + fakes.path() + "/calls\n",
              0755);
  struct Case {
    std::string cwd, config;
  };
  // The same file twice: by its bare name from its own folder, and by its full path from the root
  // folder.
  for (const Case& c : {Case{examples, "demo.json"}, Case{"/", examples + "/demo.json"}}) {
    SCOPED_TRACE(c.cwd);
    RunOptions o;
    o.env["PATH"] = fakes.path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    RunResult r = RunWithPackageInstalled(
        unpacked,
        {"/bin/sh", "-c", "cd \"$1\" && exec /usr/bin/haltwatch -t -c \"$2\"", "sh", c.cwd,
         c.config},
        o);
    // Test mode has to print the installed path of the script, whatever folder the run started in.
    EXPECT_NE(r.out.find("Test Executing ShellScript:\n" + examples + "/demo-script.sh\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Test Shutdown executed..."), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // In test mode the shutdown is only announced, so the fake must not have been called in either
  // run.
  EXPECT_FALSE(fs::exists(fakes.path() + "/calls")) << ReadFile(fakes.path() + "/calls");
}

// --------------------------------------------------------------- completion

TEST(Completion, OffersSwitchesAndJsonFiles) {
  // Each file tests one rule: B.JSON that the ending matches in any case, notes.txt that other
  // files are not offered, and sub that a folder is offered even though it is no configuration.
  TempDir dir;
  dir.Write("a.json", "[]");
  dir.Write("B.JSON", "[]");
  dir.Write("notes.txt", "");
  dir.Write("sub/c.json", "[]");
  struct Case {
    const char* function;
    std::string words;                 // the words typed; the last is the one completed
    std::set<std::string> candidates;  // in any order
  };
  const Case cases[] = {
      {"_haltwatch", "haltwatch -", {"-c", "-d", "-t", "--help"}},
      {"_haltwatch", "haltwatch --h", {"--help"}},
      {"_haltwatch", "haltwatch -c ''", {"sub", "a.json", "B.JSON"}},
      {"_haltwatch", "haltwatch -t -c a", {"a.json"}},
      {"_haltwatch", "haltwatch -c sub/", {"sub/c.json"}},
      {"_haltwatch", "haltwatch x", {}},
      // bash splits -c=PATH at the = (COMP_WORDBREAKS).
      {"_haltwatch", "haltwatch -c =", {"sub", "a.json", "B.JSON"}},
      {"_haltwatch", "haltwatch -c = a", {"a.json"}},
      {"_haltwatch", "haltwatch --c = sub/", {"sub/c.json"}},
      {"_haltwatch", "haltwatch -t = a", {}},
      // ... unless = is taken out of COMP_WORDBREAKS.
      {"_haltwatch", "haltwatch -c=a", {"-c=a.json"}},
      {"_haltwatch", "haltwatch --c=sub/", {"--c=sub/c.json"}},
      {"_haltwatch", "haltwatch --c ''", {"sub", "a.json", "B.JSON"}},
      {"_haltwatch", "haltwatch -t --c a", {"a.json"}},
      {"_haltwatch", "haltwatch --", {"--c", "--d", "--t", "--help"}},
      {"_haltwatch", "haltwatch --t", {"--t"}},
      {"_haltwatch", "haltwatch -- ''", {}},
      {"_haltwatch_check", "haltwatch-check ''", {"sub", "a.json", "B.JSON"}},
      {"_haltwatch_check", "haltwatch-check --", {"--actions", "--help", "--"}},
      {"_haltwatch_check", "haltwatch-check --a", {"--actions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Sets by hand the variables that bash sets on a Tab key, then calls the function and prints
    // its answers one per line. The words go into the array as shell text, so '' is an empty word:
    // "haltwatch -c ''" gives three words and COMP_CWORD 2. The check of the count at the end is
    // needed because printf without arguments would still print an empty line.
    const std::string script =
        "source \"$1\"; COMP_WORDS=(" + c.words +
        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"${COMP_WORDS[*]}\"; "
        "COMP_POINT=${#COMP_LINE}; " +
        c.function + "; [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\"";
    RunOptions options;
    options.cwd = dir.path();
    // --norc keeps the user's own settings out. The completion file is "$1" of the script, with
    // "bash" filling "$0".
    RunResult r = RunProgram(
        {"bash", "--norc", "-c", script, "bash", kSource + "/packaging/haltwatch.bash-completion"},
        options);
    const std::vector<std::string> lines = Lines(r.out);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), c.candidates);
    // The set above hides a candidate that is offered twice; the count of lines does not.
    EXPECT_EQ(lines.size(), c.candidates.size());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace haltwatch::testing
