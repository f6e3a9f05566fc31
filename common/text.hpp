#pragma once
// Small text helpers shared by the configuration and key parsers.

#include <string>
#include <string_view>

namespace corvane::text {

// Removes leading and trailing Unicode white space (the White_Space property, UTF-8 encoded).
std::string_view trim(std::string_view s) noexcept;
// Lower-cases ASCII A-Z only; other bytes are left as they are.
std::string ascii_lower(std::string_view s);
// Escapes a text the way a debug print of a string does: surrounding double quotes,
// backslash escapes for quotes, backslashes and control characters.
std::string quote_escaped(std::string_view s);

}  // namespace corvane::text
