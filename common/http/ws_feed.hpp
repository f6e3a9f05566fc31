#pragma once
// A broadcast feed over WebSocket: one text per publication, shared by reference by every
// client, each client with a queue of its own that never grows past a few texts. A client
// that reads slowly loses its oldest queued texts (it only ever wants the newest state);
// one whose socket has not taken a single text for `stall_timeout` is disconnected. The
// publisher never waits on a client, and the number of clients is capped, in all and per
// client address.

#include <utility>  // before the Asio headers

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::http {

using SharedText = std::shared_ptr<const std::string>;

// What one client address may hold of a feed's 500 clients. A browser tab is one client; an
// operator's workstation, or a control room behind one NAT address, keeps a tab open per
// show or screen, a few dozen at most. 32 serves that, and a host that takes its whole share
// (a script that reconnects in a loop) leaves 468 places to everyone else.
inline constexpr std::size_t kFeedClientsPerAddress = 32;

struct FeedLimits {
  std::size_t max_clients = 500;
  std::size_t max_clients_per_address = kFeedClientsPerAddress;
  std::size_t queue_depth = 4;  // texts waiting besides the one being written
  std::chrono::milliseconds stall_timeout{20000};
};

// One subscriber as the broadcaster sees it; thread-safe.
class FeedClient {
 public:
  virtual ~FeedClient() = default;
  virtual void offer(SharedText text) = 0;  // never blocks
  virtual bool closed() const noexcept = 0;
};

struct FeedStats {
  std::size_t clients = 0;
  std::uint64_t published = 0;
};

enum class FeedAdmission {
  Admitted,
  Full,         // the feed has `max_clients` clients
  AddressFull,  // the client's address has `max_clients_per_address` of them
};

class FeedBroadcaster {
 public:
  explicit FeedBroadcaster(FeedLimits limits = {}) : limits_(limits) {}
  const FeedLimits& limits() const noexcept { return limits_; }

  // Holds a place for a client from `address` while its handshake runs, unless the feed or
  // the address is full: checked before the handshake, so that a refused peer is answered
  // over plain HTTP, and held, so that the places one check saw free are not promised to
  // every handshake that runs meanwhile. add() takes the place, release() gives it back.
  FeedAdmission reserve(const boost::asio::ip::address& address);
  void release(const boost::asio::ip::address& address);
  // Takes the client in the place held for its address, or unless the feed or its address
  // is full when none is held.
  FeedAdmission add(std::shared_ptr<FeedClient> client, const boost::asio::ip::address& address);
  // Offers the text to every client in the order they came, and drops the closed ones.
  // Returns the number of clients it was offered to.
  std::size_t publish(SharedText text);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<FeedClient> client;
    boost::asio::ip::address address;
  };
  FeedAdmission admits_locked(const boost::asio::ip::address& address) const;

  FeedLimits limits_;
  mutable std::mutex mu_;
  std::vector<Entry> clients_;
  std::vector<boost::asio::ip::address> reserved_;  // places held during handshakes
};

// The place reserve() held for one handshake, owned by the task that runs it: take() puts the
// client in it; a place not taken (the handshake failed, the task ended) is given back when
// this is destroyed, so no path out of the handshake can keep it.
class HeldPlace {
 public:
  // After reserve(address) returned Admitted.
  HeldPlace(FeedBroadcaster& feed, const boost::asio::ip::address& address) : feed_(&feed), address_(address) {}
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;
  ~HeldPlace() {
    if (feed_) feed_->release(address_);
  }
  FeedAdmission take(std::shared_ptr<FeedClient> client) {
    return std::exchange(feed_, nullptr)->add(std::move(client), address_);
  }

 private:
  FeedBroadcaster* feed_;
  boost::asio::ip::address address_;
};

// A WebSocket client of a feed: its queue and writer. All its state lives on the stream's
// executor (a strand), to which offer() posts.
class WsFeedClient final : public FeedClient, public std::enable_shared_from_this<WsFeedClient> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  WsFeedClient(Stream::next_layer_type&& tcp, FeedLimits limits);
  Stream& stream() noexcept { return ws_; }

  void offer(SharedText text) override;
  bool closed() const noexcept override { return closed_.load(std::memory_order_acquire); }
  // Closes the socket (on the stream's executor): the pending read and write end.
  void close();
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  void on_offer(SharedText text);
  void write_next();
  void close_now();

  Stream ws_;
  FeedLimits limits_;
  std::deque<SharedText> queue_;  // waiting, oldest first
  SharedText in_flight_;          // being written; kept alive until the write completes
  std::chrono::steady_clock::time_point write_started_{};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace corvane::http
