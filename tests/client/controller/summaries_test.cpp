/*
 * Compares balance and share texts with complete expected strings, so a changed space, separator
 * or decimal count fails. It also pins how fractional, negative, huge and not-a-number rates turn
 * into whole bits per second.
 */
#include "client/controller/summaries.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::summaries {
namespace CORVANE_TEST_FILE_ID {

TEST(DispatchSummary, BalanceTextsCountAndShareEachPath) {
  const std::vector<BalanceItem> items = {{"eth0", 600, "F"}, {"wlan0", 400, "A"}};
  const Balance b = format_balance(items, true);
  EXPECT_EQ(b.total, 1000u);
  EXPECT_EQ(b.full, 600u);
  EXPECT_EQ(b.adaptive, 400u);
  EXPECT_EQ(b.event,
            "dispatch balance: eth0[F]: 600 (60.0%), wlan0[A]: 400 (40.0%)  full_healthy=true adaptive_active=true "
            "total=1000 full=600 adaptive=400");
  EXPECT_EQ(b.session_line, "[DISPATCH] eth0[F]: 600 (60.0%)  wlan0[A]: 400 (40.0%)  total=1000");

  // Only FULL-tier traffic, over two paths.
  const std::vector<BalanceItem> full = {{"eth0", 2, "F"}, {"eth1", 1, "F"}};
  // Shares are rounded to one decimal: 2 of 3 gives 66.7%. With no "A" item the adaptive count
  // stays 0, but is still printed.
  const Balance f = format_balance(full, false);
  EXPECT_EQ(f.event,
            "dispatch balance: eth0[F]: 2 (66.7%), eth1[F]: 1 (33.3%)  full_healthy=false adaptive_active=false "
            "total=3 full=3 adaptive=0");
  EXPECT_EQ(f.session_line, "[DISPATCH] eth0[F]: 2 (66.7%)  eth1[F]: 1 (33.3%)  total=3");
}

TEST(DispatchSummary, SharesTextAndWholeRates) {
  // The rate 3000000.7 loses its fraction and a NaN rate prints as 0, while the path keeps its
  // entry.
  const std::vector<ShareItem> items = {{"wlan0", 4.5, 3'000'000.7, 0.75}, {"wwan0", 2.0, std::nan(""), 0.25}};
  EXPECT_EQ(format_shares(items, 1.0, true),
            "adaptive shares: wlan0: qscore=4.50 usable_bps=3000000 prob=75.0%, wwan0: qscore=2.00 usable_bps=0 "
            "prob=25.0%  cost_enabled=true");
  EXPECT_EQ(format_shares({}, 1.0, false), "");
  EXPECT_EQ(whole_bps(-5.0), 0u);
  EXPECT_EQ(whole_bps(std::nan("")), 0u);
  // Converting a double beyond the integer's range is undefined in C++, so the result must
  // saturate.
  EXPECT_EQ(whole_bps(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(whole_bps(12.9), 12u);
}

}  // namespace
}  // namespace corvane::summaries
