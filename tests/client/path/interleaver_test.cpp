/*
 * Runs short scripts of pushes, block closes, flushes and clock steps through an interleaver, then
 * compares the packets that come out, and their order, with a table. A packet either passes
 * straight through or is held until enough blocks have closed, a flush comes, the hold time runs
 * out or the control disengages. Output is drained only after the script ends, so a row checks the
 * total order, not the step that released a packet.
 */
#include "client/path/interleaver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

// A tiny script language for the table: "+x" pushes packet x, "|" closes the block, "F"
// forces a flush, "E1"/"E0" runs the per-pass control with the engage flag, "@t" sets the
// clock to t microseconds.
struct Case {
  const char* name;
  uint64_t depth;
  bool engage_first;
  std::vector<std::string> script;
  std::string output;  // packet names in output order, space-separated
  // Pass-through packets are not counted: the disengaging row outputs six packets but expects 5,
  // since "d" comes after "E0".
  uint64_t emitted;
  uint64_t force_flushes;
  // A still open block counts only once a flush closes it: "+a1 | +b1 | +c1" gives 2, while a lone
  // flushed block gives 1.
  uint32_t max_blocks;
};

std::string run(const Case& c, Interleaver<std::string>& il) {
  uint64_t now = 1'000'000;
  // Without this first pass the interleaver stays disengaged and pushes pass through, whatever the
  // depth.
  if (c.engage_first) il.control(true, now);
  for (const auto& op : c.script) {
    if (op[0] == '+') il.push(op.substr(1), now);
    else if (op == "|") il.close_block();
    else if (op == "F") il.force_flush();
    else if (op == "E1" || op == "E0") il.control(op == "E1", now);
    else if (op[0] == '@') now = std::stoull(op.substr(1));
  }
  std::string out;
  while (auto p = il.pop_output()) out += (out.empty() ? "" : " ") + *p;
  return out;
}

TEST(Interleaver, ScriptTable) {
  // The limit is inclusive: a packet pushed at 1,000,000 is still held at 1,049,999 and flushed by
  // the pass at 1,050,000.
  constexpr uint64_t kHoldUs = 50'000;
  const Case cases[] = {
      {"depth 1 passes through", 1, true, {"+a", "+b", "|", "+c", "|"}, "a b c", 0, 0, 0},
      {"depth 0 acts as 1", 0, true, {"+a", "|", "+b"}, "a b", 0, 0, 0},
      {"not engaged passes through", 3, false, {"+a", "|", "+b", "|", "+c", "|"}, "a b c", 0, 0, 0},
      {"columns of three blocks", 3, true,
       {"+a1", "+a2", "+a3", "|", "+b1", "+b2", "|", "+c1", "+c2", "+c3", "|"},
       "a1 b1 c1 a2 b2 c2 a3 c3", 8, 0, 3},
      {"held until depth blocks close", 3, true, {"+a1", "|", "+b1", "|", "+c1"}, "", 0, 0, 2},
      {"closing an empty block does nothing", 2, true, {"|", "|", "+a", "|", "|", "+b", "|"}, "a b", 2, 0, 2},
      {"flush with nothing held does not count", 2, true, {"F", "F"}, "", 0, 0, 0},
      {"disengaging releases everything once", 4, true,
       {"+a1", "+a2", "|", "+b1", "|", "+c1", "+c2", "E0", "+d"}, "a1 b1 c1 a2 c2 d", 5, 1, 3},
      {"hold time flushes the open block in order", 4, true,
       {"@1000000", "+a", "+b", "@1049999", "E1", "+c", "@1050000", "E1"}, "a b c", 3, 1, 1},
      {"hold counts from the oldest held packet", 4, true,
       {"@1000000", "+a", "|", "@1040000", "+b", "@1050000", "E1", "+c"}, "a b", 2, 1, 2},
      {"a clock reading earlier holds on", 4, true, {"@1000000", "+a", "@900000", "E1"}, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh interleaver, because the counters below are totals over its lifetime.
    Interleaver<std::string> il(c.depth, kHoldUs);
    EXPECT_EQ(run(c, il), c.output) << c.name;
    EXPECT_EQ(il.emitted(), c.emitted) << c.name;
    EXPECT_EQ(il.force_flushes(), c.force_flushes) << c.name;
    EXPECT_EQ(il.max_blocks_buffered(), c.max_blocks) << c.name;
  }
}

TEST(Interleaver, OpenSinceTracksTheOldestHeldPacket) {
  Interleaver<int> il(2, 50'000);
  il.control(true, 0);
  EXPECT_FALSE(il.open_since_us());
  il.push(1, 100);
  il.push(2, 200);
  EXPECT_EQ(il.open_since_us(), 100u);
  il.close_block();  // one block of two: still held, still timed from the first packet
  EXPECT_EQ(il.open_since_us(), 100u);
  il.push(3, 300);
  il.close_block();  // the second block releases both
  EXPECT_FALSE(il.open_since_us());
  // Released packets wait in the output queue and no longer count as held.
  EXPECT_EQ(il.held(), 0u);
  EXPECT_EQ(il.output().size(), 3u);
}

}  // namespace
}  // namespace corvane::sender
