#include "common/async/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

namespace corvane::async {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;

// Starts `n` producers, each on its own thread and io_context with its own copy of `tx`
// (`producer(index, sender)` gives its coroutine), drops the test's own sender, runs the
// consumer's `io` to the end and joins the producers.
template <class Sender, class Producer>
void run_with_producers(asio::io_context& io, Sender& tx, int n, const Producer& producer) {
  std::vector<std::thread> threads;
  for (int p = 0; p < n; ++p) {
    threads.emplace_back([p, t = tx, &producer]() mutable {
      asio::io_context pio;
      asio::co_spawn(pio, producer(p, t), asio::detached);
      pio.run();
    });
  }
  tx.reset();
  io.run();
  for (auto& t : threads) t.join();
}

TEST(AsyncChannel, FullChannelAdmitsWaitingSendsInOrderAsRoomFrees) {
  asio::io_context io;
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(99), TrySend::Full);
  std::vector<int> done;
  for (int v : {3, 4}) {
    asio::co_spawn(io, [&, v, t = tx]() mutable -> asio::awaitable<void> {
      if (co_await t.send(v)) done.push_back(v);
    }, asio::detached);
  }
  io.poll();
  EXPECT_TRUE(done.empty()) << "both sends must wait for room";
  std::vector<int> got;
  std::optional<int> v;
  while (rx.try_receive(v) == TryReceive::Value) {
    got.push_back(*v);
    io.poll();
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(done, (std::vector<int>{3, 4}));
}

// The batch forms: a batch send that finds the channel full waits with what did not fit and
// leaves the caller's vector empty; a batch take takes runs in order, never more than asked,
// and lets the waiting batch in as room frees, so nothing is lost and nothing reordered.
TEST(AsyncChannel, BatchSendWaitsForRoomAndBatchTakeKeepsOrder) {
  asio::io_context io;
  auto [tx, rx] = bounded<int>(4);
  std::vector<int> first{0, 1, 2}, second{3, 4, 5, 6, 7, 8};
  std::vector<bool> done;
  asio::co_spawn(io, [&, t = tx]() mutable -> asio::awaitable<void> {
    done.push_back(co_await t.send_batch(first));
    done.push_back(co_await t.send_batch(second));
  }, asio::detached);
  io.poll();
  EXPECT_EQ(done, std::vector<bool>{true}) << "the second batch fits only in part and must wait";
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(rx.size(), 4u);

  std::vector<int> got;
  EXPECT_EQ(rx.try_receive_some(got, 3), TryReceive::Value);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(rx.size(), 4u) << "the room freed goes to the waiting batch at once";
  io.poll();
  EXPECT_EQ(done.size(), 1u) << "two values of the batch still wait";
  while (rx.try_receive_some(got, 100) == TryReceive::Value) io.poll();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(done, (std::vector<bool>{true, true}));
  tx.reset();
  EXPECT_EQ(rx.try_receive_some(got, 1), TryReceive::Closed);
}

TEST(AsyncChannel, ClosesForConsumerAfterLastSenderAndDrain) {
  asio::io_context io;
  auto [tx, rx] = bounded<int>(4);
  auto tx2 = tx;
  ASSERT_EQ(tx.try_send(7), TrySend::Sent);
  tx.reset();
  std::optional<int> v;
  EXPECT_EQ(rx.try_receive(v), TryReceive::Value);
  EXPECT_EQ(rx.try_receive(v), TryReceive::Empty) << "a clone still holds the channel open";
  std::vector<std::optional<int>> received;
  asio::co_spawn(io, [&, r = &rx]() -> asio::awaitable<void> {
    for (;;) {
      auto x = co_await r->receive();
      received.push_back(x);
      if (!x) co_return;
    }
  }, asio::detached);
  io.poll();
  ASSERT_EQ(tx2.try_send(8), TrySend::Sent);
  tx2.reset();
  io.run();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], 8);
  EXPECT_FALSE(received[1].has_value());
}

TEST(AsyncChannel, DroppedReceiverFailsWaitingAndLaterSends) {
  asio::io_context io;
  auto [tx, rx] = bounded<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  std::optional<bool> result;
  asio::co_spawn(io, [&, t = tx]() mutable -> asio::awaitable<void> { result = co_await t.send(2); },
                 asio::detached);
  io.poll();
  EXPECT_FALSE(result.has_value());
  rx.reset();
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(tx.try_send(3), TrySend::Closed);
}

TEST(AsyncChannel, SendersOnOtherThreadsWakeAWaitingConsumer) {
  asio::io_context io;
  auto [tx, rx] = bounded<int>(8);
  long sum = 0;
  asio::co_spawn(io, [&, r = &rx]() -> asio::awaitable<void> {
    while (auto x = co_await r->receive()) sum += *x;
  }, asio::detached);
  run_with_producers(io, tx, 3, [](int, auto& t) -> asio::awaitable<void> {
    for (int i = 1; i <= 1000; ++i) co_await t.send(i);
    t.reset();
  });
  EXPECT_EQ(sum, 3L * 500500);
}

// Producers on other threads push batches of every size into a small channel (so most of
// them wait for room part-way); a consumer that drains until empty and only then waits on
// the shared readiness, as the engine's loop does, gets every value, each producer's in order.
TEST(AsyncChannel, BatchesFromManyProducersAllArriveInProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  asio::io_context io;
  auto ready = std::make_shared<Notify>();
  auto [tx, rx] = bounded<std::pair<int, int>>(16, ready);
  std::vector<int> next(kProducers, 0);
  int total = 0;
  int out_of_order = 0;
  asio::co_spawn(io, [&, r = &rx]() -> asio::awaitable<void> {
    for (;;) {
      std::optional<std::pair<int, int>> v;
      switch (r->try_receive(v)) {
        case TryReceive::Value:
          if (v->second != next[size_t(v->first)]++) ++out_of_order;
          ++total;
          break;
        case TryReceive::Closed: co_return;
        case TryReceive::Empty: co_await ready->wait(); break;
      }
    }
  }, asio::detached);
  run_with_producers(io, tx, kProducers, [](int p, auto& t) -> asio::awaitable<void> {
    int i = 0;
    for (size_t size = 1; i < kPerProducer; size = size % 40 + 1) {
      if (size == 1) {
        co_await t.send({p, i++});
        continue;
      }
      std::vector<std::pair<int, int>> batch;
      for (; batch.size() < size && i < kPerProducer; ++i) batch.emplace_back(p, i);
      co_await t.send_all(std::move(batch));
    }
    t.reset();
  });
  EXPECT_EQ(total, kProducers * kPerProducer);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(next, std::vector<int>(kProducers, kPerProducer));
}

// The readiness Notify is poked only when the consumer's last look found the channel empty:
// a consumer busy with a batch it took (the queue emptied by its take, not found empty) is
// not woken by the values that come meanwhile; it finds them when it looks again. A look that
// finds the channel empty makes the next value poke it. Whether a poke came shows as a stored
// permit: a wait with a deadline already passed returns true only with one.
TEST(AsyncChannel, WakesTheConsumerOnlyWhenItFoundTheChannelEmpty) {
  asio::io_context io;
  auto ready = std::make_shared<Notify>();
  auto [tx, rx] = bounded<int>(8, ready);
  auto poked = [&] {
    bool got = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      got = co_await ready->wait_until(std::chrono::steady_clock::now());
    }, asio::detached);
    io.restart();
    io.run();
    return got;
  };
  std::vector<int> taken;
  auto take = [&] { return rx.try_receive_some(taken, 8); };

  for (int v : {0, 1, 2}) ASSERT_EQ(tx.try_send(v), TrySend::Sent);
  EXPECT_TRUE(poked()) << "the consumer had not looked yet";
  EXPECT_EQ(take(), TryReceive::Value);  // takes all three: the queue is empty, but not found so

  ASSERT_EQ(tx.try_send(3), TrySend::Sent);
  EXPECT_FALSE(poked()) << "woken while busy with the values it took";
  EXPECT_EQ(take(), TryReceive::Value);
  EXPECT_EQ(take(), TryReceive::Empty);  // found empty

  ASSERT_EQ(tx.try_send(4), TrySend::Sent);
  EXPECT_TRUE(poked()) << "found empty, then a value came";
  ASSERT_EQ(tx.try_send(5), TrySend::Sent);
  EXPECT_FALSE(poked()) << "one poke per empty look";
  EXPECT_EQ(take(), TryReceive::Value);
  EXPECT_EQ(take(), TryReceive::Empty);

  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "every value once, in order";
}

TEST(AsyncNotify, StoredPermitAndDeadline) {
  asio::io_context io;
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  std::vector<bool> results;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await n.wait();  // the stored permit
    results.push_back(co_await n.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }, asio::detached);
  io.run();
  EXPECT_EQ(results, std::vector<bool>{false});

  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    results.push_back(co_await n.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }, asio::detached);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n.notify_one();
  });
  io.run();
  waker.join();
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace corvane::async
