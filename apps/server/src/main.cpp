#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli.hpp"
#include "common/fs.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_protection.hpp"
#include "platform/random.hpp"
#include "startup.hpp"
#include "wire/parse.hpp"

int main(int argc, char** argv) {
  // Before anything draws: the TLS library's own seeding fails for good
  // where a sandbox refuses getrandom.
  if (const auto seeded = platform::seed_tls_library_from_system(); !seeded) {
    std::cerr << "quorvane-server: FATAL: random bytes cannot be given to the TLS library: " << seeded.error()
              << '\n';
    return 1;
  }
  // A stop sent before the data folder's lock is taken ends the process
  // too, as the first process of a container (nothing is held yet).
  platform::end_on_stop_signals();
  // Test seam: while the file exists, the start waits here, its stops
  // already handled.
  if (auto hold = common::env_var("QUORVANE_TEST_START_HOLD")) common::hold_while_exists(*hold, "[start] held");
  // A setting of text whose bytes are none would be taken for what it does
  // not say (a secret, an address cut short): nothing runs on one.
  if (const auto refused = server::settings_refusal(argc > 1 ? argv[1] : nullptr)) {
    std::cerr << *refused << '\n';
    return 1;
  }
  // Databases, keys, logs and backups hold secrets: nothing this program
  // writes is for other local users.
  platform::make_new_files_private();
  // Test seam: memory runs out in the import, as on a machine without it.
  // "parse <n>": the parse's n-th growth of a value in this process fails its
  // allocation; "store": once the import is in the middle of its transaction,
  // each allocation of the database library fails; "store reads": from its
  // first read marker's write on; "store commit": from its commit on.
  const auto out_of_memory = common::env_var("QUORVANE_TEST_OUT_OF_MEMORY");
  static std::uint64_t parse_growths_left = 0;
  if (out_of_memory && out_of_memory->starts_with("parse ")) {
    const std::string_view n = std::string_view(*out_of_memory).substr(6);
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), parse_growths_left);
    if (ec == std::errc() && end == n.data() + n.size() && parse_growths_left > 0)
      wire::set_parse_growth_hook([] {
        if (--parse_growths_left == 0) throw std::bad_alloc();
      });
  }
  // The import's step, as its read hook names it, from which the store's allocations fail.
  std::string_view store_out_of_memory_at;
  if (out_of_memory == "store") store_out_of_memory_at = "import";
  if (out_of_memory == "store reads") store_out_of_memory_at = "import reads";
  if (out_of_memory == "store commit") store_out_of_memory_at = "import commit";
  const bool store_out_of_memory =
      !store_out_of_memory_at.empty() && common::sqlite::route_allocations_through_switch();
  // Before any use of the database library, the one-shot commands' included.
  (void)common::sqlite::configure_library();
  // Test seam: while the file exists, each long read that offers it waits in
  // the middle, holding its snapshot of the file (a server's or an export's);
  // a backup waits after each database it copied, a restore at each step,
  // an import in the middle of its transaction ("import"), before its read
  // markers ("import reads") and before its commit ("import commit").
  // Held reads are numbered in the order they came; a number written in the
  // file lets those up to it go on, and holds the later ones; "hold" and a
  // read's name hold only the reads of that name.
  std::function<void(std::string_view read)> pause_hook;
  if (auto pause = common::env_var("QUORVANE_TEST_READ_PAUSE")) {
    // With it, the server says how many long reads wait at a closed gate.
    common::set_gate_hook([](std::size_t waiting) {
      std::cerr << "[store] long reads waiting: " + std::to_string(waiting) + "\n" << std::flush;
    });
    pause_hook = [file = std::string(*pause)](std::string_view read) {
      static std::atomic<std::uint64_t> held{0};
      if (!std::filesystem::exists(file)) return;
      // "hold <read>": only the reads of that name are held.
      if (auto text = common::read_plain_file(file, common::hold_file_bound);
          text && text->starts_with("hold ") && text->substr(5) != read)
        return;
      const std::uint64_t number = ++held;
      common::hold_while_exists(file, "[store] read paused: " + std::string(read) + " #" + std::to_string(number),
                                [number](const std::string& text) {
                                  std::uint64_t through = 0;
                                  (void)std::from_chars(text.data(), text.data() + text.size(), through);
                                  return through < number;
                                });
    };
  }
  if (pause_hook || store_out_of_memory)
    common::set_read_hook([pause_hook, store_out_of_memory, store_out_of_memory_at](std::string_view read) {
      if (store_out_of_memory && read == store_out_of_memory_at) common::sqlite::fail_allocations();
      if (pause_hook) pause_hook(read);
    });
  // Test seam: a log threshold small enough for a test's writes to pass it.
  if (auto text = common::env_var("QUORVANE_TEST_WAL_THRESHOLD_BYTES")) {
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bytes);
    if (ec == std::errc() && end == text->data() + text->size()) common::sqlite::set_log_threshold(bytes);
  }
  // Test seam: how long a long read waits at a closed gate for those inside.
  if (auto text = common::env_var("QUORVANE_TEST_LONG_READ_DRAIN_MS")) {
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms >= 0)
      common::sqlite::set_long_read_drain_limit(std::chrono::milliseconds(ms));
  }
  // An id is never made without random bytes: a job that needs one and
  // finds none is refused, as the start is.
  try {
    if (argc > 1) {
      std::vector<std::string> rest(argv + 2, argv + argc);
      return server::run_cli(argv[1], rest);
    }
    return server::run_server();
  } catch (const common::RandomUnavailable& e) {
    std::cerr << (argc > 1 ? common::shown(argv[1]) + " refused: " : std::string("quorvane-server: FATAL: "))
              << e.what() << '\n';
    return 1;
  }
}
