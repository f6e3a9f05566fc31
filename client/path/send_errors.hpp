#pragma once
// Accounting of a path's failed sends: sorts each failure into fatal (the path's network is
// down), would-block (the socket buffer is full) or other, counts it, and hands the lost
// packet's sequence number back to the controller for a resend.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/channel.hpp"
#include "common/transport/datagram_transport.hpp"

namespace corvane::sender {

// Owned by the transmit loop; copied into PathStats after every burst.
struct SendErrorCounters {
  uint64_t fatal = 0;
  uint64_t wouldblock = 0;
  uint64_t other = 0;
  uint64_t retransmit_requests_lost = 0;   // the retransmit request channel was closed
  uint64_t local_nacks_fired = 0;          // retransmission requests queued for failed sends
  uint32_t wouldblock_since_feedback = 0;  // consumed (and reset) at every feedback; saturating
  bool fatal_logged = false;
};

enum class SendErrorClass { Fatal, WouldBlock, Other };

SendErrorClass classify_send_error(const transport::TransportError& e) noexcept;

// Counts one failed send. With request_retransmit, a fatal or other failure queues `seq` on
// the retransmit request channel without blocking.
void record_send_error(const transport::TransportError& e, bool request_retransmit, uint32_t seq, uint8_t sender_id,
                       std::string_view iface, channel::Sender<uint32_t>& retransmit_tx,
                       std::atomic<uint32_t>& fatal_send_errors, SendErrorCounters& counters);

}  // namespace corvane::sender
