// The path congestion controller driven by synthetic feedback with time moved by hand.
#include "client/path/congestion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "common/config/client_config.hpp"

namespace corvane::congestion {
namespace CORVANE_TEST_FILE_ID {

using config::InterfaceType;

constexpr uint64_t kStart = 1'000'000'000;  // 1000 s: far from 0, so no instant underflows
constexpr uint64_t kInitial = 1'000'000;
constexpr uint64_t kMin = 10'000;
constexpr uint64_t kMs = 1000;
// 113 packets/s x 8832 = 998,016 bit/s: the server receives ~100 % of 1 Mbit/s.
constexpr uint32_t kFullPps = 113;
constexpr uint32_t kHalfPps = 50;  // ~44 % of 1 Mbit/s

struct Rig {
  config::CongestionConfig cfg;
  ProbeGrant grant;
  uint64_t now = kStart;
  uint64_t bytes_sent = 0;
  uint64_t units_sent = 0;  // packets the pacer paid for
  uint64_t fed_at = kStart;  // the previous Feedback
  double fill = 0.0;         // the share of its rate the path sends between Feedbacks
  double repairs = 0.0;      // FEC repairs sent per data packet (0: the counts stay unset)
  uint64_t counted_sent = 0, repairs_sent = 0;
  bool suppressed = false;
  std::optional<CongestionController> cc;

  explicit Rig(InterfaceType type = InterfaceType::Ethernet, uint64_t initial = kInitial,
               const std::function<void(config::CongestionConfig&)>& tweak = {}, uint64_t start = 0) {
    cfg.enable_probe_bw = true;
    if (tweak) tweak(cfg);
    cc.emplace(cfg, initial, kMin, type, grant, now, start);
  }

  void advance(uint64_t us) { now += us; }
  // A Feedback message. The bytes sent since the previous one default to nothing, which
  // keeps the send rate below the collapse test; the path sends `fill` of its rate in units.
  FeedbackOutcome feedback(uint32_t pps, double loss = 0.0, bool marked = false, uint32_t wouldblock = 0,
                           uint64_t sent = 0) {
    bytes_sent += sent;
    const uint64_t units = uint64_t(fill * double(rate()) * double(now - fed_at) / 1e6 / 8832.0 + 0.5);
    units_sent += units;
    if (repairs > 0.0) {
      const uint64_t counted = uint64_t(double(units) / (1.0 + repairs) + 0.5);
      counted_sent += counted;
      repairs_sent += units - counted;
    }
    fed_at = now;
    sender::FeedbackSample fb;
    fb.recv_rate_pps = pps;
    fb.loss_ratio = loss;
    fb.congestion_marked = marked;
    return cc->on_feedback(fb, {bytes_sent, now, suppressed, wouldblock, units_sent, counted_sent, repairs_sent});
  }
  FeedbackOutcome rtt(double ms) {
    sender::FeedbackSample fb;
    fb.rtt_ms = ms;
    return cc->on_feedback(fb, {bytes_sent, now, suppressed, 0, units_sent});
  }
  CcState state() const { return cc->state(); }
  uint64_t rate() const { return cc->pacing_bps(); }
};

TEST(CongestionController, SaturatingConversion) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    uint64_t out;
  } cases[] = {{-1.0, 0},
               {std::nan(""), 0},
               {-inf, 0},
               {0.0, 0},
               {123.9, 123},
               {18446744073709551616.0, UINT64_MAX},
               {1e30, UINT64_MAX},
               {inf, UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(saturate_u64(c.in), c.out) << c.in;
}

TEST(CongestionController, CeilingAndGainFollowInterfaceType) {
  const struct {
    InterfaceType type;
    std::optional<uint64_t> max_pacing;
    double multiplier;
    uint64_t max_rate;
    double gain;
  } cases[] = {
      {InterfaceType::Ethernet, std::nullopt, 5.0, 5'000'000, 1.25},
      {InterfaceType::WiFi, std::nullopt, 5.0, 5'000'000, 1.25},
      {InterfaceType::Cellular4G, std::nullopt, 5.0, 2'000'000, 1.1},
      {InterfaceType::Cellular5G, std::nullopt, 5.0, 2'000'000, 1.1},
      {InterfaceType::Cellular4G, 3'000'000, 5.0, 3'000'000, 1.1},  // an explicit ceiling wins
      {InterfaceType::Ethernet, std::nullopt, -2.0, 0, 1.25},       // negative product saturates to 0
      {InterfaceType::Ethernet, std::nullopt, std::nan(""), 0, 1.25},
  };
  for (const auto& c : cases) {
    Rig r(c.type, kInitial, [&](config::CongestionConfig& cfg) {
      cfg.max_pacing_rate_bps = c.max_pacing;
      cfg.max_rate_multiplier = c.multiplier;
    });
    EXPECT_EQ(r.cc->max_rate_bps(), c.max_rate) << int(c.type);
    EXPECT_DOUBLE_EQ(r.cc->gain(), c.gain) << int(c.type);
    EXPECT_EQ(r.rate(), kInitial);
    EXPECT_EQ(r.state(), CcState::Steady);
    EXPECT_EQ(r.cc->min_rtt_ms(), 0.0);
  }
}

TEST(CongestionController, StateNames) {
  EXPECT_EQ(cc_state_name(CcState::Steady), "Steady");
  EXPECT_EQ(cc_state_name(CcState::Increase), "Increase");
  EXPECT_EQ(cc_state_name(CcState::Reduce), "Reduce");
  EXPECT_EQ(cc_state_name(CcState::ProbeBw), "ProbeBw");
  EXPECT_EQ(cc_state_name(CcState::ProbeRtt), "ProbeRtt");
}

TEST(CongestionController, TwoLossEventsWithin500msReduce) {
  // Ethernet loss threshold 1 %: a single event or two 600 ms apart are no signal; two within
  // 500 ms reduce by sqrt(1 - loss). Loss exactly at the threshold is no event.
  {
    Rig r;
    r.feedback(kFullPps, 0.04);
    EXPECT_EQ(r.state(), CcState::Steady);
    r.advance(600 * kMs);
    r.feedback(kFullPps, 0.04);
    EXPECT_EQ(r.state(), CcState::Steady);
    r.advance(499 * kMs);
    r.feedback(kFullPps, 0.04);
    EXPECT_EQ(r.state(), CcState::Reduce);
    EXPECT_EQ(r.rate(), saturate_u64(std::sqrt(0.96) * double(kInitial)));
    EXPECT_EQ(r.cc->pre_probe_bps(), kInitial);
  }
  {
    Rig r;
    for (int i = 0; i < 4; ++i, r.advance(50 * kMs)) r.feedback(kFullPps, 0.01);
    EXPECT_EQ(r.state(), CcState::Steady);
    EXPECT_EQ(r.rate(), kInitial);
  }
}

TEST(CongestionController, RttSignalReducesAndHoldsIgnoringSignals) {
  Rig r;
  r.rtt(200.0);  // above Ethernet's 150 ms: factor sqrt(1) keeps the rate, the state changes
  EXPECT_EQ(r.state(), CcState::Reduce);
  EXPECT_EQ(r.rate(), kInitial);
  EXPECT_DOUBLE_EQ(r.cc->min_rtt_ms(), 200.0);
  // Hold = max(0.2 s, 0.05 s) x (1 + 0): two losses inside it neither reduce nor extend.
  r.advance(100 * kMs);
  r.feedback(kFullPps, 0.04);
  r.advance(50 * kMs);
  r.feedback(kFullPps, 0.04);
  EXPECT_EQ(r.state(), CcState::Reduce);
  EXPECT_EQ(r.rate(), kInitial);
  r.advance(49 * kMs);
  r.feedback(kFullPps);
  EXPECT_EQ(r.state(), CcState::Reduce);
  r.advance(1 * kMs);  // 200 ms after entering
  r.feedback(kFullPps);
  EXPECT_EQ(r.state(), CcState::Steady);
  // The RTT is still high: the next decision reduces again.
  r.advance(10 * kMs);
  r.feedback(kFullPps);
  EXPECT_EQ(r.state(), CcState::Reduce);
  // An RttAck keeps the smoothed estimate: 0.875 x 200 + 0.125 x 100.
  r.rtt(100.0);
  EXPECT_DOUBLE_EQ(r.cc->srtt_ms(), 187.5);
  EXPECT_DOUBLE_EQ(r.cc->min_rtt_ms(), 100.0);
}

// A reduction that an RTT sample triggers takes the loss of the latest Feedback: RTT pings
// are answered four times as often as Feedback comes, so a path whose round trip stayed high
// was otherwise reduced by sqrt(1 - 0) again and again and held 9.5 Mbit/s on a 6 Mbit/s
// link losing 31 % (the lab's S4).
TEST(CongestionController, RttTriggeredReductionTakesTheLossOfTheLatestFeedback) {
  Rig r(InterfaceType::Cellular4G, 10'000'000);  // RTT threshold 300 ms
  r.rtt(350.0);
  ASSERT_EQ(r.state(), CcState::Reduce);
  EXPECT_EQ(r.rate(), 10'000'000u);  // no Feedback yet: nothing is known to be lost
  r.advance(100 * kMs);
  r.feedback(1100, 0.31);  // during the hold: no new reduction
  EXPECT_EQ(r.rate(), 10'000'000u);
  r.advance(2'000 * kMs);
  r.rtt(350.0);  // the hold is over
  r.advance(50 * kMs);
  r.rtt(350.0);  // still high: the next reduction, by the Feedback's loss
  EXPECT_EQ(r.state(), CcState::Reduce);
  EXPECT_EQ(r.rate(), saturate_u64(std::sqrt(1.0 - 0.31) * 10e6));
}

// Cuts for the round trip alone stop at what the link delivers: the smoothed round trip lags
// the link's queue by several holds, and while paths join (the cut is the gentle 15 %) it
// went on cutting after the rate was below the link, 10.5 to 4 Mbit/s on a 6 Mbit/s link, and
// the stream's part the link no longer took queued in the client past the jitter buffer.
// Loss still cuts below it.
TEST(CongestionController, ARoundTripCutKeepsWhatTheLinkDelivers) {
  Rig r(InterfaceType::WiFi, 10'000'000);  // RTT threshold 200 ms, loss 2 %
  r.suppressed = true;
  r.fill = 0.65;
  const uint64_t floor = saturate_u64(0.95 * 680.0 * 8832.0);  // the link delivers 680 packets/s
  const uint64_t want[] = {8'500'000, 7'225'000, 6'141'250, floor, floor};
  for (uint64_t w : want) {
    r.advance(300 * kMs);  // past the hold
    r.feedback(680);
    r.rtt(250.0);
    EXPECT_EQ(r.state(), CcState::Reduce);
    EXPECT_EQ(r.rate(), w);
  }
  r.suppressed = false;  // a loss counts once no path joins
  r.advance(300 * kMs);
  r.feedback(680, 0.05);  // the link loses beyond its threshold
  r.rtt(250.0);
  EXPECT_EQ(r.rate(), saturate_u64(std::sqrt(1.0 - 0.05) * double(floor)));
}

// A path given less than its rate whose link holds a queue comes down toward what its link
// delivers: a path held at 5.35 Mbit/s while its squeezed link delivered 2.2 Mbit/s kept its
// queue full for ten seconds, its round trip high but its loss too small for sqrt(1 - loss)
// to take anything off. One reduction goes at most 30 % down (one Feedback's delivery is
// noisy). Loss alone (links lose at random), a high round trip on a link that delivers what
// it is sent, and a path that used its whole rate take the loss factor only: cutting a
// lightly loaded path on random loss shrank its share for good. Nor does one short interval
// after a whole one: that is what a route that just got longer shows once.
TEST(CongestionController, CongestionTakesTheRateDownTowardWhatTheLinkDelivers) {
  const struct {
    const char* name;
    double fill;
    double loss;
    bool by_rtt;
    uint32_t delivered_pps;
    uint64_t expect;
    uint32_t delivered_before_pps = 0;  // the Feedback before (0: the same)
    bool nothing_between = false;       // a Feedback with nothing delivered between the two
  } cases[] = {
      {"high round trip, no loss: 30 % at most", 0.5, 0.0, true, 250, saturate_u64(0.7 * 5'350'000.0)},
      // 303 packets/s is what half the rate sends: a longer route, no queue. Cutting here
      // shrank a slowed primary to 10 kbit/s, and it never won its share back.
      {"high round trip, all delivered: the loss factor only", 0.5, 0.0, true, 303, 5'350'000},
      // The packets in flight on the longer route are missing from one interval. A slowed
      // primary cut here to 7.7 Mbit/s stayed below a 10 Mbit/s stream for its whole slowdown.
      {"high round trip, one interval short after a whole one: the loss factor only", 0.5, 0.0, true, 100,
       5'350'000, 303},
      // Next to nothing delivered twice: the longer route's gap spanned both intervals.
      {"high round trip, two gaps: the loss factor only", 0.5, 0.0, true, 10, 5'350'000},
      // Short before the gap and after it, nothing delivered in between.
      {"high round trip, short around an interval with nothing delivered: the loss factor only", 0.5, 0.0, true,
       200, 5'350'000, 200, true},
      {"loss alone: the loss factor", 0.5, 0.05, false, 250, saturate_u64(std::sqrt(0.95) * 5'350'000.0)},
      {"filled: the loss factor alone", 1.0, 0.05, true, 250, saturate_u64(std::sqrt(0.95) * 5'350'000.0)},
      // Never below what the path sends (0 here): its queue would move onto the client.
      {"sending more than 70 % of its rate", 0.75, 0.0, true, 250, 0},
  };
  for (const auto& c : cases) {
    Rig r(InterfaceType::Cellular4G, 5'350'000);  // RTT threshold 300 ms, loss 3 %
    r.fill = c.fill;
    r.advance(200 * kMs);
    r.feedback(c.delivered_before_pps ? c.delivered_before_pps : c.delivered_pps, c.loss);
    if (c.nothing_between) {
      r.advance(200 * kMs);
      r.feedback(0, c.loss);
    }
    r.advance(200 * kMs);
    r.feedback(c.delivered_pps, c.loss);
    if (c.by_rtt) r.rtt(330.0);
    EXPECT_EQ(r.state(), CcState::Reduce) << c.name;
    EXPECT_EQ(r.rate(), c.expect != 0 ? c.expect : r.cc->paced_send_bps()) << c.name;
    EXPECT_GE(r.rate(), saturate_u64(0.7 * 5'350'000.0)) << c.name;
  }
}

// A Feedback describes what the path sent about a round trip before: a path whose share grew
// from a quarter to half its rate, on a link that delivered all of the quarter, holds no
// queue. Set against the later interval, that delivery read as one, and the cuts shrank the
// share, hence what the path sent, hence its rate, until a slowed primary carried nothing.
TEST(CongestionController, DeliveryIsSetAgainstWhatWasSentARoundTripBefore) {
  const struct {
    const char* name;
    uint32_t delivered_pps;  // a quarter of 5.35 Mbit/s is 151 packets/s
    uint64_t expect;
  } cases[] = {
      {"all of the earlier interval delivered", 151, 5'350'000},
      {"less than either interval sent: a queue", 100, saturate_u64(0.7 * 5'350'000.0)},
  };
  for (const auto& c : cases) {
    Rig r(InterfaceType::Cellular4G, 5'350'000);
    r.fill = 0.25;
    r.advance(200 * kMs);
    r.feedback(c.delivered_pps);
    r.fill = 0.5;
    r.advance(200 * kMs);
    r.feedback(c.delivered_pps);
    r.rtt(330.0);
    EXPECT_EQ(r.state(), CcState::Reduce) << c.name;
    EXPECT_EQ(r.rate(), c.expect) << c.name;
  }
}

TEST(CongestionController, ReductionFloors) {
  const struct {
    const char* name;
    uint64_t initial;
    double loss;
    double min_frac;
    uint64_t expect;
  } cases[] = {
      {"sqrt factor", kInitial, 0.19, 0.0, saturate_u64(std::sqrt(1.0 - 0.19) * 1e6)},
      {"factor bottoms at sqrt 0.1", kInitial, 0.95, 0.0, saturate_u64(std::sqrt(0.1) * 1e6)},
      {"minimum rate", 12'000, 0.5, 0.0, kMin},
      // A floor of half the 5 Mbit/s ceiling lies above the current rate: no upper clamp.
      {"ceiling fraction", kInitial, 0.5, 0.5, 2'500'000},
  };
  for (const auto& c : cases) {
    Rig r(InterfaceType::Ethernet, c.initial, [&](config::CongestionConfig& cfg) { cfg.cc_reduce_floor_min_frac = c.min_frac; });
    r.feedback(kFullPps, c.loss);
    r.advance(10 * kMs);
    r.feedback(kFullPps, c.loss);
    EXPECT_EQ(r.state(), CcState::Reduce) << c.name;
    EXPECT_EQ(r.rate(), c.expect) << c.name;
  }
}

TEST(CongestionController, DeliveryCollapse) {
  // 12,500 bytes per 100 ms = 1 Mbit/s sent while 1 packet/s (8832 bit/s) arrives: below
  // 15 %. Five in a row reduce gently (x 0.85) since the loss is under the threshold. (The
  // path sends all its rate meanwhile, so Steady moved to Increase, which stepped up three
  // times.)
  Rig r;
  r.fill = 1.0;
  for (int i = 0; i < 4; ++i) {
    r.advance(100 * kMs);
    r.feedback(1, 0.0, false, 0, 12'500);
    EXPECT_EQ(r.cc->collapse_streak(), uint32_t(i + 1));
    EXPECT_EQ(r.state(), CcState::Increase);
  }
  EXPECT_EQ(r.rate(), 1'157'625u);
  r.advance(100 * kMs);
  r.feedback(1, 0.0, false, 0, 12'500);
  EXPECT_EQ(r.state(), CcState::Reduce);
  EXPECT_EQ(r.cc->pre_probe_bps(), 1'157'625u);
  EXPECT_EQ(r.rate(), saturate_u64(0.85 * 1'157'625.0));
  EXPECT_EQ(r.cc->collapse_streak(), 0u);

  // A send rate below 500 kbit/s clears the streak.
  Rig q;
  for (int i = 0; i < 3; ++i, q.advance(100 * kMs)) q.feedback(1, 0.0, false, 0, 12'500);
  q.feedback(1, 0.0, false, 0, 1'000);
  EXPECT_EQ(q.cc->collapse_streak(), 0u);
}

TEST(CongestionController, CollapseWithCapacityFloorFallsToSustainedRate) {
  Rig r(InterfaceType::Ethernet, kInitial, [](config::CongestionConfig& cfg) { cfg.cc_reduce_floor_at_capacity = true; });
  // The path delivered 998,016 bit/s while we sent 1 Mbit/s: that is its sustained rate.
  r.advance(100 * kMs);
  r.feedback(kFullPps, 0.0, false, 0, 12'500);
  EXPECT_EQ(r.cc->sustainable_bps(), 998'016u);
  // A collapse at a send rate the path sustained before is not counted...
  r.advance(100 * kMs);
  r.feedback(1, 0.0, false, 0, 12'000);
  EXPECT_EQ(r.cc->collapse_streak(), 0u);
  // ...above it (2 Mbit/s) it is, and after five the rate drops to 0.95 x the sustained rate.
  for (int i = 0; i < 5; ++i) {
    r.advance(100 * kMs);
    r.feedback(1, 0.0, false, 0, 25'000);
  }
  EXPECT_EQ(r.state(), CcState::Reduce);
  EXPECT_EQ(r.rate(), saturate_u64(998'016.0 * 0.95));
  // Samples older than the 10 s window no longer hold the sustained rate up.
  r.advance(11'000 * kMs);
  r.feedback(kHalfPps, 0.0, false, 0, 1'250'000);  // ~0.9 Mbit/s sent, 441,600 delivered
  EXPECT_EQ(r.cc->sustainable_bps(), uint64_t(kHalfPps) * 8832);
}

TEST(CongestionController, IncreaseStepsUpToTheLimit) {
  Rig r;
  r.fill = 1.0;
  r.advance(100 * kMs);
  r.feedback(kHalfPps);  // the whole rate used, no loss: Steady -> Increase (rate unchanged)
  EXPECT_EQ(r.state(), CcState::Increase);
  EXPECT_EQ(r.rate(), kInitial);
  uint64_t expect = kInitial;
  for (uint32_t step = 1; step <= 10; ++step) {
    r.advance(100 * kMs);
    r.feedback(kHalfPps);
    expect = saturate_u64(double(expect) * 1.05);
    EXPECT_EQ(r.rate(), expect) << step;
    EXPECT_EQ(r.state(), step < 10 ? CcState::Increase : CcState::Steady) << step;
  }
  EXPECT_EQ(r.cc->increase_steps(), 0u);
}

// A climb goes no further than a step above the most the link delivered lately, taken back
// to what was sent by the Feedback's loss: a path that fills 80-95 % of its rate counts as
// filling it, and on a link that carries less its rate crept to 1.3-1.7 times the link.
// Where the link carries all it is sent, the climb is the 5 % step per Feedback as before.
TEST(CongestionController, AClimbGoesNoFurtherThanAStepAboveWhatTheLinkDelivered) {
  uint64_t ten_steps = 5'000'000;
  for (int i = 0; i < 10; ++i) ten_steps = saturate_u64(double(ten_steps) * 1.05);
  const struct {
    const char* what;
    uint32_t pps;  // 0: the link delivers all the path sends
    double loss;
    uint64_t after;
  } cases[] = {
      {"the link carries all of it", 0, 0.0, ten_steps},  // then the step limit holds it
      {"the link carries 4 of 5 Mbit/s", 453, 0.0, 5'000'000},
      {"the link carries 5 Mbit/s", 566, 0.0, saturate_u64(1.05 * 566 * 8832.0)},
      {"the link carries 5 Mbit/s and loses 0.8 %", 566, 0.008, saturate_u64(1.05 * 566 * 8832.0 / 0.992)},
  };
  for (const auto& c : cases) {
    Rig r(InterfaceType::WiFi, 5'000'000);
    r.fill = 1.0;
    for (int i = 0; i < 12; ++i) {
      r.advance(200 * kMs);
      const uint32_t pps = c.pps ? c.pps : uint32_t(std::ceil(double(r.rate()) / 8832));
      r.feedback(pps, c.loss, false, 0, r.rate() / 40);  // the whole rate sent in 200 ms
    }
    EXPECT_EQ(r.rate(), c.after) << c.what;
  }
}

// A path starts below its configured rate and grows from there only while it fills its
// rate. Its ceiling stays that of the configured rate. A suppression in its first 5 s lifts
// a rate cut below the start back to the start (the paths are added under suppression at
// the stream's start, and lifted to the configured rate they started there after all);
// later it lifts it to the configured rate, so a path can take the share of one that went.
TEST(CongestionController, APathStartsBelowItsConfiguredRateAndGrowsWhileItFillsIt) {
  const struct {
    uint64_t configured, min, start;
  } rates[] = {
      {10'000'000, kMin, 7'500'000},
      {12'000, kMin, kMin},               // never below the minimum
      {10'000'000, 8'000'000, 8'000'000},
      {kMin / 2, kMin, kMin},             // a configured rate below the minimum: the minimum
  };
  for (const auto& c : rates) EXPECT_EQ(start_rate_bps(c.configured, c.min), c.start) << c.configured;

  Rig r(InterfaceType::WiFi, 10'000'000, {}, start_rate_bps(10'000'000, kMin));
  EXPECT_EQ(r.rate(), 7'500'000u);
  EXPECT_EQ(r.cc->initial_rate_bps(), 10'000'000u);
  EXPECT_EQ(r.cc->max_rate_bps(), 50'000'000u);
  r.fill = 1.0;  // the stream needs all of its rate; the link carries 85 % of it
  uint64_t expect = r.rate();
  for (int i = 0; i < 4; ++i) {
    const auto pps = uint32_t(0.85 * double(r.rate()) / 8832);
    r.advance(200 * kMs);
    r.feedback(pps);
    if (i > 0) expect = saturate_u64(double(expect) * 1.05);  // the first one enters Increase
    EXPECT_EQ(r.rate(), expect) << i;
  }
  r.fill = 0.5;  // given less than its rate: it holds it
  for (int i = 0; i < 10; ++i, r.advance(200 * kMs)) r.feedback(uint32_t(double(r.rate()) * 0.5 / 8832));
  EXPECT_EQ(r.rate(), expect);

  // Two loss events within 500 ms at 30 % cut it to sqrt(0.7) of its rate, below the start;
  // a suppression then lifts it: 3 s after the first delivery to the start, 5.2 s after to
  // the configured rate.
  for (const auto& [wait_ms, back_to] : {std::pair<uint64_t, uint64_t>{0, 7'500'000}, {2'000, 10'000'000}}) {
    r.suppressed = false;
    r.advance(wait_ms * kMs);
    for (int i = 0; i < 2; ++i, r.advance(100 * kMs)) r.feedback(300, 0.3);
    ASSERT_EQ(r.state(), CcState::Reduce);
    ASSERT_LT(r.rate(), 7'500'000u);
    r.suppressed = true;
    r.feedback(300);
    EXPECT_EQ(r.rate(), back_to) << wait_ms;
    EXPECT_EQ(r.state(), CcState::Steady);
  }

  // A link that carries all of the start rate on two Feedbacks in a row: the configured rate.
  Rig clear(InterfaceType::WiFi, 10'000'000, {}, start_rate_bps(10'000'000, kMin));
  clear.fill = 1.0;
  clear.advance(200 * kMs);
  clear.feedback(849);  // 7.5 Mbit/s
  EXPECT_EQ(clear.rate(), 7'500'000u);
  clear.advance(200 * kMs);
  clear.feedback(849);
  EXPECT_GE(clear.rate(), 10'000'000u);

  // Counted for the shares and the FEC at its measure. A path never measured whose link fell
  // short of its start rate while it was given it keeps that start rate when the start is
  // over and is counted at it: its sends vary, so no interval passed as filled, as on the
  // lab's cellular link. One never given its start rate showed nothing of its link: the
  // start's end lifts it to its configured rate and it is counted at its pacing rate, as is
  // one that starts at its whole rate.
  const struct {
    const char* what;
    double fill_even, fill_odd;  // the share of its rate sent in alternate intervals
    uint32_t pps;
    uint64_t rate, counted;      // 5.2 s after its first delivery
  } unmeasured[] = {
      {"given its start rate, the link carries 6 of 7.5 Mbit/s", 0.9, 0.7, 679, 7'500'000, 7'500'000},
      {"given half its start rate, all of it delivered", 0.5, 0.5, 425, 10'000'000, 0},
  };
  for (const auto& c : unmeasured) {
    Rig r(InterfaceType::WiFi, 10'000'000, {}, start_rate_bps(10'000'000, kMin));
    for (int i = 0; i < 27; ++i, r.advance(200 * kMs)) {
      r.fill = i % 2 ? c.fill_odd : c.fill_even;
      r.feedback(c.pps);
    }
    ASSERT_EQ(r.cc->filled_bps(), 0u) << c.what;
    EXPECT_EQ(r.rate(), c.rate) << c.what;
    EXPECT_EQ(r.cc->counted_bound_bps(), c.counted) << c.what;
  }
  EXPECT_EQ(clear.cc->counted_bound_bps(), clear.cc->filled_bps());
  EXPECT_EQ(Rig(InterfaceType::WiFi, 10'000'000).cc->counted_bound_bps(), 0u);

  // A rate a loss cut below the start is no start rate: a link that carries all of it says
  // nothing of the configured rate, and the rate stays where the link's answer put it.
  Rig cut(InterfaceType::WiFi, 10'000'000, {}, start_rate_bps(10'000'000, kMin));
  cut.fill = 1.0;
  for (int i = 0; i < 2; ++i, cut.advance(100 * kMs)) cut.feedback(600, 0.3);
  ASSERT_EQ(cut.state(), CcState::Reduce);
  ASSERT_LT(cut.rate(), 7'500'000u);
  for (int i = 0; i < 3; ++i, cut.advance(200 * kMs)) cut.feedback(uint32_t(double(cut.rate()) / 8832));
  EXPECT_LT(cut.rate(), 7'500'000u);
}

// The rate follows the link, not the path's idleness: a path given less than 80 % of its
// rate holds it however long that lasts (before, a path fed half its rate climbed 5 % a
// step to its ceiling: 50 Mbit/s on a 6 Mbit/s link); a path that sends all its rate allows
// grows by the 5 % step, one per Feedback, up to the interface type's ceiling when nothing
// stops it. The sizes with the stream as the configured rate are those of the lab.
TEST(CongestionController, RateGrowsOnlyWhileThePathUsesAllOfIt) {
  const struct {
    InterfaceType type;
    uint64_t initial;
    double fill;
    uint64_t after;  // after 30 s of Feedback every 200 ms without loss
  } cases[] = {
      {InterfaceType::WiFi, 10'000'000, 0.5, 10'000'000},
      {InterfaceType::WiFi, 10'000'000, 0.79, 10'000'000},
      {InterfaceType::Cellular4G, 10'000'000, 0.3, 10'000'000},
      {InterfaceType::Ethernet, 1'000'000, 1.0, 5'000'000},
      {InterfaceType::WiFi, 10'000'000, 1.0, 50'000'000},
      {InterfaceType::Cellular4G, 10'000'000, 1.0, 20'000'000},
  };
  for (const auto& c : cases) {
    Rig r(c.type, c.initial);
    r.fill = c.fill;
    const auto pps = uint32_t(c.fill * double(c.initial) / 8832);  // the server sees what was sent
    uint64_t last = r.rate();
    for (int i = 0; i < 150; ++i) {
      r.advance(150 * kMs);
      r.feedback(pps);
      // An RTT sample between Feedbacks never steps the rate.
      const uint64_t stepped = r.rate();
      r.advance(50 * kMs);
      r.rtt(20.0);
      EXPECT_EQ(r.rate(), stepped);
      EXPECT_GE(r.rate(), last) << c.initial << " step " << i;
      EXPECT_LE(r.rate(), std::max(c.initial, uint64_t(double(last) * 1.05) + 1)) << c.fill << " step " << i;
      last = r.rate();
    }
    EXPECT_EQ(r.rate(), c.after) << int(c.type) << " from " << c.initial << " fed " << c.fill;
  }
}

// A filled path grows by the 5 % step until the link answers: two loss events within 500 ms
// or a high RTT reduce it, and it grows again only once it uses its whole rate again.
TEST(CongestionController, FilledPathGrowsUntilLossOrDelayStopsIt) {
  for (const bool by_rtt : {false, true}) {
    Rig r(InterfaceType::WiFi, 6'000'000);  // loss threshold 2 %, RTT 200 ms
    r.fill = 1.0;
    const uint32_t pps = 6'000'000 / 8832;
    for (int i = 0; i < 4; ++i) {
      r.advance(200 * kMs);
      r.feedback(pps);
    }
    EXPECT_EQ(r.state(), CcState::Increase) << by_rtt;
    EXPECT_EQ(r.rate(), saturate_u64(saturate_u64(saturate_u64(6e6 * 1.05) * 1.05) * 1.05)) << by_rtt;
    const uint64_t top = r.rate();
    if (by_rtt) {
      r.rtt(250.0);
    } else {
      r.advance(200 * kMs);
      r.feedback(pps, 0.2);
      r.advance(200 * kMs);
      r.feedback(pps, 0.2);
    }
    EXPECT_EQ(r.state(), CcState::Reduce) << by_rtt;
    const uint64_t reduced = r.rate();
    EXPECT_LE(reduced, r.cc->pre_probe_bps()) << by_rtt;
    // While the delay stays high (or the loss goes on) the rate never grows again.
    for (int i = 0; i < 10; ++i) {
      r.advance(200 * kMs);
      if (by_rtt) r.rtt(250.0);
      r.feedback(pps, by_rtt ? 0.0 : 0.2);
      EXPECT_LE(r.rate(), std::max(reduced, top)) << by_rtt << " " << i;
      EXPECT_NE(r.state(), CcState::Increase) << by_rtt << " " << i;
    }
    // A filled path: the loss factor (sqrt(1 - 0.2)); the round trip alone takes nothing off.
    if (by_rtt) EXPECT_EQ(r.rate(), top);
    else EXPECT_LT(r.rate(), top);
  }
}

// A round trip above the threshold on a path that uses all its rate while its link delivers
// all of it is the route's length: the path climbs as on a short route, a step at a time
// under its ceiling. Held at its rate instead, a primary whose delay rose by 400 ms could not
// take the whole stream when it had to, and the client's queue dropped the rest. A link
// that delivers less than it is sent holds a queue, and one given less than its rate showed
// nothing: both stay where they are.
TEST(CongestionController, AHighRoundTripOnALinkThatDeliversAllItIsSentIsTheRoutesLength) {
  const struct {
    const char* what;
    double fill, carried;  // the share of its rate the path sends; of that, what arrives
    bool grows;
  } cases[] = {
      {"the link delivers all it is sent", 1.0, 1.0, true},
      {"the link delivers 85 % of it", 1.0, 0.85, false},
      {"the path sends half its rate", 0.5, 1.0, false},
  };
  for (const auto& c : cases) {
    Rig r(InterfaceType::Ethernet, 10'000'000);  // RTT threshold 150 ms
    r.fill = c.fill;
    for (int i = 0; i < 20; ++i) {
      r.advance(200 * kMs);
      r.rtt(800.0);
      const double sent_bps = c.fill * double(r.rate());
      r.feedback(uint32_t(std::ceil(c.carried * sent_bps / 8832)), 0.0, false, 0, uint64_t(sent_bps / 40));
    }
    if (c.grows) {
      EXPECT_GT(r.rate(), 13'000'000u) << c.what;
    } else {
      EXPECT_LE(r.rate(), 10'000'000u) << c.what;
      EXPECT_NE(r.state(), CcState::Increase) << c.what;
    }
  }
}

// On a long route the server's figure describes what was sent a round trip before: a path
// given more than its rate climbs a step per Feedback while its link carries all it was
// sent, not a step per round trip (a primary whose delay rose by 400 ms took 7 s to reach
// the stream it had to carry alone, and the client's queue dropped the rest). A link that
// falls short of it takes the path back to a step above what it delivered, and the climb
// goes on a step per round trip. The overshoot is bounded by the steps of a round trip and
// the two Feedbacks that tell the shortfall; a configured floor still holds.
TEST(CongestionController, ALongRouteThatCarriesAllItIsSentClimbsAStepPerFeedback) {
  const struct {
    const char* what;
    double link_bps;             // what the link carries
    double floor_frac;           // cc_reduce_floor_min_frac (of the 40 Mbit/s maximum)
    uint64_t at_least, at_most;  // the rate after 2 s on the long route; the highest rate
    uint64_t ends_from, ends_to;  // the rate at the end
    int short_from = -1, short_to = -1;  // Feedbacks at which the link delivers 80 % of it
  } cases[] = {
      {"a 50 Mbit/s link", 50e6, 0.0, 11'500'000, 50'000'000, 11'500'000, 50'000'000},
      {"a 9 Mbit/s link", 9e6, 0.0, 8'000'000, 13'000'000, 8'000'000, 9'900'000},
      {"a 9 Mbit/s link, a floor at 12 Mbit/s", 9e6, 0.3, 8'000'000, 13'000'000, 12'000'000, 12'000'000},
      // The packets in flight when the route got longer arrive late: two short Feedbacks.
      {"a 50 Mbit/s link, short while the route grows", 50e6, 0.0, 11'500'000, 50'000'000, 11'500'000, 50'000'000, 5, 6},
      // One short Feedback in the climb (a share that just moved) cuts it once; the link then
      // delivers more than it had, and the climb goes on.
      {"a 50 Mbit/s link, one short Feedback in the climb", 50e6, 0.0, 9'000'000, 50'000'000, 20'000'000, 50'000'000, 14, 14},
  };
  for (const auto& c : cases) {
    Rig r(InterfaceType::Ethernet, 8'000'000,  // RTT threshold 150 ms, maximum 40 Mbit/s
          [&](config::CongestionConfig& cfg) { cfg.cc_reduce_floor_min_frac = c.floor_frac; });
    r.fill = 1.0;
    std::deque<uint64_t> sent;  // the rate sent in each 200 ms interval, newest last
    double queue_bits = 0.0;    // what the link holds beyond its rate
    uint64_t after_2s = 0, highest = 0, last = 0;
    for (int i = 0; i < 40; ++i) {
      r.advance(200 * kMs);
      sent.push_back(r.rate());
      // 20 ms for a second, then 800 ms: a Feedback describes the interval 4 intervals back.
      const size_t lag = i < 5 ? 0 : 4;
      const double then = double(sent[sent.size() - 1 - std::min(lag, sent.size() - 1)]);
      queue_bits = std::max(0.0, queue_bits + (then - c.link_bps) * 0.2);
      r.rtt((i < 5 ? 20.0 : 800.0) + queue_bits / c.link_bps * 1000.0);
      const double share = i >= c.short_from && i <= c.short_to ? 0.8 : 1.0;
      r.feedback(uint32_t(share * std::min(then, c.link_bps) / 8832), 0.0, false, 0, uint64_t(double(r.rate()) / 40));
      if (i == 15) after_2s = r.rate();
      highest = std::max(highest, r.rate());
      last = r.rate();
    }
    EXPECT_GE(after_2s, c.at_least) << c.what;
    EXPECT_LE(highest, c.at_most) << c.what;
    EXPECT_GE(last, c.ends_from) << c.what;
    EXPECT_LE(last, c.ends_to) << c.what;
  }
}

// What a path carried counts as what it can carry only from intervals in which it used its
// rate: counted while it was given less, the shares that follow it shrank with every window
// and drew the stream onto one path (in the lab a WiFi link carried 2 % of the stream when
// the Ethernet link it leaned on died).
TEST(CongestionController, CarriedRateComesFromIntervalsThePathFilled) {
  Rig r(InterfaceType::WiFi, 8'000'000);
  r.fill = 0.5;  // given half its rate: nothing measured
  r.advance(200 * kMs);
  r.feedback(450);
  EXPECT_EQ(r.cc->filled_bps(), 0u);
  r.fill = 1.0;  // at its full rate the link delivers 6 Mbit/s of it
  r.advance(200 * kMs);
  // The first Feedback after may still describe the half-filled interval: it would have cut
  // the path's share to what that interval carried.
  r.feedback(450);
  EXPECT_EQ(r.cc->filled_bps(), 0u);
  r.advance(200 * kMs);
  r.feedback(680);
  EXPECT_EQ(r.cc->filled_bps(), 680u * 8832);
  r.fill = 0.4;  // given less again (and delivering it): the measurement stands for the window, then lapses
  r.advance(9'000 * kMs);
  r.feedback(360);
  EXPECT_EQ(r.cc->filled_bps(), 680u * 8832);
  r.advance(1'100 * kMs);
  r.feedback(360);
  EXPECT_EQ(r.cc->filled_bps(), 0u);
}

// The server counts data packets and resends only; the FEC repairs sent beside them crossed
// the same link, so the path is measured at both. Counted alone, a link carrying a 14 % FEC
// share was measured 14 % short.
TEST(CongestionController, TheFecSentBesideTheCountedPacketsCountsAsCarried) {
  Rig r(InterfaceType::WiFi, 8'000'000);
  r.fill = 1.0;
  r.repairs = 0.14;  // 181 units an interval: 159 counted, 22 repairs
  for (int i = 0; i < 2; ++i) {
    r.advance(200 * kMs);
    r.feedback(600);
  }
  const uint64_t carried = uint64_t(600.0 * 8832.0 * 181.0 / 159.0);
  EXPECT_NEAR(double(r.cc->delivered_bps()), double(carried), 8832.0);
  EXPECT_NEAR(double(r.cc->filled_bps()), double(carried), 8832.0);
  r.fill = 0.0;  // an interval that sent nothing counted keeps the latest mix
  r.advance(200 * kMs);
  r.feedback(600);
  EXPECT_NEAR(double(r.cc->delivered_bps()), double(carried), 8832.0);
}

// A round trip that stands well above the path's least: its link holds a queue.
void queue_builds(Rig& r, double to_ms = 150.0) {
  r.rtt(60.0);
  for (int i = 0; i < 6; ++i) r.rtt(to_ms);  // 150: smoothed to 110 ms, under WiFi's 200 ms threshold
}

// A path whose link is measured while it fills its rate (least round trip 60 ms), then given
// less than its rate for longer than the measure's window: the measure lapses.
void measure_then_lapse(Rig& r) {
  for (int i = 0; i < 8; ++i) r.rtt(60.0);
  r.fill = 1.0;
  for (int i = 0; i < 2; ++i) {
    r.advance(200 * kMs);
    r.feedback(680);
  }
  ASSERT_EQ(r.cc->filled_bps(), 680u * 8832);
  r.fill = 0.6;
  r.advance(10'100 * kMs);
  r.feedback(600);
  ASSERT_EQ(r.cc->filled_bps(), 0u);
}

// A path measured once whose link holds a queue again is measured at what it delivers then,
// not counted at its pacing rate; once the queue is gone the measure lapses as before. A
// path never measured is left to the link test below.
TEST(CongestionController, ALinkMeasuredOnceThatQueuesAgainIsMeasuredAtWhatItDelivers) {
  Rig r(InterfaceType::WiFi, 8'000'000);
  ASSERT_NO_FATAL_FAILURE(measure_then_lapse(r));
  queue_builds(r);  // yet its link queues what it is given
  r.advance(200 * kMs);
  r.feedback(600);
  EXPECT_EQ(r.cc->filled_bps(), 600u * 8832) << "a queue on a link measured before";
  for (int i = 0; i < 16; ++i) r.rtt(60.0);  // the queue drains
  r.advance(10'100 * kMs);
  r.feedback(400);
  EXPECT_EQ(r.cc->filled_bps(), 0u) << "no queue: the measure lapses";
}

// Once its measure has lapsed, a link measured once is measured again when its round trip
// stands a quarter above its least, not only at kQueuedRttRatio's half: a jittery link that
// carries its share at its rate queues by less, and counted at its pacing rate it was given
// the full FEC back. Below that the measure stays lapsed.
TEST(CongestionController, ALapsedMeasureComesBackWhenTheRoundTripStandsAQuarterAboveItsLeast) {
  const struct {
    double rtt_ms;  // six samples after the least of 60 ms: smoothed to about 79 and 66 ms
    bool measured;
  } cases[] = {{95.0, true}, {70.0, false}};
  for (const auto& c : cases) {
    Rig r(InterfaceType::Cellular4G, 8'000'000);
    ASSERT_NO_FATAL_FAILURE(measure_then_lapse(r));
    queue_builds(r, c.rtt_ms);
    ASSERT_LT(r.cc->srtt_ms(), CongestionController::kQueuedRttRatio * 60.0) << c.rtt_ms;
    r.advance(200 * kMs);
    r.feedback(600);
    EXPECT_EQ(r.cc->filled_bps(), c.measured ? 600u * 8832 : 0u) << c.rtt_ms;
  }
}

// A path given less than its rate whose link delivers less than it is sent, in two Feedbacks
// in a row and with a queue, is measured too: the link, not the rate, set the figure. At the
// stream's start a share above a slow link is below the starting rate, and without this the
// paths were counted at their starting rates for seconds (full FEC, shares above what the
// links carry). Without a queue, or in one interval only, the shortfall is noise (a packet
// late across an interval's edge): on a lightly used path it read as the link's rate and cut
// its share to what it carried. In a path's first seconds, before anything measured it, a
// queue with any shortfall measures it: a share a little above the link builds its queue
// without a tenth's shortfall.
TEST(CongestionController, ALinkThatDeliversLessThanItIsSentIsMeasured) {
  struct Case {
    const char* what;
    bool started;  // the path's first delivery was more than the start's 5 s ago
    uint32_t first_pps;
    uint32_t pps;
    double loss;
    bool queued;
    bool measured;
    bool swinging = false;  // round trips of 40 and 100 ms by turns, with no queue
    double queue_to_ms = 150.0;  // the round trip samples of the queue: 100 lifts the smoothed one to 1.37 x its least
  };
  // 6.5 Mbit/s sent of a 10 Mbit/s rate: 736 packets/s would be all of it.
  const Case cases[] = {
      {"a 5.3 Mbit/s link under 6.5 Mbit/s", true, 600, 600, 0.0, true, true},
      {"the same shortfall without a queue", true, 600, 600, 0.0, false, false},
      {"short in one interval only", true, 740, 600, 0.0, true, false},
      {"delivered within a tenth of what was sent", true, 680, 680, 0.0, true, false},
      {"short by fewer than 50 packets/s", true, 620, 620, 0.0, true, false},
      {"what is missing, the link lost", true, 600, 600, 0.1, true, false},
      {"a queue beyond the link's loss", true, 520, 520, 0.1, true, true},
      {"at the start: a 5.3 Mbit/s link", false, 600, 600, 0.0, true, true},
      {"at the start: delivered within a tenth", false, 680, 680, 0.0, true, true},
      {"at the start: short by a few packets/s", false, 725, 725, 0.0, true, true},
      {"at the start: the shortfall without a queue", false, 600, 600, 0.0, false, false},
      {"at the start: short in one interval only", false, 740, 600, 0.0, true, false},
      {"at the start: what is missing, the link lost", false, 670, 670, 0.1, true, false},
      {"at the start: a swinging round trip, short by a few", false, 680, 680, 0.0, false, false, true},
      {"at the start: a queue a third above the least", false, 600, 600, 0.0, true, true, false, 100.0},
      {"a queue a third above the least", true, 600, 600, 0.0, true, false, false, 100.0},
  };
  for (const Case& c : cases) {
    Rig r(InterfaceType::WiFi, 10'000'000);
    r.fill = 0.65;
    for (int i = 0; i < 8; ++i) r.rtt(60.0);
    if (c.started)  // all it was sent delivered, with no queue, for the start's 5 s
      for (int i = 0; i < 26; ++i) {
        r.advance(200 * kMs);
        r.feedback(740);
      }
    if (c.queued) queue_builds(r, c.queue_to_ms);
    for (int i = 0; c.swinging && i < 16; ++i) r.rtt(i % 2 ? 100.0 : 40.0);
    for (uint32_t pps : {c.first_pps, c.first_pps, c.pps}) {
      r.advance(200 * kMs);
      r.feedback(pps, c.loss);
    }
    EXPECT_EQ(r.cc->filled_bps(), c.measured ? uint64_t(c.pps) * 8832 : 0u) << c.what;
  }
  // A path that then carries more than its measure, filled or not, has outgrown it.
  Rig r(InterfaceType::WiFi, 10'000'000);
  queue_builds(r);
  r.fill = 0.65;
  for (uint32_t pps : {600u, 600u, 600u, 650u}) {
    r.advance(200 * kMs);
    r.feedback(pps);
  }
  EXPECT_EQ(r.cc->filled_bps(), 650u * 8832);
}

// Past the start, a path never measured whose queue keeps growing is measured at what its
// link delivered while it grew, though it delivers within a tenth of what it is sent: counted
// at its pacing rate, such a path took more of the stream than its link carried and its queue
// grew for seconds. A queue that stands without growing, or a link that delivers all it is
// sent, measures nothing: on a lightly used path those are a swinging round trip.
TEST(CongestionController, ANeverMeasuredLinkWhoseQueueKeepsGrowingIsMeasured) {
  const struct {
    const char* what;
    double rise_ms;  // each 200 ms, the round trip samples rise by this much
    uint32_t pps;    // what the link delivers of the 736 packets/s sent
    bool measured;
  } cases[] = {
      {"a growing queue, delivered within a tenth", 8.0, 680, true},
      {"a queue that stands", 0.0, 680, false},
      {"a growing round trip, all delivered", 8.0, 740, false},
  };
  for (const auto& c : cases) {
    Rig r(InterfaceType::WiFi, 10'000'000);
    r.fill = 0.65;
    for (int i = 0; i < 8; ++i) r.rtt(60.0);
    for (int i = 0; i < 26; ++i) {  // past the start, all delivered, never measured
      r.advance(200 * kMs);
      r.feedback(740);
    }
    queue_builds(r);
    double sample = r.cc->srtt_ms();  // a queue that stands keeps its round trip
    for (int i = 0; i < 12; ++i) {
      sample += c.rise_ms;
      r.rtt(sample);
      r.advance(200 * kMs);
      r.feedback(c.pps);
    }
    if (c.measured) {
      EXPECT_NEAR(double(r.cc->filled_bps()), c.pps * 8832.0, 8832.0) << c.what;
      EXPECT_TRUE(r.cc->at_link_lately(r.now)) << c.what;
    } else {
      EXPECT_EQ(r.cc->filled_bps(), 0u) << c.what;
    }
  }
}

TEST(CongestionController, IncreaseStopsAndIsBlocked) {
  {  // A would-block send error holds Steady and ends Increase.
    Rig r;
    r.fill = 1.0;
    r.advance(100 * kMs);
    r.feedback(kFullPps, 0.0, false, 1);
    EXPECT_EQ(r.state(), CcState::Steady);
    r.advance(100 * kMs);
    r.feedback(kFullPps);
    EXPECT_EQ(r.state(), CcState::Increase);
    r.advance(100 * kMs);
    const auto out = r.feedback(kFullPps, 0.0, false, 3);
    EXPECT_EQ(out.ecn_ce, 3u);
    EXPECT_EQ(r.state(), CcState::Steady);
  }
  {  // Loss of exactly half the threshold blocks Increase.
    Rig r;
    r.fill = 1.0;
    r.advance(100 * kMs);
    r.feedback(kFullPps, 0.005);
    EXPECT_EQ(r.state(), CcState::Steady);
  }
  {  // Sending less than 80 % of the rate, Steady never increases without the floor escape,
     // whatever the server receives.
    Rig r;
    r.fill = 0.78;
    for (int i = 0; i < 20; ++i) {
      r.advance(100 * kMs);
      r.feedback(kFullPps);
      EXPECT_TRUE(r.cc->app_limited());
    }
    EXPECT_EQ(r.state(), CcState::Steady);
    EXPECT_EQ(r.rate(), kInitial);
  }
  {  // Increase ends at the first interval the path did not fill, without a step: an
     // interval the path was given less than its rate says nothing of the link.
    Rig r;
    r.fill = 1.0;
    r.advance(200 * kMs);
    r.feedback(kFullPps);
    ASSERT_EQ(r.state(), CcState::Increase);
    r.advance(200 * kMs);
    r.feedback(kFullPps);
    EXPECT_EQ(r.state(), CcState::Increase);
    EXPECT_EQ(r.rate(), 1'050'000u);
    r.fill = 0.75;
    r.advance(200 * kMs);
    r.feedback(kFullPps);
    EXPECT_EQ(r.state(), CcState::Steady);
    EXPECT_EQ(r.rate(), 1'050'000u);
  }
}

TEST(CongestionController, FloorEscape) {
  // A fully used path at a low rate may still increase when the escape is on.
  const struct {
    const char* name;
    uint64_t initial;
    bool escape;
    double frac;
    uint32_t ticks;
    CcState after;
  } cases[] = {
      {"off", 15'000, false, 0.0, 0, CcState::Steady},
      {"at 1.5 x minimum", 15'000, true, 0.0, 0, CcState::Increase},
      {"above 1.5 x minimum", 15'001, true, 0.0, 0, CcState::Steady},
      {"below fraction of ceiling", kInitial, true, 0.5, 0, CcState::Increase},
      {"clean ticks not reached", kInitial, true, 0.5, 5, CcState::Steady},
  };
  for (const auto& c : cases) {
    Rig r(InterfaceType::Ethernet, c.initial, [&](config::CongestionConfig& cfg) {
      cfg.cc_floor_escape = c.escape;
      cfg.cc_floor_escape_frac = c.frac;
      cfg.cc_floor_escape_clear_ticks = c.ticks;
    });
    const uint32_t pps = uint32_t(double(c.initial) / 8832.0) + 1;  // utilisation >= 100 %
    r.feedback(pps);
    EXPECT_EQ(r.state(), c.after) << c.name;
  }
}

TEST(CongestionController, ProbeNeedsGrantAndNoSuppression) {
  Rig r;
  for (int i = 0; i < 5; ++i, r.advance(100 * kMs)) r.feedback(kFullPps);
  EXPECT_EQ(r.state(), CcState::Steady);  // grant idle: no probe
  r.grant.grant();
  r.suppressed = true;
  r.feedback(kFullPps);
  EXPECT_EQ(r.state(), CcState::Steady);
  EXPECT_EQ(r.grant.load(), ProbeGrant::kGranted);  // untouched while suppressed
  r.suppressed = false;
  Rig off(InterfaceType::Ethernet, kInitial, [](config::CongestionConfig& cfg) { cfg.enable_probe_bw = false; });
  off.grant.grant();
  off.feedback(kFullPps);
  EXPECT_EQ(off.state(), CcState::Steady);
  EXPECT_EQ(off.grant.load(), ProbeGrant::kGranted);
}

// A path whose link delivered less than it was sent is at its link: a probe there finds
// nothing, and its fill on a link the stream fills is lost. It takes no grant for 10 s after.
TEST(CongestionController, APathAtItsLinkTakesNoProbe) {
  Rig r(InterfaceType::WiFi, 10'000'000);
  queue_builds(r);
  r.fill = 0.65;
  for (int i = 0; i < 6; ++i, r.advance(200 * kMs)) r.feedback(600);  // 5.3 of 6.5 Mbit/s delivered
  // Given less than it carried: it delivers what it is sent, 3.9 of 10 Mbit/s.
  r.fill = 0.4;
  r.grant.grant();
  for (int i = 0; i < 49; ++i, r.advance(200 * kMs)) r.feedback(445);
  EXPECT_EQ(r.state(), CcState::Steady);
  EXPECT_EQ(r.grant.load(), ProbeGrant::kGranted);
  r.feedback(445);  // 10 s on: the grant is taken (for the round-trip probe, now due)
  EXPECT_NE(r.grant.load(), ProbeGrant::kGranted);
  EXPECT_EQ(r.state(), CcState::ProbeRtt);
}

// A path that carries what its link was measured at takes no bandwidth probe: whatever more
// the stream needs already spills onto it. Once it has carried clearly less for 2 s, it takes
// the grant.
TEST(CongestionController, APathCarryingItsMeasureTakesNoProbe) {
  Rig r;
  r.fill = 1.0;  // it fills its rate, grows it by ten steps to 1.63 Mbit/s, and the link carries 1
  for (int i = 0; i < 12; ++i, r.advance(200 * kMs)) r.feedback(kFullPps);
  ASSERT_EQ(r.cc->filled_bps(), uint64_t(kFullPps) * 8832);
  ASSERT_GT(r.rate(), 1'600'000u);
  r.fill = 0.62;  // given less than its rate: 1.01 Mbit/s, and all of its measure delivered
  r.grant.grant();
  for (int i = 0; i < 20; ++i, r.advance(200 * kMs)) r.feedback(kFullPps);
  EXPECT_EQ(r.grant.load(), ProbeGrant::kGranted);
  EXPECT_EQ(r.state(), CcState::Steady);
  r.fill = 0.4;  // 0.65 Mbit/s: 65 % of its measure
  for (int i = 0; i < 9; ++i, r.advance(200 * kMs)) r.feedback(73);
  EXPECT_EQ(r.grant.load(), ProbeGrant::kGranted);  // 1.8 s after it last carried its measure
  r.feedback(73);  // 2 s after
  EXPECT_EQ(r.grant.load(), ProbeGrant::kTaken);
  EXPECT_EQ(r.state(), CcState::ProbeBw);
}

TEST(CongestionController, ProbeBwBoostsInStepsAndSettlesOnDelivery) {
  Rig r;
  r.grant.grant();
  const auto out = r.feedback(kFullPps);
  ASSERT_EQ(r.state(), CcState::ProbeBw);
  EXPECT_EQ(r.grant.load(), ProbeGrant::kTaken);
  ASSERT_TRUE(out.probe_bw_entered);
  // The boost starts from the 998,016 bit/s delivered.
  EXPECT_EQ(out.probe_bw_entered->before_bps, kInitial);
  EXPECT_EQ(out.probe_bw_entered->after_boost_bps, 1'247'520u);
  EXPECT_EQ(out.probe_bw_entered->after_clamp_bps, 1'247'520u);
  EXPECT_EQ(out.probe_bw_entered->max_rate_bps, 5'000'000u);
  EXPECT_EQ(r.rate(), 1'247'520u);
  // Steps of 100 ms (no RTT sample yet): one more gain step per step.
  r.advance(99 * kMs);
  r.feedback(150);
  EXPECT_EQ(r.rate(), 1'247'520u);
  r.advance(1 * kMs);
  r.feedback(160);  // peak 1,413,120
  EXPECT_EQ(r.rate(), 1'559'400u);
  r.advance(100 * kMs);
  r.feedback(140);
  EXPECT_EQ(r.rate(), 1'949'250u);
  // After 2 s: the best delivery seen during the probe x 1.05; the grant is released.
  r.advance(1'800 * kMs);
  r.feedback(140);
  EXPECT_EQ(r.state(), CcState::Steady);
  EXPECT_EQ(r.rate(), saturate_u64(160.0 * 8832 * 1.05));
  EXPECT_EQ(r.grant.load(), ProbeGrant::kIdle);
}

// A probe starts from what the path delivers, not from its rate: a path held at 10 Mbit/s
// that carries 3 Mbit/s of stream probes from 3.75 Mbit/s (from 12.5 Mbit/s before, which
// pushed a 6 Mbit/s link to a quarter of loss). Cut short by the link, it keeps what the
// link delivered during the probe when that is more than the rate it started from.
TEST(CongestionController, ProbeStartsFromTheDeliveredRate) {
  const struct {
    const char* name;
    uint64_t initial;
    double fill;
    uint32_t delivered_pps;  // before the probe (0: no Feedback yet)
    uint64_t boosted;
    uint32_t peak_pps;       // during the probe, before the link's loss ends it
    uint64_t after;
  } cases[] = {
      {"held at 10 Mbit/s, carrying 3", 10'000'000, 0.3, 340, 3'753'600, 600, 10'000'000},
      {"held at 2 Mbit/s carrying 1, the link carried 3 in the probe", 2'000'000, 0.5, 113, 1'247'520, 340, 3'002'880},
      // A probe looks for more than the path has: without a figure of what it carries it
      // starts from its rate (from the minimum rate it cut a new path to 12.5 kbit/s).
      {"nothing delivered yet: from the rate it has", 10'000'000, 0.3, 0, 12'500'000, 1, 10'000'000},
  };
  for (const auto& c : cases) {
    Rig r(InterfaceType::WiFi, c.initial);
    r.fill = c.fill;
    r.advance(200 * kMs);
    if (c.delivered_pps != 0) r.feedback(c.delivered_pps);
    r.grant.grant();
    r.advance(10 * kMs);
    const auto out = r.rtt(20.0);  // any decided message takes the grant
    ASSERT_EQ(r.state(), CcState::ProbeBw) << c.name;
    ASSERT_TRUE(out.probe_bw_entered) << c.name;
    EXPECT_EQ(out.probe_bw_entered->after_boost_bps, c.boosted) << c.name;
    EXPECT_EQ(r.rate(), c.boosted) << c.name;
    for (int i = 0; i < 2; ++i) {  // two loss events: the link's answer
      r.advance(50 * kMs);
      r.feedback(c.peak_pps, 0.1);
    }
    EXPECT_EQ(r.state(), CcState::Steady) << c.name;
    EXPECT_EQ(r.rate(), c.after) << c.name;
    EXPECT_EQ(r.grant.load(), ProbeGrant::kIdle) << c.name;
  }
}

TEST(CongestionController, ProbeRttComesAfterItsIntervalAndRestoresTheRate) {
  Rig r;
  r.advance(9'999 * kMs);
  r.grant.grant();
  r.feedback(kFullPps);
  EXPECT_EQ(r.state(), CcState::ProbeBw);  // the interval since start has not passed yet
  r.feedback(kFullPps, 0.05);
  r.feedback(kFullPps, 0.05);  // signal: back to the pre-probe rate
  EXPECT_EQ(r.state(), CcState::Steady);
  EXPECT_EQ(r.rate(), kInitial);
  r.advance(501 * kMs);  // the loss events leave the window
  r.grant.grant();
  r.feedback(kFullPps);
  ASSERT_EQ(r.state(), CcState::ProbeRtt);
  EXPECT_EQ(r.rate(), kInitial / 2);
  r.advance(199 * kMs);
  r.feedback(kFullPps, 0.05);
  r.feedback(kFullPps, 0.05);  // signals are ignored during ProbeRtt
  EXPECT_EQ(r.state(), CcState::ProbeRtt);
  r.advance(1 * kMs);
  r.feedback(kFullPps);
  EXPECT_EQ(r.state(), CcState::Steady);
  EXPECT_EQ(r.rate(), kInitial);
  EXPECT_EQ(r.grant.load(), ProbeGrant::kIdle);
  // The next grant within the interval probes bandwidth again.
  r.advance(501 * kMs);
  r.grant.grant();
  r.feedback(kFullPps);
  EXPECT_EQ(r.state(), CcState::ProbeBw);
}

// Every road out of a probe returns the grant to 0 and lands in Steady.
TEST(CongestionController, EveryProbeExitReleasesTheGrant) {
  enum Kind { Bw, Rtt };
  const struct {
    const char* name;
    Kind kind;
    std::function<void(Rig&)> exit;
    uint64_t rate;
  } cases[] = {
      {"bw: signal", Bw, [](Rig& r) { r.rtt(400.0); }, kInitial},
      {"bw: duration over (feedback)", Bw, [](Rig& r) { r.advance(2'000 * kMs); r.feedback(kFullPps); },
       saturate_u64(998'016.0 * 1.05)},
      {"bw: duration over (burst)", Bw, [](Rig& r) { r.advance(1'500 * kMs); r.feedback(120); r.advance(500 * kMs); r.cc->after_burst(r.now); },
       saturate_u64(120.0 * 8832 * 1.05)},
      {"bw: feedback stale", Bw, [](Rig& r) { r.advance(1'000 * kMs); r.cc->after_burst(r.now); }, kInitial},
      {"bw: suppression", Bw, [](Rig& r) { r.suppressed = true; r.feedback(150); }, 1'247'520},
      {"rtt: duration over (feedback)", Rtt, [](Rig& r) { r.advance(200 * kMs); r.feedback(kFullPps); }, kInitial},
      {"rtt: duration over (burst)", Rtt, [](Rig& r) { r.advance(200 * kMs); r.cc->after_burst(r.now); }, kInitial},
      {"rtt: feedback stale", Rtt, [](Rig& r) { r.advance(1'000 * kMs); r.cc->after_burst(r.now); }, kInitial},
      {"rtt: suppression", Rtt, [](Rig& r) { r.suppressed = true; r.feedback(kFullPps); }, kInitial},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.kind == Rtt) r.advance(10'000 * kMs);
    r.grant.grant();
    r.feedback(kFullPps);
    ASSERT_EQ(r.state(), c.kind == Bw ? CcState::ProbeBw : CcState::ProbeRtt) << c.name;
    ASSERT_EQ(r.grant.load(), ProbeGrant::kTaken) << c.name;
    EXPECT_FALSE(r.cc->after_burst(r.now)) << c.name;  // fresh and running: nothing
    c.exit(r);
    EXPECT_EQ(r.state(), CcState::Steady) << c.name;
    EXPECT_EQ(r.grant.load(), ProbeGrant::kIdle) << c.name;
    EXPECT_EQ(r.rate(), c.rate) << c.name;
  }
}

// An idle path sleeps until the controller's announced instant: a probe ends there by its
// time or its stale feedback, and not a microsecond before; outside a probe nothing is due.
TEST(CongestionController, AProbeEndsAtItsAnnouncedInstant) {
  for (const bool rtt : {false, true}) {
    for (const bool fed_late : {false, true}) {
      Rig r;
      if (rtt) r.advance(10'000 * kMs);
      EXPECT_FALSE(r.cc->next_due_us()) << rtt;
      r.grant.grant();
      r.feedback(kFullPps);
      ASSERT_EQ(r.state(), rtt ? CcState::ProbeRtt : CcState::ProbeBw);
      if (fed_late) {  // a Feedback during the probe puts its staleness later
        r.advance(150 * kMs);
        r.feedback(kFullPps);
      }
      const auto due = r.cc->next_due_us();
      ASSERT_TRUE(due) << rtt << fed_late;
      EXPECT_FALSE(r.cc->after_burst(*due - 1)) << rtt << fed_late;
      EXPECT_TRUE(r.cc->after_burst(*due)) << rtt << fed_late;
      EXPECT_EQ(r.state(), CcState::Steady);
      EXPECT_FALSE(r.cc->next_due_us());
    }
  }
}

TEST(CongestionController, SuppressionIgnoresLossButNotMarks) {
  Rig r;
  r.suppressed = true;
  for (int i = 0; i < 3; ++i, r.advance(50 * kMs)) r.feedback(kFullPps, 0.3);
  EXPECT_EQ(r.state(), CcState::Steady);
  EXPECT_EQ(r.cc->loss(), 0.0);
  r.feedback(kFullPps, 0.0, true);
  r.feedback(kFullPps, 0.3, true);  // two marks: always a gentle reduction while suppressed
  EXPECT_EQ(r.state(), CcState::Reduce);
  EXPECT_EQ(r.rate(), 850'000u);

  // The rising edge puts a reduced path back to its initial rate and forgets old events.
  Rig q;
  q.feedback(kFullPps, 0.19);
  q.feedback(kFullPps, 0.19);
  ASSERT_EQ(q.state(), CcState::Reduce);
  q.feedback(kFullPps, 0.19);
  q.suppressed = true;
  q.feedback(kFullPps);
  EXPECT_EQ(q.state(), CcState::Steady);
  EXPECT_EQ(q.rate(), kInitial);
  q.suppressed = false;
  q.feedback(kFullPps, 0.19);  // one event after the edge: no signal
  EXPECT_EQ(q.state(), CcState::Steady);
  EXPECT_DOUBLE_EQ(q.cc->loss(), 0.19);
}

TEST(CongestionController, RttAckKeepsTheReportedLossOfTheLastFeedback) {
  // RTT pings are answered far more often than Feedback arrives: if an RttAck's empty loss
  // figure reached the path's statistics, path quality and the summary would read 0 loss.
  Rig r;
  r.feedback(kFullPps, 0.004);
  r.advance(10 * kMs);
  r.rtt(20.0);
  EXPECT_EQ(r.cc->loss(), 0.0);  // the decisions follow every message
  EXPECT_DOUBLE_EQ(r.cc->reported_loss(), 0.004);
  r.suppressed = true;
  r.rtt(20.0);
  EXPECT_EQ(r.cc->reported_loss(), 0.0);  // suppressed: the loss is not the path's
  r.suppressed = false;
  r.feedback(kFullPps, 0.0);
  EXPECT_EQ(r.cc->reported_loss(), 0.0);
}

TEST(CongestionController, MessageWithoutRateOrRttDecidesNothing) {
  Rig r;
  r.feedback(kFullPps, 0.05);
  const auto out = r.feedback(0, 0.5, true, 2);
  EXPECT_FALSE(out.decided);
  EXPECT_EQ(r.state(), CcState::Steady);
  EXPECT_EQ(r.cc->loss(), 0.05);
  // The would-block count it carried is not lost: the next decision sees it.
  EXPECT_EQ(r.feedback(kFullPps).ecn_ce, 2u);
}

TEST(CongestionController, RateTextAndSessionLine) {
  EXPECT_EQ(format_rate(999), "999 bps");
  EXPECT_EQ(format_rate(1'000), "1.0 Kbps");
  EXPECT_EQ(format_rate(1'250'000), "1.2 Mbps");
  EXPECT_EQ(format_rate(2'000'000'000), "2.0 Gbps");
  CcLineTracker t(kInitial);
  EXPECT_FALSE(t.check("eth0", CcState::Steady, 900'000));
  EXPECT_EQ(t.check("eth0", CcState::Reduce, 800'000), "[CC] eth0 Steady-->Reduce  rate=900.0 Kbps-->800.0 Kbps");
  EXPECT_FALSE(t.check("eth0", CcState::Reduce, 700'000));
  EXPECT_EQ(t.check("eth0", CcState::Steady, 700'000), "[CC] eth0 Reduce-->Steady  rate=700.0 Kbps-->700.0 Kbps");
}

}  // namespace
}  // namespace corvane::congestion
