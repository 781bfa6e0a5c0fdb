#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

TEST(Reference, IsDocsConfigurationMdByteForByte) {
  const std::string committed = ConfigurationMd();
  ASSERT_FALSE(committed.empty());
  RunResult r = RunHaltwatch({"-d"});
  EXPECT_EQ(r.out, committed) << "regenerate it: build/<dir>/haltwatch -d > docs/configuration.md";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Neither the switches nor a second call change it.
  EXPECT_EQ(RunHaltwatch({"-t", "--d=true", "-c", "/nonexistent"}).out, committed);
}

}  // namespace
}  // namespace haltwatch::testing
