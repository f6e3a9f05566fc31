#pragma once
// A DatagramTransport that keeps every datagram sent through it instead of sending it, and
// can be told to fail sends; for tests of the path's transmit loop.

#include <mutex>
#include <optional>
#include <vector>

#include "common/transport/datagram_transport.hpp"
#include "common/transport/packet.hpp"

namespace corvane::test {

class RecordingTransport final : public transport::DatagramTransport {
 public:
  Result<size_t, transport::TransportError> send_to(std::span<const uint8_t> d, const transport::SocketAddr&) override {
    std::lock_guard lock(mu_);
    if (fail_with_) return *fail_with_;
    sent_.emplace_back(d.begin(), d.end());
    return d.size();
  }
  Result<size_t, transport::TransportError> send_bytes(std::vector<uint8_t> d, const transport::SocketAddr& to) override {
    return send_to(d, to);
  }
  Result<transport::Received, transport::TransportError> recv_from(std::span<uint8_t>) override {
    return transport::TransportError::io(EAGAIN);
  }
  Result<transport::SocketAddr, transport::TransportError> local_addr() const override { return transport::SocketAddr(); }
  Status<transport::TransportError> set_ecn(bool) override { return Ok{}; }
  Status<transport::TransportError> set_read_timeout(std::optional<std::chrono::nanoseconds>) override { return Ok{}; }
  std::optional<double> rtt_ms() const override { return std::nullopt; }
  bool is_connected() const override { return true; }
  bool is_connectionless() const override { return true; }

  void fail_with(std::optional<transport::TransportError> e) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(e);
  }
  // Takes what was sent so far.
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
  std::optional<transport::TransportError> fail_with_;
};

}  // namespace corvane::test
