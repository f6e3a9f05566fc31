#include "tests/support/engine_under_test.hpp"

#include <boost/asio/co_spawn.hpp>

#include <chrono>

#include <fmt/format.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::test {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::string> run_to_text(config::ServerConfig cfg, receiver::RunOptions opts) {
  auto r = co_await receiver::run(std::move(cfg), std::move(opts));
  co_return r ? std::string() : std::move(r).error();
}

}  // namespace

EngineUnderTest::EngineUnderTest(config::ServerConfig cfg) : work_(asio::make_work_guard(io_)) {
  addr_ = *transport::SocketAddr::parse(fmt::format("{}:{}", cfg.listen_address, cfg.listen_port));
  receiver::RunOptions opts;
  opts.stop = stop_;
  opts.metrics = metrics_;
  asio::co_spawn(io_, run_to_text(std::move(cfg), std::move(opts)), [this](std::exception_ptr e, std::string r) {
    done_.set_value(e ? std::string("exception") : std::move(r));
  });
  done_future_ = done_.get_future();
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

EngineUnderTest::~EngineUnderTest() {
  (void)stop();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::string EngineUnderTest::stop() {
  if (!result_) {
    stop_->request_stop();
    if (done_future_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "engine did not end";
    result_ = done_future_.get();
  }
  return *result_;
}

}  // namespace corvane::test
