#include "server/stream/writer_output.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

TEST(WriterOutput, DeliveryEvictsWhenFullButTheFinalFlushLosesNothing) {
  output::SessionWriter writer;  // no task: the queue is only looked at
  WriterOutput out(writer);
  for (int i = 0; i < 1100; ++i) out.push(Bytes::copy_from("x"));
  EXPECT_EQ(writer.queued(), output::kWriterQueueCapacity);
  EXPECT_EQ(out.backpressure_drops(), 1100u - output::kWriterQueueCapacity);
  for (int i = 0; i < 3000; ++i) out.push_final(Bytes::copy_from("y"));
  EXPECT_EQ(writer.queued(), output::kWriterQueueCapacity + 3000);
  EXPECT_EQ(out.backpressure_drops(), 1100u - output::kWriterQueueCapacity);
  out.close();
  EXPECT_TRUE(writer.closed());
}

namespace asio = boost::asio;

TEST(WriterOutputOpener, OpensPerSessionFilesAndWaitsForEveryWriter) {
  test::TempDir dir;
  asio::io_context io;
  config::OutputConfig cfg;
  cfg.mode = "file";
  cfg.address = (dir.path() / "s.ts").string();
  WriterOutputOpener opener(io.get_executor(), cfg);
  auto a = opener.open(1, 7000);
  auto b = opener.open(2, 7000);
  ASSERT_TRUE(a && b);
  (*a)->push(Bytes::copy_from("a-live|"));
  (*a)->push_final(Bytes::copy_from("a-final"));
  (*b)->push_final(Bytes::copy_from("b-final"));
  (*a)->close();
  (*b)->close();
  bool all_done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await opener.wait_all_finished();
    all_done = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(all_done);
  EXPECT_EQ(test::read_file(dir.path() / "s-1.ts"), "a-live|a-final");
  EXPECT_EQ(test::read_file(dir.path() / "s-2.ts"), "b-final");
  EXPECT_EQ((*a)->delivered_bytes(), 14u);

  cfg.address = (dir.path() / "nodir" / "s.ts").string();
  WriterOutputOpener failing(io.get_executor(), cfg);
  EXPECT_FALSE(failing.open(3, 7000));
}

}  // namespace
}  // namespace corvane::receiver
