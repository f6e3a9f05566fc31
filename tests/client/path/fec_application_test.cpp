#include "client/path/fec_application.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "client/path/adaptive_fec.hpp"
#include "client/path/rate_window.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

TEST(FecApplication, RepairRouteTable) {
  struct Case {
    RepairKind kind;
    bool channel;
    FeedPhase phase;
    RepairRoute route;
  };
  using K = RepairKind;
  using P = FeedPhase;
  using R = RepairRoute;
  const Case cases[] = {
      {K::SlidingWindow, true, P::Burst, R::CrossPath}, {K::SlidingWindow, false, P::Burst, R::Interleaver},
      {K::SlidingWindow, true, P::Drain, R::Discard},   {K::SlidingWindow, false, P::Drain, R::Discard},
      {K::Block, true, P::Burst, R::CrossPath},         {K::Block, false, P::Burst, R::Interleaver},
      {K::Block, true, P::Drain, R::CrossPath},         {K::Block, false, P::Drain, R::SendNow},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_repairs(c.kind, c.channel, c.phase), c.route)
        << int(c.kind) << " channel=" << c.channel << " drain=" << (c.phase == P::Drain);
}

TEST(FecApplication, WhatFeedsTheEncoder) {
  struct Case {
    bool repair, filler, retransmit;
    bool burst, drain;
  };
  const Case cases[] = {
      {false, false, false, true, true},   // data
      {false, false, true, false, true},   // a retransmission: only the drain feeds it
      {false, true, false, false, false},  // a filler is never protected
      {true, false, false, false, false},  // nor a repair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feeds_fec(c.repair, c.filler, c.retransmit, FeedPhase::Burst), c.burst);
    EXPECT_EQ(feeds_fec(c.repair, c.filler, c.retransmit, FeedPhase::Drain), c.drain);
  }
}

TEST(FecApplication, RefusedHandOffMessages) {
  EXPECT_EQ(cross_path_refused_message(RepairKind::SlidingWindow, FeedPhase::Burst),
            "Cross-path SW FEC repair channel full, dropping");
  EXPECT_EQ(cross_path_refused_message(RepairKind::Block, FeedPhase::Burst),
            "Cross-path FEC repair channel full, dropping block");
  EXPECT_EQ(cross_path_refused_message(RepairKind::Block, FeedPhase::Drain),
            "Cross-path FEC repair channel full at flush, dropping final block");
}

// Feedback every 100 ms with `sent` data packets in between; returns the percentage after
// each evaluation (every 5 slots).
struct Feed {
  uint32_t sent = 100;
  uint32_t lost = 0;
  uint32_t recovered = 0;
  bool marked = false;
  bool suppressed = false;
  uint64_t budget_bps = 0;
  uint64_t wire_bps = 0;
};

std::vector<int> evaluate(AdaptiveFec& a, const Feed& f, int evaluations, std::vector<FecEvaluation>* out = nullptr) {
  std::vector<int> pct;
  uint64_t now = 7'000'000, sent = 0;
  a.on_feedback({}, sent, false, 0, 0, now);  // the first message starts the window
  while (int(a.evaluations()) < evaluations) {
    now += AdaptiveFec::kSlotUs;
    sent += f.sent;
    const uint32_t before = a.evaluations();
    auto ev = a.on_feedback({f.lost, f.recovered, f.marked}, sent, f.suppressed, f.budget_bps, f.wire_bps, now);
    if (a.evaluations() != before) {
      pct.push_back(a.current_pct());
      if (out) out->push_back(ev);
    }
  }
  return pct;
}

TEST(AdaptiveFec, EvaluationTable) {
  struct Case {
    const char* name;
    uint8_t initial, cap;
    Feed feed;
    std::vector<int> pct;  // after evaluations 1, 2, 3, ...
  };
  const Case cases[] = {
      {"two warm-up evaluations, then 2 % loss asks for 3 %", 1, 30, {.lost = 2}, {1, 1, 3, 3}},
      {"a higher percentage is kept", 5, 30, {.lost = 2}, {5, 5, 5, 5}},
      {"total loss is capped", 5, 30, {.lost = 100}, {5, 5, 30, 30}},
      {"total loss within a cap of 100", 5, 200, {.lost = 100}, {5, 5, 100, 100}},
      {"repaired low loss lowers by 1 every 2 s", 10, 30, {.sent = 200, .lost = 1, .recovered = 1},
       {10, 10, 9, 9, 9, 9, 8, 8, 8, 8, 7}},
      {"a congestion mark cuts by 2 instead", 5, 30, {.lost = 2, .marked = true}, {5, 5, 3, 1, 0, 0}},
      {"suppressed loss does not count", 10, 30, {.lost = 50, .suppressed = true}, {10, 10, 9, 9, 9, 9, 8}},
      {"the start is capped", 30, 20, {.sent = 200, .lost = 1, .recovered = 1}, {20, 20, 19}},
      {"nothing sent, nothing learnt", 5, 30, {.sent = 0}, {5, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    AdaptiveFec a(c.initial, c.cap);
    EXPECT_EQ(evaluate(a, c.feed, int(c.pct.size())), c.pct) << c.name;
  }
}

TEST(AdaptiveFec, BudgetCutsAfterTheCap) {
  AdaptiveFec a(20, 30);
  std::vector<FecEvaluation> evs;
  const Feed f{.lost = 2, .budget_bps = 1'000'000, .wire_bps = 1'500'000};
  EXPECT_EQ(evaluate(a, f, 5, &evs), (std::vector<int>{20, 20, 18, 16, 14}));
  ASSERT_TRUE(evs[2].budget_cut);
  EXPECT_EQ(evs[2].budget_cut->wire_fec_bps, 1'500'000u);
  EXPECT_EQ(evs[2].budget_cut->path_max_fec_bps, 1'000'000u);
  EXPECT_EQ(evs[2].budget_cut->old_pct, 20);
  EXPECT_EQ(evs[2].budget_cut->new_pct, 18);
  ASSERT_TRUE(evs[2].change);
  EXPECT_EQ(evs[2].change->old_pct, 20);
  EXPECT_EQ(evs[2].change->new_pct, 18);

  AdaptiveFec within(20, 30);
  EXPECT_EQ(evaluate(within, {.lost = 2, .budget_bps = 1'000'000, .wire_bps = 1'000'000}, 4),
            (std::vector<int>{20, 20, 20, 20}));
}

TEST(RateWindow, CountsTheLastSecond) {
  RateWindow w;
  w.add(1000, 5'000'000);
  w.add(500, 5'050'000);
  EXPECT_EQ(w.rate_bps(5'099'999), 12'000u);
  w.add(250, 5'900'000);  // nine slots on: the first slot is still inside the second
  EXPECT_EQ(w.rate_bps(5'999'999), 14'000u);
  EXPECT_EQ(w.rate_bps(6'000'000), 2'000u);  // the first slot has left the window
  EXPECT_EQ(w.rate_bps(9'000'000), 0u);
}

FecSettings sw_settings() {
  FecSettings s;
  s.fec_window_size = 4;
  s.fec_redundancy_pct = 25;
  s.max_fec_redundancy_pct = 30;
  return s;
}

TEST(FecApplication, SlidingWindowRepairsAndWhereTheyGo) {
  for (bool channel : {false, true}) {
    FecApplication app(sw_settings(), channel, fec_sw::Xoshiro256pp::State{1, 2, 3, 4});
    ASSERT_TRUE(app.encoding());
    std::vector<uint8_t> chunk(940, 0x47);
    for (uint32_t seq = 10; seq < 13; ++seq) EXPECT_FALSE(app.feed(seq, chunk, FeedPhase::Burst));
    const auto batch = app.feed(13, chunk, FeedPhase::Burst);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->kind, RepairKind::SlidingWindow);
    EXPECT_EQ(batch->route, channel ? RepairRoute::CrossPath : RepairRoute::Interleaver);
    EXPECT_FALSE(batch->close_interleaver_block);
    ASSERT_EQ(batch->payloads.size(), 1u);
    const auto v2 = transport::decode_fec_sw_v2(batch->payloads[0]);
    ASSERT_TRUE(v2.ok());
    EXPECT_EQ(batch->payloads[0].size(), 9u + 4 * 4 + 1104);
    EXPECT_EQ(v2->sources, (std::vector<uint32_t>{10, 11, 12, 13}));

    // In the drain a repair is made (the encoder moves on) but never sent.
    for (uint32_t seq = 14; seq < 17; ++seq) EXPECT_FALSE(app.feed(seq, chunk, FeedPhase::Drain));
    const auto drained = app.feed(17, chunk, FeedPhase::Drain);
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->route, RepairRoute::Discard);
    EXPECT_TRUE(drained->payloads.empty());
  }
}

TEST(FecApplication, EncoderSetUpTable) {
  struct Case {
    const char* name;
    bool enable;
    const char* mode;
    bool adaptive;
    uint8_t pct, cap;
    bool encoding;
    uint8_t encoder_pct, stats_pct;
  };
  const Case cases[] = {
      {"off", false, "sliding_window", true, 10, 30, false, 10, 10},
      {"sliding window", true, "sliding_window", true, 10, 30, true, 10, 10},
      {"mode text is exact: anything else is block mode", true, "Sliding_window", true, 10, 30, true, 10, 10},
      {"block mode", true, "block", false, 10, 30, true, 10, 10},
      {"adaptive start within the cap", true, "sliding_window", true, 20, 15, true, 15, 15},
      {"fixed redundancy is as configured", true, "sliding_window", false, 20, 15, true, 20, 20},
  };
  for (const auto& c : cases) {
    FecSettings s;
    s.enable_fec = c.enable;
    s.fec_mode = c.mode;
    s.adaptive_fec = c.adaptive;
    s.fec_redundancy_pct = c.pct;
    s.max_fec_redundancy_pct = c.cap;
    FecApplication app(s, false, fec_sw::Xoshiro256pp::State{1, 2, 3, 4});
    EXPECT_EQ(app.encoding(), c.encoding) << c.name;
    EXPECT_EQ(app.encoder_pct(), c.encoder_pct) << c.name;
    EXPECT_EQ(app.stats_pct(), c.stats_pct) << c.name;
  }
}

// Adaptation reaches the encoder, and repairs sent count against the budget.
TEST(FecApplication, AdaptationAndBudgetReachTheEncoder) {
  FecSettings s = sw_settings();
  s.fec_redundancy_pct = 20;
  s.fec_budget_bps = 100'000;
  FecApplication app(s, false, fec_sw::Xoshiro256pp::State{1, 2, 3, 4});
  uint64_t now = 1'000'000, sent = 0;
  std::vector<RedundancyChange> changes;
  std::vector<BudgetCut> cuts;
  for (int i = 0; i <= 20; ++i, now += 100'000, sent += 100) {
    app.on_repair_sent(1500, now);  // 15 kB per 100 ms: 120 kbit/s on the wire
    const auto ev = app.on_feedback({.lost = 2}, sent, false, now);
    if (ev.change) changes.push_back(*ev.change);
    if (ev.budget_cut) cuts.push_back(*ev.budget_cut);
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].old_pct, 20);
  EXPECT_EQ(changes[0].new_pct, 18);
  EXPECT_EQ(changes[1].new_pct, 16);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].wire_fec_bps, 120'000u);
  EXPECT_EQ(app.encoder_pct(), 16);
  EXPECT_EQ(app.stats_pct(), 16);
  EXPECT_EQ(fec_session_log_line("wwan0", changes[0]), "[FEC] wwan0 20%-->18%");
}

// While the paths cannot carry the stream with its FEC, the session's scale lowers what the
// encoder sends (in both modes) without touching what adaptation wants, so the full share
// comes back with the capacity; adaptation's changes go to the encoder scaled.
TEST(FecApplication, SessionScaleLowersWhatTheEncoderSends) {
  for (const char* mode : {"sliding_window", "block"}) {
    FecSettings s = sw_settings();
    s.fec_mode = mode;
    s.fec_redundancy_pct = 20;
    FecApplication app(s, false, fec_sw::Xoshiro256pp::State{1, 2, 3, 4});
    const struct {
      uint32_t permille;
      uint8_t encoder;
    } steps[] = {{1000, 20}, {500, 10}, {333, 6}, {0, 0}, {2000, 20}};
    for (const auto& st : steps) {
      app.set_scale_permille(st.permille);
      EXPECT_EQ(app.encoder_pct(), st.encoder) << mode << " " << st.permille;
      EXPECT_EQ(app.stats_pct(), 20) << mode << " " << st.permille;
    }
    // With no FEC at all a sliding window makes no repair.
    app.set_scale_permille(0);
    if (std::string_view(mode) == "sliding_window") {
      int repairs = 0;
      for (uint32_t seq = 0; seq < 200; ++seq)
        repairs += app.feed(seq, std::vector<uint8_t>(100, 1), FeedPhase::Burst).has_value();
      EXPECT_EQ(repairs, 0);
    }
    // Adaptation moves the wanted share; the encoder gets it scaled.
    app.set_scale_permille(500);
    uint64_t now = 1'000'000, sent = 0;
    std::optional<RedundancyChange> change;
    for (int i = 0; i <= 20 && !change; ++i, now += 100'000, sent += 100) {
      const auto ev = app.on_feedback({.lost = 20}, sent, false, now);  // 20 % lost, none recovered
      if (ev.change) change = ev.change;
    }
    ASSERT_TRUE(change) << mode;
    EXPECT_EQ(change->old_pct, 20) << mode;
    EXPECT_EQ(change->new_pct, 30) << mode;  // capped
    EXPECT_EQ(app.stats_pct(), 30) << mode;
    EXPECT_EQ(app.encoder_pct(), 15) << mode;
  }
}

// Without retransmission a path's FEC is its only repair: the session's scale takes off only
// what its redundancy holds above what its own loss asks for (four times it), so a squeeze
// never leaves a lossy path unprotected. (low_latency sent with no FEC at all for seconds on
// links losing 1-2 %.) With retransmission the whole share gives way, as before.
TEST(FecApplication, WithoutRetransmissionTheScaleKeepsWhatTheLossAsksFor) {
  const struct {
    bool floor_at_loss;
    uint32_t lost_per_100;  // per feedback of 100 packets
    uint32_t permille;
    uint8_t floor, encoder;
    bool congested = false;  // every Feedback flags congestion, which takes adaptation down
  } cases[] = {
      {true, 2, 0, 8, 8},      // 2 % lost: 8 % stays
      {true, 2, 500, 8, 14},   // 8 + half of the 12 above it
      {true, 40, 0, 30, 30},   // what the loss asks for, within the 30 % cap
      {false, 2, 0, 0, 0},
      {true, 2, 1000, 8, 8, true},  // congestion takes it down to what the loss asks for
      {false, 2, 1000, 0, 0, true},
  };
  for (const auto& c : cases) {
    FecSettings s = sw_settings();
    s.fec_redundancy_pct = 20;
    s.floor_at_loss = c.floor_at_loss;
    FecApplication app(s, false, fec_sw::Xoshiro256pp::State{1, 2, 3, 4});
    app.set_scale_permille(c.permille);
    uint64_t now = 1'000'000, sent = 100;
    // Repairs recover it all, so adaptation holds what it wants.
    for (int i = 0; i <= 100; ++i, now += 100'000, sent += 100)
      app.on_feedback({.lost = c.lost_per_100, .recovered = c.lost_per_100, .congestion_marked = c.congested}, sent,
                      false, now);
    EXPECT_EQ(app.floor_pct(), c.floor) << c.lost_per_100 << " " << c.permille;
    EXPECT_EQ(app.encoder_pct(), c.encoder) << c.lost_per_100 << " " << c.permille;
  }
}

// Block mode: a full block yields its Fec payloads (block id, K, the OTI, the payload ID) and
// closes the interleaver's block; the drain flushes a partial last block straight to the wire.
TEST(FecApplication, BlockModeEmitsFecPayloadsPerBlockAndFlushesTheLast) {
  FecSettings s;
  s.fec_mode = "block";
  s.fec_block_size = 4;
  s.fec_redundancy_pct = 50;
  s.adaptive_fec = false;
  FecApplication app(s, false);
  const std::vector<uint8_t> chunk(188, 7);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(app.feed(i, chunk, FeedPhase::Burst));
  const auto batch = app.feed(3, chunk, FeedPhase::Burst);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->kind, RepairKind::Block);
  EXPECT_EQ(batch->route, RepairRoute::Interleaver);
  EXPECT_TRUE(batch->close_interleaver_block);
  ASSERT_EQ(batch->payloads.size(), 2u);
  const auto fec = transport::decode_fec_repair(batch->payloads[1]);
  ASSERT_TRUE(fec);
  EXPECT_EQ(fec->block_id, 0u);
  EXPECT_EQ(fec->source_count, 4u);
  EXPECT_EQ(fec->oti, (transport::RaptorqOti{4 * 1104, 1104, 1, 1, 8}));
  EXPECT_EQ(fec->esi, 5u);
  EXPECT_EQ(batch->payloads[1].size(), 1128u);

  EXPECT_FALSE(app.feed(4, chunk, FeedPhase::Drain));
  const auto last = app.flush_block();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->route, RepairRoute::SendNow);
  ASSERT_EQ(last->payloads.size(), 1u);
  EXPECT_EQ(transport::decode_fec_repair(last->payloads[0])->block_id, 1u);
  EXPECT_FALSE(app.flush_block());
}

}  // namespace
}  // namespace corvane::sender
