// Every figure the front ends read (the Prometheus counters and rows, the dashboard's session
// snapshot) driven by real datagrams through the receive engine and checked as published,
// so that the front ends never reach into the engine. Time is a local integer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/fec_sw/encoder.hpp"
#include "common/transport/payloads.hpp"
#include "common/transport/quic_certs.hpp"
#include "common/transport/quic_tls.hpp"
#include "server/engine/periodic.hpp"
#include "server/engine/receiver.hpp"
#include "server/engine/session_end.hpp"
#include "tests/support/receiver_fakes.hpp"
#include "tests/support/test_keys.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using test::FakePath;
using test::make_packet;
using transport::PacketType;

constexpr uint64_t kT0 = 50'000'000;
constexpr uint64_t kSession = 7;

FakePath path(uint8_t id, uint16_t port) {
  FakePath p;
  p.sender_id = id;
  p.addr = *transport::SocketAddr::parse("10.0.0.2:" + std::to_string(port));
  return p;
}

const SenderRow& row(const MetricsCounters& c, uint8_t id) {
  for (const auto& r : c.senders)
    if (r.sender_id == id) return r;
  throw std::runtime_error("no row for sender " + std::to_string(id));
}

TEST(PublishedFields, EveryFigureTheFrontEndsReadComesFromTheEngineAsPublished) {
  test::EngineHarness e(kSession, 200);
  e.state.clock = [] { return uint64_t{0}; };
  e.state.device_name = [](const DeviceId&) { return std::optional<std::string>("cam \"north\""); };
  const FakePath a = path(1, 40001), b = path(2, 40002);
  uint64_t now = kT0;
  e.handshake(a, now);
  e.handshake(b, now);
  e.state.sessions.at(kSession).device_id[0] = 0xAB;
  e.state.sessions.at(kSession).label_id = 9;
  const auto send = [&](const FakePath& p, PacketType type, uint32_t seq, std::vector<uint8_t> payload,
                        uint64_t owd_us = 5'000) {
    handle_datagram(e.state, p.datagram(transport::encode_packet(make_packet(type, p.sender_id, seq, std::move(payload),
                                                                             now - owd_us))),
                    now);
  };
  const auto publish = [&] {
    housekeeping(e.state, now += 100'000);
    return std::pair{e.state.metrics->counters(), e.state.metrics->snapshot()};
  };

  // 0..3 with 2 lost and rebuilt from a sliding-window repair; 1 again over b (a duplicate);
  // 4 as a retransmission over b; one malformed repair.
  fec_sw::WindowEncoder enc(4, 25, fec_sw::Xoshiro256pp::State{1, 2, 3, 4});
  std::optional<fec_sw::SwRepair> repair;
  for (uint32_t s = 0; s < 4; ++s) {
    repair = enc.push(s, test::chunk_of(s));
    if (s != 2) send(a, PacketType::Data, s, test::chunk_of(s));
  }
  ASSERT_TRUE(repair);
  send(a, PacketType::FecSwV2, 0,
       transport::encode_fec_sw_v2(repair->repair_index, repair->seed, repair->seqs, repair->symbol.span()));
  send(b, PacketType::Data, 1, test::chunk_of(1));
  send(b, PacketType::Retransmit, 4, test::chunk_of(4));
  std::vector<uint8_t> malformed(20, 0);
  malformed[4] = 3;
  send(b, PacketType::FecSwV2, 0, malformed);

  auto [c, snap] = publish();
  EXPECT_EQ(c.active_clients, 2u);
  EXPECT_EQ(c.sender_pool_used, 2u);
  EXPECT_EQ(c.packets_received_total, 5u) << "0, 1, 3 over a; 1 and 4 over b";
  EXPECT_EQ(c.fec_recovered_total, 1u);
  EXPECT_EQ(c.malformed_fec_sw, 1u);
  EXPECT_EQ(c.malformed_fec_oti, 0u);
  ASSERT_EQ(c.senders.size(), 2u);
  EXPECT_EQ(row(c, 1).mac, e.state.senders.at(1).mac);
  EXPECT_FALSE(row(c, 1).mac.empty());
  EXPECT_EQ(row(c, 1).device, "cam \"north\"");
  ASSERT_EQ(snap.sessions.size(), 1u);
  {
    const SessionSnapshot& s = snap.sessions[0];
    EXPECT_EQ(s.session_id, kSession);
    EXPECT_EQ(s.jitter_buffer_ms, 200u);
    EXPECT_EQ(s.total_packets, 6u) << "every insert: 0, 1, 3, the rebuilt 2, 1 again, 4";
    EXPECT_EQ(s.duplicates, 1u);
    EXPECT_EQ(s.unique_packets, 0u) << "nothing released yet";
    EXPECT_EQ(s.used_fec, 1u) << "data packets rebuilt by FEC";
    EXPECT_EQ(s.total_fec, 2u) << "repair packets received, the malformed one included";
    EXPECT_EQ(s.total_retransmits, 1u);
    EXPECT_EQ(s.label_id, 9u);
    EXPECT_EQ(s.device, "cam \"north\"");
    EXPECT_EQ(s.created_at, kT0);
    ASSERT_EQ(s.senders.size(), 2u);
    EXPECT_EQ(s.senders[0].sender_id, 1u);
  }

  // Released in order after the window: 0..4 reach the output. Feedback steps measure the
  // one-way delay, a closed rate window the throughput.
  for (const uint64_t end = now + 1'100'000; now < end; now += 10'000) periodic_pass(e.state, now);
  std::tie(c, snap) = publish();
  EXPECT_EQ(snap.sessions[0].unique_packets, 5u);
  uint64_t bytes = 0;
  for (uint32_t s = 0; s < 5; ++s) bytes += test::chunk_of(s).size();
  EXPECT_EQ(snap.sessions[0].delivered_bytes, bytes);
  EXPECT_EQ(snap.sessions[0].file_size_bytes, bytes);
  EXPECT_GT(row(c, 1).throughput_bps, 0u) << "a rate window has closed";
  EXPECT_EQ(snap.sessions[0].senders[0].throughput_bps, row(c, 1).throughput_bps);
  EXPECT_DOUBLE_EQ(row(c, 1).latency_ms, 5.0) << "the path's one-way delay";
  EXPECT_DOUBLE_EQ(snap.sessions[0].senders[0].owd_avg_ms, 5.0);
  EXPECT_DOUBLE_EQ(snap.sessions[0].max_owd_ms, 5.0);

  // 5, 6 and 8 over a; 7 is skipped once 8 has waited its window, then arrives late over b.
  for (uint32_t s : {5u, 6u, 8u}) send(a, PacketType::Data, s, test::chunk_of(s));
  for (const uint64_t end = now + 600'000; now < end; now += 10'000) periodic_pass(e.state, now);
  send(b, PacketType::Data, 7, test::chunk_of(7));
  std::tie(c, snap) = publish();
  EXPECT_EQ(snap.sessions[0].unique_packets, 8u);
  EXPECT_EQ(snap.sessions[0].errors, 1u) << "late packets";
  EXPECT_EQ(row(c, 2).late_arrivals, 1u);
  EXPECT_EQ(row(c, 1).late_arrivals, 0u);
  EXPECT_EQ(snap.sessions[0].senders[1].late_arrivals, 1u);
  EXPECT_GT(c.packets_lost_total, 0u) << "7 was missing when the window passed it";

  // 400 packets held at once fill 1 % of the buffer's 32768.
  for (uint32_t s = 9; s < 409; ++s) send(a, PacketType::Data, s, test::chunk_of(s));
  std::tie(c, snap) = publish();
  EXPECT_EQ(row(c, 1).jitter_buffer_pct, 1u);
  EXPECT_EQ(row(c, 2).jitter_buffer_pct, 1u);

  // A handshake for another session under an id that a session member holds, without
  // asking for a new id, finds no sender id: refused.
  handle_datagram(e.state,
                  b.datagram(transport::encode_packet(
                      make_packet(PacketType::Control, 2, 0, test::handshake_payload(8, 200)))),
                  now);
  std::tie(c, snap) = publish();
  EXPECT_EQ(c.sender_pool_exhausted_total, 1u);
  EXPECT_EQ(c.sender_pool_used, 2u);

  // The session writer's evictions, kept once the session is gone.
  e.opener->logs.at(kSession)->drops = 5;
  std::tie(c, snap) = publish();
  EXPECT_EQ(c.writer_backpressure_total, 5u);
  ASSERT_TRUE(kick_session(e.state, kSession, now));
  std::tie(c, snap) = publish();
  EXPECT_EQ(c.sender_pool_used, 0u) << "kicked senders belong to no session";
  EXPECT_EQ(c.active_clients, 2u);
  EXPECT_EQ(row(c, 1).device, "");
  EXPECT_EQ(row(c, 1).jitter_buffer_pct, 0u);
  EXPECT_EQ(row(c, 2).late_arrivals, 0u);
  for (int i = 0; i < 10 && !e.state.sessions.empty(); ++i) publish();
  std::tie(c, snap) = publish();
  EXPECT_TRUE(snap.sessions.empty());
  EXPECT_EQ(c.writer_backpressure_total, 5u);
  EXPECT_EQ(c.fec_recovered_total, 1u);

  // The loop's lag, averaged over about eight turns.
  note_loop_lag(e.state, 800);
  note_loop_lag(e.state, 800);
  std::tie(c, snap) = publish();
  EXPECT_EQ(c.receiver_loop_lag_us, (800 + 7 * (800 / 8)) / 8);

  // Raised by the certificate loader, on top of the process-wide count that other tests in
  // the same process may have raised.
  const uint64_t loader_failures = quic_certs::cert_parse_failures().load();
  e.state.counters->cert_parse_failures = 2;
  std::tie(c, snap) = publish();
  EXPECT_EQ(c.sender_pool_exhausted_total, 1u);
  EXPECT_EQ(c.cert_parse_failures, loader_failures + 2);
  EXPECT_EQ(c.pending_handshakes, 0u);

  // Datagrams the QUIC listener dropped for a full connection buffer are published, not 0.
  const uint64_t quic_drops = quic_transport::quic_recv_dropped().load();
  quic_transport::quic_recv_dropped().fetch_add(3);
  std::tie(c, snap) = publish();
  EXPECT_EQ(c.quic_recv_dropped, quic_drops + 3);
}

TEST(PublishedFields, PendingHandshakesCountChallengesAwaitingTheirAnswer) {
  EngineSettings settings;
  settings.fleet_key = test::key(test::kFleetHex);
  ReceiverState state(settings, std::make_shared<test::FakeOpener>());
  for (uint8_t id : {1, 2}) {
    const FakePath p = path(id, uint16_t(41000 + id));
    handle_datagram(state,
                    p.datagram(transport::encode_packet(
                        make_packet(PacketType::Control, id, 0, test::handshake_payload(9, 200)))),
                    kT0);
  }
  housekeeping(state, kT0 + 100'000);
  EXPECT_EQ(state.metrics->counters().pending_handshakes, 2u);
  EXPECT_EQ(state.metrics->counters().active_clients, 0u) << "no record before the challenge is answered";
  housekeeping(state, kT0 + 5'100'000);  // challenges expire after 5 s
  EXPECT_EQ(state.metrics->counters().pending_handshakes, 0u);
}

}  // namespace
}  // namespace corvane::receiver
