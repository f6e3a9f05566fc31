/*
 * Checks the client's half of the handshake: the body bytes built from HandshakeFields, and what
 * handle_control does with each server reply. The reply tests share a fixture that points a
 * HandshakeResponder at a loopback socket, a fake server and a set of cells. Acks are passed in
 * directly and judged by the returned port and by the cells, which carry over from one call to the
 * next. The challenge test has to go over the wire, since its result is a Control packet that the
 * fake server receives.
 */
#include "client/path/handshake.hpp"

#include <gtest/gtest.h>

#include "common/byte_io.hpp"
#include "tests/support/fake_server.hpp"

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

using namespace transport;

TEST(Handshake, BodyFormsAndSaturation) {
  HandshakeFields f;
  f.jitter_buffer_ms = 2000;
  f.session_id = 0x1122334455667788;
  f.session_timeout_s = 70000;
  // Mixed case and a one-digit octet are accepted: "b" becomes 0x0b.
  f.mac = "0A:b:cc:dd:ee:FF";
  auto b = build_handshake_body(f);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), HANDSHAKE_SHORT_LEN);
  EXPECT_EQ(load_le16(b->data() + 13), 65535u);  // saturated, not 4464
  EXPECT_EQ((std::vector<uint8_t>(b->begin() + 15, b->begin() + 21)),
            (std::vector<uint8_t>{0x0a, 0x0b, 0xcc, 0xdd, 0xee, 0xff}));

  // Any one of these three fields is enough to select the extended length. The unary plus turns
  // each lambda into a function pointer, giving the list a single element type.
  for (auto tweak : {+[](HandshakeFields& x) { x.id_assign = true; }, +[](HandshakeFields& x) { x.device_auth = true; },
                     +[](HandshakeFields& x) { x.stream_label = "cam-1"; }}) {
    HandshakeFields g = f;
    tweak(g);
    EXPECT_EQ(build_handshake_body(g)->size(), HANDSHAKE_EXT_LEN);
  }
  // An empty MAC is valid and encodes as six zero bytes, while a malformed one yields no body.
  f.mac = "";
  const auto zero_mac = *build_handshake_body(f);
  EXPECT_EQ(std::vector<uint8_t>(zero_mac.begin() + 15, zero_mac.begin() + 21), std::vector<uint8_t>(6, 0));
  for (const char* bad : {"aa:bb:cc:dd:ee", "zz:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff:00"}) {
    f.mac = bad;
    EXPECT_FALSE(build_handshake_body(f)) << bad;
  }
}

class HandshakeReplies : public ::testing::Test {
 protected:
  HandshakeReplies() {
    socket_ = *UdpTransport::bind(*SocketAddr::parse("127.0.0.1:0"));
    r_.sender_id = 4;
    r_.transport = socket_.get();
    r_.server = server_.addr();
    r_.cells = &cells_;
  }
  std::vector<uint8_t> ack(uint8_t accepted, uint8_t assigned, uint8_t flags = 0, uint16_t port = 0) {
    return encode_handshake_ack({accepted, assigned, flags, port});
  }

  test::FakeServer server_;
  std::shared_ptr<UdpTransport> socket_;
  HandshakeCells cells_;
  HandshakeResponder r_;
};

// Refusals and truncated messages must come first, while the cells are still untouched: once acked
// is set, nothing here clears it.
TEST_F(HandshakeReplies, AckAcceptanceAssignmentAndPort) {
  // Refusal in Ack form: nothing opens, nothing is assigned.
  EXPECT_FALSE(handle_control(r_, ack(0, 9), 0));
  EXPECT_FALSE(cells_.acked);
  EXPECT_EQ(cells_.assigned_sender_id, 0);
  const std::vector<uint8_t> kind_only{2};
  handle_control(r_, kind_only, 0);
  const std::vector<uint8_t> reject{6};
  handle_control(r_, reject, 0);
  handle_control(r_, encode_handshake_reject({3, 0}), 0);
  EXPECT_FALSE(cells_.acked);
  EXPECT_EQ(cells_.assigned_sender_id, 0);

  // A short acceptance acks but assigns nothing.
  const std::vector<uint8_t> short_ack{2, 1, 9, 0};
  EXPECT_FALSE(handle_control(r_, short_ack, 0));
  EXPECT_TRUE(cells_.acked);
  EXPECT_EQ(cells_.assigned_sender_id, 0);

  EXPECT_FALSE(handle_control(r_, ack(1, 0), 0));
  EXPECT_EQ(cells_.assigned_sender_id, 0);
  // With port 0 there is no port to return, yet the assigned id is still stored.
  EXPECT_FALSE(handle_control(r_, ack(1, 9, ACK_FLAG_CONTROL_PLANE_AVAILABLE, 0), 0));
  EXPECT_EQ(cells_.assigned_sender_id, 9);
  EXPECT_EQ(handle_control(r_, ack(1, 9, ACK_FLAG_CONTROL_PLANE_AVAILABLE, 7000), 0), uint16_t(7000));
  EXPECT_FALSE(handle_control(r_, ack(1, 9, 0, 7000), 0));  // port without the capability bit
}

TEST_F(HandshakeReplies, ChallengeIsAnsweredOnlyWithKeyAndWholeNonce) {
  std::vector<uint8_t> challenge = encode_handshake_challenge(Nonce{1, 2, 3});
  // The fake server only sends to a peer it has heard from.
  ASSERT_TRUE(socket_->send_to(std::vector<uint8_t>{0}, server_.addr()));
  // The last argument becomes the reply's sequence number, so 5, 6 and 7 tell which call was
  // answered.
  handle_control(r_, challenge, 5);  // no key: no answer
  const std::vector<uint8_t> psk_bytes(32, 7);
  r_.psk = std::make_shared<const auth::PskKey>(psk_bytes);
  r_.handshake_body = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  handle_control(r_, std::span(challenge).first(16), 6);  // one byte short
  handle_control(r_, challenge, 7);
  ASSERT_TRUE(server_.wait_for_count(PacketType::Control, 1));
  // The wait ends at the first packet; the pause gives an unwanted second reply time to arrive and
  // fail the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto got = server_.received_of(PacketType::Control);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.seq, 7u);
  EXPECT_EQ(got[0].header.sender_id, 4);
  auto p = decode_packet(got[0].bytes);
  auto a = decode_handshake_auth(p->payload);
  ASSERT_TRUE(a);
  EXPECT_EQ(p->payload.size(), HANDSHAKE_AUTH_LEN);
  // The tag covers the sender id, the handshake body and the server's nonce.
  EXPECT_EQ(a->tag, auth::handshake_mac(*r_.psk, 4, *r_.handshake_body, Nonce{1, 2, 3}));
}

}  // namespace
}  // namespace corvane::sender
