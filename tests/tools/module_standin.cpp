// A stand-in for the input module, for tests: plays the module's side of the control
// protocol and sends a TS file to the data port, paced at the bitrate it was last told.
// Written apart from the client's own codec so the two check each other.
//
//   corvane_module_standin --control 127.0.0.1:PORT --data-port PORT [--config FILE]
//
// FILE holds key=value lines:
//   ts=PATH              the stream to send (required unless numbered is given)
//   numbered=BYTES       sends the lab's numbered datagrams of BYTES bytes instead of a file
//                        (tests/lab/lab_stream_format.hpp), until stop_after_ms or stop
//   bitrate=BPS          sending rate until a set_bitrate arrives (default 2000000)
//   datagram=BYTES       datagram size (default 1316, seven TS packets)
//   record=PATH          appends "args ...", "pid N", "cmd <ms> <json>" lines, and per rate
//                        taken "bitrate <mono_ns> <datagrams sent before> <bps>" lines (the
//                        first when the data begins, host monotonic clock)
//   connect_delay_ms=N   waits before connecting (slow connect)
//   started_first=1      sends started before media_info
//   oversize=PHASE       a frame announcing 5000 bytes; PHASE handshake or session
//   malformed=PHASE      a frame whose body is not JSON; PHASE handshake or session
//   handshake_error=TEXT an error event instead of media_info
//   ignore_stop=1        keeps running after stop
//   die_after=N          exits with status 3 after N datagrams, without a word
//   no_eof=1             at the end of the file closes the connection instead of eof
//   hold_ms=N            after eof waits this long for stop before exiting by itself
//   status_every=N       a status_report and a warning after every N datagrams
//   stop_after_ms=N      ends the stream (eof) N ms after the data began, file or not
//   wait_bitrate=1       sends no data before the first set_bitrate (the paths are ready)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../lab/lab_stream_format.hpp"
#include "../lab/lab_tool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using lab_tool::mono_ns;

std::map<std::string, std::string> g_opt;
std::mutex g_record_mu;
std::string g_record;
const Clock::time_point g_t0 = Clock::now();
std::atomic<uint64_t> g_rate{2'000'000};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_bitrate_seen{false};
std::atomic<long> g_sent{0};
std::atomic<bool> g_sending{false};

std::string opt(const std::string& k, const std::string& def = "") {
  auto it = g_opt.find(k);
  return it == g_opt.end() ? def : it->second;
}

void record(const std::string& line) {
  if (g_record.empty()) return;
  std::lock_guard l(g_record_mu);
  std::ofstream(g_record, std::ios::app) << line << "\n" << std::flush;
}

// The rate the data now follows, with how many datagrams went out before it.
void record_rate(uint64_t bps) {
  record("bitrate " + std::to_string(mono_ns()) + " " + std::to_string(g_sent.load()) + " " + std::to_string(bps));
}

bool write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

bool send_frame_raw(int fd, uint32_t len, const std::string& body) {
  const unsigned char p[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
  return write_all(fd, p, 4) && write_all(fd, body.data(), body.size());
}

bool send_event(int fd, const nlohmann::json& j) {
  const std::string body = j.dump();
  return send_frame_raw(fd, uint32_t(body.size()), body);
}

bool read_exact(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// One command, or a null value when the connection ended.
nlohmann::json read_command(int fd) {
  unsigned char p[4];
  if (!read_exact(fd, p, 4)) return nullptr;
  const uint32_t len = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  if (len > 4096) return nullptr;
  std::string body(len, '\0');
  if (!read_exact(fd, body.data(), len)) return nullptr;
  const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_t0).count());
  record("cmd " + std::to_string(ms) + " " + body);
  return nlohmann::json::parse(body, nullptr, false);
}

void misbehave(int fd, const std::string& phase) {
  if (opt("oversize") == phase) {
    send_frame_raw(fd, 5000, std::string(5000, ' '));
    ::pause();  // the client must end this; the PDEATHSIG or its kill does
  }
  if (opt("malformed") == phase) {
    send_frame_raw(fd, 9, "{not json");
    ::pause();
  }
}

nlohmann::json media_info() {
  return {{"type", "media_info"},
          {"source_type", "file"},
          {"source_name", opt("ts")},
          {"container", "mpegts"},
          {"venc", {{"codec", "h264"}, {"width", 1920}, {"height", 1080}, {"fps", 25.0}}},
          {"aenc", {{"codec", "aac"}, {"sample_rate_hz", 48000}, {"channels", 2}}}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string control, config;
  int data_port = 0;
  std::string args_line = "args";
  for (int i = 1; i < argc; ++i) {
    args_line += std::string(" ") + argv[i];
    const std::string a = argv[i];
    if (a == "--control" && i + 1 < argc) control = argv[i + 1];
    if (a == "--data-port" && i + 1 < argc) data_port = std::atoi(argv[i + 1]);
    if (a == "--config" && i + 1 < argc) config = argv[i + 1];
  }
  if (!config.empty()) {
    std::ifstream in(config);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) g_opt[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  g_record = opt("record");
  record(args_line);
  record("pid " + std::to_string(::getpid()));
  g_rate = std::stoull(opt("bitrate", "2000000"));
  if (const std::string d = opt("connect_delay_ms"); !d.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(d)));

  // The control connection.
  const size_t colon = control.rfind(':');
  if (colon == std::string::npos) return 2;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(control.c_str() + colon + 1)));
  ::inet_pton(AF_INET, control.substr(0, colon).c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;

  // The start: media_info, start, started.
  misbehave(fd, "handshake");
  if (const std::string e = opt("handshake_error"); !e.empty()) {
    send_event(fd, {{"type", "error"}, {"message", e}});
    ::pause();
  }
  if (opt("started_first") == "1") {
    send_event(fd, {{"type", "started"}, {"data_port", data_port}});
    ::pause();
  }
  send_event(fd, media_info());
  const nlohmann::json start = read_command(fd);
  if (!start.is_object() || start.value("type", "") != "start") return 4;
  send_event(fd, {{"type", "started"}, {"data_port", data_port}});

  // Commands arrive on their own thread.
  std::thread reader([fd] {
    for (;;) {
      const nlohmann::json c = read_command(fd);
      if (c.is_null()) {
        g_stop = true;
        return;
      }
      const std::string type = c.is_object() ? c.value("type", "") : "";
      if (type == "set_bitrate") {
        const uint64_t bps = c.value("bitrate_bps", uint64_t(0));
        if (bps > 0) {
          g_rate = bps;
          if (g_sending) record_rate(bps);
        }
        g_bitrate_seen = true;
        send_event(fd, {{"type", "bitrate_updated"},
                        {"requested_bitrate_bps", bps},
                        {"effective_bitrate_bps", bps},
                        {"reconfigure_mode", "pacing"},
                        {"gop_reset", false}});
      } else if (type == "stop" && opt("ignore_stop") != "1") {
        record("stopping");
        ::_exit(0);
      }
    }
  });
  reader.detach();

  // The data: the file, or numbered datagrams, paced at the current rate.
  const size_t numbered = std::stoul(opt("numbered", "0"));
  std::string ts;
  if (numbered == 0) {
    std::ifstream tsf(opt("ts"), std::ios::binary);
    ts.assign(std::istreambuf_iterator<char>(tsf), std::istreambuf_iterator<char>());
  } else if (numbered % lab_stream::kTs != 0 || numbered > 65000) {
    return 2;
  }
  const size_t dsize = numbered ? numbered : std::stoul(opt("datagram", "1316"));
  const long die_after = std::stol(opt("die_after", "-1"));
  const long status_every = std::stol(opt("status_every", "0"));
  misbehave(fd, "session");
  if (opt("wait_bitrate") == "1")
    while (!g_bitrate_seen && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int ufd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(data_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto next = Clock::now();
  const long stop_after_ms = std::stol(opt("stop_after_ms", "-1"));
  const auto stop_at = next + std::chrono::milliseconds(stop_after_ms);
  long sent = 0;
  std::vector<uint8_t> dgram(numbered);
  uint8_t cc = 0;
  record("sending");
  g_sending = true;
  record_rate(g_rate.load());
  for (size_t off = 0; (numbered || off < ts.size()) && !g_stop; off += dsize) {
    if (stop_after_ms >= 0 && Clock::now() >= stop_at) break;
    if (die_after >= 0 && sent >= die_after) ::_exit(3);
    const size_t n = numbered ? numbered : std::min(dsize, ts.size() - off);
    std::this_thread::sleep_until(next);
    if (numbered) {
      lab_stream::build(dgram, uint32_t(sent), mono_ns(), cc);
      ::sendto(ufd, dgram.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      ::sendto(ufd, ts.data() + off, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    g_sent = ++sent;
    next += std::chrono::nanoseconds(uint64_t(n) * 8 * 1'000'000'000ULL / std::max<uint64_t>(g_rate.load(), 1));
    if (status_every > 0 && sent % status_every == 0) {
      send_event(fd, {{"type", "status_report"},
                      {"state", "running"},
                      {"uptime_secs", 1.5},
                      {"bytes_produced", uint64_t(off + n)},
                      {"current_bitrate_bps", g_rate.load()}});
      send_event(fd, {{"type", "warning"}, {"message", "stand-in warning"}, {"seq", sent}});
    }
  }
  record("sent " + std::to_string(sent));
  if (opt("no_eof") == "1") {
    ::close(fd);
  } else {
    send_event(fd, {{"type", "eof"}});
  }
  // Wait for stop (the reader exits the process), or end by ourselves.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(opt("hold_ms", "60000"))));
  return 0;
}
