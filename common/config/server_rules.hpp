#pragma once
// The checks a mapped ServerConfig must pass before the server starts.

#include <optional>
#include <string>

#include "common/config/server_config.hpp"

namespace corvane::config {

// The text of the first rule the configuration breaks, in a fixed order; nullopt when it
// passes them all. Only these are checked: ports may be 0, addresses, paths, `transport`,
// `output.mode` and the logging values are taken as they are (save that in the file modes the
// output file's name, with a session id added, must be one the file system can create), and
// `cipher` matters only when authentication and encryption are both on.
std::optional<std::string> first_broken_rule(const ServerConfig& cfg);

}  // namespace corvane::config
