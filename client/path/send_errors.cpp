#include "client/path/send_errors.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace corvane::sender {
namespace {
constexpr std::string_view kTarget = "corvane_client::sender";
}

SendErrorClass classify_send_error(const transport::TransportError& e) noexcept {
  using K = transport::TransportError::Kind;
  if (e.kind == K::ConnectionClosed) return SendErrorClass::Fatal;
  if (e.kind != K::Io) return SendErrorClass::Other;
  if (e.is_would_block()) return SendErrorClass::WouldBlock;
  switch (e.os_error) {
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH: return SendErrorClass::Fatal;
    case EAGAIN: return SendErrorClass::WouldBlock;
    default: return SendErrorClass::Other;
  }
}

void record_send_error(const transport::TransportError& e, bool request_retransmit, uint32_t seq, uint8_t sender_id,
                       std::string_view iface, channel::Sender<uint32_t>& retransmit_tx,
                       std::atomic<uint32_t>& fatal_send_errors, SendErrorCounters& counters) {
  switch (classify_send_error(e)) {
    case SendErrorClass::WouldBlock:
      // The packet simply was not sent; the congestion controller hears of it instead.
      ++counters.wouldblock;
      if (counters.wouldblock_since_feedback != UINT32_MAX) ++counters.wouldblock_since_feedback;
      return;
    case SendErrorClass::Fatal:
      ++counters.fatal;
      fatal_send_errors.fetch_add(1);
      if (!counters.fatal_logged) {
        counters.fatal_logged = true;
        LOG_WARN(kTarget, fmt::format("fatal send error (path down): {}", e.to_string()),
                 {{"sender_id", sender_id}, {"interface", iface}});
      }
      break;
    case SendErrorClass::Other: ++counters.other; break;
  }
  if (!request_retransmit) return;
  switch (retransmit_tx.try_send(seq)) {
    case channel::SendStatus::Ok: ++counters.local_nacks_fired; break;
    case channel::SendStatus::Disconnected: ++counters.retransmit_requests_lost; break;
    default: break;  // a full channel loses the request, as the server's own requests are
  }
}

}  // namespace corvane::sender
