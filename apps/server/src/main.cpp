#include <string>
#include <vector>

#include "cli.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return server::run_cli(argv[1], rest);
  }
  return server::run_server();
}
