#include "server/writer_output.hpp"

#include <memory>
#include <mutex>

namespace corvane::receiver {
namespace {

output::Payload payload_of(const Bytes& b) {
  return std::make_shared<const std::vector<uint8_t>>(b.begin(), b.end());
}

}  // namespace

void WriterOutput::push(Bytes payload) { writer_.push(payload_of(payload)); }

void WriterOutput::push_final(Bytes payload) {
  output::WriterShared& s = *writer_.shared();
  {
    std::lock_guard lock(s.mu);
    s.queue.push_back(payload_of(payload));
  }
  s.notify.notify_one();
}

Result<std::unique_ptr<SessionOutput>, std::string> WriterOutputOpener::open(uint64_t session_id, uint16_t port) {
  auto sink = output::SessionSink::open(cfg_.mode, cfg_.address, cfg_.monitor_address, session_id, port);
  if (!sink) return sink.error();
  return std::unique_ptr<SessionOutput>(
      std::make_unique<WriterOutput>(output::SessionWriter::start(ex_, std::move(sink).value(), session_id)));
}

}  // namespace corvane::receiver
