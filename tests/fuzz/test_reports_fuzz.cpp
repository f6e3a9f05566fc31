// Feeds arbitrary bytes to the reader of "test_reports.json". Nothing may crash; whatever
// reads as a list of reports must write back to a text that reads as the same list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/telemetry/test_report.hpp"

using namespace corvane::test_report;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reports = parse_reports(std::string(reinterpret_cast<const char*>(data), size));
  if (!reports) return 0;
  const std::string text = serialize_reports(*reports);
  const auto again = parse_reports(text);
  if (!again || again->size() != reports->size()) __builtin_trap();
  if (serialize_reports(*again) != text) __builtin_trap();
  return 0;
}
