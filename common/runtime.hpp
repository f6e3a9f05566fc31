#pragma once
// The programs' multi-threaded asynchronous runtime: one Asio I/O context served by a pool
// of worker threads (one per CPU available to the process unless told otherwise). The thread
// that owns the Runtime drives the top-level task itself with block_on(); tasks that it
// spawns on executor() run on the workers.
//
// It may also have lanes: I/O contexts of their own, each run by one thread of its own, for
// a task that should wake only for its own work. A wake-up of a task on the shared pool goes
// through the pool's scheduler (the thread that saw the event signals an idle worker, which
// then takes the handler), so a task woken thousands of times a second (a UDP receive shard)
// pays a condition-variable signal and a futex wait each time; on a lane the thread that
// waits in epoll is the one that runs the task.

#include <utility>  // before Asio's awaitable (g++ 12 with Boost 1.74)

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/result.hpp"

namespace corvane {

class Runtime {
 public:
  // `workers` 0 means one per CPU available to the process (1 when that cannot be read);
  // `lanes` is the number of lanes. The error text names the system error when an I/O
  // driver or a thread cannot be made.
  static Result<std::unique_ptr<Runtime>, std::string> create(unsigned workers = 0, unsigned lanes = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context& context() noexcept { return ctx_; }
  boost::asio::io_context::executor_type executor() noexcept { return ctx_.get_executor(); }
  unsigned worker_count() const noexcept { return unsigned(workers_.size()); }
  // Lane i, for i < lane_count(). Like the pool, a lane lives as long as the Runtime.
  boost::asio::io_context::executor_type lane_executor(unsigned i) noexcept { return lanes_[i]->ctx.get_executor(); }
  unsigned lane_count() const noexcept { return unsigned(lanes_.size()); }

  // Cancels what is still queued and joins the workers and the lanes' threads. Idempotent.
  void shutdown();

  // Runs `task` to its end on the calling thread and returns its result; an exception that
  // escapes the task is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

 private:
  Runtime() = default;

  struct Lane {
    boost::asio::io_context ctx{1};  // one thread runs it
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };

  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  boost::asio::io_context driver(1);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(driver, std::move(task), [&](std::exception_ptr e) { failure = e; });
    driver.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(driver, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) result.emplace(std::move(v));
    });
    driver.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace corvane
