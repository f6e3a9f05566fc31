#include "server/ingress/quic_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/config/unicode_lower.hpp"
#include "common/log.hpp"
#include "common/transport/quic_certs.hpp"
#include "common/transport/quic_server.hpp"
#include "common/transport/quic_transport.hpp"
#include "common/transport/udp_transport.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::quic_listener {
namespace asio = boost::asio;
using receiver::IncomingDatagram;
using transport::SocketAddr;

// ---- reply queue ------------------------------------------------------------------------

bool ReplyQueue::push(std::vector<uint8_t> reply) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    wake = q_.empty();
    q_.push_back(std::move(reply));
  }
  if (wake) ready_.notify_one();
  return true;
}

std::deque<std::vector<uint8_t>> ReplyQueue::take_all() {
  std::deque<std::vector<uint8_t>> out;
  {
    std::lock_guard lock(mu_);
    out.swap(q_);
  }
  room_.notify_all();
  return out;
}

void ReplyQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    q_.clear();
  }
  room_.notify_all();
  ready_.notify_one();
}

bool ReplyQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ReplyQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

Status<std::string> QuicReplyRoute::send_bytes(std::span<const uint8_t> d) {
  if (q_->push(std::vector<uint8_t>(d.begin(), d.end()))) return Ok{};
  return Err(std::string("QUIC reply: channel closed"));
}

// ---- the listener ---------------------------------------------------------------------------

namespace {

uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// What one established connection shares between the endpoint's strand, its connection
// task and its reply writer.
struct ConnShared {
  uint64_t id = 0;
  SocketAddr peer;
  async::Sender<std::vector<uint8_t>> recv_tx;  // endpoint strand only
  async::Receiver<std::vector<uint8_t>> recv_rx;
  std::atomic<size_t> queued_bytes{0};
  std::shared_ptr<ReplyQueue> replies = std::make_shared<ReplyQueue>();
  receiver::ReplyRoutePtr route;
};

class Listener final : public quic_transport::QuicServerEvents, public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::any_io_executor tasks, std::shared_ptr<const quic_transport::ServerCrypto> crypto, SocketAddr local,
           async::Sender<IncomingDatagram> inbound)
      : tasks_(tasks),
        strand_(asio::make_strand(tasks)),
        socket_(strand_),
        timer_(strand_),
        core_(std::move(crypto), local, *this),
        inbound_(std::move(inbound)) {}

  asio::ip::udp::socket& socket() { return socket_; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  void on_established(uint64_t id, const SocketAddr& peer) override {
    LOG_INFO(kLogTarget, "QUIC connection accepted", {{"peer", log::display(peer.to_string())}});
    auto c = std::make_shared<ConnShared>();
    c->id = id;
    c->peer = peer;
    // Entries are bounded by bytes (below), the count only backs that up.
    auto [tx, rx] = async::bounded<std::vector<uint8_t>>(kRecvBufferBytes);
    c->recv_tx = std::move(tx);
    c->recv_rx = std::move(rx);
    c->route = std::make_shared<QuicReplyRoute>(c->replies);
    conns_[id] = c;
    asio::co_spawn(strand_, reply_writer(shared_from_this(), c), asio::detached);
    asio::co_spawn(tasks_, connection_task(shared_from_this(), c, inbound_), asio::detached);
  }

  void on_datagram(uint64_t id, std::span<const uint8_t> d) override {
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ConnShared& c = *it->second;
    // The connection's receive buffer: beyond 64 KiB waiting for the engine, datagrams are
    // dropped, as a full socket buffer would drop them.
    if (c.queued_bytes.load() + d.size() > kRecvBufferBytes ||
        c.recv_tx.try_send(std::vector<uint8_t>(d.begin(), d.end())) != async::TrySend::Sent) {
      quic_transport::quic_recv_dropped().fetch_add(1);
      LOG_WARN_LIMITED(kLogTarget, "QUIC recv channel full — datagram dropped",
                       {{"peer", log::display(c.peer.to_string())}, {"queued_bytes", uint64_t(c.queued_bytes.load())}});
      return;
    }
    c.queued_bytes.fetch_add(d.size());
  }

  // Refusals and failed handshakes come one per packet a stranger sends: both lines are
  // bounded in rate.
  void on_refused(const SocketAddr& from, const std::string& reason) override {
    LOG_WARN_LIMITED(kLogTarget, fmt::format("QUIC incoming accept failed: {}", reason),
                     {{"peer", log::display(from.to_string())}});
  }

  void on_closed(uint64_t id, const std::string& reason, bool established) override {
    if (!established) {
      LOG_WARN_LIMITED(kLogTarget, fmt::format("QUIC connection failed: {}", reason));
      return;
    }
    LOG_DEBUG(kLogTarget, fmt::format("QUIC read_datagram error: {}", reason));
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    it->second->recv_tx.reset();  // the connection task ends once it has handed on what is queued
    it->second->replies->close();
    conns_.erase(it);
  }

  quic_transport::QuicServerCore::Out out() {
    return [this](const SocketAddr& to, std::span<const uint8_t> p) {
      if (!socket_.is_open()) return;
      (void)::sendto(socket_.native_handle(), p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.sockaddr_ptr(),
                     to.sockaddr_len());
    };
  }

  void rearm() {
    if (stopped_) return;
    const uint64_t exp = core_.next_expiry_ns();
    if (exp == armed_ns_) return;
    armed_ns_ = exp;
    if (exp == UINT64_MAX) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped_) return;
      self->armed_ns_ = UINT64_MAX;
      self->core_.on_timer(now_ns(), self->out());
      self->rearm();
    });
  }

  // The accept loop: every packet of the endpoint socket goes through the connection table.
  static asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self) {
    std::vector<uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    while (!self->stopped_) {
      boost::system::error_code ec;
      const size_t n = co_await self->socket_.async_receive_from(asio::buffer(buf), from,
                                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        continue;
      }
      const auto src = SocketAddr::from_sockaddr(from.data(), socklen_t(from.size()));
      if (!src) continue;
      self->core_.on_packet(*src, {buf.data(), n}, now_ns(), self->out());
      self->rearm();
    }
    LOG_INFO(kLogTarget, "QUIC endpoint closed");
  }

  static asio::awaitable<void> reply_writer(std::shared_ptr<Listener> self, std::shared_ptr<ConnShared> c) {
    for (;;) {
      auto batch = c->replies->take_all();
      if (batch.empty()) {
        if (c->replies->closed() || self->stopped_) break;
        co_await c->replies->ready().wait();
        continue;
      }
      bool gone = false;
      for (auto& r : batch) {
        const size_t len = r.size();
        const auto res = self->core_.send_datagram(c->id, std::move(r), now_ns(), self->out());
        if (res == quic_transport::ReplyResult::Oversize) {
          // One reply too large for the connection's datagrams is lost; the others go on.
          LOG_WARN(kLogTarget, fmt::format("QUIC reply send failed: reply of {} bytes exceeds the datagram size", len));
        } else if (res == quic_transport::ReplyResult::Gone) {
          LOG_DEBUG(kLogTarget, "QUIC reply send failed: connection lost");
          gone = true;
          break;
        }
      }
      self->rearm();
      if (gone) break;
    }
    c->replies->close();
  }

  static asio::awaitable<void> connection_task(std::shared_ptr<Listener> self, std::shared_ptr<ConnShared> c,
                                               async::Sender<IncomingDatagram> inbound) {
    for (;;) {
      auto d = co_await c->recv_rx.receive();
      if (!d) break;
      c->queued_bytes.fetch_sub(d->size());
      IncomingDatagram in{c->id, Bytes(std::move(*d)), c->peer, c->route};
      if (!co_await inbound.send(std::move(in))) {
        // The engine has gone: end this connection.
        asio::post(self->strand_, [self, id = c->id] {
          self->core_.close(id, now_ns(), self->out(), "server shutting down");
          self->rearm();
        });
        break;
      }
    }
    c->replies->close();
    LOG_INFO(kLogTarget, "QUIC connection closed", {{"peer", log::display(c->peer.to_string())}});
  }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ignored;
      self->timer_.cancel();
      self->socket_.close(ignored);
      for (auto& [id, c] : self->conns_) {
        c->recv_tx.reset();
        c->replies->close();
      }
      self->conns_.clear();
      self->inbound_.reset();
    });
  }

 private:
  asio::any_io_executor tasks_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  uint64_t armed_ns_ = UINT64_MAX;
  quic_transport::QuicServerCore core_;
  async::Sender<IncomingDatagram> inbound_;
  std::map<uint64_t, std::shared_ptr<ConnShared>> conns_;
  bool stopped_ = false;
};

std::optional<std::vector<uint8_t>> parse_ip_bytes(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    return std::vector<uint8_t>(b, b + 4);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::vector<uint8_t>(v6.s6_addr, v6.s6_addr + 16);
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>, std::string> start(const config::ServerConfig& config,
                                                      const asio::any_io_executor& tasks,
                                                      async::Sender<IncomingDatagram> inbound,
                                                      std::shared_ptr<receiver::StopSignal> stop) {
  const std::string transport = config::unicode_lower(config.security.transport);
  if (transport != "quic" && transport != "both") return std::optional<std::string>();

  const std::string addr_text = fmt::format("{}:{}", config.listen_address, config.security.quic_port);
  const auto addr = SocketAddr::parse(addr_text);
  if (!addr) return Err(std::string("invalid QUIC listen address: invalid socket address syntax"));

  // Certificate.
  quic_certs::CertMaterial cert;
  const auto& sec = config.security;
  if (!sec.cert_path.empty() && !sec.key_path.empty()) {
    auto loaded = quic_certs::load_pem_cert_and_key(sec.cert_path, sec.key_path);
    if (!loaded) return Err(fmt::format("load cert: {}", loaded.error().to_string()));
    cert = std::move(*loaded);
  } else {
    const auto ip = parse_ip_bytes(config.listen_address);
    if (!ip) return Err(std::string("parse listen IP: invalid IP address syntax"));
    LOG_INFO(kLogTarget, "Auto-generating self-signed certificate", {{"ip", log::display(config.listen_address)}});
    auto made = quic_certs::generate_self_signed_cert(*ip);
    if (!made) return Err(fmt::format("generate cert: {}", made.error().to_string()));
    cert = std::move(*made);
  }
  auto crypto = quic_transport::build_server_crypto(cert.chain, cert.key_der, cert.key_format);
  if (!crypto) return Err(fmt::format("QUIC endpoint: {}", crypto.error().to_string()));

  // Endpoint socket: no address or port sharing.
  auto bind_fail = [](int err) {
    return Err(fmt::format("QUIC endpoint: {}", transport::TransportError::quic(fmt::format(
                                                    "server endpoint bind: {}", transport::os_error_text(err)))
                                                    .to_string()));
  };
  const int fd = ::socket(addr->family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return bind_fail(errno);
  transport::set_socket_buffers(fd, "quic-endpoint");
  if (::bind(fd, addr->sockaddr_ptr(), addr->sockaddr_len()) != 0) {
    const int err = errno;
    ::close(fd);
    return bind_fail(err);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return bind_fail(err);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const SocketAddr local = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(*addr);

  auto listener = std::make_shared<Listener>(tasks, std::move(*crypto), local, std::move(inbound));
  boost::system::error_code ec;
  listener->socket().assign(addr->is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Err(fmt::format("QUIC endpoint: QUIC error: endpoint new: {}", ec.message()));
  }
  LOG_INFO(kLogTarget, "QUIC listener started",
           {{"listen_addr", log::display(addr_text)}, {"fingerprint", cert.fingerprint}});
  asio::co_spawn(listener->strand(), Listener::accept_loop(listener), asio::detached);
  if (stop) stop->on_stop([listener] { listener->stop(); });
  return std::optional<std::string>(cert.fingerprint);
}

}  // namespace corvane::quic_listener
