/*
 * Checks how a server command line is read, without starting a process. Each test hands a list of
 * words to parse, which calls parse_command_line with two string streams standing in for standard
 * output and standard error. The result is a variant: a Cli when the program should run, or a
 * ParserExit with a status when it should stop, and the alternative is asserted before it is read.
 * Accepted lines must leave both streams empty, while usage errors must leave the output stream
 * empty.
 */
#include "common/startup/cli.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::startup {
namespace CORVANE_TEST_FILE_ID {

const CommandSpec kSpec{
    .name = "corvane-server",
    .about = "UDP corvane receive server",
    .config_help = "Path to server config file",
    .default_config = "corvane-server.toml",
    .version_text = "v1.2.0 (built 2026-08-09T18:25:01Z, x86_64-unknown-linux-gnu)",
};

struct Outcome {
  std::variant<Cli, ParserExit> result;
  std::string out, err;
};

Outcome parse(std::vector<std::string> args) {
  // Fills argv[0], so cases list only what follows the program name. This must come before the
  // loop below, since inserting afterwards could move the strings and leave the collected c_str
  // pointers dangling.
  args.insert(args.begin(), "corvane-server");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto r = parse_command_line(kSpec, int(argv.size()), argv.data(), out, err);
  return {std::move(r), out.str(), err.str()};
}

TEST(StartupCli, AcceptedFormsGiveTheirCli) {
  struct Case {
    std::vector<std::string> args;
    Cli want;
  };
  const Case cases[] = {
      {{}, {"corvane-server.toml", false}},
      {{"-c", "/etc/x.toml", "--check"}, {"/etc/x.toml", true}},
      {{"--check", "--config=/etc/x.toml"}, {"/etc/x.toml", true}},
      {{"--config", "rel/x.toml"}, {"rel/x.toml", false}},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(o.result)) << o.err;
    EXPECT_EQ(std::get<Cli>(o.result), c.want);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST(StartupCli, UsageErrorsExitTwoWithAMessageOnStandardError) {
  // In order: a stray word, an option without its value, a repeated option, an unknown option and
  // a repeated flag. Repeats are refused even when, as with --check, the second changes nothing.
  const std::vector<std::vector<std::string>> cases = {
      {"--check", "extra"}, {"-c"}, {"--config", "a", "--config", "b"}, {"--bogus"}, {"--check", "--check"},
  };
  for (const auto& args : cases) {
    const auto o = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(o.result)) << args[0];
    EXPECT_EQ(std::get<ParserExit>(o.result).status, 2) << args[0];
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
  }
}

TEST(StartupCli, HelpAndVersionPrintOnStandardOutputAndExitZero) {
  const auto v = parse({"-V"});
  ASSERT_TRUE(std::holds_alternative<ParserExit>(v.result));
  EXPECT_EQ(std::get<ParserExit>(v.result).status, 0);
  EXPECT_EQ(v.out, "corvane-server v1.2.0 (built 2026-08-09T18:25:01Z, x86_64-unknown-linux-gnu)\n");

  // --help wins over --check: nothing else is looked at.
  const auto h = parse({"--check", "--help"});
  ASSERT_TRUE(std::holds_alternative<ParserExit>(h.result));
  EXPECT_EQ(std::get<ParserExit>(h.result).status, 0);
  EXPECT_EQ(h.err, "");
  for (const char* want : {"UDP corvane receive server", "-c,--config CONFIG", "Path to server config file",
                           "corvane-server.toml", "--check", "Load and validate the config file, then exit (0 = valid)",
                           "-h,--help", "Print help", "-V,--version", "Print version"})
    EXPECT_NE(h.out.find(want), std::string::npos) << want << "\n" << h.out;
}

}  // namespace
}  // namespace corvane::startup
