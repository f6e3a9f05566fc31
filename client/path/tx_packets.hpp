#pragma once
// The wire form of everything a path's transmit loop sends: header values per packet kind,
// the per-path counter, offset timestamps, and protection with the path's data keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "client/path/path_params.hpp"
#include "client/shared/path_shared.hpp"
#include "common/auth/keys.hpp"
#include "common/bytes.hpp"

namespace corvane::sender {

struct PathKeys {
  std::optional<auth::DataMacKey> mac;
  std::optional<auth::DataAeadKey> aead;
};

// Both keys need a handshake key; the AEAD key also needs encryption on.
PathKeys derive_path_keys(const auth::PskKey* psk, uint64_t session_id, uint8_t sender_id, bool with_aead,
                          auth::DataCipher cipher);

// With `on`: sets FLAG_PATH_SEQ, returns the counter (u16 LE) followed by the payload and
// advances the counter (wrapping). Otherwise the payload unchanged.
Bytes prepend_path_counter(const Bytes& payload, uint16_t& flags, uint16_t& counter, bool on);

class PacketBuilder {
 public:
  PacketBuilder(uint8_t sender_id, bool enable_ecn, bool path_counter, PathKeys keys,
                std::shared_ptr<AeadCounters> aead_counters, ClockOffset clock_offset);

  // Data, or Retransmit when p.retransmit is set: ECN byte, path counter, protection.
  std::vector<uint8_t> data(const TxPacket& p);
  // Fec or FecSwV2 by p.repair_kind, protected.
  std::vector<uint8_t> repair(const TxPacket& p);
  // Dummy with the filler's payload; never protected.
  std::vector<uint8_t> filler(const TxPacket& p);
  std::vector<uint8_t> probe_fill(uint64_t now_us);
  std::vector<uint8_t> rtt_ping(uint32_t seq, uint64_t now_us);
  std::vector<uint8_t> time_sync(uint32_t seq, uint64_t now_us);
  std::vector<uint8_t> drain_keepalive(uint64_t now_us);
  std::vector<uint8_t> session_end(uint64_t now_us);
  std::vector<uint8_t> end_of_stream_fec(const Bytes& payload, uint64_t now_us);

  // The path took a server-assigned sender_id: new header byte, keys for it.
  void adopt(uint8_t sender_id, PathKeys keys);
  uint8_t sender_id() const noexcept { return sender_id_; }
  uint16_t path_counter() const noexcept { return path_counter_; }
  // Server time of a packet taken in at enqueued_us; 0 before the first completed time sync.
  uint64_t offset_time(uint64_t enqueued_us) const noexcept;

 private:
  std::vector<uint8_t> protect(const transport::Packet& p);
  transport::Packet plain(transport::PacketType t, uint32_t seq, uint64_t ts) const;

  uint8_t sender_id_;
  uint16_t ecn_flags_;
  bool path_counter_on_;
  uint16_t path_counter_ = 0;
  PathKeys keys_;
  std::shared_ptr<AeadCounters> aead_counters_;
  ClockOffset clock_offset_;
};

}  // namespace corvane::sender
