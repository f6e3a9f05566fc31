#include "server/stream/output.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::output {
namespace CORVANE_TEST_FILE_ID {

namespace asio = boost::asio;

Bytes bytes(std::string_view s) { return Bytes::copy_from(s); }
std::string text(const Bytes& v) { return {v.begin(), v.end()}; }

TEST(SessionOutputPath, InsertsTheSessionIdBeforeTheExtension) {
  struct Case { const char* configured; const char* expected; };
  for (const Case& c : {Case{"/data/out.ts", "/data/out-42.ts"}, Case{"/data.d/out", "/data.d/out-42"},
                        Case{"127.0.0.1", "127.0.0-42.1"}, Case{"out", "out-42"},
                        Case{"capture.tar.ts", "capture.tar-42.ts"}, Case{"", "-42"}}) {
    EXPECT_EQ(session_output_path(c.configured, 42), c.expected) << c.configured;
  }
}

TEST(SessionWriter, FullQueueEvictsTheOldestCountsItAndSaysSo) {
  constexpr std::string_view kDropped = "Session writer queue full — oldest payload dropped";
  SessionWriter w(7);  // no task: nothing drains
  test::log_capture().start();
  for (int i = 0; i < 1024; ++i) w.push(bytes(std::to_string(i)));
  EXPECT_EQ(test::count_of(test::log_capture().stop(), kDropped), 0u);
  test::log_capture().start();
  w.push(bytes("1024"));
  EXPECT_EQ(test::count_of(test::log_capture().stop(), kDropped), 1u);
  EXPECT_EQ(w.queued(), 1024u);
  EXPECT_EQ(w.backpressure_drops(), 1u);
  EXPECT_EQ(text(w.shared()->queue.front()), "1") << "packet 0 is the one evicted";
  EXPECT_EQ(text(w.shared()->queue.back()), "1024");
  test::log_capture().start();
  for (int i = 0; i < 5; ++i) w.push_final(bytes("final"));
  EXPECT_EQ(test::count_of(test::log_capture().stop(), kDropped), 0u);
  EXPECT_EQ(w.queued(), 1029u) << "the final flush never evicts";
  EXPECT_EQ(w.backpressure_drops(), 1u);
}

TEST(SessionSinkOpen, ModeSelectsTheSink) {
  test::TempDir dir;
  const std::string tmpl = (dir.path() / "cap.ts").string();
  struct Case { const char* mode; SessionSink::Kind kind; };
  for (const Case& c : {Case{"null", SessionSink::Kind::Null}, Case{"UDP", SessionSink::Kind::Null},
                        Case{"File", SessionSink::Kind::Null}, Case{"", SessionSink::Kind::Null},
                        Case{"udp", SessionSink::Kind::Udp}, Case{"file", SessionSink::Kind::File},
                        Case{"file+udp", SessionSink::Kind::FileUdp}}) {
    const std::string address = std::string(c.mode).starts_with("file") ? tmpl : "127.0.0.1";
    auto sink = SessionSink::open(c.mode, address, "127.0.0.1", 7, 7000);
    ASSERT_TRUE(sink) << c.mode << ": " << sink.error();
    EXPECT_EQ(sink->kind(), c.kind) << c.mode;
    if (sink->udp()) {
      EXPECT_EQ(sink->udp()->dest().to_string(), "127.0.0.1:7000");
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cap-7.ts"));

  auto by_name = SessionSink::open("udp", "localhost", "127.0.0.1", 7, 7000);
  ASSERT_FALSE(by_name);
  EXPECT_NE(by_name.error().find("localhost:7000"), std::string::npos) << by_name.error();
  auto no_dir = SessionSink::open("file", (dir.path() / "missing" / "x.ts").string(), "127.0.0.1", 7, 7000);
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().find("missing/x-7.ts"), std::string::npos) << no_dir.error();
}

// The task writes what it took whenever the queue runs empty, before any close, and ends
// only after writing everything pushed before close(); the file is appended to.
TEST(SessionWriter, FileIsCurrentWheneverTheQueueIsEmptyAndCompleteAtClose) {
  test::TempDir dir;
  const std::string tmpl = (dir.path() / "out.ts").string();
  { std::ofstream(dir.path() / "out-9.ts") << "old|"; }
  asio::io_context io;
  auto sink = SessionSink::open("file", tmpl, "127.0.0.1", 9, 7000);
  ASSERT_TRUE(sink);
  SessionWriter w = SessionWriter::start(io.get_executor(), std::move(*sink), 9);
  w.push(bytes("a1"));
  w.push(bytes("b22"));
  io.poll();
  EXPECT_EQ(test::read_file(dir.path() / "out-9.ts"), "old|a1b22");
  EXPECT_EQ(w.delivered_bytes(), 5u);
  EXPECT_FALSE(w.finished());

  w.push(Bytes(std::vector<uint8_t>(70000, 'x')));  // larger than the write buffer
  w.push(bytes("end"));
  w.close();
  bool waited = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await w.wait_finished(); waited = true; }, asio::detached);
  io.run();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(w.finished());
  EXPECT_EQ(test::read_file(dir.path() / "out-9.ts"), "old|a1b22" + std::string(70000, 'x') + "end");
  EXPECT_EQ(w.delivered_bytes(), 5u + 70000u + 3u);
}

// Quiet pushes do not wake a waiting task; one wake() hands all of them over, in order, and
// a wake() with nothing owed does nothing.
TEST(SessionWriter, QuietPushesWaitForOneWakeAndKeepTheirOrder) {
  test::TempDir dir;
  asio::io_context io;
  auto sink = SessionSink::open("file", (dir.path() / "q.ts").string(), "127.0.0.1", 4, 7000);
  ASSERT_TRUE(sink);
  SessionWriter w = SessionWriter::start(io.get_executor(), std::move(*sink), 4);
  w.wake();
  io.poll();  // the task found the queue empty and waits
  w.push_quiet(bytes("a"));
  w.push_quiet(bytes("bb"));
  w.push_quiet(bytes("ccc"));
  io.poll();
  EXPECT_EQ(w.queued(), 3u);
  EXPECT_EQ(w.delivered_bytes(), 0u);
  w.wake();
  io.poll();
  EXPECT_EQ(w.queued(), 0u);
  EXPECT_EQ(test::read_file(dir.path() / "q-4.ts"), "abbccc");
  w.wake();
  io.poll();
  w.push_quiet(bytes("d"));
  w.close();  // close wakes the task without a wake()
  io.run();
  EXPECT_TRUE(w.finished());
  EXPECT_EQ(test::read_file(dir.path() / "q-4.ts"), "abbcccd");
}

TEST(SessionWriter, FileUdpMirrorsEveryPacketToTheMonitorPort) {
  test::TempDir dir;
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);
  timeval tv{5, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  asio::io_context io;
  auto sink = SessionSink::open("file+udp", (dir.path() / "m.ts").string(), "127.0.0.1", 3, ntohs(a.sin_port));
  ASSERT_TRUE(sink) << sink.error();
  SessionWriter w = SessionWriter::start(io.get_executor(), std::move(*sink), 3);
  const std::vector<std::string> packets{"one", std::string(1104, 'p'), "three"};
  for (const auto& p : packets) w.push(bytes(p));
  w.close();
  io.run();
  std::string joined;
  for (const auto& p : packets) {
    char buf[2048];
    const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_EQ(n, ssize_t(p.size()));
    EXPECT_EQ(std::string(buf, size_t(n)), p);
    joined += p;
  }
  ::close(rx);
  EXPECT_EQ(test::read_file(dir.path() / "m-3.ts"), joined);
}

// A file that refuses writes (a full disk) keeps what it buffered for a later attempt and
// refuses only what does not fit beside it.
TEST(BufferedFile, WriteErrorsKeepTheBufferBounded) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto f = BufferedFile::open_append("/dev/full");
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(f->write(bytes("0123456789")));
  auto st = f->flush();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("/dev/full"), std::string::npos) << st.error();
  EXPECT_EQ(f->buffered(), 10u);
  EXPECT_FALSE(f->write(Bytes(std::vector<uint8_t>(kFileBufferBytes, 'x'))));
  EXPECT_EQ(f->buffered(), 10u);
  EXPECT_FALSE(f->close());
  EXPECT_FALSE(f->is_open());
}

TEST(SessionWriter, NullSinkCountsAndDiscards) {
  asio::io_context io;
  SessionWriter w = SessionWriter::start(io.get_executor(), SessionSink{}, 1);
  w.push(bytes("12345"));
  w.close();
  io.run();
  EXPECT_TRUE(w.finished());
  EXPECT_EQ(w.delivered_bytes(), 5u);
}

}  // namespace
}  // namespace corvane::output
