#pragma once
// The numbered datagrams of the lab's scenarios: whole TS packets (sync byte 0x47, one PID,
// continuity counter running) whose first payload carries a mark, the datagram's sequence
// number and its send time on the host's monotonic clock, and whose every other payload byte
// is a function of the sequence number and its offset. corvane_lab_stream's generator and the
// input module's stand-in make them; the lab's sink checks them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lab_stream {

constexpr size_t kTs = 188;
constexpr uint32_t kMark = 0x43565354;  // "CVST"
constexpr uint16_t kPid = 0x100;
constexpr size_t kStampAt = 4;          // after the first TS header
constexpr size_t kStampBytes = 16;      // mark, seq, send time

// Payload byte at offset `at` of datagram `seq` (outside the TS headers and the stamp).
inline uint8_t fill(uint32_t seq, size_t at) { return uint8_t((seq * 2654435761u + uint32_t(at) * 40503u) >> 13); }

inline bool is_header(size_t at) { return at % kTs < 4; }
inline bool is_stamp(size_t at) { return at >= kStampAt && at < kStampAt + kStampBytes; }

// Datagram `seq` into `d` (its size a multiple of 188); `cc` is the running continuity counter.
inline void build(std::vector<uint8_t>& d, uint32_t seq, uint64_t sent_ns, uint8_t& cc) {
  for (size_t at = 0; at < d.size(); ++at) d[at] = fill(seq, at);
  for (size_t p = 0; p < d.size(); p += kTs) {
    d[p] = 0x47;
    d[p + 1] = uint8_t((p == 0 ? 0x40 : 0x00) | (kPid >> 8));  // payload unit start on the first
    d[p + 2] = uint8_t(kPid & 0xff);
    d[p + 3] = uint8_t(0x10 | (cc++ & 0x0f));                 // payload only
  }
  std::memcpy(d.data() + kStampAt, &kMark, 4);
  std::memcpy(d.data() + kStampAt + 4, &seq, 4);
  std::memcpy(d.data() + kStampAt + 8, &sent_ns, 8);
}

// Whether `d` is an undamaged datagram; its number and send time (0 when no mark was found).
inline bool check(const uint8_t* d, size_t n, uint32_t& seq, uint64_t& sent_ns) {
  seq = 0;
  sent_ns = 0;
  if (n < kStampAt + kStampBytes) return false;
  uint32_t mark = 0;
  std::memcpy(&mark, d + kStampAt, 4);
  if (mark != kMark) return false;
  std::memcpy(&seq, d + kStampAt + 4, 4);
  std::memcpy(&sent_ns, d + kStampAt + 8, 8);
  if (n % kTs != 0) return false;
  for (size_t at = 0; at < n; ++at) {
    if (at % kTs == 0) {
      if (d[at] != 0x47) return false;
    } else if (!is_header(at) && !is_stamp(at) && d[at] != fill(seq, at)) {
      return false;
    }
  }
  return true;
}

}  // namespace lab_stream
