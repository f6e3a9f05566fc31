#include "server/stream/writer_output.hpp"

#include <memory>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::receiver {

Result<std::unique_ptr<SessionOutput>, std::string> WriterOutputOpener::open(uint64_t session_id, uint16_t port) {
  auto sink = output::SessionSink::open(cfg_, session_id, port);
  if (!sink) return std::move(sink).error();
  std::erase_if(started_, [](const output::SessionWriter& w) { return w.finished(); });
  output::SessionWriter w = output::SessionWriter::start(ex_, std::move(sink).value(), session_id);
  started_.push_back(w);
  return std::unique_ptr<SessionOutput>(std::make_unique<WriterOutput>(std::move(w)));
}

boost::asio::awaitable<void> WriterOutputOpener::wait_all_finished() {
  for (const output::SessionWriter& w : started_) co_await w.wait_finished();
  started_.clear();
}

}  // namespace corvane::receiver
