#pragma once
// A cap on the connections a listener serves at once, in all and per client address, so that
// no number of peers can grow the program's memory or tasks without bound, and one host
// cannot take every slot: slow peers from one address leave room for everyone else. A
// connection holds a slot for its life.

#include <utility>  // before the Asio headers

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace corvane::http {

class ConnectionCap {
  struct State {
    std::mutex mu;
    size_t in_use = 0;
    std::map<boost::asio::ip::address, size_t> per_address;  // addresses holding a slot
  };

 public:
  // A held slot; gives it back when destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : state_(std::move(o.state_)), address_(o.address_) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      --state_->in_use;
      const auto it = state_->per_address.find(address_);
      if (it != state_->per_address.end() && --it->second == 0) state_->per_address.erase(it);
    }

   private:
    friend class ConnectionCap;
    Slot(std::shared_ptr<State> s, const boost::asio::ip::address& a) : state_(std::move(s)), address_(a) {}
    std::shared_ptr<State> state_;
    boost::asio::ip::address address_;
  };

  // `max` connections in all, `max_per_address` from any one client address (both at least 1).
  explicit ConnectionCap(size_t max, size_t max_per_address = SIZE_MAX)
      : max_(max == 0 ? 1 : max), max_per_address_(max_per_address == 0 ? 1 : max_per_address) {}

  // A slot for a connection from `peer`, or none when all are taken or `peer` holds its share.
  std::optional<Slot> try_take(const boost::asio::ip::address& peer = {}) {
    std::lock_guard lock(state_->mu);
    if (state_->in_use >= max_) return std::nullopt;
    size_t& mine = state_->per_address[peer];
    if (mine >= max_per_address_) return std::nullopt;
    ++mine;
    ++state_->in_use;
    return Slot(state_, peer);
  }
  size_t in_use() const {
    std::lock_guard lock(state_->mu);
    return state_->in_use;
  }
  bool full() const { return in_use() >= max_; }
  size_t max() const noexcept { return max_; }
  size_t max_per_address() const noexcept { return max_per_address_; }

 private:
  size_t max_;
  size_t max_per_address_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane::http
