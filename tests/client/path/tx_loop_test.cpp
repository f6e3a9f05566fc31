#include "client/path/tx_loop.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "common/auth/protection.hpp"
#include "common/byte_io.hpp"
#include "common/transport/clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_transport.hpp"

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

using namespace transport;

constexpr uint64_t kT0 = 10'000'000;
constexpr uint64_t kSessionId = 0xabcdef;

struct Wire {
  Header h;
  std::vector<uint8_t> bytes;
  std::span<const uint8_t> payload() const { return std::span(bytes).subspan(HEADER_LEN); }
};

TxPacket data(uint32_t seq, uint64_t enqueued_us = 0) {
  TxPacket p;
  p.seq = seq;
  p.payload = Bytes(std::vector<uint8_t>(100, uint8_t(seq)));
  p.enqueued_us = enqueued_us;
  return p;
}
TxPacket retx(uint32_t seq) {
  TxPacket p = data(seq);
  p.retransmit = 1;
  return p;
}
TxPacket filler() {
  TxPacket p = data(0);
  p.filler = 1;
  return p;
}

class TxLoopTest : public ::testing::Test {
 protected:
  TxLoopTest() {
    auto [ptx, prx] = channel::bounded<TxPacket>(kPacketChannelCapacity);
    auto [ftx, frx] = channel::bounded<FeedbackSample>(kFeedbackChannelCapacity);
    auto [ttx, trx] = channel::bounded<TimeSyncSample>(kTimeSyncChannelCapacity);
    auto [rtx, rrx] = channel::bounded<uint32_t>(kRetransmitChannelCapacity);
    packets_ = std::move(ptx);
    feedback_ = std::move(ftx);
    retransmit_ = std::move(rrx);
    a_.sender_id = 3;
    a_.iface = "lo";
    a_.transport = wire_;
    a_.server_addr = *SocketAddr::parse("127.0.0.1:6000");
    a_.handshake_body = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
    a_.session_id = kSessionId;
    a_.handshake = std::make_shared<HandshakeCells>();
    a_.congestion.max_pacing_rate_bps = 100'000'000;
    a_.initial_rate_bps = 100'000'000;
    a_.fec.enable_fec = false;
    a_.time_sync_rounds = 0;  // no time sync unless a test wants it
    a_.packets = std::move(prx);
    a_.feedback = std::move(frx);
    a_.time_sync = std::move(trx);
    a_.retransmit_tx = std::move(rtx);
    a_.stats = std::make_shared<SharedPathStats>("lo", 3);
    a_.pacing_bps = make_u64();
    a_.handshake_confirmed = make_flag();
    a_.fatal_send_errors = make_u32();
    a_.interface_removed = make_flag();
    a_.suppressed = make_flag();
    a_.interleaver_engage = make_flag();
    a_.clock_offset = make_clock_offset();
    a_.aead_counters = std::make_shared<AeadCounters>();
  }

  std::unique_ptr<TxLoop> start() {
    auto loop = std::make_unique<TxLoop>(a_, kT0);
    EXPECT_TRUE(loop->begin(kT0));
    return loop;
  }
  void queue(std::initializer_list<TxPacket> ps) {
    for (const auto& p : ps) ASSERT_EQ(packets_.try_send(p), channel::SendStatus::Ok);
  }
  // What went on the wire since the last call, without RTT pings and time-sync requests.
  std::vector<Wire> sent(bool keep_probes = false) {
    std::vector<Wire> out;
    for (auto& d : wire_->take()) {
      auto h = decode_header(d);
      if (!h) continue;
      if (!keep_probes && (h->packet_type == PacketType::ProbeRtt || h->packet_type == PacketType::TimeSync)) continue;
      out.push_back({*h, std::move(d)});
    }
    return out;
  }
  std::vector<uint32_t> requests() {
    std::vector<uint32_t> out;
    while (auto r = retransmit_.try_recv()) out.push_back(*r);
    return out;
  }

  std::shared_ptr<test::RecordingTransport> wire_ = std::make_shared<test::RecordingTransport>();
  TxLoopArgs a_;
  channel::Sender<TxPacket> packets_;
  channel::Sender<FeedbackSample> feedback_;
  channel::Receiver<uint32_t> retransmit_;
};

TEST_F(TxLoopTest, GateHoldsDataUntilConfirmationAndResendsTheHandshakeMeanwhile) {
  a_.psk = std::make_shared<const auth::PskKey>(std::vector<uint8_t>(32, 1));
  a_.handshake_retry_delay_s = 3;
  auto loop = start();
  queue({data(1), data(2)});
  EXPECT_EQ(loop->pass(kT0 + 1000).outcome, TxLoop::PassOutcome::Gated);
  EXPECT_EQ(loop->pass(kT0 + 499'999).outcome, TxLoop::PassOutcome::Gated);
  auto w = sent(true);
  ASSERT_EQ(w.size(), 1u);  // the Handshake and nothing else
  EXPECT_EQ(w[0].h.packet_type, PacketType::Control);
  // Resent after 0.5 s, 1 s, 2 s, then every 3 s (the configured cap), while unanswered.
  std::vector<uint64_t> resent_at;
  for (uint64_t t = kT0 + 500'000; t <= kT0 + 12'500'000; t += 100'000) {
    loop->pass(t);
    if (!sent(true).empty()) resent_at.push_back((t - kT0) / 100'000);
  }
  EXPECT_EQ(resent_at, (std::vector<uint64_t>{5, 15, 35, 65, 95, 125}));

  // An RttAck changes nothing; the server's acceptance ends the resends.
  a_.handshake->acked.store(true);
  loop->pass(kT0 + 20'000'000);
  EXPECT_TRUE(sent(true).empty());
  EXPECT_EQ(loop->pass(kT0 + 20'001'000).outcome, TxLoop::PassOutcome::Gated);
  a_.handshake_confirmed->store(true);
  EXPECT_EQ(loop->pass(kT0 + 20'002'000).outcome, TxLoop::PassOutcome::Sent);
  w = sent();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].h.packet_type, PacketType::Data);
  EXPECT_EQ(w[0].h.seq, 1u);

  // A Feedback (confirmation without an acknowledgement) ends them too; 0 turns them off.
  for (uint64_t cap : {7u, 0u}) {
    a_.handshake_retry_delay_s = cap;
    a_.handshake = std::make_shared<HandshakeCells>();
    a_.handshake_confirmed = make_flag();
    auto other = start();
    sent(true);
    other->pass(kT0 + 400'000);
    if (cap != 0) {
      other->pass(kT0 + 600'000);
      EXPECT_EQ(sent(true).size(), 1u);
      a_.handshake_confirmed->store(true);
    }
    for (uint64_t t = kT0 + 1'000'000; t < kT0 + 30'000'000; t += 500'000) other->pass(t);
    size_t handshakes = 0;
    for (const auto& x : sent(true)) handshakes += x.h.packet_type == PacketType::Control;
    EXPECT_EQ(handshakes, 0u) << cap;
  }
}

TEST(HandshakeRetry, DelayDoublesFromHalfASecondUpToTheCap) {
  const struct {
    uint32_t retries;
    uint64_t cap_s, want_us;
  } cases[] = {{0, 7, 500'000},   {1, 7, 1'000'000}, {2, 7, 2'000'000}, {3, 7, 4'000'000},
               {4, 7, 7'000'000}, {60, 7, 7'000'000}, {0, 1, 500'000},  {5, 1, 1'000'000},
               {63, UINT64_MAX, UINT64_MAX}};
  for (const auto& c : cases)
    EXPECT_EQ(handshake_retry_delay_us(c.retries, c.cap_s), c.want_us) << c.retries << " retries, cap " << c.cap_s;
}

TEST_F(TxLoopTest, WithoutKeyOrAssignmentDataLeavesInTheFirstPass) {
  auto loop = start();
  queue({data(1)});
  loop->pass(kT0 + 1000);
  const auto w = sent();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].h.packet_type, PacketType::Data);
}

TEST_F(TxLoopTest, RetransmissionsJumpTheQueueAndShareThePathCounter) {
  auto loop = start();
  sent();
  queue({data(1), data(2), retx(9), data(3)});
  loop->pass(kT0 + 1000);
  const auto w = sent();
  ASSERT_EQ(w.size(), 4u);
  const uint32_t want_seq[] = {9, 1, 2, 3};
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].h.seq, want_seq[i]);
    EXPECT_EQ(w[i].h.packet_type, i == 0 ? PacketType::Retransmit : PacketType::Data);
    EXPECT_EQ(w[i].h.flags & 0xff00, FLAG_PATH_SEQ | 0x0100);  // counter present, ECN byte 1
    EXPECT_EQ(bool(w[i].h.flags & FLAG_RETRANSMIT), i == 0);
    EXPECT_EQ(load_le16(w[i].payload().data()), i) << "one counter over Data and Retransmit";
  }

  a_.congestion.per_path_loss_client = false;
  a_.congestion.enable_ecn = false;
  auto plain = start();
  sent();
  queue({data(4)});
  plain->pass(kT0 + 1000);
  const auto p = sent();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].h.flags, 0);
  EXPECT_EQ(p[0].payload().size(), 100u);

  uint16_t flags = 0, counter = 65535;
  const Bytes out = prepend_path_counter(Bytes(std::vector<uint8_t>{7}), flags, counter, true);
  EXPECT_EQ(out.to_vector(), (std::vector<uint8_t>{0xff, 0xff, 7}));
  EXPECT_EQ(counter, 0);
}

TEST_F(TxLoopTest, BacklogLeavesInOrderOneBurstPerPass) {
  auto loop = start();
  sent();
  for (uint32_t s = 0; s < 100; ++s) queue({data(s)});
  uint32_t next = 0;
  for (uint64_t t = kT0 + 1000; next < 100; t += 1000) {
    const size_t before = packets_.len() + loop->queued();
    loop->pass(t);
    const auto w = sent();
    ASSERT_FALSE(w.empty());
    for (const auto& x : w) ASSERT_EQ(x.h.seq, next++);
    EXPECT_EQ(before - packets_.len() - loop->queued(), w.size()) << "the queues give up only what leaves";
  }
}

TEST_F(TxLoopTest, IdleOnceAllHasLeftAndAnIdlePathWaitsForItsNextPacket) {
  auto loop = start();
  sent();
  for (uint32_t s = 0; s < 40; ++s) queue({data(s)});
  uint64_t t = kT0 + 1000;
  EXPECT_FALSE(loop->pass(t).idle) << "a backlog keeps the path pacing";
  size_t left = 40 - sent().size();
  for (; left > 0; left -= sent().size()) {
    t += 100'000;  // a full bucket each pass
    const auto r = loop->pass(t);
    EXPECT_EQ(r.idle, loop->queued() == 0 && packets_.len() == 0);
  }
  EXPECT_TRUE(loop->pass(t += 1000).idle);

  loop->wait_for_work(now_us() + 1000);  // nothing comes: back at the deadline with nothing
  EXPECT_EQ(loop->queued(), 0u);
  queue({data(40)});
  loop->wait_for_work(now_us() + 60'000'000);  // a packet is there: no wait
  EXPECT_EQ(loop->queued(), 1u);
  EXPECT_TRUE(loop->pass(t += 1000).idle);
  const auto w = sent();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].h.seq, 40u);

  packets_.reset();  // the controller stops the path: the wait ends, the next pass sees it
  loop->wait_for_work(std::nullopt);
  EXPECT_EQ(loop->pass(t += 1000).outcome, TxLoop::PassOutcome::ChannelClosed);
}

TEST_F(TxLoopTest, AnIdlePathWaitsForAFeedbackAndTellsTheDispatchLoopInThatPass) {
  // The channels ring the path's one waker (as the path's start sets them up): a Feedback
  // ends the wait of an idle path, and the pass that takes it rings the dispatch loop.
  auto tx_wake = std::make_shared<channel::Waker>();
  a_.packets.wake_on_send(tx_wake);
  a_.feedback.wake_on_send(tx_wake);
  auto controller = std::make_shared<channel::Waker>();
  a_.controller_wake = controller;
  a_.pacing_bps->store(a_.initial_rate_bps);
  auto loop = start();
  uint64_t t = kT0 + 1000;
  EXPECT_TRUE(loop->pass(t).idle);
  controller->take();
  loop->wait_for_work(now_us() + 1000);  // nothing comes
  FeedbackSample fb;
  fb.recv_rate_pps = 321;
  ASSERT_EQ(feedback_.try_send(fb), channel::SendStatus::Ok);
  loop->wait_for_work(std::nullopt);  // returns for the Feedback: no time limit here
  EXPECT_TRUE(loop->pass(t += 1000).idle);
  EXPECT_EQ(a_.stats->snapshot().recv_rate_pps, 321u);
  EXPECT_TRUE(controller->take());
}

// The window's loss adds up the Feedbacks until they counted enough packets; a Feedback
// taken while the path set changes starts it over.
TEST_F(TxLoopTest, TheWindowLossAddsUpFeedbacksAndStartsOverWhenThePathSetChanges) {
  auto loop = start();
  uint64_t t = kT0 + 1000;
  const auto feed = [&](uint32_t received, uint32_t lost) {
    FeedbackSample fb;
    fb.received = received;
    fb.lost = lost;
    ASSERT_EQ(feedback_.try_send(fb), channel::SendStatus::Ok);
    loop->pass(t += 50'000);
  };
  const auto window = [&] {
    const PathStats s = a_.stats->snapshot();
    return std::pair{s.window_counted, s.window_lost};
  };
  feed(8, 2);
  EXPECT_EQ(window(), std::pair(uint64_t{10}, uint64_t{2}));  // too few to count as measured
  feed(9, 1);
  EXPECT_EQ(window(), std::pair(uint64_t{20}, uint64_t{3}));
  a_.suppressed->store(true);
  feed(5, 5);
  EXPECT_EQ(window(), std::pair(uint64_t{0}, uint64_t{0}));
}

TEST(TxIdleWait, EndsAtTheEarliestDutyButNoSoonerThanTheShortestWait) {
  constexpr uint64_t kNow = 1'000'000, kMinWait = kIdleMinWaitUs;
  const struct {
    const char* what;
    TxDutyTimes d;
    std::optional<uint64_t> until;
  } cases[] = {
      {"no duty: only input ends the wait", {}, std::nullopt},
      {"the ping", {.rtt_ping_us = kNow + 50'000}, kNow + 50'000},
      {"the earliest of all",
       {.rtt_ping_us = kNow + 50'000, .time_sync_us = kNow + 40'000, .handshake_resend_us = kNow + 30'000,
        .probe_end_us = kNow + 20'000, .retx_rate_us = kNow + 10'000},
       kNow + 10'000},
      {"a probe that ends first", {.rtt_ping_us = kNow + 50'000, .probe_end_us = kNow + 7'000}, kNow + 7'000},
      {"a duty already due: the shortest wait, no spin", {.rtt_ping_us = kNow + 50'000, .time_sync_us = 0},
       kNow + kMinWait},
      {"a duty due within the shortest wait", {.handshake_resend_us = kNow + 100}, kNow + kMinWait},
      {"saturated instants stay at the end of time", {.rtt_ping_us = UINT64_MAX}, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_wait_until_us(kNow, kMinWait, c.d), c.until) << c.what;
  EXPECT_EQ(idle_wait_until_us(UINT64_MAX - 10, kMinWait, {.rtt_ping_us = 0}), UINT64_MAX);
}

TEST_F(TxLoopTest, AnIdlePathWakesOnlyWhenADutyOfItsOwnIsDueAndDoesItThen) {
  // No packets: the path sleeps from one announced instant to the next. A pass a
  // microsecond before one sends nothing; the pass at it sends its ping or its Handshake.
  a_.handshake_retry_delay_s = 2;  // resent 0.5 s, then 1.5 s after the first
  a_.congestion.rtt_ping_interval_ms = 50;
  auto loop = start();
  uint64_t t = kT0 + 25'000;  // pings 25 ms off the Handshake's instants
  auto r = loop->pass(t);
  ASSERT_TRUE(r.idle);
  sent(true);
  size_t wakes = 0, pings = 0, handshakes = 0;
  while (t < kT0 + 1'800'000) {  // short of the empty time-sync cycle's end at 1.9 s
    const uint64_t min_wait = std::max(kIdleMinWaitUs, r.pause.sleep_us);
    const auto until = idle_wait_until_us(t, min_wait, loop->duty_times());
    ASSERT_TRUE(until);
    ASSERT_GT(*until, t + min_wait) << "an idle path's duties are tens of ms apart";
    loop->pass(*until - 1);
    EXPECT_TRUE(sent(true).empty()) << "nothing is due before the announced instant " << *until;
    r = loop->pass(t = *until);
    ++wakes;
    const auto w = sent(true);
    EXPECT_FALSE(w.empty()) << "a wake-up with nothing to do at " << t;
    for (const auto& x : w) {
      pings += x.h.packet_type == PacketType::ProbeRtt;
      handshakes += x.h.packet_type == PacketType::Control;
    }
  }
  EXPECT_EQ(handshakes, 2u);  // at 0.5 s and 1.5 s
  EXPECT_EQ(pings, 36u);      // every 50 ms after the first pass's
  EXPECT_EQ(wakes, 38u);
}

TEST_F(TxLoopTest, ARunQueuedWithOneWakeLeavesWithinTheBucketAndTheRate) {
  // The controller queues a run of copies quietly and wakes the idle path once. The path
  // takes the whole run in one pass but sends no more than the bucket allows: at most a
  // burst of 15 after a long idle time, then one unit per pause at the pacing rate.
  a_.initial_rate_bps = 10'000'000;  // one 1104-byte unit every 883 us
  a_.handshake_retry_delay_s = 0;     // only the run on the wire
  auto loop = start();
  sent();
  uint64_t t = kT0 + 1000;
  EXPECT_TRUE(loop->pass(t).idle);
  for (uint32_t s = 0; s < 40; ++s) ASSERT_EQ(packets_.try_send_quiet(data(s)), channel::SendStatus::Ok);
  packets_.wake();
  loop->wait_for_work(now_us() + 60'000'000);  // the run is there: no wait

  t += 1'000'000;  // idle for a second: the bucket is full
  auto r = loop->pass(t);
  EXPECT_FALSE(r.idle);
  EXPECT_EQ(sent().size(), PACER_BURST_PACKETS) << "a burst never exceeds the bucket";
  EXPECT_EQ(packets_.len(), 0u) << "the pass took the whole run into its queue";
  const uint64_t pause_us = r.pause.sleep_us;
  EXPECT_EQ(pause_us, 883u);
  uint32_t total = PACER_BURST_PACKETS, next = PACER_BURST_PACKETS;
  const uint64_t start_us = t;
  for (int i = 0; i < 10; ++i) {
    r = loop->pass(t += pause_us);
    const auto w = sent();
    EXPECT_EQ(w.size(), 1u) << "one unit per pause at the pacing rate, pass " << i;
    for (const auto& x : w) EXPECT_EQ(x.h.seq, next++);
    total += uint32_t(w.size());
  }
  // Over the whole run: the bucket plus what the rate earned since.
  EXPECT_LE(total, PACER_BURST_PACKETS + (t - start_us) * 10'000'000 / 8'832'000'000ULL + 1);
  while (!r.idle) {
    r = loop->pass(t += pause_us);
    const auto w = sent();
    EXPECT_LE(w.size(), 1u);
    for (const auto& x : w) EXPECT_EQ(x.h.seq, next++);
  }
  EXPECT_EQ(next, 40u) << "nothing of the run is lost";
}

TEST_F(TxLoopTest, FillersGoAsDummyAndNeverFeedTheFec) {
  a_.fec.enable_fec = true;
  a_.fec.adaptive_fec = false;
  a_.fec.fec_redundancy_pct = 50;  // a repair every two data packets
  auto loop = start();
  sent();
  for (int i = 0; i < 10; ++i) queue({filler()});
  loop->pass(kT0 + 1000);
  auto w = sent();
  ASSERT_EQ(w.size(), 10u);
  for (const auto& x : w) {
    EXPECT_EQ(x.h.packet_type, PacketType::Dummy);
    EXPECT_EQ(x.h.flags, 0);
  }
  queue({data(1), data(2), data(3), data(4)});
  loop->pass(kT0 + 2000);
  loop->pass(kT0 + 3000);
  w = sent();
  size_t repairs = 0;
  for (const auto& x : w) repairs += x.h.packet_type == PacketType::FecSwV2;
  EXPECT_GE(repairs, 1u) << "the FEC is on for data";
}

TEST_F(TxLoopTest, DataBehindRetransmissionsIsStillProtected) {
  // A burst of 11 lets 6 retransmissions out in phase 1; phase 1 then stops, and the data
  // behind them must reach the FEC encoder like any other data.
  a_.fec.enable_fec = true;
  a_.fec.adaptive_fec = false;
  a_.fec.fec_redundancy_pct = 50;
  auto loop = start();
  sent();
  for (uint32_t s = 100; s < 108; ++s) queue({retx(s)});
  for (uint32_t s = 1; s <= 6; ++s) queue({data(s)});
  size_t retransmits = 0, data_sent = 0, repairs = 0;
  for (uint64_t t = kT0 + 1000; t <= kT0 + 5000; t += 1000) {
    loop->pass(t);
    for (const auto& x : sent()) {
      retransmits += x.h.packet_type == PacketType::Retransmit;
      data_sent += x.h.packet_type == PacketType::Data;
      repairs += x.h.packet_type == PacketType::FecSwV2;
    }
  }
  EXPECT_EQ(retransmits, 8u);
  EXPECT_EQ(data_sent, 6u);
  EXPECT_EQ(repairs, 3u) << "every data packet fed the encoder";
}

TEST_F(TxLoopTest, TimestampsAreZeroUntilTheClockOffsetIsKnown) {
  auto loop = start();
  sent();
  queue({data(1, 5000), filler()});
  loop->pass(kT0 + 1000);
  a_.clock_offset->store(-1000);
  queue({data(2, 5000), retx(3)});
  loop->pass(kT0 + 2000);
  const auto w = sent(true);
  std::vector<std::pair<PacketType, uint64_t>> got;
  for (const auto& x : w) got.emplace_back(x.h.packet_type, x.h.timestamp_us);
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], std::make_pair(PacketType::Dummy, uint64_t(0)));
  EXPECT_EQ(got[1], std::make_pair(PacketType::Data, uint64_t(0)));
  EXPECT_EQ(got[2].first, PacketType::ProbeRtt);
  EXPECT_EQ(got[2].second, kT0 + 1000) << "pings carry the local clock";
  EXPECT_EQ(got[3], std::make_pair(PacketType::Retransmit, uint64_t(0) - 1000));  // enqueued 0 + offset
  EXPECT_EQ(got[4], std::make_pair(PacketType::Data, uint64_t(4000)));
}

TEST_F(TxLoopTest, AssignedIdIsAdoptedUntilAckedWithKeysForIt) {
  const auto psk = std::make_shared<const auth::PskKey>(std::vector<uint8_t>(32, 5));
  a_.psk = psk;
  a_.id_assign = true;
  auto loop = start();
  sent();
  // Confirmed by feedback while the Ack is still missing: data leaves under the provisional id.
  a_.handshake_confirmed->store(true);
  queue({data(1)});
  loop->pass(kT0 + 1000);
  auto w = sent();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].h.sender_id, 3);
  EXPECT_TRUE(auth::verify_mac(auth::derive_data_mac_key(*psk, kSessionId, 3), w[0].bytes));

  a_.handshake->assigned_sender_id.store(9);
  a_.handshake->acked.store(true);
  queue({data(2)});
  loop->pass(kT0 + 2000);
  w = sent();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].h.sender_id, 9);
  EXPECT_TRUE(auth::verify_mac(auth::derive_data_mac_key(*psk, kSessionId, 9), w[0].bytes));
  EXPECT_EQ(a_.stats->snapshot().sender_id, 9);
  EXPECT_EQ(loop->sender_id(), 9);
}

TEST_F(TxLoopTest, AeadCountersContinueAcrossPathsOfOneSenderId) {
  a_.psk = std::make_shared<const auth::PskKey>(std::vector<uint8_t>(32, 5));
  a_.aead = true;
  a_.handshake_confirmed->store(true);
  std::vector<uint64_t> counters;
  for (int path = 0; path < 2; ++path) {
    auto loop = start();
    sent();
    queue({data(1), data(2)});
    loop->pass(kT0 + 1000);
    for (const auto& x : sent()) {
      EXPECT_TRUE(x.h.flags & FLAG_ENCRYPTED);
      counters.push_back(*auth::sealed_counter(x.bytes));
    }
  }
  EXPECT_EQ(counters, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST_F(TxLoopTest, FailedSendsAreCountedAndAskedBackForRetransmission) {
  auto loop = start();
  wire_->fail_with(TransportError::io(EPIPE));
  queue({data(1), retx(2), data(3)});
  loop->pass(kT0 + 1000);
  EXPECT_EQ(loop->send_errors().other, 3u);
  auto got = requests();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3}));
  wire_->fail_with(TransportError::io(ENETUNREACH));
  queue({data(4)});
  loop->pass(kT0 + 2000);
  EXPECT_EQ(a_.fatal_send_errors->load(), 1u);
  EXPECT_EQ(a_.stats->snapshot().send_err_fatal, 1u);
  EXPECT_EQ(a_.stats->snapshot().send_err_other, 3u);
  EXPECT_EQ(requests(), std::vector<uint32_t>{4});
  EXPECT_EQ(loop->packets_sent(), 0u);
}

TEST_F(TxLoopTest, FeedbackFeedsStatisticsAndRttSamplesLeaveTheServersFiguresAlone) {
  auto loop = start();
  queue({data(1), data(2), data(3)});
  loop->pass(kT0 + 1000);
  FeedbackSample fb;
  fb.recv_rate_pps = 500;
  fb.jitter_us = 70;
  fb.lost = 1;
  fb.delivered = 1;
  ASSERT_EQ(feedback_.try_send(fb), channel::SendStatus::Ok);
  FeedbackSample rtt;
  rtt.rtt_ms = 12.0;
  ASSERT_EQ(feedback_.try_send(rtt), channel::SendStatus::Ok);
  loop->pass(kT0 + 2000);
  loop->pass(kT0 + 3000);  // the controller's figures are published after the next burst
  const PathStats st = a_.stats->snapshot();
  EXPECT_EQ(st.recv_rate_pps, 500u);
  EXPECT_EQ(st.peak_recv_rate_pps, 500u);
  EXPECT_EQ(st.jitter_us, 70u);
  EXPECT_EQ(st.lost, 1u);
  EXPECT_EQ(st.outstanding, 1u);  // 3 sent, 1 delivered, 1 lost
  EXPECT_DOUBLE_EQ(st.srtt_ms, 12.0);
  EXPECT_EQ(st.packets_sent, 3u);
  EXPECT_FALSE(st.cc_state.empty());
}

// Data that waited longer than the jitter buffer would reach the server after its release
// point: the loop drops it (and a resend likewise) instead of sending it ahead of the fresh
// packets, counts it in the path's statistics and says so at most every 5 s. Repairs and
// fillers are never dropped for age.
TEST_F(TxLoopTest, DataOlderThanTheJitterBufferIsDroppedBeforeSending) {
  a_.jitter_buffer_ms = 300;
  a_.handshake->acked.store(true);  // no Handshake resends among the packets
  auto loop = start();
  sent();
  const uint64_t t = kT0 + 10'000'000;
  const auto aged = [](TxPacket p, uint64_t at) {
    p.enqueued_us = at;
    return p;
  };
  // A resend is as old as its data: queued again just now, it is late when its chunk was
  // taken in longer than the buffer ago.
  TxPacket stale_retx = retx(7);
  stale_retx.enqueued_us = t;
  stale_retx.taken_in_us = t - 300'001;
  TxPacket retx_in_time = retx(8);
  retx_in_time.enqueued_us = t;
  retx_in_time.taken_in_us = t - 300'000;
  TxPacket old_filler = filler();
  old_filler.enqueued_us = t - 5'000'000;
  queue({aged(data(1), t - 300'001), aged(data(2), t - 300'000), stale_retx, old_filler, aged(data(3), t - 10),
         retx_in_time});
  test::log_capture().start();
  loop->pass(t);
  std::vector<uint32_t> seqs;
  for (const auto& w : sent()) seqs.push_back(w.h.packet_type == PacketType::Dummy ? 0 : w.h.seq);
  // The resend in time and the filler, then the data still in time.
  EXPECT_EQ(seqs, (std::vector<uint32_t>{8, 0, 2, 3}));
  EXPECT_EQ(loop->late_dropped(), 2u);
  loop->pass(t + 1000);
  EXPECT_EQ(a_.stats->snapshot().late_dropped, 2u);
  // More drops within 5 s are counted but not said; the next report carries them.
  queue({aged(data(4), t), aged(data(5), t)});
  loop->pass(t + 4'000'000);
  EXPECT_TRUE(sent().empty());
  loop->pass(t + 4'999'999);
  loop->pass(t + 5'000'000);
  const std::vector<std::string> logs = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logs, "Late data dropped before sending"), 2u);
  EXPECT_EQ(loop->late_dropped(), 4u);
  // No jitter buffer known: nothing is too late.
  a_.jitter_buffer_ms = 0;
  auto unbounded = start();
  sent();
  queue({aged(data(9), 0)});
  unbounded->pass(t);
  EXPECT_EQ(sent().size(), 1u);
}

// The congestion controller judges whether the path used its rate in pacing units: a path
// sending 940-byte datagrams as fast as its rate allows is filled (in bytes it would show
// 85 % of its rate and never grow); one with nothing to send is not.
TEST_F(TxLoopTest, APathSendingAllItsRateAllowsIsNotApplicationLimited) {
  a_.initial_rate_bps = 20'000'000;
  a_.congestion.max_pacing_rate_bps = 100'000'000;
  for (const bool backlog : {false, true}) {
    auto loop = start();
    for (uint32_t seq = 0; backlog && seq < 1000; ++seq) {
      TxPacket p;
      p.seq = seq;
      p.payload = Bytes(std::vector<uint8_t>(940, 1));
      p.enqueued_us = kT0;
      ASSERT_EQ(packets_.try_send(p), channel::SendStatus::Ok);
    }
    for (uint64_t ms = 1; ms <= 200; ++ms) loop->pass(kT0 + ms * 1000);
    sent();
    FeedbackSample fb;
    fb.recv_rate_pps = 2000;
    ASSERT_EQ(feedback_.try_send(fb), channel::SendStatus::Ok);
    loop->pass(kT0 + 201'000);
    EXPECT_EQ(loop->cc().app_limited(), !backlog);
    EXPECT_GE(double(loop->cc().paced_send_bps()), backlog ? 0.9 * 20e6 : 0.0);
  }
}

TEST_F(TxLoopTest, RingsTheDispatchLoopAfterAPassThatChangedWhatItReads) {
  // The dispatch loop reads the path's statistics and rate between its timed duties only
  // when rung: after the publish that follows a Feedback (in the same pass: the receive loop
  // leaves that ring to this one), after a new rate, after an adopted sender_id. Sending data or taking an RTT sample alone changes nothing it reads.
  auto wake = std::make_shared<channel::Waker>();
  a_.controller_wake = wake;
  a_.pacing_bps->store(a_.initial_rate_bps);
  a_.psk = std::make_shared<const auth::PskKey>(std::vector<uint8_t>(32, 5));
  a_.id_assign = true;
  a_.handshake_confirmed->store(true);
  auto loop = start();
  uint64_t t = kT0;
  FeedbackSample rtt;
  rtt.rtt_ms = 12.0;
  FeedbackSample fb;  // from a Feedback packet: no RTT of its own
  fb.recv_rate_pps = 500;
  fb.delivered = 1;
  const struct {
    const char* what;
    std::function<void()> before;
    bool rings;
  } steps[] = {
      {"data only", [&] { queue({data(1), data(2)}); }, false},
      {"an RTT sample", [&] { ASSERT_EQ(feedback_.try_send(rtt), channel::SendStatus::Ok); }, false},
      {"the pass after it", [] {}, false},
      {"a Feedback, published in the pass that takes it",
       [&] { ASSERT_EQ(feedback_.try_send(fb), channel::SendStatus::Ok); }, true},
      {"nothing new", [] {}, false},
      {"a new rate", [&] { a_.pacing_bps->store(1); }, true},
      {"an adopted sender_id", [&] { a_.handshake->assigned_sender_id.store(9); }, true},
  };
  for (const auto& s : steps) {
    s.before();
    loop->pass(t += 1000);
    EXPECT_EQ(wake->take(), s.rings) << s.what;
  }
  EXPECT_EQ(a_.stats->snapshot().sender_id, 9);
}

TEST_F(TxLoopTest, ABurstLeavesInOneRunAndAFailureInsideItCostsOnlyThatPacket) {
  auto loop = start();
  sent();
  (void)wire_->take_runs();
  queue({data(1), data(2), data(3), data(4), data(5)});
  wire_->fail_one(2, TransportError::io(EPIPE));  // the third datagram of the burst
  loop->pass(kT0 + 1000);
  std::vector<size_t> runs = wire_->take_runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), 5u) << "the burst leaves in one call";
  std::vector<uint32_t> seqs;
  for (const auto& w : sent())
    if (w.h.packet_type == PacketType::Data) seqs.push_back(w.h.seq);
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 4, 5}));  // wire order kept, only 3 lost
  EXPECT_EQ(loop->packets_sent(), 4u);
  EXPECT_EQ(loop->send_errors().other, 1u);
  EXPECT_EQ(requests(), std::vector<uint32_t>{3});  // asked back, as a failed send always is
  EXPECT_EQ(a_.stats->snapshot().packets_sent, 4u);
}

TEST_F(TxLoopTest, AFailedRetransmissionLeavesItsShareOfTheBurstToTheNext) {
  // 1104 bytes a millisecond: a pass 4 ms after the start may send 4 packets.
  a_.initial_rate_bps = 8'832'000;
  auto loop = start();
  sent();
  queue({data(1), data(2), data(3), data(4), data(5), data(6), data(7), data(8), data(9), data(10)});
  queue({retx(40)});
  wire_->fail_one(0, TransportError::io(EPIPE));  // the retransmission, first of the burst
  loop->pass(kT0 + 4000);
  std::vector<Wire> w = sent();
  ASSERT_EQ(w.size(), 3u);  // its slot in this burst is spent, as a sent packet's would be
  EXPECT_EQ(loop->retransmits(), 0u);
  EXPECT_EQ(requests(), std::vector<uint32_t>{40});
  // ... but not paid for: the next burst, 4 ms on, may send one more than the 4 it adds.
  loop->pass(kT0 + 8000);
  w = sent();
  EXPECT_EQ(w.size(), 5u);
  EXPECT_EQ(loop->packets_sent(), 8u);
}

// The server stops hearing the path: its Feedback reports nothing received. The latest
// receive rate must fall to 0 under the peak, or the controller's zero-receive check never
// sees a dead uplink.
TEST_F(TxLoopTest, FeedbackOfNothingReceivedKeepsThePeakAndZeroesTheLatest) {
  auto loop = start();
  queue({data(1), data(2)});
  loop->pass(kT0 + 1000);
  FeedbackSample fb;
  fb.recv_rate_pps = 500;
  fb.jitter_us = 70;
  ASSERT_EQ(feedback_.try_send(fb), channel::SendStatus::Ok);
  loop->pass(kT0 + 2000);
  FeedbackSample none;  // a Feedback packet with every counter 0
  ASSERT_EQ(feedback_.try_send(none), channel::SendStatus::Ok);
  FeedbackSample rtt;
  rtt.rtt_ms = 12.0;
  ASSERT_EQ(feedback_.try_send(rtt), channel::SendStatus::Ok);
  queue({data(3)});
  loop->pass(kT0 + 3000);
  loop->pass(kT0 + 4000);
  const PathStats st = a_.stats->snapshot();
  EXPECT_EQ(st.recv_rate_pps, 0u);
  EXPECT_EQ(st.peak_recv_rate_pps, 500u);
  EXPECT_EQ(st.jitter_us, 0u);
}

// The loss the path health reads is that of the latest Feedback, also of one that moves no
// rate. A path out of the adaptive share (Probing) sends only fillers, which the server
// counts in no loss figure: its Feedbacks read 0 lost of 0. Held from an earlier Feedback
// instead, the loss of the interval that took the path out of use stayed its figure while it
// carried nothing, so it never evaluated good again and was demoted after its link had long
// recovered (or, when that interval happened to lose nothing, promoted while still losing).
TEST_F(TxLoopTest, PublishedLossIsTheLatestFeedbacksAlsoWhenThePathCarriedNoData) {
  auto loop = start();
  queue({data(1), data(2), data(3)});
  loop->pass(kT0 + 1000);
  const struct {
    const char* interval;
    uint32_t recv_rate_pps;
    uint32_t lost;
    double loss_ratio;
  } feedbacks[] = {
      {"data, a third of it lost", 10, 1, 1.0 / 3.0},
      {"no data: fillers only", 0, 0, 0.0},
      {"data, a third of it lost", 10, 1, 1.0 / 3.0},
      {"data, all of it lost", 0, 3, 1.0},
  };
  uint64_t now = kT0 + 2000;
  for (const auto& f : feedbacks) {
    FeedbackSample fb;
    fb.recv_rate_pps = f.recv_rate_pps;
    fb.lost = f.lost;
    fb.loss_ratio = f.loss_ratio;
    ASSERT_EQ(feedback_.try_send(fb), channel::SendStatus::Ok);
    loop->pass(now);
    now += 200'000;
    EXPECT_DOUBLE_EQ(a_.stats->snapshot().loss, f.loss_ratio) << f.interval;
  }
}

TEST(TxDrainWait, AddsTheStreamsLeadToTheJitterBufferAndItsQuarter) {
  const struct {
    uint64_t bytes, target_bps, actual_ms, jb_ms, extra, total;
  } cases[] = {
      {1'000'000, 0, 100, 2000, 0, 2500},            // no target: no lead
      {1'000'000, 1'000'000, 10'000, 2000, 0, 2500},  // 8 s of stream sent in 10 s
      {1'000'000, 1'000'000, 5'000, 2000, 3000, 5500},  // 8 s of stream sent in 5 s
      {UINT64_MAX, 1, 0, UINT64_MAX, UINT64_MAX, UINT64_MAX},  // saturates
  };
  for (const auto& c : cases) {
    const DrainWait w = drain_wait(c.bytes, c.target_bps, c.actual_ms, c.jb_ms);
    EXPECT_EQ(w.extra_wait_ms, c.extra);
    EXPECT_EQ(w.total_wait_ms, c.total);
  }
}

TEST_F(TxLoopTest, StopDrainsThenWaitsAndEndsTheSession) {
  a_.jitter_buffer_ms = 80;  // wait 100 ms
  auto loop = start();
  sent();
  queue({data(1), retx(2), filler()});
  packets_.reset();
  EXPECT_EQ(loop->pass(kT0 + 1000).outcome, TxLoop::PassOutcome::ChannelClosed);
  ASSERT_TRUE(loop->drain(kT0 + 2000));
  EXPECT_EQ(sent().size(), 3u);
  const uint64_t t = now_us();
  loop->finish();
  EXPECT_GE(now_us() - t, 100'000u);
  const auto w = sent();
  ASSERT_EQ(w.size(), 3u);
  for (const auto& x : w) {
    EXPECT_EQ(x.h.packet_type, PacketType::Control);
    EXPECT_EQ(x.payload()[0], uint8_t(ControlKind::SessionEnd));
  }
}

// The last partial block's repairs: relayed while the dispatch loop relays, sent on the
// path itself once it has stopped relaying (the session's end), never into a dead channel.
TEST_F(TxLoopTest, DrainSendsTheLastBlocksRepairsItselfOnceNobodyRelays) {
  a_.fec.enable_fec = true;
  a_.fec.adaptive_fec = false;
  a_.fec.fec_mode = "block";
  a_.fec.fec_block_size = 4;
  a_.fec.fec_redundancy_pct = 50;
  for (const bool relaying : {true, false}) {
    SCOPED_TRACE(relaying ? "relaying" : "not relaying");
    auto [ctx, crx] = channel::bounded<CrossPathRepair>(8);
    a_.cross_path_tx = std::move(ctx);
    if (!relaying) crx.reset();
    auto [ptx, prx] = channel::bounded<TxPacket>(kPacketChannelCapacity);
    packets_ = std::move(ptx);
    a_.packets = std::move(prx);
    auto loop = start();
    sent();
    queue({data(1), data(2), data(3)});
    packets_.reset();
    EXPECT_EQ(loop->pass(kT0 + 1000).outcome, TxLoop::PassOutcome::ChannelClosed);
    ASSERT_TRUE(loop->drain(kT0 + 2000));
    size_t on_wire = 0;
    for (const auto& x : sent()) on_wire += x.h.packet_type == PacketType::Fec;
    if (relaying) {
      EXPECT_EQ(crx.len(), 1u) << "one block's repairs";
      EXPECT_EQ(on_wire, 0u);
    } else {
      EXPECT_GT(on_wire, 0u);
    }
    EXPECT_EQ(loop->fec_packets_sent(), on_wire);
  }
}

TEST_F(TxLoopTest, DrainAfterInterfaceRemovalSendsTheQueueButNoSessionEnd) {
  a_.jitter_buffer_ms = 60'000;
  a_.psk = std::make_shared<const auth::PskKey>(std::vector<uint8_t>(32, 5));  // gated: all stays queued
  auto loop = start();
  sent();
  queue({data(1), retx(2), filler()});
  EXPECT_EQ(loop->pass(kT0 + 1000).outcome, TxLoop::PassOutcome::Gated);
  packets_.reset();
  a_.interface_removed->store(true);
  EXPECT_FALSE(loop->drain(kT0 + 2000));
  const auto w = sent();
  std::vector<PacketType> types;
  for (const auto& x : w) types.push_back(x.h.packet_type);
  EXPECT_EQ(types, (std::vector<PacketType>{PacketType::Retransmit, PacketType::Data, PacketType::Dummy}));
  EXPECT_EQ(loop->packets_sent(), 1u);
  EXPECT_EQ(loop->retransmits(), 1u);
}

}  // namespace
}  // namespace corvane::sender
