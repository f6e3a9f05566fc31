#pragma once
// The per-path packet interleaver. Engaged, it gathers packets in blocks and, once `depth`
// blocks are closed, releases them column by column (the first packet of every block, then
// the second, ...), so that a burst of losses on the path hits different FEC blocks, each of
// which can repair its share. Disengaged, or with depth 1, packets pass straight through.
// A hold time bounds how long any packet waits.
//
// Pure structure: time comes in as now_us; the transmit loop owns it and sends from output.
// P is the path's packet record (the transmit loop's TxPacket).

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace corvane::sender {

template <class P>
class Interleaver {
 public:
  // depth 0 and 1 both mean no interleaving.
  Interleaver(uint64_t depth, uint64_t max_hold_us) : depth_(std::max<uint64_t>(depth, 1)), max_hold_us_(max_hold_us) {}

  // One packet for the wire: held in the open block while interleaving, else ready at once.
  void push(P packet, uint64_t now_us) {
    if (!interleaving()) {
      output_.push_back(std::move(packet));
      return;
    }
    open_.push_back(std::move(packet));
    if (!open_since_us_) open_since_us_ = now_us;
  }

  // Ends the open block (the FEC completed a block). The depth-th closed block releases all.
  void close_block() {
    if (!interleaving() || open_.empty()) return;
    close_open();
    if (blocks_.size() >= depth_) emit();
  }

  // Releases everything held, whatever the depth and the engagement.
  void force_flush() {
    if (!open_.empty()) close_open();
    if (blocks_.empty()) {
      open_since_us_.reset();
      return;
    }
    emit();
    if (force_flushes_ < UINT64_MAX) ++force_flushes_;
    open_since_us_.reset();
  }

  // The transmit loop's per-pass control: follow the controller's engage flag (turning it
  // off releases everything at once), then release a block held for the hold time.
  void control(bool engage, uint64_t now_us) {
    if (engage != engaged_) {
      engaged_ = engage;
      if (!engage) force_flush();
    }
    if (open_since_us_) {
      const uint64_t held = now_us > *open_since_us_ ? now_us - *open_since_us_ : 0;
      if (held >= max_hold_us_) force_flush();
    }
  }

  std::deque<P>& output() noexcept { return output_; }
  std::optional<P> pop_output() {
    if (output_.empty()) return std::nullopt;
    P p = std::move(output_.front());
    output_.pop_front();
    return p;
  }

  bool engaged() const noexcept { return engaged_; }
  uint64_t depth() const noexcept { return depth_; }
  uint64_t emitted() const noexcept { return emitted_; }
  uint64_t force_flushes() const noexcept { return force_flushes_; }
  uint32_t max_blocks_buffered() const noexcept { return max_blocks_buffered_; }
  std::optional<uint64_t> open_since_us() const noexcept { return open_since_us_; }
  // Packets held back (open block and closed blocks), not yet in output.
  size_t held() const noexcept {
    size_t n = open_.size();
    for (const auto& b : blocks_) n += b.size();
    return n;
  }

 private:
  bool interleaving() const noexcept { return depth_ != 1 && engaged_; }

  void close_open() {
    blocks_.push_back(std::exchange(open_, {}));  // moves the queue, not its packets
    max_blocks_buffered_ = std::max<uint32_t>(max_blocks_buffered_, uint32_t(std::min<size_t>(blocks_.size(), UINT32_MAX)));
  }

  void emit() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& b : blocks_) {
        if (b.empty()) continue;
        output_.push_back(std::move(b.front()));
        b.pop_front();
        if (emitted_ < UINT64_MAX) ++emitted_;
        moved = true;
      }
    }
    blocks_.clear();
    if (open_.empty()) open_since_us_.reset();
  }

  std::deque<std::deque<P>> blocks_;
  std::deque<P> open_;
  std::deque<P> output_;
  uint64_t depth_;
  uint64_t max_hold_us_;
  std::optional<uint64_t> open_since_us_;
  uint64_t emitted_ = 0;
  uint64_t force_flushes_ = 0;
  uint32_t max_blocks_buffered_ = 0;
  bool engaged_ = false;
};

}  // namespace corvane::sender
