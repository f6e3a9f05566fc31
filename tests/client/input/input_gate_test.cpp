#include "client/input/input_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::input_handler {
namespace CORVANE_TEST_FILE_ID {

TEST(InputGate, UpdateWakesOnlyWhenAFlagTurnsTrue) {
  InputGate g;
  struct Step {
    uint64_t aggregate;
    size_t paths, confirmed;
    bool woken, sendable, done;
    uint64_t rate;
  };
  const Step steps[] = {
      {0, 0, 0, false, false, false, 0},                 // no path: closed, nobody woken
      {1'500'000, 2, 0, false, false, false, 1'500'000}, // paths, none confirmed: still closed
      {1'500'000, 2, 1, true, true, false, 1'500'000},   // one confirmed: sendable
      {2'500'000, 2, 2, true, true, true, 2'500'000},    // all confirmed: handshakes done
      {2'500'000, 2, 2, false, true, true, 2'500'000},   // nothing turned true
      {0, 3, 2, false, true, false, 0},                  // an unconfirmed path joined
      {900, 0, 0, false, false, false, 0},               // last path gone: rate 0
      {1'000, 1, 0, false, false, false, 1'000},         // added anew, not yet confirmed
      {1'000, 1, 1, true, true, true, 1'000},            // confirmed again: wakes
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(g.update(s.aggregate, s.paths, s.confirmed), s.woken) << "step " << i;
    EXPECT_EQ(g.any_sendable.load(), s.sendable) << "step " << i;
    EXPECT_EQ(g.handshakes_done.load(), s.done) << "step " << i;
    EXPECT_EQ(g.aggregate_rate_bps.load(), s.rate) << "step " << i;
  }
}

TEST(InputGate, WaiterReturnsWhenOpenedAndGivesUpBetweenSlices) {
  InputGate g;
  std::atomic<bool> opened{false};
  std::thread waiter([&] { opened = g.wait_until_set(g.handshakes_done, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g.update(1, 1, 1);
  waiter.join();
  EXPECT_TRUE(opened.load());
  // A flag that is already set returns at once.
  EXPECT_TRUE(g.wait_until_set(g.any_sendable, [] { return true; }));

  // Never opened: the wait ends after a slice once give_up says so.
  InputGate closed;
  int asked = 0;
  EXPECT_FALSE(closed.wait_until_set(closed.handshakes_done, [&] { return ++asked >= 1; }));
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace corvane::input_handler
