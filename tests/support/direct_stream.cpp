#include "tests/support/direct_stream.hpp"

#include <chrono>
#include <thread>

#include "common/bytes.hpp"
#include "common/transport/clock.hpp"

namespace corvane::test {

using namespace std::chrono_literals;

DirectStream::DirectStream(std::vector<std::vector<uint8_t>> chunks)
    : chunks_(std::move(chunks)), taken_in_(chunks_.size(), 0) {}

channel::Sender<uint32_t> DirectStream::resend_channel() {
  auto [tx, rx] = channel::bounded<uint32_t>(sender::kRetransmitChannelCapacity);
  requests_.push_back(std::move(rx));
  return std::move(tx);
}

void DirectStream::send(sender::SenderHandle& path, size_t i) {
  sender::TxPacket p;
  p.seq = uint32_t(i);
  p.enqueued_us = transport::now_us();
  taken_in_[i] = p.enqueued_us;
  p.payload = Bytes(chunks_[i]);
  while (path.packet_tx->try_send(p) != channel::SendStatus::Ok) std::this_thread::sleep_for(1ms);
  // A short pause every 16 chunks keeps the burst within what loopback's buffers hold.
  if (i % 16 == 15) std::this_thread::sleep_for(2ms);
}

void DirectStream::serve_resends() {
  for (auto& rx : requests_)
    for (auto r = rx.try_recv(); r; r = rx.try_recv()) {
      if (!resend_on_ || *r >= chunks_.size() || taken_in_[*r] == 0) continue;
      sender::TxPacket p;
      p.seq = *r;
      p.enqueued_us = transport::now_us();
      p.taken_in_us = taken_in_[*r];
      p.retransmit = 1;
      p.payload = Bytes(chunks_[*r]);
      (void)resend_on_->packet_tx->try_send(p);
    }
}

}  // namespace corvane::test
