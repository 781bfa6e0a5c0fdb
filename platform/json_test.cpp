/*
 * Checks the JSON reader through its public calls by decoding small literal texts and comparing
 * the exact error line, the filled members, or both. Two sample records, one nested in the other,
 * give a bound field of each kind, and thin wrappers turn a decode into its error text, where an
 * empty string means success. Most tests are tables of input and expected result, run in a loop
 * that shows the input when a check fails. Later groups cover key matching, null, number limits,
 * string escapes, raw text and very deep nesting. Tests that decode repeatedly into one record
 * rely on values left by the previous decode.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace haltwatch::platform {
namespace {

// Serves both as the element of an array and as a nested record. The zero default matters: a null
// element is expected to read back as an empty name and n equal to 0.
struct Item {
  std::string name;
  int64_t n = 0;
};

// The fields hold plain pointers into the item, so it must stay in place while they are in use.
// For an array element, ArrayField calls this right after appending, and the next append may move
// the elements and leave these pointers dangling.
std::vector<Field> ItemFields(Item& it) {
  return {StringField("name", &it.name), IntField("n", &it.n)};
}

// A record with one field of every kind.
struct Rec {
  std::string s;
  int64_t i = 0;
  bool b = false;
  std::string raw;
  std::vector<Item> items;
  Item sub;
};

// Binds the keys to the members of r by address, so r must outlive the returned fields. No two
// keys here are equal ignoring case, which means a key in another case can reach only one field.
// ItemFields is used twice, once per array element and once for the nested record.
std::vector<Field> RecFields(Rec& r) {
  return {StringField("s", &r.s),
          IntField("i", &r.i),
          BoolField("b", &r.b),
          RawField("raw", &r.raw),
          ArrayField<Item>("items", &r.items, ItemFields),
          RecordField<Item>("sub", &r.sub, ItemFields)};
}

// The error text of decoding `text` into `r`, empty on success.
std::string DecodeRec(std::string_view text, Rec* r) {
  // The field list is a temporary that lives until the end of the full expression, long enough for
  // the decode that writes through it into the record.
  return DecodeObject(text, RecFields(*r)).message();
}
// For cases that check only the error text. A new record for each call keeps one case from leaking
// values into the next.
std::string DecodeRec(std::string_view text) {
  Rec r;
  return DecodeRec(text, &r);
}

// The key is empty because DecodeArray does not use it: the array is the whole text, so error
// paths start at $ and go straight to an index such as $[1].
std::string DecodeItems(std::string_view text, std::vector<Item>* items) {
  return DecodeArray(text, ArrayField<Item>("", items, ItemFields)).message();
}
std::string DecodeItems(std::string_view text) {
  std::vector<Item> items;
  return DecodeItems(text, &items);
}

// Builds a string from an explicit length, since constructing one from a bare literal would stop
// at the first NUL. S("{}\0", 3) keeps all three bytes, which puts the NUL at column 3.
std::string S(const char* p, size_t n) { return std::string(p, n); }

// The expectation shared by all type errors of an integer field, whether the value is of another
// JSON kind, has a fraction or exponent, or lies out of range.
constexpr char kWhole[] = "expected a whole number in the signed 64-bit range";

// Columns start at 1 and count bytes. In {"s":"é", x} the accented letter takes columns 7 and 8,
// so the x is at column 12, not 11. The key x belongs to no field, so those cases test the syntax
// check inside skipped values. In 01 the zero is already a complete number, which leaves the 1 as
// an unexpected extra byte.
TEST(JsonSyntaxTest, ErrorTextsNameThePlaceTheByteAndWhatWasExpected) {
  struct Case {
    // Held as std::string rather than a character pointer so that inputs with NUL bytes keep their
    // full length.
    std::string in, want;
  } cases[] = {
      // End of input: just past the last byte.
      {"", "syntax error at line 1, column 1: unexpected end of input"},
      {"   ", "syntax error at line 1, column 4: unexpected end of input"},
      {"{\n", "syntax error at line 2, column 1: unexpected end of input"},
      {"{\"s\":\"abc", "syntax error at line 1, column 10: unexpected end of input"},
      {"{\"s\":\"abc\\", "syntax error at line 1, column 11: unexpected end of input"},
      {"{\"s\":\"\\u12", "syntax error at line 1, column 11: unexpected end of input"},
      {"{\"i\":-", "syntax error at line 1, column 7: unexpected end of input"},
      {"{\"i\":1.", "syntax error at line 1, column 8: unexpected end of input"},
      {"{\"i\":1e+", "syntax error at line 1, column 9: unexpected end of input"},
      {"{\"b\":tr", "syntax error at line 1, column 8: unexpected end of input"},
      {"{\"x\":[[", "syntax error at line 1, column 8: unexpected end of input"},
      {"{\"s\"", "syntax error at line 1, column 5: unexpected end of input"},
      // Structure.
      {"{1}", "syntax error at line 1, column 2: unexpected '1', expected a string key or '}'"},
      {"{\"s\":\"a\"\n,}",
       "syntax error at line 2, column 2: unexpected '}', expected a string key"},
      {"{\"s\" 1}", "syntax error at line 1, column 6: unexpected '1', expected ':'"},
      {"{\"a\":1 \"b\":2}",
       "syntax error at line 1, column 8: unexpected '\"', expected ',' or '}'"},
      {"{\"x\":[1 2]}", "syntax error at line 1, column 9: unexpected '2', expected ',' or ']'"},
      {"{\"x\":[,]}", "syntax error at line 1, column 7: unexpected ',', expected a value or ']'"},
      {"{\"x\":[1,]}", "syntax error at line 1, column 9: unexpected ']', expected a value"},
      {"{\"x\":{\"a\" 1}}", "syntax error at line 1, column 11: unexpected '1', expected ':'"},
      {"{\"x\":{\"a\":1,}}",
       "syntax error at line 1, column 13: unexpected '}', expected a string key"},
      {"{\"x\":{1:1}}",
       "syntax error at line 1, column 7: unexpected '1', expected a string key or '}'"},
      {"{\"x\":}", "syntax error at line 1, column 6: unexpected '}', expected a value"},
      {"{} x", "syntax error at line 1, column 4: unexpected 'x', expected end of input"},
      {"{}{}", "syntax error at line 1, column 3: unexpected '{', expected end of input"},
      {"01", "syntax error at line 1, column 2: unexpected '1', expected end of input"},
      {"'a'", "syntax error at line 1, column 1: unexpected ''', expected a value"},
      // Literals: the first wrong byte, and the literal that was meant.
      {"{\"b\":trUe}", "syntax error at line 1, column 8: unexpected 'U', expected 'true'"},
      {"{\"b\":nul}", "syntax error at line 1, column 9: unexpected '}', expected 'null'"},
      {"{\"x\":fals }", "syntax error at line 1, column 10: unexpected ' ', expected 'false'"},
      {"{\"b\":t\true}", "syntax error at line 1, column 7: unexpected '\\x09', expected 'true'"},
      {"True", "syntax error at line 1, column 1: unexpected 'T', expected a value"},
      // Numbers.
      {"{\"i\":-a}", "syntax error at line 1, column 7: unexpected 'a', expected a digit"},
      {"{\"i\":1.e1}", "syntax error at line 1, column 8: unexpected 'e', expected a digit"},
      {"{\"i\":1e+x}", "syntax error at line 1, column 9: unexpected 'x', expected a digit"},
      {"{\"i\":+1}", "syntax error at line 1, column 6: unexpected '+', expected a value"},
      {"{\"i\":.5}", "syntax error at line 1, column 6: unexpected '.', expected a value"},
      {"{\"i\":01}", "syntax error at line 1, column 7: unexpected '1', expected ',' or '}'"},
      // Strings.
      {"{\"s\":\"\\x\"}",
       "syntax error at line 1, column 8: unexpected 'x', expected an escape character"},
      {"{\"s\":\"\\u12g4\"}",
       "syntax error at line 1, column 11: unexpected 'g', expected a hex digit"},
      {"{\"s\":\"\\U0041\"}",
       "syntax error at line 1, column 8: unexpected 'U', expected an escape character"},
      {"{\"s\":\"a\x01\"}",
       "syntax error at line 1, column 8: unexpected '\\x01', expected a string character (control "
       "characters must be escaped)"},
      {"{\"s\":\"a\tb\"}",
       "syntax error at line 1, column 8: unexpected '\\x09', expected a string character (control "
       "characters must be escaped)"},
      {"{\"s\":\"a\nb\"}",
       "syntax error at line 1, column 8: unexpected '\\x0a', expected a string character (control "
       "characters must be escaped)"},
      // Bytes that are not printable ASCII show as \xNN, lower-case.
      {"\x7f", "syntax error at line 1, column 1: unexpected '\\x7f', expected a value"},
      {"{\"x\":\xff}", "syntax error at line 1, column 6: unexpected '\\xff', expected a value"},
      {"\xef\xbb\xbf{}", "syntax error at line 1, column 1: unexpected '\\xef', expected a value"},
      {"{\"x\":\f1}", "syntax error at line 1, column 6: unexpected '\\x0c', expected a value"},
      {"{\"x\":\v1}", "syntax error at line 1, column 6: unexpected '\\x0b', expected a value"},
      // NUL: a control byte inside a string, an unexpected byte outside.
      {S("{\"s\":\"a\0\"}", 10),
       "syntax error at line 1, column 8: unexpected '\\x00', expected a string character (control "
       "characters must be escaped)"},
      {S("{}\0", 3), "syntax error at line 1, column 3: unexpected '\\x00', expected end of input"},
      {S("\0{}", 3), "syntax error at line 1, column 1: unexpected '\\x00', expected a value"},
      {S("{\"x\":[\0]}", 9),
       "syntax error at line 1, column 7: unexpected '\\x00', expected a value or ']'"},
      // Lines are counted by LF only; columns count bytes.
      {"{\r\n\r\n  x",
       "syntax error at line 3, column 3: unexpected 'x', expected a string key or '}'"},
      {"{\r\r x", "syntax error at line 1, column 5: unexpected 'x', expected a string key or '}'"},
      {"{\"s\":\"\xc3\xa9\", x}",
       "syntax error at line 1, column 12: unexpected 'x', expected a string key"},
      {"\n\n\n", "syntax error at line 4, column 1: unexpected end of input"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the remaining cases.
  for (const auto& c : cases) EXPECT_EQ(DecodeRec(c.in), c.want) << c.in;
}

// Here the outer array and its elements are bound to records instead of being skipped, yet the
// wording must be the same as for skipped arrays. What is expected depends on position: right
// after the opening bracket a value or ']' will do, but after a comma only a value, so [x] and
// [{},x] give different texts.
TEST(JsonSyntaxTest, RecordArraysReportTheirOwnStructureErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[", "syntax error at line 1, column 2: unexpected end of input"},
      {"[{}", "syntax error at line 1, column 4: unexpected end of input"},
      {"[{},]", "syntax error at line 1, column 5: unexpected ']', expected a value"},
      {"[{} {}]", "syntax error at line 1, column 5: unexpected '{', expected ',' or ']'"},
      {"[{}] []", "syntax error at line 1, column 6: unexpected '[', expected end of input"},
      {"[{\"n\":1,}]", "syntax error at line 1, column 9: unexpected '}', expected a string key"},
      {"[nulL]", "syntax error at line 1, column 5: unexpected 'L', expected 'null'"},
      {"[x]", "syntax error at line 1, column 2: unexpected 'x', expected a value or ']'"},
      {"[{},x]", "syntax error at line 1, column 5: unexpected 'x', expected a value"},
      {"nul", "syntax error at line 1, column 4: unexpected end of input"},
      {"", "syntax error at line 1, column 1: unexpected end of input"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeItems(c.in), c.want) << c.in;
}

TEST(JsonTypeTest, ErrorTextsNamePathExpectedTypeAndFoundKind) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[]", "type error at $: expected an object, found JSON array"},
      {"\"x\"", "type error at $: expected an object, found JSON string"},
      {"true", "type error at $: expected an object, found JSON true"},
      {"false", "type error at $: expected an object, found JSON false"},
      {" -1.5e3 ", "type error at $: expected an object, found JSON number -1.5e3"},
      {"{\"s\":1}", "type error at $.s: expected a string, found JSON number 1"},
      {"{\"s\":{\"a\":1}}", "type error at $.s: expected a string, found JSON object"},
      {"{\"s\":[]}", "type error at $.s: expected a string, found JSON array"},
      {"{\"s\":true}", "type error at $.s: expected a string, found JSON true"},
      {"{\"i\":\"1\"}", std::string("type error at $.i: ") + kWhole + ", found JSON string"},
      {"{\"i\":1.0}", std::string("type error at $.i: ") + kWhole + ", found JSON number 1.0"},
      {"{\"i\":1e2}", std::string("type error at $.i: ") + kWhole + ", found JSON number 1e2"},
      {"{\"i\":-1E-2}", std::string("type error at $.i: ") + kWhole + ", found JSON number -1E-2"},
      {"{\"i\":9223372036854775808}",
       std::string("type error at $.i: ") + kWhole + ", found JSON number 9223372036854775808"},
      {"{\"i\":-9223372036854775809}",
       std::string("type error at $.i: ") + kWhole + ", found JSON number -9223372036854775809"},
      {"{\"i\":99999999999999999999}",
       std::string("type error at $.i: ") + kWhole + ", found JSON number 99999999999999999999"},
      {"{\"i\":false}", std::string("type error at $.i: ") + kWhole + ", found JSON false"},
      {"{\"b\":\"true\"}", "type error at $.b: expected true or false, found JSON string"},
      {"{\"b\":0}", "type error at $.b: expected true or false, found JSON number 0"},
      {"{\"items\":{}}", "type error at $.items: expected an array, found JSON object"},
      {"{\"items\":\"\"}", "type error at $.items: expected an array, found JSON string"},
      {"{\"items\":[1]}", "type error at $.items[0]: expected an object, found JSON number 1"},
      {"{\"items\":[{},[]]}", "type error at $.items[1]: expected an object, found JSON array"},
      {"{\"items\":[{\"n\":1},null,{\"n\":\"x\"}]}",
       std::string("type error at $.items[2].n: ") + kWhole + ", found JSON string"},
      {"{\"sub\":[]}", "type error at $.sub: expected an object, found JSON array"},
      {"{\"sub\":{\"name\":false}}",
       "type error at $.sub.name: expected a string, found JSON false"},
      // The key as the document writes it.
      {"{\"S\":1}", "type error at $.S: expected a string, found JSON number 1"},
      {"{\"ITEMS\":[{\"N\":true}]}",
       std::string("type error at $.ITEMS[0].N: ") + kWhole + ", found JSON true"},
      {"{\"\\u0073\":1}", "type error at $.s: expected a string, found JSON number 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeRec(c.in), c.want) << c.in;

  // The same mismatch at the top level of the array entry point, where the expected type is an
  // array instead of an object.
  EXPECT_EQ(DecodeItems("{}"), "type error at $: expected an array, found JSON object");
  EXPECT_EQ(DecodeItems("12"), "type error at $: expected an array, found JSON number 12");
  // The bad element sits on the second line, but a type error is located by its path, not by line
  // and column.
  EXPECT_EQ(DecodeItems("[{},\n 7]"),
            "type error at $[1]: expected an object, found JSON number 7");
}

TEST(JsonTypeTest, TheFirstTypeErrorInDocumentOrderIsReported) {
  // All three values have the wrong type, and only the first one is reported.
  EXPECT_EQ(DecodeRec("{\"s\":1,\"i\":\"x\",\"b\":2}"),
            "type error at $.s: expected a string, found JSON number 1");
  // Order in the text decides, not depth: the error inside the first element comes before the one
  // at the top-level key s.
  EXPECT_EQ(DecodeRec("{\"items\":[{\"n\":\"a\"},{\"name\":1}],\"s\":2}"),
            std::string("type error at $.items[0].n: ") + kWhole + ", found JSON string");
  EXPECT_EQ(DecodeItems("[{\"name\":1},[],{\"n\":1.5}]"),
            "type error at $[0].name: expected a string, found JSON number 1");
}

// A type error can't be returned as soon as it is found, because a syntax error further on must
// replace it. In {"s":1,"i":} the number for s is already a type error, but the missing value at
// column 12 is what gets reported. Errors inside raw and skipped values count too, as does extra
// text after the top-level value.
TEST(JsonTypeTest, ASyntaxErrorAnywhereWinsOverTypeErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\"s\":1,\"i\":}", "syntax error at line 1, column 12: unexpected '}', expected a value"},
      {"{\"s\":1} x", "syntax error at line 1, column 9: unexpected 'x', expected end of input"},
      {"{\"s\":1,\"raw\":{\"a\":]}}",
       "syntax error at line 1, column 19: unexpected ']', expected a value"},
      {"{\"s\":1,\"zzz\":[1,,2]}",
       "syntax error at line 1, column 17: unexpected ',', expected a value"},
      {"{\"i\":1.5,\"s\":\"\x01\"}",
       "syntax error at line 1, column 15: unexpected '\\x01', expected a string character "
       "(control "
       "characters must be escaped)"},
      {"[] []", "syntax error at line 1, column 4: unexpected '[', expected end of input"},
      // The wrongly typed value itself must be valid.
      {"{\"s\":[1,]}", "syntax error at line 1, column 9: unexpected ']', expected a value"},
      {"{\"i\":1.e5}", "syntax error at line 1, column 8: unexpected 'e', expected a digit"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeRec(c.in), c.want) << c.in;
  // Element 0 is a type error, since 1 is no object, yet the broken literal later in the text
  // wins. The '}' that cuts it short is the 14th byte.
  EXPECT_EQ(DecodeItems("[1, {\"n\": tru}]"),
            "syntax error at line 1, column 14: unexpected '}', expected 'true'");
}

TEST(JsonBindingTest, KeysAreFilledInDocumentOrder) {
  Rec r;
  // The null for i comes after the 5 and must not undo it, while the second s and the second raw
  // each replace the earlier value.
  ASSERT_EQ(DecodeRec("{\"s\":\"a\",\"i\":5,\"s\":\"b\",\"i\":null,\"raw\":1,\"raw\":[2]}", &r),
            "");
  EXPECT_EQ(r.s, "b");
  EXPECT_EQ(r.i, 5);
  EXPECT_EQ(r.raw, "[2]");

  // A later array replaces the earlier one rather than adding to it.
  ASSERT_EQ(DecodeRec("{\"items\":[{\"n\":1},{\"n\":2}],\"items\":[{\"n\":3}]}", &r), "");
  // The second items key clears the list before appending, so one element is left instead of
  // three. ASSERT stops the test here on a wrong size, because the next line reads element 0.
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].n, 3);

  // A later string replaces the earlier one rather than adding to it.
  ASSERT_EQ(DecodeRec("{\"s\":\"long enough to be on the heap\",\"s\":\"x\"}", &r), "");
  EXPECT_EQ(r.s, "x");
}

TEST(JsonBindingTest, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    // The bytes placed between the quotes of the key in the JSON text. A doubled backslash in the
    // C++ literal therefore reaches the reader as a JSON escape.
    std::string key;
    bool matches_s;
  } cases[] = {
      {"s", true},         {"S", true}, {"\xc5\xbf", true},  // U+017F long s folds to s
      {"\\u017f", true},    // the same, escaped: keys compare decoded
      {"\\u0053", true},    // S escaped
      {"\xc5\xbe", false},  // U+017E is no s
      {"ss", false},       {"", false}, {"s ", false},      {"\xc5", false},
  };
  for (const auto& c : cases) {
    // A new record for each case, so an empty s afterwards proves that the key was skipped and not
    // that an old value was kept. An unmatched key is still a successful decode.
    Rec r;
    ASSERT_EQ(DecodeRec("{\"" + c.key + "\":\"v\"}", &r), "") << c.key;
    EXPECT_EQ(r.s, c.matches_s ? "v" : "") << c.key;
  }

  struct Kind {
    std::string kind;
    int64_t kilo = 0;
  };
  // These cases need a key that contains a k, which no field of Rec has. Cutting the three-byte
  // Kelvin sign short, or changing its last byte, must stop it from matching.
  struct KCase {
    std::string key;
    bool matches;
  } kcases[] = {
      {"kind", true},
      {"KIND", true},
      {"KiNd", true},
      {"\xe2\x84\xaaind", true},   // U+212A Kelvin sign folds to k
      {"\xe2\x84\xabind", false},  // U+212B Angstrom sign does not
      {"\xe2\x84ind", false},
      {"kin", false},
      {"kinds", false},
  };
  for (const auto& c : kcases) {
    Kind k;
    ASSERT_EQ(DecodeObject("{\"" + c.key + "\":\"v\"}", {StringField("kind", &k.kind)}).message(),
              "")
        << c.key;
    EXPECT_EQ(k.kind, c.matches ? "v" : "") << c.key;
  }
}

// The lower-case field is listed first on purpose: a reader that took the first match ignoring
// case would put the value of Type into the wrong string.
TEST(JsonBindingTest, AnExactMatchWinsOverAnEarlierFieldThatMatchesIgnoringCase) {
  std::string lower, upper;
  const std::vector<Field> fields = {StringField("type", &lower), StringField("Type", &upper)};
  ASSERT_EQ(DecodeObject("{\"Type\":\"a\"}", fields).message(), "");
  EXPECT_EQ(lower, "");
  EXPECT_EQ(upper, "a");
  // The strings keep their values between decodes. Here type sets lower to b, TYPE then overwrites
  // it with c, and upper still holds the a from the decode before.
  ASSERT_EQ(DecodeObject("{\"type\":\"b\",\"TYPE\":\"c\"}", fields).message(), "");
  EXPECT_EQ(lower, "c");  // no exact match for TYPE: the first field that folds
  EXPECT_EQ(upper, "a");

  // With one field, both spellings fill it, the later one last.
  std::string type;
  // The two decodes swap the order of the spellings. The later one must win both times, so an
  // exact match gets no priority over a key that comes after it.
  ASSERT_EQ(DecodeObject("{\"Type\":\"x\",\"type\":\"y\"}", {StringField("type", &type)}).message(),
            "");
  EXPECT_EQ(type, "y");
  ASSERT_EQ(DecodeObject("{\"type\":\"x\",\"Type\":\"y\"}", {StringField("type", &type)}).message(),
            "");
  EXPECT_EQ(type, "y");
}

// A check that lists the keys must see exactly what decoding binds.
TEST(JsonMembersTest, ListedKeysMatchTheFieldsDecodingFills) {
  for (const std::string key :
       {"s", "S", "\xc5\xbf", "\\u017f", "\\u0053", "\xc5\xbe", "ss", "", "\xc5", "\\u0000s"}) {
    // Adds the key to any failure message below, since the checks themselves don't print it.
    SCOPED_TRACE(key);
    const std::string text = "{\"" + key + "\":\"v\"}";
    Rec r;
    ASSERT_EQ(DecodeRec(text, &r), "");
    // The written and value members are views into text, which must stay alive and unchanged while
    // the list is used.
    auto members = ObjectMembers(text);
    ASSERT_TRUE(members.ok()) << members.error().message();
    ASSERT_EQ(members.value().size(), 1u);
    const Member& m = members.value()[0];
    // The written form keeps escapes as they stand, while the key given to MatchField below has
    // them decoded. The value keeps its quotes.
    EXPECT_EQ(m.written, key);
    EXPECT_EQ(m.value, "\"v\"");
    // Kept in a variable because MatchField returns a pointer into this vector.
    const std::vector<Field> fields = RecFields(r);
    const Field* f = MatchField(fields, m.key);
    EXPECT_EQ(f != nullptr && f->key == "s", r.s == "v");
  }
  EXPECT_EQ(FoldKey("DeviceName"), "devicename");
  // The long s and the Kelvin sign shrink to one byte each, s and k. The accented capital at the
  // end keeps its two bytes, as folding beyond ASCII covers only those two characters.
  EXPECT_EQ(FoldKey("\xc5\xbfta\xe2\x84\xaa\xc3\x89"), "stak\xc3\x89");

  // Document order, duplicates kept, values exact.
  auto members = ObjectMembers(" {\"a\" : [1, {\"b\":2}] ,\"A\":null, \"a\":\"x\"} ");
  // The views in this result point into the string literal, which lives for the whole program, so
  // they stay valid without a named copy of the text.
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members.value().size(), 3u);
  EXPECT_EQ(members.value()[0].key, "a");
  // The value runs from the opening to the closing bracket with its inner space kept, but without
  // the space before the comma.
  EXPECT_EQ(members.value()[0].value, "[1, {\"b\":2}]");
  // Listing does not fold keys: A stays a separate member between the two spelled a.
  EXPECT_EQ(members.value()[1].key, "A");
  EXPECT_EQ(members.value()[1].value, "null");
  EXPECT_EQ(members.value()[2].value, "\"x\"");
  EXPECT_TRUE(ObjectMembers("null").value().empty());
  EXPECT_EQ(ObjectMembers("").error().message(),
            "syntax error at line 1, column 1: unexpected end of input");
  EXPECT_EQ(ObjectMembers("[]").error().message(),
            "type error at $: expected an object, found JSON array");

  auto elements = ArrayElements("[ {\"x\":1} , null,5 ]");
  ASSERT_TRUE(elements.ok());
  // A null element is listed as its text, unlike a null in place of the whole array, which gives
  // no elements. Whitespace around each element is dropped.
  EXPECT_EQ(elements.value(), (std::vector<std::string_view>{"{\"x\":1}", "null", "5"}));
  EXPECT_TRUE(ArrayElements("null").value().empty());
  EXPECT_EQ(ArrayElements("[1,]").error().message(),
            "syntax error at line 1, column 4: unexpected ']', expected a value");
}

TEST(JsonBindingTest, UnknownKeysAreSkippedWithTheirValues) {
  Rec r;
  // The string "]}" holds brackets that must not close the array around it, and the nested s must
  // not reach the field of the same name. The real s comes after several skipped values, which
  // shows that reading resumes at the right place.
  ASSERT_EQ(DecodeRec("{\"x\":{\"s\":\"no\",\"a\":[1,{\"b\":[true,false,null]},\"]}\"]},"
                      "\"y\":-0.5e-7,\"\":\"\",\"s\":\"yes\",\"z\":[[[]]],\"w\":{}}",
                      &r),
            "");
  EXPECT_EQ(r.s, "yes");
  // Nothing inside a skipped value fills a field.
  ASSERT_EQ(DecodeRec("{\"x\":{\"i\":7}}", &r), "");
  EXPECT_EQ(r.i, 0);
}

TEST(JsonBindingTest, NullLeavesScalarsStoresRawNullAndEmptiesArrays) {
  Rec r;
  // Each member starts with a value other than its default, so a field left alone can be told from
  // one that was reset.
  r.s = "keep";
  r.i = 42;
  r.b = true;
  r.raw = "old";
  r.items = {Item{"a", 1}};
  r.sub = Item{"sub", 2};
  ASSERT_EQ(
      DecodeRec("{\"s\":null,\"i\":null,\"b\":null,\"raw\":null,\"items\":null,\"sub\":null}", &r),
      "");
  EXPECT_EQ(r.s, "keep");
  EXPECT_EQ(r.i, 42);
  EXPECT_TRUE(r.b);
  // A raw field stores the four letters, so null stays distinguishable from an absent key, which
  // leaves the old text.
  EXPECT_EQ(r.raw, "null");
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.sub.name, "sub");
  EXPECT_EQ(r.sub.n, 2);

  // A whole text of null changes nothing.
  r.raw = "old";
  // With null as the whole text no field is visited at all, so raw keeps old here, although a null
  // for its own key would have overwritten it.
  ASSERT_EQ(DecodeRec(" null\n", &r), "");
  EXPECT_EQ(r.s, "keep");
  EXPECT_EQ(r.raw, "old");

  // A null element is one empty record.
  ASSERT_EQ(DecodeRec("{\"items\":[null,{\"n\":3},null]}", &r), "");
  // The null elements still take up a place: three elements in, three records out, with the 3 at
  // index 1.
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].name, "");
  EXPECT_EQ(r.items[0].n, 0);
  EXPECT_EQ(r.items[1].n, 3);
  EXPECT_EQ(r.items[2].n, 0);

  // Starts with one element, so an empty list afterwards shows that null cleared it. The second
  // decode checks the same for an empty array with whitespace inside.
  std::vector<Item> items = {Item{"x", 1}};
  ASSERT_EQ(DecodeItems("null", &items), "");
  EXPECT_TRUE(items.empty());
  items = {Item{"x", 1}};
  ASSERT_EQ(DecodeItems(" [ ] ", &items), "");
  EXPECT_TRUE(items.empty());
}

TEST(JsonBindingTest, BoolsAndNestedRecords) {
  Rec r;
  ASSERT_EQ(DecodeRec("{\"b\":true,\"sub\":{\"name\":\"n\",\"zz\":1,\"n\":-4}}", &r), "");
  EXPECT_TRUE(r.b);
  EXPECT_EQ(r.sub.name, "n");
  EXPECT_EQ(r.sub.n, -4);
  // Decodes into the same record as before. Since b was true, false must really be written.
  ASSERT_EQ(DecodeRec("{\"b\":false,\"sub\":{}}", &r), "");
  EXPECT_FALSE(r.b);
  EXPECT_EQ(r.sub.name, "n");  // an object fills only the keys it has
}

// The lower limit has a magnitude one larger than the upper one, so a reader that first built the
// positive number in a signed 64-bit integer and then negated it would overflow on
// -9223372036854775808.
TEST(JsonNumberTest, WholeNumbersUpToTheSigned64BitLimits) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"-3", -3},
      {"1234567890123", 1234567890123},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775807", -INT64_MAX},
  };
  for (const auto& c : cases) {
    Rec r;
    // Set to 99, a value no case expects, so that reading 0 or -0 can be told from not writing the
    // field at all.
    r.i = 99;
    ASSERT_EQ(DecodeRec("{\"i\":" + c.in + "}", &r), "") << c.in;
    EXPECT_EQ(r.i, c.want) << c.in;
  }
  // Just beyond either limit, or not written as a whole number, the field
  // keeps its value and the reader reports a type error.
  for (std::string in : {"9223372036854775808", "-9223372036854775809", "18446744073709551616",
                         "184467440737095516150", "1.0", "-0.0", "1e2", "0e0", "1E+0"}) {
    // 18446744073709551616 is 2 to the 64th and would wrap to 0 in unsigned 64-bit arithmetic, so
    // the range must be checked without relying on a wrapped value. -0.0, 1e2 and 0e0 are whole in
    // value but are refused for how they are written.
    Rec r;
    r.i = 99;
    EXPECT_EQ(DecodeRec("{\"i\":" + in + "}", &r),
              std::string("type error at $.i: ") + kWhole + ", found JSON number " + in);
    EXPECT_EQ(r.i, 99) << in;
  }
}

TEST(JsonNumberTest, NumbersOfAnySizeAreValidSyntax) {
  // 400 digits are far more than a 64-bit integer or a double can hold. Only an integer field
  // limits the size: skipped and raw numbers are held to the grammar alone, and the raw text must
  // come back digit for digit.
  const std::string digits(400, '7');
  for (std::string in : {std::string("1e400"), std::string("-1e-400"), digits, "-" + digits,
                         "0." + digits, digits + "." + digits + "E+" + digits}) {
    EXPECT_EQ(DecodeRec("{\"x\":" + in + "}"), "") << in;
    Rec r;
    ASSERT_EQ(DecodeRec("{\"raw\":" + in + "}", &r), "");
    EXPECT_EQ(r.raw, in);
  }
}

TEST(JsonStringTest, EscapesAreDecoded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0041\\u00e9\\u20AC", "A\xc3\xa9\xe2\x82\xac"},
      {"\\u0000", std::string(1, '\0')},
      {"\\u007f\\u0080\\u07ff\\u0800\\uffff", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {"\\uDBFF\\uDFFF", "\xf4\x8f\xbf\xbf"},
      {"\\ud800", "\xef\xbf\xbd"},  // lone high surrogate
      {"\\udc00", "\xef\xbf\xbd"},  // lone low surrogate
      {"\\ud800x", "\xef\xbf\xbdx"},
      {"\\ud800\\u0041",
       "\xef\xbf\xbd"
       "A"},
      {"\\ud800\\n", "\xef\xbf\xbd\n"},
      {"\\udc00\\ud800", "\xef\xbf\xbd\xef\xbf\xbd"},  // inverted pair
      {"\\ud800\\ud800\\udc00", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      // Bytes that are not UTF-8 pass through unchanged.
      {"\xff\xfe\x80", "\xff\xfe\x80"},
      {"\xed\xa0\x80", "\xed\xa0\x80"},
      {"\xc0\xaf", "\xc0\xaf"},
      // Bytes whose low seven bits are a quote, backslash or control byte.
      {"\xa2\xdc\x80\x9f\x8a\xa2\xdc\x80\x9f\x8a\x7f\xff\xa2\xdc\x80\x9f\x8a\xa2\xdc\x80\x9f\x8a"
       "\x7f"
       "\xff",
       "\xa2\xdc\x80\x9f\x8a\xa2\xdc\x80\x9f\x8a\x7f\xff\xa2\xdc\x80\x9f\x8a\xa2\xdc\x80\x9f\x8a"
       "\x7f"
       "\xff"},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_EQ(DecodeRec("{\"s\":\"" + c.in + "\"}", &r), "") << c.in;
    EXPECT_EQ(r.s, c.want) << c.in;
  }
}

TEST(JsonStringTest, EveryPositionOfAnEscapeOrQuoteInALongString) {
  // Strings are scanned several bytes at a time: place the special byte at
  // every offset of such a block.
  for (size_t at = 0; at < 40; ++at) {
    // The two runs always add up to 40 bytes, so only the position of the special byte changes
    // from one round to the next.
    const std::string before(at, 'a'), after(40 - at, 'b');
    Rec r;
    ASSERT_EQ(DecodeRec("{\"s\":\"" + before + "\\n" + after + "\"}", &r), "") << at;
    EXPECT_EQ(r.s, before + "\n" + after);
    // Here the closing quote is the special byte, placed at each offset in turn.
    ASSERT_EQ(DecodeRec("{\"s\":\"" + before + "\"}", &r), "") << at;
    EXPECT_EQ(r.s, before);
    // The opening {"s":" takes 6 bytes, so content at offset 0 is column 7 and the control byte is
    // at column 7 + at. 0x1f is the highest byte that must be escaped.
    EXPECT_EQ(DecodeRec("{\"s\":\"" + before + "\x1f" + after + "\"}"),
              "syntax error at line 1, column " + std::to_string(7 + at) +
                  ": unexpected '\\x1f', expected a string character (control characters must "
                  "be escaped)");
    // The same check with a NUL under an unknown key, so the string is skipped instead of stored.
    // The NUL is added as a string of length 1 because a plain literal would end at it.
    EXPECT_EQ(DecodeRec("{\"x\":\"" + before + std::string(1, '\0') + after + "\"}"),
              "syntax error at line 1, column " + std::to_string(7 + at) +
                  ": unexpected '\\x00', expected a string character (control characters must "
                  "be escaped)");
  }
}

TEST(JsonRawTest, RawTextIsTheExactValueWithoutSurroundingWhitespace) {
  struct Case {
    // The value is given with whitespace around it, and want shows what remains. Whitespace inside
    // the value, including line breaks, must survive, and escapes must stay undecoded.
    std::string value, want;
  } cases[] = {
      {" { \"a\" :\n [1, 2]\t} \n", "{ \"a\" :\n [1, 2]\t}"},
      {"\"x\\u0041\"", "\"x\\u0041\""},
      {"-1.5e3", "-1.5e3"},
      {"true", "true"},
      {"false", "false"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"\r\n[[{}],\"\\\"]\"]\r\n", "[[{}],\"\\\"]\"]"},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_EQ(DecodeRec("{\"raw\":" + c.value + "}", &r), "") << c.value;
    EXPECT_EQ(r.raw, c.want);
    // The value is now followed by a comma instead of a closing brace. This matters most for
    // numbers, which have no closing byte of their own and end only where another byte follows.
    // The record is reused, so the text must also be replaced, not appended to.
    ASSERT_EQ(DecodeRec("{\"raw\":" + c.value + ",\"s\":\"\"}", &r), "") << c.value;
    EXPECT_EQ(r.raw, c.want);
  }
  Rec r;
  r.raw = "as before";
  ASSERT_EQ(DecodeRec("{}", &r), "");
  // An absent key leaves the raw text alone.
  EXPECT_EQ(r.raw, "as before");
}

TEST(JsonDepthTest, DeepNestingNeverRecurses) {
  // Deep enough that a reader using one stack frame per level would be likely to run out of stack.
  constexpr size_t kDepth = 200000;
  const std::string open(kDepth, '['), close(kDepth, ']');
  std::string objects;
  // Builds 200000 nested objects around a single 1, so that nested objects are covered as well as
  // nested arrays.
  for (size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');

  // Balanced: valid, skipped as unknown or kept raw, or a type error.
  EXPECT_EQ(DecodeRec("{\"x\":" + open + close + "}"), "");
  EXPECT_EQ(DecodeRec("{\"x\":" + objects + "}"), "");
  Rec r;
  ASSERT_EQ(DecodeRec("{\"raw\":" + open + close + "}", &r), "");
  // One opening and one closing bracket per level, 400000 bytes in all.
  EXPECT_EQ(r.raw.size(), 2 * kDepth);
  EXPECT_EQ(DecodeRec(open + close), "type error at $: expected an object, found JSON array");
  // The outermost array is the list itself, so the mismatch is its element 0, an array where a
  // record is expected.
  EXPECT_EQ(DecodeItems(open + close), "type error at $[0]: expected an object, found JSON array");
  EXPECT_EQ(DecodeRec("{\"s\":" + objects + "}"),
            "type error at $.s: expected a string, found JSON object");

  // Unbalanced: one error line.
  const std::string end =
      "syntax error at line 1, column " + std::to_string(kDepth + 1) + ": unexpected end of input";
  // The text holds 200000 opening brackets, so its end is reported at column 200001, and both
  // entry points must give the same line.
  EXPECT_EQ(DecodeRec(open), end);
  EXPECT_EQ(DecodeItems(open), end);
  // The innermost array has just been opened, so a value or ']' is expected. The wrong closing
  // brace must be checked against the kind of the container that is open at that point.
  EXPECT_EQ(DecodeRec(open + "}"), "syntax error at line 1, column " + std::to_string(kDepth + 1) +
                                       ": unexpected '}', expected a value or ']'");
  EXPECT_EQ(DecodeRec(open + close + "]"), "syntax error at line 1, column " +
                                               std::to_string(2 * kDepth + 1) +
                                               ": unexpected ']', expected end of input");
  // One closing bracket is left out. The text {"x": takes 5 bytes, followed by 200000 opening and
  // 199999 closing brackets, so the brace is at column 400005, with the outermost array still
  // open.
  EXPECT_EQ(DecodeRec("{\"x\":" + open + close.substr(1) + "}"),
            "syntax error at line 1, column " + std::to_string(2 * kDepth + 5) +
                ": unexpected '}', expected ',' or ']'");
}

}  // namespace
}  // namespace haltwatch::platform
