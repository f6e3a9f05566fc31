#pragma once
// The server's QUIC listener: one endpoint socket on `quic_port`, whose connections carry
// the protocol's packets as unreliable datagrams. Every received datagram becomes an
// IncomingDatagram on the inbound packet channel, as a UDP shard's does; replies go back
// over the connection that carried the request, through its reply channel (256 replies)
// and its reply writer.

#include <utility>  // before the Asio headers

#include <boost/asio/any_io_executor.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "common/config/server_config.hpp"
#include "common/result.hpp"
#include "server/ingress/inbound.hpp"
#include "server/ingress/udp_shards.hpp"

namespace corvane::quic_listener {

inline constexpr std::string_view kLogTarget = "corvane_server::quic_listener";
inline constexpr size_t kReplyCapacity = 256;
// Datagrams received on one connection and not yet handed to the engine.
inline constexpr size_t kRecvBufferBytes = 65536;

// One connection's replies, from the engine's main loop (a plain thread, no async context)
// to the connection's reply writer. A push into a full queue waits for room: no reply is
// lost while the connection lives.
class ReplyQueue {
 public:
  explicit ReplyQueue(size_t capacity = kReplyCapacity) : capacity_(capacity) {}
  // False once the queue is closed (the writer has ended).
  bool push(std::vector<uint8_t> reply);
  // Takes what is queued; empty and closed() tell the writer to end.
  std::deque<std::vector<uint8_t>> take_all();
  void close();
  bool closed() const;
  size_t size() const;
  async::Notify& ready() noexcept { return ready_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::vector<uint8_t>> q_;
  const size_t capacity_;
  bool closed_ = false;
  async::Notify ready_;
};

class QuicReplyRoute final : public receiver::ReplyRoute {
 public:
  explicit QuicReplyRoute(std::shared_ptr<ReplyQueue> q) : q_(std::move(q)) {}
  // Waits while 256 replies are queued; "QUIC reply: channel closed" once the writer ended.
  Status<std::string> send_bytes(std::span<const uint8_t> datagram) override;

 private:
  std::shared_ptr<ReplyQueue> q_;
};

// Starts the listener when `transport` (lower-cased) is "quic" or "both": certificate
// (PEM files when both paths are set, else generated for `listen_address`), endpoint
// socket, accept loop. Returns the certificate fingerprint, nothing when QUIC is not
// selected, or the error text that ends the engine's start-up.
Result<std::optional<std::string>, std::string> start(const config::ServerConfig& config,
                                                      const boost::asio::any_io_executor& tasks,
                                                      async::Sender<receiver::IncomingDatagram> inbound,
                                                      std::shared_ptr<receiver::StopSignal> stop);

}  // namespace corvane::quic_listener
