#include <atomic>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "common/fs.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "platform/file_protection.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  // Databases, keys, logs and backups hold secrets: nothing this program
  // writes is for other local users.
  platform::make_new_files_private();
  // Test seam: while the file exists, each long read that offers it waits in
  // the middle, holding its snapshot of the file (a server's or an export's);
  // a backup waits after each database it copied.
  // Held reads are numbered in the order they came; a number written in the
  // file lets those up to it go on, and holds the later ones.
  if (auto pause = common::env_var("QUORVANE_TEST_READ_PAUSE"))
    common::set_read_hook([file = std::string(*pause)](std::string_view read) {
      static std::atomic<std::uint64_t> held{0};
      if (!std::filesystem::exists(file)) return;
      const std::uint64_t number = ++held;
      common::hold_while_exists(file, "[store] read paused: " + std::string(read) + " #" + std::to_string(number),
                                [number](const std::string& text) {
                                  std::uint64_t through = 0;
                                  (void)std::from_chars(text.data(), text.data() + text.size(), through);
                                  return through < number;
                                });
    });
  // Test seam: a log threshold small enough for a test's writes to pass it.
  if (auto text = common::env_var("QUORVANE_TEST_WAL_THRESHOLD_BYTES")) {
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bytes);
    if (ec == std::errc() && end == text->data() + text->size()) common::sqlite::set_log_threshold(bytes);
  }
  if (argc > 1) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return server::run_cli(argv[1], rest);
  }
  return server::run_server();
}
