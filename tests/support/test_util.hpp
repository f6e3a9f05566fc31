#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

std::vector<uint8_t> unhex(std::string_view hex);
std::string hex(std::span<const uint8_t> bytes);
std::vector<uint8_t> bytes_of(std::string_view text);
// Contents of a file under tests/data.
std::string read_test_data(std::string_view name);

}  // namespace corvane::test
