#pragma once
// A DatagramTransport that keeps every datagram sent through it instead of sending it, and
// can be told to fail sends; for tests of the path's transmit loop.

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/transport/datagram_transport.hpp"
#include "common/transport/packet.hpp"

namespace corvane::test {

class RecordingTransport final : public transport::DatagramTransport {
 public:
  Result<size_t, transport::TransportError> send_to(std::span<const uint8_t> d, const transport::SocketAddr&) override {
    std::lock_guard lock(mu_);
    runs_.push_back(1);
    return record(d);
  }
  void send_many(std::span<const std::span<const uint8_t>> datagrams, const transport::SocketAddr&,
                 std::vector<Result<size_t, transport::TransportError>>& results) override {
    std::lock_guard lock(mu_);
    runs_.push_back(datagrams.size());
    results.clear();
    for (const auto& d : datagrams) results.push_back(record(d));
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
  // The `n`th datagram from now (0: the next) fails with `e`; the others go through.
  void fail_one(size_t n, transport::TransportError e) {
    std::lock_guard lock(mu_);
    fail_one_ = std::pair{offered_ + n, std::move(e)};
  }
  // How many datagrams each send call carried (send_to: 1), since the last call.
  std::vector<size_t> take_runs() {
    std::lock_guard lock(mu_);
    return std::exchange(runs_, {});
  }
  // Takes what was sent so far.
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  Result<size_t, transport::TransportError> record(std::span<const uint8_t> d) {
    const size_t index = offered_++;
    if (fail_with_) return *fail_with_;
    if (fail_one_ && fail_one_->first == index) return fail_one_->second;
    sent_.emplace_back(d.begin(), d.end());
    return d.size();
  }

  std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<size_t> runs_;
  size_t offered_ = 0;
  std::optional<transport::TransportError> fail_with_;
  std::optional<std::pair<size_t, transport::TransportError>> fail_one_;
};

}  // namespace corvane::test
