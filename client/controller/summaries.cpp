#include "client/controller/summaries.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::summaries {

uint64_t whole_bps(double bps) noexcept {
  if (!(bps > 0.0)) return 0;
  if (bps >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(bps);
}

Balance format_balance(std::span<const BalanceItem> items, bool full_healthy) {
  Balance b;
  for (const BalanceItem& i : items) (std::string_view(i.label) == "F" ? b.full : b.adaptive) += i.count;
  b.total = b.full + b.adaptive;
  std::string event_items, line_items;
  for (const BalanceItem& i : items) {
    const double pct = b.total == 0 ? 0.0 : double(i.count) / double(b.total) * 100.0;
    const std::string one = fmt::format("{}[{}]: {} ({:.1f}%)", i.name, i.label, i.count, pct);
    event_items += (event_items.empty() ? "" : ", ") + one;
    line_items += (line_items.empty() ? "" : "  ") + one;
  }
  b.event = fmt::format("dispatch balance: {}  full_healthy={} adaptive_active={} total={} full={} adaptive={}",
                        event_items, full_healthy, b.adaptive != 0, b.total, b.full, b.adaptive);
  b.session_line = fmt::format("[DISPATCH] {}  total={}", line_items, b.total);
  return b;
}

std::string format_shares(std::span<const ShareItem> items, double sum, bool cost_enabled) {
  if (items.empty()) return "";
  std::string list;
  for (const ShareItem& i : items)
    list += fmt::format("{}{}: qscore={:.2f} usable_bps={} prob={:.1f}%", list.empty() ? "" : ", ", i.name,
                        i.quality_score, whole_bps(i.usable_bps), i.share / sum * 100.0);
  return fmt::format("adaptive shares: {}  cost_enabled={}", list, cost_enabled);
}

}  // namespace corvane::summaries
