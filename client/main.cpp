#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::cout << "corvane-client " << CORVANE_VERSION << "\n";
      return 0;
    }
  }
  std::cerr << "usage: corvane-client [-V|--version]\n";
  return 2;
}
