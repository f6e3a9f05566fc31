#include "common/startup/process.hpp"
#include "server/server_main.hpp"

int main(int argc, char** argv) {
  corvane::startup::prepare_process(/*reopen_std_fds=*/false);
  return corvane::server::server_main(argc, argv);
}
