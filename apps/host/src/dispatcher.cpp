/*
 * Takes a command from its name to its reply. The table fixes each command's argument keys and
 * queue, and invoke finds the registered body and queues the call. A worker thread then reads the
 * arguments, runs the body and hands the result or an error text to the reply channel. One thread
 * drains the sync queue, so those commands run one at a time in the order they were queued; the
 * async workers share the other queue, where calls may overlap. A body has to be registered before
 * its command can be invoked.
 */
#include "host/dispatcher.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "host/guarded.hpp"

namespace host {

namespace {

using T = ArgType;
constexpr auto sync = Runs::sync;
constexpr auto async = Runs::async;

// A new command needs a row here and a register_body call: without the row registering throws, and
// without the body invoke returns false. Arguments are checked in the order listed, so the first
// bad one is the one reported.
std::vector<CommandSpec> make_table() {
  return {
      // Configuration
      {"load_config", sync, {}},
      {"fresh_config", sync, {{"serverName", T::text}}},
      {"save_config", sync, {{"config", T::host_config}}},
      {"generate_invite", sync, {}},
      {"pending_changes", sync, {}},
      {"apply_live_changes", sync, {}},
      {"autostart_get", sync, {}},
      {"autostart_set", sync, {{"enabled", T::flag}}},
      // Server control and diagnostics
      {"start_server", sync, {}},
      {"stop_server", sync, {}},
      {"restart_server", sync, {}},
      {"server_status", sync, {}},
      {"crash_status", sync, {}},
      {"server_logs", sync, {}},
      {"clear_logs", sync, {}},
      {"host_events", sync, {}},
      {"health_check", sync, {}},
      {"status_read", sync, {}},
      {"data_paths", sync, {}},
      {"open_data_folder", sync, {}},
      {"readiness", sync, {}},
      {"owner_readiness", sync, {}},
      {"create_support_bundle", sync, {}},
      // Backups
      {"backup_now", sync, {}},
      {"list_backups", sync, {}},
      {"restore_backup", sync, {{"id", T::text}}},
      {"backups_overview", sync, {}},
      // Admin plane
      {"admin_overview", sync, {}},
      {"admin_members", sync, {}},
      {"admin_kick", sync, {{"accountId", T::text}}},
      {"admin_set_disabled", sync, {{"accountId", T::text}, {"disabled", T::flag}}},
      {"admin_invites", sync, {}},
      {"admin_create_invite",
       sync,
       {{"label", T::text}, {"expiresMs", T::optional_i64}, {"maxUses", T::optional_u32}}},
      {"admin_revoke_invite", sync, {{"code", T::text}}},
      {"admin_identity", sync, {}},
      {"admin_set_identity", sync, {{"identity", T::any_json}}},
      {"admin_audit", sync, {{"limit", T::unsigned_int}}},
      {"admin_template", sync, {}},
      {"admin_apply_template", sync, {{"template", T::any_json}}},
      {"admin_roles", sync, {}},
      {"admin_capabilities", sync, {}},
      {"admin_create_role", sync, {{"role", T::any_json}}},
      {"admin_update_role", sync, {{"id", T::text}, {"role", T::any_json}}},
      {"admin_delete_role", sync, {{"id", T::text}}},
      {"admin_set_member_roles", sync, {{"accountId", T::text}, {"roleIds", T::text_list}}},
      {"admin_channels", sync, {}},
      {"admin_create_channel", sync, {{"channel", T::any_json}}},
      {"admin_update_channel", sync, {{"id", T::text}, {"channel", T::any_json}}},
      {"admin_delete_channel", sync, {{"id", T::text}}},
      {"admin_create_category", sync, {{"category", T::any_json}}},
      {"admin_update_category", sync, {{"id", T::text}, {"category", T::any_json}}},
      {"admin_delete_category", sync, {{"id", T::text}}},
      // Voice
      {"voice_generate", sync, {}},
      {"voice_start", async, {}},
      {"voice_stop", sync, {}},
      {"voice_state", sync, {}},
      {"voice_programs", sync, {}},
      {"voice_logs", sync, {}},
      {"voice_verify", async, {}},
      {"voice_make_reachable", async, {}},
      {"voice_enable", async, {}},
      // Reachability and secure sharing
      {"connection_info", sync, {}},
      {"last_reach", sync, {}},
      {"make_reachable", async, {}},
      {"remove_port_mapping", sync, {}},
      {"secure_sharing_defaults", sync, {}},
      {"secure_sharing_create", sync, {{"name", T::text}, {"replace", T::flag}}},
      {"open_secure_sharing_folder", sync, {}},
      // Server update
      {"update_server", async, {{"newExePath", T::text}}},
  };
}

// V decides which alternative the ArgValue holds, and it must be the very type the body later asks
// Args::get for.
template <class V>
std::expected<ArgValue, wire::Error> read_as(nlohmann::json value) {
  auto read = wire::read_value<V>(std::move(value));
  if (!read) return std::unexpected(std::move(read.error()));
  return ArgValue(std::move(*read));
}

std::expected<ArgValue, wire::Error> convert(ArgType type, nlohmann::json value) {
  switch (type) {
    case T::text: return read_as<std::string>(std::move(value));
    case T::flag: return read_as<bool>(std::move(value));
    case T::unsigned_int: return read_as<std::uint64_t>(std::move(value));
    case T::optional_i64: return read_as<std::optional<std::int64_t>>(std::move(value));
    case T::optional_u32: return read_as<std::optional<std::uint32_t>>(std::move(value));
    case T::text_list: return read_as<std::vector<std::string>>(std::move(value));
    // Kept unread behind a shared pointer, so copying the value does not copy the document. This
    // case cannot fail.
    case T::any_json: return ArgValue(std::make_shared<const nlohmann::json>(std::move(value)));
    case T::host_config: return read_as<host_core::HostConfig>(std::move(value));
  }
  // Reached only by a value outside the enumerators above.
  return ArgValue(std::make_shared<const nlohmann::json>(std::move(value)));
}

// The types whose key may be left out of the call altogether.
bool optional_type(ArgType type) { return type == T::optional_i64 || type == T::optional_u32; }

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // Built once, on first use, and never changed afterwards. The pointers find_command gives out,
  // which queued tasks hold, therefore stay valid.
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table())
    if (spec.name == name) return &spec;
  return nullptr;
}

// Returns a reference into the Args, valid only as long as they live. Both throws mean that a body
// and its table row disagree, not that the page sent something wrong; bad input is already refused
// by read_args.
template <class V>
const V& Args::get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k != key) continue;
    if (const auto* p = std::get_if<V>(&v)) return *p;
    throw std::logic_error("argument " + std::string(key) + " read with another type");
  }
  throw std::logic_error("argument " + std::string(key) + " is not read by this command");
}

// The template is defined in this file only, so other files link against these instantiations. A
// new argument type needs a line here as well as a case in convert.
template const std::string& Args::get(std::string_view) const;
template const bool& Args::get(std::string_view) const;
template const std::uint64_t& Args::get(std::string_view) const;
template const std::optional<std::int64_t>& Args::get(std::string_view) const;
template const std::optional<std::uint32_t>& Args::get(std::string_view) const;
template const std::vector<std::string>& Args::get(std::string_view) const;
template const std::shared_ptr<const nlohmann::json>& Args::get(std::string_view) const;
template const host_core::HostConfig& Args::get(std::string_view) const;

// Reads just the keys the table lists; extra keys are ignored. Anything but an object counts as
// having no keys, which suits a command without arguments. For example, admin_kick with an empty
// object fails with "command admin_kick missing required key accountId" after the lead text.
std::expected<Args, std::string> read_args(const CommandSpec& spec, const nlohmann::json& object) {
  Args out;
  for (const auto& arg : spec.args) {
    const std::string key(arg.key);
    const auto lead = "invalid args `" + key + "` for command `" + std::string(spec.name) + "`: ";
    const auto it = object.is_object() ? object.find(key) : object.end();
    if (it == object.end()) {
      if (optional_type(arg.type)) {
        // An absent optional is still stored, empty and with its proper type, as Args::get would
        // otherwise throw for the missing key.
        out.add(key, arg.type == T::optional_i64 ? ArgValue(std::optional<std::int64_t>())
                                                 : ArgValue(std::optional<std::uint32_t>()));
        continue;
      }
      return std::unexpected(lead + "command " + std::string(spec.name) + " missing required key " + key);
    }
    auto value = convert(arg.type, *it);
    if (!value) return std::unexpected(lead + value.error().message);
    out.add(key, std::move(*value));
  }
  return out;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Threads start in the body, after the queues they use have been constructed. Async commands need
// async_workers to be at least 1, as the first thread serves only the sync queue.
Dispatcher::Dispatcher(App& app, std::size_t async_workers) : app_(app) {
  threads_.emplace_back([this] { drain(sync_); });
  for (std::size_t i = 0; i < async_workers; ++i) threads_.emplace_back([this] { drain(async_); });
}

Dispatcher::~Dispatcher() {
  for (Queue* q : {&sync_, &async_}) {
    {
      // The flag is set under the queue's lock so that a worker about to sleep cannot miss it.
      // Both queues are told before the first join, so all workers wind down together.
      std::lock_guard lock(q->mu);
      q->stop = true;
    }
    q->cv.notify_all();
  }
  for (auto& t : threads_) t.join();
}

void Dispatcher::drain(Queue& q) {
  std::unique_lock lock(q.mu);
  for (;;) {
    q.cv.wait(lock, [&] { return q.stop || !q.tasks.empty(); });
    // Stop is looked at before the tasks, so calls still queued at shutdown are dropped without a
    // reply; one already running finishes first.
    if (q.stop) return;
    auto task = std::move(q.tasks.front());
    q.tasks.pop_front();
    // The lock is let go while the task runs, so invoke can add calls and other workers can take
    // them.
    lock.unlock();
    task();
    lock.lock();
  }
}

void Dispatcher::register_body(std::string_view name, Body body) {
  // Catches a misspelt name at registration instead of at the first call. Registering a name again
  // replaces its body.
  if (find_command(name) == nullptr) throw std::invalid_argument("no command " + std::string(name));
  std::lock_guard lock(bodies_mu_);
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

// Nothing may escape from here, as an exception leaving a worker thread would end the process. The
// body and the reply have separate try blocks, so a reply channel that throws is not called a
// second time with an error.
void Dispatcher::run(const CommandSpec& spec, const Body& body, const nlohmann::json& args, const ReplyChannel& reply) {
  Reply answer = std::unexpected(std::string());
  try {
    auto read = read_args(spec, args);
    answer = read ? body(app_, *read) : Reply(std::unexpected(std::move(read.error())));
  } catch (...) {
    answer = std::unexpected(current_fault_text());
  }
  try {
    reply(std::move(answer));
  } catch (...) {
    // The channel's own failure is the shell's to report.
  }
}

bool Dispatcher::invoke(std::string_view name, nlohmann::json args, ReplyChannel reply) {
  const CommandSpec* spec = find_command(name);
  // False means the call was not queued and the reply will never come, so the caller has to
  // answer. True means only that it was queued; a failure after that arrives through the reply.
  if (spec == nullptr) return false;
  Body body;
  {
    std::lock_guard lock(bodies_mu_);
    const auto it = bodies_.find(name);
    if (it == bodies_.end()) return false;
    // Copied, so the lock is not held while the body runs, and a call already queued keeps its
    // body even if the name is registered again.
    body = it->second;
  }
  Queue& q = spec->runs == Runs::sync ? sync_ : async_;
  {
    std::lock_guard lock(q.mu);
    q.tasks.push_back([this, spec, body = std::move(body), args = std::move(args), reply = std::move(reply)] {
      run(*spec, body, args, reply);
    });
  }
  q.cv.notify_one();
  return true;
}

}  // namespace host
