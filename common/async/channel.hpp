#pragma once
// A bounded multi-producer, single-consumer channel between coroutines on an Asio runtime
// (any thread may send). Senders that find it full wait for room in arrival order; the
// consumer takes values without waiting (try_receive) or waits for one (receive). Several
// channels may share one readiness Notify so that a consumer can wait on all of them at
// once and then poll them in an order of its choosing.
//
// The channel is closed for the consumer once every Sender is gone and the queue is empty,
// and for senders as soon as the Receiver is gone (waiting sends then fail and their values
// are dropped).

#include <utility>  // before the Asio headers

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/notify.hpp"

namespace corvane::async {

enum class TryReceive { Value, Empty, Closed };
enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  struct WaitingSend {
    T value;
    std::unique_ptr<ParkedBase<bool>> done;
  };

  ChannelState(size_t cap, std::shared_ptr<Notify> r) : capacity(cap == 0 ? 1 : cap), ready(std::move(r)) {}

  std::mutex mu;
  std::deque<T> queue;
  std::deque<WaitingSend> waiting;  // sends that found the queue full, oldest first
  const size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
  const std::shared_ptr<Notify> ready;  // poked on every new value and on the last sender's exit
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept { std::swap(s_, o.s_); return *this; }
  ~Sender() { reset(); }

  // Waits for room; false when the channel is closed (the value is then dropped).
  boost::asio::awaitable<bool> send(T value) {
    auto s = s_;
    if (!s) co_return false;
    // Named, not a temporary inside the co_await expression: g++ destroys such temporaries
    // twice.
    auto initiation = [s, v = std::move(value)](auto handler) mutable {
      auto parked = detail::park<bool>(std::move(handler));
      std::unique_lock lock(s->mu);
      if (!s->receiver_alive) {
        lock.unlock();
        parked->complete(false);
        return;
      }
      if (s->queue.size() >= s->capacity) {
        s->waiting.push_back({std::move(v), std::move(parked)});
        return;
      }
      s->queue.push_back(std::move(v));
      lock.unlock();
      s->ready->notify_one();
      parked->complete(true);
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
  }

  // Never waits.
  TrySend try_send(T value) {
    if (!s_) return TrySend::Closed;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return TrySend::Closed;
      if (s_->queue.size() >= s_->capacity) return TrySend::Full;
      s_->queue.push_back(std::move(value));
    }
    s_->ready->notify_one();
    return TrySend::Sent;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

  // Drops this handle now; the last one to go closes the channel for the consumer.
  void reset() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->ready->notify_one();
    s_.reset();
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(size_t, std::shared_ptr<Notify>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Takes the oldest value without waiting. Closed only when no sender is left and the
  // queue is empty.
  TryReceive try_receive(std::optional<T>& out) {
    std::unique_ptr<detail::ParkedBase<bool>> admitted;
    {
      std::lock_guard lock(s_->mu);
      if (s_->queue.empty()) return s_->senders == 0 ? TryReceive::Closed : TryReceive::Empty;
      out.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      if (!s_->waiting.empty()) {  // the room just freed goes to the oldest waiting send
        s_->queue.push_back(std::move(s_->waiting.front().value));
        admitted = std::move(s_->waiting.front().done);
        s_->waiting.pop_front();
      }
    }
    if (admitted) admitted->complete(true);
    return TryReceive::Value;
  }

  // Waits for the next value; nullopt once the channel is closed. Uses the readiness
  // Notify, so it must not be mixed with another consumer of a shared one.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> v;
      switch (try_receive(v)) {
        case TryReceive::Value: co_return v;
        case TryReceive::Closed: co_return std::nullopt;
        case TryReceive::Empty: co_await s_->ready->wait(); break;
      }
    }
  }

  size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

  // Closes the channel for senders: waiting sends fail and their values are dropped.
  void reset() {
    if (!s_) return;
    std::deque<typename detail::ChannelState<T>::WaitingSend> waiting;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      waiting.swap(s_->waiting);
    }
    for (auto& w : waiting) w.done->complete(false);
    s_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(size_t, std::shared_ptr<Notify>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` values (0 counts as 1). `ready` is poked on every
// new value and when the last sender goes; pass a shared one to wait on several channels.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity, std::shared_ptr<Notify> ready = {}) {
  if (!ready) ready = std::make_shared<Notify>();
  auto s = std::make_shared<detail::ChannelState<T>>(capacity, std::move(ready));
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace corvane::async
