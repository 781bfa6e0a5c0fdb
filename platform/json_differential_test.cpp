// RapidJSON as an oracle for the reader's syntax verdict and string decoding,
// over the conformance suite and a few thousand generated and mutated texts
// (fixed seed, so a failure repeats).
//
// Where RapidJSON 1.1 is known to read JSON differently, the input is left
// out of the comparison:
// - numbers it cannot hold in a double (1e400, long integers): it refuses
//   them (kParseErrorNumberTooBig), though they are valid JSON;
// - NUL bytes: it takes one for the end of the input;
// - lone high surrogate escapes: it refuses them
//   (kParseErrorStringUnicodeSurrogateInvalid); we decode them as U+FFFD.
// It runs without encoding validation, since we pass bytes that are not
// UTF-8 through unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/json.h"

#if __has_include(<rapidjson/reader.h>)
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#define HALTWATCH_HAVE_RAPIDJSON 1
#endif

namespace haltwatch::platform {
namespace {

#ifdef HALTWATCH_HAVE_RAPIDJSON

enum class Oracle { kValid, kInvalid, kDeviates };

// Collects the strings RapidJSON decodes.
struct StringCollector : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StringCollector> {
  std::vector<std::string> strings;
  bool String(const char* s, rapidjson::SizeType n, bool) {
    strings.emplace_back(s, n);
    return true;
  }
};

Oracle RapidVerdict(const std::string& text, std::vector<std::string>* strings = nullptr) {
  if (text.find('\0') != std::string::npos) return Oracle::kDeviates;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  StringCollector handler;
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
  if (strings != nullptr) *strings = handler.strings;
  if (!result.IsError()) return Oracle::kValid;
  switch (result.Code()) {
    case rapidjson::kParseErrorNumberTooBig:
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return Oracle::kDeviates;
    default:
      return Oracle::kInvalid;
  }
}

// Our verdict: does the text pass the syntax check (a type error is fine)?
bool OurSyntaxOk(const std::string& text) {
  struct Empty {};
  std::vector<Empty> records;
  const Error err = DecodeArray(
      text, ArrayField<Empty>("", &records, [](Empty&) { return std::vector<Field>{}; }));
  return err.message().rfind("syntax error", 0) != 0;
}

// Random JSON texts, mostly valid, with the spellings that matter to a
// scanner: every escape, surrogate pairs, raw UTF-8 and non-UTF-8 bytes,
// number forms and all four whitespace bytes.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Value(int depth) {
    switch (Below(depth > 0 ? 9 : 6)) {
      case 0:
        return "null";
      case 1:
        return Below(2) ? "true" : "false";
      case 2:
      case 3:
        return Number();
      case 4:
      case 5:
        return "\"" + StringBody(true) + "\"";
      case 6:
      case 7: {
        std::string s = "[" + Space();
        const size_t n = Below(4);
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + Space() + Value(depth - 1) + Space();
        return s + "]";
      }
      default: {
        std::string s = "{" + Space();
        const size_t n = Below(4);
        for (size_t i = 0; i < n; ++i) {
          s += (i ? "," : "") + Space() + "\"" + StringBody(true) + "\"" + Space() + ":" + Space() +
               Value(depth - 1) + Space();
        }
        return s + "}";
      }
    }
  }

  std::string Space() {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    std::string s;
    for (size_t n = Below(4) == 0 ? Below(3) + 1 : 0; n > 0; --n) s += kSpace[Below(4)];
    return s;
  }

  std::string Number() {
    std::string s = Below(3) == 0 ? "-" : "";
    s += Below(4) == 0 ? "0" : std::to_string(Below(100000));
    if (Below(3) == 0) s += "." + std::to_string(Below(1000));
    if (Below(4) == 0) {
      s += Below(2) ? "e" : "E";
      if (Below(2)) s += Below(2) ? "+" : "-";
      s += std::to_string(Below(300));
    }
    return s;
  }

  // A string's content as written. `paired` keeps surrogate escapes in
  // valid pairs, where RapidJSON and we must agree on the decoding.
  std::string StringBody(bool paired) {
    static const char* const kPieces[] = {
        "a",       "key",      "Stage",        " ",
        "\\\"",    "\\\\",     "\\/",          "\\b",
        "\\f",     "\\n",      "\\r",          "\\t",
        "\\u0041", "\\u00e9",  "\\u20AC",      "\\u0000",
        "\\u001f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\xff",    "\xa2\xdc", "\x7f",         "0123456789abcdef",
    };
    std::string s;
    for (size_t n = Below(6); n > 0; --n) {
      if (Below(12) == 0) {
        s += paired ? "\\ud83d\\ude00" : (Below(2) ? "\\ud800" : "\\udfff");
      } else {
        s += kPieces[Below(std::size(kPieces))];
      }
    }
    return s;
  }

  // One to three random edits.
  std::string Mutate(std::string s) {
    static const char kBytes[] = "{}[]:,\"\\ -+.eE019tfnul/\t\n\r\x01\x7f\xff";
    for (size_t edits = Below(3) + 1; edits > 0; --edits) {
      const size_t at = s.empty() ? 0 : Below(s.size() + 1);
      const char byte = kBytes[Below(sizeof(kBytes) - 1)];
      switch (Below(5)) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        case 2:
          if (at < s.size()) s[at] = byte;
          break;
        case 3:
          s.resize(at);
          break;
        default: {
          const size_t len = std::min<size_t>(Below(8), s.size() - std::min(at, s.size()));
          s.insert(at, s.substr(at, len));
        }
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

class JsonDifferentialTest : public ::testing::Test {
 protected:
  // Compares one text; returns whether it took part.
  bool Compare(const std::string& text, const std::string& origin) {
    const Oracle oracle = RapidVerdict(text);
    if (oracle == Oracle::kDeviates) return false;
    EXPECT_EQ(OurSyntaxOk(text), oracle == Oracle::kValid)
        << origin << ": " << ::testing::PrintToString(text);
    return true;
  }
};

TEST_F(JsonDifferentialTest, SuiteFilesAndTheirMutations) {
  const auto dir = std::filesystem::path(HALTWATCH_SHARED_DIR) / "json-test-suite";
  if (!std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "the JSON conformance suite is not at " << dir;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  Generator gen(20240611);
  size_t compared = 0;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 100000) continue;  // the deep-nesting files: covered in json_test
    compared += Compare(text, path.filename().string());
    for (int i = 0; i < 8; ++i) compared += Compare(gen.Mutate(text), path.filename().string());
  }
  // Most inputs must take part, or the comparison says little.
  EXPECT_GT(compared, files.size() * 6);
}

TEST_F(JsonDifferentialTest, GeneratedTextsAndTheirMutations) {
  Generator gen(7);
  size_t compared = 0, valid = 0;
  constexpr int kTexts = 2500;
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = gen.Space() + gen.Value(4) + gen.Space();
    valid += RapidVerdict(text) == Oracle::kValid;
    compared += Compare(text, "generated");
    compared += Compare(gen.Mutate(text), "mutated");
  }
  EXPECT_GT(valid, kTexts * 9 / 10);
  EXPECT_GT(compared, kTexts * 3 / 2);
}

TEST_F(JsonDifferentialTest, StringsDecodeAsRapidJsonDecodesThem) {
  Generator gen(99);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = "{\"s\":\"" + gen.StringBody(true) + "\"}";
    std::vector<std::string> strings;
    ASSERT_EQ(RapidVerdict(text, &strings), Oracle::kValid) << text;
    ASSERT_EQ(strings.size(), 2u);
    std::string s;
    ASSERT_EQ(DecodeObject(text, {StringField("s", &s)}).message(), "") << text;
    EXPECT_EQ(s, strings[1]) << ::testing::PrintToString(text);
  }
}

TEST_F(JsonDifferentialTest, TheLeftOutInputsAreRealDeviations) {
  // Guards the exclusions above: RapidJSON really does refuse these.
  EXPECT_EQ(RapidVerdict("[1e400]"), Oracle::kDeviates);
  EXPECT_EQ(RapidVerdict("[" + std::string(400, '9') + "]"), Oracle::kDeviates);
  EXPECT_EQ(RapidVerdict("[\"\\ud800\"]"), Oracle::kDeviates);
  EXPECT_EQ(RapidVerdict(std::string("[1]\0x", 5)), Oracle::kDeviates);
  EXPECT_TRUE(OurSyntaxOk("[1e400]"));
  EXPECT_TRUE(OurSyntaxOk("[\"\\ud800\"]"));
  EXPECT_FALSE(OurSyntaxOk(std::string("[1]\0x", 5)));
}

#else

TEST(JsonDifferentialTest, NeedsRapidJson) {
  GTEST_SKIP() << "RapidJSON headers are not installed (apt-get install rapidjson-dev)";
}

#endif

}  // namespace
}  // namespace haltwatch::platform
