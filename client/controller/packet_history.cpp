#include "client/controller/packet_history.hpp"

#include <utility>

namespace corvane::controller {

void PacketHistory::insert(uint32_t seq, Bytes payload, uint64_t enqueued_us, uint64_t now_us) {
  entries_[seq] = PacketHistoryEntry{std::move(payload), enqueued_us, now_us};
}

const PacketHistoryEntry* PacketHistory::find(uint32_t seq) const {
  const auto it = entries_.find(seq);
  return it == entries_.end() ? nullptr : &it->second;
}

void PacketHistory::prune(uint64_t now_us) {
  std::erase_if(entries_, [&](const auto& kv) {
    const uint64_t age = now_us > kv.second.inserted_us ? now_us - kv.second.inserted_us : 0;
    return age >= horizon_us_;
  });
}

}  // namespace corvane::controller
