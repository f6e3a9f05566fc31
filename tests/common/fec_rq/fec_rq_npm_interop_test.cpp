// Live interoperability with the npm package `raptorq` (an independent RFC 6330 codec) for
// K in {1, 10, 100, 1000}, T = 1104: its packets decode with our decoder and ours with its
// decoder, each under random losses of source and repair symbols. scripts/deps.sh installs
// node and the package; without them this test is skipped (the golden vectors of
// fec_rq_codec_test cover the same ground offline).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/fec_rq/block.hpp"
#include "common/fec_rq/object.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_util.hpp"

namespace corvane::fec_rq {
namespace CORVANE_TEST_FILE_ID {

constexpr size_t kT = 1104;
const std::string kPeer = std::string(CORVANE_SOURCE_DIR) + "/tests/tools/rq_peer.js";

std::vector<uint8_t> source_data(size_t len, uint32_t seed) {
  std::vector<uint8_t> out(len);
  uint32_t x = seed ? seed : 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return out;
}

std::vector<std::string> run_lines(const std::string& cmd) {
  std::vector<std::string> lines;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return lines;
  std::string cur;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') lines.push_back(std::move(cur)), cur.clear();
      else cur.push_back(buf[i]);
    }
  }
  pclose(f);
  return lines;
}

bool peer_available() {
  const auto pkg = std::string(CORVANE_SOURCE_DIR) + "/tests/tools/node_modules/raptorq/raptorq_bg.wasm";
  return std::filesystem::exists(pkg) && std::system("node --version > /dev/null 2>&1") == 0;
}

TEST(FecRqNpmInterop, BothWaysUnderRandomLossForKUpTo1000) {
  if (!peer_available()) GTEST_SKIP() << "node or tests/tools/node_modules/raptorq missing (scripts/deps.sh)";
  test::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  for (uint32_t k : {1u, 10u, 100u, 1000u}) {
    const uint32_t seed = rng() | 1;
    const uint32_t repairs = std::max<uint32_t>(4, k / 5);
    const auto data = source_data(size_t(k) * kT, seed);

    // Theirs -> ours: keep K + 2 random packets of sources and repairs.
    auto lines = run_lines("node " + kPeer + " encode " + std::to_string(k) + " " + std::to_string(seed) + " " +
                           std::to_string(repairs));
    ASSERT_EQ(lines.size(), k + repairs) << "K " << k;
    std::shuffle(lines.begin(), lines.end(), rng);
    SourceBlockDecoder dec(k, kT);
    for (uint32_t i = 0; i < k + 2; ++i) {
      const auto p = test::unhex(lines[i]);
      const auto id = read_payload_id(p);
      ASSERT_TRUE(id && id->sbn == 0);
      dec.add(id->esi, std::span(p).subspan(kPayloadIdSize));
    }
    ASSERT_TRUE(dec.decode()) << "K " << k << " seed " << seed;
    ASSERT_TRUE(std::equal(data.begin(), data.end(), dec.source().begin())) << "K " << k << " seed " << seed;

    // Ours -> theirs: the same losses on our packets.
    SourceBlockEncoder enc(k, kT);
    enc.encode(data);
    std::vector<uint32_t> esis(k + repairs);
    for (uint32_t i = 0; i < esis.size(); ++i) esis[i] = i;
    std::shuffle(esis.begin(), esis.end(), rng);
    const auto file = dir.path() / ("ours_" + std::to_string(k));
    {
      std::ofstream out(file);
      std::vector<uint8_t> p(kPayloadIdSize + kT);
      for (uint32_t i = 0; i < k + 2; ++i) {
        write_payload_id({0, esis[i]}, p.data());
        enc.symbol(esis[i], p.data() + kPayloadIdSize);
        out << test::hex(p) << "\n";
      }
    }
    const auto decoded = run_lines("node " + kPeer + " decode " + std::to_string(data.size()) + " < " + file.string());
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_NE(decoded[0], "incomplete") << "K " << k << " seed " << seed;
    EXPECT_EQ(decoded[0], test::hex(data)) << "K " << k << " seed " << seed;
  }
}

}  // namespace
}  // namespace corvane::fec_rq
