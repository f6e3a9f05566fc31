/*
 * Keeps packets in a hash map keyed by sequence number, so storing, lookup and carrier updates go
 * straight to one entry, while carried_by and prune scan the whole map.
 */
#include "client/controller/packet_history.hpp"

#include <algorithm>
#include <utility>

namespace corvane::controller {

void PacketHistory::insert(uint32_t seq, Bytes payload, uint64_t enqueued_us, uint64_t now_us) {
  entries_[seq] = PacketHistoryEntry{std::move(payload), enqueued_us, now_us, {}, 0};
}

const PacketHistoryEntry* PacketHistory::find(uint32_t seq) const {
  const auto it = entries_.find(seq);
  // The pointer survives later inserts and rehashing, but not the prune that erases its entry.
  return it == entries_.end() ? nullptr : &it->second;
}

void PacketHistory::note_carrier(uint32_t seq, std::string_view path, uint64_t now_us) {
  const auto it = entries_.find(seq);
  if (it == entries_.end()) return;
  it->second.carrier.assign(path);
  it->second.carried_us = now_us;
}

std::vector<uint32_t> PacketHistory::carried_by(std::string_view path, uint64_t since_us) const {
  std::vector<std::pair<uint64_t, uint32_t>> found;
  for (const auto& [seq, e] : entries_)
    if (e.carried_us >= since_us && e.carrier == path) found.emplace_back(e.carried_us, seq);
  // The map has no useful order, so pairs sort by time taken, then by lower sequence number on a
  // tie.
  std::sort(found.begin(), found.end());
  std::vector<uint32_t> out;
  out.reserve(found.size());
  for (const auto& [at, seq] : found) out.push_back(seq);
  return out;
}

void PacketHistory::prune(uint64_t now_us) {
  std::erase_if(entries_, [&](const auto& kv) {
    // Without the test, the unsigned subtraction would wrap and erase a fresh entry.
    const uint64_t age = now_us > kv.second.inserted_us ? now_us - kv.second.inserted_us : 0;
    return age >= horizon_us_;
  });
}

}  // namespace corvane::controller
