#include "client/interfaces/interface_monitor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/transport/packet.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::interface_monitor {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
T run_to_end(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// ---- pure rules ----------------------------------------------------------------------------

TEST(InterfaceMonitorRules, ClassifiesByName) {
  const struct {
    const char* name;
    InterfaceType want;
  } cases[] = {
      {"eth0", InterfaceType::Ethernet},        {"enp3s0", InterfaceType::Ethernet},
      {"enx001122334455", InterfaceType::Cellular4G}, {"ENX00aa", InterfaceType::Cellular4G},
      {"wlan0", InterfaceType::WiFi},           {"wlp2s0", InterfaceType::WiFi},
      {"wwan0", InterfaceType::Cellular4G},     {"usb0", InterfaceType::Ethernet},
      {"ppp0", InterfaceType::Ethernet},        {"Mobile1", InterfaceType::Cellular4G},
      {"myether1", InterfaceType::Ethernet},    {"ethwifi", InterfaceType::Ethernet},  // rule 1 first
      {"x-wifi", InterfaceType::WiFi},          {"wireless9", InterfaceType::WiFi},
      {"cell3", InterfaceType::Cellular4G},     {"", InterfaceType::Ethernet},
      {"tun0", InterfaceType::Ethernet},
      // Full lower-casing: capital I with dot becomes "i" and a combining dot, the Kelvin sign "k".
      {"WIF\xC4\xB0", InterfaceType::WiFi},     {"\xE2\x84\xAA" "cell", InterfaceType::Cellular4G},
      {"\xC3\x89TH0", InterfaceType::Ethernet},  // rule 11, not rule 1
  };
  for (const auto& c : cases) EXPECT_EQ(classify_interface(c.name), c.want) << c.name;
}

TEST(InterfaceMonitorRules, PathIdentityFromDeviceLink) {
  const struct {
    std::optional<std::string> target;
    const char* want;
  } cases[] = {
      {"../../../1-1.2:1.0", "usb:1-1.2"},
      {"../../devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:2.1", "usb:3-2"},
      {"2-1.4.3:1.0", "usb:2-1.4.3"},
      {"../../../1-1.2:1", "dev:1-1.2:1"},          // no dot after the colon
      {"../../../0000:00:1f.6", "dev:0000:00:1f.6"},  // PCI
      {"../../../1-1..2:1.0", "dev:1-1..2:1.0"},    // empty digit run
      {"../../../-1:1.0", "dev:-1:1.0"},
      {"../../../1-1:1.0:2", "dev:1-1:1.0:2"},      // two colons
      {"../../../1-1-2:1.0", "dev:1-1-2:1.0"},
      {"../../../ 2-1:1.0 ", "usb:2-1"},            // trimmed
      {"virtio3", "dev:virtio3"},
      {"../../", "name:wwan0"},                      // empty last component
      {"../../  ", "name:wwan0"},
      {std::string("../\xff\xfe/x"), "name:wwan0"},  // not UTF-8
      {std::nullopt, "name:wwan0"},                 // no link
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_id_for("wwan0", c.target), c.want) << (c.target ? *c.target : "<none>");
}

TEST(InterfaceMonitorRules, LossyUtf8ReplacesEachBadPart) {
  EXPECT_EQ(lossy_utf8("eth0"), "eth0");
  EXPECT_EQ(lossy_utf8("wl\xC3\xA4n"), "wl\xC3\xA4n");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // cut sequence: one replacement
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(InterfaceMonitorRules, CompareCyclesGivesOneEventPerDifference) {
  auto rec = [](std::string name, bool reachable, Ipv4 addr = {10, 0, 0, 2}) {
    InterfaceInfo i;
    i.name = i.friendly_name = std::move(name);
    i.mac = "02:00:00:00:00:01";
    i.path_id = "name:" + i.name;
    i.addr = addr;
    i.internet_reachable = reachable;
    return i;
  };
  auto names_of = [](const std::vector<InterfaceEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(std::string(event_name(e)) + ":" + event_iface(e));
    return out;
  };
  using V = std::vector<std::string>;
  const InterfaceMap none;
  InterfaceMap one{{"eth0", rec("eth0", true)}};
  EXPECT_EQ(names_of(compare_cycles(none, one)), V{"Discovered:eth0"});
  EXPECT_EQ(names_of(compare_cycles(one, one)), V{});
  EXPECT_EQ(names_of(compare_cycles(one, none)), V{"Removed:eth0"});
  // Discovered whatever the reachability; a flip either way.
  EXPECT_EQ(names_of(compare_cycles(none, InterfaceMap{{"w", rec("w", false)}})), V{"Discovered:w"});
  EXPECT_EQ(names_of(compare_cycles(one, InterfaceMap{{"eth0", rec("eth0", false)}})), V{"Disconnected:eth0"});
  const auto back = compare_cycles(InterfaceMap{{"eth0", rec("eth0", false)}}, one);
  ASSERT_EQ(names_of(back), V{"Reconnected:eth0"});
  EXPECT_EQ(std::get<Reconnected>(back[0]).info, one.at("eth0"));
  // A new address is offered anew; a new MAC, path or type is not an event.
  const auto moved = compare_cycles(one, InterfaceMap{{"eth0", rec("eth0", true, {10, 0, 9, 2})}});
  ASSERT_EQ(names_of(moved), (V{"Removed:eth0", "Discovered:eth0"}));
  EXPECT_EQ(std::get<Discovered>(moved[1]).info.addr, (Ipv4{10, 0, 9, 2}));
  InterfaceMap other_mac = one;
  other_mac["eth0"].mac = "02:00:00:00:00:09";
  other_mac["eth0"].path_id = "usb:1-1";
  EXPECT_EQ(names_of(compare_cycles(one, other_mac)), V{});
  // Removals come after every other event.
  const auto mixed = compare_cycles(one, InterfaceMap{{"wlan0", rec("wlan0", true)}});
  EXPECT_EQ(names_of(mixed), (V{"Discovered:wlan0", "Removed:eth0"}));
}

TEST(InterfaceMonitorRules, OnlyThreeFailedProbesInARowMakeAKnownInterfaceUnreachable) {
  // 1 answered, 0 lost; what is reported after each cycle.
  const struct {
    const char* probes;
    const char* want;
  } cases[] = {
      {"1011011", "1111111"},   // single and double losses are no dead link
      {"10001", "11101"},       // the third loss in a row is; the first answer brings it back
      {"1000000", "1110000"},
      {"0011", "0011"},         // first seen unreachable: reported as found
      {"01000", "01110"},
      {"11001000", "11111110"}, // an answer restarts the count
  };
  for (const auto& c : cases) {
    ReachabilityFilter f;
    std::string got;
    for (const char* p = c.probes; *p; ++p) got += f.on_probe("wlan0", *p == '1') ? '1' : '0';
    EXPECT_EQ(got, c.want) << c.probes;
  }
  ReachabilityFilter f;  // names are independent; a name that is gone starts over
  EXPECT_TRUE(f.on_probe("eth0", true));
  EXPECT_TRUE(f.on_probe("wlan0", true));
  EXPECT_TRUE(f.on_probe("eth0", false));
  EXPECT_TRUE(f.on_probe("eth0", false));
  EXPECT_EQ(f.failures("eth0"), 2u);
  EXPECT_EQ(f.failures("wlan0"), 0u);
  f.keep_only(InterfaceMap{{"wlan0", InterfaceInfo{}}});
  EXPECT_EQ(f.failures("eth0"), 0u);
  EXPECT_FALSE(f.on_probe("eth0", false));
  f.forget("wlan0");
  EXPECT_FALSE(f.on_probe("wlan0", false));
}

TEST(InterfaceMonitorRules, ServerProbeNeverExcludesEverything) {
  auto map3 = [] {
    InterfaceMap m;
    for (const char* n : {"eth0", "wlan0", "wwan0"}) m[n].name = n;
    return m;
  };
  const std::vector<std::string> names{"eth0", "wlan0", "wwan0"};
  InterfaceMap m = map3();
  auto v = apply_server_probe(m, names, {true, false, false});
  EXPECT_EQ(v.excluded, (std::vector<std::string>{"wlan0", "wwan0"}));
  EXPECT_FALSE(v.all_failed);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("eth0"));

  m = map3();
  v = apply_server_probe(m, names, {false, false, false});
  EXPECT_TRUE(v.all_failed);
  EXPECT_TRUE(v.excluded.empty());
  EXPECT_EQ(m.size(), 3u);

  InterfaceMap empty;
  v = apply_server_probe(empty, {}, {});
  EXPECT_FALSE(v.all_failed);
}

TEST(InterfaceMonitorRules, CarrierNeedsTwoDownReadsOfAnArmedName) {
  const struct {
    std::vector<const char*> reads;
    std::vector<bool> want;
  } cases[] = {
      {{"up", "down", "down", "down"}, {false, false, true, false}},
      {{"up", "down", "up", "down", "down"}, {false, false, false, false, true}},
      {{"down", "down", "down"}, {false, false, false}},  // down from the start
      {{"up", "dormant", "dormant", "lowerlayerdown", "lowerlayerdown"}, {false, false, false, false, false}},
      {{"unknown", "down", "", "down", "down"}, {false, false, false, false, true}},  // unreadable restarts
      {{"UP", "down", "down"}, {false, false, false}},  // case matters
      {{"up", "down", "down", "up", "down", "down"}, {false, false, true, false, false, true}},
  };
  for (const auto& c : cases) {
    CarrierTracker t;
    std::vector<bool> got;
    for (const char* r : c.reads) got.push_back(t.on_reading("eth0", r));
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.reads);
  }
  CarrierTracker t;  // names are independent
  EXPECT_FALSE(t.on_reading("a", "up"));
  EXPECT_FALSE(t.on_reading("a", "down"));
  EXPECT_FALSE(t.on_reading("b", "down"));
  EXPECT_TRUE(t.on_reading("a", "down"));
}

TEST(InterfaceMonitorRules, BuildResolverAddressParses) {
  const auto& a = dns_probe_addr();
  EXPECT_TRUE(a.is_v4());
  EXPECT_EQ(a.port(), 53);
  EXPECT_EQ(a.to_string(), dns_probe_addr_text());
}

// ---- a fake /sys/class/net -----------------------------------------------------------------

class FakeSysfs {
 public:
  void add(const std::string& name, std::optional<std::string> operstate, std::optional<std::string> address,
           std::optional<std::string> device_link = std::nullopt) {
    const fs::path d = root() / name;
    fs::create_directories(d);
    if (operstate) write(d / "operstate", *operstate);
    if (address) write(d / "address", *address);
    if (device_link) fs::create_symlink(*device_link, d / "device");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path root() const { return dir_.path() / "net"; }

 private:
  test::TempDir dir_;
};

TEST(InterfaceMonitorCandidates, KeepsUpInterfacesWithAHardwareAddress) {
  FakeSysfs fs;
  fs.add("lo", "unknown\n", "00:00:00:00:00:00\n");
  fs.add("eth0", "up\n", "AA:BB:CC:00:11:22\n", "../../../0000:00:1f.6");
  fs.add("wwan0", " unknown ", "02:11:22:33:44:55", "../../../2-1.4.3:1.0");
  fs.add("br0", "up", "02:00:00:00:00:07");  // no device link
  fs.add("wlan0", "UP", "02:00:00:00:00:01");
  fs.add("eth1", "down", "02:00:00:00:00:02");
  fs.add("eth2", "dormant", "02:00:00:00:00:03");
  fs.add("eth3", std::nullopt, "02:00:00:00:00:04");  // operstate missing
  fs.add("eth4", "", "02:00:00:00:00:05");
  fs.add("veth9", "up", "00:00:00:00:00:00");
  fs.add("tun0", "unknown", std::nullopt);  // address missing
  fs.add("sit0", "up", "  \n");
  fs.add("eth\xff", "up", "02:00:00:00:00:06");  // its text name no longer names the entry
  fs.add("eth5", std::nullopt, "02:00:00:00:00:08");
  fs::create_directories(fs.root() / "eth5" / "operstate");  // a directory, not a file
  fs.add("eth6", std::nullopt, "02:00:00:00:00:09");
  ASSERT_EQ(::mkfifo((fs.root() / "eth6" / "operstate").c_str(), 0600), 0);  // must not hang
  FakeSysfs::write(fs.root() / "stray", "not a directory");

  auto got = list_candidates(fs.root());
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "br0");
  EXPECT_EQ(got[0].path_id, "name:br0");
  EXPECT_EQ(got[1].name, "eth0");
  EXPECT_EQ(got[1].mac, "aa:bb:cc:00:11:22");
  EXPECT_EQ(got[1].path_id, "dev:0000:00:1f.6");
  EXPECT_EQ(got[1].itype, InterfaceType::Ethernet);
  EXPECT_EQ(got[2].name, "wwan0");
  EXPECT_EQ(got[2].path_id, "usb:2-1.4.3");
  EXPECT_EQ(got[2].itype, InterfaceType::Cellular4G);

  EXPECT_TRUE(list_candidates(fs.root() / "missing").empty());
  EXPECT_TRUE(list_candidates(fs.root() / "stray").empty());
}

TEST(InterfaceMonitorCandidates, LogsEachInterfaceWithoutHardwareAddress) {
  // In a child: the capture replaces the binary's log back end.
  const int rc = test::run_in_child([] {
    struct Capture : log::Sink {
      std::vector<std::string> lines;
      void write(const log::Event& ev) override {
        std::string line(ev.message);
        for (const auto& f : ev.fields)
          if (f.key == "name") line += " name=" + std::string(std::get<std::string_view>(f.value));
        lines.push_back(line);
      }
    };
    auto cap = std::make_shared<Capture>();
    log::install(cap, nullptr);
    {
      // Scoped: _Exit runs no destructors, and the fake tree's directory must not outlive the test.
      FakeSysfs fs;
      fs.add("veth9", "up", "00:00:00:00:00:00");
      fs.add("tun0", "unknown", "");
      fs.add("eth1", "down", "");  // down: skipped before the address is read
      (void)list_candidates(fs.root());
    }
    std::sort(cap->lines.begin(), cap->lines.end());
    const std::vector<std::string> want{
        "Skipping interface with no MAC address (likely virtual) name=tun0",
        "Skipping interface with no MAC address (likely virtual) name=veth9"};
    std::_Exit(cap->lines == want ? 0 : 1);
  });
  EXPECT_EQ(rc, 0);
}

TEST(InterfaceMonitorScan, SkipsInterfacesThatAreNotInTheKernel) {
  // Entries of the fake tree pass the file checks, but no such interface exists: the device
  // binding fails and nothing is sent anywhere.
  FakeSysfs fs;
  fs.add("cvzeth7", "up", "02:00:00:00:00:01");
  fs.add("cvzwlan7", "up", "02:00:00:00:00:02");
  fs.add("cvzwwan7-name-far-too-long", "up", "02:00:00:00:00:03");
  ScanOptions opts;
  opts.sysfs_net = fs.root();
  opts.resolver = *transport::SocketAddr::parse("127.0.0.1:53");
  EXPECT_TRUE(run_to_end(scan_interfaces(opts)).empty());
  opts.sysfs_net = fs.root() / "missing";
  EXPECT_TRUE(run_to_end(scan_interfaces(opts)).empty());
  EXPECT_FALSE(source_address(std::string("lo\0x", 4), opts.resolver));
}

TEST(InterfaceMonitorCarrier, WatchReportsOnceAfterTwoDownReads) {
  FakeSysfs fs;
  fs.add("eth0", "up", "02:00:00:00:00:01");
  fs.add("wlan0", "down", "02:00:00:00:00:02");  // down from the start: never reported
  auto [tx, rx] = channel::unbounded<InterfaceEvent>();
  asio::io_context io;
  asio::co_spawn(io, watch_carrier(tx, fs.root(), 2ms), asio::detached);
  tx.reset();
  io.run_for(40ms);
  EXPECT_EQ(rx.len(), 0u);
  FakeSysfs::write(fs.root() / "eth0" / "operstate", "down\n");
  fs::remove_all(fs.root() / "wlan0");  // vanishing entries are no trouble
  for (int i = 0; i < 300 && rx.len() == 0; ++i) io.run_for(10ms);  // generous on a loaded machine
  io.run_for(30ms);
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(std::holds_alternative<CarrierDown>(*ev));
  EXPECT_EQ(std::get<CarrierDown>(*ev).name, "eth0");
  EXPECT_FALSE(rx.try_recv());
}

// ---- probes over loopback ------------------------------------------------------------------

// A UDP peer on 127.0.0.1 that answers from the n-th datagram on (0: never) and records what
// it received.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(int answer_from) : answer_from_(answer_from) {
    sock_.open(asio::ip::udp::v4());
    sock_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    thread_ = std::thread([this] {
      for (int n = 1;; ++n) {
        std::array<uint8_t, 2048> buf;
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        const size_t len = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || len == 1) return;  // a 1-byte datagram from the destructor ends the peer
        {
          std::lock_guard lock(mu_);
          received_.emplace_back(buf.begin(), buf.begin() + len);
        }
        if (answer_from_ != 0 && n >= answer_from_) sock_.send_to(asio::buffer(buf, 4), from, 0, ec);
      }
    });
  }
  ~LoopbackPeer() { finish(); }
  // Everything the peer received: the 1-byte stop datagram queues behind what was sent
  // before it, so once the peer has read it nothing earlier is still in flight.
  std::vector<std::vector<uint8_t>> finish() {
    if (thread_.joinable()) {
      asio::ip::udp::socket s(io_, asio::ip::udp::v4());
      const uint8_t stop = 0;
      s.send_to(asio::buffer(&stop, 1), sock_.local_endpoint());
      thread_.join();
    }
    return received();
  }
  transport::SocketAddr addr() const {
    return *transport::SocketAddr::parse("127.0.0.1:" + std::to_string(sock_.local_endpoint().port()));
  }
  std::vector<std::vector<uint8_t>> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int answer_from_;
  asio::io_context io_;
  asio::ip::udp::socket sock_{io_};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> received_;
};

const Ipv4 kLoopback{127, 0, 0, 1};

TEST(InterfaceMonitorProbe, ServerProbeSendsProbeRttAndRetries) {
  {
    LoopbackPeer peer(2);  // answers only the second packet
    EXPECT_TRUE(run_to_end(probe_server("lo", kLoopback, peer.addr(), 500, 1)));
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], got[1]);  // the same bytes every attempt
    auto h = transport::decode_header(got[0]);
    ASSERT_TRUE(h);
    EXPECT_EQ(got[0].size(), transport::HEADER_LEN);
    EXPECT_EQ(h->packet_type, transport::PacketType::ProbeRtt);
    EXPECT_EQ(h->sender_id, 0xFF);
    EXPECT_EQ(h->seq, 0u);
    EXPECT_EQ(h->flags, 0);
  }
  {
    LoopbackPeer peer(0);  // silent: retries 0 sends exactly one packet
    EXPECT_FALSE(run_to_end(probe_server("lo", kLoopback, peer.addr(), 100, 0)));
    EXPECT_EQ(peer.finish().size(), 1u);  // the peer may not have read it yet when the probe gives up
  }
  // Failures that end the probe without waiting: every send fails (an IPv6 server from an
  // IPv4 socket), the interface is gone, the name cannot be an interface's.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_to_end(probe_server("lo", kLoopback, *transport::SocketAddr::parse("[::1]:9"), 5000, 3)));
  EXPECT_FALSE(run_to_end(probe_server("cvznone0", kLoopback, *transport::SocketAddr::parse("127.0.0.1:9"), 5000, 3)));
  EXPECT_FALSE(run_to_end(probe_server(std::string("lo\0", 3), kLoopback, *transport::SocketAddr::parse("127.0.0.1:9"), 5000, 3)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(InterfaceMonitorProbe, InternetProbeSendsTheDnsQuery) {
  {
    LoopbackPeer peer(1);
    EXPECT_TRUE(run_to_end(probe_internet("lo", kLoopback, peer.addr(), 1000ms)));
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0], std::vector<uint8_t>(kDnsProbeQuery.begin(), kDnsProbeQuery.end()));
  }
  {
    LoopbackPeer peer(0);
    EXPECT_FALSE(run_to_end(probe_internet("lo", kLoopback, peer.addr(), 100ms)));
  }
  // A source address that is not ours cannot be bound.
  EXPECT_FALSE(run_to_end(probe_internet("lo", {192, 0, 2, 1}, *transport::SocketAddr::parse("127.0.0.1:9"), 100ms)));
}

}  // namespace
}  // namespace corvane::interface_monitor
