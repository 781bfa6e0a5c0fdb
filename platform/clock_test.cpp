/*
 * Checks converting seconds to nanoseconds at and beyond the 64-bit limits.
 */
#include "platform/clock.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace haltwatch::platform {
namespace {

TEST(Clock, SecondsToNanosSaturates) {
  EXPECT_EQ(SecondsToNanos(0), 0);
  EXPECT_EQ(SecondsToNanos(-5), -5000000000);
  // The largest whole second that fits; one more would overflow, so it saturates.
  EXPECT_EQ(SecondsToNanos(9223372036), 9223372036000000000);
  EXPECT_EQ(SecondsToNanos(9223372037), INT64_MAX);
  EXPECT_EQ(SecondsToNanos(INT64_MAX), INT64_MAX);
  EXPECT_EQ(SecondsToNanos(INT64_MIN), INT64_MIN);
}

}  // namespace
}  // namespace haltwatch::platform
