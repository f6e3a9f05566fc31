#include "common/transport/udp_transport.hpp"

#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"

namespace corvane::transport {
namespace {
constexpr std::string_view kLogTarget = "corvane_common::transport";
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

TransportError TransportError::io(int err) { return {Kind::Io, err, os_error_text(err)}; }

std::string TransportError::to_string() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + text;
    case Kind::SendFailed: return "send failed: " + text;
    case Kind::NotBound: return "socket not bound";
    case Kind::DtlsNotImplemented: return "DTLS not implemented";
    case Kind::Quic: return "QUIC error: " + text;
    case Kind::ConnectionClosed: return "connection closed";
    case Kind::Tls: return "TLS/certificate error: " + text;
  }
  return "unknown transport error";
}

void set_socket_buffers(int fd, std::string_view label) {
  const int want = kSocketBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0)
    LOG_WARN(kLogTarget, fmt::format("SO_RCVBUF set failed: {}", os_error_text(errno)), {{"label", label}});
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want) != 0)
    LOG_WARN(kLogTarget, fmt::format("SO_SNDBUF set failed: {}", os_error_text(errno)), {{"label", label}});
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) return;
  len = sizeof snd;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) return;
  LOG_INFO(kLogTarget, "socket buffers sized",
           {{"label", label}, {"requested", want}, {"so_rcvbuf", rcv}, {"so_sndbuf", snd}});
}

UdpTransport::~UdpTransport() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<UdpTransport>, TransportError> UdpTransport::bind(const SocketAddr& addr,
                                                                          std::string_view device) {
  const int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TransportError::io(errno);
  auto t = std::make_shared<UdpTransport>(fd);
  if (!device.empty()) {
    const std::string dev(device);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), socklen_t(dev.size())) != 0)
      return TransportError::io(errno);
  }
  if (::bind(fd, addr.sockaddr_ptr(), addr.sockaddr_len()) != 0) return TransportError::io(errno);
  return t;
}

Result<size_t, TransportError> UdpTransport::send_to(std::span<const uint8_t> d, const SocketAddr& to) {
  const ssize_t n = ::sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, to.sockaddr_ptr(), to.sockaddr_len());
  if (n < 0) return TransportError::io(errno);
  return size_t(n);
}

void UdpTransport::send_many(std::span<const std::span<const uint8_t>> datagrams, const SocketAddr& to,
                             std::vector<Result<size_t, TransportError>>& results) {
  results.clear();
  results.reserve(datagrams.size());
  std::array<mmsghdr, kSendManyRun> msgs;
  std::array<iovec, kSendManyRun> iov;
  size_t i = 0;
  while (i < datagrams.size()) {
    const size_t n = std::min(datagrams.size() - i, kSendManyRun);
    for (size_t k = 0; k < n; ++k) {
      const auto d = datagrams[i + k];
      iov[k] = iovec{const_cast<uint8_t*>(d.data()), d.size()};
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(to.sockaddr_ptr());
      msgs[k].msg_hdr.msg_namelen = to.sockaddr_len();
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r;
    do {
      r = ::sendmmsg(fd_, msgs.data(), unsigned(n), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      // The run's first datagram failed: the error is its own (the kernel reports an error
      // only when nothing of the run went out). The next run starts after it.
      results.push_back(TransportError::io(r < 0 ? errno : EIO));
      ++i;
      continue;
    }
    for (int k = 0; k < r; ++k) results.push_back(size_t(msgs[size_t(k)].msg_len));
    i += size_t(r);
  }
}

Result<size_t, TransportError> UdpTransport::send_bytes(std::vector<uint8_t> d, const SocketAddr& to) {
  return send_to(d, to);
}

Result<Received, TransportError> UdpTransport::recv_from(std::span<uint8_t> buffer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n;
  // With MSG_TRUNC the call returns the datagram's real length, so a cut one is recognised.
  do {
    n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return TransportError::io(errno);
  auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  const bool truncated = size_t(n) > buffer.size();
  return Received{truncated ? buffer.size() : size_t(n), from ? *from : SocketAddr(), truncated};
}

Status<TransportError> UdpTransport::close_receive() {
  // An unconnected UDP socket reports ENOTCONN, yet the kernel marks its receive side shut
  // and wakes its waiters all the same.
  if (::shutdown(fd_, SHUT_RD) != 0 && errno != ENOTCONN) return TransportError::io(errno);
  return Ok{};
}

Result<SocketAddr, TransportError> UdpTransport::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return TransportError::io(errno);
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!a) return TransportError::io(EAFNOSUPPORT);
  return *a;
}

Status<TransportError> UdpTransport::set_ecn(bool on) {
  const int tos = on ? 2 : 0;  // ECT(0) of RFC 3168
  if (setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return TransportError::io(errno);
  return Ok{};
}

Status<TransportError> UdpTransport::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  timeval tv{0, 0};  // zero = no timeout for SO_RCVTIMEO
  if (timeout) {
    if (timeout->count() <= 0) return TransportError::io(EINVAL);
    const int64_t ns = timeout->count();
    const int64_t secs = ns / 1'000'000'000;
    tv.tv_sec = static_cast<time_t>(std::min<int64_t>(secs, std::numeric_limits<time_t>::max()));
    tv.tv_usec = static_cast<suseconds_t>((ns % 1'000'000'000) / 1000);
    // A positive timeout must never turn into an unlimited wait.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return TransportError::io(errno);
  return Ok{};
}

}  // namespace corvane::transport
