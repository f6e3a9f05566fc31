#pragma once
// The per-path sliding-window encoder. It keeps the most recent chunks a path sent and,
// every few chunks (one repair per 100 / redundancy_pct chunks, rounded), returns one repair
// symbol: a random GF(2^8) combination of every chunk in the window. The coefficients come
// from a seed the repair carries, so the receiver can solve for whatever chunks it lost.
//
// Pure state machine: no clock, no I/O; one transmit thread owns it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/fec_sw/coefficients.hpp"
#include "common/fec_sw/repair.hpp"
#include "common/fec_sw/symbol.hpp"

namespace corvane::fec_sw {

class WindowEncoder {
 public:
  // A repair lists every window entry (4 bytes each) and must still fit one datagram in the
  // largest protected form (AEAD): 18 + 24 + 9 + 4 * 223 + 1104 = 2047 bytes of the 2048 a
  // receiver reads. Larger configured windows are cut to this.
  static constexpr size_t kMaxWindow = 223;

  // A window of window_size entries (0 acts as 1, above kMaxWindow as kMaxWindow), seeds
  // drawn from a generator seeded with 32 bytes of the system random source.
  static WindowEncoder new_window(size_t window_size, uint8_t redundancy_pct);
  // The same with the seed generator's state given (tests, reproducible runs).
  WindowEncoder(size_t window_size, uint8_t redundancy_pct, const Xoshiro256pp::State& rng_state);

  WindowEncoder(WindowEncoder&&) noexcept = default;
  WindowEncoder& operator=(WindowEncoder&&) noexcept = default;

  // Adds the chunk sent under seq (the newest entry, evicting the oldest when the window is
  // full) and returns a repair when one is due. A chunk longer than kMaxChunkLen cannot be
  // framed; it is left out of the window (the input side never cuts such chunks) and logged.
  std::optional<SwRepair> push(uint32_t seq, std::span<const uint8_t> chunk);

  // Takes effect from the next push.
  void set_redundancy_pct(uint8_t pct) noexcept { redundancy_pct_ = pct; }
  uint8_t redundancy_pct() const noexcept { return redundancy_pct_; }

  size_t window_capacity() const noexcept { return ring_.size(); }
  size_t window_len() const noexcept { return count_; }
  uint32_t since_repair() const noexcept { return since_repair_; }
  uint32_t repair_index() const noexcept { return repair_index_; }
  uint64_t oversize_chunks() const noexcept { return oversize_chunks_; }

  // Chunks per repair at a percentage: 100 / pct rounded half up, at least 1; 0 = never.
  static uint32_t repair_interval(uint8_t pct) noexcept;

 private:
  struct Entry {
    uint32_t seq = 0;
    uint16_t used = 0;                // prefix + chunk bytes; the rest of the symbol is zero
    std::unique_ptr<Symbol> symbol;   // allocated on first use, then reused as the window slides
  };

  SwRepair build_repair(uint32_t seed) const;

  std::vector<Entry> ring_;
  size_t head_ = 0;   // index of the oldest entry
  size_t count_ = 0;
  Xoshiro256pp rng_;
  uint32_t since_repair_ = 0;
  uint32_t repair_index_ = 0;
  uint8_t redundancy_pct_ = 0;
  uint64_t oversize_chunks_ = 0;
};

}  // namespace corvane::fec_sw
