#include "common/http/ws_feed.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

FeedAdmission FeedBroadcaster::admits_locked(const boost::asio::ip::address& address) const {
  // Clients that closed since the last publication do not count against the caps.
  std::size_t open = reserved_.size();
  std::size_t mine = size_t(std::count(reserved_.begin(), reserved_.end(), address));
  for (const Entry& e : clients_) {
    if (e.client->closed()) continue;
    ++open;
    if (e.address == address) ++mine;
  }
  if (open >= limits_.max_clients) return FeedAdmission::Full;
  if (mine >= limits_.max_clients_per_address) return FeedAdmission::AddressFull;
  return FeedAdmission::Admitted;
}

FeedAdmission FeedBroadcaster::reserve(const boost::asio::ip::address& address) {
  std::lock_guard lock(mu_);
  const FeedAdmission a = admits_locked(address);
  if (a == FeedAdmission::Admitted) reserved_.push_back(address);
  return a;
}

void FeedBroadcaster::release(const boost::asio::ip::address& address) {
  std::lock_guard lock(mu_);
  if (const auto it = std::find(reserved_.begin(), reserved_.end(), address); it != reserved_.end()) reserved_.erase(it);
}

FeedAdmission FeedBroadcaster::add(std::shared_ptr<FeedClient> client, const boost::asio::ip::address& address) {
  std::lock_guard lock(mu_);
  std::erase_if(clients_, [](const Entry& e) { return e.client->closed(); });
  if (const auto it = std::find(reserved_.begin(), reserved_.end(), address); it != reserved_.end()) reserved_.erase(it);
  const FeedAdmission a = admits_locked(address);
  if (a == FeedAdmission::Admitted) clients_.push_back({std::move(client), address});
  return a;
}

std::size_t FeedBroadcaster::publish(SharedText text) {
  std::lock_guard lock(mu_);
  std::erase_if(clients_, [](const Entry& e) { return e.client->closed(); });
  for (const Entry& e : clients_) e.client->offer(text);
  return clients_.size();
}

std::size_t FeedBroadcaster::size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

WsFeedClient::WsFeedClient(Stream::next_layer_type&& tcp, FeedLimits limits)
    : ws_(std::move(tcp)), limits_(limits) {}

void WsFeedClient::offer(SharedText text) {
  if (closed()) return;
  asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    self->on_offer(std::move(text));
  });
}

void WsFeedClient::on_offer(SharedText text) {
  if (closed()) return;
  if (in_flight_ && std::chrono::steady_clock::now() - write_started_ > limits_.stall_timeout) {
    // The peer has not taken one text for a long time: it is gone or stopped reading.
    close_now();
    return;
  }
  queue_.push_back(std::move(text));
  while (queue_.size() > limits_.queue_depth) {
    queue_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!in_flight_) write_next();
}

void WsFeedClient::write_next() {
  if (queue_.empty() || closed()) return;
  in_flight_ = std::move(queue_.front());
  queue_.pop_front();
  write_started_ = std::chrono::steady_clock::now();
  ws_.text(true);
  ws_.async_write(asio::buffer(*in_flight_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->in_flight_.reset();
    if (ec) {
      self->close_now();
      return;
    }
    self->write_next();
  });
}

void WsFeedClient::close() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
}

void WsFeedClient::close_now() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  queue_.clear();
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.shutdown(asio::socket_base::shutdown_both, ignored);
  sock.close(ignored);
}

}  // namespace corvane::http
