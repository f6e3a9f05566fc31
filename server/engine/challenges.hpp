#pragma once
// The pending handshake challenges: handshakes that got a HandshakeChallenge and wait for
// their HandshakeAuth, keyed by their origin (QUIC connection, peer address, provisional
// sender_id). Bounded, so that a flood of Handshakes from spoofed or many sources cannot
// grow it: at most kMaxPending entries in all and kMaxPerIp per source IP address. Time is
// passed in; no I/O.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/transport/payloads.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::receiver {

inline constexpr size_t kMaxPending = 16384;
inline constexpr size_t kMaxPerIp = 16;
inline constexpr uint64_t kChallengeLifetimeUs = 5'000'000;

struct ChallengeKey {
  std::optional<uint64_t> conn_id;
  transport::SocketAddr src;
  uint8_t provisional_id = 0;
};

struct PendingChallenge {
  std::vector<uint8_t> handshake;  // the Handshake payload as received, sub-kind included
  transport::Nonce nonce{};
  uint64_t issued_us = 0;
};

class PendingChallenges {
 public:
  // Stores the challenge under its key as the newest entry, replacing one with the same key.
  // When the source holds kMaxPerIp entries its own oldest makes room; otherwise, when the
  // table is full, the oldest entry of the whole table does. Never by address order: under a
  // flood from many addresses a genuine challenge lives as long as the table takes to turn
  // over, whatever its address.
  void insert(const ChallengeKey& key, PendingChallenge value);
  // Removes and returns the entry with that key.
  std::optional<PendingChallenge> take(const ChallengeKey& key);
  // Removes every entry whose age has reached the lifetime.
  void expire(uint64_t now_us);

  size_t size() const noexcept { return entries_.size(); }
  size_t count_for_ip(const transport::SocketAddr& src) const;

 private:
  struct Entry {
    std::string ip;  // the source IP as bytes, for the per-IP share
    uint64_t order = 0;  // insertion order, unique
    PendingChallenge value;
  };
  using Entries = std::unordered_map<std::string, Entry>;
  void erase(Entries::iterator it);

  Entries entries_;                                      // by encoded ChallengeKey
  std::map<uint64_t, std::string> by_age_;               // insertion order -> key
  std::unordered_map<std::string, std::set<uint64_t>> per_ip_;  // IP -> insertion orders
  uint64_t next_order_ = 0;
};

}  // namespace corvane::receiver
