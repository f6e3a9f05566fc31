#pragma once
// Fakes around the receive engine: a reply route that records what is sent, a session
// output that records what is delivered, and helpers that build the datagrams a client
// sends.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"
#include "common/transport/socket_addr.hpp"
#include "server/ingress/inbound.hpp"
#include "server/engine/receiver_state.hpp"
#include "server/stream/session_output.hpp"

namespace corvane::test {

class FakeRoute final : public receiver::ReplyRoute {
 public:
  Status<std::string> send_bytes(std::span<const uint8_t> d) override {
    sent.emplace_back(d.begin(), d.end());
    return Ok{};
  }
  // The sent packets of one type, decoded.
  std::vector<transport::Packet> of_type(transport::PacketType t) const;
  std::vector<std::vector<uint8_t>> sent;
};

struct FakeOutputLog {
  std::vector<std::vector<uint8_t>> pushed;  // in order, delivery and flush alike
  size_t final_pushes = 0;
  bool closed = false;
  uint64_t drops = 0;  // packets a writer would have evicted from its full queue
  size_t wakes = 0;    // wake() calls
};

class FakeOutput final : public receiver::SessionOutput {
 public:
  explicit FakeOutput(std::shared_ptr<FakeOutputLog> log) : log_(std::move(log)) {}
  void push(Bytes p) override {
    bytes_ += p.size();
    log_->pushed.push_back(p.to_vector());
  }
  void push_final(Bytes p) override {
    ++log_->final_pushes;
    push(std::move(p));
  }
  void wake() override { ++log_->wakes; }
  void close() override { log_->closed = true; }
  uint64_t delivered_bytes() const noexcept override { return bytes_; }
  uint64_t backpressure_drops() const noexcept override { return log_->drops; }

 private:
  std::shared_ptr<FakeOutputLog> log_;
  uint64_t bytes_ = 0;
};

class FakeOpener final : public receiver::SessionOutputOpener {
 public:
  Result<std::unique_ptr<receiver::SessionOutput>, std::string> open(uint64_t session_id, uint16_t port) override {
    if (fail) return std::string("cannot bind output socket");
    ports[session_id] = port;
    auto& log = logs[session_id];
    log = std::make_shared<FakeOutputLog>();
    return std::unique_ptr<receiver::SessionOutput>(std::make_unique<FakeOutput>(log));
  }
  bool fail = false;
  std::map<uint64_t, std::shared_ptr<FakeOutputLog>> logs;  // the latest output per session
  std::map<uint64_t, uint16_t> ports;
};

// One client path as the engine sees it: its address, route and the packets it sends.
struct FakePath {
  uint8_t sender_id = 1;
  transport::SocketAddr addr = *transport::SocketAddr::parse("10.0.0.2:40000");
  std::shared_ptr<FakeRoute> route = std::make_shared<FakeRoute>();
  std::optional<uint64_t> conn_id;

  receiver::IncomingDatagram datagram(std::vector<uint8_t> wire) const {
    return receiver::IncomingDatagram{conn_id, Bytes(std::move(wire)), addr, route};
  }
};

transport::Packet make_packet(transport::PacketType type, uint8_t sender_id, uint32_t seq,
                              std::vector<uint8_t> payload, uint64_t timestamp_us = 0, uint16_t flags = 0);
// A 25-byte Handshake body (47 bytes with id_assign set), from the interface whose MAC is
// 02:00:00:00:00:<interface>.
std::vector<uint8_t> handshake_payload(uint64_t session_id, uint32_t jitter_buffer_ms = 2000,
                                       uint32_t min_jitter_buffer_ms = 50, uint16_t session_timeout_s = 0,
                                       bool id_assign = false, uint8_t interface = 1);
// A Data payload whose bytes name its sequence number ("pkt-<seq>").
std::vector<uint8_t> chunk_of(uint32_t seq);

// A receive engine on fake outputs, fed by fake paths of one session with time passed in.
struct EngineHarness {
  EngineHarness(uint64_t session_id, uint32_t jitter_buffer_ms);
  void handshake(const FakePath& p, uint64_t now) { handshake(p, now, jitter_buffer_ms); }
  void handshake(const FakePath& p, uint64_t now, uint32_t jb_ms);
  // A Data packet stamped `owd_us` before `now` (0: unstamped, no delay sample).
  void data(const FakePath& p, uint32_t seq, uint64_t now, uint64_t owd_us = 0);
  void session_end(const FakePath& p, uint64_t now);
  const FakeOutputLog& output() const { return *opener->logs.at(session_id); }

  uint64_t session_id;
  uint32_t jitter_buffer_ms;
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  receiver::ReceiverState state;
};

}  // namespace corvane::test
