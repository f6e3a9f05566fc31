/*
 * Checks how a failed send is sorted into a class and what is then recorded for it. The class
 * decides which counter moves, whether the shared fatal count rises and whether the packet's
 * sequence number is queued for retransmission. One set of counters runs through the whole second
 * test, so its expected values build on the steps before.
 */
#include "client/path/send_errors.hpp"

#include <gtest/gtest.h>

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

using transport::TransportError;

// Only the errno values for a network or host that is down or unreachable are fatal; EPERM and
// EBADF stay Other although they are also errors of the send call.
TEST(SendErrors, ClassifiesByKindThenCode) {
  const struct {
    TransportError e;
    SendErrorClass want;
  } cases[] = {
      {TransportError::connection_closed(), SendErrorClass::Fatal},
      {TransportError::io(EWOULDBLOCK), SendErrorClass::WouldBlock},
      {TransportError::io(ENETDOWN), SendErrorClass::Fatal},
      {TransportError::io(ENETUNREACH), SendErrorClass::Fatal},
      {TransportError::io(EHOSTDOWN), SendErrorClass::Fatal},
      {TransportError::io(EHOSTUNREACH), SendErrorClass::Fatal},
      {TransportError::io(EPERM), SendErrorClass::Other},
      {TransportError::io(EBADF), SendErrorClass::Other},
      {TransportError::quic("x"), SendErrorClass::Other},
      {TransportError{TransportError::Kind::NotBound, 0, {}}, SendErrorClass::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_send_error(c.e), c.want) << c.e.to_string();
}

TEST(SendErrors, CountsRequestsAndReportsFatalOnce) {
  auto [tx, rx] = channel::bounded<uint32_t>(16);
  std::atomic<uint32_t> fatal{0};
  SendErrorCounters c;
  // Five fatal errors in a row: each one raises both counts and queues its request, while
  // fatal_logged is a single flag that stays set.
  for (uint32_t i = 0; i < 5; ++i)
    record_send_error(TransportError::io(ENETUNREACH), true, 100 + i, 3, "eth0", tx, fatal, c);
  EXPECT_EQ(c.fatal, 5u);
  EXPECT_EQ(fatal.load(), 5u);
  EXPECT_TRUE(c.fatal_logged);
  record_send_error(TransportError::io(EPERM), true, 200, 3, "eth0", tx, fatal, c);
  // The flag is false here, so 201 is counted as an error but never requested; the list below ends
  // at 200.
  record_send_error(TransportError::io(EPERM), false, 201, 3, "eth0", tx, fatal, c);
  EXPECT_EQ(c.other, 2u);
  std::vector<uint32_t> got;
  while (auto r = rx.try_recv()) got.push_back(*r);
  EXPECT_EQ(got, (std::vector<uint32_t>{100, 101, 102, 103, 104, 200}));
  EXPECT_EQ(c.local_nacks_fired, 6u);  // every request queued for a failed send

  // Would-block: counted, no request, no liveness hit.
  record_send_error(TransportError::io(EAGAIN), true, 300, 3, "eth0", tx, fatal, c);
  EXPECT_EQ(c.wouldblock, 1u);
  EXPECT_EQ(c.wouldblock_since_feedback, 1u);
  EXPECT_EQ(fatal.load(), 5u);
  EXPECT_EQ(rx.try_recv().status, channel::RecvStatus::Empty);
  // Put at its limit by hand to show that the counter stays there instead of wrapping to 0.
  c.wouldblock_since_feedback = UINT32_MAX;
  record_send_error(TransportError::io(EAGAIN), true, 301, 3, "eth0", tx, fatal, c);
  EXPECT_EQ(c.wouldblock_since_feedback, UINT32_MAX);

  // A closed request channel loses the request and says so; a full one drops it silently.
  rx.reset();
  record_send_error(TransportError::io(EPERM), true, 400, 3, "eth0", tx, fatal, c);
  EXPECT_EQ(c.retransmit_requests_lost, 1u);
  // With room for one request, 500 is queued and 501 finds the channel full, which leaves
  // retransmit_requests_lost at 1.
  auto [tx2, rx2] = channel::bounded<uint32_t>(1);
  record_send_error(TransportError::io(EPERM), true, 500, 3, "eth0", tx2, fatal, c);
  record_send_error(TransportError::io(EPERM), true, 501, 3, "eth0", tx2, fatal, c);
  EXPECT_EQ(c.retransmit_requests_lost, 1u);
  EXPECT_EQ(*rx2.try_recv(), 500u);
  EXPECT_EQ(c.local_nacks_fired, 7u);  // only what was queued: 500, not 400 or 501
}

}  // namespace
}  // namespace corvane::sender
