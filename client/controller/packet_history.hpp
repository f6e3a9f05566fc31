#pragma once
// The dispatch loop's packet history: every input packet by sequence number, kept for
// retransmission for at least the history horizon (3 x the jitter buffer). Time is an
// argument; the loop prunes every 500 ms.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"

namespace corvane::controller {

struct PacketHistoryEntry {
  Bytes payload;              // shared with the queued copies
  uint64_t enqueued_us = 0;   // the packet's enqueue time
  uint64_t inserted_us = 0;   // when the loop stored it
  // The path that took the packet's latest copy (empty: none took it) and when: a resend
  // goes elsewhere when it can, and a path that stops answering has its copies sent again.
  std::string carrier;
  uint64_t carried_us = 0;
};

class PacketHistory {
 public:
  explicit PacketHistory(uint64_t horizon_us) : horizon_us_(horizon_us) {}

  // A sequence number that is present is replaced (its old payload released).
  void insert(uint32_t seq, Bytes payload, uint64_t enqueued_us, uint64_t now_us);
  const PacketHistoryEntry* find(uint32_t seq) const;
  // Records that `path` took a copy of `seq` at `now_us` (nothing when `seq` is not held).
  void note_carrier(uint32_t seq, std::string_view path, uint64_t now_us);
  // The packets whose latest copy `path` took at or after `since_us`, in the order taken.
  std::vector<uint32_t> carried_by(std::string_view path, uint64_t since_us) const;
  // Removes the entries at least the horizon old (an insertion time ahead of now is age 0).
  void prune(uint64_t now_us);

  size_t size() const noexcept { return entries_.size(); }
  uint64_t horizon_us() const noexcept { return horizon_us_; }

 private:
  uint64_t horizon_us_;
  std::unordered_map<uint32_t, PacketHistoryEntry> entries_;
};

}  // namespace corvane::controller
