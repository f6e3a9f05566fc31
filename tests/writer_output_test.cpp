/*
 * Checks that ordinary delivery keeps a session writer's queue at its capacity and counts what it
 * drops, while the final flush grows the queue past that limit.
 */
#include "server/writer_output.hpp"

#include <gtest/gtest.h>

namespace corvane::receiver {
namespace {

TEST(WriterOutput, DeliveryEvictsWhenFullButTheFinalFlushLosesNothing) {
  output::SessionWriter writer;  // no task: the queue is only looked at
  WriterOutput out(writer);
  for (int i = 0; i < 1100; ++i) out.push(Bytes::copy_from("x"));
  EXPECT_EQ(writer.queued(), output::kWriterQueueCapacity);
  EXPECT_EQ(out.backpressure_drops(), 1100u - output::kWriterQueueCapacity);
  // The queue is already full here, so all 3000 must add to its length and the drop count must
  // stay put.
  for (int i = 0; i < 3000; ++i) out.push_final(Bytes::copy_from("y"));
  EXPECT_EQ(writer.queued(), output::kWriterQueueCapacity + 3000);
  EXPECT_EQ(out.backpressure_drops(), 1100u - output::kWriterQueueCapacity);
  out.close();
  EXPECT_TRUE(writer.closed());
}

}  // namespace
}  // namespace corvane::receiver
