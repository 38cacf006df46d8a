// Where the server answers, making it reachable from outside, and the
// secure-sharing certificate set.

#include <system_error>
#include <variant>

#include "command_support.hpp"
#include "common/text.hpp"
#include "host/commands.hpp"
#include "host/shell.hpp"
#include "host_core/certs.hpp"
#include "host_core/lan.hpp"
#include "host_core/readiness.hpp"
#include "host_core/reach.hpp"
#include "platform/desktop.hpp"

namespace host {

namespace fs = std::filesystem;
using namespace cmd;

namespace {

constexpr std::string_view needs_secure_sharing =
    "Make reachable needs secure sharing: under Server Profile > \"Who can connect?\" choose \"Other devices on my "
    "network or the internet\" and create or select a certificate. Without it this Host serves plain (unencrypted) "
    "HTTP, which Quorvane allows only on this PC.";
constexpr std::string_view stop_before_replacing =
    "Stop the server before replacing the certificate: it keeps serving the certificate it started with, so members "
    "would be told to trust a file that is not served yet.";

std::uint16_t port_of(const std::optional<host_core::HostConfig>& config) { return config ? config->port : 8787; }

std::vector<std::string> lan_ips() {
  std::vector<std::string> out;
  if (auto ip = host_core::detect_lan_address()) out.push_back(std::move(*ip));
  return out;
}

// Whole path components: "/a/b" lies inside "/a", "/ab" does not.
bool inside(const fs::path& path, const fs::path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

Reply connection_info_cmd(App& app, const Args&) {
  auto config = load_config(app);
  if (!config) return fail(std::move(config.error()));
  std::optional<std::string> name;
  if (*config)
    if (auto public_name = host_core::tls_public_name(**config)) name = std::string(common::trim_ws(*public_name));
  const bool bind_lan = *config && (*config)->bind_lan;
  return declared_reply(host_core::connection_info(port_of(*config), bind_lan, name));
}

Reply last_reach_cmd(App& app, const Args&) {
  std::optional<reach::ReachReport> report = *app.state().last_reach.lock();
  if (!report) return null_reply();
  return declared_reply(*report);
}

Reply make_reachable_cmd(App& app, const Args&) {
  auto config = load_config(app);
  if (!config) return fail(std::move(config.error()));
  if (!*config || !(*config)->bind_lan || !(*config)->tls || !(*config)->validate().empty())
    return fail(std::string(needs_secure_sharing));
  auto target = tls_probe::prepare_probe(*(*config)->tls);
  if (!target) return fail(std::move(target.error()));
  auto report = reach::run_reachability((*config)->port, *target);
  *app.state().last_reach.lock() = report;
  return declared_reply(report);
}

Reply remove_port_mapping_cmd(App& app, const Args&) {
  auto config = load_config(app);
  if (!config) return fail(std::move(config.error()));
  if (auto removed = reach::remove_port_mapping(port_of(*config)); !removed) return fail(std::move(removed.error()));
  return null_reply();
}

Reply secure_sharing_defaults_cmd(App& app, const Args&) {
  const auto folder = secure_sharing_dir(app);
  SecureSharingDefaults out;
  out.existing = certs::read_set(folder);
  if (!out.existing) out.leftovers = certs::present_files(folder);
  out.suggested_name = certs::suggest_public_name(platform::computer_name());
  out.lan_ips = lan_ips();
  out.folder = folder.string();
  return declared_reply(out);
}

Reply secure_sharing_create_cmd(App& app, const Args& args) {
  const auto folder = secure_sharing_dir(app);
  const bool replace = args.flag("replace");
  bool in_use = false;
  {
    auto running = app.state().running.lock();
    if (*running && (*running)->tls)
      in_use = inside((*running)->tls->cert_path, folder) || inside((*running)->tls->key_path, folder);
  }
  auto server = app.state().server.lock();
  if (std::holds_alternative<host_core::StatusRunning>(server->status()) && (replace || in_use))
    return fail(std::string(stop_before_replacing));
  auto made = certs::create_set(folder, args.text("name"), lan_ips(), replace);
  if (!made) return fail(std::move(made.error()));
  return declared_reply(*made);
}

Reply open_secure_sharing_folder_cmd(App& app, const Args&) {
  const auto folder = secure_sharing_dir(app);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const auto cer = folder / certs::ca_file;
  auto opened = fs::exists(cer, ec) ? app.shell().reveal_path(cer) : app.shell().open_path(folder);
  if (!opened) return fail("Could not open the certificate folder: " + opened.error());
  return null_reply();
}

}  // namespace

void register_reach_commands(Dispatcher& d) {
  d.register_body("connection_info", connection_info_cmd);
  d.register_body("last_reach", last_reach_cmd);
  d.register_body("make_reachable", make_reachable_cmd);
  d.register_body("remove_port_mapping", remove_port_mapping_cmd);
  d.register_body("secure_sharing_defaults", secure_sharing_defaults_cmd);
  d.register_body("secure_sharing_create", secure_sharing_create_cmd);
  d.register_body("open_secure_sharing_folder", open_secure_sharing_folder_cmd);
}

}  // namespace host
