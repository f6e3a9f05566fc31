#include "server/ingress/udp_shards.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/buffer_pool.hpp"
#include "common/log.hpp"
#include "common/transport/udp_transport.hpp"
#include "server/ingress/inbound.hpp"

namespace corvane::receiver {
namespace asio = boost::asio;

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Datagrams of every shard dropped for being longer than the receive buffer.
std::atomic<uint64_t> g_oversize_dropped{0};

}  // namespace

uint64_t oversize_datagrams_dropped() noexcept { return g_oversize_dropped.load(std::memory_order_relaxed); }

unsigned shard_count(std::optional<unsigned> cpus) noexcept {
  if (!cpus) return 2;
  if (*cpus == 0) return 1;
  return *cpus > 4 ? 4 : *cpus;
}

std::optional<unsigned> available_parallelism() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return unsigned(online);
  return std::nullopt;
}

void StopSignal::request_stop() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (requested_.exchange(true)) return;
    run.swap(callbacks_);
  }
  for (auto& fn : run) fn();
}

void StopSignal::on_stop(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!requested_.load()) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Result<UdpShard, std::string> open_udp_shard(const asio::any_io_executor& ex, const transport::SocketAddr& listen,
                                             unsigned index) {
  auto fail = [index](int err) { return Err(fmt::format("UDP RX shard {} bind failed: {}", index, os_error(err))); };
  const int fd = ::socket(listen.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(errno);
  auto close_fail = [&](int err) {
    ::close(fd);
    return fail(err);
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return close_fail(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return close_fail(errno);
  transport::set_socket_buffers(fd, "server-udp-rx");
  if (::bind(fd, listen.sockaddr_ptr(), listen.sockaddr_len()) != 0) return close_fail(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return close_fail(errno);
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return close_fail(errno);

  UdpShard shard{asio::make_strand(ex), nullptr};
  const auto protocol = listen.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
  boost::system::error_code ec;
  auto sock = std::make_shared<asio::ip::udp::socket>(shard.strand);
  sock->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Err(fmt::format("UDP RX shard {} bind failed: {}", index, ec.message()));
  }
  shard.socket = std::move(sock);
  return shard;
}

Status<std::string> UdpReplyRoute::send_bytes(std::span<const uint8_t> d) {
  const int fd = socket_->native_handle();
  for (;;) {
    const ssize_t n = ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, peer_.sockaddr_ptr(), peer_.sockaddr_len());
    if (n >= 0) return Ok{};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
      continue;
    }
    return Err(fmt::format("UDP send: {}", os_error(errno)));
  }
}

namespace {

// Datagrams read in one recvmmsg call, and handed to the channel in one push.
constexpr size_t kRecvBatch = 64;
// Datagrams a receive task takes at most in a row before it lets the other work of its
// strand (a stop request) run.
constexpr size_t kMaxPerWakeup = 1024;
// Peers whose reply routes a shard keeps for reuse.
constexpr size_t kRouteCache = 16;

// Receive buffers of one shard come from a BufferPool: recvmmsg writes straight into a pool
// buffer, and the datagram's bytes keep sharing that buffer on their way through the engine
// (into a jitter buffer, for data), so nothing is copied or allocated per datagram. The pool
// grows to what is in flight (what the channel and the sessions' buffers hold).

// Reply routes of the peers a shard heard from lately: one shared route per peer, not one
// per datagram.
class RouteCache {
 public:
  ReplyRoutePtr route_for(const std::shared_ptr<asio::ip::udp::socket>& socket, const transport::SocketAddr& src) {
    // A burst mostly comes from one peer (a client sends its packets in runs): its entry first.
    if (const auto& [peer, route] = entries_[last_]; route && peer == src) return route;
    for (size_t i = 0; i < kRouteCache; ++i) {
      if (entries_[i].second && entries_[i].first == src) {
        last_ = i;
        return entries_[i].second;
      }
    }
    last_ = next_;
    auto& slot = entries_[next_];
    next_ = (next_ + 1) % kRouteCache;
    slot = {src, std::make_shared<UdpReplyRoute>(socket, src)};
    return slot.second;
  }

 private:
  std::array<std::pair<transport::SocketAddr, ReplyRoutePtr>, kRouteCache> entries_{};
  size_t next_ = 0;
  size_t last_ = 0;  // the entry the last datagram used
};

// One recvmmsg call on a non-blocking socket, into buffers of the pool.
class BurstReader {
 public:
  BurstReader() {
    for (size_t i = 0; i < kRecvBatch; ++i) {
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  BurstReader(const BurstReader&) = delete;
  BurstReader& operator=(const BurstReader&) = delete;

  // Appends to `out` what the socket holds now, at most kRecvBatch datagrams in the order the
  // socket delivered them, each with its route. Returns false when the socket is empty or
  // failed: a failure is logged.
  bool read(const std::shared_ptr<asio::ip::udp::socket>& socket, std::vector<IncomingDatagram>& out) {
    // Only the headers the last call filled changed (their buffers went on with their
    // datagrams, their address lengths were written); the rest are still as set up.
    for (size_t i = 0; i < filled_; ++i) {
      // A buffer still held (its datagram was dropped) is used again as it is.
      if (!bufs_[i]) bufs_[i] = pool_.take();
      iov_[i] = {bufs_[i]->data(), kRecvBufferBytes};
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    filled_ = 0;
    int n = 0;
    do {
      n = ::recvmmsg(socket->native_handle(), msgs_.data(), unsigned(kRecvBatch), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        const std::string text = boost::system::error_code(errno, asio::error::get_system_category()).message();
        LOG_WARN_LIMITED(kLogTarget, fmt::format("UDP recv error: {}", text), {{"error", log::display(text)}});
      }
      return false;
    }
    filled_ = size_t(n);
    for (int i = 0; i < n; ++i) {
      const mmsghdr& m = msgs_[size_t(i)];
      const auto* sa = reinterpret_cast<const sockaddr*>(&addrs_[size_t(i)]);
      const auto a = transport::SocketAddr::from_sockaddr(sa, m.msg_hdr.msg_namelen);
      const transport::SocketAddr src = a ? *a : transport::SocketAddr();
      if (m.msg_hdr.msg_flags & MSG_TRUNC) {
        // Only the buffer's worth was read: the engine must never see a cut datagram.
        const uint64_t total = g_oversize_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        LOG_WARN_LIMITED(kLogTarget, "Dropping datagram longer than the receive buffer",
                         {{"src_addr", log::display(src.to_string())},
                          {"buffer_bytes", kRecvBufferBytes},
                          {"dropped_total", total}});
        continue;
      }
      out.push_back(IncomingDatagram{std::nullopt, Bytes::share(std::move(bufs_[size_t(i)]), m.msg_len), src,
                                     routes_.route_for(socket, src)});
    }
    return unsigned(n) == kRecvBatch;
  }

 private:
  BufferPool pool_{kRecvBufferBytes};
  RouteCache routes_;
  std::array<BufferPool::Buffer, kRecvBatch> bufs_{};
  std::array<mmsghdr, kRecvBatch> msgs_{};
  std::array<iovec, kRecvBatch> iov_{};
  std::array<sockaddr_storage, kRecvBatch> addrs_{};
  size_t filled_ = kRecvBatch;  // headers the last call filled: all of them before the first
};

}  // namespace

// The task reads without waiting for as long as the socket holds datagrams and hands them on
// in pushes of up to kRecvBatch (a push that finds room does not suspend; a full channel makes
// it wait, so nothing is dropped here: the socket's kernel buffer takes the rest); it waits
// only on an empty socket. A burst thus costs one wake-up, not one per datagram. Every
// kMaxPerWakeup datagrams it lets other work of its strand run. The datagrams of this socket
// keep their order.
asio::awaitable<void> udp_rx_task(UdpShard shard, async::Sender<IncomingDatagram> inbound,
                                  std::shared_ptr<StopSignal> stop) {
  auto stopped = std::make_shared<bool>(false);  // touched only on the shard's strand
  if (stop) {
    stop->on_stop([strand = shard.strand, sock = shard.socket, stopped] {
      asio::post(strand, [sock, stopped] {
        *stopped = true;
        boost::system::error_code ignored;
        sock->cancel(ignored);
      });
    });
  }
  // On the heap: the buffers and headers are large for a coroutine frame.
  auto reader = std::make_unique<BurstReader>();
  std::vector<IncomingDatagram> batch;
  batch.reserve(kRecvBatch);
  size_t since_yield = 0;  // datagrams taken since the task last let its strand run other work
  while (!*stopped) {
    bool more = reader->read(shard.socket, batch);
    if (batch.empty()) {
      // The socket is empty (or held only datagrams that were dropped): wait until it is
      // readable, then read through the same burst reader, which sees every cut datagram.
      boost::system::error_code ec;
      co_await shard.socket->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      since_yield = 0;
      if (*stopped) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) continue;
        const std::string text = ec.message();
        LOG_WARN_LIMITED(kLogTarget, fmt::format("UDP recv error: {}", text), {{"error", log::display(text)}});
        continue;
      }
      more = reader->read(shard.socket, batch);
      if (batch.empty()) continue;
    }
    since_yield += batch.size();
    if (!co_await inbound.send_batch(batch)) co_return;
    if (more && since_yield >= kMaxPerWakeup) {
      since_yield = 0;
      co_await asio::post(shard.strand, asio::use_awaitable);
    }
  }
}

}  // namespace corvane::receiver
