/*
 * Returns the default data-cipher name as a new string each call.
 */
#include "common/config/types.hpp"

namespace corvane::config {

std::string default_cipher() { return "aes256gcm"; }

}  // namespace corvane::config
