/*
 * Feeds received and lost counts with hand-set times into a loss window and checks the figure read
 * back. The figure adds up Feedbacks from the newest backwards until enough packets are counted,
 * and leaves out those older than two seconds.
 */
#include "client/path/loss_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

constexpr uint64_t kT0 = 1'000'000'000;

struct Fb {
  // Milliseconds after kT0; the loop turns them into the microseconds the window takes.
  uint64_t at_ms;
  uint32_t received;
  uint32_t lost;
};

TEST(LossWindow, TheFigureStandsOnTheLatestFeedbacksThatCountedEnough) {
  const struct {
    const char* name;
    std::vector<Fb> feedbacks;
    uint64_t read_at_ms;
    uint64_t counted;
    // Counted is received plus lost: the sparse row has 16 received and 4 lost, so 4 of 20. In the
    // "left out" row the two newest Feedbacks make 10 + 10 = 20, so the 60 before them stay out.
    uint64_t lost;
  } cases[] = {
      {"nothing counted: 0 of 0", {}, 0, 0, 0},
      {"fillers only add nothing", {{0, 0, 0}, {50, 0, 0}}, 100, 0, 0},
      // A path carrying a few packets a second on a link that loses a fifth: one by one
      // these read 0 % in most intervals, together they read 20 %.
      {"sparse Feedbacks add up",
       {{0, 2, 0}, {50, 1, 1}, {100, 2, 0}, {150, 2, 0}, {200, 1, 1}, {250, 2, 0}, {300, 2, 0}, {350, 1, 1},
        {400, 2, 0}, {450, 1, 1}},
       450, 20, 4},
      {"a busy path reads its latest Feedback", {{0, 10, 10}, {50, 40, 0}}, 50, 40, 0},
      {"what came before enough is left out", {{0, 30, 30}, {50, 10, 0}, {100, 9, 1}}, 100, 20, 1},
      {"older than two seconds no longer counts", {{0, 5, 5}, {2'100, 4, 0}}, 2'100, 4, 0},
      {"and nothing is left once the path went quiet", {{0, 5, 5}}, 2'001, 0, 0},
  };
  for (const auto& c : cases) {
    LossWindow w;
    for (const Fb& f : c.feedbacks) w.add(kT0 + f.at_ms * 1000, f.received, f.lost);
    const LossWindow::Figure got = w.figure(kT0 + c.read_at_ms * 1000);
    EXPECT_EQ(got.counted, c.counted) << c.name;
    EXPECT_EQ(got.lost, c.lost) << c.name;
    EXPECT_EQ(got.measured(), c.counted >= LossWindow::kEnoughCounted) << c.name;
  }
}

TEST(LossWindow, ClearedWhenThePathSetChanges) {
  LossWindow w;
  w.add(kT0, 15, 15);
  w.clear();
  // Ten packets alone are not enough to stop the sum, so without the clear the 30 earlier ones
  // would join in and the figure would read 15 lost of 40.
  w.add(kT0 + 50'000, 10, 0);
  EXPECT_EQ(w.figure(kT0 + 50'000).lost, 0u);
  EXPECT_EQ(w.figure(kT0 + 50'000).counted, 10u);
}

}  // namespace
}  // namespace corvane::sender
