// Sliding-window FEC cost on one core: the GF(2^8) multiply-add kernel (ours on ISA-L with
// tables from our field, ISA-L on its own field as the anchor, and the portable table loop),
// repair generation, and recovery, for windows of 32 and 128 source packets.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "common/fec_sw/decoder.hpp"
#include "common/fec_sw/encoder.hpp"
#include "common/fec_sw/gf256.hpp"

using namespace corvane;
using namespace corvane::fec_sw;

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

void BM_MulAdd(benchmark::State& s) {
  const size_t len = size_t(s.range(0));
  auto src = random_bytes(len, 1), dst = random_bytes(len, 2);
  uint8_t c = 0x8e;
  for (auto _ : s) {
    gf256::mul_add(c, src.data(), dst.data(), len);
    benchmark::DoNotOptimize(dst.data());
    c = uint8_t(c * 5 + 3) | 2;  // a different coefficient each time, never 0 or 1
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(len));
}
BENCHMARK(BM_MulAdd)->Arg(1104)->Arg(16384);

// The anchor: ISA-L's kernel with tables from its own 0x11d field, table set-up included.
void BM_MulAddIsaLNative(benchmark::State& s) {
  const size_t len = size_t(s.range(0));
  auto src = random_bytes(len, 1), dst = random_bytes(len, 2);
  unsigned char tbl[32];
  uint8_t c = 0x8e;
  for (auto _ : s) {
    gf_vect_mul_init(c, tbl);
    gf_vect_mad(int(len), 1, 0, tbl, src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
    c = uint8_t(c * 5 + 3) | 2;
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(len));
}
BENCHMARK(BM_MulAddIsaLNative)->Arg(1104)->Arg(16384);

void BM_MulAddPortable(benchmark::State& s) {
  const size_t len = size_t(s.range(0));
  auto src = random_bytes(len, 1), dst = random_bytes(len, 2);
  uint8_t c = 0x8e;
  for (auto _ : s) {
    gf256::mul_add_scalar(c, src.data(), dst.data(), len);
    benchmark::DoNotOptimize(dst.data());
    c = uint8_t(c * 5 + 3) | 2;
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(len));
}
BENCHMARK(BM_MulAddPortable)->Arg(1104)->Arg(16384);

// Source chunks as the input side cuts them: five 188-byte TS packets.
constexpr size_t kChunk = 940;

// Repair generation: every chunk pushed at 20 % redundancy (a repair every 5 chunks over the
// whole window). Bytes = source bytes protected.
void BM_EncoderPush(benchmark::State& s) {
  const size_t window = size_t(s.range(0));
  WindowEncoder enc(window, 20, {1, 2, 3, 4});
  const auto chunk = random_bytes(kChunk, 3);
  uint32_t seq = 0;
  for (uint32_t i = 0; i < window; ++i) enc.push(seq++, chunk);
  for (auto _ : s) benchmark::DoNotOptimize(enc.push(seq++, chunk));
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kChunk));
}
BENCHMARK(BM_EncoderPush)->Arg(32)->Arg(128);

// One repair over a full window (the cost behind every fifth push above).
void BM_EncoderRepair(benchmark::State& s) {
  const size_t window = size_t(s.range(0));
  WindowEncoder enc(window, 100, {1, 2, 3, 4});
  const auto chunk = random_bytes(kChunk, 3);
  uint32_t seq = 0;
  for (uint32_t i = 0; i < window; ++i) enc.push(seq++, chunk);
  for (auto _ : s) benchmark::DoNotOptimize(enc.push(seq++, chunk));
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(window * kSymbolSize));
  s.counters["repairs/s"] = benchmark::Counter(double(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncoderRepair)->Arg(32)->Arg(128);

// What a receiver does with one stream: every arriving source stored and followed by a
// recovery pass, every arriving repair queued and recovered, trimmed as the jitter buffer
// moves. 20 % redundancy, 2 % random loss of sources and repairs. Bytes = source bytes.
struct Event {
  bool is_repair;
  uint32_t seq;
  SwRepair repair;
};

std::vector<Event> lossy_stream(size_t window, uint32_t packets, std::vector<uint8_t>& chunk) {
  std::mt19937 rng(99);
  WindowEncoder enc(window, 20, {5, 6, 7, 8});
  chunk = random_bytes(kChunk, 4);
  std::vector<Event> ev;
  for (uint32_t seq = 0; seq < packets; ++seq) {
    auto r = enc.push(seq, chunk);
    if (rng() % 100 >= 2) ev.push_back({false, seq, {}});
    if (r && rng() % 100 >= 2) ev.push_back({true, seq, std::move(*r)});
  }
  return ev;
}

void BM_DecoderStream(benchmark::State& s) {
  const size_t window = size_t(s.range(0));
  constexpr uint32_t kPackets = 4000;
  std::vector<uint8_t> chunk;
  const auto events = lossy_stream(window, kPackets, chunk);
  size_t recovered = 0;
  for (auto _ : s) {
    FecSwDecoder d;
    for (const auto& e : events) {
      if (e.is_repair) d.add_repair(e.repair);
      else d.add_source(e.seq, chunk);
      recovered += d.recover().size();
      if (e.seq % 64 == 0 && e.seq > 1000) d.trim(e.seq - 1000);
    }
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kPackets) * int64_t(kChunk));
  s.counters["recovered/iter"] = double(recovered) / double(s.iterations());
}
BENCHMARK(BM_DecoderStream)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

// Recovering one lost chunk from a repair over a full window whose other sources are known
// (the repair's reduction plus the peel). Bytes = recovered chunk bytes.
void BM_DecoderRecoverOne(benchmark::State& s) {
  const size_t window = size_t(s.range(0));
  WindowEncoder enc(window, 100, {1, 2, 3, 4});
  const auto chunk = random_bytes(kChunk, 3);
  std::optional<SwRepair> repair;
  for (uint32_t seq = 0; seq < window; ++seq) repair = enc.push(seq, chunk);
  FecSwDecoder d;
  for (uint32_t seq = 1; seq < window; ++seq) d.add_source(seq, chunk);
  for (auto _ : s) {
    d.add_repair(*repair);
    auto got = d.recover();
    benchmark::DoNotOptimize(got);
    d.trim(1);  // forget the recovered source 0 (and nothing else) for the next round
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kChunk));
}
BENCHMARK(BM_DecoderRecoverOne)->Arg(32)->Arg(128);

// A burst of 8 losses inside one window solved by elimination from 8 repairs.
void BM_DecoderRecoverBurst(benchmark::State& s) {
  const size_t window = size_t(s.range(0));
  constexpr uint32_t kBurst = 8;
  const auto chunk = random_bytes(kChunk, 3);
  std::vector<SwRepair> repairs;
  for (uint32_t k = 0; k < kBurst; ++k) {
    WindowEncoder enc(window, 100, {k + 1, 2, 3, 4});
    std::optional<SwRepair> r;
    for (uint32_t seq = 0; seq < window; ++seq) r = enc.push(seq, chunk);
    repairs.push_back(*r);
  }
  for (auto _ : s) {
    s.PauseTiming();
    FecSwDecoder d;
    for (uint32_t seq = kBurst; seq < window; ++seq) d.add_source(seq, chunk);
    s.ResumeTiming();
    for (const auto& r : repairs) d.add_repair(r);
    auto got = d.recover();
    if (got.size() != kBurst) s.SkipWithError("burst not recovered");
    benchmark::DoNotOptimize(got);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBurst * kChunk));
}
BENCHMARK(BM_DecoderRecoverBurst)->Arg(32)->Arg(128);

// The worst case the queue bound allows: after an outage of 150 packets on a window of 223,
// 64 repairs wait with ~150 unknowns each, and every late source that fills one of them
// costs a new elimination (64 equations). Time per late source.
void BM_DecoderStuckElimination(benchmark::State& s) {
  constexpr size_t kWindow = 223;
  constexpr uint32_t kOutage = 150;
  const auto chunk = random_bytes(kChunk, 3);
  WindowEncoder enc(kWindow, 100, {1, 2, 3, 4});
  std::vector<SwRepair> repairs;
  for (uint32_t seq = 0; seq < kWindow + 64; ++seq)
    if (auto r = enc.push(seq, chunk); r && seq >= kWindow) repairs.push_back(std::move(*r));
  FecSwDecoder d;
  for (uint32_t seq = kOutage; seq < kWindow + 64; ++seq) d.add_source(seq, chunk);
  for (const auto& r : repairs) d.add_repair(r);
  benchmark::DoNotOptimize(d.recover());
  uint32_t late = 0;
  for (auto _ : s) {
    d.add_source(late, chunk);  // a late source: one unknown fewer in every waiting repair
    benchmark::DoNotOptimize(d.recover());
    if (++late == kOutage - 100) {
      s.PauseTiming();
      d.trim(kOutage);  // start over with the full outage
      for (const auto& r : repairs) d.add_repair(r);
      late = 0;
      s.ResumeTiming();
    }
  }
}
BENCHMARK(BM_DecoderStuckElimination)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
