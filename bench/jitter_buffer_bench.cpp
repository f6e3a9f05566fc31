// Per-packet cost of the server's pure data path: a session's jitter buffer taking in and
// releasing 1104-byte packets, and a path's loss tracker recording them. Packets per second
// on one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "server/stream/jitter_buffer.hpp"
#include "server/stream/loss_tracker.hpp"

using namespace corvane;

namespace {

constexpr size_t kPayloadBytes = 1104;
constexpr uint64_t kPacketGapUs = 400;  // about 22 Mbit/s of 1104-byte packets

// Arrival position i carries stream offset i ^ 1: packets arrive in swapped pairs
// (1 0 3 2 5 4 ...), as over two paths a packet apart. The callers lose one packet in 64,
// so every delivery step also has a gap to time out.
uint32_t offset_at(uint64_t i) {
  return uint32_t(i ^ 1u);
}

void BM_JitterBufferInsertRelease(benchmark::State& state) {
  const auto batch = size_t(state.range(0));  // packets between two delivery steps
  const Bytes payload(std::vector<uint8_t>(kPayloadBytes, 0x47));
  jitter_buffer::JitterBuffer jb(1000, 100);
  // Start just below the wrap so the run crosses it.
  const uint32_t start = 4294967295u - 100'000u;
  jb.set_next_delivery_seq(start);
  std::vector<jitter_buffer::BufferedPacket> released;
  released.reserve(4096);
  uint64_t i = 0;
  uint64_t now = 1'000'000;
  uint64_t delivered = 0;
  for (auto _ : state) {
    const uint32_t off = offset_at(i);
    if (off % 64 != 37) {
      const auto outcome = jb.insert({payload, now, start + off});
      jb.note_arrival(kPayloadBytes, now);
      benchmark::DoNotOptimize(outcome);
    }
    ++i;
    now += kPacketGapUs;
    if (i % batch == 0) {
      released.clear();
      delivered += jb.deliver(now, released);
      benchmark::DoNotOptimize(released.data());
    }
  }
  state.SetItemsProcessed(int64_t(i));
  state.SetBytesProcessed(int64_t(i * kPayloadBytes));
  state.counters["held_at_end"] = double(jb.held());
  state.counters["delivered_share"] = i ? double(delivered) / double(i) : 0.0;
}
BENCHMARK(BM_JitterBufferInsertRelease)->Arg(1)->Arg(8)->Arg(64);

void BM_LossTrackerRecordData(benchmark::State& state) {
  receiver::LossTracker t;
  uint64_t i = 0;
  uint64_t now = 1'000'000;
  const uint32_t start = 4294967295u - 100'000u;
  for (auto _ : state) {
    const uint32_t off = offset_at(i);
    if (off % 64 != 37) {
      t.record_data({start + off, now - 20'000, now, 0, uint16_t(i)});
    }
    ++i;
    now += kPacketGapUs;
    // The feedback step empties the interval figures every 200 ms.
    if (i % 500 == 0) t.start_next_interval();
  }
  state.SetItemsProcessed(int64_t(i));
  benchmark::DoNotOptimize(t.highest_seq());
}
BENCHMARK(BM_LossTrackerRecordData);

// The Nack step's worst case: the session lacks every other packet of 8192 candidates.
void BM_SessionMissingChoice(benchmark::State& state) {
  jitter_buffer::JitterBuffer jb(1000, 100);
  jb.set_next_delivery_seq(0);
  receiver::LossTracker t;
  for (uint32_t s = 1; s < 8192; s += 2) jb.insert({Bytes(), 1'000'000, s});
  t.record_data({8191, 0, 1'000'000, 0, std::nullopt});
  uint64_t now = 1'000'000;
  for (auto _ : state) {
    auto ranges = t.collect_session_missing(jb, now, 1'000'000, 0);
    benchmark::DoNotOptimize(ranges.data());
    now += 1'000;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 8192);
}
BENCHMARK(BM_SessionMissingChoice);

}  // namespace

BENCHMARK_MAIN();
