// The jitter buffer is driven by hand: time is a local integer, packets carry their sequence
// number in their payload so the order of what comes out can be checked byte for byte.
#include "server/stream/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane::jitter_buffer {
namespace CORVANE_TEST_FILE_ID {

using test::count_of;
test::LogCapture& capture() { return test::log_capture(); }

// ---- helpers -------------------------------------------------------------------------------

constexpr uint64_t kT0 = 10'000'000;  // a start well away from 0, which means "never"

BufferedPacket pkt(uint32_t seq, uint64_t arrival_us) {
  const std::string body = std::to_string(seq);
  return {Bytes::copy_from(body), arrival_us, seq};
}

std::vector<uint32_t> seqs_of(const std::vector<BufferedPacket>& ps) {
  std::vector<uint32_t> out;
  for (const auto& p : ps) {
    EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), std::to_string(p.seq)) << "payload swapped";
    out.push_back(p.seq);
  }
  return out;
}

std::vector<uint32_t> deliver(JitterBuffer& jb, uint64_t now) {
  std::vector<BufferedPacket> out;
  jb.deliver(now, out);
  return seqs_of(out);
}

// A delivery step with the stream flowing: the next packet in order arrives and leaves at
// once, having waited nothing, so a diagnostic tick of this step has a delivery to adapt on.
void deliver_flowing(JitterBuffer& jb, uint64_t now) {
  jb.insert(pkt(jb.next_delivery_seq(), now));
  deliver(jb, now);
}

std::vector<uint32_t> range_of(uint32_t start, uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(start + i);
  return v;
}

// ---- construction --------------------------------------------------------------------------

TEST(JitterBuffer, WindowBoundsFromTheSessionValues) {
  struct Case {
    uint64_t jitter_ms, min_ms, want_min_us, want_max_us;
  };
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  for (const Case& c : {
           Case{2000, 50, 50'000, 2'000'000},
           Case{50, 2000, 50'000, 2'000'000},  // given the wrong way round
           Case{0, 0, 0, 1},                   // never a zero window
           Case{800, 800, 800'000, 800'000},
           Case{big, 0, 0, big},               // a spoofed value saturates instead of wrapping
       }) {
    JitterBuffer jb(c.jitter_ms, c.min_ms);
    EXPECT_EQ(jb.min_us(), c.want_min_us) << c.jitter_ms << "/" << c.min_ms;
    EXPECT_EQ(jb.max_us(), c.want_max_us) << c.jitter_ms << "/" << c.min_ms;
    EXPECT_EQ(jb.window_us(), c.want_max_us);
    EXPECT_EQ(jb.target_us(), c.want_max_us);
    EXPECT_EQ(jb.capacity(), 32768u);
  }
}

// ---- release and gap skip ------------------------------------------------------------------

TEST(JitterBuffer, InOrderPacketsLeaveAtTheFirstStep) {
  JitterBuffer jb(1000, 100);
  for (uint32_t s : {0u, 1u, 2u}) ASSERT_EQ(jb.insert(pkt(s, kT0)), InsertOutcome::Inserted);
  EXPECT_EQ(deliver(jb, kT0), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(jb.next_delivery_seq(), 3u);
  EXPECT_EQ(jb.total_delivered(), 3u);
  EXPECT_EQ(jb.held(), 0u);
}

TEST(JitterBuffer, GapIsSkippedOnceTheNextPacketHasWaitedTheWindow) {
  JitterBuffer jb(100, 100);  // window 100 ms
  jb.insert(pkt(0, kT0));
  jb.insert(pkt(2, kT0 + 5'000));
  EXPECT_EQ(deliver(jb, kT0 + 5'000), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(deliver(jb, kT0 + 104'999).empty()) << "2 has waited 99.999 ms";
  EXPECT_EQ(deliver(jb, kT0 + 105'000), (std::vector<uint32_t>{2}));
  EXPECT_EQ(jb.skip_mark_seq(), 1u);
  EXPECT_EQ(jb.next_delivery_seq(), 3u);
  // 1 turns up after its place was given up.
  EXPECT_EQ(jb.insert(pkt(1, kT0 + 106'000)), InsertOutcome::Late);
  EXPECT_EQ(jb.total_late(), 1u);
}

TEST(JitterBuffer, OnlyGapsAboveOneHundredAreLogged) {
  for (const uint32_t gap : {100u, 101u}) {
    JitterBuffer jb(100, 100);
    jb.insert(pkt(0, kT0));
    deliver(jb, kT0);
    jb.insert(pkt(1 + gap, kT0));
    capture().start();
    EXPECT_EQ(deliver(jb, kT0 + 100'000), (std::vector<uint32_t>{1 + gap}));
    EXPECT_EQ(count_of(capture().stop(), "Skipping gap after timeout"), gap > 100 ? 1u : 0u) << gap;
  }
}

TEST(JitterBuffer, SeveralGapsInOneStepAreSkippedInTurn) {
  JitterBuffer jb(100, 100);
  jb.insert(pkt(0, kT0));
  deliver(jb, kT0);
  jb.insert(pkt(3, kT0));
  jb.insert(pkt(4, kT0));
  jb.insert(pkt(7, kT0 + 1'000));
  jb.insert(pkt(20, kT0 + 50'000));  // has not waited long enough yet
  EXPECT_EQ(deliver(jb, kT0 + 101'000), (std::vector<uint32_t>{3, 4, 7}));
  EXPECT_EQ(jb.next_delivery_seq(), 8u);
  EXPECT_EQ(deliver(jb, kT0 + 150'000), (std::vector<uint32_t>{20}));
}

// ---- Late or Duplicate ---------------------------------------------------------------------

// Delivered 0..9 in order, skipped 10..14 after a wait, delivered 15..19, skipped 20..21
// by an overflow-free second gap, delivered 22; 30 is held.
TEST(JitterBuffer, CopiesBehindTheDeliveryPointAreDuplicateUnlessTheirPlaceWasSkipped) {
  JitterBuffer jb(100, 100);
  for (uint32_t s = 0; s < 10; ++s) jb.insert(pkt(s, kT0));
  ASSERT_EQ(deliver(jb, kT0), range_of(0, 10));
  for (uint32_t s = 15; s < 20; ++s) jb.insert(pkt(s, kT0));
  ASSERT_EQ(deliver(jb, kT0 + 100'000), range_of(15, 5));
  jb.insert(pkt(22, kT0 + 100'000));
  ASSERT_EQ(deliver(jb, kT0 + 200'000), (std::vector<uint32_t>{22}));
  jb.insert(pkt(30, kT0 + 200'000));

  struct Case {
    uint32_t seq;
    InsertOutcome want;
    const char* why;
  };
  for (const Case& c : {
           Case{5, InsertOutcome::Duplicate, "delivered in the first run, before any skip"},
           Case{0, InsertOutcome::Duplicate, "the very first packet"},
           Case{10, InsertOutcome::Late, "first of the first skipped range"},
           Case{14, InsertOutcome::Late, "last of the first skipped range"},
           Case{15, InsertOutcome::Duplicate, "delivered right after the first skip"},
           Case{19, InsertOutcome::Duplicate, "delivered"},
           Case{20, InsertOutcome::Late, "in the second skipped range"},
           Case{21, InsertOutcome::Late, "in the second skipped range"},
           Case{22, InsertOutcome::Duplicate, "delivered after the second skip"},
           Case{30, InsertOutcome::Duplicate, "held"},
           Case{4294967290u, InsertOutcome::Duplicate, "behind the start of the stream"},
           Case{25, InsertOutcome::Inserted, "ahead of the delivery point"},
       }) {
    EXPECT_EQ(jb.insert(pkt(c.seq, kT0 + 200'000)), c.want) << c.seq << ": " << c.why;
  }
  EXPECT_EQ(jb.total_late(), 4u);
  EXPECT_EQ(jb.total_duplicates(), 7u);
  EXPECT_EQ(jb.total_received(), 10u + 5u + 1u + 1u + 12u);
  EXPECT_EQ(deliver(jb, kT0 + 300'000), (std::vector<uint32_t>{25, 30})) << "the held copy stayed";
}

TEST(JitterBuffer, BeforeTheFirstReleaseEverySequenceIsAccepted) {
  JitterBuffer jb(100, 100);
  for (uint32_t s : {4000000000u, 7u, 2147483648u, 0u})
    EXPECT_EQ(jb.insert(pkt(s, kT0)), InsertOutcome::Inserted) << s;
  EXPECT_EQ(jb.insert(pkt(7, kT0)), InsertOutcome::Duplicate) << "held";
  EXPECT_EQ(jb.held(), 4u);
}

TEST(JitterBuffer, LateCountsPerSenderSaturate) {
  JitterBuffer jb(100, 100);
  jb.note_late_from(3);
  jb.note_late_from(3);
  jb.note_late_from(255);
  EXPECT_EQ(jb.late_by_sender(3), 2u);
  EXPECT_EQ(jb.late_by_sender(255), 1u);
  EXPECT_EQ(jb.late_by_sender(0), 0u);
}

// ---- capacity ------------------------------------------------------------------------------

TEST(JitterBuffer, OverflowDropsThePacketFirstInStreamOrder) {
  // From 0, and across the wrap, where the numerically smallest key is not the oldest.
  for (const uint32_t start : {0u, 4294967295u - 100u}) {
    JitterBuffer jb(100, 100);
    ASSERT_TRUE(jb.set_next_delivery_seq(start));
    capture().start();
    for (uint32_t i = 0; i <= JitterBuffer::kCapacity; ++i)
      ASSERT_EQ(jb.insert(pkt(start + 1 + i, kT0)), InsertOutcome::Inserted);  // start itself is lost
    const auto logs = capture().stop();
    EXPECT_EQ(count_of(logs, "jitter buffer overflow — dropped oldest packet"), 1u);
    EXPECT_EQ(jb.held(), JitterBuffer::kCapacity);
    EXPECT_EQ(jb.total_overflow_drops(), 1u);
    EXPECT_FALSE(jb.holds(start + 1)) << start;
    EXPECT_EQ(jb.next_delivery_seq(), start + 2) << "delivery moves past the dropped packet";
    EXPECT_EQ(jb.skip_mark_seq(), start);

    // The rest leaves at once, in order; the dropped one comes back Late.
    EXPECT_EQ(deliver(jb, kT0), range_of(start + 2, JitterBuffer::kCapacity)) << start;
    EXPECT_EQ(jb.insert(pkt(start + 1, kT0)), InsertOutcome::Late);
  }
}

// The hole scan from the delivery point reads a bitmap kept beside the packets: after any
// mix of arrivals (in order, reordered, duplicated, far ahead, behind), deliveries with gap
// skips, a start before the attach point, overflow and flush, it must name exactly the
// sequence numbers the buffer does not hold.
TEST(JitterBuffer, HoleScanNamesExactlyWhatIsNotHeld) {
  const auto check = [](const JitterBuffer& jb, uint32_t from, uint32_t count) {
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < count; ++i)
      if (!jb.holds(from + i)) want.push_back(from + i);
    std::vector<uint32_t> got;
    jb.for_each_hole_in(from, count, [&](uint32_t seq) { got.push_back(seq); });
    ASSERT_EQ(got, want) << "from " << from << " count " << count;
    ASSERT_EQ(jb.holes_in(from, count), want.size()) << "from " << from << " count " << count;
  };
  for (const uint32_t start : {1000u, 4294967295u - 3000u}) {
    SCOPED_TRACE(start);
    std::mt19937 rng(start);
    JitterBuffer jb(20, 5);
    // The stream begins 40 before the attach point: delivery starts there once it has waited.
    ASSERT_TRUE(jb.set_next_delivery_seq(start + 40));
    uint32_t head = start;
    uint64_t now = kT0;
    uint64_t last_delivery = 0;
    std::vector<BufferedPacket> out;
    for (int step = 0; step < 1500; ++step) {
      now += rng() % 400;
      const uint32_t burst = rng() % 8;
      for (uint32_t i = 0; i < burst; ++i, ++head) {
        const uint32_t r = rng() % 100;
        if (r < 8) continue;                                          // lost
        uint32_t seq = head;
        if (r < 20) seq = head - rng() % 200;                         // reordered, duplicate or late
        if (r == 20) seq = head + 5000 + rng() % 20'000;              // far ahead of the stream
        jb.insert(pkt(seq, now));
      }
      if (rng() % 50 == 0) head += rng() % 3000;                      // an outage
      if (jb.delivery_due(now, last_delivery)) {
        out.clear();
        jb.deliver(now, out);
        last_delivery = now;
      }
      const uint32_t next = jb.next_delivery_seq();
      check(jb, next, step % 100 == 0 ? JitterBuffer::kHeldBitmapSpan : rng() % 700);
      if (step % 100 == 50) {
        check(jb, next + 1 + rng() % 50, rng() % 500);                // elsewhere: the packet walk
        check(jb, next, JitterBuffer::kHeldBitmapSpan + 10);
      }
      if (step == 1000) {
        jb.flush();
        check(jb, next, JitterBuffer::kHeldBitmapSpan);
      }
    }
  }
  // A buffer beyond its capacity drops the first packet and moves delivery past it.
  JitterBuffer jb(100, 100);
  ASSERT_TRUE(jb.set_next_delivery_seq(4294967295u - 10));
  for (uint32_t i = 0; i <= JitterBuffer::kCapacity + 5; ++i)
    if (i % 1000 != 7) jb.insert(pkt(4294967295u - 9 + i, kT0));
  check(jb, jb.next_delivery_seq(), JitterBuffer::kHeldBitmapSpan);
}

// The packets are kept in a numerically sorted container: compared with an ordered map of
// what was inserted, seeded and driven at random through the wrap, jumps of about 2^31,
// packets far ahead and behind, duplicates and overflow. Every Inserted or Duplicate verdict,
// every release (each held packet once, with its bytes, in stream order from the delivery
// point), every overflow drop (the packet first in stream order) and the final flush must
// be what the map says.
TEST(JitterBuffer, HeldPacketsMatchAnOrderedMapOfWhatWasInserted) {
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t jump;     // added to the stream's head now and then (0: never)
    uint32_t per_step; // packets per step, one step a millisecond
    uint64_t window_ms; // with an early packet lost, a window of a second overflows
  };
  for (const Case c : {Case{"from zero", 0, 0, 6, 20}, Case{"across the wrap", 4294967295u - 2000u, 0, 6, 20},
                       Case{"jumps of 2^31 - 1", 4294967295u - 500u, 0x7FFFFFFFu, 6, 20},
                       Case{"jumps of 2^31 + 5", 0x7FFFFF00u, 0x80000005u, 6, 20},
                       Case{"overflow across the wrap", 4294967295u - 35000u, 0, 400, 1000}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.first ^ c.jump ^ c.per_step);
    JitterBuffer jb(c.window_ms, c.window_ms);
    ASSERT_TRUE(jb.set_next_delivery_seq(c.first));
    std::map<uint32_t, bool> model;  // the held numbers
    const auto distance = [&jb](uint32_t seq) { return seq - jb.next_delivery_seq(); };
    uint32_t head = c.first;
    uint64_t now = kT0;
    uint64_t overflow_drops = 0;
    const int steps = c.per_step > 100 ? 120 : 300;  // the full buffer reaches the wrap at about 90
    for (int step = 0; step < steps; ++step) {
      now += 1'000;
      for (uint32_t i = 0; i < c.per_step; ++i, ++head) {
        const uint32_t r = rng() % 100;
        uint32_t seq = head;
        if (r < 10) seq = head - rng() % 300;               // reordered, a copy, or behind
        else if (r == 10) seq = head + 1000 + rng() % 5000;  // far ahead
        else if (r == 11 || head == c.first + 10) continue;  // lost
        if (jb.total_delivered() == 0 && seq_precedes(seq, c.first)) seq = head;  // the stream starts at c.first
        const uint32_t point = jb.next_delivery_seq();
        const bool behind = jb.total_delivered() != 0 && seq_precedes(seq, point);
        const InsertOutcome got = jb.insert(pkt(seq, now));
        if (behind) {
          ASSERT_NE(got, InsertOutcome::Inserted) << seq;
          continue;
        }
        ASSERT_EQ(got, model.count(seq) != 0 ? InsertOutcome::Duplicate : InsertOutcome::Inserted) << seq;
        model[seq] = true;
        if (jb.total_overflow_drops() != overflow_drops) {
          // The first held packet in stream order went (possibly the new one).
          ASSERT_GT(model.size(), JitterBuffer::kCapacity);
          ++overflow_drops;
          // In the map: the first number at or after the delivery point, else the smallest.
          auto first = model.lower_bound(point);
          if (first == model.end()) first = model.begin();
          ASSERT_FALSE(jb.holds(first->first)) << first->first;
          model.erase(first);
          ASSERT_EQ(jb.held(), model.size());
        }
      }
      if (c.jump != 0 && rng() % 40 == 0) head += c.jump;
      if (step % 3 == 0) {
        std::vector<BufferedPacket> out;
        const uint32_t from = jb.next_delivery_seq();
        const bool started = jb.total_delivered() != 0;
        jb.deliver(now, out);
        const std::vector<uint32_t> released = seqs_of(out);
        for (size_t k = 0; k < released.size(); ++k) {
          ASSERT_EQ(model.erase(released[k]), 1u) << "released but never held: " << released[k];
          if (k > 0) {
            ASSERT_TRUE(seq_precedes(released[k - 1], released[k])) << "out of order at " << released[k];
          }
        }
        if (started && !released.empty()) {
          ASSERT_FALSE(seq_precedes(released.front(), from)) << "released behind the delivery point";
        }
      }
      ASSERT_EQ(jb.held(), model.size());
      if (step % 10 == 0) {
        for (const auto& [held, unused] : model) ASSERT_TRUE(jb.holds(held)) << held;
      }
    }
    // The flush hands back exactly what the map holds, in stream order from the delivery point.
    std::vector<uint32_t> want;
    for (const auto& [held, unused] : model) want.push_back(held);
    std::sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return distance(a) < distance(b); });
    EXPECT_EQ(seqs_of(jb.flush()), want);
    EXPECT_EQ(jb.held(), 0u);
    if (c.per_step > 100) {
      EXPECT_GT(overflow_drops, 0u);
    }
  }
}

// ---- the u32 wrap --------------------------------------------------------------------------

struct WrapCase {
  const char* name;
  uint32_t attach;   // next_delivery_seq set by session attach
  uint32_t first;    // the stream's first sequence number
  bool burst_start;  // the first 64 packets all arrive before the first delivery step
};

// A stream of 3000 packets, 1 ms apart, with pairs swapped (reordering over two paths) and
// every 97th packet lost; the buffer is visited every 2 ms. Everything that arrived must
// come out once, in stream order, and nothing may stay behind.
TEST(JitterBuffer, StreamAcrossTheWrapIsDeliveredInOrderWithNothingStuck) {
  for (const WrapCase& c : {
           WrapCase{"attached at its first packet", 4294967295u - 1000u, 4294967295u - 1000u, false},
           WrapCase{"attached at 0, the client's handshake value", 0, 4294967295u - 1000u, false},
           WrapCase{"attached at 0, first burst already across the wrap", 0, 4294967295u - 20u, true},
           WrapCase{"attached at 0, starting one past the wrap", 0, 1, false},
       }) {
    SCOPED_TRACE(c.name);
    JitterBuffer jb(100, 20);
    ASSERT_TRUE(jb.set_next_delivery_seq(c.attach));
    constexpr uint32_t kN = 3000;
    std::vector<uint32_t> order;  // arrival order of stream offsets
    for (uint32_t i = 0; i + 1 < kN; i += 2) {
      order.push_back(i + 1);
      order.push_back(i);
    }
    std::vector<uint32_t> want;
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < kN; ++i) {
      if (i % 97 != 50) want.push_back(c.first + i);
    }
    uint64_t now = kT0;
    for (size_t k = 0; k < order.size(); ++k) {
      const uint32_t off = order[k];
      if (off % 97 != 50) {
        ASSERT_EQ(jb.insert(pkt(c.first + off, now)), InsertOutcome::Inserted) << off;
      }
      if (c.burst_start && k < 64) continue;
      now += 1'000;
      if (k % 2 == 1) {
        const auto out = deliver(jb, now);
        got.insert(got.end(), out.begin(), out.end());
      }
    }
    // Long enough for the last gap to time out.
    for (int i = 0; i < 3; ++i) {
      now += 100'000;
      const auto out = deliver(jb, now);
      got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(jb.held(), 0u) << "nothing stuck";
    EXPECT_EQ(jb.next_delivery_seq(), c.first + kN);
    EXPECT_EQ(jb.total_late(), 0u);
  }
}

// Both paths carry every packet, each copy delayed by 0..30 ms (seeded), the buffer is
// visited every millisecond with a 100 ms window: every packet comes out exactly once and
// in order, and every second copy is a Duplicate whether it finds the first one held or
// already delivered; none is Late.
TEST(JitterBuffer, DuplicatePathsDeliverEachPacketOnce) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<uint64_t> delay_us(0, 30'000);
  constexpr uint32_t kN = 5000;
  const uint32_t first = 4294967295u - 2500u;
  struct Arrival {
    uint64_t at_us;
    uint32_t seq;
  };
  std::vector<Arrival> arrivals;
  for (uint32_t i = 0; i < kN; ++i) {
    const uint64_t sent = kT0 + uint64_t(i) * 200;
    arrivals.push_back({sent + delay_us(rng), first + i});
    arrivals.push_back({sent + delay_us(rng), first + i});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at_us < b.at_us; });

  JitterBuffer jb(100, 100);
  ASSERT_TRUE(jb.set_next_delivery_seq(first));
  std::vector<uint32_t> got;
  size_t k = 0;
  for (uint64_t now = kT0; now < kT0 + uint64_t(kN) * 200 + 200'000; now += 1'000) {
    for (; k < arrivals.size() && arrivals[k].at_us <= now; ++k) {
      ASSERT_NE(jb.insert(pkt(arrivals[k].seq, arrivals[k].at_us)), InsertOutcome::Late) << arrivals[k].seq;
    }
    const auto out = deliver(jb, now);
    got.insert(got.end(), out.begin(), out.end());
  }
  EXPECT_EQ(got, range_of(first, kN));
  EXPECT_EQ(jb.total_duplicates(), kN);
  EXPECT_EQ(jb.total_late(), 0u);
  EXPECT_EQ(jb.held(), 0u);
}

// Delivery keeps the nodes of released packets for later inserts. A copy of a held packet
// with other bytes (a path's stale retransmission) must still be refused and leave the held
// bytes alone, whether its insert found a kept node or not.
TEST(JitterBuffer, ACopyOfAHeldPacketNeverReplacesItsBytes) {
  JitterBuffer jb(100, 100);
  ASSERT_TRUE(jb.set_next_delivery_seq(0));
  std::vector<uint32_t> got;
  for (uint32_t round = 0; round < 4; ++round) {
    const uint32_t first = round * 300;
    for (uint32_t s = first; s < first + 300; ++s) {
      ASSERT_EQ(jb.insert(pkt(s, kT0)), InsertOutcome::Inserted) << s;
      ASSERT_EQ(jb.insert({Bytes::copy_from(std::string("copy")), kT0, s}), InsertOutcome::Duplicate) << s;
    }
    const auto out = deliver(jb, kT0 + round);  // checks every payload against its number
    got.insert(got.end(), out.begin(), out.end());
  }
  EXPECT_EQ(got, range_of(0, 1200));
  EXPECT_EQ(jb.total_duplicates(), 1200u);
  EXPECT_EQ(jb.held(), 0u);
}

TEST(JitterBuffer, InOrderRunCrossesTheWrapInOneStep) {
  JitterBuffer jb(100, 100);
  ASSERT_TRUE(jb.set_next_delivery_seq(4294967294u));
  for (uint32_t s : {1u, 0u, 4294967295u, 4294967294u}) jb.insert(pkt(s, kT0));
  EXPECT_EQ(deliver(jb, kT0), (std::vector<uint32_t>{4294967294u, 4294967295u, 0, 1}));
  EXPECT_EQ(jb.next_delivery_seq(), 2u);
  EXPECT_EQ(jb.insert(pkt(4294967295u, kT0)), InsertOutcome::Duplicate);
}

TEST(JitterBuffer, AttachPointAppliesOnlyToAnUnusedBuffer) {
  JitterBuffer jb(100, 100);
  EXPECT_TRUE(jb.set_next_delivery_seq(500));
  jb.insert(pkt(500, kT0));
  EXPECT_FALSE(jb.set_next_delivery_seq(9));
  EXPECT_EQ(jb.next_delivery_seq(), 500u);
}

// ---- flush ---------------------------------------------------------------------------------

TEST(JitterBuffer, FlushDrainsEverythingInStreamOrderWithoutWaiting) {
  JitterBuffer jb(1000, 1000);
  ASSERT_TRUE(jb.set_next_delivery_seq(4294967290u));
  jb.insert(pkt(4294967290u, kT0));
  ASSERT_EQ(deliver(jb, kT0).size(), 1u);
  // Gaps in front of, inside and after the wrap; nothing has waited the window.
  for (uint32_t s : {2u, 4294967295u, 0u, 4294967293u}) jb.insert(pkt(s, kT0 + 1'000));
  const auto out = jb.flush();
  EXPECT_EQ(seqs_of(out), (std::vector<uint32_t>{4294967293u, 4294967295u, 0, 2}));
  EXPECT_EQ(jb.held(), 0u);
  EXPECT_EQ(jb.total_delivered(), 5u);
  EXPECT_EQ(jb.next_delivery_seq(), 4294967291u) << "flush leaves the delivery point";
  EXPECT_TRUE(jb.flush().empty());
}

TEST(JitterBuffer, FlushOfAFullBufferLosesNothing) {
  JitterBuffer jb(1000, 1000);
  ASSERT_TRUE(jb.set_next_delivery_seq(1));  // 1 never comes: everything stays held
  for (uint32_t s = 1; s <= JitterBuffer::kCapacity; ++s) jb.insert(pkt(s + 1, kT0));
  ASSERT_EQ(jb.held(), JitterBuffer::kCapacity);
  const auto out = jb.flush();
  EXPECT_EQ(seqs_of(out), range_of(2, JitterBuffer::kCapacity));
}

// ---- arrival statistics and drain interval -------------------------------------------------

TEST(JitterBuffer, ArrivalStatistics) {
  JitterBuffer jb(1000, 100);
  EXPECT_EQ(jb.drain_interval_us(), 50'000u) << "nothing known";
  jb.note_arrival(188, kT0);
  EXPECT_EQ(jb.avg_packet_bytes(), 188u);
  jb.note_arrival(1316, kT0 + 100'000);
  EXPECT_EQ(jb.avg_packet_bytes(), 244u) << "round(0.95 x 188 + 0.05 x 1316)";
  // 750000 bytes in a window of 600 ms: 10 Mbit/s, also the first smoothed rate.
  jb.note_arrival(750'000 - 1316 - 188 - 188, kT0 + 200'000);
  EXPECT_EQ(jb.window_rate_bps(), 0u) << "the window is not closed before 500 ms";
  jb.note_arrival(188, kT0 + 600'000);
  EXPECT_EQ(jb.window_rate_bps(), 10'000'000u);
  EXPECT_EQ(jb.smoothed_rate_bps(), 10'000'000u);
  EXPECT_EQ(jb.bytes_received(), 750'000u);
  EXPECT_EQ(jb.packets_counted(), 4u);
}

TEST(JitterBuffer, DrainIntervalFollowsTheRateWithinItsBounds) {
  // n + 1 packets of 1104 bytes spread evenly over 500 ms: one packet time is
  // 500 ms / (n + 1), bounded to [100 us, 50 ms].
  struct Case {
    uint32_t n;
    uint64_t want_us;
  };
  for (const Case& c : {
           Case{0, 50'000},     // no rate yet: the slowest visit
           Case{4, 50'000},     // 10 packets/s: capped at 50 ms
           Case{999, 500},      // 2000 packets/s: one packet time
           Case{9'999, 100},    // 20000 packets/s: the floor
       }) {
    JitterBuffer jb(1000, 100);
    for (uint32_t j = 0; j <= c.n; ++j) jb.note_arrival(1104, kT0 + uint64_t(j) * 500'000 / std::max(c.n, 1u));
    EXPECT_EQ(jb.drain_interval_us(), c.want_us) << c.n;
    EXPECT_TRUE(jb.delivery_due(kT0 + 1'000'000 + c.want_us, kT0 + 1'000'000));
    EXPECT_FALSE(jb.delivery_due(kT0 + 1'000'000 + c.want_us - 1, kT0 + 1'000'000));
  }
}

TEST(JitterBuffer, RateArithmeticSaturatesWithAHugeWindow) {
  JitterBuffer jb(4294967295u, 0);  // a spoofed jitter_buffer_ms
  const uint64_t big = std::numeric_limits<uint64_t>::max() / 4;
  jb.note_arrival(1000, kT0);
  jb.note_arrival(big, kT0 + 500'000);
  EXPECT_EQ(jb.window_rate_bps(), std::numeric_limits<uint64_t>::max()) << "saturated, not wrapped";
  jb.note_arrival(1000, kT0 + 1'000'000);
  // A short window against a 8590 s smoothing span: the new rate weighs 5 %, so the blend
  // stays near 95 % of the old one (a 64-bit product would have wrapped).
  const double ratio = double(jb.smoothed_rate_bps()) / double(std::numeric_limits<uint64_t>::max());
  EXPECT_GT(ratio, 0.94);
  EXPECT_LT(ratio, 0.96);
  EXPECT_EQ(jb.drain_interval_us(), 50'000u) << "huge average size times 8e6 must not wrap either";
}

// ---- diagnostics and window adaptation -----------------------------------------------------

TEST(JitterBuffer, FirstDiagnosticLineComesHalfASecondAfterTheFirstStep) {
  JitterBuffer jb(1000, 100);
  capture().start();
  deliver(jb, kT0);
  deliver(jb, kT0 + 499'999);
  EXPECT_EQ(count_of(capture().stop(), "JB-diag"), 0u);
  capture().start();
  deliver(jb, kT0 + 500'000);
  deliver(jb, kT0 + 600'000);
  EXPECT_EQ(count_of(capture().stop(), "JB-diag"), 1u);
}

TEST(JitterBuffer, DiagnosticLinesOfBuffersSharingALimitAreBoundedInRate) {
  // 100 idle sessions of one owner tick at once: the log takes ten of their lines a second,
  // and the count of those left out rides on the next line written, a second later.
  std::vector<JitterBuffer> sessions(100, JitterBuffer(1000, 100));
  log::RateLimit limit;
  const auto tick = [&](uint64_t now) {
    std::vector<BufferedPacket> out;
    capture().start();
    for (auto& jb : sessions) jb.deliver(now, out, &limit);
    return capture().stop();
  };
  tick(kT0);
  const auto first = tick(kT0 + 500'000);
  EXPECT_EQ(count_of(first, "JB-diag"), log::RateLimit::kLinesPerSecond);
  const auto next = tick(kT0 + 1'500'000);
  // Ten more lines, the first standing for the 90 left out a second before.
  EXPECT_EQ(count_of(next, "JB-diag"), log::RateLimit::kLinesPerSecond + 90);
}

TEST(JitterBuffer, WindowShrinksTowardsTheTargetAndIsReportedAtTenPercent) {
  // Nothing waits, so the target is the lower bound of 1 s.
  JitterBuffer jb(2000, 1000);
  uint64_t now = kT0;
  deliver_flowing(jb, now);  // starts the diagnostic clock
  const std::vector<uint64_t> want = {1'900'000, 1'805'000, 1'714'750, 1'629'013, 1'547'563, 1'470'185};
  std::vector<size_t> reported;
  for (size_t i = 0; i < want.size(); ++i) {
    now += 500'000;
    capture().start();
    deliver_flowing(jb, now);
    if (count_of(capture().stop(), "Adaptive JB window updated") == 1) reported.push_back(i);
    EXPECT_EQ(jb.window_us(), want[i]) << "tick " << i;
    EXPECT_EQ(jb.target_us(), 1'000'000u);
  }
  // 1714750 is the first value 10% below 2 s; 1470185 the first 10% below 1714750.
  EXPECT_EQ(reported, (std::vector<size_t>{2, 5}));
  for (int i = 0; i < 40; ++i) deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 1'000'000u) << "not below the target";
}

TEST(JitterBuffer, WindowShrinksOnlyOnTheWaitsOfDeliveredPackets) {
  // Nothing delivered, nothing learnt: before the stream flows the window stays where it
  // starts, so the session's first holes have the whole buffer for their resends; while the
  // stream pauses it holds where it is.
  JitterBuffer jb(300, 50);
  uint64_t now = kT0;
  deliver(jb, now);
  for (int i = 0; i < 20; ++i) deliver(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 300'000u) << "no stream yet";
  deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 285'000u) << "the stream flows and nothing waits";
  deliver_flowing(jb, now += 500'000);
  ASSERT_EQ(jb.window_us(), 270'750u);
  for (int i = 0; i < 20; ++i) deliver(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 270'750u) << "the stream pauses";
  deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 257'213u) << "and flows again";
}

TEST(JitterBuffer, LatePacketOpensTheWindowAndLongWaitsRaiseTheTarget) {
  JitterBuffer jb(1000, 100);
  uint64_t now = kT0;
  deliver_flowing(jb, now);
  for (int i = 0; i < 60; ++i) deliver_flowing(jb, now += 500'000);
  ASSERT_EQ(jb.window_us(), 100'000u) << "nothing waits: down to the lower bound";

  // n waits 0 ms; n + 2 waits the whole 100 ms window; n + 1 then comes late.
  const uint32_t n = jb.next_delivery_seq();
  jb.insert(pkt(n, now));
  jb.insert(pkt(n + 2, now));
  deliver(jb, now);
  now += 100'000;
  ASSERT_EQ(deliver(jb, now), (std::vector<uint32_t>{n + 2}));
  ASSERT_EQ(jb.insert(pkt(n + 1, now)), InsertOutcome::Late);
  now += 400'000;
  deliver(jb, now);
  EXPECT_EQ(jb.window_us(), 1'000'000u) << "a late packet opens the window fully";
  EXPECT_EQ(jb.max_wait_us(), 100'000u);
  EXPECT_EQ(jb.target_us(), 150'000u) << "1.5 x the longest wait";

  // Then it closes by 5% per tick ...
  deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 950'000u);
  // ... and 5 s after the late packet the longest wait fades by half, pulling the target
  // down to the lower bound, where the window ends.
  for (int i = 0; i < 8; ++i) deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.max_wait_us(), 100'000u);
  deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.max_wait_us(), 50'000u);
  EXPECT_EQ(jb.target_us(), 100'000u);
  for (int i = 0; i < 60; ++i) deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 100'000u);
}

TEST(JitterBuffer, RepairFloorIsATargetTheWindowGrowsToAtItsOwnPaceThenHolds) {
  // Nothing waits, so the window closes to the lower bound of 50 ms. A floor of 230 ms (the
  // time a resend needs) becomes the target: the window grows to it by 10 % a tick, with no
  // jump, and holds there while nothing waits. Once there, a floor that rises lifts it at
  // once (beyond the upper bound the bound counts), and one that falls lets it close by 5 % a
  // tick; a floor released lets it close again to its lower bound.
  JitterBuffer jb(300, 50);
  uint64_t now = kT0;
  deliver_flowing(jb, now);
  for (int i = 0; i < 60; ++i) deliver_flowing(jb, now += 500'000);
  ASSERT_EQ(jb.window_us(), 50'000u);
  jb.set_repair_floor_us(230'000);
  EXPECT_EQ(jb.window_us(), 50'000u) << "no jump";
  std::vector<uint64_t> windows;
  for (int i = 0; i < 4; ++i) {
    deliver_flowing(jb, now += 500'000);
    windows.push_back(jb.window_us());
  }
  EXPECT_EQ(windows, (std::vector<uint64_t>{55'000, 60'500, 66'550, 73'205}));
  EXPECT_EQ(jb.target_us(), 230'000u);
  for (int i = 0; i < 60; ++i) deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 230'000u);
  jb.set_repair_floor_us(250'000);
  EXPECT_EQ(jb.window_us(), 250'000u) << "held: lifted with its floor";
  jb.set_repair_floor_us(240'000);
  EXPECT_EQ(jb.window_us(), 250'000u);
  deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 240'000u) << "down to the lower floor at the window's pace";
  jb.set_repair_floor_us(900'000);
  EXPECT_EQ(jb.window_us(), 300'000u) << "within the upper bound";
  deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.target_us(), 300'000u);
  EXPECT_EQ(jb.window_us(), 300'000u);
  jb.set_repair_floor_us(0);
  deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 285'000u);
  for (int i = 0; i < 60; ++i) deliver_flowing(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 50'000u);
}

TEST(JitterBuffer, WindowGrowsByTenPercentTowardsAHigherTarget) {
  JitterBuffer jb(2000, 100);
  uint64_t now = kT0;
  deliver_flowing(jb, now);
  for (int i = 0; i < 80; ++i) deliver_flowing(jb, now += 500'000);
  ASSERT_EQ(jb.window_us(), 100'000u);
  // A packet that waited 100 ms before its gap was given up: the target becomes 150 ms.
  const uint32_t n = jb.next_delivery_seq();
  jb.insert(pkt(n, now));
  jb.insert(pkt(n + 2, now));
  deliver(jb, now);
  now += 100'000;
  deliver(jb, now);
  now += 400'000;
  deliver(jb, now);
  EXPECT_EQ(jb.target_us(), 150'000u);
  EXPECT_EQ(jb.window_us(), 110'000u);
  deliver(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 121'000u);
  for (int i = 0; i < 3; ++i) deliver(jb, now += 500'000);
  EXPECT_EQ(jb.window_us(), 150'000u) << "grows no further than the target";
}

}  // namespace
}  // namespace corvane::jitter_buffer
