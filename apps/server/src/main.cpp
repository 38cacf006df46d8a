#include <string>
#include <vector>

#include "cli.hpp"
#include "platform/file_protection.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  // Databases, keys, logs and backups hold secrets: nothing this program
  // writes is for other local users.
  platform::make_new_files_private();
  if (argc > 1) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return server::run_cli(argv[1], rest);
  }
  return server::run_server();
}
