// What bad input gets. Every configuration that cannot be read, decoded or
// built gives exactly one line on standard output (Shutdown's option failure
// adds its own line first) and exit status 1, with no trigger armed; an
// error in a later entry comes only after the earlier entries have fired.
// The README's table "What bad input gets" lists the same rows.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

// One run of the program and what it must give. The rows below are filled in member order, so the
// last two can be left out: a row then expects exit status 1 and passes no further arguments. A
// row that passes arguments has to spell out its status too.
struct Row {
  // Names the row in a failure message. It may be empty, but then the loop that runs the row has
  // to find another label, as OptionErrors does with the configuration text.
  const char* what;
  // The whole configuration text as a std::string, so it can hold NUL bytes, provided the row
  // builds it with an explicit length or by appending the character.
  std::string config;
  // Compared byte for byte with standard output, so the final newline and the count of lines are
  // part of the expectation.
  std::string out;
  int status = 1;
  std::vector<std::string> args = {};
};

// Runs each row through RunConfig and compares all of standard output, standard error and the exit
// status. The checks are EXPECT and not ASSERT, so one wrong row does not hide the results of
// those after it.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Adds the row's label to failures reported in this pass of the loop. Without it they would
    // all point at the same source lines and not tell which row broke.
    SCOPED_TRACE(row.what);
    RunResult r = RunConfig(row.config, row.args);
    EXPECT_EQ(r.out, row.out);
    // Errors belong on standard output, so even a row that fails must leave standard error empty.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, row.status);
  }
}

// The middle part of the message for a wrong stage or a wrong Timeout trigger duration. The rows
// wrap it in std::string because two character arrays cannot be joined with +.
const char kIntType[] = "expected a whole number in the signed 64-bit range";

// Checks the reader's positions as well as its wording. Lines and columns count from 1, and a tab
// is one column: in " \n\t " the second line holds a tab at column 1 and a blank at column 2, so
// the input ends at column 3.
TEST(BadInput, TextThatIsNotAConfiguration) {
  using std::string;
  // Texts with a NUL are built with a length or by appending the character, since a plain literal
  // would end at the NUL. In the row with the NUL inside a string, [{"name":"a takes columns 1 to
  // 11, so the NUL is at column 12. The row with bad options in its second entry expects no fired
  // line from the valid first one: the syntax of the whole text is checked before anything is
  // armed. An empty list and a bare null are no errors and end with status 0.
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

// Inside strings the reader is lenient: raw bytes that are not UTF-8 come out unchanged, while an
// escaped surrogate without its partner is replaced. Outside strings the same kind of byte is a
// syntax error, as the test before this one shows.
TEST(BadInput, InvalidUtf8AndLoneSurrogatesInsideStringsPassThrough) {
  RunRows({
      {"bytes that are not UTF-8 in a message are printed as they are",
       TimeoutConfig(R"({"type":"Print","options":{"message":")"
                     "\xff\xfe"
                     R"("}})"),
       FiredByTimeout("Print action fires. Message: \xff\xfe\n"), 0},
      {"lone surrogate escapes become U+FFFD",
       TimeoutConfig(R"({"type":"Print","options":{"message":"\ud800|\udc00"}})"),
       FiredByTimeout("Print action fires. Message: \xef\xbf\xbd|\xef\xbf\xbd\n"), 0},
      {"in a type name they are shown in the error", TriggerConfig("Nope\xff", "{}"),
       "Error parsing config: Trigger with type Nope\xff does not exists\n"},
  });
}

// The bounds of the stage number, and the proof that the message repeats a refused number exactly
// as the configuration spells it.
TEST(BadInput, NumbersOutOfRange) {
  // Pastes the number's text into the JSON without quotes, so spellings that no C++ integer could
  // hold still reach the reader.
  auto stage = [](const std::string& n) {
    return TimeoutConfig(R"({"type":"Print","options":{},"stage":)" + n + "}");
  };
  // Takes the same text as the configuration got. A reader that converted the number first and
  // printed the result would fail here, for instance on 1e400.
  auto stageError = [](const std::string& n) {
    return "type error at $[0].actions[0].stage: " + std::string(kIntType) +
           ", found JSON number " + n + "\n";
  };
  // Long enough to show that the message does not shorten the number.
  const std::string digits400(400, '7');
  // The signed 64-bit range ends at 9223372036854775807, so the first row is one above it; the
  // last row uses the lowest value, -9223372036854775808, and must be accepted. 1.0 is refused
  // although its value is whole: the spelling decides, not the value.
  RunRows({
      {"stage one above the largest", stage("9223372036854775808"),
       stageError("9223372036854775808")},
      {"stage one below the smallest", stage("-9223372036854775809"),
       stageError("-9223372036854775809")},
      {"stage of 400 digits", stage(digits400), stageError(digits400)},
      {"stage 1e400", stage("1e400"), stageError("1e400")},
      {"stage 1.0", stage("1.0"), stageError("1.0")},
      {"stage at the limits is fine",
       TimeoutConfig(R"({"type":"Print","options":{},"stage":-9223372036854775808})"),
       FiredByTimeout("Print action fires. Message: \n"), 0},
  });
}

// Puts a value of the wrong JSON kind at each place the reader decodes and checks the path in the
// message: $ is the top, [0] an index counted from 0, .name a member.
TEST(BadInput, WrongKindAtEveryKey) {
  const std::string e = TriggerConfig("Timeout", "{}");
  // Adds one member to an entry that is otherwise valid, so that the member under test is the only
  // thing that can be refused.
  auto entryWith = [](const std::string& member) {
    return R"([{"type":"Timeout","options":{},)" + member + "}]";
  };
  // Does the same one level down, inside an action. A member that repeats a key, such as
  // "type":true after "type":"Print", shows that the second value is checked as well.
  auto actionWith = [](const std::string& member) {
    return TimeoutConfig(R"({"type":"Print","options":{},)" + member + "}");
  };
  // The last two rows fix which error wins when there are several. Among type errors it is the
  // first in the text, here name before type and stage. A syntax error beats an earlier type
  // error: in [{"name":1,"type":2}x] the object closes at column 20 and the stray x at column 21
  // is what gets reported, so the whole text must parse before a type error is told.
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

// Every option error of every type, in both forms: the reader's own error or
// the type's "could not be parsed" line (Shutdown's line first), nothing
// armed, nothing started.
TEST(BadInput, OptionErrors) {
  // Missing options reach the option reader as an empty text, so the error is the same as for an
  // empty file. Its position is counted within the options and not within the configuration.
  const std::string endOfInput = "syntax error at line 1, column 1: unexpected end of input\n";
  // Comes before the reader's error in each Shutdown row, which makes those rows two lines long.
  const std::string shutdownFailed = kShutdownOptionsFailed;
  // One trigger entry; an action of its own around it when `actions` is given.
  // An unknown action type as well: a device name is checked before any action is built.
  const std::string unknownAction = R"([{"type":"NoSuchAction","options":{}}])";
  // Builds a device trigger around the unknown action. If actions were built before the device
  // name was checked, the output would be the "does not exists" line for NoSuchAction and not the
  // option error.
  auto device = [&](const std::string& type, const std::string& options) {
    return TriggerConfig(type, options, unknownAction);
  };
  // Shortens the rows for a device trigger that has an action of its own. They repeat errors of
  // the rows without one, to show that the action changes nothing. The rows labelled "without
  // options" pass an empty options text and expect the end-of-input error.
  auto gone = [](const std::string& type, const std::string& options) {
    return GoneConfig(type, options);
  };
  // Paths here start at $ for the options themselves, not at $[0].options. Triggers and the
  // Command, ShellScript and Shutdown actions show the reader's own type error, while the Print
  // and Timeout actions turn wrong kinds and missing options into the "could not be parsed" line.
  // Keys match without regard to case and the message keeps the spelling used, as $.Duration
  // shows. When a key comes twice the later one counts: COMMAND followed by an empty command
  // leaves no command.
  std::vector<Row> rows = {
      // Trigger options of the wrong kind.
      {"trigger options a number", TriggerConfig("Timeout", "5"),
       "type error at $: expected an object, found JSON number 5\n"},
      {"trigger options a string", TriggerConfig("Timeout", R"("duration=1")"),
       "type error at $: expected an object, found JSON string\n"},
      {"trigger options a list", TriggerConfig("UsbDisconnect", R"(["usb-x"])"),
       "type error at $: expected an object, found JSON array\n"},
      {"Timeout options a list, no actions member", R"([{"type":"Timeout","options":[1]}])",
       "type error at $: expected an object, found JSON array\n"},
      {"trigger options true", TriggerConfig("EthernetDisconnect", "true"),
       "type error at $: expected an object, found JSON true\n"},
      {"trigger options missing", R"([{"type":"Timeout"}])", endOfInput},
      // The Timeout trigger.
      {"Timeout duration a string", TriggerConfig("Timeout", R"({"duration":"1"})"),
       "type error at $.duration: " + std::string(kIntType) + ", found JSON string\n"},
      {"Timeout duration true", TriggerConfig("Timeout", R"({"Duration":true})"),
       "type error at $.Duration: " + std::string(kIntType) + ", found JSON true\n"},
      {"Timeout duration a fraction", R"([{"type":"Timeout","options":{"duration":2.5}}])",
       "type error at $.duration: " + std::string(kIntType) + ", found JSON number 2.5\n"},
      {"Timeout duration 1e3", R"([{"type":"Timeout","options":{"duration":1e3}}])",
       "type error at $.duration: " + std::string(kIntType) + ", found JSON number 1e3\n"},
      {"Timeout duration out of range",
       TriggerConfig("Timeout", R"({"duration":9223372036854775808})"),
       "type error at $.duration: " + std::string(kIntType) +
           ", found JSON number 9223372036854775808\n"},
      // UsbDisconnect.
      {"UsbDisconnect waitTillConnected a string",
       TriggerConfig("UsbDisconnect", R"({"deviceName":"usb-x","waitTillConnected":"true"})"),
       "type error at $.waitTillConnected: expected true or false, found JSON string\n"},
      {"UsbDisconnect waitTillConnected a string, armed with an action",
       gone("UsbDisconnect", R"({"deviceName":"x","waitTillConnected":"true"})"),
       "type error at $.waitTillConnected: expected true or false, found JSON string\n"},
      {"UsbDisconnect deviceName a number", TriggerConfig("UsbDisconnect", R"({"deviceName":5})"),
       "type error at $.deviceName: expected a string, found JSON number 5\n"},
      {"UsbDisconnect deviceName a number, armed with an action",
       gone("UsbDisconnect", R"({"deviceName":5})"),
       "type error at $.deviceName: expected a string, found JSON number 5\n"},
      {"UsbDisconnect without options", gone("UsbDisconnect", ""), endOfInput},
      {"UsbDisconnect without deviceName", TriggerConfig("UsbDisconnect", "{}"),
       OptionError("deviceName")},
      {"UsbDisconnect with an empty deviceName",
       TriggerConfig("UsbDisconnect", R"({"deviceName":""})"), OptionError("deviceName")},
      {"UsbDisconnect options null: the device name stays empty",
       TriggerConfig("UsbDisconnect", "null"), OptionError("deviceName")},
      // EthernetDisconnect.
      {"EthernetDisconnect interfaceName a list",
       TriggerConfig("EthernetDisconnect", R"({"interfaceName":["eth0"]})"),
       "type error at $.interfaceName: expected a string, found JSON array\n"},
      {"EthernetDisconnect interfaceName a list, armed with an action",
       gone("EthernetDisconnect", R"({"interfaceName":["eth0"]})"),
       "type error at $.interfaceName: expected a string, found JSON array\n"},
      {"EthernetDisconnect waitTillConnected 1",
       TriggerConfig("EthernetDisconnect", R"({"interfaceName":"eth0","waitTillConnected":1})"),
       "type error at $.waitTillConnected: expected true or false, found JSON number 1\n"},
      {"EthernetDisconnect waitTillConnected a string",
       gone("EthernetDisconnect", R"({"interfaceName":"x","waitTillConnected":"true"})"),
       "type error at $.waitTillConnected: expected true or false, found JSON string\n"},
      {"EthernetDisconnect without options", gone("EthernetDisconnect", ""), endOfInput},
      {"EthernetDisconnect with a null interfaceName",
       TriggerConfig("EthernetDisconnect", R"({"interfaceName":null})"),
       OptionError("interfaceName")},
      // The Print action.
      {"Print message a number", TimeoutConfig(R"({"type":"Print","options":{"message":5}})"),
       OptionError("message")},
      {"Print message true", TimeoutConfig(R"({"type":"Print","options":{"message":true}})"),
       OptionError("message")},
      {"Print message a list", TimeoutConfig(R"({"type":"Print","options":{"message":["a"]}})"),
       OptionError("message")},
      {"Print options a list", TimeoutConfig(R"({"type":"Print","options":["hi"]})"),
       OptionError("message")},
      {"Print options an empty list", TimeoutConfig(R"({"type":"Print","options":[]})"),
       OptionError("message")},
      {"Print options a number", TimeoutConfig(R"({"type":"Print","options":5})"),
       OptionError("message")},
      {"Print options a string", TimeoutConfig(R"({"type":"Print","options":"hi"})"),
       OptionError("message")},
      {"Print options missing", TimeoutConfig(R"({"type":"Print"})"), OptionError("message")},
      // The Timeout action.
      {"Timeout action duration a fraction",
       TimeoutConfig(R"({"type":"Timeout","options":{"duration":2.5}})"), OptionError("duration")},
      {"Timeout action duration 1e3",
       TimeoutConfig(R"({"type":"Timeout","options":{"duration":1e3}})"), OptionError("duration")},
      {"Timeout action duration a string",
       TimeoutConfig(R"({"type":"Timeout","options":{"duration":"5"}})"), OptionError("duration")},
      {"Timeout action duration out of range",
       TimeoutConfig(R"({"type":"Timeout","options":{"duration":9223372036854775808}})"),
       OptionError("duration")},
      {"Timeout action duration far out of range",
       TimeoutConfig(R"({"type":"Timeout","options":{"duration":-1e400}})"),
       OptionError("duration")},
      {"Timeout action options missing", TimeoutConfig(R"({"type":"Timeout"})"),
       OptionError("duration")},
      // The Command action.
      {"Command command a number", TimeoutConfig(R"({"type":"Command","options":{"command":5}})"),
       "type error at $.command: expected a string, found JSON number 5\n"},
      {"Command command a list",
       TimeoutConfig(R"({"type":"Command","options":{"command":["args"]}})"),
       "type error at $.command: expected a string, found JSON array\n"},
      {"Command options a string", TimeoutConfig(R"({"type":"Command","options":"args"})"),
       "type error at $: expected an object, found JSON string\n"},
      {"Command with an empty command",
       TimeoutConfig(R"({"type":"Command","options":{"command":""}})"), OptionError("command")},
      {"Command with a null command",
       TimeoutConfig(R"({"type":"Command","options":{"command":null}})"), OptionError("command")},
      {"Command without command", TimeoutConfig(R"({"type":"Command","options":{}})"),
       OptionError("command")},
      {"Command options null", TimeoutConfig(R"({"type":"Command","options":null})"),
       OptionError("command")},
      {"Command: a later empty key wins",
       TimeoutConfig(R"({"type":"Command","options":{"COMMAND":"args x","command":""}})"),
       OptionError("command")},
      {"Command options missing", TimeoutConfig(R"({"type":"Command"})"), endOfInput},
      // The ShellScript action.
      {"ShellScript path an object",
       TimeoutConfig(R"({"type":"ShellScript","options":{"path":{}}})"),
       "type error at $.path: expected a string, found JSON object\n"},
      {"ShellScript path a number", TimeoutConfig(R"({"type":"ShellScript","options":{"path":1}})"),
       "type error at $.path: expected a string, found JSON number 1\n"},
      {"ShellScript without path", TimeoutConfig(R"({"type":"ShellScript","options":{}})"),
       OptionError("path")},
      {"ShellScript options null", TimeoutConfig(R"({"type":"ShellScript","options":null})"),
       OptionError("path")},
      {"ShellScript with an empty path",
       TimeoutConfig(R"({"type":"ShellScript","options":{"path":""}})"), OptionError("path")},
      {"ShellScript with a null path",
       TimeoutConfig(R"({"type":"ShellScript","options":{"path":null}})"), OptionError("path")},
      {"ShellScript with another key only",
       TimeoutConfig(R"({"type":"ShellScript","options":{"other":"/bin/true"}})"),
       OptionError("path")},
      {"ShellScript options missing", TimeoutConfig(R"({"type":"ShellScript"})"), endOfInput},
      // The Shutdown action.
      {"Shutdown time a number", TimeoutConfig(R"({"type":"Shutdown","options":{"time":5}})"),
       shutdownFailed + "type error at $.time: expected a string, found JSON number 5\n"},
      {"Shutdown time true", TimeoutConfig(R"({"type":"Shutdown","options":{"time":true}})"),
       shutdownFailed + "type error at $.time: expected a string, found JSON true\n"},
      {"Shutdown options a list", TimeoutConfig(R"({"type":"Shutdown","options":[]})"),
       shutdownFailed + "type error at $: expected an object, found JSON array\n"},
      {"Shutdown options a string", TimeoutConfig(R"({"type":"Shutdown","options":"+5"})"),
       shutdownFailed + "type error at $: expected an object, found JSON string\n"},
      {"Shutdown options missing", TimeoutConfig(R"({"type":"Shutdown"})"),
       shutdownFailed + endOfInput},
  };
  // A device trigger without a usable name, in every spelling.
  for (const auto& [type, key] :
       {std::pair<std::string, std::string>{"UsbDisconnect", "deviceName"},
        {"EthernetDisconnect", "interfaceName"}}) {
    // Six spellings for each of the two triggers, so twelve more rows. The plain literals are
    // wrapped in std::string because a braced list in a range-for needs elements of one type. The
    // last spelling gives the key twice, first "x" and then empty, and the empty one must win.
    for (const std::string& options :
         {std::string("{}"), std::string("null"), R"({")" + key + R"(":""})",
          R"({")" + key + R"(":null})", std::string(R"({"waitTillConnected":false})"),
          R"({")" + key + R"(":"x",")" + key + R"(":""})"}) {
      // The label stays empty, since the loop below then shows the configuration text, which says
      // more than a shared label could.
      rows.push_back({"", device(type, options), OptionError(key)});
    }
  }
  // Every program the actions could start is a fake that records a call.
  FakePrograms fakes({"shutdown", "args"});
  // These rows need their own options and are run twice, so they go through a loop here and not
  // through RunRows.
  RunOptions o;
  // The directory of the fakes comes first, so a lookup of shutdown or args finds the fake before
  // any real program. This order must stay: with the system directories in front, a row that
  // wrongly started its action could run the real shutdown.
  o.env["PATH"] = fakes.bin() + ":/usr/bin:/bin";
  // A configuration that is wrongly accepted could arm a device trigger and keep waiting; the
  // limit turns that into a failure instead of a hang.
  o.timeout_seconds = 10;
  for (const Row& row : rows) {
    // Tests the first character of the label: an empty one falls back to the configuration text.
    SCOPED_TRACE(*row.what ? row.what : row.config.c_str());
    // Once as a normal run and once as a test run with -t, which must not change how options are
    // checked. The first element names its type in full so that the type of the list can be
    // deduced; {"-t"} alone could not give it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-t"}}) {
      RunResult r = RunConfig(row.config, args, o);
      // Marks a failure of the -t run, since both runs share the same trace label.
      EXPECT_EQ(r.out, row.out) << (args.empty() ? "" : "-t");
      EXPECT_EQ(r.err, "");
      // A fixed 1 and not the row's own status, so a row added here cannot expect success.
      EXPECT_EQ(r.status, 1);
    }
  }
  // Read once after all the runs, so a single call of a fake in any of them fails the test. It
  // does not tell which row made the call.
  EXPECT_EQ(ReadFile(fakes.log()), "");
}

// Type names are compared exactly: "timeout" is not "Timeout", and "Print " keeps its trailing
// blank, which is why that message has two blanks in a row. A missing type counts as an empty name
// and leaves two blanks as well.
TEST(BadInput, UnknownTypes) {
  // The action whose output proves that the first entry fired before the error in the second came
  // up.
  const std::string print = R"({"type":"Print","options":{"message":"first"}})";
  // Types and options are looked at entry by entry, unlike syntax, which is checked for the whole
  // text beforehand. So an error in the second entry follows the first one's output, and the run
  // still ends with status 1. The row with Print as a trigger also shows that action names are not
  // trigger names.
  RunRows({
      {"an unknown trigger type in the first entry: nothing is armed",
       "[" + Entry("timeout", "{}") + "," + Entry("Timeout", "{}") + "]",
       "Error parsing config: Trigger with type timeout does not exists\n"},
      {"no type at all", R"([{"options":{}}])",
       "Error parsing config: Trigger with type  does not exists\n"},
      {"a null entry has no type", "[null]",
       "Error parsing config: Trigger with type  does not exists\n"},
      {"an unknown action type", TimeoutConfig(R"({"type":"Print ","options":{}})"),
       "Error parsing config: Action with type Print  does not exists\n"},
      {"an unknown type in a later entry: the earlier entry fires first, the third is never "
       "looked at",
       "[" + Entry("Timeout", "{}", "[" + print + "]") + "," + Entry("Print", "{}") + "," +
           Entry("Nope", "{}") + "]",
       FiredByTimeout("Print action fires. Message: first\n"
                      "Error parsing config: Trigger with type Print does not exists\n")},
      {"bad options in a later entry come after the earlier entry fired",
       "[" + Entry("Timeout", "{}", "[" + print + "]") + "," + Entry("Timeout", "[]") + "]",
       FiredByTimeout("Print action fires. Message: first\n"
                      "type error at $: expected an object, found JSON array\n")},
  });
}

// Null options keep every default; missing ones are option errors.
TEST(BadInput, NullOptionsKeepTheDefaults) {
  // A null is accepted here because these types have usable defaults: an empty message, 0 seconds,
  // a shutdown "now". The types that need a name, a command or a path fail on null in
  // OptionErrors. The Shutdown row passes -t, so the command is only printed; its status 0 has to
  // be written out because the arguments come after it.
  RunRows({
      {"trigger options null", TriggerConfig("Timeout", "null"), kTimeoutFired, 0},
      {"Print options null", TimeoutConfig(R"({"type":"Print","options":null})"),
       FiredByTimeout("Print action fires. Message: \n"), 0},
      {"Timeout action options null", TimeoutConfig(R"({"type":"Timeout","options":null})"),
       FiredByTimeout("Waiting 0 seconds\n"), 0},
      {"Shutdown options null (test run)",
       TimeoutConfig(R"({"type":"Shutdown","options":null})"),
       FiredByTimeout("shutdown -h now\nTest Shutdown executed...\n"),
       0,
       {"-t"}},
  });
}

// Nesting this deep can exhaust the stack of a reader that calls itself once per level, so each
// row has to end with a normal result, in decoding as well as in skipping an unknown option.
TEST(BadInput, TwoHundredThousandNestedBrackets) {
  const size_t depth = 200000;
  const std::string open(depth, '['), close(depth, ']');
  std::string objects;
  // Each level adds the five characters {"a": and is never closed. With the leading bracket that
  // makes 1 + 5 * 200000 = 1000001 characters, so the end of input is reported at column 1000002.
  for (size_t i = 0; i < depth; ++i) objects += R"({"a":)";
  // In the last row 37 characters lead up to the brackets, then come 200000 opening and 199999
  // closing ones. That fills 400036 columns, and the brace that comes where one more bracket is
  // due stands at column 400037.
  RunRows({
      {"balanced: a list is not an entry", open + close,
       "type error at $[0]: expected an object, found JSON array\n"},
      {"never closed", open, "syntax error at line 1, column 200001: unexpected end of input\n"},
      {"objects never closed", "[" + objects,
       "syntax error at line 1, column 1000002: unexpected end of input\n"},
      {"balanced inside an option the trigger does not know: skipped",
       TriggerConfig("Timeout", R"({"deep":)" + open + close + "}"), kTimeoutFired, 0},
      {"unbalanced inside options: nothing is armed",
       TriggerConfig("Timeout", R"({"deep":)" + open + close.substr(1) + "}"),
       "syntax error at line 1, column 400037: unexpected '}', expected ',' or ']'\n"},
  });
}

// A 60 MB string is valid JSON and must be handled like any other: read,
// decoded, and printed whole in one message.
TEST(BadInput, SixtyMegabyteString) {
  // 60 << 20 is 62914560 characters. With the JSON around it the file stays under the 64 MiB limit
  // on configurations, so the size alone must not get it refused.
  const std::string big(60 << 20, 'x');
  RunResult r =
      RunConfig(TimeoutConfig(R"({"type":"Print","options":{"message":")" + big + R"("}})"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string want = FiredByTimeout("Print action fires. Message: " + big + "\n");
  // The sizes are compared first because they give a short, readable failure when output was cut
  // off or repeated.
  EXPECT_EQ(r.out.size(), want.size());
  // Compares inside EXPECT_TRUE and not with EXPECT_EQ, which would put both huge strings into the
  // failure message.
  EXPECT_TRUE(r.out == want) << "output differs from the expected 60 MB line";
  // A 60 MB name is decoded and never printed.
  r = RunConfig(R"([{"name":")" + big + R"(","type":"Timeout","options":{}}])");
  // Equal to the plain output of a fired Timeout, so no part of the name may appear in it.
  EXPECT_EQ(r.out, kTimeoutFired);
  EXPECT_EQ(r.status, 0);
}

// The message names the step that failed, open or read, and repeats the path as it was given. The
// two blanks after "file:" are part of the expected text.
TEST(BadInput, FilesThatCannotBeRead) {
  TempDir dir;
  RunResult r = RunHaltwatch({"-c", dir.path()});
  // A directory can be opened for reading and fails only when it is read, so this message says
  // read where the others in this test say open.
  EXPECT_EQ(r.out, "Error loading config file:  read " + dir.path() + ": is a directory\n");
  EXPECT_EQ(r.status, 1);
  r = RunHaltwatch({"-c", dir.path() + "/missing.json"});
  EXPECT_EQ(r.out, "Error loading config file:  open " + dir.path() +
                       "/missing.json: no such file or directory\n");
  EXPECT_EQ(r.status, 1);
  // The trailing slash has to survive into the message; a program that tidied the path first would
  // lose it.
  r = RunHaltwatch({"-c", dir.path() + "/missing/"});
  EXPECT_EQ(r.out, "Error loading config file:  open " + dir.path() +
                       "/missing/: no such file or directory\n");
  EXPECT_EQ(r.status, 1);
  // Uses a regular file as if it were a directory, which the system reports differently from a
  // missing file.
  r = RunHaltwatch({"-c", dir.Write("f", "[]") + "/c.json"});
  EXPECT_EQ(r.out,
            "Error loading config file:  open " + dir.path() + "/f/c.json: not a directory\n");
  EXPECT_EQ(r.status, 1);
}

// A configuration is at most 64 MiB: a bigger file, or a stream that never
// ends, is refused after at most that much was read, by both programs.
TEST(BadInput, AConfigurationOverSixtyFourMebibytesIsRefused) {
  TempDir dir;
  // Valid JSON, one byte too many.
  const std::string pad(size_t{64} << 20, ' ');
  // The limit is 64 * 1048576 = 67108864 bytes and the blanks alone reach it, so the brackets push
  // the file over. Blanks before a value are valid JSON, which leaves the size as the only reason
  // to refuse it.
  const std::string big = dir.Write("big.json", pad + "[]");
  // Drops two blanks to make room for the two brackets, so the file is exactly 67108864 bytes
  // long. It must load: the limit itself is still allowed.
  const std::string fits = dir.Write("fits.json", pad.substr(2) + "[]");
  // The checking program is expected in the same directory as the haltwatch binary under test.
  const std::string check =
      std::filesystem::path(HaltwatchBin()).parent_path().string() + "/haltwatch-check";
  // The expected text covers haltwatch alone. Of the checking program only the refusals are
  // compared, and those by a part of the message.
  struct Case {
    std::string path;
    std::string haltwatch_out;  // "" for a file that loads
    int status;
  } cases[] = {
      {big, "Error loading config file:  read " + big + ": file too large (more than 64 MiB)\n", 1},
      {"/dev/zero",
       "Error loading config file:  read /dev/zero: file too large (more than 64 MiB)\n", 1},
      {fits, "", 0},
  };
  // /dev/zero never reaches its end, so it can be refused only by a reader that counts while it
  // reads; one that first looked for the end or asked for the file's size would not do.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = RunHaltwatch({"-c", c.path});
    EXPECT_EQ(r.out, c.haltwatch_out);
    EXPECT_EQ(r.status, c.status);
    // Tells a run that was stopped for taking too long from one that ended by itself with the
    // wrong status.
    EXPECT_FALSE(r.timed_out);
    r = RunProgram({check, c.path}, Within(30));
    EXPECT_FALSE(r.timed_out);
    // For the file that fits, the checking program only has to finish in time; its status and
    // output are left open.
    if (c.status == 0) continue;
    EXPECT_EQ(r.status, 1);
    // Searches for the reason alone, so the wording around it may differ from haltwatch's. The
    // output is added to the failure because a failed search would not show it.
    EXPECT_NE(r.out.find("file too large (more than 64 MiB)"), std::string::npos) << r.out;
  }
}

// Root can read a file whatever its mode, so a refusal shows only when haltwatch runs as another
// user, and switching to one takes root in the first place. Where that cannot be set up the test
// is skipped, not failed.
TEST(BadInput, ConfigurationWithoutReadPermission) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run haltwatch as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  TempDir dir;
  // Mode 0600 lets only the owner read the file. The owner is root here, so user 65534 is shut
  // out.
  const std::string cfg = dir.Write("c.json", TriggerConfig("Timeout", "{}"), 0600);
  // The unprivileged user must reach the binary for the test to mean anything.
  RunResult probe = RunProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HaltwatchBin(), "-d"});
  // Without this check, a binary that the other user cannot reach would look like a wrong error
  // message from haltwatch.
  if (probe.status != 0) {
    GTEST_SKIP() << "user 65534 cannot run " << HaltwatchBin() << ": " << probe.err;
  }
  RunResult r = RunProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HaltwatchBin(), "-c", cfg});
  // The file exists but cannot be opened, so the error names the open step and gives the system's
  // reason, not "no such file or directory".
  EXPECT_EQ(r.out, "Error loading config file:  open " + cfg + ": permission denied\n");
  // Would also catch a complaint from setpriv itself, which shares this output.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace haltwatch::testing
