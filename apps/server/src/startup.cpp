#include "startup.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/core.h>

#include "admin/admin_plane.hpp"
#include "admin/backup.hpp"
#include "admin/restore.hpp"
#include "admin/restore_mark.hpp"
#include "admin/root_writes.hpp"
#include "app_state.hpp"
#include "analytics/store.hpp"
#include "auth/db.hpp"
#include "automation/store.hpp"
#include "catalog/catalog_sync.hpp"
#include "catalog/store.hpp"
#include "accounts/auth_gate.hpp"
#include "actions/snapshot_cache.hpp"
#include "common/bounded_pool.hpp"
#include "common/fs.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "config.hpp"
#include "data_lock.hpp"
#include "debrief/store.hpp"
#include "identity/tls_config.hpp"
#include "platform/cpus.hpp"
#include "platform/descriptors.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_protection.hpp"
#include "platform/pages.hpp"
#include "platform/scratch_folder.hpp"
#include "net/fair_queue.hpp"
#include "net/rechecks.hpp"
#include "net/server.hpp"
#include "net/ws_accept.hpp"
#include "live/tasks.hpp"
#include "messaging/purger.hpp"
#include "messaging/store.hpp"
#include "net/voice_proxy.hpp"
#include "onboarding/store.hpp"
#include "operations/store.hpp"
#include "packs/store.hpp"
#include "position/store.hpp"
#include "live/frames.hpp"
#include "live/live_hub.hpp"
#include "accounts/public_router.hpp"
#include "rpc/automation/automation_runner.hpp"
#include "rpc/core/served_families.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/ops/ops_comms_directory.hpp"
#include "rpc/ops/ops_roster_directory.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/seams/position_hooks.hpp"
#include "rpc/preflight/preflight_rpc.hpp"
#include "rpc/schedule/sweep_driver.hpp"
#include "rpc/tactical/sweeps.hpp"
#include "rpc/training/periodic_maintenance.hpp"
#include "rpc/seams/voice_access.hpp"
#include "preflight/store.hpp"
#include "schedule/store.hpp"
#include "knowledge/store.hpp"
#include "tactical/store.hpp"
#include "training/store.hpp"
#include "voice/voice_reaper.hpp"
#include "voice_rooms/voice_rooms.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ends at once, as a stop does: the data folder's lock file is emptied
// first, so that it names no one once the lock goes, and the scratch
// ledger's folder removed. The line may name paths, which need not be UTF-8.
[[noreturn]] void die(const std::string& line, int code) {
  platform::empty_name_now();
  platform::remove_scratch_folders_now();
  std::cout.flush();
  std::cerr << common::lossy_utf8(line) << '\n';
  std::cerr.flush();
  std::_Exit(code);
}

// Binds a listening socket; the error is the system's text.
std::expected<tcp::acceptor, std::string> bind_listener(asio::io_context& ioc, const tcp::endpoint& ep) {
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

// Resolves the bind text and takes the first address that binds.
std::expected<tcp::acceptor, std::string> bind_public(asio::io_context& ioc, const std::string& bind) {
  const auto colon = bind.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address"));
  std::string host = bind.substr(0, colon);
  const std::string port = bind.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return std::unexpected(ec.message());
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    auto acceptor = bind_listener(ioc, entry.endpoint());
    if (acceptor) return std::move(*acceptor);
    last_error = acceptor.error();
  }
  return std::unexpected(last_error);
}

using Opened = std::expected<void, migrate::MigrateError>;

Opened open_tactical(AppState& state, const std::filesystem::path& path) {
  auto store = tactical::TacticalStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.tactical = std::move(*store);
  return {};
}

Opened open_schedule(AppState& state, const std::filesystem::path& path) {
  auto store = schedule::ScheduleStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.schedule = std::move(*store);
  state.schedule_sweep = std::make_shared<schedule_rpc::SweepTurnState>();
  if (auto pause = common::env_var("QUORVANE_TEST_SWEEP_PAUSE")) state.schedule_sweep->pause_file = *pause;
  return {};
}

Opened open_onboarding(AppState& state, const std::filesystem::path& path) {
  auto store = onboarding::OnboardingStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.onboarding = std::move(*store);
  return {};
}

Opened open_preflight(AppState& state, const std::filesystem::path& path) {
  auto store = preflight::PreflightStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.preflight = std::move(*store);
  return {};
}

Opened open_packs(AppState& state, const std::filesystem::path& path) {
  auto store = packs::PackStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.packs = std::move(*store);
  return {};
}

Opened open_catalog(AppState& state, const std::filesystem::path& path) {
  auto store = catalog::CatalogStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.catalog = std::make_shared<const catalog::CatalogStore>(std::move(*store));
  // Runs an earlier process left running can never finish now.
  if (auto marked = state.catalog->fail_interrupted_sync_runs(common::now_rfc3339()); !marked)
    std::cerr << "[catalog] WARNING: could not clean up interrupted sync runs: " + marked.error().text() + "\n"
              << std::flush;
  else if (*marked > 0)
    std::cerr << "[catalog] marked " + std::to_string(*marked) + " interrupted sync run(s) as failed\n"
              << std::flush;
  return {};
}

Opened open_debrief(AppState& state, const std::filesystem::path& path) {
  auto store = debrief::DebriefStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.debrief = std::move(*store);
  return {};
}

Opened open_knowledge(AppState& state, const std::filesystem::path& path) {
  auto store = knowledge::KnowledgeStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.knowledge = std::move(*store);
  return {};
}

Opened open_training(AppState& state, const std::filesystem::path& path) {
  auto store = training::TrainingStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.training = std::move(*store);
  return {};
}

// Calls are counted under the families the server serves, any other name as "other".
Opened open_analytics(AppState& state, const std::filesystem::path& path) {
  auto store = analytics::AnalyticsStore::open(path, rpc::served_family_names());
  if (!store) return std::unexpected(store.error());
  state.analytics = std::move(*store);
  return {};
}

Opened open_automation(AppState& state, const std::filesystem::path& path) {
  auto store = automation::AutomationStore::open(path);
  if (!store) return std::unexpected(store.error());
  state.automation = std::make_shared<const automation::AutomationStore>(std::move(*store));
  return {};
}

// Test seam: while the file exists, each step of a channel's removal waits
// after it, with one line to say where it stands.
void pause_channel_purges(const std::filesystem::path& pause_file) {
  messaging::set_purge_step_hook([pause_file](std::string_view channel_id) {
    common::hold_while_exists(pause_file, "[chat] channel removal paused: " + std::string(channel_id));
  });
}

void hold_automation_step(const std::filesystem::path& pause_file, std::uint64_t pass) {
  const auto held_from = [](const std::string& text) {
    std::uint64_t from = 0;
    (void)std::from_chars(text.data(), text.data() + text.size(), from);
    return from;
  };
  if (auto text = common::read_plain_file(pause_file, common::hold_file_bound); !text || pass < held_from(*text)) return;
  common::hold_while_exists(pause_file, "[tick] pass " + std::to_string(pass) + " held before the automation tick",
                            [pass, held_from](const std::string& text) { return pass >= held_from(text); });
}

// Deleted channels' rows, removed in the background in bounded steps until
// none are left (those a stop cut short first): they are hidden from every
// reader meanwhile, and the members' writes pass between the steps.
std::shared_ptr<messaging::ChannelPurger> start_channel_purger(const AppState& state) {
  return std::make_shared<messaging::ChannelPurger>(ws::chat_store_path(state.data_dir), [](const std::string& line) {
    std::cerr << line + "\n" << std::flush;
  });
}

struct StoreEntry {
  const char* file;
  Opened (*open)(AppState& state, const std::filesystem::path& path);
};

// The fixed opening order of the domain stores after auth.db.
constexpr StoreEntry kStores[] = {
    {"tactical.db", &open_tactical},
    {"schedule.db", &open_schedule},
    {"onboarding.db", &open_onboarding},
    {"preflight.db", &open_preflight},
    {"debrief.db", &open_debrief},
    {"knowledge.db", &open_knowledge},
    {"training.db", &open_training},
    {"analytics.db", &open_analytics},
    {"automation.db", &open_automation},
    {"packs.db", &open_packs},
    {"catalog.db", &open_catalog},
};

// The fourteen stores of the folder: auth.db, the operations and chat
// stores, and the domain stores.
std::vector<std::string_view> store_files() {
  std::vector<std::string_view> stores;
  for (const admin::StoreKind& kind : admin::store_kinds()) stores.push_back(kind.name);
  return stores;
}

// Below this the start line says the descriptor limit is low.
constexpr std::size_t kLowDescriptorLimit = 4096;

// Marks each thread of `pool` (it has `threads`, none busy yet) so that it
// never waits at a log's gate: one job each, every job held until all have
// begun, so that no thread runs two.
void mark_never_waiting(asio::thread_pool& pool, unsigned threads) {
  auto begun = std::make_shared<std::latch>(threads);
  for (unsigned i = 0; i < threads; ++i)
    asio::post(pool, [begun] {
      common::sqlite::never_wait_at_gates();
      begun->arrive_and_wait();
    });
  begun->wait();
}

net::PeerLimits peer_limits(const FloodLimits& flood, std::size_t descriptor_limit) {
  net::PeerLimits l;
  l.max_open = flood.max_connections;
  l.before_hello_per_address = flood.before_hello_per_address;
  l.descriptor_limit = descriptor_limit;
  l.descriptor_reserve = flood.descriptor_reserve;
  // A quarter of the reserve is the last margin an accepted descriptor may not reach into.
  if (descriptor_limit != 0) l.descriptor_watermark = descriptor_limit - flood.descriptor_reserve / 4;
  return l;
}

}  // namespace

int run_server() {
  // 1-2: start line and data directory, locked for the life of the process.
  // The start line tells of a descriptor limit that bounds the connections.
  const std::size_t descriptor_limit = platform::raise_descriptor_limit();
  std::cout << "quorvane-server starting pid=" << ::getpid() << " unixMs=" << unix_ms();
  if (descriptor_limit != 0 && descriptor_limit < kLowDescriptorLimit)
    std::cout << " openFileLimit=" << descriptor_limit << " (low)";
  std::cout << std::endl;
  AppState state;
  // Through a link, the folder it names: its lock, its narrowing and every
  // file call are made there; one that leads nowhere is no folder to make anew.
  auto reached = admin::data_folder_reached(data_dir());
  if (!reached) die("quorvane-server: FATAL: refusing to start: " + reached.error(), 1);
  state.data_dir = std::move(*reached);
  const std::string data_text = common::shown(state.data_dir);
  // Not even the lock is made as root's in a folder of another user's.
  if (const auto theirs = admin::anothers_folder_for_root(state.data_dir, "the server")) {
    if (theirs->not_its_own)
      die(fmt::format("quorvane-server: FATAL: {} \xE2\x80\x94 refusing to start", theirs->line), 1);
    die(fmt::format("quorvane-server: FATAL: {} \xE2\x80\x94 refusing to start; {}", theirs->line,
                    admin::way_on(*theirs, settings_given(state.data_dir, true), {program_file().native()})),
        1);
  }
  // Before anything writes the folder: a second server on it would number
  // journal rows the first has already used.
  auto data_lock = lock_data_folder(state.data_dir, "start", admin::holder_server);
  if (!data_lock) die(data_lock.error(), 1);
  // A restore of the whole folder that did not finish left it partly
  // restored: serving it would make what is missing anew, empty.
  if (const auto unfinished = admin::read_restore_mark(state.data_dir); !unfinished)
    die(admin::unreadable_restore_mark_line(state.data_dir, unfinished.error()), 1);
  else if (*unfinished)
    die(admin::unfinished_restore_line(state.data_dir, **unfinished), 1);
  // A folder the storage library could make no log in would let the start
  // open stores, and change some, until one it must migrate fails: refused
  // before anything in the folder changes.
  for (const std::string_view file : store_files())
    if (const auto closed = common::store_folder_not_writable(state.data_dir / file, "start again"))
      die("quorvane-server: FATAL: " + *closed + " \xE2\x80\x94 refusing to start (data: " + data_text + ")", 1);
  // Copies a restore cut short left beside the stores: no store reads them,
  // and the folder's backups would carry them along.
  admin::remove_restore_leftovers(state.data_dir);
  // A folder made or copied by hand may still be open to other users.
  if (auto narrowed = platform::narrow_to_owner(state.data_dir); !narrowed) {
    std::cerr << "quorvane-server: could not make the data folder private: " << common::lossy_utf8(narrowed.error())
              << std::endl;
  } else if (*narrowed > 0) {
    std::cerr << "quorvane-server: the data folder was open to other users: made " << *narrowed
              << " entries private to this user" << std::endl;
  }

  // 3: identity key.
  auto key = identity::ServerIdentityKey::load_or_create(state.data_dir / "identity.key");
  if (!key) die("quorvane-server: cannot establish this server's identity key: " + key.error(), 1);
  state.identity_key = std::make_shared<const identity::ServerIdentityKey>(std::move(*key));
  // The server's identity document, before any store opens: one far too big
  // to be one ends the start here, unread.
  auto identity = admin::ServerIdentityStore::open(state.data_dir);
  if (!identity)
    die("quorvane-server: FATAL: " + identity.error() + " \xE2\x80\x94 refusing to start (data: " + data_text + ")", 1);
  state.identity = std::move(*identity);

  // 4-5: voice settings and the voice room ledger. With voice configured an
  // unreadable ledger stops the server rather than lose revocation state.
  if (auto voice = voice::settings_from_env()) state.voice = std::make_shared<const voice::VoiceSettings>(*voice);
  if (auto ledger = voice_rooms::VoiceRooms::load(state.data_dir)) {
    state.voice_rooms = std::move(*ledger);
  } else if (state.voice) {
    die(voice_rooms::load_failure_fatal_line(ledger.error(), state.data_dir), 1);
  } else {
    std::cerr << voice_rooms::load_failure_warning_line(ledger.error()) << std::endl;
    state.voice_rooms = voice_rooms::VoiceRooms::scratch();
  }

  // 6: TLS.
  auto tls_config = tls::load_tls_config();
  if (!tls_config) die("quorvane-server: TLS was configured and could not be loaded: " + tls_config.error(), 1);
  std::unique_ptr<asio::ssl::context> tls_ctx;
  if (*tls_config) {
    // The Asio context takes a reference of its own to the shared one.
    ssl_ctx_st* raw = (*tls_config)->native_handle();
    SSL_CTX_up_ref(raw);
    tls_ctx = std::make_unique<asio::ssl::context>(raw);
  }

  // 7-9: listeners, the admin plane first.
  const std::string bind = common::env_var("QUORVANE_BIND").value_or("127.0.0.1:8787");
  const auto admin_env = common::env_var("QUORVANE_ADMIN_PORT");
  const auto admin_port =
      admin::parse_admin_port(admin_env ? std::optional<std::string_view>(*admin_env) : std::nullopt);

  const unsigned threads = platform::usable_cpus();
  // The blocking pool's threads mostly wait on the disk; the allocator's
  // pools follow the CPUs, as many as the threads had before the pool grew,
  // so that a flood of large replies spread over every thread does not
  // leave a heap behind on each.
  platform::limit_heap_arenas(std::max(8u, 4 * threads));
  // Replies of a megabyte and more (exports, snapshots) are mapped and
  // unmapped whole, so a flood of them leaves nothing behind in the pools.
  platform::map_large_blocks(1u << 20);
  asio::io_context ioc(static_cast<int>(threads));
  const unsigned pool_threads = blocking_pool_threads(threads);
  asio::thread_pool blocking(pool_threads);
  mark_never_waiting(blocking, pool_threads);
  // Each store's long reads have threads of their own, so a search waiting
  // at the chat file's gate holds up no listing of another store.
  const unsigned long_threads = long_read_threads(threads);
  asio::thread_pool long_read_pool(long_threads * ws::kLongReadStores);
  const auto env_text = [](const char* name) -> std::optional<std::string> { return common::env_var(name); };
  const auto reserve_env = env_text("QUORVANE_FD_RESERVE");
  const auto pending_env = env_text("QUORVANE_PENDING_PER_ADDRESS");
  const auto member_requests_env = env_text("QUORVANE_MEMBER_REQUESTS");
  const auto member_bytes_env = env_text("QUORVANE_MEMBER_REPLY_BYTES");
  const auto member_threads_env = env_text("QUORVANE_MEMBER_THREADS");
  const auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  const auto flood = parse_flood_limits(
      {view(reserve_env), view(pending_env), view(member_requests_env), view(member_bytes_env),
       view(member_threads_env)},
      descriptor_limit, threads);
  // Signed-in members take turns on the pool. One member holds at most its
  // share of the threads: its CPU-heavy requests leave CPUs to the network
  // threads and to the others' requests, which find a thread free.
  net::FairQueue fair(pool_threads, flood.member_threads,
                      [&blocking](net::FairQueue::Job job) { asio::post(blocking, std::move(job)); });
  // Each queue keeps at most `long_threads` jobs on the shared pool, so none
  // waits there behind another store's.
  std::vector<std::unique_ptr<net::FairQueue>> long_reads;
  for (std::size_t i = 0; i < ws::kLongReadStores; ++i)
    long_reads.push_back(std::make_unique<net::FairQueue>(
        long_threads, std::min<std::size_t>(flood.member_threads, long_threads),
        [&long_read_pool](net::FairQueue::Job job) { asio::post(long_read_pool, std::move(job)); }));
  net::MemberLoads member_loads(flood.member_requests, flood.member_reply_bytes);
  // Password hashing has threads and a bounded queue of its own: a burst of
  // sign-ins neither holds up the blocking pool nor waits without end.
  const auto hash_threads_env = common::env_var("QUORVANE_HASH_THREADS");
  const auto hash_queue_env = common::env_var("QUORVANE_HASH_QUEUE");
  const auto hashing_size = parse_hashing_pool_size(
      hash_threads_env ? std::optional<std::string_view>(*hash_threads_env) : std::nullopt,
      hash_queue_env ? std::optional<std::string_view>(*hash_queue_env) : std::nullopt, threads);
  common::BoundedPool hashing(hashing_size.threads, hashing_size.queue);

  std::optional<tcp::acceptor> admin_listener;
  if (admin_port) {
    auto a = bind_listener(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *admin_port));
    if (!a)
      die("quorvane-server: FATAL: admin plane could not bind 127.0.0.1:" + std::to_string(*admin_port) + ": " +
              a.error() +
              " \xE2\x80\x94 refusing to start without the configured admin plane (a healthy server must be "
              "controllable)",
          3);
    admin_listener.emplace(std::move(*a));
  }
  auto public_listener = bind_public(ioc, bind);
  if (!public_listener)
    die("quorvane-server: FATAL: could not bind " + common::one_line(bind) + ": " + public_listener.error(), 1);

  // A store the storage library cannot open as it is ends the start before
  // any store opens, named, by the rule every job refuses it by: it would
  // write acknowledged commits into a named pipe in a log's place, and its
  // own words for a linked log or a store it may not write name no file.
  {
    for (const std::string_view file : store_files()) {
      auto odd = common::store_not_openable(state.data_dir / file, "start again");
      if (!odd) odd = common::store_not_writable(state.data_dir / file, "start again");
      if (odd) die("quorvane-server: FATAL: " + *odd + " \xE2\x80\x94 refusing to start (data: " + data_text + ")", 1);
    }
  }

  // 10-11: domain stores, strictly in order.
  const auto migration_failed = [&](const char* file, const migrate::MigrateError& e) {
    die(std::string("quorvane-server: FATAL: ") + file + " migration failed: " + e.text() +
            " \xE2\x80\x94 refusing to start against a stale/partially migrated schema (data: " + data_text + ")",
        1);
  };
  auto auth_store = auth::open_auth_db(state.data_dir / "auth.db");
  if (!auth_store) migration_failed("auth.db", auth_store.error());
  for (const auto& entry : kStores)
    if (auto opened = entry.open(state, state.data_dir / entry.file); !opened)
      migration_failed(entry.file, opened.error());
  // The operations store opens last of the domain stores.
  auto ops_store = operations::OpsStore::open(state.data_dir / "operations.db");
  if (!ops_store) migration_failed("operations.db", ops_store.error());
  state.ops = std::move(*ops_store);
  state.action_pictures = std::make_shared<actions::SnapshotCache>();

  // 12: shared state.
  state.auth = std::make_shared<auth::AuthService>(std::move(*auth_store));
  state.presence = std::make_shared<presence::PresenceRegistry>();
  state.calls = std::make_shared<call::CallRegistry>();
  state.comms = std::make_shared<OpsCommsDirectory>(state.ops);
  state.rosters = std::make_shared<OpsRosterDirectory>(state.ops);
  state.castrel = std::make_shared<castrel::CastrelRegistry>();
  state.positions = std::make_shared<position::PositionStore>();
  state.host_metrics = std::make_shared<hostmetrics::HostMetrics>();
  if (auto pause = common::env_var("QUORVANE_TEST_CHANNEL_PURGE_PAUSE")) pause_channel_purges(*pause);
  state.channel_purger = start_channel_purger(state);
  state.hub = std::make_shared<Hub>();
  announce_store_events(state);
  // The automation runner acts through the auth service, the hub and the stores.
  // Its changes are those after the start, however late the tick's first pass.
  auto automation_runner = packs_rpc::AutomationRunner::for_state(state);
  automation_runner->begin_at_journal_end();
  state.automation_triggers = std::move(automation_runner);
  state.hub_bus = std::make_shared<hubbus::HubBus>(256);
  state.hub_changed = std::make_shared<ChangeNotifier>();
  state.audit = std::make_shared<admin::AuditLog>(state.data_dir / admin::AuditLog::file_name);
  state.secrets_dir = std::make_shared<const std::filesystem::path>(state.data_dir / "secrets");

  // 14-15: first snapshot, then the background tasks.
  state.hub_bus->reset(ws::build_hub_state(state));
  auto relay_hooks = std::make_shared<RelayHooks>();
  relay_hooks->relay_step = [state] { relay_hub_events(state); };
  relay_hooks->broadcast_full_snapshot = [state] { broadcast_hub_snapshot(state); };
  auto tick = std::make_shared<MaintenanceTick>();
  // The first recheck after start is strict: credentials issued before the
  // restart are judged without the benefit of the doubt.
  tick->set_step(TickStep::VoiceAccessRecheck, [state](const TickContext& ctx) {
    ops_rpc::reconcile_comms(state, ctx.now);
    voice_access::recheck_voice_credentials(state, voice_access::RecheckAll{}, ctx.now,
                                            "periodic voice access recheck",
                                            ctx.pass == 0 ? voice_access::RecheckMode::Strict
                                                          : voice_access::RecheckMode::Lenient);
  });
  tick->set_step(TickStep::TacticalCountdowns,
                 [state](const TickContext& ctx) { rpc::sweep_tactical_countdowns(state, ctx.now); });
  tick->set_step(TickStep::TacticalReadyChecks,
                 [state](const TickContext& ctx) { rpc::sweep_tactical_ready_checks(state, ctx.now); });
  tick->set_step(TickStep::MissionExpiry, [state](const TickContext& ctx) {
    if (auto events = state.ops->expire_missions(ctx.now); !events)
      std::cerr << "mission expiry sweep failed: " + events.error().text() + "\n" << std::flush;
  });
  tick->set_step(TickStep::ScheduledStarts,
                 [state](const TickContext& ctx) { ops_rpc::run_scheduled_start_sweep(state, ctx.now); });
  // Skipped while a request's run is in progress: the next pass catches up.
  tick->set_step(TickStep::ScheduleSweep, [state](const TickContext& ctx) {
    schedule_rpc::run_schedule_sweep(state, ctx.now, schedule_rpc::SweepTurn::skip_if_busy);
  });
  tick->set_step(TickStep::PositionShares, [state](const TickContext&) { catalog_rpc::sweep_position_shares(state); });
  tick->set_step(TickStep::StartPreflights,
                 [state](const TickContext& ctx) { ops_rpc::run_preflight_start_runs(state, ctx.now); });
  // Reminders, their triggers, the usage counters and the analytics retention,
  // once a minute; the first pass runs on the first tick.
  tick->set_step(TickStep::TrainingMaintenance,
                 [state, clock = std::make_shared<training_rpc::MaintenanceClock>()](const TickContext& ctx) {
                   training_rpc::run_periodic_maintenance(state, ctx.now, *clock);
                 });
  // Test seam: while the file exists, each pass from the number written in it
  // (none: the first) waits before its automation step, saying so in a line.
  tick->set_step(TickStep::Automation, [state, pause = common::env_var("QUORVANE_TEST_AUTOMATION_PAUSE")](
                                           const TickContext& ctx) {
    if (pause) hold_automation_step(*pause, ctx.pass);
    packs_rpc::run_automation_tick(state, ctx.now);
  });
  tick->set_step(TickStep::VoiceSessionSweep,
                 [state](const TickContext& ctx) { voice_access::sweep_voice_sessions(state, ctx.now); });
  if (state.voice) voice_reaper::spawn_reaper(state.voice_rooms, state.voice, state.audit);
  auto relay_strand = asio::make_strand(ioc);
  asio::co_spawn(relay_strand, net::relay_hub_on_change(state.hub_changed, relay_hooks, blocking), asio::detached);
  // The catalogue's automatic refresh: the first check 30 s after the start, then one an hour.
  catalog_sync::spawn_auto_refresh(state, ioc, blocking);
  // Memory freed after a burst (sign-ins, a flood of frames) goes back to the
  // system, and store connections left idle by it are closed.
  asio::co_spawn(ioc,
                 net::run_periodically(
                     "[server] heap release failed",
                     [] {
                       common::sqlite::expire_idle_connections();
                       platform::release_free_heap();
                     },
                     blocking, std::chrono::seconds(10), std::chrono::seconds(10)),
                 asio::detached);
  asio::co_spawn(ioc, net::relay_hub_periodically(relay_hooks, blocking), asio::detached);
  asio::co_spawn(ioc, net::maintenance_tick(tick, blocking), asio::detached);

  // 16-17: start instant, account gate, exposure warning.
  (void)uptime_secs();
  const auto reg_env = common::env_var("QUORVANE_REGISTRATION");
  const auto max_env = common::env_var("QUORVANE_MAX_USERS");
  auto gate = std::make_shared<AuthGate>(
      gate::parse_registration_policy(reg_env ? std::optional<std::string_view>(*reg_env) : std::nullopt),
      gate::parse_max_users(max_env ? std::optional<std::string_view>(*max_env) : std::nullopt));
  if (!tls_ctx && !is_loopback_bind(bind)) std::cerr << exposure_warning(bind, gate->registration_policy()) << std::endl;

  // 18: admin plane.
  const net::ServerLimits limits;
  if (admin_listener) {
    auto admin_router = admin::build_admin_router(state, gate, blocking);
    std::cout << "quorvane-server admin plane on 127.0.0.1:" << *admin_port << " (localhost-only)" << std::endl;
    asio::co_spawn(ioc, admin::serve_admin(*admin_listener, admin_router),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       std::cerr << "quorvane-server: admin plane stopped: " << common::one_line(ex.what()) << std::endl;
                     }
                   });
  }

  // 19-20: listening line, then serve.
  std::cout << "quorvane-server listening on " << bind << (tls_ctx ? " over TLS" : "") << " (ws path: /ws, data: "
            << data_text << ") unixMs=" << unix_ms() << std::endl;
  auto router = public_router(state, gate, blocking, hashing);
  auto upgrades = std::make_shared<net::Upgrades>();
  auto shared_settings = std::make_shared<ws::SessionSettings>();
  shared_settings->state = state;
  shared_settings->blocking = &blocking;
  shared_settings->fair = &fair;
  shared_settings->loads = &member_loads;
  shared_settings->rechecks = std::make_shared<ws::Rechecks>(blocking, state.auth);
  shared_settings->hashing = &hashing;
  shared_settings->handler = ws::dispatch_request;
  shared_settings->answers_at_once = ws::answers_at_once;
  shared_settings->long_read = ws::long_read;
  for (std::size_t i = 0; i < ws::kLongReadStores; ++i) shared_settings->long_reads[i] = long_reads[i].get();
  // Plain connections share one settings object; a TLS connection's carries its channel binding.
  auto settings_for = [base = std::shared_ptr<const ws::SessionSettings>(shared_settings)](
                          const net::RequestContext& ctx) -> std::shared_ptr<const ws::SessionSettings> {
    if (!ctx.binding) return base;
    auto own = std::make_shared<ws::SessionSettings>(*base);
    own->channel_binding.assign(ctx.binding->begin(), ctx.binding->end());
    return own;
  };
  upgrades->ws = [settings_for](netio::Stream& s, net::Request req, const net::RequestContext& ctx) {
    return ws::accept(s, std::move(req), settings_for(ctx), ctx.signed_in);
  };
  // Set whether or not voice is configured: the proxy itself answers that it is not.
  voice_proxy::Settings voice_relay;
  if (state.voice) voice_relay.url = state.voice->url;
  upgrades->voice = [voice_relay](netio::Stream& s, net::Request req, const net::RequestContext&,
                                   beast::flat_buffer& already_read) {
    return voice_proxy::handle(s, std::move(req), already_read, voice_relay);
  };
  asio::co_spawn(ioc,
                 net::serve(*public_listener, router, tls_ctx.get(), limits, "quorvane-server: accept failed: ",
                            upgrades, std::make_shared<net::PeerGate>(peer_limits(flood, descriptor_limit))),
                 [](std::exception_ptr e) {
                   if (e) die("quorvane-server: serve", 1);
                 });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& w : workers) w.join();
  // The fair queue's last jobs end before it goes.
  blocking.join();
  long_read_pool.join();
  state.channel_purger->stop();
  // Closing the idle store connections folds write-ahead logs back into their files.
  common::sqlite::close_idle_connections();
  return 0;
}

}  // namespace server
