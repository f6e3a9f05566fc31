#include "tests/support/stream_files.hpp"

#include <thread>

#include "tests/support/temp_dir.hpp"

namespace corvane::test {

std::string ts_stream(size_t packets) {
  std::string s;
  s.reserve(packets * 188);
  for (size_t n = 0; n < packets; ++n) {
    s += char(0x47);
    s += char(0x01);
    s += char(0x00);
    s += char(0x10 | (n & 0x0F));
    for (int b = 3; b >= 0; --b) s += char((n >> (8 * b)) & 0xFF);
    for (size_t k = 0; k < 180; ++k) s += char((n * 31 + k) & 0xFF);
  }
  return s;
}

std::string file_starting(const std::filesystem::path& dir, const std::string& prefix) {
  if (!std::filesystem::exists(dir)) return "";
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) return read_file(e.path());
  return "";
}

std::string session_output(const std::filesystem::path& dir) { return file_starting(dir, "out-"); }

size_t session_output_size(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("out-")) {
      const auto size = std::filesystem::file_size(e.path(), ec);
      return ec ? 0 : size_t(size);
    }
  return 0;
}

std::string client_session_log(const std::filesystem::path& dir) { return file_starting(dir / "logs", "session-"); }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool wait_file_holds(const std::filesystem::path& p, const std::string& text, size_t times,
                     std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (count_of(read_file(p), text) >= times) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace corvane::test
