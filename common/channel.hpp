#pragma once
// Multi-producer, multi-consumer channels between OS threads, with blocking, timed and
// non-blocking operations. A channel is disconnected for receivers once every Sender is
// gone and the queue is empty, and for senders as soon as every Receiver is gone.
//
// A consumer that serves several channels and other threads' signals from one thread waits
// on one Waker: each channel rings it on every send (wake_on_send), other threads ring it
// themselves, and recv_until on the main channel returns Woken for a ring that brought no
// value of its own.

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
enum class RecvStatus { Ok, Empty, Timeout, Disconnected, Woken };

// A doorbell for one waiting thread, with a stored ring: a ring given while nobody waits
// makes the next wait return at once, so a ring is never lost. Rings do not add up. Any
// thread may ring; one thread waits.
class Waker {
 public:
  void ring() {
    {
      std::lock_guard lock(mu_);
      rung_ = true;
    }
    cv_.notify_one();
  }
  // True when rung (the ring is used up), false when the deadline came first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return rung_; });
    return std::exchange(rung_, false);
  }
  // Uses up a stored ring without waiting; true when there was one.
  bool take() {
    std::lock_guard lock(mu_);
    return std::exchange(rung_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool rung_ = false;
};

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
  // Rung by every waking send and by the last sender's leaving; set once, never replaced.
  std::shared_ptr<Waker> waker;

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
    if (!s_) return;
    s_->not_empty.notify_one();
    if (Waker* w = waker()) w->ring();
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
    Waker* w = nullptr;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) {
        s_->not_empty.notify_all();
        w = s_->waker.get();
      }
    }
    if (w) w->ring();  // the receiver learns that the channel is closed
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
    // The state, and with it the waker, lives while this handle does.
    Waker* w = s_->waker.get();
    lock.unlock();
    if (wake_receiver) {
      s_->not_empty.notify_one();
      if (w) w->ring();
    }
    return SendStatus::Ok;
  }
  Waker* waker() const {
    std::lock_guard lock(s_->mu);
    return s_->waker.get();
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

  // Waits until `deadline` for a value. With a waker (wake_on_send), the wait is the
  // waker's: a ring that brings no value of this channel returns Woken, and a ring stored
  // before the call returns at once.
  RecvResult<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(s_->mu);
    const auto ready = [&] { return !s_->queue.empty() || s_->senders == 0; };
    Waker* w = s_->waker.get();
    if (!w) {
      if (!s_->not_empty.wait_until(lock, deadline, ready)) return {RecvStatus::Timeout, std::nullopt};
      return pop(lock);
    }
    if (!ready()) {
      lock.unlock();
      const bool rung = w->wait_until(deadline);
      lock.lock();
      if (!ready()) return {rung ? RecvStatus::Woken : RecvStatus::Timeout, std::nullopt};
    }
    // The value comes with its ring, or a ring of one that follows: the ring is spent here,
    // as the caller serves every source after any return.
    w->take();
    return pop(lock);
  }

  // Every waking send on this channel, and its closing, also ring `waker` (set once, before
  // the channel is used across threads).
  void wake_on_send(std::shared_ptr<Waker> waker) {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->waker = std::move(waker);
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
