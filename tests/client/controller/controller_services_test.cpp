// The dispatch loop's services around dispatch, driven by hand with paths that have no
// threads: retransmissions from the history, the cross-path repair relay, cost routing, the
// metrics state and the dispatch summary.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "client/controller/controller.hpp"
#include "common/transport/clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_util.hpp"

namespace corvane::controller {
namespace CORVANE_TEST_FILE_ID {

using interface_monitor::Discovered;

constexpr uint64_t kT0 = 100'000'000;
constexpr uint64_t kMs = 1000;

InterfaceInfo iface(const std::string& name, int n) {
  InterfaceInfo i;
  i.name = name;
  i.friendly_name = name;
  i.mac = "02:00:00:00:00:0" + std::to_string(n);
  i.path_id = "usb:1-" + std::to_string(n);
  i.addr = {127, 0, 0, 1};
  i.itype = config::InterfaceType::Ethernet;
  return i;
}

// Paths without threads whose Packet channels the test reads.
struct Paths {
  std::map<std::string, channel::Receiver<TxPacket>> queues;
  size_t capacity = sender::kPacketChannelCapacity;

  PathOps ops() {
    return PathOps{[this](sender::PathParams p) -> Result<sender::SenderHandle, transport::TransportError> {
                     auto [tx, rx] = channel::bounded<TxPacket>(capacity);
                     sender::SenderHandle h;
                     h.packet_tx = std::move(tx);
                     h.stats = std::make_shared<sender::SharedPathStats>(p.interface, p.sender_id);
                     h.pacing_bps = sender::make_u64(p.pacing_rate_bps);
                     h.stop = sender::make_flag();
                     h.handshake_confirmed = sender::make_flag(true);
                     h.fatal_send_errors = sender::make_u32();
                     h.last_reply_us = sender::make_u64();
                     h.last_answer_us = sender::make_u64();
                     h.interface_removed = sender::make_flag();
                     h.interleaver_depth = p.interleaver_depth;
                     queues[p.interface] = std::move(rx);
                     return h;
                   },
                   [](sender::SenderHandle& h) { h.packet_tx.reset(); }};
  }
  std::vector<TxPacket> drain(const std::string& name) {
    std::vector<TxPacket> out;
    while (auto r = queues.at(name).try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

struct Harness {
  explicit Harness(config::ClientConfig cfg = {}, const std::vector<std::string>& names = {"eth0"}) {
    auto [itx, irx] = channel::bounded<TxPacket>(64);
    auto [etx, erx] = channel::unbounded<InterfaceEvent>();
    input_tx = std::move(itx);
    events = std::move(etx);
    DispatchContext ctx;
    cfg.server_ip = "127.0.0.1";
    ctx.cfg = std::move(cfg);
    ctx.strategy = *parse_strategy(ctx.cfg.strategy);
    ctx.session_id = 42;
    ctx.server_addr = *transport::SocketAddr::parse("127.0.0.1:6000");
    ctx.input_rx = std::move(irx);
    ctx.iface_rx = std::move(erx);
    ctx.report.chunk_size = 1102;
    ctx.session_log = log = session_log::SessionLog::create(42, dir.path());
    ctx.metrics = metrics = std::make_shared<SharedMetricsState>();
    c = std::make_unique<Controller>(std::move(ctx), paths.ops(), kT0);
    c->seed_random(7);
    int n = 1;
    for (const std::string& name : names) {
      events.send(Discovered{iface(name, n++)});
      c->drain_interface_events(kT0);
    }
  }
  PathEntry& entry(const std::string& name) { return c->paths().at(name); }
  void stats(const std::string& name, const std::function<void(sender::PathStats&)>& f) {
    entry(name).handle.stats->update(f);
  }

  test::TempDir dir;
  std::shared_ptr<session_log::SessionLog> log;
  std::shared_ptr<SharedMetricsState> metrics;
  Paths paths;
  channel::Sender<TxPacket> input_tx;
  channel::Sender<InterfaceEvent> events;
  std::unique_ptr<Controller> c;
};

TxPacket chunk(uint32_t seq, uint64_t enqueued_us) {
  TxPacket p;
  p.payload = Bytes(std::vector<uint8_t>(188, uint8_t(seq)));
  p.enqueued_us = enqueued_us;
  p.seq = seq;
  return p;
}

// eth0 stops answering (a silent blackhole) while wlan0 goes on. Once its answers are
// overdue, what eth0 took since a round trip before its last answer goes again on wlan0, at
// once and without a request from the server; what eth0 is still given meanwhile is copied
// onto wlan0 too; and a resend the server asks for goes to wlan0, not to the path that lost it.
TEST(ControllerServices, QuietPathsUnansweredCopiesGoAgainOnAPathThatAnswers) {
  Harness h({}, {"eth0", "wlan0"});
  h.stats("eth0", [](sender::PathStats& s) { s.srtt_ms = 20.0; });
  h.stats("wlan0", [](sender::PathStats& s) {
    s.srtt_ms = 80.0;
  });
  h.entry("wlan0").handle.pacing_bps->store(1);  // no share: eth0 takes every packet
  h.c->refresh_path_quality(kT0);
  auto& eth0_reply = *h.entry("eth0").handle.last_answer_us;
  auto& wlan0_reply = *h.entry("wlan0").handle.last_answer_us;
  for (uint32_t s = 1; s <= 10; ++s) h.c->dispatch_packet(chunk(s, kT0 + s * 10 * kMs), kT0 + s * 10 * kMs);
  ASSERT_EQ(h.paths.drain("eth0").size(), 10u);
  ASSERT_TRUE(h.paths.drain("wlan0").empty());
  eth0_reply.store(kT0 + 50 * kMs);  // its last answer

  // Three missed pings (150 ms) are not yet overdue; then they are.
  for (const uint64_t t : {kT0 + 150 * kMs, kT0 + 200 * kMs, kT0 + 201 * kMs}) {
    wlan0_reply.store(t);
    h.c->resend_from_quiet_paths(t);
    h.c->serve_retransmit_requests(t);
  }
  EXPECT_TRUE(h.paths.drain("eth0").empty());
  std::vector<uint32_t> again;
  for (const TxPacket& p : h.paths.drain("wlan0")) {
    EXPECT_EQ(p.retransmit, 1);
    again.push_back(p.seq);
  }
  // Taken from 30 ms on (the last answer less eth0's round trip of 20 ms), once each.
  EXPECT_EQ(again, (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9, 10}));
  h.c->resend_from_quiet_paths(kT0 + 220 * kMs);
  h.c->serve_retransmit_requests(kT0 + 220 * kMs);
  EXPECT_TRUE(h.paths.drain("wlan0").empty());

  // A new packet still picked for eth0 gets a second copy on wlan0.
  h.c->dispatch_packet(chunk(11, kT0 + 230 * kMs), kT0 + 230 * kMs);
  ASSERT_EQ(h.paths.drain("eth0").size(), 1u);
  const std::vector<TxPacket> copy = h.paths.drain("wlan0");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].seq, 11u);
  EXPECT_EQ(copy[0].retransmit, 0);

  // The server asks for 2 (taken by eth0 before it went quiet): wlan0 resends it.
  auto rtx = h.c->retransmit_sender();
  rtx.try_send(2);
  h.c->serve_retransmit_requests(kT0 + 240 * kMs);
  EXPECT_TRUE(h.paths.drain("eth0").empty());
  ASSERT_EQ(h.paths.drain("wlan0").size(), 1u);

  // eth0 answers again: no longer quiet, and a later silence is seen afresh.
  eth0_reply.store(kT0 + 250 * kMs);
  wlan0_reply.store(kT0 + 250 * kMs);
  h.c->resend_from_quiet_paths(kT0 + 250 * kMs);
  h.c->dispatch_packet(chunk(12, kT0 + 260 * kMs), kT0 + 260 * kMs);
  EXPECT_EQ(h.paths.drain("eth0").size(), 1u);
  EXPECT_TRUE(h.paths.drain("wlan0").empty());
  wlan0_reply.store(kT0 + 500 * kMs);
  h.c->resend_from_quiet_paths(kT0 + 500 * kMs);
  h.c->serve_retransmit_requests(kT0 + 500 * kMs);
  const std::vector<TxPacket> late = h.paths.drain("wlan0");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].seq, 12u);
}

// A Retransmit copy shares the history's payload, keeps its number and carries the flag; a
// resend is too late at the jitter buffer's edge, counted from when the packets behind it
// reached the server.
TEST(ControllerServices, ResendsFromTheHistoryUnlessTooLate) {
  Harness h;
  h.c->dispatch_packet(chunk(5, kT0), kT0);
  h.c->dispatch_packet(chunk(6, kT0), kT0);
  ASSERT_EQ(h.paths.drain("eth0").size(), 2u);
  h.stats("eth0", [](sender::PathStats& s) { s.srtt_ms = 40.0; });
  h.c->refresh_path_quality(kT0);

  auto rtx = h.c->retransmit_sender();
  rtx.try_send(5);
  rtx.try_send(77);  // never sent: not in the history
  h.c->serve_retransmit_requests(kT0 + 100 * kMs);
  std::vector<TxPacket> q = h.paths.drain("eth0");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].seq, 5u);
  EXPECT_EQ(q[0].retransmit, 1);
  EXPECT_EQ(q[0].repair, 0);
  EXPECT_EQ(q[0].filler, 0);
  // Queued again now, the time its header carries; its age still counts from its chunk.
  EXPECT_EQ(q[0].enqueued_us, kT0 + 100 * kMs);
  EXPECT_EQ(q[0].taken_in_us, kT0);
  EXPECT_EQ(q[0].payload.data(), h.c->history().find(5)->payload.data());  // shared, not copied

  // The 2000 ms buffer counts from when the packets behind it reached the server: over the
  // only path, 1950 ms away by its report, 1950 ms after the intake. 100 ms of age and the
  // path's 1950 are in time, and so are 1999 ms of age; 2000 ms and more are not: skipped,
  // with its reason.
  h.c->congestion_reports()->insert(h.entry("eth0").current_sender_id(),
                                    sender::CongestionStateEntry{.avg_latency_ms = 1950.0, .updated_us = kT0});
  h.c->refresh_path_quality(kT0);
  for (const uint64_t age_ms : {100, 1999}) {
    rtx.try_send(6);
    h.c->serve_retransmit_requests(kT0 + age_ms * kMs);
    EXPECT_EQ(h.paths.drain("eth0").size(), 1u) << age_ms;
  }
  test::log_capture().start();
  rtx.try_send(6);
  h.c->serve_retransmit_requests(kT0 + 2100 * kMs);
  EXPECT_EQ(test::count_of(test::log_capture().stop(), "CB2: retransmit too late, skipping"), 1u);
  EXPECT_TRUE(h.paths.drain("eth0").empty());

  // The throttle entries go with the history.
  h.c->prune_packet_history(kT0 + 9'000'000);
  EXPECT_EQ(h.c->history().size(), 0u);
  EXPECT_EQ(h.c->retransmit_service().throttle().size(), 0u);
}

// After the input has ended the paths are still open: what the server reports missing of
// the last packets is still resent until their jitter buffer has run out; without ARQ
// (low latency) the session ends at once.
TEST(ControllerServices, ResendsAfterTheInputEndedWhileTheBufferLasts) {
  config::ClientConfig cfg;
  cfg.strategy = "hybrid";
  cfg.jitter_buffer_ms = 300;
  Harness h(cfg);
  const uint64_t t = transport::now_us();
  h.c->dispatch_packet(chunk(9, t), t);
  ASSERT_EQ(h.paths.drain("eth0").size(), 1u);
  std::thread server([rtx = h.c->retransmit_sender()]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rtx.try_send(9);
  });
  h.c->serve_retransmission_tail();
  server.join();
  EXPECT_GE(transport::now_us(), t + 300 * kMs);  // it waited for the buffer to run out
  const std::vector<TxPacket> q = h.paths.drain("eth0");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].seq, 9u);
  EXPECT_EQ(q[0].retransmit, 1);

  Harness low;  // low latency: no ARQ, nothing to wait for
  const uint64_t t2 = transport::now_us();
  low.c->dispatch_packet(chunk(1, t2), t2);
  low.c->serve_retransmission_tail();
  EXPECT_LT(transport::now_us(), t2 + 2'000 * kMs);
}

// The relay carries a path's repairs on the best other path, back to the origin when no
// other path qualifies, and counts what no queue took.
TEST(ControllerServices, CrossPathRepairRelay) {
  Harness h({}, {"eth0", "wlan0"});
  auto repairs = [](const std::string& origin, int n) {
    sender::CrossPathRepair m;
    m.iface = origin;
    for (int i = 0; i < n; ++i) m.payloads.push_back(Bytes(std::vector<uint8_t>(40, uint8_t(i))));
    m.kind = 1;
    return m;
  };
  auto tx = h.c->cross_path_sender();
  tx.try_send(repairs("eth0", 2));
  h.c->relay_cross_path_repairs(kT0);
  std::vector<TxPacket> w = h.paths.drain("wlan0");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].repair, 1);
  EXPECT_EQ(w[0].repair_kind, 1);
  EXPECT_EQ(w[0].seq, 0u);
  EXPECT_EQ(w[0].retransmit, 0);
  EXPECT_EQ(w[1].payload[0], 1);  // in the message's order
  EXPECT_TRUE(h.paths.drain("eth0").empty());

  // wlan0 Demoted: no candidate but the excluded origin, so they go back to eth0.
  h.entry("wlan0").health = dispatch::PathHealthState::Demoted;
  tx.try_send(repairs("eth0", 3));
  h.c->relay_cross_path_repairs(kT0);
  EXPECT_EQ(h.paths.drain("eth0").size(), 3u);
  // The origin has gone and no other path qualifies: all dropped.
  h.entry("eth0").health = dispatch::PathHealthState::Demoted;
  tx.try_send(repairs("eth9", 4));
  h.c->relay_cross_path_repairs(kT0);
  EXPECT_EQ(h.c->cross_path_repairs_sent(), 5u);
  EXPECT_EQ(h.c->cross_path_repairs_dropped(), 4u);

  // A queue with room for two of three: sent + 2, dropped + 1.
  h.entry("wlan0").health = dispatch::PathHealthState::Active;
  h.entry("eth0").health = dispatch::PathHealthState::Active;
  for (size_t i = 0; i + 2 < sender::kPacketChannelCapacity; ++i)
    ASSERT_EQ(h.entry("wlan0").handle.packet_tx->try_send(TxPacket{}), channel::SendStatus::Ok);
  tx.try_send(repairs("eth0", 3));
  h.c->relay_cross_path_repairs(kT0);
  EXPECT_EQ(h.c->cross_path_repairs_sent(), 7u);
  EXPECT_EQ(h.c->cross_path_repairs_dropped(), 5u);
}

// The paths hand their repairs over without ringing the loop: a relay wakes its target path
// once, unless an input run is being dispatched (whose end wakes the paths), and for a while
// after it the loop's wait ends soon enough to find the next repairs without input.
TEST(ControllerServices, RelayedRepairsWakeTheirPathOnceAndAreLookedForWhileTheyFlow) {
  config::ClientConfig cfg;
  cfg.quality_scoring.probing_rate_hz = 0.1;      // health probes every 10 s
  cfg.quality_scoring.probe_keepalive_pps = 0.0;  // no keepalives
  Harness h(cfg, {"eth0", "wlan0"});
  // The loop's other duties, run at `t`: none is due within REPAIR_LOOK_US after.
  const auto duties = [&](uint64_t t) {
    h.c->walk_path_health(t);
    h.c->prune_packet_history(t);
    h.c->refresh_metrics(t);
    h.c->send_probe_packets(t);
    h.c->log_interface_summary(t);
    h.c->log_dispatch_summary(t);
  };
  auto wlan0_wake = std::make_shared<channel::Waker>();
  h.paths.queues.at("wlan0").wake_on_send(wlan0_wake);
  sender::CrossPathRepair m;
  m.iface = "eth0";
  m.payloads = {Bytes(std::vector<uint8_t>(40, 1)), Bytes(std::vector<uint8_t>(40, 2))};
  auto tx = h.c->cross_path_sender();
  duties(kT0);
  ASSERT_GT(*h.c->next_duty_due_us(kT0), kT0 + REPAIR_LOOK_US) << "no other duty this soon";

  ASSERT_EQ(tx.try_send(m), channel::SendStatus::Ok);
  h.c->relay_cross_path_repairs(kT0);
  EXPECT_EQ(h.paths.drain("wlan0").size(), 2u);
  EXPECT_TRUE(wlan0_wake->take()) << "no input: woken at once, and once";
  EXPECT_FALSE(wlan0_wake->take());

  ASSERT_EQ(tx.try_send(m), channel::SendStatus::Ok);
  ASSERT_EQ(h.input_tx.try_send(chunk(1, kT0)), channel::SendStatus::Ok);
  h.c->relay_cross_path_repairs(kT0 + kMs);
  EXPECT_EQ(h.paths.drain("wlan0").size(), 2u);
  EXPECT_FALSE(wlan0_wake->take()) << "the input run under way wakes it with its copies";

  EXPECT_EQ(h.c->next_duty_due_us(kT0 + 2 * kMs), kT0 + 2 * kMs + REPAIR_LOOK_US);
  const uint64_t window_end = kT0 + kMs + REPAIR_LOOK_WINDOW_US;
  duties(window_end - 1);
  EXPECT_EQ(h.c->next_duty_due_us(window_end - 1), window_end - 1 + REPAIR_LOOK_US);
  duties(window_end);
  EXPECT_GT(h.c->next_duty_due_us(window_end), window_end + REPAIR_LOOK_US)
      << "a second after the last relay the loop no longer looks for more";
}

// Cost routing in the loop: the dearer path gets nothing while the cheap one performs, and
// the adaptive traffic spreads onto it once the cheap one has been slow for the hold.
TEST(ControllerServices, CostRouterDecidesWhichPathsDispatchMayUse) {
  config::ClientConfig cfg;
  cfg.cost_sensitive.enabled = true;
  cfg.interfaces.by_name["wwan0"].cost_per_gb = 0.5;
  Harness h(cfg, {"eth0", "wwan0"});
  ASSERT_EQ(h.entry("wwan0").cost_tier, 500u);
  for (const char* n : {"eth0", "wwan0"}) h.stats(n, [](sender::PathStats& s) { s.srtt_ms = 50.0; });
  // Below the 1 Mbit/s target, so that once the frontier opens the dearer tier takes a share.
  h.entry("eth0").handle.pacing_bps->store(500'000);
  h.entry("wwan0").handle.pacing_bps->store(2'000'000);
  h.c->refresh_path_quality(kT0);
  h.c->route_by_cost(kT0);
  EXPECT_TRUE(h.c->cost_filtered(h.entry("wwan0")));
  for (uint32_t s = 0; s < 200; ++s) h.c->dispatch_packet(chunk(s, kT0), kT0);
  EXPECT_EQ(h.paths.drain("eth0").size(), 200u);
  EXPECT_TRUE(h.paths.drain("wwan0").empty());
  // Nor do the cheap path's resends and repairs go there while its tier is closed.
  auto rtx = h.c->retransmit_sender();
  rtx.try_send(3);
  h.c->serve_retransmit_requests(kT0 + 10 * kMs);
  sender::CrossPathRepair m{"eth0", {Bytes(std::vector<uint8_t>(40, 1))}, 1};
  auto ptx = h.c->cross_path_sender();
  ptx.try_send(std::move(m));
  h.c->relay_cross_path_repairs(kT0 + 10 * kMs);
  EXPECT_EQ(h.paths.drain("eth0").size(), 2u);
  EXPECT_TRUE(h.paths.drain("wwan0").empty());

  h.stats("eth0", [](sender::PathStats& s) { s.srtt_ms = 300.0; });
  h.c->refresh_path_quality(kT0 + 100 * kMs);
  h.c->route_by_cost(kT0 + 100 * kMs);
  h.c->route_by_cost(kT0 + 3100 * kMs);
  EXPECT_EQ(h.c->cost_router().mode(), cost_router::CostRouterMode::MixedMode);
  EXPECT_FALSE(h.c->cost_filtered(h.entry("wwan0")));
  for (uint32_t s = 200; s < 400; ++s) h.c->dispatch_packet(chunk(s, kT0), kT0);
  EXPECT_GT(h.paths.drain("wwan0").size(), 0u);
  h.c->refresh_metrics(kT0 + 3100 * kMs);
  EXPECT_EQ(h.metrics->state.cost_router_state, "MixedMode");
}

// Every field of the metrics state from a scripted path table.
TEST(ControllerServices, MetricsRefreshFillsEveryField) {
  config::ClientConfig cfg;
  cfg.strategy = "hybrid";
  cfg.target_bitrate_bps = 3'000'000;
  cfg.jitter_buffer_ms = 800;
  cfg.interfaces.by_name["wlan0"].tx_mode = "full";
  cfg.interfaces.by_name["wlan0"].cost_per_gb = 1.25;
  cfg.interfaces.by_name["wlan0"].fec_redundancy_pct = 12;
  Harness h(cfg, {"eth0", "wlan0"});
  // Before the first refresh: the empty state.
  EXPECT_EQ(h.metrics->state.active_interfaces, 0u);
  EXPECT_EQ(h.metrics->state.strategy, "");
  h.c->refresh_metrics(kT0 + 99 * kMs);  // not yet 100 ms
  EXPECT_EQ(h.metrics->state.strategy, "");

  h.stats("eth0", [](sender::PathStats& s) {
    s.pacing_rate_bps = 1'500'000;
    s.srtt_ms = 31.5;
    s.loss = 0.02;
    s.cc_state = "Increase";
    s.packets_sent = 100;
    s.bytes_sent = 110'200;
    s.retransmits = 3;
    s.nack_count = 4;
    s.server_delivered = 500;
    s.server_duplicates = 9;
    s.server_late = 1;
    s.interleaver_engaged = true;
    s.interleaver_emitted = 77;
    s.interleaver_force_flushes = 2;
    s.interleaver_max_blocks_buffered = 3;
    s.p99_hol_recovery_latency_ms = 12.5;
  });
  h.stats("wlan0", [](sender::PathStats& s) {
    s.server_delivered = 700;
    s.server_duplicates = 4;
    s.server_late = 6;
    s.control_plane_port = 7000;
    s.interleaver_clamped = true;
  });
  h.entry("eth0").handle.pacing_bps->store(1'500'000);
  h.entry("wlan0").handle.pacing_bps->store(500'000);
  h.entry("wlan0").health = dispatch::PathHealthState::Demoted;
  h.entry("eth0").quality_score = 4.25;
  h.c->relay_cross_path_repairs(kT0);  // nothing queued: the counters stay 0
  h.c->refresh_metrics(kT0 + 100 * kMs);

  const ClientMetricsState& m = h.metrics->state;
  EXPECT_EQ(m.active_interfaces, 2u);
  EXPECT_EQ(m.aggregate_throughput_bps, 2'000'000u);
  EXPECT_EQ(m.cost_router_state, "PrimaryOnly");
  EXPECT_EQ(m.strategy, "Hybrid");
  EXPECT_EQ(m.session_id, 42u);
  EXPECT_EQ(m.target_bitrate_bps, 3'000'000u);
  EXPECT_EQ(m.jitter_buffer_ms, 800u);
  EXPECT_EQ(m.server_unique_delivered, 700u);
  EXPECT_EQ(m.server_total_duplicates, 9u);
  EXPECT_EQ(m.server_late_packets, 6u);
  EXPECT_EQ(m.cross_path_fec_repairs_sent, 0u);
  EXPECT_EQ(m.cross_path_fec_repairs_dropped, 0u);
  EXPECT_TRUE(m.control_plane_advertised);
  EXPECT_EQ(m.control_plane_port, 7000);
  ASSERT_EQ(m.interfaces.size(), 2u);
  const InterfaceSnapshot& e = m.interfaces[0];  // table order: eth0, wlan0
  EXPECT_EQ(e.name, "eth0");
  EXPECT_EQ(e.sender_id, 1);
  EXPECT_EQ(e.pacing_rate_bps, 1'500'000u);
  EXPECT_EQ(e.rtt_ms, 31.5);
  EXPECT_EQ(e.loss_ratio, 0.02);
  EXPECT_EQ(e.quality_score, 4.25);
  EXPECT_EQ(e.cc_state, "Increase");
  EXPECT_EQ(e.packets_sent, 100u);
  EXPECT_EQ(e.bytes_sent, 110'200u);
  EXPECT_EQ(e.retransmits, 3u);
  EXPECT_EQ(e.nack_count, 4u);
  EXPECT_EQ(e.fec_redundancy_pct, h.entry("eth0").fec_redundancy_pct);
  EXPECT_EQ(e.fec_block_size, h.entry("eth0").fec_block_size);
  EXPECT_EQ(e.cost_per_gb, 0.0);
  EXPECT_EQ(e.tx_mode, "Adaptive");
  EXPECT_EQ(e.path_health_state, "Active");
  EXPECT_EQ(e.interleaver_depth, h.entry("eth0").handle.interleaver_depth);
  EXPECT_TRUE(e.interleaver_engaged);
  EXPECT_FALSE(e.interleaver_clamp_applied);
  EXPECT_EQ(e.interleaver_emitted, 77u);
  EXPECT_EQ(e.interleaver_force_flushes, 2u);
  EXPECT_EQ(e.interleaver_max_blocks_buffered, 3u);
  EXPECT_EQ(e.p99_hol_recovery_latency_ms, 12.5);
  const InterfaceSnapshot& w = m.interfaces[1];
  EXPECT_EQ(w.name, "wlan0");
  EXPECT_EQ(w.sender_id, 2);
  EXPECT_EQ(w.cost_per_gb, 1.25);
  EXPECT_EQ(w.fec_redundancy_pct, 12);
  EXPECT_EQ(w.tx_mode, "Full");
  EXPECT_EQ(w.path_health_state, "Demoted");  // still counted and shown
  EXPECT_TRUE(w.interleaver_clamp_applied);
  EXPECT_EQ(w.cc_state, "");

  // With no path: the session values stay, the server counters are not kept.
  h.c->remove_path("eth0", RemovalReason::RemovedOrDisconnected, kT0);
  h.c->remove_path("wlan0", RemovalReason::RemovedOrDisconnected, kT0);
  h.c->refresh_metrics(kT0 + 150 * kMs);  // only 50 ms later: nothing changes
  EXPECT_EQ(m.active_interfaces, 2u);
  h.c->refresh_metrics(kT0 + 200 * kMs);
  EXPECT_EQ(m.active_interfaces, 0u);
  EXPECT_EQ(m.aggregate_throughput_bps, 0u);
  EXPECT_EQ(m.server_unique_delivered, 0u);
  EXPECT_EQ(m.control_plane_port, 0);
  EXPECT_FALSE(m.control_plane_advertised);
  EXPECT_TRUE(m.interfaces.empty());
  EXPECT_EQ(m.strategy, "Hybrid");
  EXPECT_EQ(m.session_id, 42u);
}

// The dispatch summary every 5 whole seconds: the "[DISPATCH]" line, then the counts start
// over; nothing dispatched, nothing written.
TEST(ControllerServices, DispatchSummaryEveryFiveSeconds) {
  Harness h({}, {"eth0"});
  for (uint32_t s = 0; s < 10; ++s) h.c->dispatch_packet(chunk(s, kT0), kT0);
  h.c->log_dispatch_summary(kT0 + 4999 * kMs);
  EXPECT_EQ(test::read_file(h.log->path()).find("[DISPATCH]"), std::string::npos);
  h.c->log_dispatch_summary(kT0 + 5000 * kMs);
  h.c->log_dispatch_summary(kT0 + 10'000 * kMs);  // nothing new: no second line
  const std::string log = test::read_file(h.log->path());
  EXPECT_NE(log.find("[DISPATCH] eth0[A]: 10 (100.0%)  total=10\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[DISPATCH]"), log.rfind("[DISPATCH]")) << log;
}

}  // namespace
}  // namespace corvane::controller
