/*
 * Checks on which threads Runtime runs work by comparing thread ids: a task given to block_on
 * stays on the calling thread, while work for the executor or a lane runs elsewhere. Exceptions of
 * the top-level task must come out of block_on, and a second shutdown must be harmless.
 */
#include "common/runtime.hpp"

#include <utility>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;

TEST(Runtime, TopLevelTaskRunsOnTheCallerAndSpawnedWorkOnTheWorkers) {
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.ok()) << rt.error();
  EXPECT_EQ((*rt)->worker_count(), 2u);
  const auto caller = std::this_thread::get_id();

  using Ids = std::pair<std::thread::id, std::thread::id>;
  const auto [top, worker] = (*rt)->block_on([](Runtime& r) -> asio::awaitable<Ids> {
    const auto here = std::this_thread::get_id();
    // Suspends the top-level task until the spawned one has returned its thread id.
    const auto there = co_await asio::co_spawn(
        r.executor(), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
        asio::use_awaitable);
    co_return std::pair{here, there};
  }(**rt));
  EXPECT_EQ(top, caller);
  EXPECT_NE(worker, caller);

  // The unreachable co_return makes the lambda a coroutine. Without it the exception would leave
  // the call itself, before block_on had a task.
  EXPECT_THROW((*rt)->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  }()),
               std::runtime_error);
  (*rt)->shutdown();
  (*rt)->shutdown();
}

// Each lane runs on a thread of its own: not the caller's, not a worker's, not another
// lane's; shutdown joins them too.
TEST(Runtime, LanesRunOnThreadsOfTheirOwn) {
  auto rt = Runtime::create(1, 2);
  ASSERT_TRUE(rt.ok()) << rt.error();
  ASSERT_EQ((*rt)->lane_count(), 2u);
  // Posts a task and blocks until it has reported its thread.
  auto thread_of = [](auto ex) {
    std::promise<std::thread::id> id;
    asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  };
  const auto worker = thread_of((*rt)->executor());
  const auto lane0 = thread_of((*rt)->lane_executor(0));
  const auto lane1 = thread_of((*rt)->lane_executor(1));
  EXPECT_EQ(thread_of((*rt)->lane_executor(0)), lane0);
  // Equal ids collapse in a set, so size 4 proves that all are different.
  const std::set<std::thread::id> all{std::this_thread::get_id(), worker, lane0, lane1};
  EXPECT_EQ(all.size(), 4u);
  (*rt)->shutdown();
}

}  // namespace
}  // namespace corvane
