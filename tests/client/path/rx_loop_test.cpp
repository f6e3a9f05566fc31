#include "client/path/rx_loop.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"
#include "common/transport/udp_transport.hpp"

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

using namespace transport;

class RxLoopTest : public ::testing::Test {
 protected:
  RxLoopTest() {
    auto [ftx, frx] = channel::bounded<FeedbackSample>(kFeedbackChannelCapacity);
    auto [ttx, trx] = channel::bounded<TimeSyncSample>(kTimeSyncChannelCapacity);
    auto [rtx, rrx] = channel::bounded<uint32_t>(20000);
    feedback_ = std::move(frx);
    time_sync_ = std::move(trx);
    retransmit_ = std::move(rrx);
    args_.sender_id = 2;
    args_.transport = *UdpTransport::bind(*SocketAddr::parse("127.0.0.1:0"));
    args_.server_addr = server_;
    args_.stop = make_flag();
    args_.handshake_confirmed = make_flag();
    args_.last_reply_us = make_u64();
    args_.last_answer_us = make_u64();
    args_.time_sync_requests = std::make_shared<TimeSyncRequests>();
    args_.handshake = std::make_shared<HandshakeCells>();
    args_.stats = std::make_shared<SharedPathStats>("lo", 2);
    args_.feedback_tx = std::move(ftx);
    args_.time_sync_tx = std::move(ttx);
    args_.retransmit_tx = std::move(rtx);
    args_.congestion_states = std::make_shared<CongestionStateMap>();
  }

  void deliver(RxLoop& rx, PacketType t, std::vector<uint8_t> payload, uint8_t sender_id = 0,
               const SocketAddr* from = nullptr, uint64_t header_ts = 0, uint32_t seq = 0) {
    Packet p;
    p.packet_type = t;
    p.seq = seq;
    p.timestamp_us = header_ts;
    p.sender_id = sender_id;
    p.payload = Bytes(std::move(payload));
    rx.handle_datagram(encode_packet(p), from ? *from : server_, now_);
  }
  std::vector<uint32_t> requests() {
    std::vector<uint32_t> out;
    while (auto r = retransmit_.try_recv()) out.push_back(*r);
    return out;
  }

  SocketAddr server_ = *SocketAddr::parse("127.0.0.1:6000");
  uint64_t now_ = 5'000'000;
  RxLoopArgs args_;
  channel::Receiver<FeedbackSample> feedback_;
  channel::Receiver<TimeSyncSample> time_sync_;
  channel::Receiver<uint32_t> retransmit_;
};

TEST_F(RxLoopTest, DropsWhatIsNotAWellFormedServerPacket) {
  RxLoop rx(args_);
  const auto fb = encode_feedback({});
  const SocketAddr other_port = *SocketAddr::parse("127.0.0.1:6001");
  deliver(rx, PacketType::Feedback, fb, 0, &other_port);
  Packet p;
  p.packet_type = PacketType::Feedback;
  p.payload = Bytes(fb);
  auto wire = encode_packet(p);
  rx.handle_datagram(std::span(wire).first(17), server_, now_);
  wire[0] = 1;  // version
  rx.handle_datagram(wire, server_, now_);
  wire[0] = 2;
  wire[1] = 0x03;  // no such type
  rx.handle_datagram(wire, server_, now_);
  EXPECT_FALSE(args_.handshake_confirmed->load());
  EXPECT_EQ(args_.last_reply_us->load(), 0u);
}

TEST_F(RxLoopTest, FeedbackConfirmsThenSamplesAndRequests) {
  RxLoop rx(args_);
  deliver(rx, PacketType::Feedback, std::vector<uint8_t>(20, 0));
  EXPECT_TRUE(args_.handshake_confirmed->load());
  EXPECT_EQ(args_.last_reply_us->load(), now_);
  EXPECT_EQ(feedback_.len(), 0u);

  Feedback f;
  f.received = 300;
  f.lost = 100;
  f.fec_recovered = 4;
  f.marked_packets = 1;
  f.jitter_us = 77;
  f.delivered = 10;
  f.duplicates = 11;
  f.late = 12;
  f.ranges = {{10, 5, 1}, {4294967295u, 3, 0}, {100, 2, 0}};
  auto truncated = encode_feedback(f);
  truncated.resize(truncated.size() - 7);  // declares 3 ranges, carries 2
  deliver(rx, PacketType::Feedback, truncated);
  EXPECT_EQ(feedback_.len(), 0u);
  EXPECT_TRUE(requests().empty());

  deliver(rx, PacketType::Feedback, encode_feedback(f), 0, nullptr, 1'000'000);
  auto s = feedback_.try_recv();
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->loss_ratio, 0.25);
  EXPECT_EQ(s->recv_rate_pps, 0u);  // no interval known yet
  EXPECT_EQ(requests().size(), 5u);
  // The count of a 500 ms interval is a rate of twice that per second.
  deliver(rx, PacketType::Feedback, encode_feedback(f), 0, nullptr, 1'500'000);
  s = feedback_.try_recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->recv_rate_pps, 600u);
  EXPECT_DOUBLE_EQ(s->loss_ratio, 0.25);
  EXPECT_EQ(s->received, 300u);
  EXPECT_EQ(s->lost, 100u);
  EXPECT_EQ(s->recovered, 4u);
  EXPECT_TRUE(s->congestion_marked);
  EXPECT_EQ(s->jitter_us, 77u);
  EXPECT_EQ(s->delivered, 10u);
  EXPECT_EQ(s->duplicates, 11u);
  EXPECT_EQ(s->late, 12u);
  EXPECT_DOUBLE_EQ(s->rtt_ms, 0.0);
  EXPECT_EQ(requests(), (std::vector<uint32_t>{4294967295u, 0, 1, 100, 101}));

  deliver(rx, PacketType::Feedback, encode_feedback({}));
  EXPECT_DOUBLE_EQ(feedback_.try_recv()->loss_ratio, 0.0);

  args_.enable_arq = false;
  RxLoop no_arq(args_);
  deliver(no_arq, PacketType::Feedback, encode_feedback(f));
  EXPECT_TRUE(feedback_.try_recv());
  EXPECT_TRUE(requests().empty());
  const NackRange one[] = {{1, 3}};
  deliver(no_arq, PacketType::Nack, encode_nack(one));
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(args_.stats->snapshot().nack_count, 0u);
}

TEST_F(RxLoopTest, NackAndFeedbackRequestsAreBudgeted) {
  RxLoop rx(args_);
  const NackRange big[] = {{0, 5000}};
  deliver(rx, PacketType::Nack, encode_nack(big));
  EXPECT_EQ(requests().size(), 4096u);
  const NackRange two[] = {{0, 3000}, {10000, 3000}};
  deliver(rx, PacketType::Nack, encode_nack(two));
  const auto got = requests();
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got[2999], 2999u);
  EXPECT_EQ(got[3000], 10000u);
  EXPECT_EQ(got.back(), 10000u + 1095);
  EXPECT_EQ(args_.stats->snapshot().nack_count, 8192u);
  auto cut = encode_nack(two);
  cut.pop_back();
  deliver(rx, PacketType::Nack, cut);
  EXPECT_TRUE(requests().empty());

  Feedback f;
  f.ranges = {{0, 3000, 0}, {5000, 3000, 0}};
  deliver(rx, PacketType::Feedback, encode_feedback(f));
  EXPECT_EQ(requests().size(), 4096u);
  EXPECT_EQ(args_.stats->snapshot().nack_count, 8192u);  // Feedback requests are not Nacks
}

TEST_F(RxLoopTest, RttAndTimeSyncSamples) {
  RxLoop rx(args_);
  deliver(rx, PacketType::RttAck, encode_rtt_ack(now_ - 2500));
  EXPECT_EQ(args_.last_answer_us->load(), now_);
  EXPECT_EQ(args_.last_reply_us->load(), 0u);  // an answer, no feedback
  EXPECT_DOUBLE_EQ(feedback_.try_recv()->rtt_ms, 2.5);
  deliver(rx, PacketType::RttAck, {1, 2, 3});
  EXPECT_EQ(feedback_.len(), 0u);

  const struct {
    uint64_t t4;
    int64_t rtt, offset;
    bool negative;
  } cases[] = {{1400, 300, 3850, false}, {1050, 0, 4025, true}};
  for (const auto& c : cases) {
    now_ = c.t4;
    args_.time_sync_requests->record(7, 1000);
    deliver(rx, PacketType::TimeSyncAck, encode_time_sync_ack({1000, 5000, 5100}), 0, nullptr, 0, 7);
    auto s = time_sync_.try_recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rtt_us, c.rtt);
    EXPECT_EQ(s->offset_us, c.offset);
    EXPECT_EQ(s->negative_rtt, c.negative);
  }
  EXPECT_EQ(args_.stats->snapshot().negative_rtt_samples, 1u);
  deliver(rx, PacketType::TimeSyncAck, std::vector<uint8_t>(23, 0));
  EXPECT_EQ(time_sync_.len(), 0u);
  EXPECT_EQ(args_.last_reply_us->load(), 0u);  // time sync is no feedback
}

TEST_F(RxLoopTest, TimeSyncReplyCountsOnlyWhenItAnswersAnOpenRequest) {
  // Replies to requests nobody made would set the path's clock offset: a spoofed reply,
  // one to another seq or with another echoed time, and a second reply to one request.
  RxLoop rx(args_);
  args_.time_sync_requests->record(3, 1000);
  args_.time_sync_requests->record(4, 1100);
  const struct {
    const char* name;
    uint32_t seq;
    uint64_t t1;
    bool taken;
  } replies[] = {{"no such seq", 5, 1000, false},     {"seq of another request", 3, 1100, false},
                 {"answers seq 3", 3, 1000, true},     {"seq 3 again", 3, 1000, false},
                 {"answers seq 4", 4, 1100, true},     {"seq 4 again", 4, 1100, false}};
  now_ = 1400;
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    deliver(rx, PacketType::TimeSyncAck, encode_time_sync_ack({r.t1, 5000, 5100}), 0, nullptr, 0, r.seq);
    EXPECT_EQ(bool(time_sync_.try_recv()), r.taken);
  }
  // The oldest request is forgotten once more are open than are kept.
  for (uint32_t i = 0; i <= TimeSyncRequests::kCapacity; ++i) args_.time_sync_requests->record(100 + i, 2000 + i);
  EXPECT_FALSE(args_.time_sync_requests->answer(100, 2000));
  EXPECT_TRUE(args_.time_sync_requests->answer(101, 2001));
  EXPECT_EQ(args_.stats->snapshot().negative_rtt_samples, 0u);
}

TEST_F(RxLoopTest, CongestionStateIsStoredUnderTheHeaderSenderId) {
  RxLoop rx(args_);
  CongestionStatePayload c;
  c.congestion_level = 2;
  c.avg_latency_us = 1500;
  c.spread_us = 250;
  auto short_one = encode_congestion_state(c);
  short_one.pop_back();
  deliver(rx, PacketType::CongestionState, short_one, 9);
  EXPECT_FALSE(args_.congestion_states->get(9));
  deliver(rx, PacketType::CongestionState, encode_congestion_state(c), 9);
  c.congestion_level = 3;
  deliver(rx, PacketType::CongestionState, encode_congestion_state(c), 9);
  auto e = args_.congestion_states->get(9);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->congestion_level, 3);
  EXPECT_DOUBLE_EQ(e->avg_latency_ms, 1.5);
  EXPECT_FLOAT_EQ(e->spread_ms, 0.25f);
  EXPECT_EQ(e->updated_us, now_);
}

TEST_F(RxLoopTest, OnlyTheServersAcceptanceOrFeedbackConfirmsThePath) {
  // The server answers RTT pings of paths it never admitted (a lost Handshake) or no longer
  // knows (it restarted): an RttAck neither confirms the path nor counts as its feedback; a
  // refusing acknowledgement neither. The acceptance does both.
  RxLoop rx(args_);
  deliver(rx, PacketType::RttAck, encode_rtt_ack(now_ - 2500));
  deliver(rx, PacketType::RttAck, {1, 2, 3});
  deliver(rx, PacketType::Control, encode_handshake_ack({0, 0, 0, 0}));
  EXPECT_FALSE(args_.handshake_confirmed->load());
  EXPECT_FALSE(args_.handshake->acked);
  EXPECT_EQ(args_.last_reply_us->load(), 0u);
  EXPECT_EQ(args_.last_answer_us->load(), now_);
  now_ += 1000;
  deliver(rx, PacketType::Control, encode_handshake_ack({1, 0, 0, 0}));
  EXPECT_TRUE(args_.handshake_confirmed->load());
  EXPECT_TRUE(args_.handshake->acked);
  EXPECT_EQ(args_.last_reply_us->load(), now_);
}

TEST_F(RxLoopTest, ControlPlanePortIsRecordedWhenItChanges) {
  RxLoop rx(args_);
  for (uint16_t port : {7000, 7000, 7001}) {
    deliver(rx, PacketType::Control, encode_handshake_ack({1, 0, ACK_FLAG_CONTROL_PLANE_AVAILABLE, port}));
    EXPECT_EQ(args_.stats->snapshot().control_plane_port, port);
  }
  EXPECT_TRUE(args_.handshake->acked);
}

TEST_F(RxLoopTest, ReadsWithoutTimeoutUntilTheStopClosesTheReceiveSide) {
  // The server's side of the path: a socket that answers as the server would.
  auto server = *UdpTransport::bind(*SocketAddr::parse("127.0.0.1:0"));
  args_.server_addr = *server->local_addr();
  auto transport = args_.transport;
  const SocketAddr path = *transport->local_addr();
  std::thread rx([args = args_]() mutable { rx_loop(std::move(args)); });
  Packet p;
  p.packet_type = PacketType::Feedback;
  p.payload = Bytes(encode_feedback({}));
  ASSERT_TRUE(server->send_to(encode_packet(p), path));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!args_.handshake_confirmed->load() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(args_.handshake_confirmed->load());
  // The stop as stop_path gives it: the flag, then the receive side closed. Without the
  // close the loop would wait for the next datagram for ever.
  args_.stop->store(true);
  ASSERT_TRUE(transport->close_receive());
  rx.join();
  EXPECT_EQ(args_.stats->snapshot().rx_terminal_errors, 0u);
}

TEST_F(RxLoopTest, RingsTheDispatchLoopForRepliesThatChangeWhatItReads) {
  // The dispatch loop sleeps between its timed duties: a reply that changes what it reads
  // (confirmation, a congestion report, the handshake state) must wake it. An RTT or time-sync reply alone waits for its next
  // pass; a Nack's requests ring through the request channel, not from here.
  // A Feedback after the confirmation rings it only through the transmit loop, once that
  // loop has applied it. The transmit loop's own waker hears of a Control reply (its
  // acknowledgement and sender_id); its channels ring it for the rest.
  auto wake = std::make_shared<channel::Waker>();
  args_.controller_wake = wake;
  auto tx_wake = std::make_shared<channel::Waker>();
  args_.tx_wake = tx_wake;
  RxLoop rx(args_);
  const NackRange one[] = {{1, 3}};
  const struct {
    const char* what;
    PacketType type;
    std::vector<uint8_t> payload;
    bool rings;
    bool rings_tx;
  } cases[] = {
      {"the Feedback that confirms", PacketType::Feedback, encode_feedback({}), true, false},
      {"a later Feedback", PacketType::Feedback, encode_feedback({}), false, false},
      {"CongestionState", PacketType::CongestionState, encode_congestion_state({}), true, false},
      {"HandshakeAck", PacketType::Control, encode_handshake_ack({1, 0, 0, 0}), true, true},
      {"RttAck", PacketType::RttAck, encode_rtt_ack(now_ - 2500), false, false},
      {"TimeSyncAck", PacketType::TimeSyncAck, encode_time_sync_ack({1000, 5000, 5100}), false, false},
      {"Nack", PacketType::Nack, encode_nack(one), false, false},
  };
  for (const auto& c : cases) {
    deliver(rx, c.type, c.payload);
    EXPECT_EQ(wake->take(), c.rings) << c.what;
    EXPECT_EQ(tx_wake->take(), c.rings_tx) << c.what;
  }
  // A datagram from anyone but the server changes nothing and rings nothing.
  const SocketAddr other = *SocketAddr::parse("127.0.0.1:6001");
  deliver(rx, PacketType::Feedback, encode_feedback({}), 0, &other);
  EXPECT_FALSE(wake->take());
}

}  // namespace
}  // namespace corvane::sender
