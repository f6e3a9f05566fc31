#include "client/controller_entry.hpp"

#include "client/controller.hpp"

namespace corvane::client {

Status<std::string> run_controller(config::ClientConfig config, Runtime& runtime) {
  return controller::run(std::move(config), runtime);
}

}  // namespace corvane::client
