#pragma once
// Multi-producer, multi-consumer channels between OS threads, with blocking, timed and
// non-blocking operations. A channel is disconnected for receivers once every Sender is
// gone and the queue is empty, and for senders as soon as every Receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::channel {

enum class SendStatus { Ok, Full, Timeout, Disconnected };
enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
  explicit operator bool() const noexcept { return status == RecvStatus::Ok; }
  T& operator*() { return *value; }
  T* operator->() { return &*value; }
};

namespace detail {

template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  const size_t capacity;  // 0 = unbounded
  size_t senders = 0;
  size_t receivers = 0;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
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

  // Blocks while the channel is full.
  SendStatus send(T value) {
    if (!s_) return SendStatus::Disconnected;
    std::unique_lock lock(s_->mu);
    s_->not_full.wait(lock, [&] { return s_->receivers == 0 || !s_->full(); });
    return push(lock, std::move(value));
  }

  // Never blocks: Full when there is no room.
  SendStatus try_send(T value) { return try_push(std::move(value), true); }

  // Like try_send, but leaves a waiting receiver asleep: for a producer that queues a run of
  // values and then wakes the receiver once with wake(), instead of once per value. A
  // receiver waiting with a timeout still wakes at its timeout.
  SendStatus try_send_quiet(T value) { return try_push(std::move(value), false); }

  // Wakes a receiver waiting for a value (after try_send_quiet).
  void wake() {
    if (s_) s_->not_empty.notify_one();
  }

  template <class Rep, class Period>
  SendStatus send_timeout(T value, std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return SendStatus::Disconnected;
    std::unique_lock lock(s_->mu);
    if (!s_->not_full.wait_for(lock, timeout, [&] { return s_->receivers == 0 || !s_->full(); }))
      return SendStatus::Timeout;
    return push(lock, std::move(value));
  }

  bool is_disconnected() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receivers == 0;
  }

  size_t len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

  // Drops this handle now (the channel disconnects when it was the last sender).
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) s_->not_empty.notify_all();
    }
    s_.reset();
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  SendStatus try_push(T&& value, bool wake_receiver) {
    if (!s_) return SendStatus::Disconnected;
    std::unique_lock lock(s_->mu);
    if (s_->receivers != 0 && s_->full()) return SendStatus::Full;
    return push(lock, std::move(value), wake_receiver);
  }

  SendStatus push(std::unique_lock<std::mutex>& lock, T&& value, bool wake_receiver = true) {
    if (s_->receivers == 0) return SendStatus::Disconnected;
    s_->queue.push_back(std::move(value));
    lock.unlock();
    if (wake_receiver) s_->not_empty.notify_one();
    return SendStatus::Ok;
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : s_(o.s_) { attach(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept { std::swap(s_, o.s_); return *this; }
  ~Receiver() { reset(); }

  // Blocks until a value arrives or the channel is disconnected and drained.
  RecvResult<T> recv() {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(s_->mu);
    s_->not_empty.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop(lock);
  }

  RecvResult<T> try_recv() {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(s_->mu);
    if (s_->queue.empty()) return {s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    return pop(lock);
  }

  template <class Rep, class Period>
  RecvResult<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(s_->mu);
    if (!s_->not_empty.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; }))
      return {RecvStatus::Timeout, std::nullopt};
    return pop(lock);
  }

  size_t len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->receivers == 0) s_->not_full.notify_all();
    }
    s_.reset();
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
  }
  RecvResult<T> pop(std::unique_lock<std::mutex>& lock) {
    if (s_->queue.empty()) return {RecvStatus::Disconnected, std::nullopt};
    RecvResult<T> r{RecvStatus::Ok, std::move(s_->queue.front())};
    s_->queue.pop_front();
    const bool was_bounded = s_->capacity != 0;
    lock.unlock();
    if (was_bounded) s_->not_full.notify_one();
    return r;
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel that holds at most `capacity` values (capacity > 0).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

// A channel whose sends never block or fail for lack of room.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(0);
}

}  // namespace corvane::channel
