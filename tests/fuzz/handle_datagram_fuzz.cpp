// Drives the receive engine's datagram path with arbitrary datagrams: one admitted path in a
// session, then a sequence of datagrams, each followed by a periodic pass, then the final
// flush. Nothing may crash, read out of bounds, or grow beyond its bounds.
//
// Input: byte 0 picks the protection mode (0 none, 1 MAC, 2 AEAD); then records of a u16
// little-endian word and the datagram. The word's low 11 bits are the datagram's length; bit
// 15 asks for the datagram to be protected with the admitted path's keys, as its client
// would, so that the fuzzer also reaches what lies behind the checks; bit 14 reuses the
// previous AEAD counter.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/auth/protection.hpp"
#include "common/log.hpp"
#include "server/engine/admission.hpp"
#include "server/engine/receiver.hpp"

using namespace corvane;
using namespace corvane::receiver;

namespace {

class NullRoute final : public ReplyRoute {
 public:
  Status<std::string> send_bytes(std::span<const uint8_t> d) override {
    if (d.size() > 2048) __builtin_trap();  // every reply fits one datagram
    return Ok{};
  }
};

const auth::PskKey& psk() {
  static const auth::PskKey k(std::vector<uint8_t>(32, 0x5a));
  return k;
}

constexpr uint64_t kSession = 42;
constexpr uint8_t kPath = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  EngineSettings s;
  s.max_clients = 16;
  s.max_sessions = 4;
  s.feedback_interval_ms = 20;
  s.jitter_buffer_ms = 50;
  s.min_jitter_buffer_ms = 10;
  if (mode >= 1) s.fleet_key = psk();
  s.encryption_enabled = mode == 2;
  ReceiverState state(s);
  uint64_t now = 1'000'000;
  state.clock = [&now] { return now; };
  auto route = std::make_shared<NullRoute>();
  const auto addr = *transport::SocketAddr::parse("10.1.1.1:5000");

  AdmissionRequest req;
  req.fields = parse_handshake_fields({}, 50, 10, 1'000'000);
  req.fields.session_id = kSession;
  req.provisional_id = kPath;
  if (mode >= 1) req.psk = psk();
  req.src = addr;
  req.route = route;
  admit_handshake(state, req, now);
  const auto mac_key = auth::derive_data_mac_key(psk(), kSession, kPath);
  const auto aead_key = auth::derive_data_aead_key(psk(), kSession, kPath, s.cipher);
  uint64_t counter = 0;

  size_t at = 1;
  while (at + 2 <= size) {
    const uint16_t word = uint16_t(data[at] | (data[at + 1] << 8));
    at += 2;
    const size_t len = std::min<size_t>(word & 0x7ff, size - at);
    std::vector<uint8_t> wire(data + at, data + at + len);
    at += len;
    if ((word & 0x8000) != 0 && mode != 0) {
      if (auto p = transport::decode_packet(wire); p && auth::is_protected_type(p->packet_type)) {
        if (mode == 1) {
          wire = auth::encode_packet_mac(*p, &mac_key);
        } else {
          if ((word & 0x4000) == 0 || counter == 0) ++counter;
          wire = auth::encode_packet_sealed(*p, aead_key, counter - 1);
        }
      }
    }
    handle_datagram(state, IncomingDatagram{std::nullopt, Bytes(std::move(wire)), addr, route}, now);
    now += 3000 + (word & 0x0fff);
    periodic_pass(state, now);
    if (state.senders.size() > s.max_clients || state.sessions.size() > s.max_sessions) __builtin_trap();
  }
  flush_all_sessions(state);
  return 0;
}
