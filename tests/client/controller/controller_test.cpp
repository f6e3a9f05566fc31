#include "client/controller/controller.hpp"

#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/transport/clock.hpp"
#include "common/transport/payloads.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::controller {
namespace CORVANE_TEST_FILE_ID {

using interface_monitor::CarrierDown;
using interface_monitor::Discovered;
using interface_monitor::Removed;
using namespace std::chrono_literals;

constexpr uint64_t kT0 = 100'000'000;

InterfaceInfo iface(std::string name, std::string mac, std::string path_id,
                    config::InterfaceType t = config::InterfaceType::Ethernet) {
  InterfaceInfo i;
  i.name = name;
  i.friendly_name = std::move(name);
  i.mac = std::move(mac);
  i.path_id = std::move(path_id);
  i.addr = {127, 0, 0, 1};
  i.itype = t;
  return i;
}

// Paths without threads: each start gives a handle whose Packet channel the test reads.
struct FakePaths {
  std::map<std::string, sender::PathParams> started;
  std::map<std::string, channel::Receiver<TxPacket>> queues;
  std::vector<std::string> stopped;

  PathOps ops() {
    return PathOps{[this](sender::PathParams p) -> Result<sender::SenderHandle, transport::TransportError> {
                     auto [tx, rx] = channel::bounded<TxPacket>(sender::kPacketChannelCapacity);
                     sender::SenderHandle h;
                     h.packet_tx = std::move(tx);
                     h.stats = std::make_shared<sender::SharedPathStats>(p.interface, p.sender_id);
                     h.pacing_bps = sender::make_u64(p.pacing_rate_bps);
                     h.stop = sender::make_flag();
                     h.handshake_confirmed = sender::make_flag();
                     h.fatal_send_errors = sender::make_u32();
                     h.last_reply_us = sender::make_u64();
                     h.interface_removed = sender::make_flag();
                     h.interleaver_depth = p.interleaver_depth;
                     queues[p.interface] = std::move(rx);
                     started[p.interface] = std::move(p);
                     return h;
                   },
                   [this](sender::SenderHandle& h) {
                     h.packet_tx.reset();
                     stopped.push_back(h.stats->snapshot().name);
                   }};
  }
  size_t queued(const std::string& name) { return queues.at(name).len(); }
};

struct Harness {
  explicit Harness(config::ClientConfig cfg = {}, bool with_log = true) {
    auto [itx, irx] = channel::bounded<TxPacket>(64);
    auto [etx, erx] = channel::unbounded<InterfaceEvent>();
    auto [otx, orx] = channel::unbounded<std::string>();
    input_tx = std::move(itx);
    events = std::move(etx);
    offers = std::move(orx);
    DispatchContext ctx;
    cfg.server_ip = "127.0.0.1";
    ctx.cfg = std::move(cfg);
    ctx.strategy = *parse_strategy(ctx.cfg.strategy);
    ctx.session_id = 42;
    ctx.server_addr = *transport::SocketAddr::parse("127.0.0.1:6000");
    ctx.input_rx = std::move(irx);
    ctx.iface_rx = std::move(erx);
    ctx.offer_again = std::move(otx);
    ctx.report.chunk_size = 1102;
    ctx.report_output.dir = dir.path();
    ctx.report_output.git = [this] {
      ++git_asked;
      return std::pair<std::string, std::string>{"test", "0000000"};
    };
    if (with_log) ctx.session_log = log = session_log::SessionLog::create(42, dir.path());
    c = std::make_unique<Controller>(std::move(ctx), fake.ops(), kT0);
    c->seed_random(7);
  }
  void event(InterfaceEvent ev, uint64_t at = kT0) {
    events.send(std::move(ev));
    c->drain_interface_events(at);
  }
  void confirm(const std::string& name, uint64_t reply_us = 0) {
    auto& h = c->paths().at(name).handle;
    h.handshake_confirmed->store(true);
    h.last_reply_us->store(reply_us);
  }
  std::string log_text() { return test::read_file(log->path()); }

  test::TempDir dir;
  int git_asked = 0;
  std::shared_ptr<session_log::SessionLog> log;
  FakePaths fake;
  channel::Sender<TxPacket> input_tx;
  channel::Sender<InterfaceEvent> events;
  channel::Receiver<std::string> offers;
  std::unique_ptr<Controller> c;
};

TxPacket chunk(uint32_t seq) {
  TxPacket p;
  p.payload = Bytes(std::vector<uint8_t>(188, uint8_t(seq)));
  p.enqueued_us = kT0 + seq;
  p.seq = seq;
  p.retransmit = 1;  // dispatch copies carry no flags, whatever came in
  return p;
}

TEST(Controller, InterfaceEventsAddAndRemovePathsWithStickyIds) {
  Harness h;
  h.event(Discovered{iface("eth0", "02:00:00:00:00:01", "usb:1-1")});
  h.event(Discovered{iface("wlan0", "02:00:00:00:00:02", "usb:1-2", config::InterfaceType::WiFi)});
  ASSERT_EQ(h.c->paths().size(), 2u);
  EXPECT_EQ(h.fake.started.at("eth0").sender_id, 1);
  EXPECT_EQ(h.fake.started.at("wlan0").sender_id, 2);
  EXPECT_TRUE(h.c->suppressed());
  // A second Discovered of a live interface changes nothing.
  h.event(Discovered{iface("eth0", "02:00:00:00:00:01", "usb:1-1")});
  EXPECT_EQ(h.fake.started.size(), 2u);

  // A report of the removed path's id must not reach a later path with that id.
  h.c->congestion_reports()->insert(1, sender::CongestionStateEntry{.avg_latency_ms = 900.0});
  h.event(Removed{"eth0"}, kT0 + 1'000'000);
  EXPECT_EQ(h.c->paths().size(), 1u);
  EXPECT_EQ(h.fake.stopped, std::vector<std::string>{"eth0"});
  EXPECT_FALSE(h.c->congestion_reports()->get(1).has_value());
  EXPECT_FALSE(h.offers.try_recv());  // the monitor itself reported it gone

  // Back under its identity: the same id; a new identity gets the next one.
  h.event(Discovered{iface("eth0", "02:00:00:00:00:01", "usb:1-1")});
  EXPECT_EQ(h.fake.started.at("eth0").sender_id, 1);
  h.event(Discovered{iface("eth1", "02:00:00:00:00:03", "usb:2-1")});
  EXPECT_EQ(h.fake.started.at("eth1").sender_id, 3);
  // Removals for unknown names do nothing.
  h.event(Removed{"nope0"});
  EXPECT_EQ(h.c->paths().size(), 3u);
  // An add under the name of a live path replaces it only after stopping the old one.
  EXPECT_TRUE(h.c->add_interface(iface("eth1", "02:00:00:00:00:03", "usb:2-1"), {}, kT0));
  EXPECT_EQ(h.fake.stopped, (std::vector<std::string>{"eth0", "eth1"}));
  EXPECT_EQ(h.c->paths().size(), 3u);

  // The grace after the last change ends the suppression.
  h.c->expire_redistribution_grace(kT0 + 4'999'999);
  EXPECT_TRUE(h.c->suppressed());
  h.c->expire_redistribution_grace(kT0 + 5'000'000);
  EXPECT_FALSE(h.c->suppressed());

  const std::string log = h.log_text();
  EXPECT_NE(log.find("[IFACE+] eth0 sid=1 mac=02:00:00:00:00:01 type=Ethernet tx=Adaptive cost=0.00/GB"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[IFACE+] wlan0 sid=2 mac=02:00:00:00:00:02 type=WiFi tx=Adaptive cost=0.00/GB"),
            std::string::npos);
  EXPECT_NE(log.find("[IFACE-] eth0 (removed/disconnected)"), std::string::npos);
}

TEST(Controller, LoopSleepsUntilItsEarliestTimedDutyFallsDue) {
  config::ClientConfig cfg;
  cfg.quality_scoring.probing_rate_hz = 0.5;      // health probes every 2 s
  cfg.quality_scoring.probe_keepalive_pps = 0.0;  // no keepalives
  Harness h(cfg);
  // No path: the history prune, every 500 ms, comes first.
  EXPECT_EQ(h.c->next_duty_due_us(kT0), kT0 + 500'000);
  EXPECT_FALSE(h.c->work_left());
  h.c->prune_packet_history(kT0 + 500'000);
  EXPECT_EQ(h.c->next_duty_due_us(kT0 + 500'000), kT0 + 1'000'000);

  // A new path is sampled for wire liveness in the pass that adds it: until then its
  // sample is due at once.
  const uint64_t added = kT0 + 600'000;
  h.event(Discovered{iface("eth0", "02:00:00:00:00:01", "usb:1-1")}, added);
  EXPECT_LE(*h.c->next_duty_due_us(added), added);
  h.c->walk_path_health(added);
  EXPECT_EQ(h.c->next_duty_due_us(added), kT0 + 1'000'000);  // the prune again
  h.c->prune_packet_history(kT0 + 1'000'000);
  EXPECT_EQ(h.c->next_duty_due_us(kT0 + 1'000'000), added + 500'000);  // its next sample
  // Its handshake must be confirmed within 15 s: the watchdog acts just after.
  for (uint64_t t = added; t < added + 15'000'000; t += 500'000) {
    h.c->expire_redistribution_grace(t);
    h.c->walk_path_health(t);
    h.c->send_probe_packets(t);
    h.c->prune_packet_history(t);
    h.c->log_interface_summary(t);
    h.c->log_dispatch_summary(t);
  }
  EXPECT_EQ(h.c->next_duty_due_us(added + 14'500'000), added + 15'000'000);  // sample and prune
  h.c->prune_packet_history(added + 15'000'000);
  h.c->walk_path_health(added + 15'000'000);
  EXPECT_EQ(h.c->next_duty_due_us(added + 15'000'000), added + 15'000'001);
  h.c->supervise_handshakes(added + 15'000'000);
  EXPECT_EQ(h.c->paths().size(), 1u);  // 1 µs before: still there
  h.c->supervise_handshakes(added + 15'000'001);
  // Removed and, with no other path confirmed, offered again at once: a new path, whose
  // own 15 s start now.
  ASSERT_EQ(h.c->paths().size(), 1u);
  EXPECT_EQ(h.c->paths().at("eth0").handshake_start_us, added + 15'000'001);

  // Every channel the loop serves rings its one wait, and each path gets that waker.
  h.event(Discovered{iface("eth1", "02:00:00:00:00:02", "usb:1-2")}, added);
  EXPECT_EQ(h.fake.started.at("eth1").controller_wake, h.c->waker());
  (void)h.c->waker()->take();
  const std::function<void()> sends[] = {
      [&] { ASSERT_EQ(h.input_tx.try_send(chunk(1)), channel::SendStatus::Ok); },
      [&] { h.events.send(Removed{"nope0"}); },
      [&] {
        auto requests = h.c->retransmit_sender();
        ASSERT_EQ(requests.try_send(4), channel::SendStatus::Ok);
      },
      [&] {
        auto repairs = h.c->cross_path_sender();
        ASSERT_EQ(repairs.try_send({}), channel::SendStatus::Ok);
      },
  };
  for (size_t i = 0; i < std::size(sends); ++i) {
    sends[i]();
    EXPECT_TRUE(h.c->waker()->take()) << i;
  }
}

TEST(Controller, OverridesShapeThePathAndDisabledInterfacesAreSkipped) {
  config::ClientConfig cfg;
  cfg.strategy = "hybrid";
  cfg.min_jitter_buffer_ms = 50;
  auto& wwan = cfg.interfaces.by_name["wwan0"];
  wwan.iface_type = "cellular4g";
  wwan.tx_mode = "full";
  wwan.interleaver_depth = 4;
  wwan.fec_mode = "block";
  cfg.interfaces.by_name["wlan9"].enabled = false;
  cfg.interfaces.by_mac["02:00:00:00:00:07"].fec_block_size = 10;
  Harness h(cfg);
  h.event(Discovered{iface("wwan0", "02:00:00:00:00:05", "usb:3-1", config::InterfaceType::WiFi)});
  h.event(Discovered{iface("wlan9", "02:00:00:00:00:06", "usb:3-2", config::InterfaceType::WiFi)});
  h.event(Discovered{iface("eth0", "02:00:00:00:00:07", "usb:3-3")});
  ASSERT_EQ(h.c->paths().size(), 2u);
  EXPECT_FALSE(h.c->paths().contains("wlan9"));

  const PathEntry& w = h.c->paths().at("wwan0");
  EXPECT_EQ(w.info.itype, config::InterfaceType::Cellular4G);
  EXPECT_EQ(w.tx_mode, config::TxMode::Full);
  EXPECT_EQ(w.cost_tier, 7000u);  // the Cellular4G fallbacks follow the override
  EXPECT_EQ(w.fec_block_size, 4);
  const sender::PathParams& p = h.fake.started.at("wwan0");
  EXPECT_EQ(p.interleaver_depth, 1);  // 50 ms of jitter buffer leave no room for a 50 ms hold
  EXPECT_TRUE(p.interleaver_clamped);
  EXPECT_EQ(p.settings.fec_redundancy_pct, 20);
  EXPECT_TRUE(p.enable_arq);
  EXPECT_TRUE(p.enable_fec);
  EXPECT_TRUE(p.cross_path_repair_tx.has_value());  // cross_path_fec_repair is on by default
  EXPECT_EQ(h.fake.started.at("eth0").settings.fec_block_size, 10);
  // One AEAD counter table for the whole session.
  EXPECT_EQ(p.aead_counters, h.fake.started.at("eth0").aead_counters);
}

TEST(Controller, SenderIdOwnedByALivePathRefusesTheAdd) {
  Harness h;
  h.event(Discovered{iface("eth0", "02:00:00:00:00:01", "usb:1-1")});
  // The server gave eth0 the id the next identity would get.
  h.c->paths().at("eth0").handle.stats->update([](sender::PathStats& s) { s.sender_id = 2; });
  h.event(Discovered{iface("eth1", "02:00:00:00:00:02", "usb:1-2")});
  EXPECT_FALSE(h.c->paths().contains("eth1"));
  // The same device under a new name while its old entry lives: deferred, offered again.
  h.c->paths().at("eth0").handle.stats->update([](sender::PathStats& s) { s.sender_id = 1; });
  while (h.offers.try_recv()) {
  }
  h.event(Discovered{iface("eth7", "02:00:00:00:00:01", "usb:1-1")});
  EXPECT_FALSE(h.c->paths().contains("eth7"));
  EXPECT_EQ(h.offers.try_recv().value, std::optional<std::string>("eth7"));
  h.event(Removed{"eth0"});
  h.event(Discovered{iface("eth7", "02:00:00:00:00:01", "usb:1-1")});
  EXPECT_EQ(h.fake.started.at("eth7").sender_id, 1);
}

TEST(Controller, CarrierDownSparesTheSoleFeedbackFreshPath) {
  Harness h;
  h.event(Discovered{iface("eth0", "02:00:00:00:00:01", "usb:1-1")});
  h.event(Discovered{iface("wlan0", "02:00:00:00:00:02", "usb:1-2")});
  const uint64_t now = kT0 + 10'000'000;
  h.confirm("eth0", now - 2'900'000);
  h.confirm("wlan0", now - 3'000'000);  // exactly 3 s: no longer fresh
  h.event(CarrierDown{"eth0"}, now);
  EXPECT_TRUE(h.c->paths().contains("eth0"));
  EXPECT_NE(h.log_text().find("[CARRIER] eth0 down ignored (sole survivor)"), std::string::npos);
  h.confirm("wlan0", now - 1'000'000);  // two fresh paths: the carrier loss counts
  h.event(CarrierDown{"eth0"}, now);
  EXPECT_FALSE(h.c->paths().contains("eth0"));
  // The monitor may never have seen the carrier go: it is asked to offer eth0 again.
  EXPECT_EQ(h.offers.try_recv().value, std::optional<std::string>("eth0"));
}

TEST(Controller, SharedHardwareAddressesAreReportedInArrivalOrder) {
  config::ClientConfig cfg;
  const std::string mac = "02:00:00:00:00:aa";
  cfg.interfaces.by_mac[mac].fec_block_size = 10;
  cfg.interfaces.by_name["b"].enabled = false;
  Harness h(cfg);
  test::log_capture().start();
  h.event(Discovered{iface("a", mac, "usb:1-1")});
  h.event(Discovered{iface("b", mac, "usb:1-2")});  // disabled, but still counted
  h.event(Discovered{iface("c", mac, "usb:1-3")});
  h.event(Discovered{iface("a", mac, "usb:1-1")});  // a known member: no new warning
  h.event(Discovered{iface("d", "", "name:d")});    // no MAC: never tracked
  h.event(Discovered{iface("e", "", "name:e")});
  const auto logs = test::log_capture().stop();

  EXPECT_EQ(test::count_of(logs, "duplicate MAC: multiple interfaces share one hardware address"), 2u);
  for (const char* n : {"2", "3"})
    EXPECT_EQ(test::count_of(logs, std::string("[client.interfaces.by_mac] key matches ") + n +
                                       " live interfaces — it applies to all of them; use by_name to target one"),
              1u)
        << n;
  EXPECT_EQ(test::count_of(logs, "Interface disabled in config, skipping"), 1u);
  EXPECT_FALSE(h.c->paths().contains("b"));
  EXPECT_EQ(h.c->paths().size(), 4u);
  const std::string log = h.log_text();
  EXPECT_NE(log.find("[IFACE!] duplicate MAC " + mac + ": a (usb:1-1), b (usb:1-2)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[IFACE!] duplicate MAC " + mac + ": a (usb:1-1), b (usb:1-2), c (usb:1-3)\n"),
            std::string::npos);
}

TEST(Controller, PacketsReachFullPathsAndOneAdaptivePath) {
  config::ClientConfig cfg;
  cfg.interfaces.by_name["eth0"].tx_mode = "full";
  cfg.cost_sensitive.min_primary_quality = 6.0;  // above any score: the adaptive copy always goes too
  Harness h(cfg);
  // No path yet: the packet is kept for retransmission and goes nowhere.
  h.c->dispatch_packet(chunk(0), kT0);
  EXPECT_EQ(h.c->history().size(), 1u);
  h.event(Discovered{iface("eth0", "02:00:00:00:00:01", "usb:1-1")});
  h.event(Discovered{iface("wwan0", "02:00:00:00:00:02", "usb:1-2")});
  h.event(Discovered{iface("wwan1", "02:00:00:00:00:03", "usb:1-3")});
  h.event(Discovered{iface("wwan9", "02:00:00:00:00:09", "usb:1-9")});  // never confirmed
  for (const char* n : {"eth0", "wwan0", "wwan1"}) h.confirm(n);
  h.c->refresh_path_quality(kT0);
  for (uint32_t s = 0; s < 40; ++s) h.c->dispatch_packet(chunk(s), kT0 + s);

  EXPECT_EQ(h.fake.queued("eth0"), 40u);
  EXPECT_EQ(h.fake.queued("wwan0") + h.fake.queued("wwan1"), 40u);
  EXPECT_GT(h.fake.queued("wwan0"), 0u);  // equal pacing rates: both get a share
  EXPECT_GT(h.fake.queued("wwan1"), 0u);
  EXPECT_EQ(h.fake.queued("wwan9"), 0u);
  EXPECT_EQ(h.c->history().size(), 40u);  // seq 0 again replaced the first entry
  EXPECT_EQ(h.c->chunks_taken(), 41u);
  auto first = h.fake.queues.at("eth0").try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(first->retransmit, 0);
  EXPECT_EQ(first->payload.size(), 188u);

  // History entries leave once 3 x the jitter buffer old.
  h.c->prune_packet_history(kT0 + 5'999'999);
  EXPECT_EQ(h.c->history().size(), 40u);
  h.c->prune_packet_history(kT0 + 6'000'039);
  EXPECT_EQ(h.c->history().size(), 0u);
}

TEST(Controller, InputGateFollowsThePaths) {
  Harness h;
  auto gate = std::make_shared<input_handler::InputGate>();
  // A gate is only made in file mode; build the controller again with one.
  DispatchContext ctx;
  auto [itx, irx] = channel::bounded<TxPacket>(8);
  auto [etx, erx] = channel::unbounded<InterfaceEvent>();
  ctx.input_rx = std::move(irx);
  ctx.iface_rx = std::move(erx);
  ctx.gate = gate;
  FakePaths fake;
  Controller c(std::move(ctx), fake.ops(), kT0);
  c.update_input_gate(c.walk_paths());
  EXPECT_FALSE(gate->any_sendable);
  etx.send(Discovered{iface("eth0", "02:00:00:00:00:01", "usb:1-1")});
  etx.send(Discovered{iface("eth1", "02:00:00:00:00:02", "usb:1-2")});
  c.drain_interface_events(kT0);
  c.update_input_gate(c.walk_paths());
  EXPECT_FALSE(gate->any_sendable);  // paths, but none the server has confirmed
  c.paths().at("eth0").handle.handshake_confirmed->store(true);
  c.update_input_gate(c.walk_paths());
  EXPECT_TRUE(gate->any_sendable);
  EXPECT_FALSE(gate->handshakes_done);
  EXPECT_EQ(gate->aggregate_rate_bps, 2'000'000u);
  c.paths().at("eth1").handle.handshake_confirmed->store(true);
  c.update_input_gate(c.walk_paths());
  EXPECT_TRUE(gate->handshakes_done);

  // An adaptive path counts only while Active or PotentiallyFailed; a full one always.
  using H = dispatch::PathHealthState;
  struct Case {
    config::TxMode mode;
    H health;
    uint64_t rate;
  };
  const Case cases[] = {{config::TxMode::Adaptive, H::Probing, 1'000'000},
                        {config::TxMode::Adaptive, H::Demoted, 1'000'000},
                        {config::TxMode::Adaptive, H::PotentiallyFailed, 2'000'000},
                        {config::TxMode::Full, H::Probing, 2'000'000},
                        {config::TxMode::Full, H::Demoted, 2'000'000}};
  for (const Case& k : cases) {
    c.paths().at("eth0").tx_mode = k.mode;
    c.paths().at("eth0").health = k.health;
    c.update_input_gate(c.walk_paths());
    EXPECT_EQ(gate->aggregate_rate_bps, k.rate) << int(k.health);
  }
  // The reader paces the stream's own bits: the paths' 2 Mbit/s of 1104-byte pacing units
  // carry 1.70 Mbit/s of 940-byte chunks.
  for (uint32_t s = 0; s < 10; ++s) {
    TxPacket p = chunk(s);
    p.payload = Bytes(std::vector<uint8_t>(940, 1));
    c.dispatch_packet(p, kT0);
  }
  c.update_input_gate(c.walk_paths());
  EXPECT_EQ(gate->aggregate_rate_bps, 1'702'898u);  // 2,000,000 x 940 / 1104

  // The last path gone: nothing to send on, nothing known of the rate.
  etx.send(Removed{"eth0"});
  etx.send(Removed{"eth1"});
  c.drain_interface_events(kT0);
  c.update_input_gate(c.walk_paths());
  EXPECT_FALSE(gate->any_sendable);
  EXPECT_FALSE(gate->handshakes_done);
  EXPECT_EQ(gate->aggregate_rate_bps, 0u);
}

TEST(Controller, SessionEndCountsEveryPathAndWritesTheSummaryLast) {
  config::ClientConfig cfg;
  cfg.target_bitrate_bps = 2'000'000;
  Harness h(cfg);
  h.event(Discovered{iface("eth0", "02:00:00:00:00:01", "usb:1-1")});
  h.event(Discovered{iface("eth1", "02:00:00:00:00:02", "usb:1-2")});
  const auto set = [&](const char* n, uint64_t sent, uint64_t delivered, double rtt) {
    h.c->paths().at(n).handle.stats->update([&](sender::PathStats& s) {
      s.packets_sent = sent;
      s.bytes_sent = sent * 1000;
      s.server_delivered = delivered;
      s.srtt_ms = rtt;
    });
  };
  set("eth0", 300, 500, 20.0);
  set("eth1", 200, 480, 40.0);
  h.confirm("eth0");
  for (uint32_t s = 0; s < 1000; ++s) h.c->dispatch_packet(chunk(s), kT0);
  h.event(Removed{"eth1"});  // its figures stay in the totals
  h.event(Discovered{iface("eth1", "02:00:00:00:00:02", "usb:1-2")});  // back: still one interface
  set("eth1", 0, 0, 30.0);
  h.c->end_session(kT0 + 2'500'000);
  // The paths were drained with nobody relaying their repairs any more, and the report went
  // where the session was told, stamped with the revision it was given.
  EXPECT_TRUE(h.c->cross_path_sender().is_disconnected());
  EXPECT_EQ(h.git_asked, 1);
  EXPECT_NE(test::read_file(h.dir.path() / test_report::kReportFileName).find("\"git_commit\": \"0000000\""),
            std::string::npos);

  ASSERT_TRUE(h.c->totals());
  const auto& t = *h.c->totals();
  EXPECT_EQ(t.interfaces_used, 2u);
  EXPECT_EQ(t.total_packets_sent, 500u);
  EXPECT_EQ(t.server_unique_delivered, 500u);  // the largest, not the sum
  EXPECT_DOUBLE_EQ(t.avg_rtt_ms, 30.0);        // the mean over all three paths' own figures
  EXPECT_EQ(t.expected_packets, 1000u);       // chunks taken, however many copies went out
  EXPECT_DOUBLE_EQ(t.duration_secs, 2.5);
  EXPECT_EQ(h.fake.stopped, (std::vector<std::string>{"eth1", "eth0", "eth1"}));

  const std::string log = h.log_text();
  const std::string box = session_log::summary_box({2.5, 500, 500'000, 0, 0, 30.0, 0.0, 2, 500, 0, 0, 50.0});
  ASSERT_GE(log.size(), box.size());
  EXPECT_EQ(log.substr(log.size() - box.size()), box);
  EXPECT_NE(box.find("║  Delivery:        50.0%\n"), std::string::npos);
  EXPECT_NE(box.find("║  Packets sent:    500 (0.5 MB)\n"), std::string::npos);
}

TEST(Controller, DispatchThreadPanicIsReported) {
  auto fine = run_named_thread("controller-dispatch", [] {});
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->has_value());
  auto text = run_named_thread("controller-dispatch", [] { throw std::runtime_error("chunk size 0"); });
  ASSERT_TRUE(text);
  EXPECT_EQ(**text, "chunk size 0");
  auto other = run_named_thread("controller-dispatch", [] { throw 7; });
  ASSERT_TRUE(other);
  EXPECT_EQ(**other, "Any { .. }");
  // The session fails with it, which ends the program with status 1.
  EXPECT_TRUE(run_dispatch_thread([] {}));
  EXPECT_EQ(run_dispatch_thread([] { throw std::runtime_error("boom"); }).error(), "dispatch thread panicked: boom");
}

TEST(Controller, StartUpTextsAndChoices) {
  EXPECT_EQ(parse_server_address("10.0.0.5", 6000)->to_string(), "10.0.0.5:6000");
  EXPECT_EQ(parse_server_address("[::1]", 6000)->to_string(), "[::1]:6000");
  EXPECT_EQ(parse_server_address("server.example", 6000).error(), "invalid server address: invalid socket address syntax");
  EXPECT_EQ(parse_server_address("::1", 6000).error(), "invalid server address: invalid socket address syntax");
  EXPECT_EQ(*parse_strategy("Low_Latency"), config::Strategy::LowLatency);
  EXPECT_EQ(parse_strategy("low-latency").error(),
            "unknown strategy 'low-latency', expected one of: low_latency, high_bandwidth, hybrid");
  EXPECT_EQ(parse_scoring_method("Reactive"), config::ScoringMethod::CongestionReactive);
  EXPECT_EQ(parse_scoring_method("NEW"), config::ScoringMethod::CongestionReactive);
  EXPECT_EQ(parse_scoring_method("congestion-reactive"), config::ScoringMethod::Multiplicative);
  EXPECT_EQ(parse_scoring_method(""), config::ScoringMethod::Multiplicative);
  for (int i = 0; i < 100; ++i) EXPECT_NE(draw_session_id(), 0u);
}

// The whole loop on the real path threads against the fake server over loopback: packets
// arrive, and the input's end stops every path, each ending with SessionEnd.
TEST(Controller, LoopCarriesTheStreamAndEndsEveryPathWithSessionEnd) {
  test::FakeServer server(test::FakeServerPolicy{.feedback_interval_ms = 50});
  config::ClientConfig cfg;
  cfg.jitter_buffer_ms = 40;  // keeps the paths' final wait short
  cfg.target_bitrate_bps = 4'000'000;
  cfg.interfaces.defaults.pacing_rate_bps = 4'000'000;
  test::TempDir dir;
  auto log = session_log::SessionLog::create(43, dir.path());
  auto [itx, irx] = channel::bounded<TxPacket>(64);
  auto [etx, erx] = channel::unbounded<InterfaceEvent>();
  DispatchContext ctx;
  ctx.cfg = cfg;
  ctx.session_id = 43;
  ctx.server_addr = server.addr();
  ctx.input_rx = std::move(irx);
  ctx.iface_rx = std::move(erx);
  ctx.session_log = log;
  ctx.report.chunk_size = 1102;
  ctx.report_output.dir = dir.path();
  ctx.report_output.git = [] { return std::pair<std::string, std::string>{}; };
  // Two paths over loopback ("lo1" has no device of its own: its socket stays unbound to one).
  etx.send(Discovered{iface("lo", "02:00:00:00:00:01", "name:lo")});
  etx.send(Discovered{iface("lo1", "02:00:00:00:00:02", "name:lo1")});
  std::thread loop([ctx = std::move(ctx)]() mutable {
    Controller c(std::move(ctx), real_path_ops(), now_us());
    c.dispatch_loop();
  });
  ASSERT_TRUE(server.wait_until([](const auto& got) {
    std::set<uint8_t> ids;
    for (const auto& d : got)
      if (d.header.packet_type == transport::PacketType::Control) ids.insert(d.header.sender_id);
    return ids.size() == 2;
  }));
  // Packets go out once the paths are confirmed (the first reply to their probes).
  uint32_t seq = 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (server.count_of(transport::PacketType::Data) < 20 && std::chrono::steady_clock::now() < give_up) {
    // Stamped on the clock the real threads read: chunk()'s fake-clock stamp is 100 s after
    // the process's clock base, so once the process had run that long (other tests before
    // this one) every chunk was older than the jitter buffer and dropped as late.
    TxPacket p = chunk(seq++);
    p.enqueued_us = now_us();
    ASSERT_EQ(itx.send(std::move(p)), channel::SendStatus::Ok);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(server.count_of(transport::PacketType::Data), 20u);
  itx.reset();  // the input ends
  loop.join();

  std::map<uint8_t, int> session_ends;
  for (const auto& d : server.received_of(transport::PacketType::Control))
    if (d.bytes.size() > transport::HEADER_LEN &&
        d.bytes[transport::HEADER_LEN] == transport::to_u8(transport::ControlKind::SessionEnd))
      ++session_ends[d.header.sender_id];
  EXPECT_EQ(session_ends.size(), 2u);
  const std::string text = test::read_file(log->path());
  EXPECT_NE(text.find("SESSION END SUMMARY"), std::string::npos);
  EXPECT_TRUE(text.ends_with("╝\n"));
}

}  // namespace
}  // namespace corvane::controller
