#include "common/logging/filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/support/child_process.hpp"

namespace corvane::logging {
namespace CORVANE_TEST_FILE_ID {

using log::Level;

struct Case {
  const char* directives;
  const char* target;
  Level level;
  bool passes;
};

TEST(LoggingFilter, DirectiveTable) {
  const Case cases[] = {
      // Plain levels, any letter case.
      {"info", "corvane_client", Level::Info, true},
      {"info", "corvane_client", Level::Debug, false},
      {"WARN", "corvane_server", Level::Warn, true},
      {"WARN", "corvane_server", Level::Info, false},
      {"trace", "anything", Level::Trace, true},
      // Empty text, "off" and only empty items let nothing through, ERROR included.
      {"", "corvane_server", Level::Error, false},
      {"off", "corvane_server", Level::Error, false},
      {",,", "corvane_server", Level::Error, false},
      // A target directive covers its module and the modules below it; the longest decides.
      {"corvane_server::receiver=debug,warn", "corvane_server::receiver", Level::Debug, true},
      {"corvane_server::receiver=debug,warn", "corvane_server::receiver", Level::Trace, false},
      {"corvane_server::receiver=debug,warn", "corvane_server::receiver::nack", Level::Debug, true},
      {"corvane_server::receiver=debug,warn", "corvane_server::feedback", Level::Info, false},
      {"corvane_server::receiver=debug,warn", "corvane_server::feedback", Level::Warn, true},
      {"info,corvane_server::receiver=debug,cc_trace=trace", "cc_trace", Level::Trace, true},
      {"info,corvane_server::receiver=debug,cc_trace=trace", "corvane_client::sender", Level::Debug, false},
      {"info,corvane_server=warn,corvane_server::receiver=trace", "corvane_server::receiver", Level::Trace, true},
      {"info,corvane_server=warn,corvane_server::receiver=trace", "corvane_server::output", Level::Info, false},
      // Module-path prefixes, not string prefixes.
      {"info,cc=trace", "cc_trace", Level::Trace, false},
      {"info,corvane_server=debug", "corvane_server_x", Level::Debug, false},
      // A bare target lets every level of that target through, and nothing else passes.
      {"demote_trace", "demote_trace", Level::Trace, true},
      {"demote_trace", "corvane_client", Level::Error, false},
      // Off for one module only.
      {"warn,corvane_client=off", "corvane_client::controller", Level::Error, false},
      {"warn,corvane_client=off", "corvane_server", Level::Warn, true},
      // Later directives replace earlier ones of the same target; empty items are skipped;
      // blanks around items are ignored.
      {"corvane_client=debug,corvane_client=warn", "corvane_client", Level::Info, false},
      {"info,,debug", "corvane_client", Level::Debug, true},
      {" info , corvane_client = debug ", "corvane_client", Level::Debug, true},
      // One malformed item throws the whole text away for "info": good items are not kept.
      {"debug,corvane_server=loud", "corvane_server", Level::Debug, false},
      {"debug,corvane_server=loud", "corvane_server", Level::Info, true},
      {"trace,=debug", "x", Level::Debug, false},
      {"corvane_client=", "corvane_client", Level::Info, true},
      {"corvane_client=", "corvane_client", Level::Debug, false},
      {"corvane client", "corvane_client", Level::Info, true},
      {"corvane_client[span]=trace", "corvane_client", Level::Debug, false},
      {"verbose", "verbose", Level::Trace, true},  // a word that is no level is a target
  };
  for (const auto& c : cases) {
    const auto f = DirectiveFilter::from_setting(c.directives);
    const bool passes = uint8_t(c.level) >= uint8_t(f.most_verbose()) && f.enabled(c.level, c.target);
    EXPECT_EQ(passes, c.passes) << '"' << c.directives << "\" target " << c.target << " level "
                                << log::level_name(c.level);
  }
}

TEST(LoggingFilter, ParseRefusesMalformedItems) {
  for (const char* bad : {"info,x=loud", "=info", "a=b=c", "x=", "two words", "t{f}=debug"})
    EXPECT_FALSE(DirectiveFilter::parse(bad).has_value()) << bad;
  for (const char* good : {"", "off", "Info", "a::b-c_d=TRACE", "x", "warn,,x=error"})
    EXPECT_TRUE(DirectiveFilter::parse(good).has_value()) << good;
}

TEST(LoggingFilter, MostVerboseIsTheLowestLevelOfAnyDirective) {
  EXPECT_EQ(DirectiveFilter::from_setting("info").most_verbose(), Level::Info);
  EXPECT_EQ(DirectiveFilter::from_setting("warn,cc_trace=trace").most_verbose(), Level::Trace);
  EXPECT_EQ(DirectiveFilter::from_setting("error,x=off").most_verbose(), Level::Error);
}

// The front end skips events below the installed filter's most verbose level before any
// formatting, and asks the filter about the rest. Run in a child: the installation is
// process-wide and other tests of this binary install their own capture.
TEST(LoggingFilter, FrontEndAppliesTheInstalledFilter) {
  const int status = test::run_in_child([] {
    struct Counting : log::Sink {
      int n = 0;
      void write(const log::Event&) override { ++n; }
    };
    auto sink = std::make_shared<Counting>();
    log::install(sink, std::make_shared<DirectiveFilter>(DirectiveFilter::from_setting("warn,cc_trace=trace")));
    if (log::enabled(Level::Info, "corvane_client") || !log::enabled(Level::Trace, "cc_trace")) std::_Exit(10);
    LOG_DEBUG("corvane_client::sender", "per packet", {{"seq", 1u}});
    LOG_WARN("corvane_client::sender", "drop", {{"seq", 2u}});
    LOG_TRACE("cc_trace", "sample");
    if (sink->n != 2) std::_Exit(11);
    log::reset();
    LOG_ERROR("corvane_client", "after reset: no sink, dropped");
    if (sink->n != 2) std::_Exit(12);
  });
  EXPECT_EQ(status, 0) << "10: enabled() wrong, 11: events not filtered, 12: reset kept the sink";
}

}  // namespace
}  // namespace corvane::logging
