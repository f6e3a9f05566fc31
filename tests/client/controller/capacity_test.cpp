// What the paths carry against what the stream needs, and how far the FEC gives way.
#include "client/controller/capacity.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::capacity {
namespace CORVANE_TEST_FILE_ID {

TEST(Capacity, PathBandwidthIsWhatItCarriedWhenBelowItsRate) {
  EXPECT_EQ(path_bandwidth_bps(10'000'000, 0), 10'000'000u);          // nothing measured yet
  EXPECT_EQ(path_bandwidth_bps(10'000'000, 5'900'000), 5'900'000u);   // held above its link
  EXPECT_EQ(path_bandwidth_bps(6'000'000, 6'300'000), 6'000'000u);
}

// When the adaptive paths cannot carry the stream with its FEC, every path's FEC share is
// lowered in the same proportion to what the capacity leaves over the stream, down to none,
// and comes back as the capacity does. (10 Mbit/s with 10-20 % FEC over two 6 Mbit/s links
// queued the stream for seconds.)
TEST(Capacity, FecSharesShrinkInProportionWhenThePathsCannotCarryThem) {
  const struct {
    const char* what;
    std::vector<PathLoad> paths;
    double stream;
    double fec_share;
    uint32_t scale;
  } cases[] = {
      {"room for stream and FEC", {{7e6, 5e6, 0.2}, {7e6, 5e6, 0.2}}, 10e6, 0.2, 1000},
      {"exactly enough", {{6e6, 5e6, 0.2}, {6e6, 5e6, 0.2}}, 10e6, 0.2, 1000},
      {"half the FEC fits", {{5.5e6, 5e6, 0.2}, {5.5e6, 5e6, 0.2}}, 10e6, 0.2, 500},
      {"none fits", {{4.5e6, 5e6, 0.2}, {4.5e6, 5e6, 0.2}}, 10e6, 0.2, 0},
      {"the stream alone does not fit", {{3e6, 5e6, 0.1}}, 10e6, 0.1, 0},
      // The stream's FEC share is the paths' own, weighted by their usable rates.
      {"shares weighted by usable rate", {{6e6, 3e6, 0.3}, {5e6, 1e6, 0.1}}, 10e6, 0.25, 400},
      {"no FEC wanted", {{3e6, 5e6, 0.0}}, 10e6, 0.0, 1000},
      {"no usable rate: a plain mean", {{5e6, 0.0, 0.1}, {5.4e6, 0.0, 0.3}}, 10e6, 0.2, 200},
      {"no stream", {{3e6, 5e6, 0.2}}, 0.0, 0.2, 1000},
      {"no path", {}, 10e6, 0.0, 1000},
  };
  for (const auto& c : cases) {
    const StreamFit fit = fit_stream(c.paths, c.stream);
    EXPECT_NEAR(fit.fec_share, c.fec_share, 1e-12) << c.what;
    EXPECT_EQ(fit.fec_scale_permille, c.scale) << c.what;
    EXPECT_NEAR(fit.need_bps(), c.stream * (1.0 + c.fec_share), 1e-6) << c.what;
  }
  // Capacity that is not a number, or negative, counts for nothing.
  const std::vector<PathLoad> odd = {{std::nan(""), 1e6, 0.1}, {-5e6, 1e6, 0.1}, {10e6, 1e6, 0.1}};
  EXPECT_EQ(fit_stream(odd, 10e6).capacity_bps, 10e6);
  EXPECT_TRUE(fit_stream(odd, 10e6).short_of_capacity());
}

// A path without retransmission keeps the FEC its own loss asks for: the scale is what the
// capacity leaves over the stream and those floors, as a part of the FEC above them. When
// not even the floors fit they stay all the same (each is that path's only repair).
TEST(Capacity, FecThatALossyPathCannotDoWithoutGivesWayLast) {
  const struct {
    const char* what;
    std::vector<PathLoad> paths;
    uint32_t scale;
    double effective_need;
  } cases[] = {
      {"room for all", {{6.5e6, 5e6, 0.2, 0.03}, {6.5e6, 5e6, 0.2, 0.03}}, 1000, 12e6},
      {"the floors and half the rest", {{5.5755e6, 5e6, 0.2, 0.03}, {5.5755e6, 5e6, 0.2, 0.03}}, 500, 11.15e6},
      {"the floors only", {{5.15e6, 5e6, 0.2, 0.03}, {5.15e6, 5e6, 0.2, 0.03}}, 0, 10.3e6},
      {"not even the floors fit: they stay", {{4e6, 5e6, 0.2, 0.03}, {4e6, 5e6, 0.2, 0.03}}, 0, 10.3e6},
      {"a floor above the share counts as the share", {{4e6, 5e6, 0.02, 0.05}, {4e6, 5e6, 0.02, 0.05}}, 1000, 10.2e6},
  };
  for (const auto& c : cases) {
    const StreamFit fit = fit_stream(c.paths, 10e6);
    EXPECT_EQ(fit.fec_scale_permille, c.scale) << c.what;
    EXPECT_NEAR(fit.effective_need_bps(), c.effective_need, 2e3) << c.what;
  }
}

// The paths' rates count packets of 1104 bytes' worth of pacing each, whatever their size:
// a stream of 940-byte datagrams takes 1104/940 of its bit rate in those units, and the
// paths' rates give that much less of it.
TEST(Capacity, StreamBitsAndPacingUnits) {
  StreamUnits u;
  EXPECT_DOUBLE_EQ(u.to_units(10e6), 10e6);  // nothing seen yet: taken as is
  for (int i = 0; i < 1000; ++i) u.add(940);
  EXPECT_NEAR(u.to_units(10e6), 10e6 * 1104.0 / 940.0, 1.0);
  EXPECT_NEAR(u.to_stream(6.84e6), 6.84e6 * 940.0 / 1104.0, 1.0);
  // A mix follows its average size; one odd packet barely moves it.
  StreamUnits mix;
  for (int i = 0; i < 2000; ++i) mix.add(i % 2 ? 1316 : 376);
  EXPECT_NEAR(mix.to_units(8.0 * 846.0), 8832.0, 30.0);
  const double before = mix.units_per_bit();
  mix.add(65535);
  EXPECT_NEAR(mix.units_per_bit(), before, before * 0.25);
}

// The input's rate on a fake clock: 1000-byte chunks at even spacing from each span's start
// to its end (the rates are chosen so that the spacing is whole microseconds), asked at the
// end of the last span or later.
TEST(Capacity, TheInputsRateIsItsHighestWholeSecondOfTheLastFive) {
  struct Span {
    uint64_t from_ms, to_ms;
    uint64_t bps;
  };
  const struct {
    const char* what;
    std::vector<Span> spans;
    uint64_t asked_ms;
    uint64_t expect;
    std::optional<uint64_t> running_ms;  // since the first chunk of the input's latest start
  } cases[] = {
      {"nothing yet", {}, 500, 0, std::nullopt},
      // 63 chunks in 504 ms.
      {"its first second: what it brought since its first chunk", {{0, 504, 1'000'000}}, 504, 1'000'000, 504},
      {"its first chunks count over 100 ms at least", {{0, 40, 1'000'000}}, 40, 400'000, 40},
      {"a steady 1 Mbit/s", {{0, 10'000, 1'000'000}}, 10'000, 1'000'000, 10'000},
      // A large picture every few seconds is the stream's need, not its mean.
      {"the peak second of a bursty source", {{0, 1000, 512'000}, {1000, 2000, 3'200'000}, {2000, 6000, 512'000}},
       6000, 3'200'000, 6000},
      {"a peak over five seconds gone", {{0, 1000, 3'200'000}, {1000, 8000, 512'000}}, 8000, 512'000, 8000},
      {"a source that stopped", {{0, 3000, 1'000'000}}, 9000, 0, std::nullopt},
      {"a short pause keeps the peak", {{0, 3000, 1'000'000}, {6000, 6200, 4'000'000}}, 6200, 1'000'000, 6200},
      {"after a long pause it counts from its first chunk again", {{0, 2000, 1'000'000}, {9000, 9500, 4'000'000}},
       9500, 4'000'000, 500},
  };
  constexpr uint64_t kT0 = 1'000'000'000;
  for (const auto& c : cases) {
    InputRate r;
    for (const Span& sp : c.spans) {
      const uint64_t gap_us = 8'000'000'000ULL / sp.bps;
      for (uint64_t t = sp.from_ms * 1000; t < sp.to_ms * 1000; t += gap_us) r.add(kT0 + t, 1000);
    }
    EXPECT_EQ(r.bps(kT0 + c.asked_ms * 1000), c.expect) << c.what;
    const auto running = r.running_us(kT0 + c.asked_ms * 1000);
    ASSERT_EQ(running.has_value(), c.running_ms.has_value()) << c.what;
    if (running) {
      EXPECT_EQ(*running, *c.running_ms * 1000) << c.what;
    }
  }
}

// At the input's start the quality factors move toward their mean, and weigh in fully after
// the ramp; a path with a factor of 0 never gains a share from it.
TEST(Capacity, QualityFactorsWeighInOverTheInputsStart) {
  const struct {
    const char* what;
    std::optional<uint64_t> running_us;
    std::vector<double> factors;
    std::vector<double> expect;
  } cases[] = {
      {"the input's first chunk: the mean", 0, {0.7, 0.3}, {0.5, 0.5}},
      {"half the ramp: halfway", kQualityRampUs / 2, {0.7, 0.3}, {0.6, 0.4}},
      {"the ramp over: as they are", kQualityRampUs, {0.7, 0.3}, {0.7, 0.3}},
      {"no input: as they are", std::nullopt, {0.7, 0.3}, {0.7, 0.3}},
      {"a path with no factor stays out of the mean", 0, {0.8, 0.0, 0.4}, {0.6, 0.0, 0.6}},
      {"nothing to weigh", 0, {0.0, 0.0}, {0.0, 0.0}},
      {"one path", kQualityRampUs / 3, {0.25}, {0.25}},
  };
  for (const auto& c : cases) {
    std::vector<double> q = c.factors;
    weigh_quality_in(q, quality_weight(c.running_us));
    ASSERT_EQ(q.size(), c.expect.size()) << c.what;
    for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], c.expect[i], 1e-12) << c.what << " path " << i;
  }
}

}  // namespace CORVANE_TEST_FILE_ID
}  // namespace corvane::capacity
