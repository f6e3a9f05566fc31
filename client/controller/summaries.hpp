#pragma once
// The texts of the dispatch loop's periodic reports: how many packets each path took in the
// last interval ("dispatch balance" and the "[DISPATCH]" session-log line) and the adaptive
// shares dispatch would use now. Pure formatting.

#include <cstdint>
#include <span>
#include <string>

namespace corvane::summaries {

// One path's count of one table: "F" for FULL-tier copies, "A" for adaptive ones.
struct BalanceItem {
  std::string name;  // the friendly name, or the interface name of a path gone since
  uint64_t count = 0;
  const char* label = "F";
};

struct Balance {
  uint64_t full = 0, adaptive = 0, total = 0;
  std::string event;         // the INFO message
  std::string session_line;  // the "[DISPATCH]" line
};

// `items`: every FULL-tier item first, then the adaptive ones.
Balance format_balance(std::span<const BalanceItem> items, bool full_healthy);

struct ShareItem {
  std::string name;
  double quality_score = 0.0;
  double usable_bps = 0.0;
  double share = 0.0;
};

// "adaptive shares: ..." for the items (each share over `sum`); empty when there are none.
std::string format_shares(std::span<const ShareItem> items, double sum, bool cost_enabled);

// A usable rate as a whole number of bit/s: NaN and negatives give 0, too large saturates.
uint64_t whole_bps(double bps) noexcept;

}  // namespace corvane::summaries
