#pragma once
// What the tests that carry a stream from the real client to the real server across the
// network lab share: a lab of three links, the server started in its namespace, the client
// in its own, the server's output read back and checked chunk by chunk.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/lab.hpp"
#include "tests/support/lab_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {

class LabSessionTest : public ::testing::Test {
 protected:
  // A lab of three links; skipped where the lab cannot run, or where this build's discovery
  // resolver is not the lab's (discovery would probe elsewhere).
  void SetUp() override;

  const LabInfo& info() const { return lab_->info(); }

  // Writes server.toml (the lab's server address, port 6000, Feedback every 100 ms, then
  // `sections`) and starts the server in its namespace, with its output in server.out.
  void launch_server(const std::string& sections);
  // The `[server.output]` section of a server that writes its sessions to files beside out.ts.
  std::string file_output() const;
  // Waits (at most 10 s) until the server's UDP port 6000 is bound.
  void wait_server_bound() const;

  // Starts the client in its namespace with <name>.toml, its output in <name>.out.
  std::unique_ptr<LabProgram> launch_client(const std::string& name = "client") const;
  // Waits (at most `limit`) until the client's output holds `text` at least `times` times.
  bool wait_client_log(const std::string& text, size_t times, std::chrono::seconds limit,
                       const std::string& name = "client") const;

  // The server's output once it holds `bytes`, or once it stopped growing for `still`.
  std::string wait_output(size_t bytes, std::chrono::seconds still = std::chrono::seconds(5)) const;

  // Both programs' output, for a failure message.
  std::string outputs() const;
  // Which path lost what: each link's packets sent and arrived, then the programs' path events.
  std::string path_report() const;

  std::unique_ptr<Lab> lab_;
  TempDir dir_;
  std::unique_ptr<LabProgram> server_;
};

// The server's output against the input, cut into chunks of the lengths `cuts` in turn:
// every written chunk must be one of the input's, whole and byte for byte, in order.
struct ChunkCheck {
  size_t delivered = 0, total = 0;
  std::vector<size_t> missing;  // the input's chunks never written, in order
  std::string fault;            // empty when every written chunk is sound
};
ChunkCheck check_chunks(const std::string& in, const std::string& out, const std::vector<size_t>& cuts);
// The first missing chunks, for a failure message.
std::string missing_text(const ChunkCheck& c, size_t most = 20);

}  // namespace corvane::test
