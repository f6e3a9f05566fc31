// The statistics step: the figures published for the front ends, read from another thread,
// and totals that never go down while senders come and go. Time is a local integer.
#include "server/engine/statistics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/engine/periodic.hpp"
#include "server/engine/receiver.hpp"
#include "tests/support/receiver_fakes.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using test::FakePath;
using test::make_packet;
using transport::PacketType;

constexpr uint64_t kT0 = 30'000'000;

struct Engine {
  Engine() : state(EngineSettings{}, opener) {}
  void handshake(const FakePath& p, uint64_t session, uint64_t now) {
    handle_datagram(state,
                    p.datagram(transport::encode_packet(
                        make_packet(PacketType::Control, p.sender_id, 0, test::handshake_payload(session, 500, 50)))),
                    now);
  }
  void data(const FakePath& p, uint32_t seq, uint64_t now, uint64_t owd_us) {
    handle_datagram(state,
                    p.datagram(transport::encode_packet(
                        make_packet(PacketType::Data, p.sender_id, seq, test::chunk_of(seq), now - owd_us))),
                    now);
  }
  std::shared_ptr<test::FakeOpener> opener = std::make_shared<test::FakeOpener>();
  ReceiverState state;
};

FakePath path(uint8_t id, uint16_t port) {
  FakePath p;
  p.sender_id = id;
  p.addr = *transport::SocketAddr::parse("10.0.0.2:" + std::to_string(port));
  return p;
}

TEST(Statistics, PublishedCountersAndSnapshotAreReadFromAnotherThread) {
  Engine e;
  e.state.clock = [] { return uint64_t{0}; };  // the snapshot's time is then the pass time
  e.state.device_name = [](const DeviceId&) { return std::optional<std::string>("cam-1"); };
  const FakePath a = path(1, 40001), b = path(2, 40002);
  e.handshake(a, 7, kT0);
  e.handshake(b, 7, kT0);
  e.state.sessions.at(7).device_id[0] = 0xAB;

  // A reader polls both records while the engine runs, as a front end does.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const MetricsCounters c = e.state.metrics->counters();
      const DashboardSnapshot s = e.state.metrics->snapshot();
      EXPECT_LE(c.senders.size(), 2u);
      EXPECT_LE(s.sessions.size(), 1u);
      reads.fetch_add(1);
    }
  });

  // 0..39 over a (40 ms) and b (10 ms) in turn; 13 and 27 never arrive.
  uint64_t now = kT0;
  for (uint32_t s = 0; s < 40; ++s, now += 1000) {
    if (s == 13 || s == 27) continue;
    e.data(s % 2 == 0 ? a : b, s, now, s % 2 == 0 ? 40'000 : 10'000);
    periodic_pass(e.state, now);
  }
  for (; now < kT0 + 1'200'000; now += 10'000) periodic_pass(e.state, now);
  while (reads.load() < 3) std::this_thread::yield();
  stop = true;
  reader.join();

  const MetricsCounters c = e.state.metrics->counters();
  EXPECT_EQ(c.active_clients, 2u);
  EXPECT_EQ(c.sender_pool_used, 2u);
  EXPECT_EQ(c.packets_received_total, 38u);
  EXPECT_EQ(c.packets_lost_total, e.state.senders.at(1).loss.lost_total() + e.state.senders.at(2).loss.lost_total());
  ASSERT_EQ(c.senders.size(), 2u);
  EXPECT_EQ(c.senders[0].sender_id, 1u);
  EXPECT_DOUBLE_EQ(c.senders[0].latency_ms, 40.0) << "the latency is the path's one-way delay";
  EXPECT_DOUBLE_EQ(c.senders[1].latency_ms, 10.0);
  EXPECT_EQ(c.senders[0].device, "cam-1");
  EXPECT_GT(c.senders[0].throughput_bps, 0u);

  const DashboardSnapshot snap = e.state.metrics->snapshot();
  EXPECT_EQ(snap.timestamp_ms, e.state.last_housekeeping_us / 1000);
  ASSERT_EQ(snap.sessions.size(), 1u);
  const SessionSnapshot& s = snap.sessions[0];
  EXPECT_EQ(s.session_id, 7u);
  EXPECT_EQ(s.jitter_buffer_ms, 500u);
  EXPECT_EQ(s.total_packets, 38u);
  EXPECT_EQ(s.device, "cam-1");
  EXPECT_EQ(s.created_at, kT0);
  EXPECT_DOUBLE_EQ(s.min_owd_ms, 10.0);
  EXPECT_DOUBLE_EQ(s.max_owd_ms, 40.0);
  EXPECT_EQ(s.min_jitter_ms, 0.0) << "no jitter measured: the minimum is published as 0";
  ASSERT_EQ(s.senders.size(), 2u);
  EXPECT_DOUBLE_EQ(s.senders[1].owd_avg_ms, 10.0);
  EXPECT_EQ(s.delivered_bytes, s.file_size_bytes);

  // A member id without a record is passed over in the snapshot but stays in the list.
  e.state.sessions.at(7).senders.push_back(9);
  housekeeping(e.state, now += 100'000);
  EXPECT_EQ(e.state.metrics->snapshot().sessions[0].senders.size(), 2u);
}

TEST(Statistics, TotalsNeverGoDownWhileSendersArePrunedAndReattach) {
  Engine e;
  e.state.settings.session_timeout_us = 3'000'000;  // detached senders are freed after 3 s
  const FakePath a = path(1, 40001), b = path(2, 40002);
  uint64_t now = kT0;
  uint32_t seq = 0;
  uint64_t sent = 0;
  MetricsCounters last;
  const auto step = [&](uint64_t dt) {
    now += dt;
    periodic_pass(e.state, now);
    const MetricsCounters c = e.state.metrics->counters();
    EXPECT_GE(c.packets_received_total, last.packets_received_total) << now;
    EXPECT_GE(c.packets_lost_total, last.packets_lost_total) << now;
    EXPECT_GE(c.fec_recovered_total, last.fec_recovered_total) << now;
    last = c;
  };
  const auto burst = [&](const FakePath& p) {
    for (int i = 0; i < 20; ++i, ++seq) {
      if (seq % 10 == 3) continue;  // lost
      e.data(p, seq, now, 5'000);
      ++sent;
      step(1000);
    }
  };

  e.handshake(a, 3, now);
  e.handshake(b, 3, now);
  burst(a);
  burst(b);
  // a falls silent: pruned after 3 s, freed at once (it is already 3 s silent).
  for (int i = 0; i < 40; ++i) {
    if (i % 5 == 0) burst(b);
    step(100'000);
  }
  ASSERT_FALSE(e.state.senders.contains(1));
  // a comes back under the same id (its statistics start afresh) and b re-attaches.
  e.handshake(a, 3, now);
  e.handshake(b, 3, now);
  burst(a);
  burst(b);
  step(200'000);
  EXPECT_EQ(last.packets_received_total, sent);
  EXPECT_GT(last.packets_lost_total, 0u);
  // Everyone falls silent: the session times out, the senders are freed.
  for (int i = 0; i < 100; ++i) step(100'000);
  EXPECT_TRUE(e.state.sessions.empty());
  EXPECT_TRUE(e.state.senders.empty());
  EXPECT_EQ(last.packets_received_total, sent);
  EXPECT_EQ(last.active_clients, 0u);
}

TEST(Statistics, RateWindowClosesAfterOneSecond) {
  struct Case {
    uint64_t window_us, bytes, packets, retransmits;
    uint64_t want_bps;
    double want_retransmit_pct;
    bool closed;
  };
  for (const Case& c : {
           Case{1'500'000, 300'000, 200, 50, 1'600'000, 25.0, true},
           Case{1'000'000, 125'000, 0, 0, 1'000'000, 0.0, true},
           Case{999'999, 125'000, 10, 10, 0, 0.0, false},
       }) {
    Engine e;
    const FakePath a = path(1, 40001);
    e.handshake(a, 4, kT0);
    SenderState& s = e.state.senders.at(1);
    s.rate_window_start_us = kT0;
    s.rate_bytes = c.bytes;
    s.rate_packets = c.packets;
    s.rate_retransmits = c.retransmits;
    periodic_pass(e.state, kT0 + c.window_us);
    EXPECT_EQ(s.throughput_bps, c.want_bps) << c.window_us;
    EXPECT_DOUBLE_EQ(s.retransmit_rate_pct, c.want_retransmit_pct) << c.window_us;
    EXPECT_EQ(s.rate_bytes, c.closed ? 0u : c.bytes) << c.window_us;
    EXPECT_EQ(s.rate_window_start_us, c.closed ? kT0 + c.window_us : kT0) << c.window_us;
  }
}

}  // namespace
}  // namespace corvane::receiver
