#include "tests/support/lab_session.hpp"

#include <fstream>
#include <thread>
#include <unordered_map>

#include "client/interfaces/interface_monitor.hpp"
#include "tests/support/stream_files.hpp"

namespace corvane::test {

using namespace std::chrono_literals;

void LabSessionTest::SetUp() {
  if (const std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  lab_ = std::make_unique<Lab>(3);
  ASSERT_TRUE(lab_->ok()) << lab_->error();
  if (interface_monitor::dns_probe_addr().ip_string() != lab_->info().resolver)
    GTEST_SKIP() << "this build's discovery resolver is not the lab's";
}

void LabSessionTest::launch_server(const std::string& sections) {
  std::ofstream(dir_.path() / "server.toml") << "[server]\nlisten_address = \"" << info().server_addr
                                             << "\"\nlisten_port = 6000\nfeedback_interval_ms = 100\n"
                                             << sections;
  server_ = std::make_unique<LabProgram>(info().server_ns, dir_.str(),
                                         std::vector<std::string>{CORVANE_SERVER_BIN, "-c", "server.toml"}, "server");
}

std::string LabSessionTest::file_output() const {
  return "[server.output]\nmode = \"file\"\naddress = \"" + (dir_.path() / "out.ts").string() + "\"\n";
}

void LabSessionTest::wait_server_bound() const { lab_->wait_udp_bound("server", "6000", 10s); }

std::unique_ptr<LabProgram> LabSessionTest::launch_client(const std::string& name) const {
  return std::make_unique<LabProgram>(info().client_ns, dir_.str(),
                                      std::vector<std::string>{CORVANE_CLIENT_BIN, "-c", name + ".toml"}, name);
}

bool LabSessionTest::wait_client_log(const std::string& text, size_t times, std::chrono::seconds limit,
                                     const std::string& name) const {
  return wait_file_holds(dir_.path() / (name + ".out"), text, times, limit);
}

std::string LabSessionTest::wait_output(size_t bytes, std::chrono::seconds still) const {
  std::string out;
  size_t seen = 0;
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - still_since < still) {
    out = session_output(dir_.path());
    if (out.size() >= bytes) break;
    if (out.size() != seen) still_since = std::chrono::steady_clock::now();
    seen = out.size();
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

std::string LabSessionTest::outputs() const {
  return "--- client\n" + read_file(dir_.path() / "client.out") + "--- server\n" + read_file(dir_.path() / "server.out");
}

std::string LabSessionTest::path_report() const {
  return lab_->link_report() + "--- client\n" + path_events(read_file(dir_.path() / "client.out")) + "--- server\n" +
         path_events(read_file(dir_.path() / "server.out"));
}

ChunkCheck check_chunks(const std::string& in, const std::string& out, const std::vector<size_t>& cuts) {
  ChunkCheck r;
  std::unordered_map<std::string, size_t> index;
  size_t last_len = 0;
  for (size_t off = 0, i = 0; off < in.size(); off += cuts[i % cuts.size()], ++i) {
    last_len = std::min(cuts[i % cuts.size()], in.size() - off);
    index.emplace(in.substr(off, last_len), r.total++);
  }
  // A written chunk has one of the lengths the input is cut into, or the input's last length.
  std::vector<size_t> lengths(cuts);
  lengths.push_back(last_len);
  long last = -1;
  for (size_t pos = 0; pos < out.size();) {
    bool found = false;
    for (size_t len : lengths) {
      if (len == 0 || pos + len > out.size()) continue;
      const auto it = index.find(out.substr(pos, len));
      if (it == index.end()) continue;
      if (long(it->second) <= last) {
        r.fault = "chunk " + std::to_string(it->second) + " written after chunk " + std::to_string(last);
        return r;
      }
      for (long k = last + 1; k < long(it->second); ++k) r.missing.push_back(size_t(k));
      last = long(it->second);
      pos += len;
      ++r.delivered;
      found = true;
      break;
    }
    if (!found) {
      r.fault = "bytes at output offset " + std::to_string(pos) + " are no chunk of the input";
      return r;
    }
  }
  for (size_t k = size_t(last + 1); k < r.total; ++k) r.missing.push_back(k);
  return r;
}

std::string missing_text(const ChunkCheck& c, size_t most) {
  std::string s;
  for (size_t i = 0; i < c.missing.size() && i < most; ++i) s += std::to_string(c.missing[i]) + " ";
  return s;
}

}  // namespace corvane::test
