#pragma once
// A bounded multi-producer, single-consumer channel between coroutines on an Asio runtime
// (any thread may send). Senders that find it full wait for room in arrival order; the
// consumer takes values without waiting (try_receive) or waits for one (receive). Several
// channels may share one readiness Notify so that a consumer can wait on all of them at
// once and then poll them in an order of its choosing.
//
// A send that finds room completes without suspending, and the readiness Notify is poked
// only when the consumer's last look found the queue empty (and when the last sender goes):
// a consumer that is busy, even with values it has already taken off an emptied queue, is
// not woken once per value or per batch. In return the consumer must wait on the Notify only
// after it has found every channel that shares it empty.
//
// The channel is closed for the consumer once every Sender is gone and the queue is empty,
// and for senders as soon as the Receiver is gone (waiting sends then fail and their values
// are dropped).

#include <utility>  // before the Asio headers

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/notify.hpp"

namespace corvane::async {

enum class TryReceive { Value, Empty, Closed };
enum class TrySend { Sent, Full, Closed };

namespace detail {

// A FIFO on one growable ring: its storage is kept while values pass through, so a steady
// stream costs no allocation (a deque allocates and frees a block every few values).
template <class T>
class Ring {
 public:
  bool empty() const noexcept { return size_ == 0; }
  size_t size() const noexcept { return size_; }
  T& front() noexcept { return slots_[head_]; }
  void push_back(T&& v) {
    if (size_ == cap_) grow();
    slots_[(head_ + size_) & (cap_ - 1)] = std::move(v);
    ++size_;
  }
  // The slot keeps a moved-from value until it is overwritten.
  void pop_front() noexcept {
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }

 private:
  void grow() {
    const size_t bigger_cap = cap_ == 0 ? 16 : cap_ * 2;
    auto bigger = std::make_unique<T[]>(bigger_cap);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (cap_ - 1)]);
    slots_ = std::move(bigger);
    cap_ = bigger_cap;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;  // cap_ long, a power of two
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

template <class T>
struct ChannelState {
  // Values that found the queue full, admitted one by one as room frees; `done` completes
  // once the last of them is in the queue.
  struct WaitingSend {
    std::vector<T> values;
    size_t next = 0;
    std::unique_ptr<ParkedBase<bool>> done;
  };

  ChannelState(size_t cap, std::shared_ptr<Notify> r) : capacity(cap == 0 ? 1 : cap), ready(std::move(r)) {}

  std::mutex mu;
  Ring<T> queue;
  std::deque<WaitingSend> waiting;  // sends that found the queue full, oldest first
  const size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
  // The consumer's last look found the queue empty (it may be waiting): the next value pokes
  // `ready`. True until the consumer first looks.
  bool consumer_found_empty = true;
  const std::shared_ptr<Notify> ready;  // poked when the queue stops being empty and on the last sender's exit

  // Under `mu`: whether a value just queued must poke `ready`; true at most once per look
  // of the consumer that found the queue empty.
  bool take_wake() noexcept { return std::exchange(consumer_found_empty, false); }

  // Under `mu`: moves values[from..] into the queue while it has room and no older send
  // waits. Returns how many it moved and sets `woke` when the consumer must be poked.
  size_t push_fitting(std::vector<T>& values, size_t from, bool& woke) {
    if (!waiting.empty()) return 0;
    const size_t room = queue.size() < capacity ? capacity - queue.size() : 0;
    const size_t n = std::min(room, values.size() - from);
    if (n > 0 && take_wake()) woke = true;
    for (size_t i = 0; i < n; ++i) queue.push_back(std::move(values[from + i]));
    return n;
  }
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

  // As send_all, but the values are moved out of the caller's vector, which is left empty
  // with its storage kept for the next batch.
  boost::asio::awaitable<bool> send_batch(std::vector<T>& values) {
    auto s = s_;
    if (!s) co_return false;
    if (values.empty()) co_return !is_closed();
    size_t queued = 0;
    {
      bool woke = false;
      std::unique_lock lock(s->mu);
      if (!s->receiver_alive) {
        lock.unlock();
        values.clear();
        co_return false;
      }
      queued = s->push_fitting(values, 0, woke);
      lock.unlock();
      if (woke) s->ready->notify_one();
    }
    if (queued == values.size()) {
      values.clear();
      co_return true;
    }
    // Full: the rest waits in a vector of its own (allocated only on this slow path).
    std::vector<T> rest(std::make_move_iterator(values.begin() + long(queued)), std::make_move_iterator(values.end()));
    values.clear();
    co_return co_await send_all(std::move(rest));
  }

  // Waits for room; false when the channel is closed (the value is then dropped).
  boost::asio::awaitable<bool> send(T value) {
    auto s = s_;
    if (!s) co_return false;
    {
      bool woke = false;
      std::unique_lock lock(s->mu);
      if (!s->receiver_alive) co_return false;
      if (s->waiting.empty() && s->queue.size() < s->capacity) {
        woke = s->take_wake();
        s->queue.push_back(std::move(value));
        lock.unlock();
        if (woke) s->ready->notify_one();
        co_return true;
      }
    }
    std::vector<T> one;
    one.push_back(std::move(value));
    co_return co_await send_all(std::move(one));
  }

  // Puts the values in the queue in their order, waiting for room as needed; false when the
  // channel is closed (the values not yet queued are then dropped). Completes without
  // suspending when they all fit.
  boost::asio::awaitable<bool> send_all(std::vector<T> values) {
    auto s = s_;
    if (!s) co_return false;
    if (values.empty()) co_return !is_closed();
    size_t queued = 0;
    {
      bool woke = false;
      std::unique_lock lock(s->mu);
      if (!s->receiver_alive) co_return false;
      queued = s->push_fitting(values, 0, woke);
      lock.unlock();
      if (woke) s->ready->notify_one();
      if (queued == values.size()) co_return true;
    }
    // Named, not a temporary inside the co_await expression: g++ destroys such temporaries
    // twice.
    auto initiation = [s, v = std::move(values), queued](auto handler) mutable {
      auto parked = detail::park<bool>(std::move(handler));
      bool woke = false;
      std::unique_lock lock(s->mu);
      if (!s->receiver_alive) {
        lock.unlock();
        parked->complete(false);
        return;
      }
      // Room may have freed since the first attempt.
      queued += s->push_fitting(v, queued, woke);
      if (queued < v.size()) {
        s->waiting.push_back({std::move(v), queued, std::move(parked)});
        lock.unlock();
        if (woke) s->ready->notify_one();
        return;
      }
      lock.unlock();
      if (woke) s->ready->notify_one();
      parked->complete(true);
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
  }

  // Never waits.
  TrySend try_send(T value) {
    if (!s_) return TrySend::Closed;
    bool woke = false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return TrySend::Closed;
      if (s_->queue.size() >= s_->capacity || !s_->waiting.empty()) return TrySend::Full;
      woke = s_->take_wake();
      s_->queue.push_back(std::move(value));
    }
    if (woke) s_->ready->notify_one();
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
      if (s_->queue.empty()) {
        s_->consumer_found_empty = true;
        return s_->senders == 0 ? TryReceive::Closed : TryReceive::Empty;
      }
      out.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      if (!s_->waiting.empty()) {  // the room just freed goes to the oldest waiting send
        auto& w = s_->waiting.front();
        s_->queue.push_back(std::move(w.values[w.next++]));
        if (w.next == w.values.size()) {
          admitted = std::move(w.done);
          s_->waiting.pop_front();
        }
      }
    }
    if (admitted) admitted->complete(true);
    return TryReceive::Value;
  }

  // Appends up to `max` of the oldest values to `out` in their order, under one lock, and
  // admits waiting sends into the room freed. Value when it took any; Closed only when no
  // sender is left and the queue is empty.
  TryReceive try_receive_some(std::vector<T>& out, size_t max) {
    std::vector<std::unique_ptr<detail::ParkedBase<bool>>> admitted;
    {
      std::lock_guard lock(s_->mu);
      if (s_->queue.empty()) {
        s_->consumer_found_empty = true;
        return s_->senders == 0 ? TryReceive::Closed : TryReceive::Empty;
      }
      for (size_t n = 0; n < max && !s_->queue.empty(); ++n) {
        out.push_back(std::move(s_->queue.front()));
        s_->queue.pop_front();
      }
      while (!s_->waiting.empty() && s_->queue.size() < s_->capacity) {
        auto& w = s_->waiting.front();
        while (w.next < w.values.size() && s_->queue.size() < s_->capacity)
          s_->queue.push_back(std::move(w.values[w.next++]));
        if (w.next < w.values.size()) break;
        admitted.push_back(std::move(w.done));
        s_->waiting.pop_front();
      }
    }
    for (auto& a : admitted) a->complete(true);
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

// A channel holding at most `capacity` values (0 counts as 1). `ready` is poked when the
// queue stops being empty and when the last sender goes; pass a shared one to wait on
// several channels.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity, std::shared_ptr<Notify> ready = {}) {
  if (!ready) ready = std::make_shared<Notify>();
  auto s = std::make_shared<detail::ChannelState<T>>(capacity, std::move(ready));
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace corvane::async
