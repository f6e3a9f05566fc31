#include "common/fec_sw/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "common/fec_sw/coefficients.hpp"
#include "common/fec_sw/encoder.hpp"
#include "common/fec_sw/gf256.hpp"

namespace corvane::fec_sw {
namespace CORVANE_TEST_FILE_ID {

using Chunks = std::map<uint32_t, std::vector<uint8_t>>;

std::vector<uint8_t> chunk(uint32_t seq, size_t len) {
  std::vector<uint8_t> c(len);
  for (size_t i = 0; i < len; ++i) c[i] = uint8_t(seq * 131 + i * 17 + 5);
  return c;
}

// A repair built without the encoder: sum of coefficient x framed chunk over seqs.
SwRepair make_repair(const std::vector<uint32_t>& seqs, const Chunks& data, uint32_t seed) {
  const auto c = coefficients(seed, seqs.size());
  std::vector<uint8_t> sym(kSymbolSize, 0);
  for (size_t i = 0; i < seqs.size(); ++i) {
    Symbol s;
    EXPECT_TRUE(frame_symbol(data.at(seqs[i]), s));
    gf256::mul_add_scalar(c[i], s.data(), sym.data(), kSymbolSize);
  }
  return SwRepair{seqs, Bytes(std::move(sym)), 0, seed};
}

// A seed whose first two coefficients are equal (or differ), for the listed-twice cases.
uint32_t seed_with_first_two(bool equal) {
  for (uint32_t s = 1;; ++s) {
    const auto c = coefficients(s, 2);
    if ((c[0] == c[1]) == equal) return s;
  }
}

std::map<uint32_t, std::vector<uint8_t>> as_map(const std::vector<Recovered>& r) {
  std::map<uint32_t, std::vector<uint8_t>> m;
  for (const auto& x : r) EXPECT_TRUE(m.emplace(x.seq, x.chunk.to_vector()).second) << "recovered twice: " << x.seq;
  return m;
}

// Any one lost chunk of a window comes back byte-exact, whether the repair arrives after
// the other sources or before them (it came over a faster path).
TEST(FecSwDecoder, EverySingleLossInAWindowIsRecovered) {
  for (size_t w : {1u, 2u, 8u, 32u, 223u}) {
    Chunks data;
    std::vector<uint32_t> seqs;
    for (uint32_t i = 0; i < w; ++i) {
      const uint32_t seq = 1000 + i;
      data[seq] = chunk(seq, (seq * 37) % (kMaxChunkLen + 1));
      seqs.push_back(seq);
    }
    const auto repair = make_repair(seqs, data, 0xC0FFEE + uint32_t(w));
    for (size_t lost = 0; lost < w; ++lost) {
      FecSwDecoder d;
      std::vector<Recovered> got;
      const bool repair_first = lost % 2 == 1;
      if (repair_first) d.add_repair(repair);
      for (size_t i = 0; i < w; ++i) {
        if (i == lost) continue;
        d.add_source(seqs[i], data[seqs[i]]);
        for (auto& r : d.recover()) got.push_back(std::move(r));
      }
      if (!repair_first) d.add_repair(repair);
      for (auto& r : d.recover()) got.push_back(std::move(r));
      ASSERT_EQ(got.size(), 1u) << "w=" << w << " lost=" << lost;
      EXPECT_EQ(got[0].seq, seqs[lost]);
      EXPECT_EQ(got[0].chunk.to_vector(), data[seqs[lost]]) << "w=" << w << " lost=" << lost;
      EXPECT_EQ(d.repair_count(), 0u);
      EXPECT_TRUE(d.has_source(seqs[lost]));
    }
  }
}

TEST(FecSwDecoder, RecoveredChunksHaveTheirExactLength) {
  for (size_t len = 0; len <= kMaxChunkLen; ++len) {
    const Chunks data{{10, chunk(10, len)}, {11, chunk(11, kMaxChunkLen - len)}};
    FecSwDecoder d;
    d.add_source(11, data.at(11));
    d.add_repair(make_repair({10, 11}, data, uint32_t(len) + 1));
    const auto got = d.recover();
    ASSERT_EQ(got.size(), 1u) << len;
    ASSERT_EQ(got[0].chunk.size(), len);
    ASSERT_EQ(got[0].chunk.to_vector(), data.at(10)) << len;
  }
}

TEST(FecSwDecoder, MultipleLossesNeedAsManyRepairs) {
  struct Case {
    std::vector<uint32_t> lost;  // offsets into a window of 16
  };
  const Case cases[] = {{{3, 9}}, {{0, 1, 2}}, {{0, 5, 10, 15}}, {{2, 3, 4, 5, 6, 7, 8}}};
  for (const auto& c : cases) {
    Chunks data;
    std::vector<uint32_t> seqs;
    for (uint32_t i = 0; i < 16; ++i) {
      data[500 + i] = chunk(500 + i, 100 + 61 * i);
      seqs.push_back(500 + i);
    }
    FecSwDecoder d;
    for (uint32_t i = 0; i < 16; ++i)
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) d.add_source(500 + i, data[500 + i]);
    for (size_t k = 0; k + 1 < c.lost.size(); ++k) {
      d.add_repair(make_repair(seqs, data, 77 + uint32_t(k)));
      EXPECT_TRUE(d.recover().empty()) << "too few equations must determine nothing";
    }
    EXPECT_EQ(d.repair_count(), c.lost.size() - 1) << "unsolved repairs wait";
    d.add_repair(make_repair(seqs, data, 999));
    const auto got = as_map(d.recover());
    ASSERT_EQ(got.size(), c.lost.size());
    for (uint32_t off : c.lost) EXPECT_EQ(got.at(500 + off), data[500 + off]) << off;
    EXPECT_EQ(d.repair_count(), 0u);
  }
}

TEST(FecSwDecoder, SingularSystemRecoversNothingAndCorruptsNothing) {
  const Chunks data{{20, chunk(20, 300)}, {21, chunk(21, 1102)}, {22, chunk(22, 7)}};
  FecSwDecoder d;
  // The same seed twice over the same two unknowns: one equation written twice.
  d.add_repair(make_repair({20, 21}, data, 5));
  d.add_repair(make_repair({20, 21}, data, 5));
  EXPECT_TRUE(d.recover().empty());
  EXPECT_EQ(d.repair_count(), 2u);
  EXPECT_EQ(d.source_count(), 0u);
  // An independent equation later makes the system regular; nothing was spoiled meanwhile.
  d.add_repair(make_repair({21, 20}, data, 6));
  const auto got = as_map(d.recover());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(20), data.at(20));
  EXPECT_EQ(got.at(21), data.at(21));

  // Rank-deficient in part: 22 is determined, 20 and 21 are not.
  FecSwDecoder p;
  p.add_repair(make_repair({20, 21, 22}, data, 8));
  p.add_repair(make_repair({20, 21, 22}, data, 8));
  p.add_repair(make_repair({22}, data, 9));
  const auto partial = as_map(p.recover());
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial.at(22), data.at(22));
  EXPECT_FALSE(p.has_source(20));
  EXPECT_FALSE(p.has_source(21));
}

// A repair may list one sequence number twice; the symbol then holds (c1 + c2) x source,
// which is what must be divided out, not one of the two coefficients.
TEST(FecSwDecoder, RepairListingASequenceTwice) {
  const Chunks data{{5, chunk(5, 188)}, {6, chunk(6, 940)}, {7, chunk(7, 376)}};
  {
    FecSwDecoder d;
    d.add_source(6, data.at(6));
    d.add_repair(make_repair({5, 5, 6}, data, seed_with_first_two(false)));
    const auto got = d.recover();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 5u);
    EXPECT_EQ(got[0].chunk.to_vector(), data.at(5));
  }
  {
    // Twice among two unknowns: solved by elimination with a second repair.
    FecSwDecoder d;
    d.add_repair(make_repair({5, 7, 5}, data, 41));
    d.add_repair(make_repair({7, 5}, data, 42));
    const auto got = as_map(d.recover());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(5), data.at(5));
    EXPECT_EQ(got.at(7), data.at(7));
  }
  {
    // Equal coefficients cancel: the repair carries nothing about 5 and must not invent it.
    FecSwDecoder d;
    d.add_repair(make_repair({5, 5}, data, seed_with_first_two(true)));
    EXPECT_EQ(d.repair_count(), 0u);
    EXPECT_TRUE(d.recover().empty());
    EXPECT_FALSE(d.has_source(5));
  }
}

TEST(FecSwDecoder, RepairQueueHoldsTheNewest64) {
  Chunks data;
  FecSwDecoder d;
  for (uint32_t i = 0; i < 65; ++i) {
    data[2 * i] = chunk(2 * i, 50);
    data[2 * i + 1] = chunk(2 * i + 1, 60);
    d.add_repair(make_repair({2 * i, 2 * i + 1}, data, i + 1));  // two unknowns each: stuck
  }
  EXPECT_TRUE(d.recover().empty());
  EXPECT_EQ(d.repair_count(), FecSwDecoder::kMaxRepairs);
  d.add_source(0, data[0]);  // the first repair was evicted: nothing to gain
  EXPECT_TRUE(d.recover().empty());
  d.add_source(2, data[2]);  // the second one is still there
  const auto got = d.recover();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 3u);
  EXPECT_EQ(got[0].chunk.to_vector(), data[3]);
}

TEST(FecSwDecoder, RepairOverKnownSourcesIsDropped) {
  const Chunks data{{1, chunk(1, 10)}, {2, chunk(2, 20)}};
  FecSwDecoder d;
  d.add_source(1, data.at(1));
  d.add_source(2, data.at(2));
  d.add_repair(make_repair({1, 2}, data, 3));
  EXPECT_TRUE(d.recover().empty());
  EXPECT_EQ(d.repair_count(), 0u);
  // Once a repair's last unknown is filled by data, it leaves the queue too.
  FecSwDecoder e;
  e.add_source(1, data.at(1));
  e.add_repair(make_repair({1, 2}, data, 3));
  e.add_source(2, data.at(2));
  EXPECT_TRUE(e.recover().empty());
  EXPECT_EQ(e.repair_count(), 0u);
}

// A wrong stored source makes the solution garbage; when the garbage reaches the length
// prefix or the padding, the frame check keeps it from being delivered. The correct source,
// once stored, makes the recovery right.
TEST(FecSwDecoder, InconsistentInputsAreNotDelivered) {
  const Chunks data{{40, chunk(40, 500)}, {41, chunk(41, 600)}};
  FecSwDecoder d;
  d.add_source(40, chunk(40, 900));  // not what the sender combined under 40
  d.add_repair(make_repair({40, 41}, data, 12));
  EXPECT_TRUE(d.recover().empty());
  EXPECT_EQ(d.inconsistent_recoveries(), 1u);
  EXPECT_FALSE(d.has_source(41));
  EXPECT_FALSE(d.add_source(40, chunk(40, kMaxChunkLen + 1))) << "too long to be a source";
  d.add_source(40, data.at(40));  // replaces the wrong one
  const auto got = d.recover();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].chunk.to_vector(), data.at(41));
}

TEST(FecSwDecoder, TrimFollowsSerialOrderAcrossTheWrap) {
  Chunks data;
  FecSwDecoder d;
  for (uint32_t s = 0xFFFFFFF0u; s != 10; ++s) {
    data[s] = chunk(s, 30);
    if (s % 3 != 0) d.add_source(s, data[s]);
  }
  d.add_repair(make_repair({0xFFFFFFF3u, 0xFFFFFFF6u}, data, 1));  // both missing, before the point
  d.add_repair(make_repair({0xFFFFFFFCu, 6}, data, 2));             // 6 lies at or after the point
  d.add_repair(make_repair({0, 3}, data, 3));                       // both before the point
  EXPECT_TRUE(d.recover().empty());
  ASSERT_EQ(d.repair_count(), 3u);

  d.trim(5);
  EXPECT_EQ(d.repair_count(), 1u);
  for (uint32_t s = 0xFFFFFFF0u; s != 5; ++s) EXPECT_FALSE(d.has_source(s)) << s;
  EXPECT_EQ(d.source_count(), 3u);  // 5, 7 and 8
  // The kept repair still works with what is left: 0xFFFFFFFC is recovered once 6 is known.
  d.add_source(6, data[6]);
  const auto got = d.recover();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 0xFFFFFFFCu);
}

// Sources stored in a shuffled order around a point and trimmed at moving delivery points
// keep exactly the numbers a plain serial-order filter keeps: near 0, around 2^31, across
// the wrap, and with numbers half the space away on both sides of the point.
TEST(FecSwDecoder, StoreAndTrimKeepWhatASerialOrderFilterKeeps) {
  struct Case { uint32_t start; uint32_t far_apart; };
  for (const Case c : {Case{0, 0}, Case{0x7FFFFF00u, 0}, Case{0xFFFFFF00u, 0}, Case{0xFFFFFF00u, 0x80000000u},
                       Case{0x7FFFFF00u, 0x7FFFFFF0u}, Case{100, 0x80000010u}}) {
    std::mt19937 rng(c.start ^ c.far_apart);
    FecSwDecoder d;
    Chunks model;  // what a map of the latest chunk per number, trimmed in serial order, holds
    std::vector<uint32_t> seqs;
    for (uint32_t i = 0; i < 600; ++i) seqs.push_back(c.start + i);
    for (uint32_t i = 0; i < 20 && c.far_apart != 0; ++i) seqs.push_back(c.start + c.far_apart + i * 7);
    std::shuffle(seqs.begin(), seqs.end(), rng);
    // Some numbers come again with other bytes (a replacement), some of them after a trim.
    for (size_t i = 0; i < 60; ++i) seqs.insert(seqs.begin() + long(rng() % seqs.size()), seqs[rng() % seqs.size()]);
    uint32_t point = c.start;
    uint32_t unsent = c.start + 5000;  // numbers only a repair brings, far ahead of the trims
    for (size_t i = 0; i < seqs.size(); ++i) {
      const std::vector<uint8_t> data = chunk(seqs[i] + uint32_t(i), 1 + (seqs[i] + i) % 50);
      ASSERT_TRUE(d.add_source(seqs[i], data));
      model[seqs[i]] = data;
      if (i % 37 == 36) {
        point += uint32_t(rng() % 40);
        d.trim(point);
        std::erase_if(model, [point](const auto& e) { return int32_t(e.first - point) < 0; });
        ASSERT_EQ(d.source_count(), model.size()) << c.start << " at " << point;
        for (const auto& [s, bytes] : model) ASSERT_TRUE(d.has_source(s)) << s;
        // Each number holds its latest bytes: a repair over three held numbers and one never
        // sent gives that one back exactly.
        std::vector<uint32_t> listed;
        for (int k = 0; k < 3; ++k) listed.push_back(std::next(model.begin(), long(rng() % model.size()))->first);
        listed.push_back(unsent);
        model[unsent] = chunk(unsent, 30);
        d.add_repair(make_repair(listed, model, unsent));
        const auto got = as_map(d.recover());
        ASSERT_EQ(got.size(), 1u) << c.start << " at " << point;
        ASSERT_EQ(got.begin()->first, unsent);
        ASSERT_EQ(got.begin()->second, model[unsent]);
        ++unsent;
      }
    }
  }
}

// Encoder and decoder together over a stream with random and burst losses, reordering and
// lost repairs, trimmed as a receiver would. Every recovered chunk must be exact.
TEST(FecSwDecoder, EncoderAndDecoderOnALossyStream) {
  std::mt19937 rng(2024);
  WindowEncoder enc(32, 20, {11, 22, 33, 44});
  FecSwDecoder dec;
  Chunks sent;
  std::set<uint32_t> lost;
  std::map<uint32_t, std::vector<uint8_t>> recovered;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> delayed;  // sources that arrive late
  auto deliver = [&](uint32_t seq, const std::vector<uint8_t>& c) {
    dec.add_source(seq, c);
    for (auto& r : dec.recover()) recovered.emplace(r.seq, r.chunk.to_vector());
  };
  const uint32_t kPackets = 20000, kFirst = 0xFFFFF000u;  // runs across the u32 wrap
  for (uint32_t i = 0; i < kPackets; ++i) {
    const uint32_t seq = kFirst + i;
    sent[seq] = chunk(seq, rng() % (kMaxChunkLen + 1));
    auto repair = enc.push(seq, sent[seq]);
    const bool burst = i % 2000 >= 1000 && i % 2000 < 1004;  // 20 % repairs absorb bursts of 4
    if (burst || rng() % 100 < 5) {
      lost.insert(seq);
    } else if (rng() % 10 == 0) {
      delayed.emplace_back(seq, sent[seq]);
    } else {
      deliver(seq, sent[seq]);
    }
    if (repair && rng() % 100 >= 5) {
      dec.add_repair(*repair);
      for (auto& r : dec.recover()) recovered.emplace(r.seq, r.chunk.to_vector());
    }
    if (delayed.size() > 3) {
      deliver(delayed.front().first, delayed.front().second);
      delayed.erase(delayed.begin());
    }
    if (i % 50 == 0 && i > 400) dec.trim(seq - 400);
  }
  for (const auto& [seq, c] : recovered) ASSERT_EQ(c, sent.at(seq)) << "corrupted recovery of " << seq;
  size_t lost_recovered = 0;
  for (uint32_t s : lost) lost_recovered += recovered.count(s);
  EXPECT_GT(lost.size(), 1000u);
  EXPECT_GE(lost_recovered * 100, lost.size() * 99) << lost_recovered << " of " << lost.size();
  EXPECT_EQ(dec.inconsistent_recoveries(), 0u);
}

}  // namespace
}  // namespace corvane::fec_sw
