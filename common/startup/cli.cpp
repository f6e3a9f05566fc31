#include "common/startup/cli.hpp"

#include <ostream>

#include <CLI/CLI.hpp>

namespace corvane::startup {

std::variant<Cli, ParserExit> parse_command_line(const CommandSpec& spec, int argc, const char* const* argv,
                                                 std::ostream& out, std::ostream& err) {
  CLI::App app{std::string(spec.about), std::string(spec.name)};
  Cli cli;
  cli.config = std::string(spec.default_config);

  app.add_option("-c,--config", cli.config, std::string(spec.config_help))
      ->type_name("CONFIG")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--check", cli.check, "Load and validate the config file, then exit (0 = valid)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Set last so that the help lists them after the program's own options.
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(spec.name) + " " + spec.version_text, "Print version");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own statuses are 0 for help and version and 101-127 for usage errors; the
    // programs promise 2 for every usage error.
    const int status = app.exit(e, out, err);
    return ParserExit{status == 0 ? 0 : 2};
  }
  return cli;
}

}  // namespace corvane::startup
