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
#include <string>
#include <vector>

#include "common/transport/payloads.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::receiver {

inline constexpr size_t kMaxPending = 1024;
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
  // Stores the challenge under its key, replacing one with the same key. When the table or
  // the source's share is full, an older entry makes room: the source's own oldest when it
  // holds kMaxPerIp, else the oldest of the source that holds the most. So a flood crowds
  // out mostly its own entries, and a real client with one pending challenge is the last
  // to lose it.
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
    PendingChallenge value;
  };
  void erase(std::map<std::string, Entry>::iterator it);
  void evict_oldest_of(const std::string& ip);

  std::map<std::string, Entry> entries_;  // by encoded ChallengeKey
  std::map<std::string, size_t> per_ip_;
};

}  // namespace corvane::receiver
