#pragma once
// A stream of numbered chunks fed straight into path senders, without the client's controller,
// for tests of the paths and the server. It does the one part of the controller such a test
// still needs: what the server asks for again is resent, over one path that stays up, marked
// as a resend and with its data's own age. Without it a datagram a loaded machine drops on
// loopback is lost data, not a repair the test can wait for.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/path/sender.hpp"
#include "common/channel.hpp"

namespace corvane::test {

class DirectStream {
 public:
  explicit DirectStream(std::vector<std::vector<uint8_t>> chunks);

  // A resend channel for one path's parameters; its requests are served by `serve_resends`.
  channel::Sender<uint32_t> resend_channel();
  // Hands chunk `i` to `path` as its first send, waiting while the path's queue is full.
  void send(sender::SenderHandle& path, size_t i);
  // Where resends go from now on; none are sent before a path is named.
  void resend_over(sender::SenderHandle* path) { resend_on_ = path; }
  // Resends every chunk asked for since the last call.
  void serve_resends();

  const std::vector<std::vector<uint8_t>>& chunks() const { return chunks_; }

 private:
  std::vector<std::vector<uint8_t>> chunks_;
  std::vector<uint64_t> taken_in_;  // when each chunk was first sent (0: not yet)
  std::vector<channel::Receiver<uint32_t>> requests_;
  sender::SenderHandle* resend_on_ = nullptr;
};

}  // namespace corvane::test
