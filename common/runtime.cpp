#include "common/runtime.hpp"

#include <sched.h>

#include <system_error>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace corvane {
namespace {

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

template <class E>
std::string system_text(const E& e) {
  return fmt::format("{} (os error {})", e.code().message(), e.code().value());
}

}  // namespace

Result<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned workers, unsigned lanes) {
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime());  // the io_context opens its epoll and eventfd here
    rt->work_.emplace(rt->ctx_.get_executor());
    const unsigned n = workers > 0 ? workers : available_cpus();
    rt->workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) rt->workers_.emplace_back([ctx = &rt->ctx_] { ctx->run(); });
    rt->lanes_.reserve(lanes);
    for (unsigned i = 0; i < lanes; ++i) {
      Lane& lane = *rt->lanes_.emplace_back(std::make_unique<Lane>());
      lane.work.emplace(lane.ctx.get_executor());
      lane.thread = std::thread([ctx = &lane.ctx] { ctx->run(); });
    }
  } catch (const boost::system::system_error& e) {
    if (rt) rt->shutdown();
    return Err{system_text(e)};
  } catch (const std::system_error& e) {
    if (rt) rt->shutdown();
    return Err{system_text(e)};
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // The lanes' contexts stay (sockets may still be registered with them) until the Runtime goes.
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->ctx.stop();
    if (lane->thread.joinable()) lane->thread.join();
  }
}

}  // namespace corvane
