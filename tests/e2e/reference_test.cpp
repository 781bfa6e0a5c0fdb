#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

TEST(Reference, MatchesTheGoldenTextByteForByte) {
  const std::string golden =
      ReadFile(std::string(HALTWATCH_SOURCE_DIR) + "/tests/e2e/golden/reference.md");
  ASSERT_FALSE(golden.empty());
  RunResult r = RunHaltwatch({"-d"});
  EXPECT_EQ(r.out, golden);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Neither the switches nor a second call change it.
  EXPECT_EQ(RunHaltwatch({"-t", "--d=true", "-c", "/nonexistent"}).out, golden);
}

TEST(Reference, ShapeOfTheText) {
  const std::string doc = RunHaltwatch({"-d"}).out;
  EXPECT_EQ(doc.rfind("# Available Triggers:\n\n\n### Timeout\n", 0), 0u);
  EXPECT_NE(doc.find("\n\n\n\n\n# Available Actions:\n\n\n### Print\nDescription: \n"),
            std::string::npos);
  EXPECT_NE(doc.find("Description: Triggers after given duration. Mostly used for debugging.  \n"),
            std::string::npos);
  EXPECT_NE(doc.find("\t- Default: \n"), std::string::npos);
  const std::string end = "\n\t- Default: now\n\n\n";
  ASSERT_GE(doc.size(), end.size());
  EXPECT_EQ(doc.substr(doc.size() - end.size()), end);
}

}  // namespace
}  // namespace haltwatch::testing
