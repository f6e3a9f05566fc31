#pragma once
// The UDP receive shards: up to four sockets bound to the one listen address with
// SO_REUSEPORT, each read by its own task that puts every datagram, with the route back to
// its peer, on the inbound packet channel. Replies to a peer leave through the socket that
// received its datagram.

#include <utility>  // before the Asio headers

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/channel.hpp"
#include "common/result.hpp"
#include "common/transport/socket_addr.hpp"
#include "server/ingress/inbound.hpp"

namespace corvane::receiver {

inline constexpr size_t kInboundCapacity = 8192;
inline constexpr size_t kRecvBufferBytes = 2048;

// Datagrams longer than kRecvBufferBytes that the receive tasks dropped (never handled cut),
// all shards of the process together.
uint64_t oversize_datagrams_dropped() noexcept;

// N = the CPU count when it is 4 or less, else 4; 2 when the count is unknown.
unsigned shard_count(std::optional<unsigned> cpus) noexcept;
// The CPUs this process may run on; nullopt when that cannot be read.
std::optional<unsigned> available_parallelism() noexcept;

// A stop request shared by whoever wants the engine to end and the tasks that must then
// stop. SIGINT and SIGTERM fire it, and so do tests.
class StopSignal {
 public:
  void request_stop();
  bool stop_requested() const noexcept { return requested_.load(); }
  // Runs `fn` on request_stop(), or at once when it was requested already.
  void on_stop(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::atomic<bool> requested_{false};
  std::vector<std::function<void()>> callbacks_;
};

// One shard: its socket, bound and registered with the runtime. All of the receive task's
// work on it runs on `strand`; replies send on the descriptor directly.
struct UdpShard {
  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
};

// Creates shard `index`: socket (close-on-exec), SO_REUSEADDR and SO_REUSEPORT, 4 MiB
// buffers ("server-udp-rx"), bind, non-blocking. Error: "UDP RX shard {} bind failed: {}".
Result<UdpShard, std::string> open_udp_shard(const boost::asio::any_io_executor& ex,
                                             const transport::SocketAddr& listen, unsigned index);

// Answers a peer from the shard socket that received its datagram.
class UdpReplyRoute final : public ReplyRoute {
 public:
  UdpReplyRoute(std::shared_ptr<boost::asio::ip::udp::socket> socket, const transport::SocketAddr& peer)
      : socket_(std::move(socket)), peer_(peer) {}
  // Waits until the socket takes the datagram; error "UDP send: {}".
  Status<std::string> send_bytes(std::span<const uint8_t> datagram) override;

 private:
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  transport::SocketAddr peer_;
};

// The receive task of one shard; run it on the shard's strand. Ends when the channel is
// closed, or after a stop request.
boost::asio::awaitable<void> udp_rx_task(UdpShard shard, async::Sender<IncomingDatagram> inbound,
                                         std::shared_ptr<StopSignal> stop);

}  // namespace corvane::receiver
