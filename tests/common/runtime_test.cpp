#include "common/runtime.hpp"

#include <utility>

#include <stdexcept>
#include <thread>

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
    const auto there = co_await asio::co_spawn(
        r.executor(), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
        asio::use_awaitable);
    co_return std::pair{here, there};
  }(**rt));
  EXPECT_EQ(top, caller);
  EXPECT_NE(worker, caller);

  EXPECT_THROW((*rt)->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  }()),
               std::runtime_error);
  (*rt)->shutdown();
  (*rt)->shutdown();
}

}  // namespace
}  // namespace corvane
