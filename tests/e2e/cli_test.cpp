// The command line and the run sequence, seen from outside.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

// The usage text starts with the path of the binary, so the expected string is built from the same
// HaltwatchBin() path instead of being a constant. The comparison is exact, down to the tabs and
// the line break after "-c string".
std::string Help() {
  return "Usage of " + HaltwatchBin() +
         ":\n  -c string\n    \tpath to config file\n  -d\tshow doc\n  -t\ttest run\n";
}

// Expected on stdout with status 2, while switch errors are expected on stderr with the same
// status.
const char kNoConfig[] = "No config file given. Use --help to show usage.\n";

// One run of the binary: args go in as given, and out, err and status must match exactly once the
// markers are expanded.
struct SwitchCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // "@ref" stands for the whole reference
  std::string err;  // "@help" stands for the help text, appended after a message line
  // Expected exit status. The value -2 is a marker, not a real status: it sends the case to its
  // own checks in the loop, and out and err are then not used.
  int status;
};

TEST(SwitchParsing, EveryRuleAsTheUserSeesIt) {
  TempDir dir;
  // This file is never created, so an "open" error naming it proves that the path after -c was
  // parsed and reached the loader.
  const std::string missing = dir.path() + "/missing.json";
  const std::string noFile =
      "Error loading config file:  open " + missing + ": no such file or directory\n";
  // A valid config without entries: the run ends at once with status 0 and prints nothing, which
  // suits cases that only need a path to be accepted.
  const std::string empty = dir.Write("empty.json", "[]");
  // Would print if it ran.
  const std::string prints = dir.Write(
      "prints.json",
      R"([{"type":"Timeout","options":{},"actions":[{"type":"Print","options":{"message":"ran"}}]}])");
  // The file must exist, because only a leftover word that names an existing file is suggested.
  // The line break in its name forces the quoted form of the message.
  dir.Write("odd\nname", "");
  // The scan stops at the first word that is not a switch. In {"-t", "true", "-c", missing} the
  // boolean -t takes no separate value, so "true" ends the scan, -c is not read and the result is
  // kNoConfig. By contrast, -c takes whatever word follows, even "-d". Leftover words bring at
  // most a suggestion when no path was given, but refuse the run when one was, since a -t among
  // them would be lost and the actions would run for real.
  const SwitchCase cases[] = {
      {"no arguments", {}, kNoConfig, "", 2},
      {"-t alone", {"-t"}, kNoConfig, "", 2},
      {"-d ignores -c", {"-d", "-c", missing}, "@ref", "", 0},
      {"--d works like -d", {"--d"}, "@ref", "", 0},
      {"-d=false runs", {"-d=false", "-c", missing}, noFile, "", 1},
      {"positional path ends the scan", {missing}, kNoConfig, "", 2},
      {"separate true ends the scan", {"-t", "true", "-c", missing}, kNoConfig, "", 2},
      {"-c takes -d as its value", {"-c", "-d"}, "", "", -2},
      {"-c with empty attached value", {"-c="}, kNoConfig, "", 2},
      {"--c= too", {"--c="}, kNoConfig, "", 2},
      {"-c=path", {"-c=" + missing}, noFile, "", 1},
      {"-c given twice keeps the last", {"-c", "x", "-c", empty}, "", "", 0},
      {"-- ends the scan", {"--", "-d"}, kNoConfig, "", 2},
      {"lone dash ends the scan", {"-", "-d"}, kNoConfig, "", 2},
      {"-d=false and no -c", {"-d=false"}, kNoConfig, "", 2},
      // A word left over that names a file was most likely meant for -c.
      {"a leftover file is suggested",
       {"-t", "prints.json"},
       kNoConfig,
       "did you mean -c prints.json?\n",
       2},
      {"the first that exists",
       {"nothing-here", prints, "prints.json"},
       kNoConfig,
       "did you mean -c " + prints + "?\n",
       2},
      {"a name that could forge a line is quoted",
       {"odd\nname"},
       kNoConfig,
       "did you mean -c \"odd\\nname\"?\n",
       2},
      {"--help", {"--help"}, "", "@help", 0},
      {"-h", {"-h"}, "", "@help", 0},
      {"-help", {"-help"}, "", "@help", 0},
      {"help with a value", {"--help=yes"}, "", "@help", 0},
      {"help after a good switch", {"-t", "-h", "-d"}, "", "@help", 0},
      {"undefined switch", {"-x"}, "", "flag provided but not defined: -x\n@help", 2},
      {"undefined with value", {"--xyz=1"}, "", "flag provided but not defined: -xyz\n@help", 2},
      {"joined letters", {"-dt"}, "", "flag provided but not defined: -dt\n@help", 2},
      {"three dashes", {"---c"}, "", "bad flag syntax: ---c\n@help", 2},
      {"name starting with =", {"-=x"}, "", "bad flag syntax: -=x\n@help", 2},
      {"two dashes then =", {"--=x"}, "", "bad flag syntax: --=x\n@help", 2},
      {"bad boolean",
       {"-d=yes"},
       "",
       "invalid boolean value \"yes\" for -d: parse error\n@help",
       2},
      {"empty boolean", {"-t="}, "", "invalid boolean value \"\" for -t: parse error\n@help", 2},
      {"quoted boolean",
       {"-t=a\"b\n"},
       "",
       "invalid boolean value \"a\\\"b\\n\" for -t: parse error\n@help",
       2},
      {"-c at the end", {"-c"}, "", "flag needs an argument: -c\n@help", 2},
      {"a word after the path refuses the run",
       {"-c", prints, "extra", "-t"},
       "",
       "unexpected argument \"extra\": switches after it would not be read, so nothing runs\n@help",
       2},
      {"a switch after -- refuses the run",
       {"-c", prints, "--", "-t"},
       "",
       "unexpected argument \"-t\": switches after it would not be read, so nothing runs\n@help",
       2},
      {"only the first leftover is named, quoted",
       {"-c=" + prints, "a\nb", "c"},
       "",
       "unexpected argument \"a\\nb\": switches after it would not be read, so nothing runs\n@help",
       2},
      {"a lone -- after the path runs", {"-c", empty, "--"}, "", "", 0},
      {"-d with a leftover still prints the reference", {"-d", "extra"}, "@ref", "", 0},
      {"error before anything runs",
       {"-c", empty, "-q"},
       "",
       "flag provided but not defined: -q\n@help",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    // Relative names such as "prints.json" are looked up in the working directory, so the
    // suggestion cases depend on this. It also ensures that the path "-d" finds no file.
    options.cwd = dir.path();
    RunResult r = RunHaltwatch(c.args, options);
    // The message shows that "-d" was taken as the path: had it been read as a switch, the
    // reference would have been printed with status 0.
    if (c.status == -2) {  // the path "-d" does not exist in the folder
      EXPECT_EQ(r.out, "Error loading config file:  open -d: no such file or directory\n");
      EXPECT_EQ(r.status, 1);
      continue;
    }
    std::string out = c.out == "@ref" ? ConfigurationMd() : c.out;
    std::string err = c.err;
    // Only the marker's five characters are replaced, so a message line before it stays: "bad flag
    // syntax: ---c\n@help" becomes that line followed by the usage text. Without a marker err is
    // compared as it stands, and an empty one demands a silent stderr.
    if (auto at = err.find("@help"); at != std::string::npos) err.replace(at, 5, Help());
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, c.status);
  }
}

// The Print action's wording tells the modes apart: "fire test." appears in a test run and
// "fires." in a real one. Neither text contains the other, so each search identifies its mode.
TEST(SwitchParsing, BooleanSpellings) {
  TempDir dir;
  const std::string cfg = dir.Write(
      "p.json", R"([{"type":"Timeout","options":{},"actions":[{"type":"Print","options":{}}]}])");
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    RunResult r = RunHaltwatch({std::string("-t=") + on, "-c", cfg});
    EXPECT_NE(r.out.find("Print action fire test."), std::string::npos) << on;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The leading -t turns test mode on first, so "fires." can only appear if the later value was
    // understood as false and overrode it.
    RunResult r = RunHaltwatch({"-t", std::string("--t=") + off, "-c", cfg});
    EXPECT_NE(r.out.find("Print action fires."), std::string::npos) << off;
  }
  // A spelling outside both lists is an error, and the empty stdout shows that the valid config
  // after it was not run.
  RunResult r = RunHaltwatch({"-t=yes", "-c", cfg});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 2);
}

// One config file and what running it must give. Errors in the file are expected in out, since the
// loop demands an empty stderr for every case.
struct FileCase {
  const char* name;
  std::string content;
  std::string out;
  int status;
};

TEST(RunSequence, LoadingAndDecodingTheFile) {
  const FileCase cases[] = {
      {"empty list", "[]", "", 0},
      {"null", "null", "", 0},
      {"null with blanks", " \n null \n", "", 0},
      {"empty file", "", "syntax error at line 1, column 1: unexpected end of input\n", 1},
      {"blanks only", "  \n  ", "syntax error at line 2, column 3: unexpected end of input\n", 1},
      {"object at top", "{}", "type error at $: expected an array, found JSON object\n", 1},
      {"trailing comma", "[{},]",
       "syntax error at line 1, column 5: unexpected ']', expected a value\n", 1},
      {"second value", "[] []",
       "syntax error at line 1, column 4: unexpected '[', expected end of input\n", 1},
      {"syntax error in a later options value",
       "[{\"type\":\"Timeout\",\"options\":{}},\n {\"type\":\"X\",\"options\":{\"a\" 1}}]",
       "syntax error at line 2, column 29: unexpected '1', expected ':'\n", 1},
      {"unknown trigger", "[{\"type\":\"timeout\",\"options\":{}}]",
       "Error parsing config: Trigger with type timeout does not exists\n", 1},
      {"no type", "[{\"options\":{}}]",
       "Error parsing config: Trigger with type  does not exists\n", 1},
      {"null entry", "[null]", "Error parsing config: Trigger with type  does not exists\n", 1},
      {"action type as trigger", "[{\"type\":\"Print\",\"options\":{}}]",
       "Error parsing config: Trigger with type Print does not exists\n", 1},
      {"trailing blank in type", "[{\"type\":\"Timeout \",\"options\":{}}]",
       "Error parsing config: Trigger with type Timeout  does not exists\n", 1},
      {"unknown action",
       "[{\"type\":\"Timeout\",\"options\":{},\"actions\":[{\"type\":\"print\",\"options\":{}}]}]",
       "Error parsing config: Action with type print does not exists\n", 1},
      {"action without type",
       "[{\"type\":\"Timeout\",\"options\":{},\"actions\":[{\"options\":{}}]}]",
       "Error parsing config: Action with type  does not exists\n", 1},
      {"stage with a fraction",
       "[{\"type\":\"Timeout\",\"options\":{},\"actions\":[{\"type\":\"Print\",\"stage\":1.5}]}]",
       "type error at $[0].actions[0].stage: expected a whole number in the signed 64-bit range, "
       "found JSON number 1.5\n",
       1},
      {"stage of 1e400",
       "[{\"type\":\"Timeout\",\"options\":{},\"actions\":[{\"type\":\"Print\",\"stage\":1e400}]}]",
       "type error at $[0].actions[0].stage: expected a whole number in the signed 64-bit range, "
       "found JSON number 1e400\n",
       1},
      {"keys ignore case",
       "[{\"TYPE\":\"Timeout\",\"Options\":{},\"ACTIONS\":[{\"tYpE\":\"Print\",\"options\":"
       "{\"MESSAGE\":\"hi\"},\"Stage\":3}],\"extra\":[1,{\"x\":null}]}]",
       "TimeOut listens\n0\nTimeOut fires\nExecute Stage 1\nPrint action fires. Message: hi\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunResult r = RunHaltwatch({"-c", dir.Write("c.json", c.content)});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(RunSequence, UnreadableFiles) {
  TempDir dir;
  // A folder can be opened but not read, so the message says "read" where a missing file gives
  // "open".
  RunResult r = RunHaltwatch({"-c", dir.path()});
  EXPECT_EQ(r.out, "Error loading config file:  read " + dir.path() + ": is a directory\n");
  EXPECT_EQ(r.status, 1);

  // A relative path is taken from the working directory, with no expansion.
  dir.Write("rel.json", "[]");
  RunOptions options;
  options.cwd = dir.path();
  r = RunHaltwatch({"-c", "rel.json"}, options);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  // The same file was just found as "rel.json", so this failure comes from "~" being taken as an
  // ordinary folder name.
  r = RunHaltwatch({"-c", "~/rel.json"}, options);
  EXPECT_EQ(r.out, "Error loading config file:  open ~/rel.json: no such file or directory\n");
}

TEST(RunSequence, LaterEntryErrorComesOnlyAfterEarlierTriggerFired) {
  TempDir dir;
  // Types are looked up entry by entry, unlike syntax, which is checked for the whole file up
  // front. The first entry therefore fires before "Nope" is reported, and the third is never
  // reached.
  const std::string cfg = dir.Write("c.json", R"([
    {"type":"Timeout","options":{"duration":1},"actions":[{"type":"Print","options":{"message":"first"}}]},
    {"type":"Nope","options":{}},
    {"type":"Timeout","options":{},"actions":[{"type":"Print","options":{"message":"third"}}]}
  ])");
  RunResult r = RunHaltwatch({"-c", cfg});
  EXPECT_EQ(r.out,
            "TimeOut listens\n1\nTimeOut fires\nExecute Stage 1\nPrint action fires. Message: "
            "first\nError parsing config: Trigger with type Nope does not exists\n");
  EXPECT_EQ(r.status, 1);
  // The duration of 1 is in seconds; the bound sits slightly below it to leave room for timing
  // differences.
  EXPECT_GE(r.seconds, 0.9);
}

TEST(RunSequence, EntriesRunOneAfterAnother) {
  TempDir dir;
  const std::string cfg = dir.Write("c.json", R"([
    {"type":"Timeout","options":{"duration":1},"actions":[{"type":"Print","options":{"message":"a"}}]},
    {"name":"second","type":"Timeout","options":{"duration":1},"actions":[{"type":"Print","options":{"message":"b"}}]}
  ])");
  RunResult r = RunHaltwatch({"-c", cfg});
  EXPECT_EQ(r.out,
            "TimeOut listens\n1\nTimeOut fires\nExecute Stage 1\nPrint action fires. Message: a\n"
            "TimeOut listens\n1\nTimeOut fires\nExecute Stage 1\nPrint action fires. Message: b\n");
  EXPECT_EQ(r.status, 0);
  // Two waits of one second must add up. If the entries ran side by side, the total would be near
  // one second and this would fail.
  EXPECT_GE(r.seconds, 1.9);
}

// A kill switch whose log pipe closes must still run its actions to the end.
TEST(RunSequence, ClosedPipeDoesNotStopTheSwitch) {
  TempDir dir;
  // The one-second wait gives the reader in the pipeline below time to exit, so the lines printed
  // on firing meet a closed pipe.
  const std::string cfg = dir.Write("c.json", R"([
    {"type":"Timeout","options":{"duration":1},"actions":[{"type":"Print","options":{"message":"x"}}]}])");
  // pipefail gives haltwatch's own status; 141 would mean it died of SIGPIPE.
  RunResult r =
      RunProgram({"bash", "-c", "set -o pipefail; \"$0\" -c \"$1\" | true", HaltwatchBin(), cfg});
  // Here "true" exits without reading, which closes the pipe. The script needs bash because not
  // every sh has pipefail, and the paths are passed as $0 and $1 so that they need no quoting
  // inside the script.
  EXPECT_EQ(r.status, 0);
  // This time stdout and stderr are closed before the program starts, so writes fail with an error
  // instead of raising SIGPIPE. Both kinds of failure must leave the status at 0.
  r = RunProgram({"sh", "-c", "exec \"$0\" -c \"$1\" >&- 2>&-", HaltwatchBin(), cfg});
  EXPECT_EQ(r.status, 0);
}

// A parent that leaves SIGCHLD ignored must not make every command fail.
TEST(RunSequence, InheritedIgnoredSigchldStillWaitsForCommands) {
  TempDir dir;
  // An ignored signal stays ignored across exec, so the shell's trap reaches the program. With
  // SIGCHLD ignored the system discards a finished child's status, and waiting for it fails even
  // though the command succeeded.
  const std::string cfg = dir.Write("c.json", R"([
    {"type":"Timeout","options":{},"actions":[{"type":"Command","options":{"command":"echo hi"}}]}])");
  RunResult r =
      RunProgram({"sh", "-c", "trap '' CHLD; exec \"$0\" -c \"$1\"", HaltwatchBin(), cfg});
  // The command's own "hi\n" is followed by one more line break, hence the empty line at the end.
  EXPECT_EQ(
      r.out,
      "TimeOut listens\n0\nTimeOut fires\nExecute Stage 1\nExecuting command:  echo hi\nhi\n\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace haltwatch::testing
