// What bad input gets. Every configuration that cannot be read, decoded or
// built gives exactly one line on standard output (Shutdown's option failure
// adds its own line first) and exit status 1, with no trigger armed; an
// error in a later entry comes only after the earlier entries have fired.
// The README's table "What bad input gets" lists the same rows.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

struct Row {
  const char* what;
  std::string config;
  std::string out;
  int status = 1;
  std::vector<std::string> args = {};
};

RunResult RunConfig(const std::string& config, std::vector<std::string> args = {}) {
  TempDir dir;
  args.push_back("-c");
  args.push_back(dir.Write("c.json", config));
  return RunHaltwatch(args);
}

void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunResult r = RunConfig(row.config, row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, row.status);
  }
}

// A trigger entry of `type` with raw `options` text and an actions list.
std::string Entry(const std::string& type, const std::string& options,
                  const std::string& actions = "[]") {
  return R"({"type":")" + type + R"(","options":)" + options + R"(,"actions":)" + actions + "}";
}

// A Timeout trigger of 0 seconds around one action entry.
std::string Around(const std::string& action) {
  return "[" + Entry("Timeout", "{}", "[" + action + "]") + "]";
}

const char kFired[] = "TimeOut listens\n0\nTimeOut fires\n";
const char kIntType[] = "expected a whole number in the signed 64-bit range";

TEST(BadInput, TextThatIsNotAConfiguration) {
  using std::string;
  RunRows({
      {"empty file", "", "syntax error at line 1, column 1: unexpected end of input\n"},
      {"blanks only", " \n\t ", "syntax error at line 2, column 3: unexpected end of input\n"},
      {"a NUL byte between values", string("[\0]", 3),
       "syntax error at line 1, column 2: unexpected '\\x00', expected a value or ']'\n"},
      {"a NUL byte inside a string", string(R"([{"name":"a)") + '\0' + R"(b"}])",
       "syntax error at line 1, column 12: unexpected '\\x00', expected a string character "
       "(control characters must be escaped)\n"},
      {"a NUL byte after the value", string("[]\0", 3),
       "syntax error at line 1, column 3: unexpected '\\x00', expected end of input\n"},
      {"a raw tab inside a string", "[{\"name\":\"a\tb\"}]",
       "syntax error at line 1, column 12: unexpected '\\x09', expected a string character "
       "(control characters must be escaped)\n"},
      {"an unknown escape", R"([{"name":"\x"}])",
       "syntax error at line 1, column 12: unexpected 'x', expected an escape character\n"},
      {"invalid UTF-8 outside strings", "[\xff]",
       "syntax error at line 1, column 2: unexpected '\\xff', expected a value or ']'\n"},
      {"a byte-order mark", "\xef\xbb\xbf[]",
       "syntax error at line 1, column 1: unexpected '\\xef', expected a value\n"},
      {"a trailing comma", "[" + Entry("Timeout", "{}") + ",]",
       "syntax error at line 1, column 47: unexpected ']', expected a value\n"},
      {"a second value", "[] []",
       "syntax error at line 1, column 4: unexpected '[', expected end of input\n"},
      {"a syntax error in a later entry's options: nothing is armed",
       "[" + Entry("Timeout", "{}") + ",\n" + Entry("Timeout", R"({"duration":})") + "]",
       "syntax error at line 2, column 41: unexpected '}', expected a value\n"},
      {"an object at the top", "{}", "type error at $: expected an array, found JSON object\n"},
      {"a string at the top", R"("[]")", "type error at $: expected an array, found JSON string\n"},
      {"a number at the top", "5", "type error at $: expected an array, found JSON number 5\n"},
      {"true at the top", "true", "type error at $: expected an array, found JSON true\n"},
      {"null at the top: nothing to do", "null", "", 0},
      {"an empty list: nothing to do", "[]", "", 0},
  });
}

TEST(BadInput, InvalidUtf8AndLoneSurrogatesInsideStringsPassThrough) {
  RunRows({
      {"bytes that are not UTF-8 in a message are printed as they are",
       Around(R"({"type":"Print","options":{"message":")"
              "\xff\xfe"
              R"("}})"),
       kFired + std::string("Execute Stage 1\nPrint action fires. Message: \xff\xfe\n"), 0},
      {"lone surrogate escapes become U+FFFD",
       Around(R"({"type":"Print","options":{"message":"\ud800|\udc00"}})"),
       kFired +
           std::string("Execute Stage 1\nPrint action fires. Message: \xef\xbf\xbd|\xef\xbf\xbd\n"),
       0},
      {"in a type name they are shown in the error", "[" + Entry("Nope\xff", "{}") + "]",
       "Error parsing config: Trigger with type Nope\xff does not exists\n"},
  });
}

TEST(BadInput, NumbersOutOfRange) {
  auto stage = [](const std::string& n) {
    return Around(R"({"type":"Print","options":{},"stage":)" + n + "}");
  };
  auto stageError = [](const std::string& n) {
    return "type error at $[0].actions[0].stage: " + std::string(kIntType) +
           ", found JSON number " + n + "\n";
  };
  const std::string digits400(400, '7');
  RunRows({
      {"stage one above the largest", stage("9223372036854775808"),
       stageError("9223372036854775808")},
      {"stage one below the smallest", stage("-9223372036854775809"),
       stageError("-9223372036854775809")},
      {"stage of 400 digits", stage(digits400), stageError(digits400)},
      {"stage 1e400", stage("1e400"), stageError("1e400")},
      {"stage 1.0", stage("1.0"), stageError("1.0")},
      {"trigger duration out of range",
       "[" + Entry("Timeout", R"({"duration":9223372036854775808})") + "]",
       "type error at $.duration: " + std::string(kIntType) +
           ", found JSON number 9223372036854775808\n"},
      {"action duration out of range",
       Around(R"({"type":"Timeout","options":{"duration":-1e400}})"),
       "Error during config parsing: option duration could not be parsed.\n"},
      {"stage at the limits is fine",
       Around(R"({"type":"Print","options":{},"stage":-9223372036854775808})"),
       kFired + std::string("Execute Stage 1\nPrint action fires. Message: \n"), 0},
  });
}

TEST(BadInput, WrongKindAtEveryKey) {
  const std::string e = "[" + Entry("Timeout", "{}") + "]";
  auto entryWith = [](const std::string& member) {
    return R"([{"type":"Timeout","options":{},)" + member + "}]";
  };
  auto actionWith = [](const std::string& member) {
    return Around(R"({"type":"Print","options":{},)" + member + "}");
  };
  RunRows({
      {"an entry that is a number", "[5]",
       "type error at $[0]: expected an object, found JSON number 5\n"},
      {"an entry that is a list", "[[]]",
       "type error at $[0]: expected an object, found JSON array\n"},
      {"a later entry that is a string", "[" + Entry("Timeout", "{}") + R"(,"x"])",
       "type error at $[1]: expected an object, found JSON string\n"},
      {"name", entryWith(R"("name":false)"),
       "type error at $[0].name: expected a string, found JSON false\n"},
      {"type", R"([{"type":["Timeout"],"options":{}}])",
       "type error at $[0].type: expected a string, found JSON array\n"},
      {"actions an object", entryWith(R"("actions":{})"),
       "type error at $[0].actions: expected an array, found JSON object\n"},
      {"actions a string", entryWith(R"("actions":"Print")"),
       "type error at $[0].actions: expected an array, found JSON string\n"},
      {"an action that is a number", entryWith(R"("actions":[7])"),
       "type error at $[0].actions[0]: expected an object, found JSON number 7\n"},
      {"action type", actionWith(R"("type":true)"),
       "type error at $[0].actions[0].type: expected a string, found JSON true\n"},
      {"stage a string", actionWith(R"("stage":"1")"),
       "type error at $[0].actions[0].stage: " + std::string(kIntType) + ", found JSON string\n"},
      {"stage a fraction", actionWith(R"("stage":1.5)"),
       "type error at $[0].actions[0].stage: " + std::string(kIntType) +
           ", found JSON number 1.5\n"},
      {"stage true", actionWith(R"("stage":true)"),
       "type error at $[0].actions[0].stage: " + std::string(kIntType) + ", found JSON true\n"},
      {"stage a list", actionWith(R"("stage":[1])"),
       "type error at $[0].actions[0].stage: " + std::string(kIntType) + ", found JSON array\n"},
      {"the first type error is the one reported",
       R"([{"name":1,"type":2,"options":{},"actions":[{"stage":"x"}]}])",
       "type error at $[0].name: expected a string, found JSON number 1\n"},
      {"a syntax error after a type error wins", R"([{"name":1,"type":2}x])",
       "syntax error at line 1, column 21: unexpected 'x', expected ',' or ']'\n"},
  });
}

TEST(BadInput, OptionsOfTheWrongKind) {
  const std::string deviceMissing =
      "Error during config parsing: option deviceName could not be parsed.\n";
  RunRows({
      {"trigger options a number", "[" + Entry("Timeout", "5") + "]",
       "type error at $: expected an object, found JSON number 5\n"},
      {"trigger options a string", "[" + Entry("Timeout", R"("duration=1")") + "]",
       "type error at $: expected an object, found JSON string\n"},
      {"trigger options a list", "[" + Entry("UsbDisconnect", R"(["usb-x"])") + "]",
       "type error at $: expected an object, found JSON array\n"},
      {"trigger options true", "[" + Entry("EthernetDisconnect", "true") + "]",
       "type error at $: expected an object, found JSON true\n"},
      {"Timeout duration a string", "[" + Entry("Timeout", R"({"duration":"1"})") + "]",
       "type error at $.duration: " + std::string(kIntType) + ", found JSON string\n"},
      {"Timeout duration true", "[" + Entry("Timeout", R"({"Duration":true})") + "]",
       "type error at $.Duration: " + std::string(kIntType) + ", found JSON true\n"},
      {"UsbDisconnect waitTillConnected a string",
       "[" + Entry("UsbDisconnect", R"({"deviceName":"usb-x","waitTillConnected":"true"})") + "]",
       "type error at $.waitTillConnected: expected true or false, found JSON string\n"},
      {"UsbDisconnect deviceName a number",
       "[" + Entry("UsbDisconnect", R"({"deviceName":5})") + "]",
       "type error at $.deviceName: expected a string, found JSON number 5\n"},
      {"UsbDisconnect without deviceName", "[" + Entry("UsbDisconnect", "{}") + "]", deviceMissing},
      {"UsbDisconnect with an empty deviceName",
       "[" + Entry("UsbDisconnect", R"({"deviceName":""})") + "]", deviceMissing},
      {"EthernetDisconnect interfaceName a list",
       "[" + Entry("EthernetDisconnect", R"({"interfaceName":["eth0"]})") + "]",
       "type error at $.interfaceName: expected a string, found JSON array\n"},
      {"EthernetDisconnect waitTillConnected 1",
       "[" + Entry("EthernetDisconnect", R"({"interfaceName":"eth0","waitTillConnected":1})") + "]",
       "type error at $.waitTillConnected: expected true or false, found JSON number 1\n"},
      {"EthernetDisconnect with a null interfaceName",
       "[" + Entry("EthernetDisconnect", R"({"interfaceName":null})") + "]",
       "Error during config parsing: option interfaceName could not be parsed.\n"},
      {"Print message a number", Around(R"({"type":"Print","options":{"message":5}})"),
       "Error during config parsing: option message could not be parsed.\n"},
      {"Print options a list", Around(R"({"type":"Print","options":["hi"]})"),
       "Error during config parsing: option message could not be parsed.\n"},
      {"Timeout action duration a fraction",
       Around(R"({"type":"Timeout","options":{"duration":2.5}})"),
       "Error during config parsing: option duration could not be parsed.\n"},
      {"Command command a number", Around(R"({"type":"Command","options":{"command":5}})"),
       "type error at $.command: expected a string, found JSON number 5\n"},
      {"Command with an empty command", Around(R"({"type":"Command","options":{"command":""}})"),
       "Error during config parsing: option command could not be parsed.\n"},
      {"ShellScript path an object", Around(R"({"type":"ShellScript","options":{"path":{}}})"),
       "type error at $.path: expected a string, found JSON object\n"},
      {"ShellScript without path", Around(R"({"type":"ShellScript","options":{}})"),
       "Error during config parsing: option path could not be parsed.\n"},
      {"Shutdown time a number", Around(R"({"type":"Shutdown","options":{"time":5}})"),
       "Parsing Shutdown options failed.\ntype error at $.time: expected a string, found JSON "
       "number 5\n"},
  });
}

TEST(BadInput, UnknownTypes) {
  const std::string print = R"({"type":"Print","options":{"message":"first"}})";
  RunRows({
      {"an unknown trigger type in the first entry: nothing is armed",
       "[" + Entry("timeout", "{}") + "," + Entry("Timeout", "{}") + "]",
       "Error parsing config: Trigger with type timeout does not exists\n"},
      {"no type at all", R"([{"options":{}}])",
       "Error parsing config: Trigger with type  does not exists\n"},
      {"a null entry has no type", "[null]",
       "Error parsing config: Trigger with type  does not exists\n"},
      {"an unknown action type", Around(R"({"type":"Print ","options":{}})"),
       "Error parsing config: Action with type Print  does not exists\n"},
      {"an unknown type in a later entry: the earlier entry fires first, the third is never "
       "looked at",
       "[" + Entry("Timeout", "{}", "[" + print + "]") + "," + Entry("Print", "{}") + "," +
           Entry("Nope", "{}") + "]",
       kFired + std::string("Execute Stage 1\nPrint action fires. Message: first\n") +
           "Error parsing config: Trigger with type Print does not exists\n"},
      {"bad options in a later entry come after the earlier entry fired",
       "[" + Entry("Timeout", "{}", "[" + print + "]") + "," + Entry("Timeout", "[]") + "]",
       kFired + std::string("Execute Stage 1\nPrint action fires. Message: first\n") +
           "type error at $: expected an object, found JSON array\n"},
  });
}

TEST(BadInput, MissingAndNullOptions) {
  const std::string endOfInput = "syntax error at line 1, column 1: unexpected end of input\n";
  RunRows({
      {"trigger options missing", R"([{"type":"Timeout"}])", endOfInput},
      {"trigger options null keep the defaults", "[" + Entry("Timeout", "null") + "]", kFired, 0},
      {"UsbDisconnect options null: the device name stays empty",
       "[" + Entry("UsbDisconnect", "null") + "]",
       "Error during config parsing: option deviceName could not be parsed.\n"},
      {"Print options missing", Around(R"({"type":"Print"})"),
       "Error during config parsing: option message could not be parsed.\n"},
      {"Print options null", Around(R"({"type":"Print","options":null})"),
       kFired + std::string("Execute Stage 1\nPrint action fires. Message: \n"), 0},
      {"Timeout action options null", Around(R"({"type":"Timeout","options":null})"),
       kFired + std::string("Execute Stage 1\nWaiting 0 seconds\n"), 0},
      {"Command options missing", Around(R"({"type":"Command"})"), endOfInput},
      {"ShellScript options missing", Around(R"({"type":"ShellScript"})"), endOfInput},
      {"Shutdown options missing", Around(R"({"type":"Shutdown"})"),
       "Parsing Shutdown options failed.\n" + endOfInput},
      {"Shutdown options null (test run)",
       Around(R"({"type":"Shutdown","options":null})"),
       kFired + std::string("Execute Stage 1\nshutdown -h now\nTest Shutdown executed...\n"),
       0,
       {"-t"}},
  });
}

TEST(BadInput, TwoHundredThousandNestedBrackets) {
  const size_t depth = 200000;
  const std::string open(depth, '['), close(depth, ']');
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += R"({"a":)";
  RunRows({
      {"balanced: a list is not an entry", open + close,
       "type error at $[0]: expected an object, found JSON array\n"},
      {"never closed", open, "syntax error at line 1, column 200001: unexpected end of input\n"},
      {"objects never closed", "[" + objects,
       "syntax error at line 1, column 1000002: unexpected end of input\n"},
      {"balanced inside an option the trigger does not know: skipped",
       "[" + Entry("Timeout", R"({"deep":)" + open + close + "}") + "]", kFired, 0},
      {"unbalanced inside options: nothing is armed",
       "[" + Entry("Timeout", R"({"deep":)" + open + close.substr(1) + "}") + "]",
       "syntax error at line 1, column 400037: unexpected '}', expected ',' or ']'\n"},
  });
}

// A 100 MB string is valid JSON and must be handled like any other: read,
// decoded, and printed whole in one message.
TEST(BadInput, HundredMegabyteString) {
  const std::string big(100 << 20, 'x');
  RunResult r = RunConfig(Around(R"({"type":"Print","options":{"message":")" + big + R"("}})"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string want =
      kFired + std::string("Execute Stage 1\nPrint action fires. Message: ") + big + "\n";
  EXPECT_EQ(r.out.size(), want.size());
  EXPECT_TRUE(r.out == want) << "output differs from the expected 100 MB line";
  // A 100 MB name is decoded and never printed.
  r = RunConfig(R"([{"name":")" + big + R"(","type":"Timeout","options":{}}])");
  EXPECT_EQ(r.out, kFired);
  EXPECT_EQ(r.status, 0);
}

TEST(BadInput, FilesThatCannotBeRead) {
  TempDir dir;
  RunResult r = RunHaltwatch({"-c", dir.path()});
  EXPECT_EQ(r.out, "Error loading config file:  read " + dir.path() + ": is a directory\n");
  EXPECT_EQ(r.status, 1);
  r = RunHaltwatch({"-c", dir.path() + "/missing.json"});
  EXPECT_EQ(r.out, "Error loading config file:  open " + dir.path() +
                       "/missing.json: no such file or directory\n");
  EXPECT_EQ(r.status, 1);
  r = RunHaltwatch({"-c", dir.path() + "/missing/"});
  EXPECT_EQ(r.out, "Error loading config file:  open " + dir.path() +
                       "/missing/: no such file or directory\n");
  EXPECT_EQ(r.status, 1);
  r = RunHaltwatch({"-c", dir.Write("f", "[]") + "/c.json"});
  EXPECT_EQ(r.out,
            "Error loading config file:  open " + dir.path() + "/f/c.json: not a directory\n");
  EXPECT_EQ(r.status, 1);
}

TEST(BadInput, ConfigurationWithoutReadPermission) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run haltwatch as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  TempDir dir;
  const std::string cfg = dir.Write("c.json", "[" + Entry("Timeout", "{}") + "]", 0600);
  // The unprivileged user must reach the binary for the test to mean anything.
  RunResult probe = RunProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HaltwatchBin(), "-c", ""});
  if (probe.status != 0) {
    GTEST_SKIP() << "user 65534 cannot run " << HaltwatchBin() << ": " << probe.err;
  }
  RunResult r = RunProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HaltwatchBin(), "-c", cfg});
  EXPECT_EQ(r.out, "Error loading config file:  open " + cfg + ": permission denied\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace haltwatch::testing
