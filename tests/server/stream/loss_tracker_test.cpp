// The loss tracker is driven by hand; time is a local integer. Sequence numbers are given
// relative to a start so the same cases run away from and across the u32 wrap.
#include "server/stream/loss_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using jitter_buffer::BufferedPacket;
using jitter_buffer::JitterBuffer;

constexpr uint64_t kT0 = 10'000'000;
constexpr uint32_t kNearWrap = 4294967295u - 5000u;

DataArrival data(uint32_t seq) { return DataArrival{seq, 0, kT0, 0, std::nullopt}; }

std::set<uint32_t> set_bits(const LossTracker& t) {
  std::set<uint32_t> out;
  for (uint32_t i = 0; i < LossTracker::kWindowBits; ++i)
    if (t.window_bit(i)) out.insert(i);
  return out;
}

std::vector<uint32_t> expand(const std::vector<NackRange>& ranges) {
  std::vector<uint32_t> out;
  for (const auto& r : ranges)
    for (uint32_t i = 0; i < r.count; ++i) out.push_back(r.start + i);
  return out;
}

// ---- the received window -------------------------------------------------------------------

TEST(LossTracker, MarkingNearAndAcrossTheWindowEdge) {
  struct Case {
    const char* name;
    std::vector<uint32_t> marks;  // offsets from the start; the first places the window
    uint32_t want_base;           // offset of the window base afterwards
    std::set<uint32_t> want_set;  // offsets that are marked in the window afterwards
  };
  const std::vector<Case> cases = {
      {"reordered inside the window", {0, 3, 1, 3}, 0, {0, 1, 3}},
      {"last bit, no slide", {0, 4095}, 0, {0, 4095}},
      {"one past the top slides by one", {0, 4096}, 1, {4096}},
      {"two windows less one: cleared, newest on top", {0, 8191}, 4096, {8191}},
      {"two windows or more: cleared, not recorded", {0, 8192}, 4096, {}},
      {"a big jump moves at most one window", {0, 10, 1'000'000}, 4096, {}},
      {"stale: behind the base, ignored", {0, 5000, 500, 904}, 905, {5000}},
      {"stale right at the base edge is kept", {0, 5000, 905}, 905, {905, 5000}},
  };
  for (const uint32_t start : {1000u, kNearWrap}) {
    for (const Case& c : cases) {
      LossTracker t;
      for (uint32_t m : c.marks) t.record_data(data(start + m));
      EXPECT_EQ(t.window_base(), start + c.want_base) << c.name << " @" << start;
      std::set<uint32_t> want;
      for (uint32_t off : c.want_set) want.insert(off - c.want_base);
      EXPECT_EQ(set_bits(t), want) << c.name << " @" << start;
    }
  }
}

TEST(LossTracker, WindowCatchesUpAfterABigJump) {
  LossTracker t;
  for (uint32_t s = 0; s < 10; ++s) t.record_data(data(s));
  t.record_data(data(100'000));
  EXPECT_EQ(t.highest_seq(), 100'000u);
  // While the window lags, neither the loss figure nor the Nack choice guesses.
  EXPECT_FALSE(t.window_loss().has_value());
  EXPECT_TRUE(t.collect_missing(kT0, 100'000, 0).empty());
  EXPECT_TRUE(t.feedback_ranges().empty());
  uint32_t s = 100'001;
  while (!t.window_bit(LossTracker::kWindowBits - 1) && s < 100'100) t.record_data(data(s++));
  EXPECT_EQ(t.window_base(), s - 1 - 4095) << "the newest sits on the top bit";
  EXPECT_LT(s, 100'100u) << "one window per packet: caught up after a couple of dozen";
}

TEST(LossTracker, HighestSequenceFollowsSerialOrderAcrossTheWrap) {
  LossTracker t;
  for (uint32_t s : {4294967294u, 4294967295u, 0u, 4294967293u, 1u}) t.record_data(data(s));
  EXPECT_EQ(t.highest_seq(), 1u);
  EXPECT_EQ(t.packets_total(), 5u);
  EXPECT_EQ(t.received(), 5u);
  EXPECT_EQ(t.window_loss(), 0u) << "4294967293 lies behind the window's start and is ignored";
  t.record_data(data(3));
  EXPECT_EQ(t.window_loss(), 1u) << "2 is missing";
}

TEST(LossTracker, FecRecoveryMarksAndCountsSeparately) {
  LossTracker t;
  t.record_data(data(10));
  t.record_data(data(12));
  t.mark_received(11);
  EXPECT_EQ(t.recovered(), 1u);
  EXPECT_EQ(t.recovered_total(), 1u);
  EXPECT_EQ(t.received(), 2u);
  EXPECT_EQ(t.window_loss(), 0u);
}

// ---- delay and per-path figures ------------------------------------------------------------

TEST(LossTracker, DelayFiguresFromTimestamps) {
  LossTracker t;
  auto at = [](uint64_t transit, uint64_t arrival) { return DataArrival{1, arrival - transit, arrival, 0, {}}; };
  t.record_data(DataArrival{1, 0, kT0, 0, {}});  // no time sync yet: nothing
  EXPECT_EQ(t.owd_summary().count, 0u);
  t.record_data(at(1000, kT0));
  EXPECT_EQ(t.jitter_us(), 0.0) << "the first timed packet only sets the previous transit";
  EXPECT_EQ(t.rtt_estimate_us(), 2000.0);
  EXPECT_EQ(t.owd_deviation_us(), 0.0);
  t.record_data(at(1400, kT0 + 1'000));
  EXPECT_DOUBLE_EQ(t.jitter_us(), 25.0);
  EXPECT_DOUBLE_EQ(t.rtt_estimate_us(), 0.875 * 2000.0 + 0.125 * 2800.0);
  EXPECT_DOUBLE_EQ(t.owd_deviation_us(), 0.25 * 400.0) << "against the delay before the sample";
  t.record_data(at(900, kT0 + 2'000));
  EXPECT_DOUBLE_EQ(t.jitter_us(), 25.0 + (500.0 - 25.0) / 16.0);
  EXPECT_DOUBLE_EQ(t.owd_deviation_us(), 0.75 * 100.0 + 0.25 * 150.0);

  // A client clock ahead of ours: the jitter still moves, but no delay sample is taken.
  const double rtt = t.rtt_estimate_us();
  t.record_data(DataArrival{1, kT0 + 3'500, kT0 + 3'000, 0, {}});
  EXPECT_DOUBLE_EQ(t.jitter_us(), 54.6875 + (1400.0 - 54.6875) / 16.0);
  EXPECT_EQ(t.rtt_estimate_us(), rtt);

  const OwdSummary owd = t.owd_summary();
  EXPECT_EQ(owd.count, 3u);
  EXPECT_EQ(owd.mean_us, (1000u + 1400u + 900u) / 3u);
  EXPECT_EQ(owd.min_us, 900u);
  EXPECT_EQ(owd.max_us, 1400u);
  EXPECT_EQ(t.nack_interval_us(), uint64_t(rtt));

  t.start_next_interval();
  EXPECT_EQ(t.owd_summary().count, 0u);
  EXPECT_EQ(t.received(), 0u);
}

TEST(LossTracker, LastDataIsTheLatestArrivalStampedOrNot) {
  LossTracker t;
  EXPECT_EQ(t.last_data_us(), 0u);
  t.record_data(DataArrival{1, 0, kT0, 0, {}});
  EXPECT_EQ(t.last_data_us(), kT0);
  EXPECT_EQ(t.rtt_estimate_us(), 0.0) << "an unstamped packet moves the arrival time only";
  t.record_data(DataArrival{2, kT0 + 1'000'000 - 30'000, kT0 + 1'000'000, 0, {}});
  EXPECT_EQ(t.last_data_us(), kT0 + 1'000'000);
}

TEST(LossTracker, PerPathCounterAndMarkedPackets) {
  struct Case {
    std::vector<uint16_t> path_seqs;
    uint16_t want_highest, want_base;
  };
  for (const Case& c : {
           Case{{7, 9, 8}, 9, 6},
           Case{{65535, 0}, 0, 65534},  // wrapping order
           Case{{0, 65535}, 0, 65535},  // 65535 is behind 0
       }) {
    LossTracker t;
    uint32_t seq = 0;
    for (uint16_t p : c.path_seqs) t.record_data(DataArrival{seq++, 0, kT0, transport::FLAG_MARKED, p});
    EXPECT_TRUE(t.path_seq_seen());
    EXPECT_EQ(t.path_seq_highest(), c.want_highest) << c.path_seqs[0];
    EXPECT_EQ(t.path_seq_base(), c.want_base) << c.path_seqs[0];
    EXPECT_EQ(t.marked_packets(), c.path_seqs.size());
  }
}

// ---- the interval's loss and the Feedback ranges -------------------------------------------

TEST(LossTracker, IntervalLossByTheFirstRuleThatApplies) {
  // Path counter: 10 sent (base 99 -> 109), 7 received.
  {
    LossTracker t;
    for (uint16_t p : {100, 101, 103, 105, 107, 108, 109}) t.record_data(DataArrival{p, 0, kT0, 0, p});
    JitterBuffer jb(100, 100);
    EXPECT_EQ(t.close_interval_loss(&jb), 3u) << "the path counter wins over the buffer";
    EXPECT_EQ(t.path_seq_base(), 109u);
    t.start_next_interval();
    t.record_data(DataArrival{200, 0, kT0, 0, uint16_t(109 + 30000)});
    t.record_data(DataArrival{201, 0, kT0, 0, uint16_t(109 + 60000)});
    EXPECT_EQ(t.close_interval_loss(nullptr), 0u) << "a jump above half the counter is no loss";
    EXPECT_EQ(t.lost_total(), 3u);
  }
  // Session buffer: holes between its delivery point and this sender's highest number.
  {
    LossTracker t;
    JitterBuffer jb(100, 100);
    ASSERT_TRUE(jb.set_next_delivery_seq(kNearWrap + 4990));
    for (uint32_t off : {4990u, 4992u, 5010u}) {
      jb.insert(BufferedPacket{Bytes(), kT0, kNearWrap + off});
      t.record_data(data(kNearWrap + off));
    }
    EXPECT_EQ(t.close_interval_loss(&jb), 21u - 3u) << "across the wrap";
  }
  // The sender's own window, and nothing when it lags.
  {
    LossTracker t;
    for (uint32_t s : {0u, 1u, 4u, 6u}) t.record_data(data(kNearWrap + 4998 + s));  // across the wrap
    EXPECT_EQ(t.close_interval_loss(nullptr), 3u);
    t.record_data(data(kNearWrap + 4998 + 100'000));
    EXPECT_EQ(t.close_interval_loss(nullptr), 0u);
    EXPECT_EQ(t.lost_total(), 3u);
    EXPECT_FLOAT_EQ(t.fec_recovery_ratio(), 0.0f);
  }
}

TEST(LossTracker, FecRecoveryRatio) {
  LossTracker t;
  EXPECT_EQ(t.fec_recovery_ratio(), 1.0f) << "nothing lost, nothing recovered";
  t.record_data(data(0));
  t.record_data(data(4));
  t.mark_received(1);
  EXPECT_EQ(t.close_interval_loss(nullptr), 2u);
  EXPECT_FLOAT_EQ(t.fec_recovery_ratio(), 1.0f / 3.0f);
}

TEST(LossTracker, FeedbackRangesAreRunsOfTheWindowAndFitOneDatagram) {
  {
    LossTracker t;  // nothing received yet: one missing run at 0
    EXPECT_EQ(t.feedback_ranges(), (std::vector<FeedbackRange>{{0, 1, 0}}));
    EXPECT_EQ(t.close_interval_loss(nullptr), 1u);
  }
  {
    LossTracker t;  // runs across the wrap
    for (uint32_t s : {4294967294u, 4294967295u, 2u, 3u, 4u}) t.record_data(data(s));
    EXPECT_EQ(t.feedback_ranges(),
              (std::vector<FeedbackRange>{{4294967294u, 2, 1}, {0, 2, 0}, {2, 3, 1}}));
  }
  {
    LossTracker t;  // every other packet lost: 4095 runs, only the newest fit
    for (uint32_t s = 0; s < 4096; s += 2) t.record_data(data(s));
    const auto ranges = t.feedback_ranges();
    ASSERT_EQ(ranges.size(), kMaxFeedbackRanges);
    EXPECT_EQ(ranges.back(), (FeedbackRange{4094, 1, 1}));
    EXPECT_EQ(ranges.front().start_seq, 4094u - kMaxFeedbackRanges + 1);
    transport::Feedback fb;
    fb.ranges = ranges;
    const auto wire = transport::encode_packet(
        {Bytes(transport::encode_feedback(fb)), kT0, 0, 0, 0, transport::PacketType::Feedback});
    EXPECT_LE(wire.size(), kMaxReplyBytes);
    fb.ranges.push_back(ranges.back());
    EXPECT_GT(transport::encode_feedback(fb).size() + transport::HEADER_LEN, kMaxReplyBytes)
        << "one more would not fit";
  }
}

// ---- Nack choices --------------------------------------------------------------------------

// Sequence number start+1 is missing from the window; the Nack step runs every
// 1 ms (no round-trip estimate). Which passes request them depends on the deadline (retry
// limit and late limit) and the minimum age.
TEST(LossTracker, WindowChoiceRetriesWithinTheDeadline) {
  struct Case {
    const char* name;
    uint64_t deadline_us, min_age_us;
    std::vector<uint64_t> want_request_ms;  // pass times (ms after the first) that request
  };
  for (const uint32_t start : {1000u, 4294967295u - 1u}) {
    for (const Case& c : {
             Case{"deadline within one interval: once", 1'000, 0, {0}},
             Case{"retry limit (5000-1000)/1000 = 4: five times", 5'000, 0, {0, 1, 2, 3, 4}},
             Case{"retry limit (3000-1000)/1000 = 2: three times", 3'000, 0, {0, 1, 2}},
             Case{"waits for the minimum age, then until age + 1 ms > 7.5 ms", 5'000, 2'500, {3, 4, 5, 6}},
             Case{"late limit 4.5 ms cuts the retries of a late first request", 3'000, 2'500, {3}},
             Case{"minimum age beyond the late limit: never", 2'000, 2'500, {}},
         }) {
      LossTracker t;
      for (uint32_t off : {0u, 2u, 3u}) t.record_data(data(start + off));
      std::vector<uint64_t> got;
      for (uint64_t ms = 0; ms < 20; ++ms) {
        const auto ranges = t.collect_missing(kT0 + ms * 1000, c.deadline_us, c.min_age_us);
        if (ranges.empty()) continue;
        EXPECT_EQ(expand(ranges), (std::vector<uint32_t>{start + 1})) << c.name;
        got.push_back(ms);
      }
      EXPECT_EQ(got, c.want_request_ms) << c.name << " @" << start;
      EXPECT_EQ(t.missing().size(), 1u) << "kept until it leaves the window";
    }
  }
}

TEST(LossTracker, WindowChoiceAcrossTheWrapKeepsItsEntries) {
  LossTracker t;
  for (uint32_t s : {4294967290u, 4294967291u, 1u, 2u}) t.record_data(data(s));
  const auto first = t.collect_missing(kT0, 100'000, 0);
  EXPECT_EQ(first, (std::vector<NackRange>{{4294967292u, 5}}));
  EXPECT_EQ(t.missing().size(), 5u) << "entries either side of the wrap stay";
  EXPECT_TRUE(t.collect_missing(kT0 + 999, 100'000, 0).empty()) << "not again within the interval";
  EXPECT_EQ(t.collect_missing(kT0 + 1'000, 100'000, 0), first);
  EXPECT_EQ(t.missing().at(0).retries, 2u);
  t.record_data(data(0));
  EXPECT_EQ(t.missing().count(0), 0u) << "an arrival clears its entry";
  // Slide the window past them: pruned by distance from the base.
  t.record_data(data(4294967290u + 4096 + 100));
  t.collect_missing(kT0 + 2'000, 100'000, 0);
  for (const auto& [seq, m] : t.missing()) EXPECT_LT(uint32_t(seq - t.window_base()), 4096u) << seq;
  EXPECT_EQ(t.missing().count(4294967292u), 0u);
}

TEST(LossTracker, WindowChoiceGivesUpWhileTheWindowLags) {
  LossTracker t;
  for (uint32_t s : {0u, 2u}) t.record_data(data(s));
  ASSERT_EQ(t.collect_missing(kT0, 100'000, 0).size(), 1u);
  t.record_data(data(20'000));
  EXPECT_TRUE(t.collect_missing(kT0 + 5'000, 100'000, 0).empty());
  EXPECT_EQ(t.missing().size(), 1u) << "the table is left alone";
}

TEST(LossTracker, SessionChoiceAsksForWhatTheSessionLacks) {
  for (const uint32_t start : {1000u, 4294967295u - 2u}) {
    SCOPED_TRACE(start);
    JitterBuffer jb(20, 20);
    ASSERT_TRUE(jb.set_next_delivery_seq(start));
    LossTracker t;
    // This path carried start+5 only; another path delivered start+2 and start+3 to the buffer.
    t.record_data(data(start + 5));
    jb.insert(BufferedPacket{Bytes(), kT0, start + 2});
    jb.insert(BufferedPacket{Bytes(), kT0, start + 3});
    jb.insert(BufferedPacket{Bytes(), kT0, start + 5});
    EXPECT_EQ(t.buffer_loss(jb), 3u);
    EXPECT_EQ(expand(t.collect_session_missing(jb, kT0, 20'000, 0)),
              (std::vector<uint32_t>{start, start + 1, start + 4}));
    EXPECT_TRUE(t.collect_session_missing(jb, kT0 + 500, 20'000, 0).empty()) << "within the interval";
    // Entries older than two deadlines are pruned.
    jb.insert(BufferedPacket{Bytes(), kT0, start});
    jb.insert(BufferedPacket{Bytes(), kT0, start + 1});
    jb.insert(BufferedPacket{Bytes(), kT0, start + 4});
    EXPECT_TRUE(t.collect_session_missing(jb, kT0 + 40'000, 20'000, 0).empty());
    EXPECT_EQ(t.missing().size(), 3u);
    EXPECT_TRUE(t.collect_session_missing(jb, kT0 + 40'001, 20'000, 0).empty());
    EXPECT_TRUE(t.missing().empty());
  }
}

// A path with a 100 ms round trip lacks one number; the Nack step runs every 10 ms with a
// 300 ms deadline (two retries, none whose resend would come after 450 ms). A number is asked
// again once the request could have come down this path and its resend back up the slowest
// path the client may choose: asked sooner, a loss on the fast path was resent twice.
TEST(LossTracker, SessionChoiceAsksAgainOnceTheResendCouldHaveComeBackOverTheSlowestPath) {
  struct Case {
    const char* name;
    uint64_t slowest_rtt_us;
    std::vector<uint64_t> want_request_ms;
  };
  for (const Case& c : {
           Case{"no other path: its own round trip", 0, {0, 100, 200}},
           Case{"the others faster: its own round trip", 60'000, {0, 100, 200}},
           Case{"a slower path: half of each round trip", 200'000, {0, 150, 300}},
           Case{"a path too slow to resend in time: still asked once", 900'000, {0}},
       }) {
    JitterBuffer jb(300, 300);
    ASSERT_TRUE(jb.set_next_delivery_seq(1000));
    LossTracker t;
    t.record_data(DataArrival{1001, kT0 - 50'000, kT0, 0, {}});
    ASSERT_EQ(t.nack_interval_us(), 100'000u);
    std::vector<uint64_t> got;
    for (uint64_t ms = 0; ms <= 600; ms += 10)
      if (!t.collect_session_missing(jb, kT0 + ms * 1000, 300'000, 0, c.slowest_rtt_us).empty()) got.push_back(ms);
    EXPECT_EQ(got, c.want_request_ms) << c.name;
  }
}

TEST(LossTracker, SessionChoiceCandidates) {
  struct Case {
    const char* name;
    uint32_t next, highest;
    size_t want_count;
  };
  for (const Case& c : {
           Case{"sender at the delivery point", 500, 499, 0},
           Case{"sender behind the delivery point", 500, 100, 0},
           Case{"one ahead", 500, 500, 1},
           Case{"capped at 8192", 500, 500 + 20'000, 8192},
           Case{"across the wrap", 4294967295u - 9, 9, 20},
       }) {
    JitterBuffer jb(100, 100);
    ASSERT_TRUE(jb.set_next_delivery_seq(c.next));
    LossTracker t;
    t.record_data(data(c.highest));  // the buffer holds nothing: every candidate is missing
    const auto seqs = expand(t.collect_session_missing(jb, kT0, 100'000, 0));
    EXPECT_EQ(seqs.size(), c.want_count) << c.name;
    EXPECT_EQ(t.buffer_loss(jb), c.want_count) << c.name;
    if (!seqs.empty()) {
      EXPECT_EQ(seqs.front(), c.next) << c.name;
    }
  }
  // A path that has sent no data yet (only FEC, probes, or nothing since its attach) is
  // neither asked for the delivery point nor told it lost it.
  JitterBuffer jb(100, 100);
  LossTracker idle;
  idle.mark_received(0);
  EXPECT_TRUE(idle.collect_session_missing(jb, kT0, 100'000, 0).empty());
  EXPECT_EQ(idle.buffer_loss(jb), 0u);
}

// The per-hole request rule as first written, for the written-out choices below: a hole
// seen for the first time enters `missing`; it is asked for when it is old enough (first
// request) or its last request is an interval old and it has retries left, and never once a
// request would arrive too late. Chosen numbers go to `chosen`.
struct WrittenOutRule {
  uint64_t now, interval, max_retries, late, min_age;
  WrittenOutRule(const LossTracker& t, uint64_t now_us, uint64_t deadline, uint64_t min_age_us)
      : now(now_us),
        interval(t.nack_interval_us()),
        max_retries(deadline > interval ? (deadline - interval) / interval : 0),
        late(deadline + deadline / 2),
        min_age(min_age_us) {}
  void consider(std::unordered_map<uint32_t, MissingEntry>& missing, uint32_t seq, std::vector<uint32_t>& chosen) const {
    MissingEntry& m = missing.try_emplace(seq, MissingEntry{seq, now, 0, 0}).first->second;
    const uint64_t age = now > m.first_seen_us ? now - m.first_seen_us : 0;
    if (age + interval > late) return;
    if (m.retries == 0 ? age < min_age
                       : m.retries > max_retries || (now > m.last_nack_us ? now - m.last_nack_us : 0) < interval)
      return;
    ++m.retries;
    m.last_nack_us = now;
    chosen.push_back(seq);
  }
};

// The session choice walked every held packet of its span and pruned the whole table at every
// step; the tracker now reads the buffer's hole bitmap and prunes only when something can be
// old enough. This is the first way, written out, to hold the tracker to: the same ranges at
// the same steps and the same table (first sighting, last request, retries) throughout.
struct WalkingSessionChoice {
  std::unordered_map<uint32_t, MissingEntry> missing;

  std::vector<NackRange> choose(const LossTracker& t, const JitterBuffer& jb, uint64_t now, uint64_t deadline,
                                uint64_t min_age) {
    const WrittenOutRule rule(t, now, deadline, min_age);
    const uint32_t next = jb.next_delivery_seq();
    uint32_t n = 0;
    const uint32_t ahead = uint32_t(t.highest_seq() + 1) - next;
    if (t.packets_total() != 0 && ahead != 0 && ahead < 2147483647u)
      n = std::min<uint32_t>(t.highest_seq() - next, 8191) + 1;
    std::vector<uint32_t> chosen;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t seq = next + i;
      if (!jb.holds(seq)) rule.consider(missing, seq, chosen);
    }
    const uint64_t oldest = now > 2 * deadline ? now - 2 * deadline : 0;
    std::erase_if(missing, [&](const auto& kv) { return kv.second.first_seen_us < oldest; });
    return LossTracker::nack_ranges(chosen);
  }
};

template <class Table>
std::map<uint32_t, std::tuple<uint64_t, uint64_t, uint32_t>> table_of(const Table& missing) {
  std::map<uint32_t, std::tuple<uint64_t, uint64_t, uint32_t>> out;
  for (const auto& [seq, m] : missing) out[seq] = {m.first_seen_us, m.last_nack_us, m.retries};
  return out;
}

// Three paths carry one session's stream (split, some packets on two paths), each with its
// own delay (so round-trip estimates, Nack intervals and the session spread differ and move),
// random loss, outages of one path, FEC rebuilds and a stray far-ahead number. The periodic
// pass runs as the engine runs it: spread, each due Nack step, the delivery step.
TEST(LossTracker, SessionChoiceMatchesTheFullWalkOnRandomTraffic) {
  for (const uint32_t start : {5000u, 4294967295u - 20'000u}) {
    SCOPED_TRACE(start);
    std::mt19937 rng(start ^ 0x5eed);
    JitterBuffer jb(30, 10);
    ASSERT_TRUE(jb.set_next_delivery_seq(start));
    constexpr size_t kPaths = 3;
    std::array<LossTracker, kPaths> trackers;
    std::array<WalkingSessionChoice, kPaths> walks;
    std::array<uint64_t, kPaths> last_nack{};
    const std::array<uint64_t, kPaths> base_delay{300, 1'500, 4'000};
    struct InFlight {
      uint64_t at;
      size_t path;
      uint32_t seq;
      uint64_t sent;
    };
    std::multimap<uint64_t, InFlight> flight;
    uint64_t now = kT0;
    last_nack.fill(now);
    uint64_t last_delivery = 0;
    uint32_t head = start;
    size_t outage_path = kPaths;
    uint64_t outage_until = 0;
    size_t nacks = 0, requested = 0;

    const auto arrive = [&](const InFlight& f) {
      trackers[f.path].record_data(DataArrival{f.seq, f.sent, f.at, 0, std::nullopt});
      walks[f.path].missing.erase(f.seq);
      jb.insert(BufferedPacket{Bytes(), f.at, f.seq});
    };
    for (int step = 0; step < 2500; ++step) {
      now += 100 + rng() % 300;
      if (outage_path == kPaths && rng() % 400 == 0) {
        outage_path = rng() % kPaths;
        outage_until = now + 5'000 + rng() % 40'000;
      }
      if (now >= outage_until) outage_path = kPaths;
      for (uint32_t i = 0, burst = rng() % 6; i < burst; ++i, ++head) {
        const size_t path = rng() % kPaths;
        for (const size_t p : {path, rng() % 10 == 0 ? (path + 1) % kPaths : kPaths}) {
          if (p == kPaths || p == outage_path || rng() % 100 < 3) continue;
          const uint64_t at = now + base_delay[p] + rng() % 2'000;
          flight.emplace(at, InFlight{at, p, head, now});
        }
      }
      if (rng() % 1000 == 0) {
        const uint64_t at = now + 1;
        flight.emplace(at, InFlight{at, rng() % kPaths, head + 3'000 + uint32_t(rng() % 10'000), now});
      }
      while (!flight.empty() && flight.begin()->first <= now) {
        arrive(flight.begin()->second);
        flight.erase(flight.begin());
      }
      if (rng() % 20 == 0) {  // FEC rebuilds a hole the buffer lacks, ahead of delivery
        const uint32_t seq = jb.next_delivery_seq() + rng() % 64;
        if (!jb.holds(seq)) {
          const size_t path = rng() % kPaths;
          trackers[path].mark_received(seq);
          walks[path].missing.erase(seq);
          jb.insert(BufferedPacket{Bytes(), now, seq});
        }
      }

      std::vector<RttSample> rtts;
      for (const LossTracker& t : trackers) rtts.push_back({77, t.rtt_estimate_us()});
      const auto spread = session_spread(rtts);
      const uint64_t min_age = spread.count(77) != 0 ? spread.at(77) : 0;
      for (size_t p = 0; p < kPaths; ++p) {
        if (now - last_nack[p] < trackers[p].nack_interval_us()) continue;
        const uint64_t deadline = jb.window_us() / 1000 * 1000;
        const auto want = walks[p].choose(trackers[p], jb, now, deadline, min_age);
        // Half the paths use the form that fills a kept list, as the engine does.
        std::vector<NackRange> got{{5, 5}};
        if (p % 2 == 0) got = trackers[p].collect_session_missing(jb, now, deadline, min_age);
        else trackers[p].collect_session_missing(jb, now, deadline, min_age, got);
        ASSERT_EQ(got, want) << "path " << p << " step " << step;
        ASSERT_EQ(table_of(trackers[p].missing()), table_of(walks[p].missing)) << "path " << p << " step " << step;
        last_nack[p] = now;
        nacks += got.empty() ? 0 : 1;
        requested += expand(got).size();
      }
      if (step % 50 == 0) {
        for (size_t p = 0; p < kPaths; ++p) {
          uint32_t holes = 0;
          const uint32_t next = jb.next_delivery_seq();
          const uint32_t ahead = uint32_t(trackers[p].highest_seq() + 1) - next;
          if (trackers[p].packets_total() != 0 && ahead != 0 && ahead < 2147483647u)
            for (uint32_t i = 0; i <= std::min<uint32_t>(trackers[p].highest_seq() - next, 8191); ++i)
              holes += jb.holds(next + i) ? 0 : 1;
          ASSERT_EQ(trackers[p].buffer_loss(jb), holes) << "path " << p << " step " << step;
        }
      }
      if (jb.delivery_due(now, last_delivery)) {
        std::vector<BufferedPacket> out;
        jb.deliver(now, out);
        last_delivery = now;
      }
    }
    // The traffic really exercised the choice: Nacks went out, some numbers more than once.
    EXPECT_GT(nacks, 100u);
    EXPECT_GT(requested, 1000u);
  }
}

// The window choice of a sender outside any session, written out with a node-based map, to
// hold the tracker's flat table to: the same ranges and the same table at every step, over
// random loss, reordering, FEC rebuilds, duplicates and far-ahead numbers that slide the window.
TEST(LossTracker, WindowChoiceMatchesTheWrittenOutRuleOnRandomTraffic) {
  for (const uint32_t start : {100u, 4294967295u - 3'000u}) {
    SCOPED_TRACE(start);
    std::mt19937 rng(start ^ 0xface);
    LossTracker t;
    std::unordered_map<uint32_t, MissingEntry> missing;
    uint64_t now = kT0;
    uint32_t head = start;
    size_t requested = 0;
    for (int step = 0; step < 3000; ++step) {
      now += 200 + rng() % 900;
      for (uint32_t i = 0, burst = rng() % 8; i < burst; ++i, ++head) {
        const uint32_t seq = rng() % 10 < 2 ? head - uint32_t(rng() % 300) : head;  // late or lost
        if (rng() % 100 < 15) continue;
        if (rng() % 30 == 0) {
          t.mark_received(seq);
        } else {
          t.record_data(DataArrival{seq, now - 400 - rng() % 3'000, now, 0, std::nullopt});
        }
        missing.erase(seq);
      }
      if (rng() % 700 == 0) {  // a stray number far ahead slides the window
        const uint32_t far = head + 2'000 + uint32_t(rng() % 6'000);
        t.record_data(DataArrival{far, 0, now, 0, std::nullopt});
        missing.erase(far);
      }
      const uint64_t deadline = (rng() % 4 + 1) * 20'000;
      const uint64_t min_age = rng() % 3 == 0 ? rng() % 5'000 : 0;
      // The rule as written: every clear bit of the span in order, then the window prune.
      std::vector<uint32_t> chosen;
      const uint32_t span = t.highest_seq() - t.window_base();
      if (span < LossTracker::kWindowBits) {
        const WrittenOutRule rule(t, now, deadline, min_age);
        for (uint32_t i = 0; i <= span; ++i)
          if (!t.window_bit(i)) rule.consider(missing, t.window_base() + i, chosen);
        std::erase_if(missing, [&](const auto& kv) { return uint32_t(kv.first - t.window_base()) >= 4096u; });
      }
      const auto got = t.collect_missing(now, deadline, min_age);
      ASSERT_EQ(got, LossTracker::nack_ranges(chosen)) << "step " << step;
      ASSERT_EQ(table_of(t.missing()), table_of(missing)) << "step " << step;
      requested += chosen.size();
    }
    EXPECT_GT(requested, 1000u) << "the traffic really lost packets";
  }
}

// ---- run compression and the split into packets --------------------------------------------

TEST(LossTracker, NackRangesCompressRuns) {
  struct Case {
    std::vector<uint32_t> seqs;
    std::vector<NackRange> want;
  };
  std::vector<uint32_t> long_run;
  for (uint32_t i = 0; i < 70'000; ++i) long_run.push_back(4294967295u - 10 + i);
  for (const Case& c : {
           Case{{}, {}},
           Case{{5, 6, 7, 10}, {{5, 3}, {10, 1}}},
           Case{{4294967295u, 0}, {{4294967295u, 2}}},
           Case{long_run, {{4294967285u, 65535}, {4294967285u + 65535u, 4465}}},
       }) {
    EXPECT_EQ(LossTracker::nack_ranges(c.seqs), c.want) << c.seqs.size();
    // The form that fills a kept list replaces whatever the list held.
    std::vector<NackRange> kept{{1, 1}, {7, 2}};
    LossTracker::nack_ranges(c.seqs, kept);
    EXPECT_EQ(kept, c.want) << c.seqs.size();
  }
}

TEST(LossTracker, SeventyThousandMissingSequencesGoOutAsSeveralNacksEachInOneDatagram) {
  std::vector<uint32_t> missing;
  for (uint32_t i = 0; missing.size() < 70'000; i += 3) {  // every third received
    missing.push_back(4294900000u + i);
    missing.push_back(4294900000u + i + 1);
  }
  const auto ranges = LossTracker::nack_ranges(missing);
  ASSERT_EQ(ranges.size(), 35'000u);
  const auto parts = split_nack_ranges(ranges);
  EXPECT_EQ(parts.size(), (35'000 + kMaxNackRangesPerPacket - 1) / kMaxNackRangesPerPacket);
  std::vector<NackRange> back;
  for (const auto& part : parts) {
    const auto wire = transport::encode_packet(
        {Bytes(transport::encode_nack(part)), kT0, 0, 0, 0, transport::PacketType::Nack});
    EXPECT_LE(wire.size(), kMaxReplyBytes);
    const auto decoded = transport::decode_packet(wire);
    ASSERT_TRUE(decoded.ok());
    const auto got = transport::decode_nack(decoded->payload);
    ASSERT_TRUE(got.ok());
    back.insert(back.end(), got->begin(), got->end());
  }
  EXPECT_EQ(back, ranges) << "every range once, in order";
  EXPECT_EQ(expand(back), missing);
  EXPECT_EQ(kMaxNackRangesPerPacket, 180u);
  EXPECT_TRUE(split_nack_ranges({}).empty());
}

// ---- session spread ------------------------------------------------------------------------

TEST(LossTracker, SessionSpreadIsOneAndAQuarterTimesTheDelaySpread) {
  const std::vector<RttSample> samples = {
      {7, 20'000.0},  {7, 60'000.0},  {7, 30'000.0},  // delays 10..30 ms: spread 20 ms
      // Delays that stray: each path reaches twice its deviation either side, and the spread
      // is the most one path's late packet trails another's early one.
      {13, 100'000.0, false, 10'000.0}, {13, 100'000.0},  // level at 50 ms, one 30..70: 20 ms
      {14, 40'000.0, false, 2'000.0}, {14, 100'000.0, false, 5'000.0},  // 16..24 and 40..60: 44 ms
      {8, 50'000.0},                                  // a single path: none
      {9, 40'000.0},  {9, 0.0},                       // no estimate (and no data) does not count
      {0, 10.0},      {0, 90'000.0},                  // no session
      {10, 40'000.0}, {10, 0.0, true},                // a path carries data it cannot time yet
      {11, 0.0, true},                                // the only path: nothing to wait for
      {12, 0.0, true}, {12, 0.0, true},               // neither timed yet
  };
  const auto spread = session_spread(samples);
  EXPECT_EQ(spread.size(), 5u);
  EXPECT_EQ(spread.at(7), 25'000u);
  EXPECT_EQ(spread.at(13), 25'000u);
  EXPECT_EQ(spread.at(14), 55'000u);
  EXPECT_EQ(spread.at(10), kSpreadUnknown);
  EXPECT_EQ(spread.at(12), kSpreadUnknown);

  // The wait before a first request, in a 300 ms window: the spread when known, a quarter of
  // the window while a path's delay is not (time enough for a resend within the rest of it).
  EXPECT_EQ(first_request_wait_us(std::nullopt, 300'000), 0u);
  EXPECT_EQ(first_request_wait_us(25'000, 300'000), 25'000u);
  EXPECT_EQ(first_request_wait_us(kSpreadUnknown, 300'000), 75'000u);
  // Holes seen to fill later than that stretch an unknown spread's wait to 1.25 times their
  // lateness, up to half the window; a known spread stays the model's.
  const struct {
    std::optional<uint64_t> spread;
    uint64_t seen_late, wait;
  } waits[] = {
      {kSpreadUnknown, 40'000, 75'000},   {kSpreadUnknown, 80'000, 100'000},
      {kSpreadUnknown, 200'000, 150'000}, {kSpreadUnknown, UINT64_MAX, 150'000},
      {25'000, 200'000, 25'000},          {std::nullopt, 200'000, 0},
  };
  for (const auto& w : waits) EXPECT_EQ(first_request_wait_us(w.spread, 300'000, w.seen_late), w.wait) << w.seen_late;
}

// A hole's lateness runs from the first arrival past it to its own packet's: the later of
// two paths trails the earlier by its extra delay, whatever the clocks; a packet older than
// every kept advance counts from the oldest; the figure is forgotten after its window.
TEST(HoleLateness, AHoleCountsFromTheFirstArrivalPastItToItsOwnPacket) {
  HoleLateness h;
  const uint64_t t0 = 1'000'000'000;
  EXPECT_EQ(h.recent_max_us(t0), 0u);
  // Even numbers over a path 10 ms faster than the odd ones', a number every millisecond:
  // each odd number comes 9 ms after the even one past it.
  std::vector<std::pair<uint64_t, uint32_t>> arrivals;
  for (uint32_t seq = 0; seq < 200; ++seq) arrivals.push_back({t0 + seq * 1000 + (seq % 2 ? 10'000 : 0), seq});
  std::sort(arrivals.begin(), arrivals.end());
  for (const auto& [at, seq] : arrivals) h.on_original(seq, at);
  EXPECT_EQ(h.recent_max_us(t0 + 220'000), 9'000u);
  // The newest number again, and numbers past every one: no lateness of their own.
  h.on_original(199, t0 + 300'000);
  h.on_original(100'000, t0 + 301'000);
  EXPECT_EQ(h.recent_max_us(t0 + 301'000), 9'000u);
  // A second copy of an original already received (another path's) is no hole's packet,
  // however late it comes.
  h.on_original(198, t0 + 400'000, true);
  EXPECT_EQ(h.recent_max_us(t0 + 400'000), 9'000u);
  // An original after its resend, or after its repair, counts from the first arrival past it
  // (for 197 that is 198, at 198 ms; for 99'999 it is 100'000, at 301 ms), once; a fill of
  // another number does not make a copy count.
  h.on_filled(197);
  h.on_filled(99'999);
  h.on_original(196, t0 + 410'000, true);
  EXPECT_EQ(h.recent_max_us(t0 + 410'000), 9'000u);
  h.on_original(197, t0 + 420'000, true);
  EXPECT_EQ(h.recent_max_us(t0 + 420'000), 222'000u);
  h.on_original(99'999, t0 + 600'000, true);
  EXPECT_EQ(h.recent_max_us(t0 + 600'000), 299'000u);
  h.on_original(197, t0 + 700'000, true);
  EXPECT_EQ(h.recent_max_us(t0 + 700'000), 299'000u) << "the fill counts once";
  // Forgotten once its window has passed.
  EXPECT_EQ(h.recent_max_us(t0 + 700'000 + HoleLateness::kWindowUs + 200'000), 0u);
  // Older than all kept advances: from the oldest one.
  HoleLateness g;
  for (uint32_t i = 0; i < HoleLateness::kAdvances + 10; ++i) g.on_original(1000 + i, t0 + i * 100);
  g.on_original(5, t0 + 500'000);
  EXPECT_EQ(g.recent_max_us(t0 + 500'000), 500'000u - 10 * 100);
  // Sequence numbers wrap.
  HoleLateness w;
  w.on_original(UINT32_MAX - 1, t0);
  w.on_original(1, t0 + 1000);
  w.on_original(UINT32_MAX, t0 + 30'000);
  EXPECT_EQ(w.recent_max_us(t0 + 30'000), 29'000u);
}

}  // namespace
}  // namespace corvane::receiver
