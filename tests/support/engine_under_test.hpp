#pragma once
// The receive engine on an I/O context of its own with two threads, for tests over real
// UDP on loopback. stop() ends it the way the engine ends when its packet sources close,
// and waits for it.

#include <utility>  // before the Asio headers

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/config/server_config.hpp"
#include "common/transport/socket_addr.hpp"
#include "server/reports/metrics_state.hpp"
#include "server/engine/receiver_run.hpp"

namespace corvane::test {

class EngineUnderTest {
 public:
  explicit EngineUnderTest(config::ServerConfig cfg);
  ~EngineUnderTest();
  EngineUnderTest(const EngineUnderTest&) = delete;
  EngineUnderTest& operator=(const EngineUnderTest&) = delete;

  // "" when the engine returned success.
  std::string stop();
  const transport::SocketAddr& addr() const { return addr_; }
  // What the engine publishes for the front ends.
  const receiver::ServerMetricsState& metrics() const { return *metrics_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<receiver::StopSignal> stop_ = std::make_shared<receiver::StopSignal>();
  std::shared_ptr<receiver::ServerMetricsState> metrics_ = std::make_shared<receiver::ServerMetricsState>();
  std::promise<std::string> done_;
  std::future<std::string> done_future_;
  std::optional<std::string> result_;
  std::vector<std::thread> threads_;
  transport::SocketAddr addr_;
};

}  // namespace corvane::test
