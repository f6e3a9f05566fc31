/*
 * Runs whole paths over loopback against a fake server: start_path brings up a transmit and a
 * receive thread, the handshake goes out, and chunks put into packet_tx are held until the server
 * confirms the path. What the server received, the handle's shared flags and the statistics are
 * then checked. Tests that set interface_removed before stop_path skip the SessionEnd messages and
 * the wait before them; the paced test leaves it unset to see the full ending.
 */
#include "client/path/sender.hpp"

#include <dirent.h>
#include <sys/socket.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/auth/protection.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/udp_transport.hpp"
#include "tests/support/fake_server.hpp"

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

using namespace transport;
using namespace std::chrono_literals;

constexpr uint64_t kSessionId = 0x5eed;

// Linux lists each thread of the process as a directory under /proc/self/task, with its name in
// the file "comm". A thread that ends during the walk at worst adds an empty name, which the
// lookups by name ignore.
std::set<std::string> thread_names() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which are not threads.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out.insert(name);
  }
  closedir(d);
  return out;
}

// The enqueue time is taken here, so time spent waiting in the channel or at the confirmation gate
// counts towards the lateness limit set by jitter_buffer_ms.
TxPacket chunk(uint32_t seq) {
  TxPacket p;
  p.seq = seq;
  p.enqueued_us = now_us();
  p.payload = Bytes(std::vector<uint8_t>(TX_PAYLOAD_BYTES, uint8_t(seq)));
  return p;
}

class SenderTest : public ::testing::Test {
 protected:
  // The fixture keeps the receiving end of the retransmit channel, so requests find an open
  // channel and a test can read them. A second call replaces that receiver, so one test should
  // build one path.
  PathParams params(const test::FakeServer& server) {
    auto [rtx, rrx] = channel::bounded<uint32_t>(kRetransmitChannelCapacity);
    retransmit_ = std::move(rrx);
    PathParams p;
    p.interface = "lo";
    p.bind_addr = *SocketAddr::parse("127.0.0.1:0");
    p.server_addr = server.addr();
    p.sender_id = 3;
    p.session_id = kSessionId;
    // Short, so that an ordinary stop would not wait long; tests whose chunks queue or wait at the
    // gate must raise it, or the chunks are dropped as too late.
    p.jitter_buffer_ms = 20;
    p.pacing_rate_bps = 20'000'000;
    // Start rate and ceiling are equal, so the congestion control cannot pace faster than the rate
    // a test computes with.
    p.congestion.max_pacing_rate_bps = p.pacing_rate_bps;
    p.settings.fec_mode = "sliding_window";
    p.settings.fec_window_size = 32;
    // Without repair packets, the Data packets the server counts are just the chunks a test
    // queued.
    p.enable_fec = false;
    p.retransmit_tx = std::move(rtx);
    p.congestion_states = std::make_shared<CongestionStateMap>();
    // No time-sync exchange unless a test asks for one.
    p.time_sync_rounds = 0;
    return p;
  }
  // Data packets the server got, in arrival order.
  static std::vector<test::ReceivedDatagram> data_of(const test::FakeServer& s) {
    return s.received_of(PacketType::Data);
  }
  static bool wait_flag(const SharedFlag& f, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!f->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    // Reads the flag once more, so one set just as the time ran out still counts.
    return f->load();
  }

  channel::Receiver<uint32_t> retransmit_;
};

TEST_F(SenderTest, ThreadNamesCarryTheInterfaceCutToTheLimit) {
  EXPECT_EQ(thread_name("sender-tx-", "lo"), "sender-tx-lo");
  // Linux keeps at most 15 characters of a thread name: the 10 of the prefix leave 5 for the
  // interface.
  EXPECT_EQ(thread_name("sender-rx-", "wlx00e04c680001"), "sender-rx-wlx00");
  test::FakeServer server;
  auto h = start_path(params(server));
  ASSERT_TRUE(h) << h.error().to_string();
  const auto names = thread_names();
  EXPECT_TRUE(names.count("sender-tx-lo"));
  EXPECT_TRUE(names.count("sender-rx-lo"));
  h->interface_removed->store(true);
  stop_path(*h);
  // After stop_path the handle has given up its channel end and both threads, so nothing can be
  // queued on it any more.
  EXPECT_FALSE(h->packet_tx);
  EXPECT_FALSE(h->tx_thread);
  EXPECT_FALSE(h->rx_thread);
}

TEST_F(SenderTest, BindFailureIsReturned) {
  test::FakeServer server;
  auto p = params(server);
  p.bind_addr = *SocketAddr::parse("192.0.2.1:0");  // not an address of this host
  auto h = start_path(std::move(p));
  ASSERT_FALSE(h);
  // The errno of the failed bind reaches the caller unchanged.
  EXPECT_EQ(h.error().os_error, EADDRNOTAVAIL);
}

TEST_F(SenderTest, ChallengedHandshakeIsAcceptedAndDataCarriesTheMac) {
  const auto psk = std::make_shared<const auth::PskKey>(std::vector<uint8_t>(32, 0x42));
  test::FakeServer server(test::FakeServerPolicy{.psk = *psk, .control_plane_port = 7000, .feedback_interval_ms = 20});
  auto p = params(server);
  p.psk = psk;
  auto h = start_path(std::move(p));
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_flag(h->handshake_confirmed));
  ASSERT_EQ(h->packet_tx->try_send(chunk(1)), channel::SendStatus::Ok);
  ASSERT_TRUE(server.wait_for_count(PacketType::Data, 1));
  const auto d = data_of(server);
  EXPECT_EQ(d[0].header.sender_id, 3);
  // The key depends on the session and sender id as well as on the shared key, so this also shows
  // that both sides agree on id 3.
  EXPECT_TRUE(auth::verify_mac(auth::derive_data_mac_key(*psk, kSessionId, 3), d[0].bytes));
  EXPECT_EQ(h->stats->snapshot().control_plane_port, 7000);
  // The acceptance confirms the path and counts as its first feedback.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (h->last_reply_us->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_GT(h->last_reply_us->load(), 0u);
  h->interface_removed->store(true);
  stop_path(*h);
}

TEST_F(SenderTest, TimeSyncTakesTheAnswersToItsOwnRequests) {
  // The receive loop takes a reply only when it answers a request the transmit loop sent: a
  // cycle completes, and the path's clock follows the server's, only when both loops agree.
  test::FakeServer server(test::FakeServerPolicy{.clock_offset_us = 250'000});
  auto p = params(server);
  p.time_sync_rounds = 3;
  // Taken before the parameters are moved into start_path; it shares the cell the running path
  // writes to.
  const ClockOffset offset = p.clock_offset;
  auto h = start_path(std::move(p));
  ASSERT_TRUE(h);
  // Zero stands for "not set yet", which works because the server's clock is shifted by 250 ms.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (offset->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // The 50 ms margin leaves room for scheduling delays that make the two directions of an exchange
  // unequal.
  EXPECT_NEAR(double(offset->load()), 250'000.0, 50'000.0);
  h->interface_removed->store(true);
  stop_path(*h);
}

TEST_F(SenderTest, AssignedIdIsAdoptedWithItsKeys) {
  const auto psk = std::make_shared<const auth::PskKey>(std::vector<uint8_t>(32, 0x42));
  test::FakeServer server(test::FakeServerPolicy{.psk = *psk, .assign_sender_id = 9, .feedback_interval_ms = 20});
  auto p = params(server);
  p.psk = psk;
  // Lets the path take the id 9 offered in the acknowledgement in place of its configured 3.
  p.id_assign = true;
  p.encryption_enabled = true;
  auto h = start_path(std::move(p));
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_flag(h->handshake_confirmed));
  // The Ack comes before the first Feedback, so the first data already uses the new id.
  for (uint32_t s = 0; s < 3; ++s) ASSERT_EQ(h->packet_tx->try_send(chunk(s)), channel::SendStatus::Ok);
  ASSERT_TRUE(server.wait_for_count(PacketType::Data, 3));
  const auto key = auth::derive_data_aead_key(*psk, kSessionId, 9, auth::DataCipher::Aes256Gcm);
  for (const auto& d : data_of(server)) {
    EXPECT_EQ(d.header.sender_id, 9);
    EXPECT_TRUE(auth::open_sealed(key, d.bytes)) << "sealed with the key of the assigned id";
  }
  EXPECT_EQ(h->stats->snapshot().sender_id, 9);
  h->interface_removed->store(true);
  stop_path(*h);
}

TEST_F(SenderTest, AckThatRefusesIsNoAcceptance) {
  // The refusal still carries an id, so the test can tell a refused assignment from a missing one.
  test::FakeServer server(test::FakeServerPolicy{.ack_accepted = 0, .assign_sender_id = 9});
  auto p = params(server);
  p.id_assign = true;
  p.jitter_buffer_ms = 5'000;  // the chunk waits at the gate: it must still be in time after
  auto h = start_path(std::move(p));
  ASSERT_TRUE(h);
  ASSERT_TRUE(server.wait_for_count(PacketType::Control, 1));
  ASSERT_EQ(h->packet_tx->try_send(chunk(1)), channel::SendStatus::Ok);
  // Time for a wrongly opened gate to let the chunk through before the count is read.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(server.count_of(PacketType::Data), 0u) << "the gate stays shut";
  // A Feedback confirms the path; the refused assignment is not taken.
  ASSERT_TRUE(server.send_feedback({}));
  ASSERT_TRUE(server.wait_for_count(PacketType::Data, 1));
  EXPECT_EQ(data_of(server)[0].header.sender_id, 3);
  h->interface_removed->store(true);
  stop_path(*h);
}

TEST_F(SenderTest, LostAckThenFeedbackOpensThePath) {
  // The id 9 would have come with the acknowledgement; with that lost, Feedback opens the path and
  // the configured id 3 stays in use.
  test::FakeServer server(test::FakeServerPolicy{.send_ack = false, .assign_sender_id = 9, .feedback_interval_ms = 20});
  auto p = params(server);
  p.id_assign = true;
  auto h = start_path(std::move(p));
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_flag(h->handshake_confirmed));
  ASSERT_EQ(h->packet_tx->try_send(chunk(1)), channel::SendStatus::Ok);
  ASSERT_TRUE(server.wait_for_count(PacketType::Data, 1));
  EXPECT_EQ(data_of(server)[0].header.sender_id, 3);
  h->interface_removed->store(true);
  stop_path(*h);
}

TEST_F(SenderTest, CarriesTenThousandPacketsPacedThenEndsTheSession) {
  test::FakeServer server;
  auto p = params(server);
  // 10,000 packets in about 2.2 s: slow enough that the fake server's reader keeps up on a
  // loaded machine under the sanitizers, so every packet is there to count.
  p.pacing_rate_bps = 40'000'000;
  p.congestion.max_pacing_rate_bps = p.pacing_rate_bps;
  // The whole run is queued at once: the last chunks wait over 2 s, which a jitter buffer
  // shorter than that would drop as too late.
  p.jitter_buffer_ms = 4'000;
  // Read before the move, since the parameters are gone once start_path has them.
  const uint64_t rate = p.pacing_rate_bps;
  auto h = start_path(std::move(p));
  ASSERT_TRUE(h);
  constexpr uint32_t kPackets = 10'000;
  const uint64_t t0 = now_us();
  for (uint32_t s = 0; s < kPackets; ++s) ASSERT_EQ(h->packet_tx->send(chunk(s)), channel::SendStatus::Ok);
  // The interface is not marked as removed, so the stop first lets the queued chunks go out; the
  // time measured around it therefore covers the whole paced run.
  stop_path(*h);
  const uint64_t elapsed_us = now_us() - t0;
  // Bits times 1,000,000 over bits per second gives microseconds, about 2.2 s here. The check
  // accepts 80 % of that, as the pacer may send short bursts.
  const uint64_t paced_us = uint64_t(kPackets) * TX_PAYLOAD_BYTES * 8 * 1'000'000 / rate;
  EXPECT_GE(elapsed_us, paced_us * 8 / 10) << "no faster than the controller's rate";
  ASSERT_TRUE(server.wait_for_count(PacketType::Control, 4, 10s));  // Handshake and 3 SessionEnd
  const auto data = data_of(server);
  ASSERT_EQ(data.size(), kPackets);
  // Order matters too: each packet must arrive at the place of its sequence number, with none
  // missing or doubled.
  for (uint32_t s = 0; s < kPackets; ++s) ASSERT_EQ(data[s].header.seq, s);
  const auto control = server.received_of(PacketType::Control);
  size_t ends = 0;
  // The first payload byte after the header tells the kind of a Control packet, which separates
  // the endings from the Handshake.
  for (const auto& c : control) ends += c.bytes[HEADER_LEN] == uint8_t(ControlKind::SessionEnd);
  EXPECT_EQ(ends, 3u);
  EXPECT_EQ(h->stats->snapshot().packets_sent, kPackets);
}

TEST_F(SenderTest, RemovedInterfaceEndsWithoutSessionEnd) {
  test::FakeServer server;
  auto p = params(server);
  // An ordinary stop would wait on a buffer this long, so a wrong path through the stop shows up
  // as a hanging test.
  p.jitter_buffer_ms = 60'000;
  auto h = start_path(std::move(p));
  ASSERT_TRUE(h);
  ASSERT_EQ(h->packet_tx->try_send(chunk(1)), channel::SendStatus::Ok);
  ASSERT_TRUE(server.wait_for_count(PacketType::Data, 1));
  h->interface_removed->store(true);
  stop_path(*h);  // returns at once: no minute-long wait
  // Gives a stray SessionEnd time to arrive before the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.count_of(PacketType::Control), 1u);  // the Handshake only
}

TEST_F(SenderTest, SendsOnAClosedSocketAreCountedAndAskedBack) {
  test::FakeServer server;
  auto p = params(server);
  auto sock = *UdpTransport::bind(*SocketAddr::parse("127.0.0.1:0"));
  p.quic_link = sock;  // the path's transport, handed in so the test can close it
  auto h = start_path(std::move(p));
  ASSERT_TRUE(h);
  // The Handshake must be out before the socket is shut for writing, or it would fail as well and
  // the path would never be confirmed.
  ASSERT_TRUE(server.wait_for_count(PacketType::Control, 1));
  (void)::shutdown(sock->fd(), SHUT_WR);  // every later send fails with EPIPE
  for (uint32_t s = 10; s < 13; ++s) ASSERT_EQ(h->packet_tx->try_send(chunk(s)), channel::SendStatus::Ok);
  // A set, because only the distinct sequence numbers matter, not their order or repeats.
  std::set<uint32_t> asked;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (asked.size() < 3 && std::chrono::steady_clock::now() < until) {
    if (auto r = retransmit_.recv_timeout(10ms)) asked.insert(*r);
  }
  EXPECT_EQ(asked, (std::set<uint32_t>{10, 11, 12}));
  h->interface_removed->store(true);
  stop_path(*h);
  // Read after stop_path has ended the threads, so the counters no longer move.
  const auto st = h->stats->snapshot();
  EXPECT_EQ(st.send_err_other, 3u);
  EXPECT_EQ(st.packets_sent, 0u);
  // EPIPE is classed as Other, so three failed sends leave the fatal count, which stands for a
  // dead link, at 0.
  EXPECT_EQ(h->fatal_send_errors->load(), 0u);
}

}  // namespace
}  // namespace corvane::sender
