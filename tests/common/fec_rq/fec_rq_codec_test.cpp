// RaptorQ codec: the constant tables, the generators, interoperability with an independent
// codec through golden vectors (tests/tools/rq_peer.js), decoding under random losses, and
// the OTI.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "common/fec_rq/block.hpp"
#include "common/fec_rq/gf256.hpp"
#include "common/fec_rq/object.hpp"
#include "common/fec_rq/oti.hpp"
#include "common/fec_rq/params.hpp"
#include "common/fec_rq/tables.hpp"
#include "tests/support/test_util.hpp"

namespace corvane::fec_rq {
namespace CORVANE_TEST_FILE_ID {

constexpr size_t kT = 1104;

// The generator rq_peer.js uses for its source data (xorshift32).
std::vector<uint8_t> source_data(size_t len, uint32_t seed) {
  std::vector<uint8_t> out(len);
  uint32_t x = seed ? seed : 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return out;
}

bool is_prime(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

TEST(FecRqTables, SystematicRowsHaveTheirShape) {
  // 477 rows of growing K' from 10 to 56403; S and W are primes; L = K' + S + H leaves
  // W < L (some permanently inactive symbols) and H below S + K'.
  uint32_t prev = 0;
  for (const auto& row : tables::kSystematic) {
    EXPECT_GT(row.k_prime, prev);
    prev = row.k_prime;
    EXPECT_TRUE(is_prime(row.s)) << "K' " << row.k_prime;
    EXPECT_TRUE(is_prime(row.w)) << "K' " << row.k_prime;
    EXPECT_LT(row.w, row.k_prime + row.s + row.h) << "K' " << row.k_prime;
    EXPECT_GT(row.w, row.k_prime) << "K' " << row.k_prime;
  }
  EXPECT_EQ(tables::kSystematic[0].k_prime, 10u);
  EXPECT_EQ(tables::kSystematic[0].j, 254u);
  EXPECT_EQ(tables::kSystematic[0].s, 7u);
  EXPECT_EQ(tables::kSystematic[0].h, 10u);
  EXPECT_EQ(tables::kSystematic[0].w, 17u);
  EXPECT_EQ(tables::kSystematic[tables::kSystematicRows - 1].k_prime, 56403u);
  EXPECT_EQ(tables::kSystematic[tables::kSystematicRows - 1].j, 471u);
  EXPECT_EQ(tables::kSystematic[tables::kSystematicRows - 1].w, 56951u);
  EXPECT_EQ(tables::kV[0][0], 251291136u);
  EXPECT_EQ(tables::kV[3][255], 3432275192u);
}

TEST(FecRqParams, PicksTheSmallestKPrimeAndDerivedSizes) {
  EXPECT_FALSE(block_params(0));
  EXPECT_FALSE(block_params(kMaxSourceSymbols + 1));
  const auto p1 = block_params(1);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->k_prime, 10u);
  EXPECT_EQ(p1->l, 10u + 7 + 10);
  EXPECT_EQ(p1->p, p1->l - p1->w);
  EXPECT_EQ(block_params(11)->k_prime, 12u);
  EXPECT_EQ(block_params(12)->k_prime, 12u);
  EXPECT_EQ(block_params(kMaxSourceSymbols)->k_prime, kMaxSourceSymbols);
  const auto p = block_params(1000);
  EXPECT_TRUE(is_prime(p->p1));
  EXPECT_GE(p->p1, p->p);
  // The degree distribution: 1 below the first threshold, capped at W - 2.
  EXPECT_EQ(degree(0, 100), 1u);
  EXPECT_EQ(degree(5243, 100), 2u);
  EXPECT_EQ(degree(1048575, 100), 30u);
  EXPECT_EQ(degree(1048575, 17), 15u);
}

// The independent codec's repair symbols, made from a seeded source (tests/data).
struct Golden {
  uint32_t k;
  uint32_t seed;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> repair;
};

std::vector<Golden> golden_cases() {
  const auto j = nlohmann::json::parse(test::read_test_data("fec_rq_vectors.json"));
  std::vector<Golden> out;
  for (const auto& c : j.at("cases")) {
    Golden g{c.at("k"), c.at("seed"), {}};
    EXPECT_EQ(c.at("t").get<size_t>(), kT);
    for (const auto& r : c.at("repair")) g.repair.emplace_back(r.at("esi"), test::unhex(r.at("symbol").get<std::string>()));
    out.push_back(std::move(g));
  }
  return out;
}

TEST(FecRqInterop, OurRepairSymbolsEqualTheReferenceCodecs) {
  const auto cases = golden_cases();
  ASSERT_EQ(cases.size(), 4u);
  std::vector<uint8_t> sym(kT);
  for (const auto& g : cases) {
    const auto data = source_data(g.k * kT, g.seed);
    SourceBlockEncoder enc(g.k, kT);
    enc.encode(data);
    for (const auto& [esi, expected] : g.repair) {
      enc.symbol(esi, sym.data());
      ASSERT_EQ(test::hex(sym), test::hex(expected)) << "K " << g.k << " ESI " << esi;
    }
    // Systematic: the source ESIs give back the source.
    for (uint32_t i = 0; i < g.k; i += std::max<uint32_t>(1, g.k / 16)) {
      enc.symbol(i, sym.data());
      ASSERT_TRUE(std::equal(sym.begin(), sym.end(), data.begin() + i * kT)) << "K " << g.k << " ESI " << i;
    }
  }
}

TEST(FecRqInterop, TheReferenceCodecsRepairSymbolsDecodeUnderRandomLosses) {
  std::mt19937 rng(21);
  for (const auto& g : golden_cases()) {
    const auto data = source_data(g.k * kT, g.seed);
    const uint32_t r = uint32_t(g.repair.size());
    // Lose source symbols (as many as the repairs cover, and a couple fewer) and a repair
    // or two: decode from exactly K symbols, then from K + 1 and K + 2.
    for (uint32_t extra : {0u, 1u, 2u}) {
      for (int trial = 0; trial < 3; ++trial) {
        std::vector<uint32_t> ids(g.k + r);
        std::iota(ids.begin(), ids.end(), 0);
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(std::min<uint32_t>(g.k + extra, g.k + r));
        SourceBlockDecoder dec(g.k, kT);
        for (uint32_t id : ids) {
          if (id < g.k) dec.add(id, std::span(data).subspan(size_t(id) * kT, kT));
          else dec.add(g.repair[id - g.k].first, g.repair[id - g.k].second);
        }
        // At exactly K about one try in a hundred may fail: then one more symbol is given.
        if (!dec.decode()) {
          ASSERT_EQ(extra, 0u) << "K " << g.k << " failed with " << extra << " extra symbols";
          continue;
        }
        ASSERT_TRUE(std::equal(data.begin(), data.end(), dec.source().begin())) << "K " << g.k;
      }
    }
  }
}

TEST(FecRqBlock, RepairOnlyAndMixedDecodingForManySizes) {
  std::mt19937 rng(7);
  std::vector<uint8_t> sym;
  for (uint32_t k : {1u, 2u, 3u, 9u, 10u, 11u, 50u, 101u, 313u, 1000u, 2000u}) {
    for (size_t t : {size_t(8), size_t(1104)}) {
      if (k > 400 && t == 8) continue;
      const auto data = source_data(k * t, k * 31 + uint32_t(t));
      SourceBlockEncoder enc(k, t);
      enc.encode(data);
      sym.resize(t);
      for (bool repair_only : {true, false}) {
        SourceBlockDecoder dec(k, t);
        uint32_t esi = repair_only ? k : 0;
        std::bernoulli_distribution lose(0.3);
        while (!dec.decoded()) {
          ASSERT_LT(esi, 3 * k + 50) << "K " << k << " T " << t;
          if (!lose(rng)) {
            enc.symbol(esi, sym.data());
            dec.add(esi, sym);
            dec.decode();
          }
          ++esi;
        }
        ASSERT_TRUE(std::equal(data.begin(), data.end(), dec.source().begin())) << "K " << k << " T " << t;
      }
    }
  }
}

TEST(FecRqBlock, DecoderRefusesWhatItCannotUse) {
  SourceBlockDecoder dec(4, 16);
  const std::vector<uint8_t> sym(16, 7), short_sym(15, 7);
  EXPECT_TRUE(dec.add(0, sym));
  EXPECT_FALSE(dec.add(0, sym));          // duplicate
  EXPECT_FALSE(dec.add(1, short_sym));    // wrong size
  EXPECT_FALSE(dec.add(1u << 24, sym));   // ESI beyond 24 bits
  EXPECT_TRUE(dec.add(9, sym));
  EXPECT_FALSE(dec.add(9, sym));
  EXPECT_FALSE(dec.decode());             // 2 of 4
  EXPECT_THROW(SourceBlockDecoder(0, 16), std::invalid_argument);
  EXPECT_THROW(SourceBlockDecoder(kMaxSourceSymbols + 1, 16), std::invalid_argument);
  EXPECT_THROW(SourceBlockEncoder(4, 0), std::invalid_argument);
}

TEST(FecRqBlock, PlanCacheBuildsOncePerKPrime) {
  PlanCache cache;
  SourceBlockEncoder a(100, 8, &cache), b(100, 1104, &cache), c(101, 8, &cache);
  EXPECT_EQ(cache.size(), 1u);  // 100 and 101 share K' = 101
  SourceBlockEncoder d(200, 8, &cache);
  EXPECT_EQ(cache.size(), 2u);
}

// The encoding plan's intermediate symbols against the constraint matrix written out from
// its definition: the LDPC rows, the HDPC rows as the product MT * GAMMA (the plan applies
// them as a running multiply-accumulate), and every LT row giving back its source symbol.
// Symbols of 100 bytes take the vector kernels with a tail; 8 bytes the byte loops.
TEST(FecRqPlan, IntermediateSymbolsMeetTheConstraintMatrix) {
  for (uint32_t k : {1u, 10u, 26u, 55u, 100u, 101u, 250u, 600u, 1000u}) {
    for (size_t t : {size_t(8), size_t(100)}) {
      const BlockParams p = *block_params(k);
      const Plan plan = build_encoding_plan(p);
      const uint32_t S = p.s, H = p.h, L = p.l, ks = p.k_prime + p.s;
      std::vector<uint8_t> slots(size_t(plan.slots()) * t, 0);
      const auto input = source_data(size_t(p.k_prime) * t, k + uint32_t(t));
      std::vector<const uint8_t*> inputs;
      for (uint32_t i = 0; i < p.k_prime; ++i) inputs.push_back(input.data() + size_t(i) * t);
      plan.apply(slots.data(), t, inputs.data());
      auto c = [&](uint32_t col) { return slots.data() + size_t(plan.slot_of(col)) * t; };
      const std::string where = "K' " + std::to_string(p.k_prime) + " T " + std::to_string(t);

      std::vector<uint8_t> sum(t);
      for (uint32_t i = 0; i < p.k_prime; ++i) {
        std::fill(sum.begin(), sum.end(), 0);
        for_each_lt_column(p, i, [&](uint32_t col) {
          for (size_t b = 0; b < t; ++b) sum[b] ^= c(col)[b];
        });
        ASSERT_TRUE(std::equal(sum.begin(), sum.end(), input.begin() + ptrdiff_t(i * t))) << where << " LT " << i;
      }

      std::vector<std::vector<uint8_t>> ldpc(S, std::vector<uint8_t>(t, 0));
      auto add = [&](std::vector<uint8_t>& d, uint32_t col) {
        for (size_t b = 0; b < t; ++b) d[b] ^= c(col)[b];
      };
      for (uint32_t i = 0; i < p.b; ++i) {
        const uint32_t a = 1 + i / S;
        uint32_t b = i % S;
        add(ldpc[b], i);
        b = (b + a) % S;
        add(ldpc[b], i);
        b = (b + a) % S;
        add(ldpc[b], i);
      }
      for (uint32_t i = 0; i < S; ++i) {
        add(ldpc[i], p.b + i);
        add(ldpc[i], p.w + i % p.p);
        add(ldpc[i], p.w + (i + 1) % p.p);
        ASSERT_TRUE(std::all_of(ldpc[i].begin(), ldpc[i].end(), [](uint8_t v) { return v == 0; })) << where << " LDPC " << i;
      }

      // MT: ones at rows Rand[j+1, 6, H] and the next pick for columns below K' + S - 1,
      // alpha^h in the last; GAMMA[m][j] = alpha^(m - j) for m >= j.
      std::vector<uint8_t> mt(size_t(H) * ks, 0);
      for (uint32_t j = 0; j + 1 < ks; ++j) {
        const uint32_t r1 = rand(j + 1, 6, H);
        mt[size_t(r1) * ks + j] = 1;
        mt[size_t((r1 + rand(j + 1, 7, H - 1) + 1) % H) * ks + j] = 1;
      }
      for (uint32_t h = 0; h < H; ++h) mt[size_t(h) * ks + ks - 1] = gf256::exp(h);
      for (uint32_t h = 0; h < H; ++h) {
        std::fill(sum.begin(), sum.end(), 0);
        for (uint32_t j = 0; j < ks; ++j) {
          uint8_t coef = 0;
          for (uint32_t m = j; m < ks; ++m) coef ^= gf256::mul(mt[size_t(h) * ks + m], gf256::exp(m - j));
          for (size_t b = 0; b < t; ++b) sum[b] ^= gf256::mul(coef, c(j)[b]);
        }
        for (size_t b = 0; b < t; ++b) sum[b] ^= c(ks + h)[b];
        ASSERT_TRUE(std::all_of(sum.begin(), sum.end(), [](uint8_t v) { return v == 0; })) << where << " HDPC " << h;
      }
      ASSERT_EQ(L, ks + H);
    }
  }
}

TEST(FecRqOti, WireFormRoundTripsAndDerivation) {
  const Oti o{0x123456789aull, 1104, 3, 2, 8};
  const auto b = serialize(o);
  EXPECT_EQ(test::hex(b), "123456789a000450030002" "08");
  EXPECT_EQ(parse_oti(b), o);
  EXPECT_FALSE(parse_oti(std::span(b).first(11)));

  // Symbol size 1104, Al 8, SS 8, 10 MiB: one source block and one sub-block up to 9497 symbols.
  for (uint64_t n : {1ull, 3ull, 8ull, 9497ull}) {
    const auto d = derive_oti(n * 1104, 1104, 8, 8, 10485760);
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(d->source_blocks, 1) << n;
    EXPECT_EQ(d->sub_blocks, 1) << n;
    EXPECT_EQ(d->transfer_length, n * 1104);
  }
  const auto big = derive_oti(9498ull * 1104, 1104, 8, 8, 10485760);
  ASSERT_TRUE(big);
  EXPECT_GE(big->source_blocks * big->sub_blocks, 2);
  EXPECT_FALSE(derive_oti(0, 1104, 8, 8, 10485760));
  EXPECT_FALSE(derive_oti(100, 1100, 8, 8, 10485760));  // T not a multiple of Al
}

TEST(FecRqOti, BadValuesAreRefusedBeforeAnyDecoderExists) {
  const Oti good{3 * 1104, 1104, 1, 1, 8};
  EXPECT_FALSE(oti_error(good));
  struct Case {
    const char* what;
    Oti oti;
  };
  const Case bad[] = {
      {"F 0", {0, 1104, 1, 1, 8}},
      {"F above the limit", {kMaxTransferLength + 1, 1104, 1, 1, 8}},
      {"T 0", {100, 0, 1, 1, 8}},
      {"Al 0", {100, 1104, 1, 1, 0}},
      {"T not a multiple of Al", {100, 1104, 1, 1, 7}},
      {"Z 0", {100, 1104, 0, 1, 8}},
      {"N 0", {100, 1104, 1, 0, 8}},
      {"N above T / Al", {100, 1104, 1, 139, 8}},
      {"more blocks than symbols", {1104, 1104, 2, 1, 8}},
      {"a block above 56403 symbols", {56404ull * 1104, 1104, 1, 1, 8}},
      {"the largest F in one block", {kMaxTransferLength, 16, 1, 1, 8}},
  };
  for (const auto& c : bad) {
    EXPECT_TRUE(oti_error(c.oti)) << c.what;
    EXPECT_THROW(ObjectDecoder{c.oti}, std::invalid_argument) << c.what;
  }
}

TEST(FecRqObject, SourceBlocksAndSubBlocksRoundTrip) {
  std::mt19937 rng(3);
  // Z > 1 with unequal blocks, N > 1 with unequal sub-symbols, and a last symbol cut short.
  const Oti cases[] = {{10 * 64 + 5, 64, 3, 1, 8}, {7 * 48, 48, 1, 4, 4}, {40 * 24 - 3, 24, 4, 3, 4}};
  for (const Oti& oti : cases) {
    const auto data = source_data(size_t(oti.transfer_length), 99);
    ObjectEncoder enc(oti, data);
    ObjectDecoder dec(oti);
    std::vector<std::vector<uint8_t>> packets;
    for (uint8_t sbn = 0; sbn < oti.source_blocks; ++sbn)
      for (uint32_t esi = 0; esi < enc.block_symbols(sbn) * 2 + 10; ++esi) packets.push_back(enc.packet(sbn, esi));
    std::shuffle(packets.begin(), packets.end(), rng);
    packets.resize(packets.size() * 6 / 10);  // lose 40 %
    for (const auto& p : packets) dec.add(p);
    ASSERT_TRUE(dec.complete()) << oti.transfer_length;
    EXPECT_EQ(dec.data(), data);
  }
}

}  // namespace
}  // namespace corvane::fec_rq
