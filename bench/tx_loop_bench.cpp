// One path's transmit loop pushing 1104-byte chunks to a loopback sink with MAC and AEAD on
// and pacing out of the way (a rate the bucket never limits, no pauses): what a single path
// thread can put on the wire, in packets per second. Arg: FEC off (0) or sliding-window FEC
// at 20 % (1).
#include <benchmark/benchmark.h>

#include "client/path/tx_loop.hpp"
#include "common/transport/udp_transport.hpp"

using namespace corvane;
using namespace corvane::sender;

namespace {

void BM_TxLoopBurst(benchmark::State& s) {
  auto sink = *transport::UdpTransport::bind(*transport::SocketAddr::parse("127.0.0.1:0"));
  auto [ptx, prx] = channel::bounded<TxPacket>(kPacketChannelCapacity);
  auto [ftx, frx] = channel::bounded<FeedbackSample>(kFeedbackChannelCapacity);
  auto [ttx, trx] = channel::bounded<TimeSyncSample>(kTimeSyncChannelCapacity);
  auto [rtx, rrx] = channel::bounded<uint32_t>(kRetransmitChannelCapacity);
  TxLoopArgs a;
  a.sender_id = 1;
  a.iface = "lo";
  a.transport = *transport::UdpTransport::bind(*transport::SocketAddr::parse("127.0.0.1:0"));
  a.server_addr = *sink->local_addr();
  a.handshake_body = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1});
  a.psk = std::make_shared<const auth::PskKey>(std::vector<uint8_t>(32, 7));
  a.aead = true;
  a.session_id = 42;
  a.handshake = std::make_shared<HandshakeCells>();
  a.initial_rate_bps = 1'000'000'000'000;  // the bucket always holds a full burst
  a.congestion.max_pacing_rate_bps = a.initial_rate_bps;
  a.congestion.rtt_ping_interval_ms = 1'000'000;
  a.fec.enable_fec = s.range(0) != 0;
  a.fec.adaptive_fec = false;
  a.fec.fec_redundancy_pct = 20;
  a.time_sync_rounds = 0;
  a.packets = std::move(prx);
  a.feedback = std::move(frx);
  a.time_sync = std::move(trx);
  a.retransmit_tx = std::move(rtx);
  a.stats = std::make_shared<SharedPathStats>("lo", 1);
  a.pacing_bps = make_u64();
  a.handshake_confirmed = make_flag(true);
  a.fatal_send_errors = make_u32();
  a.interface_removed = make_flag();
  a.suppressed = make_flag();
  a.interleaver_engage = make_flag();
  a.clock_offset = make_clock_offset();
  a.aead_counters = std::make_shared<AeadCounters>();

  uint64_t now = 1'000'000;
  TxLoop loop(std::move(a), now);
  (void)loop.begin(now);
  const Bytes chunk(std::vector<uint8_t>(transport::TX_PAYLOAD_BYTES, 0x47));
  uint32_t seq = 0;
  const uint64_t sent_before = loop.packets_sent();
  for (auto _ : s) {
    for (uint64_t i = 0; i < PACER_BURST_PACKETS; ++i) {
      TxPacket p;
      p.payload = chunk;
      p.seq = seq++;
      p.enqueued_us = now;
      (void)ptx.try_send(std::move(p));
    }
    now += 1000;
    benchmark::DoNotOptimize(loop.pass(now));
  }
  s.SetItemsProcessed(int64_t(loop.packets_sent() - sent_before + loop.fec_packets_sent()));
  s.counters["send_errors"] = double(loop.send_errors().other + loop.send_errors().wouldblock);
}
BENCHMARK(BM_TxLoopBurst)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
