#include "client/controller/controller_entry.hpp"

#include "client/controller/controller.hpp"

namespace corvane::client {

Status<std::string> run_controller(config::ClientConfig config, Runtime& runtime,
                                   std::shared_ptr<std::atomic<bool>> stop) {
  return controller::run(std::move(config), runtime, std::move(stop));
}

}  // namespace corvane::client
