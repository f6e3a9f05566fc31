#pragma once
// The command line both programs share in shape: -c/--config <CONFIG>, --check, and the
// generated -h/--help and -V/--version.

#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::startup {

struct CommandSpec {
  std::string_view name;            // "corvane-server"
  std::string_view about;           // first line of the help
  std::string_view config_help;     // help text of -c/--config
  std::string_view default_config;  // "corvane-server.toml"
  std::string version_text;         // "v1.2.0 (built ..., ...)"
};

struct Cli {
  std::string config;  // the path exactly as given (or the default)
  bool check = false;  // validate the configuration and exit

  bool operator==(const Cli&) const = default;
};

// The exit status after the parser answered by itself: 0 after printing the help or the
// version on `out`, 2 after printing a usage error with a hint on `err`.
struct ParserExit {
  int status = 0;
};

std::variant<Cli, ParserExit> parse_command_line(const CommandSpec& spec, int argc, const char* const* argv,
                                                 std::ostream& out, std::ostream& err);

}  // namespace corvane::startup
