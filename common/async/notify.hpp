#pragma once
// A wake-up for one waiting coroutine, with a stored permit: a notify_one() given while
// nobody waits lets the next wait return at once, so a wake-up given while the waiter is
// busy is never lost. Any thread may notify; one coroutine waits at a time.

#include <utility>  // before the Asio headers (std::exchange in awaitable.hpp)

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::async {

namespace detail {

// A parked completion handler. complete() posts the handler to its own executor, so a
// waiter never resumes inside the notifier's call, and holds the executor's work until then.
template <class... Args>
struct ParkedBase {
  virtual ~ParkedBase() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
struct Parked final : ParkedBase<Args...> {
  explicit Parked(Handler&& h)
      : handler(std::move(h)),
        work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                 boost::asio::execution::outstanding_work.tracked)) {}
  void complete(Args... args) override {
    auto ex = work;
    boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }
  Handler handler;
  boost::asio::any_io_executor work;
};

template <class... Args, class Handler>
std::unique_ptr<ParkedBase<Args...>> park(Handler&& h) {
  return std::make_unique<Parked<std::decay_t<Handler>, Args...>>(std::forward<Handler>(h));
}

}  // namespace detail

class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the waiting coroutine, or stores one permit when none waits (permits do not add up).
  void notify_one() {
    std::unique_ptr<detail::ParkedBase<bool>> w;
    {
      std::lock_guard lock(s_->mu);
      if (s_->waiter) w = std::move(s_->waiter);
      else s_->permit = true;
    }
    if (w) w->complete(true);
  }

  // Returns once notified; at once when a permit is stored (it is used up).
  boost::asio::awaitable<void> wait() {
    // Named, not a temporary inside the co_await expression: g++ destroys such temporaries
    // twice.
    auto initiation = [s = s_](auto handler) { park_or_complete(s, std::move(handler), nullptr); };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
  }

  // As wait(), but gives up at `deadline`: true when notified, false when the deadline came first.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, deadline);
    // The timer lives in this frame and is touched only by this coroutine: it is armed
    // before the waiter can be completed and destroyed (cancelling its wait) after resumption.
    auto initiation = [s = s_, &timer](auto handler) { park_or_complete(s, std::move(handler), &timer); };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    uint64_t generation = 0;
    std::unique_ptr<detail::ParkedBase<bool>> waiter;
  };

  template <class Handler>
  static void park_or_complete(const std::shared_ptr<State>& s, Handler&& handler,
                               boost::asio::steady_timer* timer) {
    auto parked = detail::park<bool>(std::forward<Handler>(handler));
    std::unique_lock lock(s->mu);
    if (s->permit) {
      s->permit = false;
      lock.unlock();
      parked->complete(true);
      return;
    }
    const uint64_t gen = ++s->generation;
    s->waiter = std::move(parked);
    if (timer == nullptr) return;
    // A notify that wins leaves this wait pending until the frame destroys the timer; the
    // generation tells a stale expiry from the current waiter's.
    timer->async_wait([s, gen](const boost::system::error_code&) {
      std::unique_ptr<detail::ParkedBase<bool>> w;
      {
        std::lock_guard l(s->mu);
        if (s->waiter && s->generation == gen) w = std::move(s->waiter);
      }
      if (w) w->complete(false);
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace corvane::async
