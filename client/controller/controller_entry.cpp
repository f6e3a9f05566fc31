#include "client/controller/controller_entry.hpp"

#include "client/controller/controller.hpp"

namespace corvane::client {

Status<std::string> run_controller(config::ClientConfig config, Runtime& runtime) {
  return controller::run(std::move(config), runtime);
}

}  // namespace corvane::client
