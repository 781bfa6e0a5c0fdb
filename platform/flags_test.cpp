#include "platform/flags.h"

#include <gtest/gtest.h>

namespace haltwatch::platform {
namespace {

TEST(QuoteTextTest, EscapesAsTheInvalidBooleanMessageShowsThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"yes", "\"yes\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},           // not UTF-8
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"a b", "\"a b\""},
      {"\xc2\xa0", "\"\\u00a0\""},      // no-break space
      {"\xc2\xad", "\"\\u00ad\""},      // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},  // zero width space
      {"\xe2\x80\xa8", "\"\\u2028\""},  // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},  // byte-order mark
      {"\xe3\x80\x80", "\"\\u3000\""},  // ideographic space
      {"\xc2\x85", "\"\\u0085\""},      // C1 control
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // é stays é
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

TEST(FlagSetTest, UsageListsSwitchesByName) {
  std::string c;
  bool d = false, t = false;
  FlagSet flags("prog");
  flags.Bool("t", &t, "test run");
  flags.String("c", &c, "path to config file");
  flags.Bool("d", &d, "show doc");
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n  -c string\n    \tpath to config file\n  -d\tshow doc\n  -t\ttest "
            "run\n");
}

TEST(FlagSetTest, LeavesTheRestAlone) {
  std::string c;
  bool t = false;
  FlagSet flags("prog");
  flags.String("c", &c, "");
  flags.Bool("t", &t, "");
  std::vector<std::string> rest;
  ASSERT_EQ(flags.Parse({"-t", "--c=x", "--", "-t", "y"}, &rest), FlagSet::Outcome::kOk);
  EXPECT_TRUE(t);
  EXPECT_EQ(c, "x");
  EXPECT_EQ(rest, (std::vector<std::string>{"-t", "y"}));
}

}  // namespace
}  // namespace haltwatch::platform
