#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::channel {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;

TEST(Channel, TrySendReportsFullAndKeepsOrder) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, TimedOperationsTimeOut) {
  auto [tx, rx] = bounded<int>(1);
  EXPECT_EQ(rx.recv_timeout(20ms).status, RecvStatus::Timeout);
  ASSERT_EQ(tx.send(1), SendStatus::Ok);
  EXPECT_EQ(tx.send_timeout(2, 20ms), SendStatus::Timeout);
}

TEST(Channel, LastSenderGoneDisconnectsAfterDrain) {
  auto [tx, rx] = bounded<int>(4);
  auto tx2 = tx;
  ASSERT_EQ(tx.send(7), SendStatus::Ok);
  tx.reset();
  EXPECT_EQ(rx.try_recv().value, 7);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty) << "a clone still holds the channel open";
  tx2.reset();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1s).status, RecvStatus::Disconnected);
}

TEST(Channel, LastReceiverGoneFailsSendsAndWakesBlockedSender) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_EQ(tx.send(1), SendStatus::Ok);
  std::thread t([&, rx_ = std::move(rx)]() mutable {
    std::this_thread::sleep_for(30ms);
    rx_.reset();
  });
  EXPECT_EQ(tx.send(2), SendStatus::Disconnected);  // was blocked on a full channel
  t.join();
  EXPECT_EQ(tx.try_send(3), SendStatus::Disconnected);
  EXPECT_TRUE(tx.is_disconnected());
}

TEST(Channel, BlockedReceiverWakesOnDisconnect) {
  auto [tx, rx] = bounded<int>(1);
  std::thread t([tx_ = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    tx_.reset();
  });
  EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
  t.join();
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  auto [tx, rx] = bounded<int>(16);
  constexpr int kProducers = 4, kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([tx_ = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(tx_.send(p * kPerProducer + i), SendStatus::Ok);
    });
  tx.reset();
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([rx_ = rx, &sum, &count]() mutable {
      while (auto r = rx_.recv()) {
        sum += *r;
        ++count;
      }
    });
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Channel, QuietSendsQueueLikeTrySendAndOneWakeReleasesAWaitingReceiver) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(tx.try_send_quiet(1), SendStatus::Ok);
  EXPECT_EQ(tx.try_send_quiet(2), SendStatus::Ok);
  EXPECT_EQ(tx.try_send_quiet(3), SendStatus::Full);
  std::vector<int> got;
  std::thread consumer([&rx_ = rx, &got] {
    for (int i = 0; i < 4; ++i) got.push_back(*rx_.recv());  // recv without a timeout
  });
  while (rx.len() != 0) std::this_thread::sleep_for(1ms);
  // The consumer now waits (or is about to): quiet values alone would leave it asleep for
  // good; the one wake after the run releases it and it takes both.
  ASSERT_EQ(tx.try_send_quiet(3), SendStatus::Ok);
  ASSERT_EQ(tx.try_send_quiet(4), SendStatus::Ok);
  tx.wake();
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  rx.reset();
  EXPECT_EQ(tx.try_send_quiet(5), SendStatus::Disconnected);
}

TEST(ChannelWaker, ARingIsStoredUntilTakenAndRingsDoNotAddUp) {
  Waker w;
  EXPECT_FALSE(w.take());
  EXPECT_FALSE(w.wait_until(std::chrono::steady_clock::now()));  // nothing stored: the deadline ends it
  w.ring();
  w.ring();
  EXPECT_TRUE(w.wait_until(std::chrono::steady_clock::now() + 1h));  // returns at once
  EXPECT_FALSE(w.take());
  std::thread ringer([&w] { w.ring(); });
  EXPECT_TRUE(w.wait_until(std::chrono::steady_clock::now() + 1h));  // woken, not timed out
  ringer.join();
}

TEST(ChannelWaker, RecvUntilTellsAValueFromARingFromADeadlineAndFromTheEnd) {
  auto waker = std::make_shared<Waker>();
  auto [tx, rx] = bounded<int>(4);
  auto [other_tx, other_rx] = bounded<int>(4);
  rx.wake_on_send(waker);
  other_rx.wake_on_send(waker);
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  const auto never = [] { return std::chrono::steady_clock::now() + 1h; };

  EXPECT_EQ(rx.recv_until(soon()).status, RecvStatus::Timeout);
  // A send on another channel that rings the same waker: Woken, its value left to its owner.
  ASSERT_EQ(other_tx.try_send(7), SendStatus::Ok);
  EXPECT_EQ(rx.recv_until(never()).status, RecvStatus::Woken);
  EXPECT_EQ(*other_rx.try_recv(), 7);
  // A thread's own ring.
  waker->ring();
  EXPECT_EQ(rx.recv_until(never()).status, RecvStatus::Woken);
  // A value queued before the wait is taken at once, and its ring is spent with it.
  ASSERT_EQ(tx.try_send(1), SendStatus::Ok);
  auto r = rx.recv_until(never());
  ASSERT_EQ(r.status, RecvStatus::Ok);
  EXPECT_EQ(*r, 1);
  EXPECT_FALSE(waker->take());
  // A quiet value rings nothing; the wake after the run does.
  ASSERT_EQ(tx.try_send_quiet(2), SendStatus::Ok);
  EXPECT_FALSE(waker->take());
  tx.wake();
  EXPECT_TRUE(waker->take());
  EXPECT_EQ(*rx.recv_until(never()), 2);
  // A value sent while the receiver waits ends the wait with that value.
  std::thread producer([&tx_ = tx] {
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(tx_.try_send(3), SendStatus::Ok);
  });
  r = rx.recv_until(never());
  producer.join();
  ASSERT_EQ(r.status, RecvStatus::Ok);
  EXPECT_EQ(*r, 3);
  // The last sender leaving rings too: the waiting receiver learns of the end.
  std::thread closer([&tx_ = tx] {
    std::this_thread::sleep_for(5ms);
    tx_.reset();
  });
  EXPECT_EQ(rx.recv_until(never()).status, RecvStatus::Disconnected);
  closer.join();
}

TEST(ChannelWaker, RecvUntilWithoutAWakerWaitsForAValueOrTheDeadline) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms).status, RecvStatus::Timeout);
  ASSERT_EQ(tx.try_send(4), SendStatus::Ok);
  EXPECT_EQ(*rx.recv_until(std::chrono::steady_clock::now() + 1h), 4);
  tx.reset();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1h).status, RecvStatus::Disconnected);
}

TEST(Channel, UnboundedNeverReportsFull) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Ok);
  EXPECT_EQ(rx.len(), 100000u);
}

TEST(Channel, MoveOnlyValues) {
  auto [tx, rx] = bounded<std::unique_ptr<int>>(1);
  ASSERT_EQ(tx.send(std::make_unique<int>(5)), SendStatus::Ok);
  EXPECT_EQ(**rx.recv(), 5);
}

}  // namespace
}  // namespace corvane::channel
