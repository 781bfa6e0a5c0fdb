// Runs the public JSON conformance suite kept next to the repository (never
// copied into it): y_ files are valid, n_ files are not, i_ files are the
// reader's choice but must not crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/json.h"

namespace haltwatch::platform {
namespace {

struct Verdicts {
  std::string array;   // DecodeArray into records of no fields
  std::string object;  // DecodeObject with a few fields
};

Verdicts DecodeBothWays(const std::string& text) {
  struct Empty {};
  std::vector<Empty> records;
  Verdicts v;
  v.array = DecodeArray(
                text, ArrayField<Empty>("", &records, [](Empty&) { return std::vector<Field>{}; }))
                .message();
  std::string s, raw;
  int64_t i = 0;
  bool b = false;
  v.object = DecodeObject(text, {StringField("a", &s), IntField("b", &i), BoolField("c", &b),
                                 RawField("", &raw)})
                 .message();
  return v;
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsSyntaxError(const std::string& message) { return message.rfind("syntax error at ", 0) == 0; }

std::vector<std::filesystem::path> SuiteFiles(char prefix) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir = std::filesystem::path(HALTWATCH_SHARED_DIR) / "json-test-suite";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 2 && name[0] == prefix && name[1] == '_' &&
        entry.path().extension() == ".json")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class JsonSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = std::filesystem::path(HALTWATCH_SHARED_DIR) / "json-test-suite";
    if (!std::filesystem::is_directory(dir)) {
      GTEST_SKIP() << "the JSON conformance suite is not at " << dir
                   << " (it lives beside the repository, not in it)";
    }
  }
};

TEST_F(JsonSuiteTest, AcceptedFilesDecodeWithoutSyntaxError) {
  const auto files = SuiteFiles('y');
  ASSERT_FALSE(files.empty()) << "no y_ files in the suite folder";
  for (const auto& path : files) {
    const Verdicts v = DecodeBothWays(ReadBytes(path));
    EXPECT_FALSE(IsSyntaxError(v.array)) << path.filename() << ": " << v.array;
    EXPECT_FALSE(IsSyntaxError(v.object)) << path.filename() << ": " << v.object;
    // A type error is fine (the top level need not be an array); nothing else.
    EXPECT_TRUE(v.array.empty() || v.array.rfind("type error at $", 0) == 0) << v.array;
  }
}

TEST_F(JsonSuiteTest, RefusedFilesGiveOneSyntaxErrorLine) {
  const auto files = SuiteFiles('n');
  ASSERT_FALSE(files.empty()) << "no n_ files in the suite folder";
  for (const auto& path : files) {
    const Verdicts v = DecodeBothWays(ReadBytes(path));
    EXPECT_TRUE(IsSyntaxError(v.array)) << path.filename() << ": " << v.array;
    EXPECT_TRUE(IsSyntaxError(v.object)) << path.filename() << ": " << v.object;
    EXPECT_EQ(v.array.find('\n'), std::string::npos) << path.filename();
    // Both entry points read the same syntax.
    EXPECT_EQ(v.array, v.object) << path.filename();
  }
}

TEST_F(JsonSuiteTest, ImplementationDefinedFilesDoNotCrash) {
  const auto files = SuiteFiles('i');
  ASSERT_FALSE(files.empty()) << "no i_ files in the suite folder";
  for (const auto& path : files) {
    const Verdicts v = DecodeBothWays(ReadBytes(path));
    // Whatever the verdict, it is one of the reader's own error forms.
    for (const std::string& m : {v.array, v.object}) {
      EXPECT_TRUE(m.empty() || IsSyntaxError(m) || m.rfind("type error at $", 0) == 0)
          << path.filename() << ": " << m;
    }
  }
}

}  // namespace
}  // namespace haltwatch::platform
