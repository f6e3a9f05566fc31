#include "client/input/input_buffer.hpp"

#include <gtest/gtest.h>

namespace corvane::input_handler {
namespace CORVANE_TEST_FILE_ID {

TEST(InputReceiveBuffer, ChunksShareBlocksAndSurviveLaterReceives) {
  ReceiveBuffer buf(100);
  auto room = buf.room(40);
  ASSERT_GE(room.size(), 40u);
  for (size_t i = 0; i < 30; ++i) room[i] = uint8_t(i);
  const Bytes a = buf.take(30);
  // Bytes received but not taken (a dropped datagram) are overwritten by the next receive.
  room = buf.room(40);
  for (size_t i = 0; i < 40; ++i) room[i] = 0xEE;
  room = buf.room(40);
  for (size_t i = 0; i < 20; ++i) room[i] = uint8_t(100 + i);
  const Bytes b = buf.take(20);
  EXPECT_EQ(a.data() + 30, b.data()) << "consecutive chunks are slices of one block";
  // Asking for more room than is left starts a new block; the old chunks keep theirs.
  room = buf.room(80);
  EXPECT_GE(room.size(), 80u);
  for (auto& x : room) x = 0xFF;
  const Bytes c = buf.take(80);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(a[i], i);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(b[i], 100 + i);
  EXPECT_EQ(c.size(), 80u);
  // A room larger than the block size gets a block of its own size.
  EXPECT_GE(buf.room(1000).size(), 1000u);
}

}  // namespace
}  // namespace corvane::input_handler
