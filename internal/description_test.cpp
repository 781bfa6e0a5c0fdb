/*
 * Checks that one option table drives decoding, the option listing and the error for a missing
 * option. kSample is decoded into an object the test owns, while Needs goes through BuildFrom,
 * which returns a Result holding either the built value or an error.
 */
#include "internal/description.h"

#include <gtest/gtest.h>

namespace haltwatch::config {
namespace {

// Each listed field starts with a value unlike its default in kSample, so a leftover -1 shows that
// a default was not applied. Unlisted has no table entry and must survive decoding untouched.
struct Sample {
  std::string Text;
  int64_t Count = -1;
  bool Flag = false;
  std::string Unlisted = "kept";
};

const Description<Sample> kSample{
    "Sample",
    "a sample",
    "{}",
    {
        {"text", &Sample::Text, "dflt", "a text", "\"dflt\""},
        {"count", &Sample::Count, int64_t{7}, "a count", "7"},
        {"flag", &Sample::Flag, true, "a flag", "true"},
    },
    [](Sample&, platform::Error decoded) { return decoded; },
};

TEST(Description, DefaultsThenOnlyThePresentKeys) {
  Sample s;
  // COUNT sets count, so keys match without regard to case. The absent text and flag take their
  // table defaults.
  EXPECT_FALSE(DecodeOptions(kSample, R"({"COUNT": 3})", s));
  EXPECT_EQ(s.Text, "dflt");
  EXPECT_EQ(s.Count, 3);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Unlisted, "kept");
  // null keeps the default, as the reader keeps any member's value.
  EXPECT_FALSE(DecodeOptions(kSample, R"({"text": null, "flag": false})", s));
  EXPECT_EQ(s.Text, "dflt");
  // The same object is decoded again, yet count is 7 and not the 3 left by the first call:
  // defaults are applied anew each time.
  EXPECT_EQ(s.Count, 7);
  EXPECT_FALSE(s.Flag);
  EXPECT_EQ(DecodeOptions(kSample, R"({"count": "x"})", s).message(),
            "type error at $.count: expected a whole number in the signed 64-bit range, found JSON "
            "string");
}

TEST(Description, TheReferenceAndTheKnownKeysReadTheSameTable) {
  const std::vector<ConfigOption> options = OptionsOf(kSample);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].Name, "text");
  EXPECT_EQ(options[0].Type, "string");
  EXPECT_EQ(options[0].Default, "\"dflt\"");
  EXPECT_EQ(options[1].Type, "int");
  EXPECT_EQ(options[2].Type, "bool");
  EXPECT_EQ(options[2].Description, "a flag");
  Sample s;
  const std::vector<platform::Field> fields = FieldsOf(kSample, s);
  ASSERT_EQ(fields.size(), 3u);
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].key, options[i].Name);
  // The field points into s itself, so decoding through it writes the caller's object.
  EXPECT_EQ(fields[1].out, &s.Count);
}

TEST(Description, MissingErrorNamesTheOptionOfTheMember) {
  EXPECT_EQ(MissingError(kSample, &Sample::Count).message(),
            "Error during config parsing: option count could not be parsed.");
  EXPECT_EQ(MissingError(kSample, &Sample::Text).message(),
            "Error during config parsing: option text could not be parsed.");
}

// A type with a required option, built as the registries build one.
struct Needs {
  // BuildFrom is given only the option text, so the table has to be reachable through the type.
  static const Description<Needs> kDescription;
  std::string Name;
  std::string Other;
};

const Description<Needs> Needs::kDescription{
    "Needs",
    "needs a name",
    "{}",
    {
        {"name", &Needs::Name, "", "a name", "", kRequired},
        {"other", &Needs::Other, "", "not required", ""},
    },
    [](Needs&, platform::Error decoded) { return decoded; },
};

TEST(Description, ARequiredOptionAbsentEmptyOrNullIsMissing) {
  // Absent and null both leave name at its empty default, so they end up like an explicit empty
  // string.
  const std::string missing = "Error during config parsing: option name could not be parsed.";
  const struct {
    const char* options;
    std::string error;  // "" when it builds
  } kCases[] = {
      {R"({"name": "x"})", ""},
      {R"({"name": "x", "other": ""})", ""},
      {"{}", missing},
      {"null", missing},
      {R"({"name": ""})", missing},
      {R"({"name": null, "other": "y"})", missing},
      // The reader's own error comes first.
      {R"({"name": 1})", "type error at $.name: expected a string, found JSON number 1"},
      {"", "syntax error at line 1, column 1: unexpected end of input"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.options);
    auto built = BuildFrom<Needs>(c.options);
    EXPECT_EQ(built.ok() ? "" : built.error().message(), c.error);
  }
}

}  // namespace
}  // namespace haltwatch::config
