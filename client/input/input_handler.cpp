#include "client/input/input_handler.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/input/input_buffer.hpp"
#include "client/input/input_chunking.hpp"
#include "common/log.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/socket_addr.hpp"
#include "common/transport/udp_transport.hpp"

namespace corvane::input_handler {
namespace {

constexpr std::string_view kLogTarget = "corvane_client::input_handler";
constexpr size_t kThreadStackBytes = 2 * 1024 * 1024;
constexpr size_t kBufferChunks = 16;
// Each UDP receive needs room for a whole datagram; a block this large takes in well over a
// hundred typical 1316-byte datagrams before the next one is started.
constexpr size_t kUdpBlockBytes = 4 * 65536;

using transport::os_error_text;
using transport::SocketAddr;

// Closes a descriptor on every way out.
class FdGuard {
 public:
  explicit FdGuard(int fd = -1) noexcept : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool is_loopback_source(const SocketAddr& a) {
  if (a.is_v4()) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a.sockaddr_ptr());
    return (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.is_v6()) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a.sockaddr_ptr());
    return IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr);
  }
  return false;
}

// ---- "udp_listen" --------------------------------------------------------------------------

void run_udp_listener(const InputHandlerSettings& s, ChunkOutput& out) {
  const size_t chunk = s.chunk_size;
  LOG_INFO(kLogTarget, "Input handler listening for UDP datagrams",
           {{"mode", "udp_listen"}, {"port", s.input.listen_port}, {"mtu", chunk}});

  std::shared_ptr<transport::UdpTransport> sock;
  if (s.data_socket >= 0) {
    sock = std::make_shared<transport::UdpTransport>(s.data_socket);
  } else {
    auto bound = transport::UdpTransport::bind(SocketAddr::v4(INADDR_LOOPBACK, s.input.listen_port));
    if (!bound) {
      source_failed(s.failure.get(), fmt::format("Failed to bind UDP socket on port {}: {}", s.input.listen_port, bound.error().text));
      return;
    }
    sock = std::move(bound).value();
    // The kernel's default buffer holds about 70 ms of a 10 Mbit/s stream: a reader held up
    // longer than that (a loaded unit) would lose input, so it gets the data path's size.
    transport::set_socket_buffers(sock->fd(), "udp input");
  }
  (void)sock->set_read_timeout(DATA_RECV_POLL);

  ReceiveBuffer buf(std::max(kBufferChunks * chunk, kUdpBlockBytes));
  for (;;) {
    const std::span<uint8_t> room = buf.room(kMaxDatagramBytes);
    auto got = sock->recv_from(room.first(kMaxDatagramBytes));
    if (!got) {
      const auto& err = got.error();
      if (err.is_would_block() || err.is_timed_out()) {
        if (out.stop_requested()) return;
        if (s.shutdown && s.shutdown->load()) {
          LOG_INFO(kLogTarget, "Shutdown signaled, stopping UDP listener");
          return;
        }
        continue;
      }
      source_failed(s.failure.get(), fmt::format("UDP recv error: {}", err.text));
      return;
    }
    const size_t n = got->len;
    if (!is_loopback_source(got->from)) {
      LOG_WARN(kLogTarget, "Dropping non-loopback datagram on data port",
               {{"source", log::display(got->from.to_string())}});
      continue;
    }
    const ChunkPlan plan = plan_datagram(n, chunk);
    if (plan.kind == ChunkPlan::Kind::Oversize) {
      LOG_WARN(kLogTarget, "Dropping oversize datagram on data port", {{"n", n}, {"mtu", chunk}});
      continue;
    }
    for (size_t i = 0; i < plan.count(); ++i) {
      if (!out.send(buf.take(plan.length_of(i)))) {
        LOG_INFO(kLogTarget, "Input channel closed, stopping UDP listener");
        return;
      }
      if (out.count() % 5000 == 0)
        LOG_DEBUG(kLogTarget, fmt::format("UDP listen: received {} datagrams", out.count()), {{"seq", out.count()}});
    }
  }
}

// ---- "pull" --------------------------------------------------------------------------------

// Splits "host:port" or "[v6]:port".
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  return std::pair{std::string(host), port};
}

// A connected stream socket, or the text of the last failure.
Result<int, std::string> connect_tcp(std::string_view address) {
  const auto hp = split_host_port(address);
  if (!hp) return std::string("invalid socket address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(hp->second);
  const int rc = ::getaddrinfo(hp->first.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return fmt::format("failed to lookup address information: {}",
                       rc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(rc)));
  }
  std::string last_error = "could not resolve to any addresses";
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0 || errno == EISCONN) {
      ::freeaddrinfo(list);
      return fd;
    }
    last_error = os_error_text(errno);
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return last_error;
}

void run_tcp_pull(const InputHandlerSettings& s, ChunkOutput& out) {
  const std::string& address = s.input.pull_address;
  LOG_INFO(kLogTarget, "Input handler connecting to source", {{"mode", "pull"}, {"address", address}});
  auto connected = connect_tcp(address);
  if (!connected) {
    source_failed(s.failure.get(), fmt::format("Failed to connect to {}: {}", address, connected.error()));
    return;
  }
  FdGuard fd(*connected);
  LOG_INFO(kLogTarget, fmt::format("Connected to {}", address));
  read_tcp_source(fd.get(), s.chunk_size, out, s.failure.get());
}

// ---- "listen" ------------------------------------------------------------------------------

Result<int, std::string> bind_tcp_listener(uint16_t port) {
  FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return os_error_text(errno);
  const int one = 1;
  // Lets a restarted client take the port again while old connections are in TIME_WAIT.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const SocketAddr any = SocketAddr::v4(INADDR_ANY, port);
  if (::bind(fd.get(), any.sockaddr_ptr(), any.sockaddr_len()) != 0) return os_error_text(errno);
  if (::listen(fd.get(), 128) != 0) return os_error_text(errno);
  return fd.release();
}

void run_tcp_listen(const InputHandlerSettings& s, ChunkOutput& out) {
  const uint16_t port = s.input.listen_port;
  LOG_INFO(kLogTarget, "Input handler waiting for TCP connection", {{"mode", "listen"}, {"port", port}});
  auto bound = bind_tcp_listener(port);
  if (!bound) {
    source_failed(s.failure.get(), fmt::format("Failed to bind TCP listener on port {}: {}", port, bound.error()));
    return;
  }
  FdGuard listener(*bound);
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  int conn = -1;
  if (!wait_readable(listener.get(), out)) {
    if (out.stop_requested()) return;
  } else {
    do {
      peer_len = sizeof peer;
      conn = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    } while (conn < 0 && errno == EINTR);
  }
  if (conn < 0) {
    source_failed(s.failure.get(), fmt::format("Failed to accept TCP connection: {}", os_error_text(errno)));
    return;
  }
  FdGuard connection(conn);
  const auto peer_addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), peer_len);
  LOG_INFO(kLogTarget, fmt::format("Accepted connection from {}", peer_addr ? peer_addr->to_string() : "unknown"));
  read_tcp_source(connection.get(), s.chunk_size, out, s.failure.get());
}

void* thread_main(void* arg) {
  std::unique_ptr<InputHandlerSettings> settings(static_cast<InputHandlerSettings*>(arg));
  ::pthread_setname_np(::pthread_self(), "input-handler");
  input_thread_entry(std::move(*settings));
  return nullptr;
}

}  // namespace

// ---- thread --------------------------------------------------------------------------------

void InputThread::detach() noexcept {
  if (joinable_) ::pthread_detach(thread_);
  joinable_ = false;
}

void InputThread::join() noexcept {
  if (joinable_) ::pthread_join(thread_, nullptr);
  joinable_ = false;
}

Result<InputThread, std::string> spawn_input_handler(InputHandlerSettings settings) {
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) return os_error_text(rc);
  (void)::pthread_attr_setstacksize(&attr, kThreadStackBytes);
  auto boxed = std::make_unique<InputHandlerSettings>(std::move(settings));
  pthread_t t;
  const int rc = ::pthread_create(&t, &attr, &thread_main, boxed.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    if (boxed->data_socket >= 0) ::close(boxed->data_socket);
    return os_error_text(rc);
  }
  boxed.release();  // the thread owns it now
  return InputThread(t);
}

void input_thread_entry(InputHandlerSettings settings) {
  const std::shared_ptr<InputFailure> failure = settings.failure;
  try {
    run_input_handler(std::move(settings));
  } catch (const std::exception& e) {
    // Only allocation can throw here; the session then ends like any failed source.
    const std::string text = fmt::format("Input handler failed: {}", e.what());
    LOG_ERROR(kLogTarget, text);
    if (failure) failure->record(text);
  }
}

void run_input_handler(InputHandlerSettings s) {
  // The handed-over data socket is closed on every way out; the UDP listener takes it over.
  FdGuard data_socket(s.data_socket);
  // A chunk must fit a FEC source symbol with its length prefix, whatever the caller passed.
  s.chunk_size = std::max<size_t>(1, input_chunk_size(s.chunk_size));
  ChunkOutput out(s.input_tx, s.stop);
  const std::string& mode = s.input.mode;
  if (mode == "udp_listen") {
    data_socket.release();
    run_udp_listener(s, out);
  } else if (mode == "pull") {
    run_tcp_pull(s, out);
  } else if (mode == "listen") {
    run_tcp_listen(s, out);
  } else if (mode == "file") {
    run_file_reader(s, out);
  } else {
    if (mode != "dummy") LOG_WARN(kLogTarget, fmt::format("Unknown input mode '{}', falling back to dummy", mode));
    run_dummy_generator(s.chunk_size, s.target_bitrate_bps, out);
  }
  out.wake();  // chunks a paced source queued quietly before it ended
  // `s` goes out of scope here: the channel's sending end, the gate and the flag are released.
}

// ---- chunks --------------------------------------------------------------------------------

bool ChunkOutput::stop_requested() {
  if (!stop_ || !stop_->load()) return false;
  if (!stop_logged_) {
    stop_logged_ = true;
    LOG_INFO(kLogTarget, "Stop requested, ending the input", {{"chunks", next_seq_}});
  }
  return true;
}

bool wait_readable(int fd, ChunkOutput& out) {
  for (;;) {
    if (out.stop_requested()) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(DATA_RECV_POLL.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

TxPacket ChunkOutput::packet(Bytes chunk, uint64_t enqueued_us) const {
  TxPacket p;
  p.payload = std::move(chunk);
  p.enqueued_us = enqueued_us;
  p.seq = next_seq_;
  return p;
}

bool ChunkOutput::send(Bytes chunk) {
  if (stop_requested()) return false;
  if (tx_.send(packet(std::move(chunk), transport::now_us())) != channel::SendStatus::Ok) return false;
  ++next_seq_;
  return true;
}

bool ChunkOutput::send_quiet(Bytes chunk) {
  if (stop_requested()) return false;
  const uint64_t enqueued_us = transport::now_us();
  // `chunk` is a shared buffer: the packet of a second try needs no copy of its bytes.
  channel::SendStatus st = tx_.try_send_quiet(packet(chunk, enqueued_us));
  if (st == channel::SendStatus::Full) {
    // The receiver must drain what is queued before this chunk finds room.
    tx_.wake();
    wake_owed_ = false;
    st = tx_.send(packet(std::move(chunk), enqueued_us));
  } else if (st == channel::SendStatus::Ok) {
    wake_owed_ = true;
  }
  if (st != channel::SendStatus::Ok) return false;
  ++next_seq_;
  return true;
}

void ChunkOutput::wake() {
  if (!std::exchange(wake_owed_, false)) return;
  tx_.wake();
}

void read_tcp_source(int fd, size_t chunk_size, ChunkOutput& out, InputFailure* failure) {
  ReceiveBuffer buf(kBufferChunks * chunk_size);
  for (;;) {
    if (!wait_readable(fd, out)) {
      if (!out.stop_requested()) source_failed(failure, fmt::format("TCP read error: {}", os_error_text(errno)));
      return;
    }
    const std::span<uint8_t> room = buf.room(chunk_size);
    const ssize_t n = ::recv(fd, room.data(), chunk_size, 0);
    if (n > 0) {
      if (!out.send(buf.take(size_t(n)))) return;
      continue;
    }
    if (n == 0) {
      LOG_INFO(kLogTarget, "TCP stream closed");
    } else {
      source_failed(failure, fmt::format("TCP read error: {}", os_error_text(errno)));
    }
    return;
  }
}

void source_failed(InputFailure* failure, const std::string& text) {
  LOG_WARN(kLogTarget, text);
  if (failure) failure->record(text);
}

void InputFailure::record(const std::string& text) {
  std::lock_guard lock(m_);
  if (!text_) text_ = text;
}

std::optional<std::string> InputFailure::text() const {
  std::lock_guard lock(m_);
  return text_;
}

}  // namespace corvane::input_handler
