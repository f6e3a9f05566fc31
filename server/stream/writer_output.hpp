#pragma once
// The engine's SessionOutput over the session output module: every new session gets the
// sink its `output` settings name and a writer task on the runtime's executor.

#include <utility>  // before the Asio headers

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "common/config/server_config.hpp"
#include "server/stream/output.hpp"
#include "server/stream/session_output.hpp"

namespace corvane::receiver {

class WriterOutput final : public SessionOutput {
 public:
  explicit WriterOutput(output::SessionWriter writer) : writer_(std::move(writer)) {}
  void push(Bytes payload) override { writer_.push_quiet(std::move(payload)); }
  void wake() override { writer_.wake(); }
  // Queued past the writer's capacity: the final flush must not lose what the buffer held.
  void push_final(Bytes payload) override { writer_.push_final(std::move(payload)); }
  void close() override { writer_.close(); }
  uint64_t delivered_bytes() const noexcept override { return writer_.delivered_bytes(); }
  uint64_t backpressure_drops() const noexcept override { return writer_.backpressure_drops(); }
  const output::SessionWriter& writer() const noexcept { return writer_; }

 private:
  output::SessionWriter writer_;
};

// Used only from the engine's loop.
class WriterOutputOpener final : public SessionOutputOpener {
 public:
  WriterOutputOpener(boost::asio::any_io_executor ex, config::OutputConfig cfg)
      : ex_(std::move(ex)), cfg_(std::move(cfg)) {}
  Result<std::unique_ptr<SessionOutput>, std::string> open(uint64_t session_id, uint16_t port) override;
  // Completes when every writer task started so far has ended (their sessions flushed).
  boost::asio::awaitable<void> wait_all_finished();

 private:
  boost::asio::any_io_executor ex_;
  config::OutputConfig cfg_;
  std::vector<output::SessionWriter> started_;  // writers not yet seen finished
};

}  // namespace corvane::receiver
