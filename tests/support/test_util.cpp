/*
 * Turns hex text, plain text and test data files into the bytes or strings that tests compare.
 */
#include "tests/support/test_util.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Holds the first digit of a pair, or -1 between pairs. Skipped characters leave it alone, so "4
  // 1" still gives 4 * 16 + 1 = 65.
  int hi = -1;
  for (char c : hex) {
    const int v = nib(c);
    if (v < 0) continue;  // spaces and separators are allowed
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  // A digit left without a partner, as in "abc", throws instead of being dropped; empty text gives
  // an empty vector.
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string read_test_data(std::string_view name) {
  const std::string path = std::string(CORVANE_TEST_DATA_DIR) + "/" + std::string(name);
  // Binary mode keeps the bytes as stored, with no line-end translation.
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open test data " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace corvane::test
