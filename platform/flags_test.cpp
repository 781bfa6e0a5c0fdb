/*
 * Checks the exact help text and how Parse splits switches from the remaining arguments.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

namespace haltwatch::platform {
namespace {

TEST(FlagSetTest, UsageListsSwitchesByName) {
  std::string c;
  bool d = false, t = false;
  FlagSet flags("prog");
  // Registered as t, c, d, so the expected order c, d, t can only come from sorting.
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
  // The second "-t" follows "--", so it must land in `rest` and not be parsed.
  ASSERT_EQ(flags.Parse({"-t", "--c=x", "--", "-t", "y"}, &rest), FlagSet::Outcome::kOk);
  EXPECT_TRUE(t);
  EXPECT_EQ(c, "x");
  EXPECT_EQ(rest, (std::vector<std::string>{"-t", "y"}));
}

}  // namespace
}  // namespace haltwatch::platform
