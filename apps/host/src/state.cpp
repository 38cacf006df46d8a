#include "host/state.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "wire/parse.hpp"
#include "wire/schema.hpp"

namespace host {
namespace {

struct LatchRecord {
  std::uint64_t latched_at_ms = 0;
  std::string reason;
};

}  // namespace
}  // namespace host

template <>
struct wire::Schema<host::LatchRecord> {
  using R = host::LatchRecord;
  static constexpr std::string_view name = "LatchRecord";
  static constexpr auto fields = std::tuple{field("latchedAtMs", &R::latched_at_ms), field("reason", &R::reason)};
};

namespace host {

namespace fs = std::filesystem;

std::string current_fault_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-string panic payload";
  }
}

std::expected<std::optional<fs::path>, std::string> state_root_from(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view v(value);
  // Set, it is never taken for unset: that would put this host's state among the user's own.
  if (!common::is_valid_utf8(v))
    return std::unexpected(std::string("QUORVANE_HOST_STATE_DIR is set to bytes that are not UTF-8 text: set it to "
                                       "a folder whose name is text, or unset it"));
  const auto trimmed = common::trim_ws(v);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

std::expected<Folders, std::string> resolve_folders() {
  // Read once: the folders hold for the life of the process.
  static const auto given = state_root_from(std::getenv("QUORVANE_HOST_STATE_DIR"));
  if (!given) return std::unexpected(given.error());
  const std::optional<fs::path>& root = *given;
  Folders f;
  f.state_root = root;
  if (root) {
    f.config_dir = *root / "config";
    f.data_root = *root / "data";
  } else {
    auto config = platform::user_config_dir(app_identifier);
    if (!config) return std::unexpected(std::string("resolve app config dir"));
    auto data = platform::user_data_dir(app_identifier);
    if (!data) return std::unexpected(std::string("resolve app data dir"));
    f.config_dir = std::move(*config);
    f.data_root = std::move(*data);
  }
  f.resource_dir = platform::resource_dir("quorvane-host");
  if (auto program = platform::program_path()) f.program = std::move(*program);
  return f;
}

HostState::HostState(Notifier notifier, Clocks clocks) : notifier_(std::move(notifier)), clocks_(std::move(clocks)) {
  if (!clocks_.local) clocks_.local = [](std::time_t t) { return platform::local_seconds(t); };
  event_log = server.lock()->events();
}

void HostState::record_events(const std::vector<std::pair<std::string, std::string>>& events_to_record) {
  auto held = server.lock();
  for (const auto& [kind, message] : events_to_record) event_log.record(kind, message);
}

void HostState::notify(std::string_view title, std::string_view body) {
  if (!notifier_) return;
  try {
    notifier_(title, body);
  } catch (...) {
    // Notifications are best effort.
  }
}

maintenance::LocalTime HostState::local_time() {
  const auto local = clocks_.local(std::chrono::system_clock::to_time_t(clocks_.wall()));
  const auto day = local >= 0 ? local / 86'400 : (local - 86'399) / 86'400;
  const auto second = local - day * 86'400;
  // 1970-01-01 was a Thursday (3 with Monday as 0).
  return {static_cast<std::uint8_t>(second / 3600), static_cast<std::uint8_t>(((day + 3) % 7 + 7) % 7)};
}

void HostState::with_server(const std::function<void(host_core::ServerProcess&)>& fn) {
  auto held = server.lock();
  fn(*held);
}

void notify(App& app, std::string_view title, std::string_view body) { app.state().notify(title, body); }

// --- configuration and the server program ------------------------------------

namespace {

// Path components without empty and "." ones, as a path's own parts.
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

std::optional<std::string> check_isolated_data_dir(const std::optional<fs::path>& state_root,
                                                   const host_core::HostConfig& config) {
  if (!state_root) return std::nullopt;
  const fs::path data(config.data_dir);
  const auto lead = "This Quorvane Host runs on an isolated state root (" + common::shown(*state_root) +
                    "); a configuration whose data folder (" + common::shown(data) + ") ";
  const auto data_parts = parts_of(data);
  for (const auto& part : data_parts)
    if (part == "..") return lead + "contains '..' is refused.";
  const auto root_parts = parts_of(*state_root);
  const bool inside = data_parts.size() >= root_parts.size() &&
                      std::equal(root_parts.begin(), root_parts.end(), data_parts.begin());
  if (!inside) return lead + "is outside it is refused.";
  return std::nullopt;
}

host_core::LoadResult load_config(const App& app) {
  auto loaded = host_core::HostConfig::load(app.folders().config_file());
  if (loaded && *loaded) {
    if (auto refused = check_isolated_data_dir(app.folders().state_root, **loaded))
      return std::unexpected(std::move(*refused));
  }
  return loaded;
}

std::optional<fs::path> locate_server_program(const App& app, const std::optional<host_core::HostConfig>& config) {
  if (config && config->server_exe && present(*config->server_exe)) return fs::path(*config->server_exe);
  const auto file = platform::server_program_file();
  if (const auto& resources = app.folders().resource_dir; resources) {
    const auto bundled = *resources / "server-bin" / file;
    if (present(bundled)) return bundled;
  }
  if (const auto& program = app.folders().program; program) {
    const auto beside = program->parent_path() / file;
    if (present(beside)) return beside;
    return host_core::find_server_exe(*program);
  }
  return std::nullopt;
}

// --- the fail-closed latch file ------------------------------------------------

fs::path latch_path(const fs::path& data_dir) { return data_dir / "voice" / latch_file_name; }

void write_latch(const fs::path& data_dir, std::string_view reason, std::uint64_t now_ms) {
  std::error_code ec;
  fs::create_directories(data_dir / "voice", ec);
  try {
    const auto text = wire::write_text(LatchRecord{now_ms, std::string(reason)});
    (void)common::write_atomic(latch_path(data_dir), text, {.secret = true});
  } catch (...) {
    // The guard in memory stays authoritative for this run.
  }
}

void clear_latch(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(latch_path(data_dir), ec);
}

std::optional<std::string> read_latch(const fs::path& data_dir) {
  // A time and one reason's sentence.
  constexpr common::SizeBound latch_bound{.bytes = 64 << 10, .what = "a fail-closed latch"};
  const auto text = common::read_plain_file(latch_path(data_dir), latch_bound);
  if (!text && text.error().code == ENOENT) return std::nullopt;
  // One that is there but cannot be read still holds voice closed.
  if (!text) return "persisted fail-closed latch, unreadable: " + text.error().message;
  const auto doc = wire::parse_json(*text);
  if (!doc) return std::nullopt;
  if (doc->is_object()) {
    const auto it = doc->find("reason");
    if (it != doc->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string("persisted fail-closed latch");
}

}  // namespace host
