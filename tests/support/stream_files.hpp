#pragma once
// What the tests that run the real programs feed them and read back: a recognisable
// transport stream, and the files the programs write (the server's session output, the
// client's session log).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace corvane::test {

// `packets` 188-byte TS packets: sync byte, a fixed PID, a continuity counter, the packet's
// number (big-endian) and a body that differs per packet, so any chunk of it is unique and a
// corrupted or reordered byte shows.
std::string ts_stream(size_t packets);

// Contents of the first file in `dir` whose name starts with `prefix`; "" when there is none.
std::string file_starting(const std::filesystem::path& dir, const std::string& prefix);

// The server's output file of a session ("out-<session>.ts") in `dir`, and the client's
// session log under `dir`/logs.
std::string session_output(const std::filesystem::path& dir);
// Its size in bytes, without reading it (0 while there is none).
size_t session_output_size(const std::filesystem::path& dir);
std::string client_session_log(const std::filesystem::path& dir);

// How often `what` occurs in `text`.
size_t count_of(const std::string& text, const std::string& what);
// Waits (at most `limit`) until the file `p` (a program's output) holds `text` at least
// `times` times.
bool wait_file_holds(const std::filesystem::path& p, const std::string& text, size_t times,
                     std::chrono::milliseconds limit);

}  // namespace corvane::test
