// The dispatch loop's handling of the input module's events: what each event does, and that
// the module's end reads nothing after it and stops it (stop sent, process reaped) at the
// session's end, once its data has left the input channel.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/controller/controller.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::controller {
namespace CORVANE_TEST_FILE_ID {

using namespace input_manager;

// A module process that exits with status 0 as soon as anything (the stop) arrives on its
// control connection, with the dispatch loop's handle on it.
struct FakeModule {
  FakeModule() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      char b[64];
      const ssize_t n = ::read(sv[1], b, sizeof b);
      ::_exit(n > 0 ? 0 : 1);
    }
    ::close(sv[1]);
    auto [t, r] = channel::bounded<Event>(kModuleEventCapacity);
    tx = std::move(t);
    rx = r;
    handle = std::make_unique<ModuleHandle>(ChildProcess(pid, -1), sv[0], std::move(r), 5000);
  }
  pid_t pid = -1;
  channel::Sender<Event> tx;
  channel::Receiver<Event> rx;  // a second receiving end: what the loop left unread
  std::unique_ptr<ModuleHandle> handle;
};

struct Harness {
  explicit Harness(std::unique_ptr<ModuleHandle> module) {
    auto [itx, irx] = channel::bounded<TxPacket>(64);
    auto [etx, erx] = channel::unbounded<InterfaceEvent>();
    input_tx = std::move(itx);
    events = std::move(etx);
    DispatchContext ctx;
    ctx.cfg.server_ip = "127.0.0.1";
    ctx.server_addr = *transport::SocketAddr::parse("127.0.0.1:6000");
    ctx.input_rx = std::move(irx);
    ctx.iface_rx = std::move(erx);
    ctx.input_shutdown = shutdown;
    ctx.module = std::move(module);
    // The session's end writes its report: into a directory of the test's own, not the one
    // the suite runs in.
    ctx.report_output.dir = dir.path();
    ctx.report_output.git = [] { return std::pair<std::string, std::string>{}; };
    c = std::make_unique<Controller>(std::move(ctx), PathOps{}, 1'000'000);
  }
  test::TempDir dir;
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  channel::Sender<TxPacket> input_tx;
  channel::Sender<InterfaceEvent> events;
  std::unique_ptr<Controller> c;
};

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ControllerModule, EventsUpToEofAreHandledAndTheModuleIsStopped) {
  FakeModule m;
  m.tx.send(StatusReport{"running", 1.0, 100, 2'000'000});
  m.tx.send(Started{5004});
  m.tx.send(Warning{"fan slow"});
  m.tx.send(Eof{});
  m.tx.send(StatusReport{"late", 2.0, 200, 2'000'000});
  Harness h(std::move(m.handle));
  test::log_capture().start();
  h.c->run_module_duty(h.c->walk_paths());
  const auto logged = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logged, "Module status"), 1u);
  EXPECT_EQ(test::count_of(logged, "Module warning: fan slow"), 1u);
  EXPECT_EQ(test::count_of(logged, "Module sent EOF"), 1u);
  EXPECT_TRUE(h.shutdown->load());
  EXPECT_EQ(m.rx.len(), 1u);  // the report after Eof is never read
  // The pass does not wait for the module (up to 5 s for one that ignores its stop) while
  // the datagrams it sent before its EOF are still in the input channel: it is stopped at
  // the session's end.
  EXPECT_EQ(test::count_of(logged, "Module process exited"), 0u);
  EXPECT_FALSE(reaped(m.pid));
  // The input has ended: later passes do nothing.
  test::log_capture().start();
  h.c->run_module_duty(h.c->walk_paths());
  EXPECT_TRUE(test::log_capture().stop().empty());
  test::log_capture().start();
  h.c->end_session(0);
  EXPECT_EQ(test::count_of(test::log_capture().stop(), "Module process exited"), 1u);
  EXPECT_TRUE(reaped(m.pid));
}

TEST(ControllerModule, ErrorOrALostConnectionEndTheInput) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "connection lost" : "error event");
    FakeModule m;
    m.tx.send(BitrateUpdated{1, 1, "pacing", false});
    if (lost) m.tx.reset();
    else m.tx.send(Error{"encoder died"});
    Harness h(std::move(m.handle));
    test::log_capture().start();
    h.c->run_module_duty(h.c->walk_paths());
    const auto logged = test::log_capture().stop();
    EXPECT_EQ(test::count_of(logged, "Module bitrate updated"), 1u);
    EXPECT_EQ(test::count_of(logged, lost ? "Module control channel closed" : "Module error: encoder died"), 1u);
    EXPECT_TRUE(h.shutdown->load());
    EXPECT_FALSE(reaped(m.pid));
    h.c->end_session(0);
    EXPECT_TRUE(reaped(m.pid));
  }
}

// A handle dropped without a stop (a failed start of the session, a panic) kills and reaps.
TEST(ControllerModule, DroppedHandleKillsAndReapsTheModule) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  auto [tx, rx] = channel::bounded<Event>(1);
  { ModuleHandle h(ChildProcess(pid, -1), -1, std::move(rx), 0); }
  EXPECT_TRUE(reaped(pid));
}

}  // namespace
}  // namespace corvane::controller
