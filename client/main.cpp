#include "client/client_main.hpp"
#include "common/startup/process.hpp"

int main(int argc, char** argv) {
  corvane::startup::prepare_process(/*reopen_std_fds=*/true);
  return corvane::client::client_main(argc, argv);
}
