// owner_readiness, backups_overview and list_backups as the page polls them,
// over a data folder holding 50 backups of 2,000 small files each.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/commands.hpp"
#include "host/shell.hpp"

namespace {

namespace fs = std::filesystem;

// Builds a throwaway data folder on disk and times host commands against it. Every benchmark goes
// through one shared Host, whose constructor writes the files and then wires shell, app and
// dispatcher together. A timed iteration hands the dispatcher a command by name and blocks until
// its reply arrives, so it covers the whole round trip.
struct Host {
  fs::path root;
  host::HeadlessShell shell;
  std::unique_ptr<host::App> app;
  std::unique_ptr<host::Dispatcher> dispatcher;

  Host() {
    char tmpl[] = "/tmp/qv-host-bench-XXXXXX";
    // mkdtemp fills in the X's in place, hence a writable array rather than a literal.
    root = ::mkdtemp(tmpl);
    host::Folders f;
    f.state_root = root;
    f.config_dir = root / "config";
    f.data_root = root / "data";
    const auto data_dir = f.data_root / "server-data";
    auto config = host_core::HostConfig::fresh("Bench", data_dir.string());
    config.backups.schedule = "daily";
    (void)config.save_to(f.config_file());
    for (int b = 0; b < 50; ++b) {
      // The offset keeps the names distinct: b = 49 gives host-backup-1700000000049.
      const auto dir = data_dir / "backups" / ("host-backup-" + std::to_string(1'700'000'000'000 + b));
      for (int d = 0; d < 20; ++d) {
        fs::create_directories(dir / std::to_string(d));
        for (int i = 0; i < 100; ++i) std::ofstream(dir / std::to_string(d) / std::to_string(i)) << "0123456789";
      }
    }
    app = std::make_unique<host::App>(shell, std::move(f), std::make_shared<host::HostState>());
    dispatcher = std::make_unique<host::Dispatcher>(*app, 1);
    host::register_all_commands(*dispatcher);
  }
  ~Host() {
    // The dispatcher holds a reference to the app and runs commands over the folder, so it goes
    // before either.
    dispatcher.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::size_t run(const std::string& name) {
    // Shared ownership keeps the callback copyable, which a captured std::promise would not be.
    auto promise = std::make_shared<std::promise<host::Reply>>();
    auto future = promise->get_future();
    dispatcher->invoke(name, nlohmann::json::object(), [promise](host::Reply r) { promise->set_value(std::move(r)); });
    const auto reply = future.get();
    if (!reply) std::fprintf(stderr, "%s failed: %s\n", name.c_str(), reply.error().c_str());
    return reply ? reply->size() : 0;
  }
};

Host& host_once() {
  // Built on first use, ahead of the timed loop, so writing the 100,000 files is neither measured
  // nor repeated.
  static Host h;
  return h;
}

void command(benchmark::State& state, const char* name) {
  auto& h = host_once();
  for (auto _ : state) benchmark::DoNotOptimize(h.run(name));
}

BENCHMARK_CAPTURE(command, owner_readiness, "owner_readiness")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, backups_overview, "backups_overview")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, list_backups, "list_backups")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
