#include "platform/buffer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace haltwatch::platform {
namespace {

// Fills the buffer in uneven pieces across many remaps; every byte stays
// where it was written.
TEST(ByteBuffer, KeepsEveryByteWhileGrowing) {
  ByteBuffer buffer;
  EXPECT_EQ(buffer.view(), "");
  std::string expected;
  size_t piece = 1;
  while (expected.size() < (size_t{9} << 20)) {
    size_t room = 0;
    char* spare = buffer.Spare(&room);
    ASSERT_NE(spare, nullptr);
    ASSERT_GE(room, 1u);
    const size_t n = std::min(room, piece);
    for (size_t i = 0; i < n; ++i) spare[i] = static_cast<char>('a' + (expected.size() + i) % 26);
    expected.append(spare, n);
    buffer.Commit(n);
    piece = piece * 3 + 7;
    if (piece > (size_t{1} << 20)) piece = 13;
  }
  EXPECT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(buffer.view() == expected);
}

TEST(ByteBuffer, MovesTakeTheBytesAlong) {
  ByteBuffer a;
  size_t room = 0;
  std::memcpy(a.Spare(&room), "abc", 3);
  a.Commit(3);
  ByteBuffer b(std::move(a));
  EXPECT_EQ(b.view(), "abc");
  EXPECT_EQ(a.view(), "");  // NOLINT: a moved-from buffer is empty
  ByteBuffer c;
  c = std::move(b);
  EXPECT_EQ(c.view(), "abc");
  EXPECT_EQ(b.view(), "");  // NOLINT
}

}  // namespace
}  // namespace haltwatch::platform
