#include "common/transport/quic_transport.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/notify.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/transport/quic_conn.hpp"
#include "common/transport/udp_transport.hpp"

// g++ 12 at -O2 mistakes the coroutine frame's sized operator delete of Asio's awaitable
// for a mismatch with its operator new (a false positive of the inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::quic_transport {
namespace asio = boost::asio;
using transport::SocketAddr;
using transport::TransportError;

namespace {

uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

std::string budget_text(std::optional<size_t> b) { return b ? fmt::format("Some({})", *b) : "None"; }

TransportError io_text(int err, std::string text) { return {TransportError::Kind::Io, err, std::move(text)}; }

}  // namespace

// ---- the client link ------------------------------------------------------------------------

// The client side of one connection: its socket, timer and ngtcp2 connection, all used on
// one strand. The path threads reach it only through the send queue (which posts a drain
// when it stops being empty) and the receive channel.
struct LinkCore : std::enable_shared_from_this<LinkCore> {
  using Incoming = std::pair<std::vector<uint8_t>, SocketAddr>;

  explicit LinkCore(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), socket(strand), timer(strand), last_report(std::chrono::steady_clock::now()) {}

  asio::strand<asio::any_io_executor> strand;
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  std::unique_ptr<QuicConn> conn;
  SocketAddr peer;
  channel::Sender<Incoming> recv_tx;
  std::atomic<bool> alive{true};
  std::atomic<double> rtt{0.0};
  async::Notify handshake_event;
  bool handshake_done = false;
  bool io_started = false;
  bool stopped = false;

  std::mutex send_mu;
  std::deque<std::vector<uint8_t>> send_q;
  bool drain_posted = false;
  bool send_closed = false;

  bool budget_logged = false;
  uint64_t dropped_since_report = 0;
  std::chrono::steady_clock::time_point last_report;

  void out(std::span<const uint8_t> pkt) {
    if (!socket.is_open()) return;
    // A full socket buffer loses the packet, as the network could; QUIC recovers it.
    (void)::sendto(socket.native_handle(), pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL, peer.sockaddr_ptr(),
                   peer.sockaddr_len());
  }
  // The client never moves its connection: every packet goes to the server it dialled.
  QuicConn::Out out_fn() {
    return [this](const SocketAddr&, std::span<const uint8_t> p) { out(p); };
  }

  void on_datagram(std::span<const uint8_t> d) {
    if (!recv_tx) return;
    const auto st = recv_tx.try_send({std::vector<uint8_t>(d.begin(), d.end()), peer});
    if (st != channel::SendStatus::Ok) {
      quic_recv_dropped().fetch_add(1);
      LOG_WARN(kLogTarget, "QUIC recv channel full — datagram dropped",
               {{"error", log::display(st == channel::SendStatus::Full ? "Full(..)" : "Disconnected(..)")}});
    }
  }

  // After every event: note the handshake's end or the connection's, and re-arm the timer.
  void after_event() {
    if (stopped) return;
    if (conn->closed()) {
      on_closed();
      return;
    }
    rtt.store(conn->rtt_ms());
    if (!handshake_done && conn->handshake_completed()) {
      handshake_done = true;
      handshake_event.notify_one();
    }
    const uint64_t exp = conn->expiry_ns();
    if (exp == UINT64_MAX) return;
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped) return;
      self->conn->on_expiry(now_ns(), self->out_fn());
      self->after_event();
    });
  }

  void on_closed() {
    if (stopped) return;
    stopped = true;
    alive.store(false);
    if (io_started) {
      LOG_INFO(kLogTarget, fmt::format("QUIC connection closed: {}", conn->error()));
      LOG_INFO(kLogTarget, "QUIC I/O task stopped", {{"peer_addr", log::display(peer.to_string())}});
    }
    release();
    handshake_event.notify_one();
  }

  void release() {
    {
      std::lock_guard lock(send_mu);
      send_closed = true;
      send_q.clear();
    }
    recv_tx.reset();
    boost::system::error_code ignored;
    timer.cancel();
    socket.close(ignored);
  }

  // The link is gone (or the connect was abandoned): close the connection and stop.
  void shutdown() {
    asio::post(strand, [self = shared_from_this()] {
      if (self->stopped) return;
      self->stopped = true;
      self->alive.store(false);
      if (self->conn) self->conn->close(now_ns(), self->out_fn(), "link dropped");
      self->release();
    });
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    while (!stopped) {
      boost::system::error_code ec;
      const size_t n =
          co_await socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (stopped) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        continue;  // e.g. an ICMP error reported on the socket
      }
      auto src = SocketAddr::from_sockaddr(from.data(), socklen_t(from.size()));
      if (!src) continue;
      conn->read_packet(*src, {buf.data(), n}, now_ns(), out_fn());
      after_event();
    }
  }

  void drain() {
    std::deque<std::vector<uint8_t>> batch;
    {
      std::lock_guard lock(send_mu);
      drain_posted = false;
      batch.swap(send_q);
    }
    if (stopped) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto& d : batch) {
      const auto budget = conn->max_datagram_size();
      if (!budget_logged) {
        budget_logged = true;
        LOG_INFO(kLogTarget, "QUIC datagram budget (max_datagram_size) at first send",
                 {{"budget", log::display(budget_text(budget))}});
      }
      if (!budget || d.size() > *budget) {
        quic_send_oversize_dropped().fetch_add(1);
        ++dropped_since_report;
        if (now - last_report >= std::chrono::seconds(1)) {
          LOG_WARN(kLogTarget, "QUIC datagrams dropped: exceed max_datagram_size",
                   {{"dropped", dropped_since_report}, {"budget", log::display(budget_text(budget))},
                    {"pkt", uint64_t(d.size())}});
          dropped_since_report = 0;
          last_report = now;
        }
        continue;
      }
      conn->queue_datagram(std::move(d));
    }
    conn->flush(now_ns(), out_fn());
    after_event();
  }
};

QuicDatagramLink::QuicDatagramLink(std::shared_ptr<LinkCore> core,
                                   channel::Receiver<std::pair<std::vector<uint8_t>, SocketAddr>> rx, SocketAddr local)
    : core_(std::move(core)), recv_rx_(std::move(rx)), local_(local) {
  recv_rx_.wake_on_send(recv_wake_);
}

QuicDatagramLink::~QuicDatagramLink() { core_->shutdown(); }

Result<size_t, TransportError> QuicDatagramLink::send(std::vector<uint8_t> d) {
  if (!core_->alive.load()) return Err(TransportError::connection_closed());
  const size_t len = d.size();
  bool post = false;
  {
    std::lock_guard lock(core_->send_mu);
    if (core_->send_closed) return Err(TransportError::connection_closed());
    if (core_->send_q.size() >= kLinkChannelCapacity) return Err(io_text(EWOULDBLOCK, "quic send channel full"));
    core_->send_q.push_back(std::move(d));
    post = !core_->drain_posted;
    core_->drain_posted = true;
  }
  if (post) asio::post(core_->strand, [core = core_] { core->drain(); });
  return len;
}

Result<size_t, TransportError> QuicDatagramLink::send_to(std::span<const uint8_t> d, const SocketAddr&) {
  return send(std::vector<uint8_t>(d.begin(), d.end()));
}

Result<size_t, TransportError> QuicDatagramLink::send_bytes(std::vector<uint8_t> d, const SocketAddr&) {
  return send(std::move(d));
}

Result<transport::Received, TransportError> QuicDatagramLink::recv_from(std::span<uint8_t> buffer) {
  std::optional<std::chrono::nanoseconds> timeout;
  {
    std::lock_guard lock(timeout_mu_);
    timeout = read_timeout_;
  }
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  channel::RecvResult<std::pair<std::vector<uint8_t>, SocketAddr>> r{channel::RecvStatus::Woken, std::nullopt};
  // Woken without a datagram: close_receive, or a ring that a datagram taken by an earlier
  // call left behind.
  while (r.status == channel::RecvStatus::Woken && !receive_closed_.load()) r = recv_rx_.recv_until(deadline);
  if (r.status == channel::RecvStatus::Disconnected) return Err(TransportError::connection_closed());
  if (!r) return Err(io_text(EWOULDBLOCK, "timeout"));
  const size_t n = std::min(buffer.size(), r->first.size());
  std::copy_n(r->first.begin(), n, buffer.begin());
  return transport::Received{n, r->second};
}

Status<TransportError> QuicDatagramLink::close_receive() {
  receive_closed_.store(true);
  recv_wake_->ring();
  return Ok{};
}

Status<TransportError> QuicDatagramLink::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  std::lock_guard lock(timeout_mu_);
  read_timeout_ = timeout;
  return Ok{};
}

std::optional<double> QuicDatagramLink::rtt_ms() const {
  const double v = core_->rtt.load();
  if (v > 0.0) return v;
  return std::nullopt;
}

bool QuicDatagramLink::is_connected() const { return core_->alive.load(); }

// ---- connect -------------------------------------------------------------------------------

namespace {

Result<int, TransportError> open_endpoint_socket(const SocketAddr& bind, const std::optional<std::string>& device) {
  auto fail = [](int err) { return Err(TransportError::quic(fmt::format("endpoint bind: {}", transport::os_error_text(err)))); };
  const int fd = ::socket(bind.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(errno);
  transport::set_socket_buffers(fd, "quic-endpoint");
  if (device) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device->data(), socklen_t(device->size())) != 0)
      LOG_WARN(kLogTarget,
               fmt::format("SO_BINDTODEVICE failed (needs root or CAP_NET_RAW): {}", transport::os_error_text(errno)),
               {{"device", *device}});
  }
  auto close_fail = [&](int err) {
    ::close(fd);
    return fail(err);
  };
  if (::bind(fd, bind.sockaddr_ptr(), bind.sockaddr_len()) != 0) return close_fail(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return close_fail(errno);
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return close_fail(errno);
  return fd;
}

asio::awaitable<ConnectResult> connect_on_strand(std::shared_ptr<LinkCore> core, SocketAddr bind, SocketAddr server,
                                                 std::string fingerprint, std::optional<std::string> device,
                                                 std::chrono::nanoseconds timeout, std::string alpn) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto verifier = std::make_shared<const FingerprintVerifier>(fingerprint);
  auto fd = open_endpoint_socket(bind, device);
  if (!fd) co_return std::move(fd).error();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = errno;
    ::close(*fd);
    co_return TransportError::quic(fmt::format("local addr: {}", transport::os_error_text(err)));
  }
  const SocketAddr local = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(bind);
  boost::system::error_code ec;
  core->socket.assign(bind.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return TransportError::quic(fmt::format("endpoint new: {}", ec.message()));
  }
  LOG_INFO(kLogTarget, "QUIC connecting...",
           {{"server_addr", log::display(server.to_string())}, {"local_addr_val", log::display(local.to_string())}});
  core->peer = server;
  QuicConnHooks hooks;
  LinkCore* raw = core.get();
  hooks.on_datagram = [raw](std::span<const uint8_t> d) { raw->on_datagram(d); };
  auto conn = QuicConn::client(local, server, verifier, std::move(hooks), now_ns(), alpn);
  if (!conn) {
    core->stopped = true;
    core->release();
    co_return std::move(conn).error();
  }
  core->conn = std::move(*conn);
  asio::co_spawn(core->strand, core->read_loop(), asio::detached);
  core->conn->flush(now_ns(), core->out_fn());
  core->after_event();

  while (!core->handshake_done) {
    if (core->conn->closed()) co_return TransportError::quic(fmt::format("handshake: {}", core->conn->error()));
    if (!co_await core->handshake_event.wait_until(deadline) && !core->handshake_done && !core->conn->closed()) {
      core->shutdown();
      co_return ConnectTimedOut{timeout};
    }
  }
  LOG_INFO(kLogTarget, "QUIC connection established",
           {{"server_addr", log::display(server.to_string())}, {"rtt_ms", core->conn->rtt_ms()}});
  auto [tx, rx] = channel::bounded<LinkCore::Incoming>(kLinkChannelCapacity);
  core->recv_tx = std::move(tx);
  core->io_started = true;
  core->rtt.store(core->conn->rtt_ms());
  LOG_INFO(kLogTarget, "QUIC I/O task started", {{"peer_addr", log::display(server.to_string())}});
  co_return std::make_shared<QuicDatagramLink>(core, std::move(rx), local);
}

}  // namespace

asio::awaitable<ConnectResult> connect_quic_endpoint(asio::any_io_executor ex, SocketAddr bind, SocketAddr server,
                                                    std::string fingerprint, std::optional<std::string> device,
                                                    std::chrono::nanoseconds timeout) {
  auto core = std::make_shared<LinkCore>(ex);
  co_return co_await asio::co_spawn(core->strand,
                                    connect_on_strand(core, bind, server, std::move(fingerprint), std::move(device), timeout,
                                                      std::string(kAlpn)),
                                    asio::use_awaitable);
}

std::shared_ptr<PendingConnect> PendingConnect::start(asio::any_io_executor ex, SocketAddr bind, SocketAddr server,
                                                      std::string fingerprint, std::optional<std::string> device,
                                                      std::chrono::nanoseconds timeout, std::string alpn) {
  auto pending = std::make_shared<PendingConnect>();
  auto core = std::make_shared<LinkCore>(ex);
  asio::co_spawn(core->strand,
                 connect_on_strand(core, bind, server, std::move(fingerprint), std::move(device), timeout,
                                   std::move(alpn)),
                 [pending, timeout](std::exception_ptr e, ConnectResult r) {
                   std::lock_guard lock(pending->mu_);
                   if (e) pending->result_ = TransportError::quic("connect: the connect task failed");
                   else pending->result_ = std::move(r);
                   (void)timeout;
                 });
  return pending;
}

std::optional<ConnectResult> PendingConnect::poll() {
  std::lock_guard lock(mu_);
  if (!result_) return std::nullopt;
  auto r = std::move(result_);
  result_.reset();
  return r;
}

std::string connect_failure_text(const ConnectResult& r) {
  if (const auto* e = std::get_if<TransportError>(&r)) return "QUIC connect: " + e->to_string();
  if (const auto* t = std::get_if<ConnectTimedOut>(&r)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->after).count();
    return ms % 1000 == 0 ? fmt::format("QUIC connect timed out after {}s", ms / 1000)
                          : fmt::format("QUIC connect timed out after {}ms", ms);
  }
  return {};
}

}  // namespace corvane::quic_transport
