// The supervision and health duties of the dispatch loop, driven by hand with a fake clock
// over paths without threads.
#include <map>

#include <gtest/gtest.h>

#include "client/controller/controller.hpp"
#include "client/path/rx_loop.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"
#include "common/transport/udp_transport.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::controller {
namespace CORVANE_TEST_FILE_ID {

using interface_monitor::Discovered;
using S = dispatch::PathHealthState;

constexpr uint64_t kT0 = 100'000'000;
constexpr uint64_t kSec = 1'000'000;

InterfaceInfo iface(const std::string& name, const std::string& path_id) {
  InterfaceInfo i;
  i.name = i.friendly_name = name;
  i.mac = "02:00:00:00:00:" + path_id.substr(path_id.size() - 2);
  i.path_id = path_id;
  i.addr = {127, 0, 0, 1};
  return i;
}

TxPacket chunk(uint32_t seq, size_t bytes = 188) {
  TxPacket p;
  p.payload = Bytes(std::vector<uint8_t>(bytes, uint8_t(seq)));
  p.seq = seq;
  return p;
}

struct Rig {
  explicit Rig(config::ClientConfig cfg = {}) {
    auto [itx, irx] = channel::bounded<TxPacket>(64);
    auto [etx, erx] = channel::unbounded<InterfaceEvent>();
    auto [otx, orx] = channel::unbounded<std::string>();
    input_tx = std::move(itx);
    events = std::move(etx);
    offers = std::move(orx);
    DispatchContext ctx;
    cfg.server_ip = "127.0.0.1";
    ctx.cfg = std::move(cfg);
    ctx.session_id = 42;
    ctx.server_addr = *transport::SocketAddr::parse("127.0.0.1:6000");
    ctx.input_rx = std::move(irx);
    ctx.iface_rx = std::move(erx);
    ctx.offer_again = std::move(otx);
    ctx.session_log = log = session_log::SessionLog::create(42, dir.path());
    PathOps ops{[this](sender::PathParams p) -> Result<sender::SenderHandle, transport::TransportError> {
                  auto [tx, rx] = channel::bounded<TxPacket>(sender::kPacketChannelCapacity);
                  sender::SenderHandle h;
                  h.packet_tx = std::move(tx);
                  h.stats = std::make_shared<sender::SharedPathStats>(p.interface, p.sender_id);
                  h.pacing_bps = sender::make_u64(p.pacing_rate_bps);
                  h.stop = sender::make_flag();
                  h.handshake_confirmed = sender::make_flag();
                  h.fatal_send_errors = sender::make_u32();
                  h.last_reply_us = sender::make_u64();
                  h.last_answer_us = sender::make_u64();
                  h.interface_removed = sender::make_flag();
                  h.interleaver_engage = p.interleaver_engage;
                  h.interleaver_depth = p.interleaver_depth;
                  queues[p.interface] = std::move(rx);
                  ++starts[p.interface];
                  return h;
                },
                [](sender::SenderHandle& h) { h.packet_tx.reset(); }};
    c = std::make_unique<Controller>(std::move(ctx), std::move(ops), kT0);
    c->seed_random(3);
  }
  void add(const std::string& name, const std::string& path_id, uint64_t at) {
    events.send(Discovered{iface(name, path_id)});
    c->drain_interface_events(at);
  }
  PathEntry& path(const std::string& name) { return c->paths().at(name); }
  void confirm(const std::string& name, uint64_t reply_us) {
    path(name).handle.handshake_confirmed->store(true);
    path(name).handle.last_reply_us->store(reply_us);
  }
  std::vector<std::string> offered() {
    std::vector<std::string> out;
    while (auto r = offers.try_recv()) out.push_back(*r);
    return out;
  }
  // Fillers queued on a path since the last call (data copies are counted apart).
  size_t fillers(const std::string& name, size_t* data = nullptr) {
    size_t n = 0;
    while (auto p = queues.at(name).try_recv()) {
      if (p->filler) {
        EXPECT_EQ(p->payload.size(), 1u);
        EXPECT_EQ(p->repair, 0);
        ++n;
      } else if (data) {
        ++*data;
      }
    }
    return n;
  }
  std::string log_text() { return test::read_file(log->path()); }
  // The input from `from_us` to `to_us`: 11 Mbit/s of 1104-byte chunks, one pacing unit
  // each, so that a target up to 11 Mbit/s is the stream's rate in pacing units too. The
  // copies dispatched are taken off the paths' queues.
  void feed(uint64_t from_us, uint64_t to_us) {
    for (uint64_t at = from_us; at < to_us; at += 800) c->dispatch_packet(chunk(fed++, 1104), at);
    for (auto& [name, q] : queues)
      while (q.try_recv()) {
      }
  }

  test::TempDir dir;
  std::shared_ptr<session_log::SessionLog> log;
  std::map<std::string, channel::Receiver<TxPacket>> queues;
  std::map<std::string, int> starts;
  channel::Sender<TxPacket> input_tx;
  channel::Sender<InterfaceEvent> events;
  channel::Receiver<std::string> offers;
  std::unique_ptr<Controller> c;
  uint32_t fed = 0;
};


TEST(ControllerHealth, HeldHandshakeBacksOffAlongTheLadderWithoutBlockingOtherPaths) {
  Rig r;  // handshake_timeout_s 15, back-off base 60 s, max 600 s
  r.add("eth0", "usb:1-01", kT0);
  r.add("wwan0", "usb:1-02", kT0);
  r.confirm("eth0", kT0 + kSec);

  r.c->supervise_handshakes(kT0 + 15 * kSec);  // exactly the time-out: kept
  EXPECT_TRUE(r.c->paths().contains("wwan0"));
  r.c->supervise_handshakes(kT0 + 15 * kSec + 1);
  EXPECT_FALSE(r.c->paths().contains("wwan0"));
  EXPECT_TRUE(r.c->paths().contains("eth0"));
  EXPECT_EQ(r.offered(), std::vector<std::string>{"wwan0"});  // the interface is still there
  ASSERT_TRUE(r.c->handshake_backoff().contains("usb:1-02"));
  EXPECT_EQ(r.c->handshake_backoff().at("usb:1-02").consecutive, 1u);
  EXPECT_EQ(r.c->handshake_backoff().at("usb:1-02").deadline_us, kT0 + 75 * kSec + 1);

  // The other path carries the stream all along.
  r.c->dispatch_packet(chunk(1), kT0 + 16 * kSec);
  size_t data = 0;
  r.fillers("eth0", &data);
  EXPECT_EQ(data, 1u);

  // Offered again while the back-off runs: refused (another path is confirmed), offered on.
  r.add("wwan0", "usb:1-02", kT0 + 30 * kSec);
  EXPECT_FALSE(r.c->paths().contains("wwan0"));
  EXPECT_EQ(r.offered(), std::vector<std::string>{"wwan0"});
  // After the deadline it comes back, and a second time-out climbs the ladder.
  r.add("wwan0", "usb:1-02", kT0 + 76 * kSec);
  ASSERT_TRUE(r.c->paths().contains("wwan0"));
  r.c->supervise_handshakes(kT0 + 91 * kSec + 1);
  EXPECT_EQ(r.c->handshake_backoff().at("usb:1-02").consecutive, 2u);
  EXPECT_EQ(r.c->handshake_backoff().at("usb:1-02").deadline_us, kT0 + 211 * kSec + 1);
  // A feedback time-out arms nothing.
  r.c->check_feedback_timeouts(kT0 + 6 * kSec);
  EXPECT_EQ(r.c->handshake_backoff().at("usb:1-02").consecutive, 2u);

  // Back after the second period, and confirmed this time: the record is cleared.
  r.add("wwan0", "usb:1-02", kT0 + 212 * kSec);
  r.confirm("wwan0", kT0 + 213 * kSec);
  r.c->clear_handshake_backoffs();
  EXPECT_TRUE(r.c->handshake_backoff().empty());
  EXPECT_EQ(r.starts.at("wwan0"), 3);
  const std::string log = r.log_text();
  EXPECT_NE(log.find("[IFACE-] wwan0 (handshake timeout)"), std::string::npos) << log;
  EXPECT_NE(log.find("[IFACE!] wwan0 handshake backoff armed (#1, 60s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[IFACE!] wwan0 handshake backoff armed (#2, 120s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[IFACE+] wwan0 handshake backoff cleared"), std::string::npos) << log;
}

TEST(ControllerHealth, FeedbackWatchdogReplacesASilentPathAtOnce) {
  Rig r;
  r.add("eth0", "usb:1-01", kT0);
  r.add("wwan0", "usb:1-02", kT0);
  r.confirm("eth0", kT0 + 10 * kSec);
  r.confirm("wwan0", 0);  // confirmed, never fed back: not the watchdog's business
  r.c->check_feedback_timeouts(kT0 + 10 * kSec + 4'999'999);
  r.c->check_feedback_timeouts(kT0 + 10 * kSec + 5'000'000);
  EXPECT_EQ(r.starts.at("eth0"), 1);
  r.c->check_feedback_timeouts(kT0 + 10 * kSec + 5'000'001);
  // Removed and started anew in the same pass: a new path that has to handshake again.
  EXPECT_EQ(r.starts.at("eth0"), 2);
  ASSERT_TRUE(r.c->paths().contains("eth0"));
  EXPECT_FALSE(r.path("eth0").handle.handshake_confirmed->load());
  EXPECT_EQ(r.starts.at("wwan0"), 1);
  EXPECT_EQ(r.offered(), std::vector<std::string>{"eth0"});  // the monitor forgets it too
  EXPECT_TRUE(r.c->handshake_backoff().empty());
  EXPECT_NE(r.log_text().find("[IFACE-] eth0 (feedback timeout)"), std::string::npos);
  EXPECT_TRUE(r.c->suppressed());
}

// A path's receive loop without its thread, writing the cells of the path's handle.
sender::RxLoop receive_loop(const sender::SenderHandle& h, const transport::SocketAddr& server) {
  sender::RxLoopArgs a;
  a.transport = *transport::UdpTransport::bind(*transport::SocketAddr::parse("127.0.0.1:0"));
  a.server_addr = server;
  a.stop = h.stop;
  a.handshake_confirmed = h.handshake_confirmed;
  a.last_reply_us = h.last_reply_us;
  a.last_answer_us = h.last_answer_us;
  a.handshake = std::make_shared<sender::HandshakeCells>();
  a.stats = h.stats;
  a.feedback_tx = channel::bounded<sender::FeedbackSample>(1).first;
  a.time_sync_tx = channel::bounded<sender::TimeSyncSample>(1).first;
  a.retransmit_tx = channel::bounded<uint32_t>(1).first;
  return sender::RxLoop(std::move(a));
}

// The server answers RTT pings also from a path it keeps no record of (it restarted): such a
// path hears RttAcks and nothing else, and the server drops all it sends. Only server
// feedback (a Feedback, or the acceptance that admitted the path) keeps a path off the
// watchdog, so such a path is removed 5 s after its last feedback and handshakes anew.
TEST(ControllerHealth, RttAcksAloneDoNotKeepAPathOffTheWatchdog) {
  using transport::PacketType;
  const struct {
    const char* name;
    PacketType first;          // the path's first feedback
    bool feedback_every_second;
  } cases[] = {{"admitted, then RttAcks only", PacketType::Control, false},
               {"fed back once, then RttAcks only", PacketType::Feedback, false},
               {"admitted, then Feedback every second beside the RttAcks", PacketType::Control, true}};
  const transport::SocketAddr server = *transport::SocketAddr::parse("127.0.0.1:6000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.add("eth0", "usb:1-01", kT0);
    sender::RxLoop rx = receive_loop(r.path("eth0").handle, server);
    const auto deliver = [&](PacketType t, std::vector<uint8_t> payload, uint64_t now) {
      transport::Packet p;
      p.packet_type = t;
      p.payload = Bytes(std::move(payload));
      rx.handle_datagram(transport::encode_packet(p), server, now);
    };
    const uint64_t first_us = kT0 + 100'000;
    deliver(c.first, c.first == PacketType::Control ? transport::encode_handshake_ack({}) : transport::encode_feedback({}),
            first_us);
    ASSERT_TRUE(r.path("eth0").handle.handshake_confirmed->load());
    std::optional<uint64_t> replaced_at;
    for (uint64_t t = first_us + 100'000; t <= first_us + 8 * kSec && !replaced_at; t += 100'000) {
      deliver(PacketType::RttAck, transport::encode_rtt_ack(t - 20'000), t);
      if (c.feedback_every_second && (t - first_us) % kSec == 0) deliver(PacketType::Feedback, transport::encode_feedback({}), t);
      r.c->check_feedback_timeouts(t);
      if (r.starts.at("eth0") > 1) replaced_at = t;
    }
    if (c.feedback_every_second) {
      EXPECT_FALSE(replaced_at);
      continue;
    }
    ASSERT_TRUE(replaced_at);
    EXPECT_EQ(*replaced_at, first_us + 5'100'000);  // the first check more than 5 s on
    // A new path, which sends its Handshake again.
    EXPECT_FALSE(r.path("eth0").handle.handshake_confirmed->load());
  }
}

TEST(ControllerHealth, DeadWireIsDemotedAndGetsNoMoreData) {
  Rig r;
  r.add("eth0", "usb:1-01", kT0);
  r.add("wwan0", "usb:1-02", kT0);
  // Both hear the server: no sole survivor.
  uint64_t now = kT0 + kSec;
  r.confirm("eth0", now);
  r.confirm("wwan0", now);
  // The server has seen wwan0's packets before, and now reports none received.
  r.path("wwan0").handle.stats->update([](sender::PathStats& s) {
    s.peak_recv_rate_pps = 400;
    s.recv_rate_pps = 0;
  });
  r.path("eth0").handle.stats->update([](sender::PathStats& s) {
    s.peak_recv_rate_pps = 400;
    s.recv_rate_pps = 400;
  });
  uint32_t seq = 0;
  int demoted_at = -1;
  for (int i = 0; i < 10 && demoted_at < 0; ++i) {
    for (int k = 0; k < 20; ++k) r.c->dispatch_packet(chunk(seq++), now);
    r.path("eth0").handle.last_reply_us->store(now);
    r.path("wwan0").handle.last_reply_us->store(now);
    r.c->refresh_path_quality(now);
    r.c->walk_path_health(now);
    if (r.path("wwan0").health == S::Demoted) demoted_at = i;
    now += 500'000;
  }
  EXPECT_EQ(demoted_at, 5);  // the fifth zero-receive sample after the first
  EXPECT_EQ(r.path("eth0").health, S::Active);
  r.fillers("eth0");
  r.fillers("wwan0");
  size_t eth = 0, wwan = 0;
  for (int k = 0; k < 50; ++k) r.c->dispatch_packet(chunk(seq++), now);
  r.fillers("eth0", &eth);
  r.fillers("wwan0", &wwan);
  EXPECT_EQ(eth, 50u);
  EXPECT_EQ(wwan, 0u);
  // A Demoted path gets no probe filler either.
  r.c->send_probe_packets(now + 10 * kSec);
  EXPECT_EQ(r.fillers("wwan0"), 0u);
  const std::string log = r.log_text();
  EXPECT_NE(log.find("[LIVENESS] wwan0 demoted (dispatch active, server recv=0)"), std::string::npos) << log;
  EXPECT_NE(log.find("[PATH] wwan0 Active-->Demoted  rtt=0.0ms loss=0.000 owd=0.0ms"), std::string::npos) << log;

  // Three new fatal send errors demote eth0 too, unless it is the only path the server
  // still answers: then it stays (and wwan0, silent, is not promoted).
  r.path("wwan0").handle.last_reply_us->store(now - 4 * kSec);
  r.path("eth0").handle.last_reply_us->store(now);
  r.path("eth0").handle.fatal_send_errors->store(3);
  r.c->walk_path_health(now);
  EXPECT_EQ(r.path("eth0").health, S::Active);
  r.path("wwan0").handle.last_reply_us->store(now);
  r.path("eth0").handle.fatal_send_errors->store(6);
  r.c->walk_path_health(now + 1);
  EXPECT_EQ(r.path("eth0").health, S::Demoted);
  EXPECT_NE(r.log_text().find("[LIVENESS] eth0 demoted (fatal send errors: 3 new)"), std::string::npos);

  // The only path still fed back is promoted back to Active at once.
  r.path("wwan0").handle.last_reply_us->store(now - 4 * kSec);
  r.c->walk_path_health(now + 2);
  EXPECT_EQ(r.path("eth0").health, S::Active);
  EXPECT_EQ(r.path("wwan0").health, S::Demoted);
}

TEST(ControllerHealth, ProbingPathsGetProbeFillerAtTheProbeRate) {
  Rig r;  // probing_rate_hz 2: every 0.5 s
  r.add("eth0", "usb:1-01", kT0);
  r.add("wwan0", "usb:1-02", kT0);
  r.add("wwan1", "usb:1-03", kT0);
  r.confirm("eth0", 0);
  r.confirm("wwan0", 0);
  r.path("eth0").health = S::Probing;
  r.path("wwan0").health = S::Active;
  r.path("wwan1").health = S::Probing;  // not confirmed: nothing
  for (uint64_t t = kT0; t <= kT0 + 5 * kSec; t += 100'000) {
    r.c->send_probe_packets(t);
    r.c->send_keepalives(t);  // no cost routing: no keepalives
  }
  EXPECT_EQ(r.fillers("eth0"), 10u);
  EXPECT_EQ(r.fillers("wwan0"), 0u);
  EXPECT_EQ(r.fillers("wwan1"), 0u);
  EXPECT_NE(r.log_text().find("[PROBE] sent to eth0 (eth0)"), std::string::npos);
}

TEST(ControllerHealth, SoleSendablePathEngagesItsInterleaver) {
  Rig r;
  r.add("eth0", "usb:1-01", kT0);
  r.path("eth0").handle.interleaver_depth = 3;
  r.c->update_interleaver_engagement(kT0);  // not confirmed: nothing sendable
  r.confirm("eth0", 0);
  r.c->update_interleaver_engagement(kT0 + 1);
  r.c->update_interleaver_engagement(kT0 + 750'000);
  EXPECT_FALSE(r.path("eth0").handle.interleaver_engage->load());
  r.c->update_interleaver_engagement(kT0 + 750'001);
  EXPECT_TRUE(r.path("eth0").handle.interleaver_engage->load());
  // A Probing adaptive path is not sendable: disengaged until it is usable again.
  r.path("eth0").health = S::Probing;
  r.c->update_interleaver_engagement(kT0 + kSec);
  EXPECT_FALSE(r.path("eth0").handle.interleaver_engage->load());
}

// The paths' capacity (85 % of their bandwidth) against the stream decides the FEC's share
// and the probe grants: while the two links carry 10 Mbit/s with its 10 % FEC nothing gives
// way and no path probes; when they carry less, every path's FEC share shrinks in the same
// proportion; only when they cannot carry the stream itself may a probe look for more; once
// they carry it again, the FEC is back in full and the probes stop. (A probe's fill on a link
// the stream already fills cost 17-29 % loss in the lab.)
TEST(ControllerHealth, FecGivesWayAndProbesComeOnlyWhileThePathsCannotCarryTheStream) {
  config::ClientConfig cfg;
  cfg.target_bitrate_bps = 10'000'000;
  cfg.congestion.enable_probe_bw = true;
  cfg.congestion.probe_bw_rest_s = 1.0;
  Rig r(cfg);
  for (const char* n : {"wlan0", "wwan0"}) {
    r.add(n, std::string("usb:1-0") + (n[1] == 'l' ? "1" : "2"), kT0);
    r.confirm(n, kT0);
  }
  const auto set = [&](uint64_t pacing, uint64_t sustainable) {
    for (const char* n : {"wlan0", "wwan0"}) {
      r.path(n).handle.pacing_bps->store(pacing);
      r.path(n).handle.stats->update([&](sender::PathStats& s) {
        s.sustainable_bps = sustainable;
        s.fec_redundancy_pct = 10;
      });
    }
  };
  const auto granted = [&] {
    size_t n = 0;
    for (size_t i = 0; i < r.c->probe_scheduler().size(); ++i) {
      sender::ProbeGrant g = r.c->probe_scheduler().grant_at(i);  // shares the path's byte
      n += g.load() != sender::ProbeGrant::kIdle;
      g.release();  // the path hands it back at once
    }
    return n;
  };
  const struct {
    uint64_t pacing, sustainable;
    uint32_t scale;
    bool probes;
  } steps[] = {
      {6'700'000, 0, 1000, false},          // 11.4 Mbit/s for 11
      {6'700'000, 6'470'589, 1000, false},  // 11
      {6'700'000, 6'176'471, 500, false},   // 10.5: half the FEC fits, the stream needs no more
      {5'000'000, 0, 0, true},              // 8.5: not even the stream
      {7'300'000, 6'700'000, 1000, false},
  };
  uint64_t t = kT0;
  for (const auto& st : steps) {
    set(st.pacing, st.sustainable);
    t += 6 * kSec;  // past the grace that follows the paths' arrival
    r.feed(t - 1'200'000, t);  // the stream at its target
    r.c->refresh_path_quality(t);
    r.c->expire_redistribution_grace(t);
    EXPECT_EQ(r.c->fec_scale_permille(), st.scale) << st.sustainable;
    EXPECT_NEAR(r.path("wlan0").fec_share, 0.1 * st.scale / 1000.0, 1e-12) << st.sustainable;
    EXPECT_NEAR(r.c->stream_fit().need_bps(), 11e6, 1e-3);
    size_t n = 0;
    for (int i = 0; i < 4; ++i, t += kSec) {  // a rest and then one grant per pass
      r.c->tick_probe_scheduler(t);
      n += granted();
    }
    EXPECT_EQ(n > 0, st.probes) << st.sustainable;
  }
}

// A tier the cost router keeps closed carries none of the stream, so a probe there finds
// nothing the stream can use, and its fill goes over the dearer link: only the open tier's
// path is granted, however short the paths are.
TEST(ControllerHealth, ATierTheCostRouterKeepsClosedTakesNoProbeGrant) {
  config::ClientConfig cfg;
  cfg.target_bitrate_bps = 10'000'000;
  cfg.congestion.enable_probe_bw = true;
  cfg.congestion.probe_bw_rest_s = 1.0;
  cfg.cost_sensitive.enabled = true;
  cfg.interfaces.by_name["wwan0"].cost_per_gb = 0.5;
  Rig r(cfg);
  r.add("eth0", "usb:1-01", kT0);
  r.add("wwan0", "usb:1-02", kT0);
  uint64_t t = kT0 + 6 * kSec;  // past the grace that follows the paths' arrival
  std::map<std::string, size_t> grants;
  r.feed(t - 1'200'000, t);
  for (int i = 0; i < 12; ++i, t += kSec) {
    if (i > 0) r.feed(t - kSec, t);
    for (const char* n : {"eth0", "wwan0"}) {
      r.confirm(n, t);
      r.path(n).handle.pacing_bps->store(1'000'000);  // far short of the 10 Mbit/s stream
      r.path(n).handle.stats->update([](sender::PathStats& s) { s.srtt_ms = 50.0; });
    }
    r.c->refresh_path_quality(t);
    r.c->expire_redistribution_grace(t);
    r.c->route_by_cost(t);
    ASSERT_TRUE(r.c->cost_filtered(r.path("wwan0")));
    r.c->tick_probe_scheduler(t);
    for (size_t k = 0; k < r.c->probe_scheduler().size(); ++k) {
      sender::ProbeGrant g = r.c->probe_scheduler().grant_at(k);
      if (g.load() == sender::ProbeGrant::kIdle) continue;
      ++grants[r.c->probe_scheduler().name_at(k)];
      g.release();
    }
  }
  EXPECT_GT(grants["eth0"], 0u);
  EXPECT_EQ(grants["wwan0"], 0u);
}

// The stream is what the input brings, at most the target: a 1 Mbit/s source under a 4 Mbit/s
// target over two 2 Mbit/s paths (the cost-tier lab test's set-up) fits either path with
// room to spare, so its FEC stays whole, no probe is granted, and a path that fails (eth0
// loses a fifth from 8 s) leaves the stream to the other. A source at the target does not
// fit: the FEC is scaled to nothing, probes are granted and every path is kept in use (as
// the 1 Mbit/s source was when the stream was counted at its target).
TEST(ControllerHealth, TheStreamIsCountedAtWhatTheInputBrings) {
  const struct {
    uint64_t chunk_every_us;  // 940-byte datagrams
    uint32_t fec_scale;
    bool probes;
    S eth0;
  } cases[] = {{1'880, 0, true, S::PotentiallyFailed},  // 4 Mbit/s
               {7'520, 1000, false, S::Probing}};       // 1 Mbit/s
  for (const auto& c : cases) {
    config::ClientConfig cfg;
    cfg.target_bitrate_bps = 4'000'000;
    cfg.congestion.enable_probe_bw = true;
    cfg.congestion.probe_bw_rest_s = 1.0;
    Rig r(cfg);
    r.add("eth0", "usb:1-01", kT0);
    r.add("wwan0", "usb:1-02", kT0);
    uint32_t seq = 0;
    uint64_t chunk_at = kT0;
    size_t grants = 0;
    for (uint64_t t = kT0; t < kT0 + 20 * kSec; t += 100'000) {
      for (; chunk_at <= t; chunk_at += c.chunk_every_us) r.c->dispatch_packet(chunk(seq++, 940), chunk_at);
      for (const char* n : {"eth0", "wwan0"}) {
        r.confirm(n, t);
        r.path(n).handle.pacing_bps->store(2'000'000);
        const double loss = n == std::string("eth0") && t >= kT0 + 8 * kSec ? 0.2 : 0.0;
        r.path(n).handle.stats->update([&](sender::PathStats& s) {
          s.srtt_ms = 40.0;
          s.loss = loss;
          s.window_counted = 20;
          s.window_lost = loss > 0.0 ? 4 : 0;
          s.fec_redundancy_pct = 10;
        });
        r.fillers(n);  // the copies dispatched
      }
      r.c->refresh_path_quality(t);
      r.c->expire_redistribution_grace(t);
      r.c->walk_path_health(t);
      r.c->tick_probe_scheduler(t);
      for (size_t k = 0; k < r.c->probe_scheduler().size(); ++k) {
        sender::ProbeGrant g = r.c->probe_scheduler().grant_at(k);
        grants += g.load() != sender::ProbeGrant::kIdle;
        g.release();
      }
    }
    EXPECT_EQ(r.c->fec_scale_permille(), c.fec_scale) << c.chunk_every_us;
    EXPECT_EQ(grants > 0, c.probes) << c.chunk_every_us;
    EXPECT_EQ(r.path("eth0").health, c.eth0) << c.chunk_every_us;
    EXPECT_EQ(r.path("wwan0").health, S::Active) << c.chunk_every_us;
  }
}


// The stream's first packets: two paths confirmed at their starting rate (10 Mbit/s, no
// Feedback that measured them yet) and a source at 10 Mbit/s whose first tenth of a second
// has come in. The paths carry it with its FEC: nothing is scaled away.
TEST(ControllerHealth, TheStreamsFirstPacketsKeepTheirFec) {
  config::ClientConfig cfg;
  cfg.target_bitrate_bps = 10'000'000;
  Rig r(cfg);
  for (const char* n : {"wlan0", "wwan0"}) {
    r.add(n, std::string("usb:1-0") + (n[1] == 'l' ? "1" : "2"), kT0);
    r.confirm(n, kT0);
    r.path(n).handle.pacing_bps->store(10'000'000);
    r.path(n).handle.stats->update([](sender::PathStats& s) { s.fec_redundancy_pct = 10; });
  }
  uint64_t t = kT0 + kSec;
  r.c->refresh_path_quality(t);
  EXPECT_EQ(r.c->fec_scale_permille(), 1000u);
  for (uint32_t i = 0; i < 10; ++i) r.c->dispatch_packet(chunk(i, 1104), t + i * 883);
  for (int k = 0; k < 20; ++k) {
    t += 10'000;
    r.c->refresh_path_quality(t);
    EXPECT_EQ(r.c->fec_scale_permille(), 1000u) << k;
  }
}

}  // namespace
}  // namespace corvane::controller
