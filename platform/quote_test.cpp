#include "platform/quote.h"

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
      {"\xc2\xa0", "\"\\u00a0\""},                           // no-break space
      {"\xc2\xad", "\"\\u00ad\""},                           // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},                       // zero width space
      {"\xe2\x80\xa8", "\"\\u2028\""},                       // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},                       // byte-order mark
      {"\xe3\x80\x80", "\"\\u3000\""},                       // ideographic space
      {"\xc2\x85", "\"\\u0085\""},                           // C1 control
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},               // language tag
      {"\xee\x80\x80", "\"\\ue000\""},                       // private use
      {"\xef\xa3\xbf", "\"\\uf8ff\""},                       // private use, the last of the BMP
      {"\xf4\x8f\xbf\xbd", "\"\\U0010fffd\""},               // private use, plane 16
      {"\xcd\xb8", "\"\\u0378\""},                           // unassigned
      {"\xef\xb7\x90", "\"\\ufdd0\""},                       // noncharacter
      {"\xef\xbf\xbe", "\"\\ufffe\""},                       // noncharacter
      {"\xf0\x9f\xbf\xbf", "\"\\U0001ffff\""},               // noncharacter
      {"\xe2\x80\x87", "\"\\u2007\""},                       // figure space
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                  // U+FFFD stays
      {"e\xcc\x81", "\"e\xcc\x81\""},                        // a combining mark stays
      {"\xe2\x82\xac\xc2\xa9", "\"\xe2\x82\xac\xc2\xa9\""},  // symbols stay
      {"\xf0\x9f\xaa\xbf", "\"\xf0\x9f\xaa\xbf\""},          // U+1FABF, new in Unicode 15.0, stays
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},        // é stays é
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace haltwatch::platform
