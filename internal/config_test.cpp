/*
 * Pins down what DecodeConfig accepts, what it refuses and what it leaves in the records, by
 * feeding it JSON text and comparing fields or exact error messages. Refusals go through Fails,
 * which reduces a result to its message; the other tests first assert success and then read the
 * decoded entries. The last test also runs TriggerFields and ActionFields over decoded records, to
 * show that an absent required key is found after decoding and not during it. No state passes
 * between the tests.
 */
#include "internal/config.h"

#include <gtest/gtest.h>

#include <string>

namespace haltwatch::config {
namespace {

// The error text of decoding `text`, empty on success.
std::string Fails(std::string_view text) {
  auto result = DecodeConfig(text);
  return result.ok() ? "" : result.error().message();
}

TEST(DecodeConfigTest, ATypicalFile) {
  auto result = DecodeConfig(R"([
  {
    "name": "laptop",
    "type": "Timeout",
    "options": {"duration": 10},
    "actions": [
      {"type": "Print", "options": {"message": "bye"}, "stage": 0},
      {"type": "Shutdown", "options": {"time": "now"}, "stage": 1}
    ]
  }
])");
  // ASSERT ends the test here on failure, so value() below is not read from a result that holds an
  // error.
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result.value().size(), 1u);
  const KillSwitchConfig& k = result.value()[0];
  EXPECT_EQ(k.Name, "laptop");
  EXPECT_EQ(k.Type, "Timeout");
  // Options is the source text of the value, not a rewritten form: the space after the colon has
  // to survive.
  EXPECT_EQ(k.Options, R"({"duration": 10})");
  ASSERT_EQ(k.Actions.size(), 2u);
  EXPECT_EQ(k.Actions[0].Type, "Print");
  EXPECT_EQ(k.Actions[0].Options, R"({"message": "bye"})");
  EXPECT_EQ(k.Actions[0].Stage, 0);
  EXPECT_EQ(k.Actions[1].Type, "Shutdown");
  EXPECT_EQ(k.Actions[1].Options, R"({"time": "now"})");
  EXPECT_EQ(k.Actions[1].Stage, 1);
}

// Syntax errors give a line and column counted from 1, type errors a path from the root $. In
// "[{}, ]" the closing bracket is the sixth character, hence column 6. A path repeats the key as
// the file spells it, so "Stage" keeps its capital. 1e2 is refused as a stage although its value,
// 100, is whole.
TEST(DecodeConfigTest, FileLevelErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "syntax error at line 1, column 1: unexpected end of input"},
      {" \n\t\r\n", "syntax error at line 3, column 1: unexpected end of input"},
      {"{}", "type error at $: expected an array, found JSON object"},
      {"{\"type\":\"Timeout\"}", "type error at $: expected an array, found JSON object"},
      {"\"Timeout\"", "type error at $: expected an array, found JSON string"},
      {"[{}, ]", "syntax error at line 1, column 6: unexpected ']', expected a value"},
      {"[{}] [{}]", "syntax error at line 1, column 6: unexpected '[', expected end of input"},
      {"[{}]\n{}", "syntax error at line 2, column 1: unexpected '{', expected end of input"},
      {"[1]", "type error at $[0]: expected an object, found JSON number 1"},
      {"[{\"type\":1}]", "type error at $[0].type: expected a string, found JSON number 1"},
      {"[{\"name\":[]}]", "type error at $[0].name: expected a string, found JSON array"},
      {"[{\"actions\":{}}]", "type error at $[0].actions: expected an array, found JSON object"},
      {"[{\"actions\":[\"Print\"]}]",
       "type error at $[0].actions[0]: expected an object, found JSON string"},
      {"[{}, {\"actions\":[{}, {\"stage\":1.5}]}]",
       "type error at $[1].actions[1].stage: expected a whole number in the signed 64-bit range, "
       "found JSON number 1.5"},
      {"[{\"actions\":[{\"stage\":1e2}]}]",
       "type error at $[0].actions[0].stage: expected a whole number in the signed 64-bit range, "
       "found JSON number 1e2"},
      {"[{\"actions\":[{\"Stage\":\"1\"}]}]",
       "type error at $[0].actions[0].Stage: expected a whole number in the signed 64-bit range, "
       "found JSON string"},
      {"[{\"actions\":[{\"stage\":true}]}]",
       "type error at $[0].actions[0].stage: expected a whole number in the signed 64-bit range, "
       "found JSON true"},
      // A syntax error inside a later entry's options refuses the whole file,
      // also after a type error in an earlier entry.
      {"[{\"type\":\"Timeout\",\"options\":{\"duration\":1}},\n"
       " {\"type\":\"Timeout\",\"actions\":[{\"type\":\"Print\",\"options\":{\"message\":\"x\",}}]}"
       "]",
       "syntax error at line 2, column 72: unexpected '}', expected a string key"},
      {"[{\"name\":1},{\"options\":[1 2]}]",
       "syntax error at line 1, column 27: unexpected '2', expected ',' or ']'"},
  };
  // The last case has a type error at $[0].name and a syntax error at column 27 behind it; the
  // syntax error is the one reported, so the text is checked to its end before a type error is
  // returned.
  for (const auto& c : cases) EXPECT_EQ(Fails(c.in), c.want) << c.in;
}

TEST(DecodeConfigTest, NullAtTopLevelIsAnEmptyList) {
  for (const char* in : {"null", " null\n", "[]"}) {
    auto result = DecodeConfig(in);
    ASSERT_TRUE(result.ok()) << in << ": " << result.error().message();
    EXPECT_TRUE(result.value().empty()) << in;
  }
}

// The skipped values mention "type" themselves, once as a key in a nested object and once as a
// string in nested arrays. Type must still come from the entry's own TYPE key.
TEST(DecodeConfigTest, KeysMatchIgnoringCaseAndUnknownKeysAreSkipped) {
  auto result = DecodeConfig(R"([{"TYPE": "Timeout", "Name": "n", "comment": {"type": "no"},
    "OPTIONS": [1], "Actions": [{"Type": "Print", "STAGE": 4, "extra": [null, {}]}],
    "more": [[["type"]]]}])");
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result.value().size(), 1u);
  const KillSwitchConfig& k = result.value()[0];
  EXPECT_EQ(k.Type, "Timeout");
  EXPECT_EQ(k.Name, "n");
  // An array passes, because decoding the file does not check that options holds an object.
  EXPECT_EQ(k.Options, "[1]");
  ASSERT_EQ(k.Actions.size(), 1u);
  EXPECT_EQ(k.Actions[0].Type, "Print");
  EXPECT_EQ(k.Actions[0].Stage, 4);
}

TEST(DecodeConfigTest, StagesOptionsAndNullElements) {
  auto result = DecodeConfig(R"([
    {"type": "A", "actions": [{"stage": -3}, {"type": "x"}, {"options": null, "stage": 5},
                              null, {"stage": 7, "stage": null},
                              {"stage": -9223372036854775808}, {"stage": 9223372036854775807}]},
    null,
    {"type": "B", "options": null, "actions": null},
    {"type": "C", "actions": [{"type": "first"}], "actions": [{"type": "second"}]}
  ])");
  ASSERT_TRUE(result.ok()) << result.error().message();
  const auto& entries = result.value();
  // The null between entries A and B takes a slot of its own, so the indexes below are positions
  // in the input.
  ASSERT_EQ(entries.size(), 4u);

  const auto& a = entries[0].Actions;
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0].Stage, -3);
  EXPECT_EQ(a[1].Stage, 0);     // absent
  EXPECT_EQ(a[1].Options, "");  // absent: empty raw text
  // A null value is kept as its four characters, unlike the absent key of the action before it, so
  // the two cases stay distinguishable after decoding.
  EXPECT_EQ(a[2].Options, "null");
  EXPECT_EQ(a[2].Stage, 5);
  EXPECT_EQ(a[3].Type, "");  // a null element: one empty entry
  EXPECT_EQ(a[3].Options, "");
  EXPECT_EQ(a[3].Stage, 0);
  EXPECT_EQ(a[4].Stage, 7);  // null keeps the earlier value
  // Both ends of the range must decode. The magnitude of the minimum is one more than INT64_MAX,
  // so reading the digits as a positive int64_t and negating afterwards would overflow.
  EXPECT_EQ(a[5].Stage, INT64_MIN);
  EXPECT_EQ(a[6].Stage, INT64_MAX);
  EXPECT_EQ(entries[0].Options, "");

  EXPECT_EQ(entries[1].Type, "");  // a null trigger entry
  EXPECT_EQ(entries[1].Name, "");
  EXPECT_EQ(entries[1].Options, "");
  EXPECT_TRUE(entries[1].Actions.empty());

  EXPECT_EQ(entries[2].Options, "null");
  EXPECT_TRUE(entries[2].Actions.empty());

  // A repeated "actions" key replaces the earlier list instead of adding to it: one action
  // remains, the second.
  ASSERT_EQ(entries[3].Actions.size(), 1u);
  EXPECT_EQ(entries[3].Actions[0].Type, "second");
}

TEST(DecodeConfigTest, StringsAreDecodedAndBytesKept) {
  auto result = DecodeConfig(
      "[{\"name\":\"caf\\u00e9 \\ud83d\\ude00\",\"type\":\"T\\u0069mer\","
      "\"actions\":[{\"type\":\"\xff\\n\"}]}]");
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The escapes become UTF-8. The surrogate pair d83d, de00 joins to 0x10000 + (0x3d << 10) +
  // 0x200 = 0x1f600, which takes the four bytes f0 9f 98 80.
  EXPECT_EQ(result.value()[0].Name, "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(result.value()[0].Type, "Timer");
  // The byte ff is never valid in UTF-8, yet it comes through unchanged; only the escape after it
  // is turned into a newline.
  EXPECT_EQ(result.value()[0].Actions[0].Type, "\xff\n");
}

// "options" is the one required key of an entry and of an action: absent
// it leaves the text empty, which no type builds from; null is given.
TEST(DecodeConfigTest, OptionsIsTheOneRequiredKey) {
  const struct {
    const char* file;
    bool entry_missing, action_missing;
  } kCases[] = {
      {R"([{"type": "Timeout", "actions": [{"type": "Print"}]}])", true, true},
      {R"([{"type": "Timeout", "options": {}, "actions": [{"options": null}]}])", false, false},
      {R"([{"Options": null, "actions": [{"type": "Print", "options": {}}]}])", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto decoded = DecodeConfig(c.file);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // Not const, because TriggerFields and ActionFields bind to members of a mutable record.
    KillSwitchConfig& entry = decoded.value()[0];
    // FirstMissing goes by the text in the record: "null" and "{}" count as given, only empty text
    // as missing. The third case spells the key "Options", so a match that ignores case satisfies
    // the requirement too.
    EXPECT_EQ(platform::FirstMissing(TriggerFields(entry)), c.entry_missing ? "options" : "");
    EXPECT_EQ(platform::FirstMissing(ActionFields(entry.Actions[0])),
              c.action_missing ? "options" : "");
  }
}

}  // namespace
}  // namespace haltwatch::config
