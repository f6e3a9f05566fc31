// The network lab's own check: a link impaired through lab.sh shows the one-way delay, loss
// and rate that were asked for, within bounds wide enough for a loaded machine, and a change
// made while a stream runs takes effect on that stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/lab.hpp"

namespace corvane::test {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;

struct Arrival {
  uint32_t seq;
  uint64_t owd_us;
  uint64_t bytes;
};

std::vector<Arrival> parse_arrivals(const std::string& out) {
  std::vector<Arrival> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    Arrival a{};
    std::istringstream l(line);
    if (l >> a.seq >> a.owd_us >> a.bytes) v.push_back(a);
  }
  return v;
}

double median_ms(std::vector<Arrival> v, uint32_t from_seq, uint32_t to_seq) {
  std::vector<uint64_t> d;
  for (const auto& a : v)
    if (a.seq >= from_seq && a.seq < to_seq) d.push_back(a.owd_us);
  if (d.empty()) return -1;
  std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
  return double(d[d.size() / 2]) / 1000.0;
}

class Stream {
 public:
  // Starts a receiver at `to` in namespace `rx_ns` for `seconds`.
  Stream(const Lab& lab, std::string rx_ns, std::string to, double seconds) : lab_(lab), to_(std::move(to)) {
    const std::string tool = std::string(CORVANE_LAB_BIN) + "/corvane_lab_udp";
    rx_ = std::async(std::launch::async, [this, tool, rx_ns, seconds] {
      std::string out;
      lab_.exec(rx_ns, {tool, "recv", to_, std::to_string(seconds)}, &out);
      return out;
    });
    // Nothing is sent before the receiver is bound: on a loaded machine starting it through
    // its namespace can take longer than the stream lasts.
    if (!lab_.wait_udp_bound(rx_ns, to_.substr(to_.rfind(':') + 1), 20s))
      ADD_FAILURE() << "the receiver on " << to_ << " did not bind within 20 s";
  }
  // Sends from namespace `tx_ns` (from `from`, when given) and blocks until all is sent.
  void send(const std::string& tx_ns, int pps, int size, int count, const std::string& from = "") {
    std::vector<std::string> args{std::string(CORVANE_LAB_BIN) + "/corvane_lab_udp", "send", to_,
                                  std::to_string(pps), std::to_string(size), std::to_string(count)};
    if (!from.empty()) args.push_back(from);
    EXPECT_EQ(lab_.exec(tx_ns, args), 0);
  }
  std::vector<Arrival> arrivals() { return parse_arrivals(rx_.get()); }

 private:
  const Lab& lab_;
  std::string to_;
  std::future<std::string> rx_;
};

TEST(NetworkLab, ImpairsEachLinkAndDirectionAsAsked) {
  if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  const auto& info = lab.info();

  // Towards the client on link 0: 30 ms +- 5 ms and 10 % loss, then 90 ms halfway through.
  {
    ASSERT_TRUE(lab.cmd("impair", {"0", "down", "delay=30", "jitter=5", "loss=10"}));
    // 8 s of stream; the change is asked for after 1 s and the last 1.25 s are measured, so
    // a change that a loaded machine applies seconds late still shows.
    Stream s(lab, "client", info.client_addrs[0] + ":7000", 9.0);
    auto sender = std::async(std::launch::async, [&] { s.send("server", 200, 200, 1600); });
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(lab.cmd("impair", {"0", "down", "delay=90", "jitter=5", "loss=10"}));
    sender.get();
    const auto got = s.arrivals();
    const double loss = 1.0 - double(got.size()) / 1600.0;
    EXPECT_GT(loss, 0.04);
    EXPECT_LT(loss, 0.18);
    const double early = median_ms(got, 0, 150), late = median_ms(got, 1350, 1600);
    EXPECT_GT(early, 25.0);
    EXPECT_LT(early, 70.0);
    EXPECT_GT(late, 80.0);
    EXPECT_LT(late, 150.0);
  }

  // Rate towards the client: 4 Mbit/s offered to a 2 Mbit/s link; no delay or loss any more.
  {
    ASSERT_TRUE(lab.cmd("impair", {"0", "down", "rate=2000"}));
    Stream s(lab, "client", info.client_addrs[0] + ":7001", 2.0);
    s.send("server", 500, 1000, 750);
    const auto got = s.arrivals();
    ASSERT_GT(got.size(), 100u);
    uint64_t bytes = 0;
    for (const auto& a : got) bytes += a.bytes;
    // Offered for 1.5 s; what the shaper let through in that time, queue included.
    const double kbit_s = double(bytes) * 8.0 / 1.5 / 1000.0;
    EXPECT_GT(kbit_s, 1400.0);
    EXPECT_LT(kbit_s, 2700.0);
  }

  // Away from the client on link 1 only: burst loss of mean 20 % in runs of about 5; link 0
  // in the same direction stays clean.
  {
    ASSERT_TRUE(lab.cmd("impair", {"1", "up", "burst=5,20"}));
    Stream s1(lab, "server", info.server_addr + ":7002", 3.0);
    s1.send("client", 400, 200, 800, info.client_addrs[1]);
    const auto got = s1.arrivals();
    const double loss = 1.0 - double(got.size()) / 800.0;
    EXPECT_GT(loss, 0.08);
    EXPECT_LT(loss, 0.38);
    // Count the loss runs: bursts mean fewer, longer runs than independent losses would give.
    size_t runs = 0, lost = 0;
    uint32_t expect = 0;
    for (const auto& a : got) {
      if (a.seq > expect) {
        ++runs;
        lost += a.seq - expect;
      }
      expect = a.seq + 1;
    }
    ASSERT_GT(runs, 0u);
    EXPECT_GT(double(lost) / double(runs), 2.0);

    Stream s0(lab, "server", info.server_addr + ":7003", 2.0);
    s0.send("client", 400, 200, 400, info.client_addrs[0]);
    EXPECT_GE(s0.arrivals().size(), 396u);
  }
}

}  // namespace
}  // namespace corvane::test
