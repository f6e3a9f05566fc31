#pragma once
// Lower-casing by the full Unicode rules, for configuration texts that select an
// enumeration (`strategy`, `scoring_method`, `tx_mode`, `iface_type`): they are lower-cased
// and then compared exactly, without trimming.

#include <string>
#include <string_view>

namespace corvane::config {

// `text` must be valid UTF-8 (every TOML string is); a byte that does not start a valid
// sequence is copied unchanged. Besides the one-to-one mappings: U+0130 becomes "i" with
// U+0307, and a capital sigma at the end of a word becomes the final sigma.
std::string unicode_lower(std::string_view text);

}  // namespace corvane::config
