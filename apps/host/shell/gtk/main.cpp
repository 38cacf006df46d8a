// quorvane-host: the desktop host on GTK.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "gtk_shell.hpp"
#include "toolkit.hpp"
#include "host/commands.hpp"
#include "host/entry.hpp"
#include "host/shell_context.hpp"
#include "host/state.hpp"
#include "host/web_assets.hpp"
#include "platform/random.hpp"

namespace {

constexpr std::size_t context_stack = 8u << 20;

struct ContextBuild {
  std::optional<host::ShellContext> context;
  std::string fault;
};

void* build_context(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->context = host::generated_context(host::built_web_assets());
  } catch (const std::exception& e) {
    build->fault = e.what();
  } catch (...) {
    build->fault = "unknown fault";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Before anything draws: the TLS library's own seeding fails for good
  // where a sandbox refuses getrandom.
  if (const auto seeded = platform::seed_tls_library_from_system(); !seeded) {
    host::shell_line("random bytes cannot be given to the TLS library: " + seeded.error() + "; exiting");
    return 2;
  }
  // Before GLib reads where its files go.
  // One that is no text is refused where the folders are found.
  if (const auto root = host::state_root_from(std::getenv("QUORVANE_HOST_STATE_DIR")); root && *root)
    if (auto kept = host::gtk::keep_toolkit_files_in(**root); !kept) {
      host::shell_line("the toolkit's files cannot be kept in the isolated state root " + (*root)->string() + ": " +
                       kept.error() + "; exiting");
      return 2;
    }
  // The record is large; it is built on its own thread with a roomy stack.
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack);
  pthread_t thread{};
  if (pthread_create(&thread, &attr, build_context, &build) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!build.context) {
    host::shell_line("creating the generated shell context failed: " + build.fault);
    return 101;
  }

  host::gtk::GtkShell shell(*build.context);
  host::RunHooks hooks;
  hooks.register_commands = [](host::Dispatcher& d) { host::register_all_commands(d); };
  hooks.started = [&shell](host::App& app, host::Dispatcher& d) { shell.create_main_window(app, d); };
  const int code = host::run(shell, args, hooks);
  std::fflush(nullptr);
  // Keeper and job threads are not waited for: they end with the process.
  std::_Exit(code);
}
