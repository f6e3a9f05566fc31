// RaptorQ codec on one core, T = 1104: encoding (intermediate symbols plus 10 % repair
// symbols) with the encoding plan cached and built anew, decoding from repair symbols only
// and from sources with 10 % lost, and the decode failure rate at exactly K and K + 1
// received symbols (random loss patterns, 10,000 trials per point).
//
// Throughput counters ("Gbit/s") count the block's source bytes. scripts/fec_rq_bench.sh runs
// this next to the npm package `raptorq` for the same K and T.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "common/fec_rq/block.hpp"

using namespace corvane::fec_rq;

namespace {

constexpr size_t kT = 1104;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

void set_rate(benchmark::State& s, uint32_t k) {
  s.counters["Gbit/s"] = benchmark::Counter(double(k) * kT * 8 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

uint32_t repairs_for(uint32_t k) { return std::max<uint32_t>(1, k / 10); }

void BM_EncodeCached(benchmark::State& s) {
  const uint32_t k = uint32_t(s.range(0));
  const auto data = random_bytes(k * kT, k);
  PlanCache cache;
  SourceBlockEncoder enc(k, kT, &cache);
  std::vector<uint8_t> out(kT);
  for (auto _ : s) {
    enc.encode(data);
    for (uint32_t r = 0; r < repairs_for(k); ++r) enc.symbol(k + r, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(s, k);
}
BENCHMARK(BM_EncodeCached)->Arg(10)->Arg(100)->Arg(1000);

void BM_EncodeUncached(benchmark::State& s) {
  const uint32_t k = uint32_t(s.range(0));
  const auto data = random_bytes(k * kT, k);
  std::vector<uint8_t> out(kT);
  for (auto _ : s) {
    SourceBlockEncoder enc(k, kT, nullptr);  // builds its plan and buffers
    enc.encode(data);
    for (uint32_t r = 0; r < repairs_for(k); ++r) enc.symbol(k + r, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(s, k);
}
BENCHMARK(BM_EncodeUncached)->Arg(10)->Arg(100)->Arg(1000);

// Decoding: range(1) = 1 for repair symbols only, 0 for sources with 10 % lost plus repairs.
void BM_Decode(benchmark::State& s) {
  const uint32_t k = uint32_t(s.range(0));
  const bool repair_only = s.range(1) == 1;
  const auto data = random_bytes(k * kT, k);
  SourceBlockEncoder enc(k, kT);
  enc.encode(data);
  std::vector<uint32_t> esis;
  if (repair_only) {
    for (uint32_t i = 0; i < k + 2; ++i) esis.push_back(k + i);
  } else {
    std::mt19937 rng(k);
    for (uint32_t i = 0; i < k; ++i)
      if (rng() % 10 != 0) esis.push_back(i);
    for (uint32_t e = k; esis.size() < k + 2; ++e) esis.push_back(e);
  }
  std::vector<std::vector<uint8_t>> syms(esis.size(), std::vector<uint8_t>(kT));
  for (size_t i = 0; i < esis.size(); ++i) enc.symbol(esis[i], syms[i].data());
  for (auto _ : s) {
    SourceBlockDecoder dec(k, kT);
    for (size_t i = 0; i < esis.size(); ++i) dec.add(esis[i], syms[i]);
    if (!dec.decode()) s.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dec.source().data());
  }
  set_rate(s, k);
}
BENCHMARK(BM_Decode)->ArgsProduct({{10, 100, 1000}, {1, 0}});

// Failure rate at exactly K + extra received symbols out of K sources and K repairs, with a
// random loss pattern per trial; reported as a percentage (the timing is not the point).
void BM_FailureRate(benchmark::State& s) {
  const uint32_t k = uint32_t(s.range(0));
  const uint32_t extra = uint32_t(s.range(1));
  const int trials = int(s.range(2));
  const size_t t = 16;  // the symbol size does not change which patterns decode
  const auto data = random_bytes(k * t, k);
  SourceBlockEncoder enc(k, t);
  enc.encode(data);
  std::vector<std::vector<uint8_t>> syms(2 * k, std::vector<uint8_t>(t));
  for (uint32_t e = 0; e < 2 * k; ++e) enc.symbol(e, syms[e].data());
  std::mt19937 rng(1234 + k + extra);
  std::vector<uint32_t> ids(2 * k);
  int failures = 0;
  for (auto _ : s) {
    failures = 0;
    for (int i = 0; i < trials; ++i) {
      std::iota(ids.begin(), ids.end(), 0);
      std::shuffle(ids.begin(), ids.end(), rng);
      SourceBlockDecoder dec(k, t);
      for (uint32_t j = 0; j < k + extra; ++j) dec.add(ids[j], syms[ids[j]]);
      if (!dec.decode()) ++failures;
    }
  }
  s.counters["failure_pct"] = 100.0 * failures / trials;
  s.counters["trials"] = trials;
}
BENCHMARK(BM_FailureRate)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}, {10000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
