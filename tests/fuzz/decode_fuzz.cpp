// Feeds arbitrary datagrams to the decoder, the protection checks and every payload reader.
// Nothing may crash, read out of bounds or allocate from a length it read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/auth/protection.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"

using namespace corvane;

namespace {
const auth::PskKey& psk() {
  static const auth::PskKey k(std::vector<uint8_t>(16, 0x42));
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto mac = auth::derive_data_mac_key(psk(), 1, 1);
  static const auto aes = auth::derive_data_aead_key(psk(), 1, 1, auth::DataCipher::Aes256Gcm);
  static const auto chacha = auth::derive_data_aead_key(psk(), 1, 1, auth::DataCipher::ChaCha20Poly1305);
  const std::span<const uint8_t> d(data, size);

  auto p = transport::decode_packet(d);
  if (!p) return 0;
  if (p->flags & transport::FLAG_MAC) (void)auth::verify_mac(mac, d);
  if (p->flags & transport::FLAG_ENCRYPTED) {
    (void)auth::sealed_counter(d);
    (void)auth::open_sealed(aes, d);
    (void)auth::open_sealed(chacha, d);
  }
  const auto& pl = p->payload;
  (void)transport::split_path_seq(pl, p->flags);
  (void)transport::decode_feedback(pl);
  (void)transport::decode_nack(pl);
  (void)transport::decode_congestion_state(pl);
  (void)transport::decode_fec_sw_v2(pl);
  (void)transport::decode_handshake_ack(pl);
  (void)transport::decode_handshake_reject(pl);
  (void)transport::decode_handshake_challenge(pl);
  (void)transport::decode_handshake_auth(pl);
  (void)transport::decode_time_sync_ack(pl);
  (void)transport::decode_rtt_ack(pl);
  return 0;
}
