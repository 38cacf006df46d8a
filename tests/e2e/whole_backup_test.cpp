// A folder under a backup's name that is not a whole backup (empty, part of
// one, a store cut short or not a database, no identity key), beside whole
// ones: no listing counts it, no pruning keeps it in a whole one's place, no
// restore puts it over the data. And no backup that could not copy the
// whole folder is made.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/data_folder.hpp"
#include "admin/restore.hpp"
#include "common/sha256.hpp"
#include "common/sqlite.hpp"
#include "host_core/backups.hpp"
#include "sqlite_rows.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_backup.hpp"

namespace whole_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a restore must leave as it was.
std::map<std::string, std::string> data_of(const fs::path& data) { return support::data_held(data); }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A stopped server's folder: an owner, a member, a channel with messages.
struct Served {
  support::TempDir dir{"qv-whole"};
  fs::path data;
};

const Served& served() {
  static const std::unique_ptr<Served> made = [] {
    auto s = std::make_unique<Served>();
    support::TestServer server({}, /*with_admin=*/true);
    {
      support::Member boss(server, server.register_owner("boss"));
      EXPECT_TRUE(boss.welcomed);
      const std::string channel = boss.ok("channel.create", {{"name", "general"}}).value("id", "");
      server.register_member("early");
      for (int i = 0; i < 10; ++i) boss.ok("message.send", {{"channelId", channel}, {"body", "m" + std::to_string(i)}});
      // A member's read markers: a store of their own below the top.
      boss.ok("channel.read", {{"channelId", channel}});
    }
    server.stop();
    s->data = s->dir / "data";
    fs::copy(server.dir() / "data", s->data, fs::copy_options::recursive);
    EXPECT_TRUE(fs::exists(s->data / "reads")) << "no read markers were kept";
    fs::remove(s->data / admin::data_lock_file);
    fs::remove_all(s->data / "backups");
    fs::remove(s->data / admin::data_folder_id_file);
    fs::create_directories(s->data / "secrets");
    std::ofstream(s->data / "secrets" / "pellix.json") << R"({"token":"t"})";
    return s;
  }();
  return *made;
}

// A copy of the served folder with two whole host backups of it (newest
// first), each a folder of its own.
struct BackedUp {
  support::TempDir dir{"qv-whole-row"};
  fs::path data = dir / "data";
  std::vector<host_core::BackupInfo> whole;
  explicit BackedUp(int backups = 2) {
    fs::copy(served().data, data, fs::copy_options::recursive);
    for (int i = 0; i < backups; ++i) {
      const auto made = host_core::backup_now(data, false);
      EXPECT_TRUE(made) << made.error();
      if (made) whole.insert(whole.begin(), *made);
    }
  }
  fs::path folder(const std::string& id) const { return data / "backups" / id; }
};

void cut_to_half(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }

// The write-ahead log of another database, holding pages.
void another_log_beside(const fs::path& store, const fs::path& scratch) {
  fs::create_directories(scratch);
  const fs::path other = scratch / "other.db";
  auto db = common::sqlite::Connection::open(other);
  ASSERT_TRUE(db);
  ASSERT_TRUE(common::sqlite::use_write_ahead(*db));
  ASSERT_TRUE(db->exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE other(v TEXT); INSERT INTO other VALUES('x');"));
  ASSERT_GT(fs::file_size(other.string() + "-wal"), 0u);
  fs::copy_file(other.string() + "-wal", store.string() + "-wal");
}

// What the command line's restore does with the folder: the Part's rule for a
// folder that lists nothing (each store there is put back), a refusal for one
// whose list no longer holds.
enum class Cli { refused_as_not_whole, no_stores, restores, store_refused };

struct Row {
  const char* label;
  bool from_whole;  // a copy of the newest whole backup, then changed
  bool earlier_build;  // without the list of what it holds, as an earlier build made it
  std::function<void(const fs::path& partial, const fs::path& whole, const fs::path& scratch)> change;
  Cli cli;
  // Listed still: a listing only looks at each store of a backup made
  // before lists, and a log beside one is read only by a check of it whole
  // (pruning and the restore), which refuses it.
  bool listed = false;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::vector<Row> out = {
        {"nothing", false, true, [](const fs::path& p, const fs::path&, const fs::path&) { fs::create_directories(p); },
         Cli::no_stores},
        {"a whole backup's auth.db alone", false, true,
         [](const fs::path& p, const fs::path& w, const fs::path&) {
           fs::create_directories(p);
           fs::copy_file(w / "auth.db", p / "auth.db");
         },
         Cli::restores},
        {"secrets alone", false, true,
         [](const fs::path& p, const fs::path& w, const fs::path&) {
           fs::create_directories(p);
           fs::copy(w / "secrets", p / "secrets", fs::copy_options::recursive);
         },
         Cli::no_stores},
    };
    // Each change of a whole one, made to a backup that lists what it holds
    // and to one of an earlier build that does not.
    struct Change {
      const char* label;
      std::function<void(const fs::path&, const fs::path&)> made;
      Cli of_an_earlier_build = Cli::store_refused;  // what the store by store restore does
    };
    const std::vector<Change> changes = {
        {"messaging.db cut to half", [](const fs::path& p, const fs::path&) { cut_to_half(p / "messaging.db"); }},
        {"auth.db cut to half", [](const fs::path& p, const fs::path&) { cut_to_half(p / "auth.db"); }},
        {"messaging.db of 0 bytes", [](const fs::path& p, const fs::path&) { fs::resize_file(p / "messaging.db", 0); }},
        {"messaging.db of random bytes as many",
         [](const fs::path& p, const fs::path&) {
           const auto size = fs::file_size(p / "messaging.db");
           std::string bytes(size, '\0');
           for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
           std::ofstream(p / "messaging.db", std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"auth.db and messaging.db swapped",
         [](const fs::path& p, const fs::path&) {
           fs::rename(p / "auth.db", p / "swap");
           fs::rename(p / "messaging.db", p / "auth.db");
           fs::rename(p / "swap", p / "messaging.db");
         }},
        {"another database's log beside messaging.db",
         [](const fs::path& p, const fs::path& scratch) { another_log_beside(p / "messaging.db", scratch); }},
        {"no identity.key", [](const fs::path& p, const fs::path&) { fs::remove(p / "identity.key"); }, Cli::restores},
    };
    for (const bool earlier : {false, true})
      for (const Change& change : changes)
        out.push_back({change.label, true, earlier,
                       [made = change.made](const fs::path& p, const fs::path& w, const fs::path& scratch) {
                         fs::copy(w, p, fs::copy_options::recursive);
                         // Its own list, as if it had been made under this name.
                         support::list_as_whole(p);
                         made(p, scratch);
                       },
                       earlier ? change.of_an_earlier_build : Cli::refused_as_not_whole,
                       earlier && std::string_view(change.label).starts_with("another database's log")});
    return out;
  }();
  return r;
}

std::vector<std::string> ids_of(const std::vector<host_core::BackupInfo>& listed) {
  std::vector<std::string> ids;
  for (const auto& b : listed) ids.push_back(b.id);
  return ids;
}

TEST(WholeBackups, AFolderThatIsNotWholeIsNeverListedKeptByPruningOrRestored) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(fmt::format("{}{}", row.label, row.earlier_build && row.from_whole ? ", of an earlier build" : ""));
    BackedUp b;
    ASSERT_EQ(b.whole.size(), 2u);
    const std::string id = fmt::format("host-backup-{}", b.whole[0].at_ms + 1000);
    const fs::path partial = b.folder(id);
    support::TempDir scratch("qv-whole-scratch");
    row.change(partial, b.folder(b.whole[0].id), scratch.path());
    if (row.earlier_build) fs::remove(partial / admin::backup_manifest_file);
    std::vector<std::string> listed_ids{b.whole[0].id, b.whole[1].id};
    if (row.listed) listed_ids.insert(listed_ids.begin(), id);

    EXPECT_EQ(ids_of(host_core::list_backups(b.data)), listed_ids);
    EXPECT_EQ(ids_of(host_core::backups_summary(b.data).backups), listed_ids);

    // Restores first, pruning after: the folder is there for both.
    const auto before = data_of(b.data);
    const auto restored = host_core::restore_backup(b.data, id, false);
    ASSERT_FALSE(restored) << "restored";
    EXPECT_TRUE(restored.error().starts_with(fmt::format("Restore not started: {} is not a whole backup: ",
                                                         partial.string())))
        << restored.error();
    EXPECT_TRUE(restored.error().ends_with(fmt::format(". Nothing in {} was changed.", b.data.string())))
        << restored.error();
    EXPECT_EQ(restored.error().find('\n'), std::string::npos) << restored.error();
    EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
    for (const auto& name : names_in(b.data / "backups"))
      EXPECT_FALSE(name.starts_with(admin::safety_copy_prefix)) << name;

    const auto cli = support::run_server_command(b.data, {"restore", partial.string()});
    switch (row.cli) {
      case Cli::refused_as_not_whole:
        EXPECT_EQ(cli.code, 1);
        EXPECT_TRUE(cli.err.starts_with(fmt::format("restore refused: {} is not a whole backup: ", partial.string())))
            << cli.err;
        EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
        break;
      case Cli::no_stores:
        EXPECT_EQ(cli.code, 1);
        EXPECT_EQ(cli.err, "no auth.db/messaging.db found in " + partial.string() + "\n");
        EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
        break;
      // A folder that lists nothing is taken store by store, each store
      // there checked as it is put back.
      case Cli::restores:
        EXPECT_EQ(cli.code, 0) << cli.err;
        EXPECT_TRUE(cli.out.starts_with("restored ")) << cli.out;
        EXPECT_EQ(data_of(b.data)["identity.key"], before.at("identity.key"));
        break;
      case Cli::store_refused:
        EXPECT_EQ(cli.code, 1);
        EXPECT_TRUE(cli.err.starts_with("restore ") && cli.err.find(" failed: ") != std::string::npos) << cli.err;
        EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
        break;
    }

    // Pruning to one keeps the newest whole backup and the folder it does not
    // count; to two, it removes nothing.
    EXPECT_EQ(host_core::prune_backups(b.data, 2), std::vector<std::string>{});
    EXPECT_EQ(host_core::prune_backups(b.data, 1), std::vector<std::string>{b.whole[1].id});
    EXPECT_TRUE(fs::exists(b.folder(b.whole[0].id)));
    EXPECT_TRUE(fs::exists(partial)) << "a folder that is no backup was removed";
    // By now a check of it whole has found it out: no listing counts it.
    EXPECT_EQ(ids_of(host_core::list_backups(b.data)), std::vector<std::string>{b.whole[0].id});
  }
}

// A backup of an earlier build, whole, with no list of what it holds, is
// still one: listed and restored, and kept until as many backups with a
// list of their own as pruning keeps are newer than it.
TEST(WholeBackups, AWholeBackupOfAnEarlierBuildIsStillOne) {
  BackedUp b;
  ASSERT_EQ(b.whole.size(), 2u);
  for (const auto& w : b.whole) fs::remove(b.folder(w.id) / admin::backup_manifest_file);
  EXPECT_EQ(ids_of(host_core::list_backups(b.data)), (std::vector<std::string>{b.whole[0].id, b.whole[1].id}));
  std::ofstream(b.data / "secrets" / "pellix.json", std::ios::trunc) << R"({"token":"changed"})";
  const auto restored = host_core::restore_backup(b.data, b.whole[1].id, false);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(slurp(b.data / "secrets" / "pellix.json"), R"({"token":"t"})");
  EXPECT_EQ(host_core::prune_backups(b.data, 1), std::vector<std::string>{});
  const auto own = host_core::backup_now(b.data, false);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(host_core::prune_backups(b.data, 2), std::vector<std::string>{});
  EXPECT_EQ(host_core::prune_backups(b.data, 1), (std::vector<std::string>{b.whole[0].id, b.whole[1].id}));
  EXPECT_EQ(ids_of(host_core::list_backups(b.data)), std::vector<std::string>{own->id});
}

// The host's offline backup and the command line's of a folder whose store
// is damaged are refused, naming the store, and nothing is listed.
TEST(WholeBackups, ABackupOfADamagedStoreIsRefused) {
  const struct {
    const char* label;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"cut to half", [](const fs::path& f) { cut_to_half(f); }},
      {"0 bytes", [](const fs::path& f) { fs::resize_file(f, 0); }},
      {"random bytes", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << std::string(8192, 'r'); }},
  };
  for (const auto& c : cases) {
    for (const char* store : {"messaging.db", "auth.db"}) {
      SCOPED_TRACE(fmt::format("{} {}", store, c.label));
      support::TempDir dir("qv-whole-damaged");
      const fs::path data = dir / "data";
      fs::copy(served().data, data, fs::copy_options::recursive);
      for (const char* log : {"-wal", "-shm"}) fs::remove(data / (std::string(store) + log));
      c.damage(data / store);
      const auto before = data_of(data);

      const auto host = host_core::backup_now(data, false);
      ASSERT_FALSE(host) << "made " << host->id;
      EXPECT_TRUE(host.error().starts_with("Backup failed: " + (data / store).string() + ": ")) << host.error();
      EXPECT_TRUE(host.error().ends_with(". Nothing was kept.")) << host.error();
      EXPECT_TRUE(host_core::list_backups(data).empty());

      const auto cli = support::run_server_command(data, {"backup"});
      EXPECT_EQ(cli.code, 1) << cli.out;
      EXPECT_EQ(cli.out, "");
      EXPECT_TRUE(cli.err.ends_with("; nothing was backed up\n")) << cli.err;
      EXPECT_NE(cli.err.find((data / store).string()), std::string::npos) << cli.err;
      for (const auto& name : names_in(data / "backups"))
        EXPECT_TRUE(name.starts_with(".data-folder-owner")) << name << " left in the backups folder";
      // The stores as they were (the command line reads the sound one
      // through the library, which may rewrite its log's index).
      const auto after = data_of(data);
      for (const auto& [rel, bytes] : before)
        if (!rel.ends_with("-shm") && !rel.ends_with("-wal"))
          EXPECT_TRUE(after.contains(rel) && after.at(rel) == bytes) << rel << " changed";
    }
  }
}

// The online backup of a folder that lost the identity key while the server
// runs answers the error and makes no backup; the server goes on serving,
// and once the key is back the backup is made. (A store gone is told the
// same way, but a running server may make it again, empty, before the
// backup looks: the admin tests hold that case.)
TEST(WholeBackups, AnOnlineBackupWithoutTheKeyIsAnErrorAndTheServerGoesOn) {
  for (const char* name : {"identity.key"}) {
    SCOPED_TRACE(name);
    support::TestServer server({}, /*with_admin=*/true);
    const fs::path data = server.dir() / "data";
    const fs::path aside = server.dir() / "aside";
    fs::rename(data / name, aside);
    const auto before = fs::exists(data / "backups") ? names_in(data / "backups") : std::set<std::string>{};
    const auto refused = server.admin("POST", "/admin/backup");
    EXPECT_EQ(refused.status, 500) << refused.body;
    const std::string error = json::parse(refused.body).value("error", "");
    EXPECT_EQ(error, (data / name).string() + ": it is not in the data folder, so the backup would not be whole");
    EXPECT_TRUE(host_core::list_backups(data).empty());
    const auto after = fs::exists(data / "backups") ? names_in(data / "backups") : std::set<std::string>{};
    for (const auto& left : after)
      EXPECT_TRUE(before.contains(left) || left == admin::backups_owner_file) << left << " was left";
    EXPECT_EQ(server.admin("GET", "/admin/overview").status, 200);
    fs::rename(aside, data / name);
    const auto made = server.admin("POST", "/admin/backup");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(ids_of(host_core::list_backups(data)), std::vector<std::string>{json::parse(made.body).value("id", "")});
  }
}

// A store the running server made since its start (the chat store, made by
// the first chat) is one it keeps: gone from the folder, the online backup
// is an error naming it, and nothing is listed; once it is back the backup
// is made.
TEST(WholeBackups, AnOnlineBackupWithoutAStoreMadeSinceTheStartIsAnError) {
  support::TestServer server({}, /*with_admin=*/true);
  const fs::path data = server.dir() / "data";
  {
    support::Member boss(server, server.register_owner("boss"));
    ASSERT_TRUE(boss.welcomed);
    const std::string channel = boss.ok("channel.create", {{"name", "general"}}).value("id", "");
    boss.ok("message.send", {{"channelId", channel}, {"body", "kept"}});
  }
  const fs::path store = data / "messaging.db";
  ASSERT_TRUE(fs::exists(store));
  const fs::path aside = server.dir() / "aside.db";
  fs::rename(store, aside);
  const auto refused = server.admin("POST", "/admin/backup");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(json::parse(refused.body).value("error", ""),
            store.string() + ": it is not in the data folder, so the backup would not be whole");
  EXPECT_TRUE(host_core::list_backups(data).empty());
  if (fs::exists(data / "backups"))
    for (const auto& left : names_in(data / "backups"))
      EXPECT_EQ(left, admin::backups_owner_file) << left << " was left";
  fs::rename(aside, store);
  const auto made = server.admin("POST", "/admin/backup");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(ids_of(host_core::list_backups(data)), std::vector<std::string>{json::parse(made.body).value("id", "")});
}

// A running server's key file changed since its start (the server holds its
// key in memory) to one its next start refuses: the online backup is no
// backup its listing would list, so it is refused naming the key and why,
// and nothing is listed or left under a backup's name.
TEST(WholeBackups, AnOnlineBackupOfAKeyTheServerRefusesIsAnError) {
  support::TestServer server({}, /*with_admin=*/true);
  const fs::path data = server.dir() / "data";
  const fs::path key = data / "identity.key";
  const std::string started_with = slurp(key);
  for (const auto& refused : support::keys_the_server_refuses(started_with)) {
    SCOPED_TRACE(refused.label);
    std::ofstream(key, std::ios::trunc | std::ios::binary) << refused.bytes;
    const auto loaded = identity::ServerIdentityKey::load(key);
    ASSERT_FALSE(loaded) << "the server takes it";
    const auto answer = server.admin("POST", "/admin/backup");
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(json::parse(answer.body).value("error", ""),
              key.string() + " is no key the server starts with: " + loaded.error().message);
    EXPECT_TRUE(host_core::list_backups(data).empty());
    if (fs::exists(data / "backups"))
      for (const auto& left : names_in(data / "backups"))
        EXPECT_EQ(left, admin::backups_owner_file) << left << " was left";
  }
  std::ofstream(key, std::ios::trunc | std::ios::binary) << started_with;
  const auto made = server.admin("POST", "/admin/backup");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(ids_of(host_core::list_backups(data)), std::vector<std::string>{json::parse(made.body).value("id", "")});
}

// The stores a real server makes at its start, with nothing else done: each
// is in every whole backup, as the identity key is.
const std::vector<std::string>& made_at_every_start() {
  static const std::vector<std::string> names = [] {
    support::TestServer server({}, /*with_admin=*/false);
    server.stop();
    std::vector<std::string> out{"identity.key"};
    for (const auto& e : fs::directory_iterator(server.dir() / "data"))
      if (e.path().extension() == ".db") out.push_back(e.path().filename().string());
    std::sort(out.begin() + 1, out.end());
    return out;
  }();
  return names;
}

// What every job that counts or restores whole backups makes of the folder
// `id` in `b`, beside its whole ones: it is not one.
void expect_no_whole_backup(const BackedUp& b, const std::string& id) {
  std::vector<std::string> whole_ids;
  for (const auto& w : b.whole) whole_ids.push_back(w.id);
  EXPECT_EQ(ids_of(host_core::list_backups(b.data)), whole_ids);
  EXPECT_EQ(ids_of(host_core::backups_summary(b.data).backups), whole_ids);
  // Kept in a whole one's place, it would leave the oldest to go.
  EXPECT_EQ(host_core::prune_backups(b.data, static_cast<std::uint32_t>(b.whole.size())), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(b.folder(id))) << "a folder that is no backup was removed";
  const auto before = data_of(b.data);
  const auto restored = host_core::restore_backup(b.data, id, false);
  ASSERT_FALSE(restored) << "restored";
  EXPECT_TRUE(restored.error().starts_with(
      fmt::format("Restore not started: {} is not a whole backup: ", b.folder(id).string())))
      << restored.error();
  EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
  for (const auto& name : names_in(b.data / "backups"))
    EXPECT_FALSE(name.starts_with(admin::safety_copy_prefix)) << name;
}

// A folder under a backup's name without the identity key or a store the
// server makes at every start, listed so or made before lists, is no whole
// backup; nor is the command line's backup of two stores, which only the
// command line's restore takes, store by store.
TEST(WholeBackups, AWholeBackupHoldsWhatTheServerMakesAtEveryStart) {
  ASSERT_GT(made_at_every_start().size(), 10u);
  BackedUp b;
  ASSERT_EQ(b.whole.size(), 2u);
  const std::string id = fmt::format("host-backup-{}", b.whole[0].at_ms + 1000);
  for (const std::string& name : made_at_every_start()) {
    for (const bool listed : {true, false}) {
      SCOPED_TRACE(fmt::format("without {}, {}", name, listed ? "listed so" : "made before lists"));
      fs::copy(b.folder(b.whole[0].id), b.folder(id), fs::copy_options::recursive);
      fs::remove(b.folder(id) / name);
      if (listed) support::list_as_whole(b.folder(id));
      else fs::remove(b.folder(id) / admin::backup_manifest_file);
      expect_no_whole_backup(b, id);
      fs::remove_all(b.folder(id));
    }
  }

  const auto cli = support::run_server_command(b.data, {"backup"});
  ASSERT_EQ(cli.code, 0) << cli.err;
  const std::string prefix = "backup written to ";
  ASSERT_TRUE(cli.out.starts_with(prefix)) << cli.out;
  const fs::path written = cli.out.substr(prefix.size(), cli.out.size() - prefix.size() - 1);
  // Its own restore takes it, store by store.
  const auto back = support::run_server_command(b.data, {"restore", written.string()});
  EXPECT_EQ(back.code, 0) << back.err;
  fs::rename(written, b.folder(id));
  SCOPED_TRACE("the command line's backup");
  expect_no_whole_backup(b, id);
}

// A whole backup whose folder has the sticky bit beside its own permission
// bits (a chmod by hand) is no name claim, which has the sticky bit alone:
// it is listed, restored by the host and by the command line, left by the
// next backup's sweep, and counted by pruning as the whole backup it is.
TEST(WholeBackups, AWholeBackupWithTheStickyBitIsNoNameClaim) {
  for (const mode_t mode : {mode_t{01700}, mode_t{01755}}) {
    SCOPED_TRACE(fmt::format("mode {:04o}", mode));
    BackedUp b;
    ASSERT_EQ(b.whole.size(), 2u);
    const std::string older = b.whole[1].id;
    ASSERT_EQ(::chmod(b.folder(older).c_str(), mode), 0);
    const std::vector<std::string> both{b.whole[0].id, older};
    EXPECT_EQ(ids_of(host_core::list_backups(b.data)), both);
    EXPECT_EQ(ids_of(host_core::backups_summary(b.data).backups), both);

    const fs::path token = b.data / "secrets" / "pellix.json";
    std::ofstream(token, std::ios::trunc) << R"({"token":"changed"})";
    const auto restored = host_core::restore_backup(b.data, older, false);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(slurp(token), R"({"token":"t"})");
    // The command line's restore puts back the stores.
    const auto cli = support::run_server_command(b.data, {"restore", b.folder(older).string()});
    EXPECT_EQ(cli.code, 0) << cli.err;
    EXPECT_TRUE(cli.out.starts_with("restored ")) << cli.out;

    const auto next = host_core::backup_now(b.data, false);
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(fs::exists(b.folder(older))) << "the sweep took it";
    // The oldest of three whole ones goes first.
    EXPECT_EQ(host_core::prune_backups(b.data, 2), std::vector<std::string>{older});
  }
}

// The manifest of `folder` in its first form, which names no backup (what
// an earlier build wrote), with its digest made anew.
void to_first_form(const fs::path& folder) {
  const fs::path file = folder / admin::backup_manifest_file;
  std::string text = slurp(file);
  const auto second = text.find('\n') + 1;
  const auto body = text.find('\n', second) + 1;
  ASSERT_TRUE(text.starts_with("quorvane backup manifest 2\n")) << text.substr(0, 64);
  ASSERT_TRUE(text.substr(second).starts_with("for ")) << text.substr(0, 128);
  text = "quorvane backup manifest 1\n" + text.substr(body);
  const auto end = text.rfind("\nend ") + 1;
  const auto digest_at = text.rfind(' ');
  text = text.substr(0, digest_at + 1) + common::sha256_hex(text.substr(0, end)) + "\n";
  std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
}

// A backup holding a list made for another backup (one that an earlier
// build's restore put into the data folder, and its later backups copied
// along) is judged as a backup made before lists: listed and restored, never
// kept in the place of one with a list of its own. A list that names no
// backup is not told from the backup's own: one that does not match is
// damage, and the backup is not listed or restored.
TEST(WholeBackups, AListMadeForAnotherBackupNeverHidesASoundOne) {
  for (const bool first_form : {false, true}) {
    SCOPED_TRACE(first_form ? "a list that names no backup" : "a list naming another backup");
    BackedUp b;
    ASSERT_EQ(b.whole.size(), 2u);
    const std::string id = fmt::format("host-backup-{}", b.whole[0].at_ms + 1000);
    // The older build's later backup: the folder as it had it then, with
    // the list it was restored from at its top.
    fs::copy(b.folder(b.whole[1].id), b.folder(id), fs::copy_options::recursive);
    if (first_form) to_first_form(b.folder(id));
    std::ofstream(b.folder(id) / "secrets" / "pellix.json", std::ios::trunc) << R"({"token":"later"})";
    const auto before = data_of(b.data);
    const auto cli = support::run_server_command(b.data, {"restore", b.folder(id).string()});
    const auto restored = host_core::restore_backup(b.data, id, false);
    if (first_form) {
      EXPECT_EQ(ids_of(host_core::list_backups(b.data)), (std::vector<std::string>{b.whole[0].id, b.whole[1].id}));
      EXPECT_EQ(cli.code, 1) << cli.out;
      EXPECT_NE(cli.err.find("secrets/pellix.json holds"), std::string::npos) << cli.err;
      ASSERT_FALSE(restored);
      EXPECT_NE(restored.error().find("secrets/pellix.json holds"), std::string::npos) << restored.error();
      EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
    } else {
      EXPECT_EQ(ids_of(host_core::list_backups(b.data)),
                (std::vector<std::string>{id, b.whole[0].id, b.whole[1].id}));
      EXPECT_EQ(cli.code, 0) << cli.err;
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(slurp(b.data / "secrets" / "pellix.json"), R"({"token":"later"})");
    }
    EXPECT_FALSE(fs::exists(b.data / admin::backup_manifest_file)) << "a list was put into the data folder";
    EXPECT_EQ(host_core::prune_backups(b.data, 1), (std::vector<std::string>{b.whole[1].id}));
    EXPECT_TRUE(fs::exists(b.folder(b.whole[0].id)));
    EXPECT_TRUE(fs::exists(b.folder(id)));
  }
}

// The host's file calls, but for the first copy to `altered`, which gets
// one byte other than its source's: a copy in that a disk
// changed under it, its size kept.
struct AlteredCopyIn : host_core::FileOps {
  fs::path altered;
  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    auto copied = host_core::FileOps::copy_file(from, to);
    // Once: the rollback's copy back is the system's own.
    if (copied && to == altered) {
      altered.clear();
      std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
      char byte = 0;
      f.read(&byte, 1);
      f.seekp(0);
      f.put(static_cast<char>(byte ^ 0x5a));
    }
    return copied;
  }
};

// A backup with a list is restored only where the folder then holds each
// file it lists byte for byte, whichever form the list has: a copy in that
// does not match is undone, however sound its stores, and so is one of a
// list that names no backup (its backup was read against it whole, and is
// no backup made before lists, whose stores alone are checked).
TEST(WholeBackups, ACopyInThatIsNotWhatTheListHoldsIsUndoneWhateverTheListsForm) {
  for (const bool first_form : {false, true}) {
    SCOPED_TRACE(first_form ? "a list that names no backup" : "a list of its own");
    BackedUp b(1);
    ASSERT_EQ(b.whole.size(), 1u);
    const std::string& id = b.whole[0].id;
    // A file no store's or key's check reads.
    const fs::path rel = fs::path("secrets") / "pellix.json";
    ASSERT_TRUE(fs::is_regular_file(b.folder(id) / rel));
    if (first_form) to_first_form(b.folder(id));
    const auto before = data_of(b.data);
    AlteredCopyIn ops;
    ops.altered = b.data / rel;
    const auto restored = host_core::restore_backup(b.data, id, false, ops);
    ASSERT_FALSE(restored) << "restored with a file that is not the backup's";
    EXPECT_NE(restored.error().find(fmt::format("{} is not the backup's {}", ops.altered.string(), rel.string())),
              std::string::npos)
        << restored.error();
    EXPECT_NE(restored.error().find("your previous data was put back"), std::string::npos) << restored.error();
    EXPECT_TRUE(data_of(b.data) == before) << "the data folder is not what it was";
  }
}

// One byte of `file` changed at `at`, its size and modification time kept,
// as a disk's decay changes it.
void decay(const fs::path& file, std::uint64_t at) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_LT(at, static_cast<std::uint64_t>(st.st_size));
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char byte = 0;
  f.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5a);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(&byte, 1);
  f.close();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// File operations that run `pause` as the prune is about to take a backup.
struct PausedPrune : host_core::FileOps {
  std::function<void(const fs::path&)> pause;
  void before_retiring(const fs::path& folder) override {
    if (pause) std::exchange(pause, nullptr)(folder);
  }
};

// Pruning never leaves fewer backups that restore than it keeps: a kept one
// changed past the first bytes a listing reads, before the prune or while
// it runs, is not counted, and the next older whole one is kept instead.
TEST(WholeBackups, PruningKeepsBackupsThatRestore) {
  const struct {
    const char* label;
    const char* store;
    bool while_it_runs;
  } cases[] = {
      {"messaging.db changed past its first bytes", "messaging.db", false},
      {"auth.db changed past its first bytes", "auth.db", false},
      {"messaging.db changed as the prune runs", "messaging.db", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BackedUp b(3);
    ASSERT_EQ(b.whole.size(), 3u);
    const fs::path store = b.folder(b.whole[0].id) / c.store;
    // Read whole once, so that a verdict kept from then would be stale.
    EXPECT_EQ(host_core::prune_backups(b.data, 3), std::vector<std::string>{});
    PausedPrune ops;
    if (c.while_it_runs)
      ops.pause = [&](const fs::path&) { decay(store, fs::file_size(store) - 100); };
    else
      decay(store, fs::file_size(store) - 100);
    EXPECT_EQ(host_core::prune_backups(b.data, 1, ops), std::vector<std::string>{b.whole[2].id});
    EXPECT_TRUE(fs::exists(b.folder(b.whole[0].id))) << "a backup that is not whole was removed";
    const auto refused = host_core::restore_backup(b.data, b.whole[0].id, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is not what it was made with"), std::string::npos) << refused.error();
    const auto restored = host_core::restore_backup(b.data, b.whole[1].id, false);
    EXPECT_TRUE(restored) << restored.error();
  }
}

// A backup that pruning keeps is held by it until it ends: a second prune
// meanwhile, which keeps a backup made since in its place, passes it by and
// takes only what the first does not hold. Once the first has ended, it goes.
TEST(WholeBackups, ABackupKeptByAPruneIsHeldUntilItEnds) {
  BackedUp b(3);
  ASSERT_EQ(b.whole.size(), 3u);
  std::string made_since;
  std::vector<std::string> second;
  PausedPrune ops;
  ops.pause = [&](const fs::path&) {
    const auto made = host_core::backup_now(b.data, false);
    ASSERT_TRUE(made) << made.error();
    made_since = made->id;
    second = std::async(std::launch::async, [&] { return host_core::prune_backups(b.data, 1); }).get();
  };
  // The first has taken none by then: the second takes both older ones.
  EXPECT_EQ(host_core::prune_backups(b.data, 1, ops), std::vector<std::string>{});
  ASSERT_FALSE(made_since.empty()) << "the first prune never came to an older backup";
  EXPECT_EQ(second, (std::vector<std::string>{b.whole[1].id, b.whole[2].id}));
  EXPECT_EQ(ids_of(host_core::list_backups(b.data)), (std::vector<std::string>{made_since, b.whole[0].id}));
  EXPECT_EQ(host_core::prune_backups(b.data, 1), std::vector<std::string>{b.whole[0].id});
}

// The backups whose files were read whole while `body` ran, each read
// against its list.
std::set<std::string> read_whole_during(const fs::path& backups, const std::function<void()>& body) {
  std::set<std::string> read;
  admin::set_whole_read_hook([&](const fs::path& file) {
    const fs::path rel = file.lexically_relative(backups);
    if (!rel.empty() && *rel.begin() != "..") read.insert(rel.begin()->string());
  });
  body();
  admin::set_whole_read_hook(nullptr);
  return read;
}

// Pruning reads backups whole only where one may go: where none is older
// than the last it would keep with a list of its own, it removes nothing and
// reads nothing whole; where one goes, each kept in its place is read whole.
TEST(WholeBackups, PruningReadsNoBackupWholeWhereNoneMayGo) {
  const struct {
    const char* label;
    int backups;
    bool newest_before_lists;  // the newest made before lists, the one older with its own list
    std::uint32_t keep;
    std::vector<std::size_t> removed, read;  // indexes of the backups, newest first
  } cases[] = {
      {"as many as it keeps", 3, false, 3, {}, {}},
      {"fewer than it keeps", 2, false, 5, {}, {}},
      {"a newer one made before lists beside the one it keeps", 2, true, 1, {}, {}},
      {"one older than those it keeps", 3, false, 2, {2}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BackedUp b(c.backups);
    ASSERT_EQ(b.whole.size(), static_cast<std::size_t>(c.backups));
    if (c.newest_before_lists) fs::remove(b.folder(b.whole[0].id) / admin::backup_manifest_file);
    ASSERT_EQ(host_core::list_backups(b.data).size(), b.whole.size());
    std::vector<std::string> removed;
    const auto read = read_whole_during(b.data / "backups", [&] { removed = host_core::prune_backups(b.data, c.keep); });
    std::vector<std::string> removed_ids;
    for (const std::size_t i : c.removed) removed_ids.push_back(b.whole[i].id);
    std::set<std::string> read_ids;
    for (const std::size_t i : c.read) read_ids.insert(b.whole[i].id);
    EXPECT_EQ(removed, removed_ids);
    EXPECT_EQ(read, read_ids);
  }
}

// A list is checked against its own digest, and every file a folder holds
// is in its list, an empty one too.
TEST(WholeBackups, AListIsWholeAndListsEveryFile) {
  BackedUp b;
  ASSERT_EQ(b.whole.size(), 2u);
  const std::string id = fmt::format("host-backup-{}", b.whole[0].at_ms + 1000);
  fs::copy(b.folder(b.whole[0].id), b.folder(id), fs::copy_options::recursive);
  support::list_as_whole(b.folder(id));
  // One digest of the list changed, the list's own digest left as it was.
  const fs::path file = b.folder(id) / admin::backup_manifest_file;
  std::string text = slurp(file);
  const auto line = text.find("\n", text.find("\nfor ") + 1) + 1;
  const auto digest = text.find(' ', line) + 1;
  text[digest] = text[digest] == '0' ? '1' : '0';
  std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
  {
    SCOPED_TRACE("a digest of the list changed");
    expect_no_whole_backup(b, id);
  }
  fs::remove_all(b.folder(id));

  // A folder holding an empty file: each backup of it lists it, and is whole.
  fs::create_directories(b.data / "voice");
  std::ofstream(b.data / "voice" / "empty.json").flush();
  ASSERT_TRUE(fs::exists(b.data / "voice" / "empty.json"));
  const auto host = host_core::backup_now(b.data, false);
  ASSERT_TRUE(host) << host.error();
  support::TestServer server({}, /*with_admin=*/true);
  std::ofstream(server.dir() / "data" / "voice-empty.txt").flush();
  ASSERT_TRUE(fs::exists(server.dir() / "data" / "voice-empty.txt"));
  const auto online = server.admin("POST", "/admin/backup");
  ASSERT_EQ(online.status, 200) << online.body;
  const std::string online_id = json::parse(online.body).value("id", "");
  const struct {
    const char* label;
    fs::path data;
    std::string id;
    fs::path empty;
  } made[] = {{"the host's backup", b.data, host->id, "voice/empty.json"},
              {"the online backup", server.dir() / "data", online_id, "voice-empty.txt"}};
  for (const auto& m : made) {
    SCOPED_TRACE(m.label);
    const fs::path folder = m.data / "backups" / m.id;
    EXPECT_EQ(fs::file_size(folder / m.empty), 0u);
    EXPECT_NE(slurp(folder / admin::backup_manifest_file).find(" " + m.empty.string() + "\n"), std::string::npos);
    const auto listed = ids_of(host_core::list_backups(m.data));
    EXPECT_TRUE(!listed.empty() && listed.front() == m.id) << "not listed";
  }
}

// The restore reads every file of the backup against its list before
// anything of the data folder moves: a change past the first bytes that a
// listing reads is refused with the folder as it was and no safety copy.
TEST(WholeBackups, ARestoreReadsTheWholeBackupBeforeAnythingMoves) {
  for (const char* store : {"messaging.db", "auth.db"}) {
    SCOPED_TRACE(store);
    BackedUp b;
    ASSERT_EQ(b.whole.size(), 2u);
    const fs::path file = b.folder(b.whole[0].id) / store;
    decay(file, fs::file_size(file) - 100);
    const auto listed = ids_of(host_core::list_backups(b.data));
    EXPECT_TRUE(!listed.empty() && listed.front() == b.whole[0].id) << "a listing reads the first bytes only";
    const auto before = data_of(b.data);
    const auto restored = host_core::restore_backup(b.data, b.whole[0].id, false);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().find(std::string(store) + " is not what it was made with"), std::string::npos)
        << restored.error();
    EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
    for (const auto& name : names_in(b.data / "backups"))
      EXPECT_FALSE(name.starts_with(admin::safety_copy_prefix)) << name;
    const auto cli = support::run_server_command(b.data, {"restore", b.folder(b.whole[0].id).string()});
    EXPECT_EQ(cli.code, 1) << cli.out;
    EXPECT_NE(cli.err.find(std::string(store) + " is not what it was made with"), std::string::npos) << cli.err;
    EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
  }
}

// What a store of a backup made before lists was found to be is kept only
// while the file is as it was: one rewritten with as many bytes is looked
// at again by the listing and the restore.
TEST(WholeBackups, AStoreRewrittenWithAsManyBytesIsCheckedAgain) {
  BackedUp b(3);
  ASSERT_EQ(b.whole.size(), 3u);
  for (const auto& w : b.whole) fs::remove(b.folder(w.id) / admin::backup_manifest_file);
  // Each found whole, by the listing's look and the pruning's reading.
  EXPECT_EQ(ids_of(host_core::list_backups(b.data)).size(), 3u);
  EXPECT_EQ(host_core::prune_backups(b.data, 3), std::vector<std::string>{});
  const fs::path store = b.folder(b.whole[0].id) / "messaging.db";
  const auto size = fs::file_size(store);
  {
    std::string bytes = slurp(store);
    for (std::size_t i = 4096; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 253);
    std::ofstream(store, std::ios::trunc | std::ios::binary) << bytes;
  }
  ASSERT_EQ(fs::file_size(store), size);
  EXPECT_EQ(ids_of(host_core::list_backups(b.data)), (std::vector<std::string>{b.whole[1].id, b.whole[2].id}));
  EXPECT_FALSE(host_core::restore_backup(b.data, b.whole[0].id, false));
  // None has a list of its own: pruning keeps them all.
  EXPECT_EQ(host_core::prune_backups(b.data, 1), std::vector<std::string>{});
}

// The write-ahead log of the database `db` (a copy of it made in `scratch`
// for its writes), its checkpoints off, holding `writes` transactions that
// each run `write`: the copy's file and its log, as they are while its
// writer still has it open, at `into` and beside it.
void with_log_of(const fs::path& db, const fs::path& scratch, const std::string& write, int writes,
                 const fs::path& into) {
  fs::create_directories(scratch);
  const fs::path copy = scratch / db.filename();
  fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
  auto conn = common::sqlite::Connection::open(copy);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(common::sqlite::use_write_ahead(*conn));
  ASSERT_TRUE(conn->exec("PRAGMA wal_autocheckpoint=0;"));
  for (int i = 0; i < writes; ++i) ASSERT_TRUE(conn->exec(fmt::format(fmt::runtime(write), i)));
  fs::copy_file(copy, into, fs::copy_options::overwrite_existing);
  fs::copy_file(copy.string() + "-wal", into.string() + "-wal", fs::copy_options::overwrite_existing);
}

// Another database's write-ahead log of as many bytes as the file `as_big`,
// its page size that of `pages_of`, at `at`.
void other_log_as_big(const fs::path& as_big, const fs::path& pages_of, const fs::path& scratch, const fs::path& at) {
  fs::create_directories(scratch);
  const fs::path other = scratch / "other.db";
  auto db = common::sqlite::Connection::open(other);
  ASSERT_TRUE(db);
  const auto page = e2e::sqlite_rows(pages_of, "PRAGMA page_size");
  ASSERT_EQ(page.size(), 1u);
  ASSERT_TRUE(db->exec("PRAGMA page_size=" + page[0] + ";"));
  ASSERT_TRUE(common::sqlite::use_write_ahead(*db));
  ASSERT_TRUE(db->exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE other(v TEXT);"));
  // One page written by each insert into a table of one page.
  const fs::path log = other.string() + "-wal";
  while (fs::file_size(log) < fs::file_size(as_big)) ASSERT_TRUE(db->exec("INSERT INTO other VALUES('x');"));
  ASSERT_EQ(fs::file_size(log), fs::file_size(as_big));
  fs::copy_file(log, at, fs::copy_options::overwrite_existing);
}

// What a store of a backup made before lists was found to be is kept only
// while its log is the one it was found with: a log put beside it, one put
// in its place of as many bytes and the same time, or a folder where its log
// goes, is looked at again by the listing and the restore.
TEST(WholeBackups, AStoresLogChangedSinceItWasFoundSoundIsCheckedAgain) {
  const struct {
    const char* label;
    bool with_own_log;  // the store with a log of its own writes when it is found sound
    std::function<void(const fs::path& store, const fs::path& scratch)> change;
    bool listed;  // a listing reads no log: it looks only at what holds one
  } cases[] = {
      {"another database's log put beside it", false,
       [](const fs::path& store, const fs::path& scratch) { another_log_beside(store, scratch); }, true},
      {"its log replaced by another database's of as many bytes and the same time", true,
       [](const fs::path& store, const fs::path& scratch) {
         const fs::path log = store.string() + "-wal";
         const fs::path other = scratch / "other-wal";
         other_log_as_big(log, store, scratch, other);
         struct stat st {};
         ASSERT_EQ(::stat(log.c_str(), &st), 0);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         fs::rename(other, log);
       },
       true},
      {"a folder in its log's place", false,
       [](const fs::path& store, const fs::path&) { fs::create_directory(store.string() + "-wal"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BackedUp b(2);
    ASSERT_EQ(b.whole.size(), 2u);
    for (const auto& w : b.whole) fs::remove(b.folder(w.id) / admin::backup_manifest_file);
    const fs::path store = b.folder(b.whole[0].id) / "messaging.db";
    if (c.with_own_log)
      with_log_of(store, b.dir / "own", "UPDATE messages SET body = 'w{}' WHERE id = (SELECT MIN(id) FROM messages);",
                  4, store);
    // Found sound by the listing's look and by a restore's reading.
    ASSERT_EQ(ids_of(host_core::list_backups(b.data)), (std::vector<std::string>{b.whole[0].id, b.whole[1].id}));
    const auto first = host_core::restore_backup(b.data, b.whole[0].id, false);
    ASSERT_TRUE(first) << first.error();
    c.change(store, b.dir / "scratch");
    if (HasFatalFailure()) return;
    std::vector<std::string> listed{b.whole[1].id};
    if (c.listed) listed.insert(listed.begin(), b.whole[0].id);
    EXPECT_EQ(ids_of(host_core::list_backups(b.data)), listed);
    const auto before = data_of(b.data);
    const auto refused = host_core::restore_backup(b.data, b.whole[0].id, false);
    ASSERT_FALSE(refused) << "restored";
    EXPECT_TRUE(refused.error().starts_with("Restore not started: ")) << refused.error();
    EXPECT_NE(refused.error().find(store.string()), std::string::npos) << refused.error();
    EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
  }
}

// The same file's bytes, other than they are from `from` on, written to a
// file beside it and renamed over it: another file at the same path, of the
// same size and modification time.
void replaced_from(const fs::path& file, std::size_t from) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  std::string bytes = slurp(file);
  ASSERT_LT(from, bytes.size());
  for (std::size_t i = from; i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
  const fs::path other = file.string() + ".other";
  std::ofstream(other, std::ios::binary) << bytes;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, file);
}

// What a listing, a pruning or a restore found a listed file to be is kept
// only while the file is the one it read: another put in its place, of the
// same size and time, is read again, a store or the audit log. With other
// first bytes the listing passes its backup over; with the same first bytes,
// other bytes past them, the listing (which reads the first bytes) still
// counts it, the pruning does not keep it in a whole one's place, and no
// restore takes it.
TEST(WholeBackups, AListedFileReplacedByAnotherIsReadAgain) {
  const struct {
    const char* file;
    std::size_t from;
  } cases[] = {{"messaging.db", 0}, {"messaging.db", 4096}, {"admin-audit.jsonl", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, other bytes from byte {} on", c.file, c.from));
    BackedUp b(3);
    ASSERT_EQ(b.whole.size(), 3u);
    // Each file of the newest found as it was made, by the listing's look and
    // a restore's reading.
    EXPECT_EQ(ids_of(host_core::list_backups(b.data)).size(), 3u);
    const auto first = host_core::restore_backup(b.data, b.whole[0].id, false);
    ASSERT_TRUE(first) << first.error();
    replaced_from(b.folder(b.whole[0].id) / c.file, c.from);
    if (c.from == 0) {
      EXPECT_EQ(ids_of(host_core::list_backups(b.data)), (std::vector<std::string>{b.whole[1].id, b.whole[2].id}));
    } else {
      EXPECT_EQ(ids_of(host_core::list_backups(b.data)).size(), 3u) << "a listing reads the first bytes only";
    }
    EXPECT_EQ(host_core::prune_backups(b.data, 1), std::vector<std::string>{b.whole[2].id});
    const auto restored = host_core::restore_backup(b.data, b.whole[0].id, false);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().find(std::string(c.file) + " is not what it was made with"), std::string::npos)
        << restored.error();
  }
}

// A listing of backups made before lists only looks at each store (its
// header and migration record): with every check of a store read whole held
// up, the listing and the summary still answer, so no other command of the
// host waits behind them. The restore reads them whole.
TEST(WholeBackups, AListingNeverWaitsOnAStoreReadWhole) {
  BackedUp b(3);
  ASSERT_EQ(b.whole.size(), 3u);
  for (const auto& w : b.whole) fs::remove(b.folder(w.id) / admin::backup_manifest_file);
  std::mutex mu;
  std::condition_variable opened_cv;
  bool opened = false;
  std::atomic<int> full_checks{0};
  admin::set_full_check_hook([&](const fs::path&) {
    ++full_checks;
    std::unique_lock lock(mu);
    opened_cv.wait(lock, [&] { return opened; });
  });
  const auto open_gate = [&] {
    std::lock_guard lock(mu);
    opened = true;
    opened_cv.notify_all();
  };
  std::vector<std::string> listed;
  std::size_t summed = 0;
  auto listing = std::async(std::launch::async, [&] {
    listed = ids_of(host_core::list_backups(b.data));
    summed = host_core::backups_summary(b.data).backups.size();
  });
  // Bounded so that a listing held up fails here rather than hanging.
  const bool answered = listing.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  open_gate();
  listing.wait();
  EXPECT_TRUE(answered) << "the listing waited on a store read whole";
  EXPECT_EQ(full_checks.load(), 0);
  EXPECT_EQ(listed, (std::vector<std::string>{b.whole[0].id, b.whole[1].id, b.whole[2].id}));
  EXPECT_EQ(summed, 3u);
  const auto restored = host_core::restore_backup(b.data, b.whole[1].id, false);
  EXPECT_TRUE(restored) << restored.error();
  EXPECT_GT(full_checks.load(), 0) << "a backup was restored that was never read whole";
  admin::set_full_check_hook(nullptr);
}

// Backups of the served folder, newest first, each holding a first message
// of its own ("v0" the oldest's), so that what a restore put back shows
// which backup it came from.
struct EditedBackups : BackedUp {
  explicit EditedBackups(int backups) : BackedUp(0) {
    for (int i = 0; i < backups; ++i) {
      edit_first_message(fmt::format("v{}", i));
      const auto made = host_core::backup_now(data, false);
      EXPECT_TRUE(made) << made.error();
      if (made) whole.insert(whole.begin(), *made);
    }
  }
  void edit_first_message(const std::string& body) const {
    auto db = e2e::open_server_file(data / "messaging.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(fmt::format("UPDATE messages SET body = '{}' WHERE id = (SELECT MIN(id) FROM messages);", body)));
  }
  // The first message and how many there are, as the data folder holds them.
  std::vector<std::string> messages() const {
    auto rows = e2e::sqlite_rows(data / "messaging.db", "SELECT body FROM messages ORDER BY id LIMIT 1");
    const auto count = e2e::sqlite_rows(data / "messaging.db", "SELECT COUNT(*) FROM messages");
    rows.insert(rows.end(), count.begin(), count.end());
    return rows;
  }
};

// Pruning counts only backups whose own list reads whole: one without a
// list of its own (made before lists, with a list of the first form, or
// renamed by hand), damaged or not, is never kept in the place of one that
// has one, nor removed while fewer of those than pruning keeps are newer.
// Whatever the listing shows as whole, the restore takes.
TEST(WholeBackups, PruningNeverKeepsABackupWithoutAListOfItsOwnInPlaceOfOne) {
  enum class Then { restores, not_listed, refused_by_restore, unknown };
  const struct {
    const char* label;
    bool renamed;  // a copy of the newest under a newer name, its list naming the newest
    std::function<void(const fs::path& newest, const fs::path& oldest, const fs::path& scratch)> change;
    Then then;
  } cases[] = {
      {"made before lists", false, [](const fs::path&, const fs::path&, const fs::path&) {}, Then::restores},
      {"made before lists, the oldest's chat store in it", false,
       [](const fs::path& n, const fs::path& o, const fs::path&) {
         fs::copy_file(o / "messaging.db", n / "messaging.db", fs::copy_options::overwrite_existing);
       },
       Then::restores},
      {"a first-form list, messaging.db removed", false,
       [](const fs::path& n, const fs::path&, const fs::path&) { fs::remove(n / "messaging.db"); }, Then::not_listed},
      {"a first-form list, admin-audit.jsonl removed", false,
       [](const fs::path& n, const fs::path&, const fs::path&) { ASSERT_TRUE(fs::remove(n / "admin-audit.jsonl")); },
       Then::not_listed},
      // Its size and first bytes as they were: only a read of it whole tells.
      {"a first-form list, the oldest's chat store in it", false,
       [](const fs::path& n, const fs::path& o, const fs::path&) {
         fs::copy_file(o / "messaging.db", n / "messaging.db", fs::copy_options::overwrite_existing);
       },
       Then::refused_by_restore},
      {"a first-form list, another database's log beside a store", false,
       [](const fs::path& n, const fs::path&, const fs::path& scratch) { another_log_beside(n / "auth.db", scratch); },
       Then::not_listed},
      {"a first-form list, a byte changed past the first 4 KiB", false,
       [](const fs::path& n, const fs::path&, const fs::path&) {
         decay(n / "messaging.db", fs::file_size(n / "messaging.db") - 100);
       },
       Then::refused_by_restore},
      {"renamed by hand, a byte changed past the first 4 KiB", true,
       [](const fs::path& n, const fs::path&, const fs::path&) {
         decay(n / "messaging.db", fs::file_size(n / "messaging.db") - 100);
       },
       Then::unknown},
      {"renamed by hand, without its chat store", true,
       [](const fs::path& n, const fs::path&, const fs::path&) { fs::remove(n / "messaging.db"); }, Then::restores},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EditedBackups b(3);
    ASSERT_EQ(b.whole.size(), 3u);
    fs::path newest = b.folder(b.whole[0].id);
    // The newest backup with a list of its own that stays whole.
    std::size_t sound = 1;
    if (c.renamed) {
      const fs::path copy = b.folder(fmt::format("host-backup-{}", b.whole[0].at_ms + 1000));
      fs::copy(newest, copy, fs::copy_options::recursive);
      newest = copy;
      sound = 0;
    } else if (std::string_view(c.label).starts_with("made before lists")) {
      fs::remove(newest / admin::backup_manifest_file);
    } else {
      to_first_form(newest);
    }
    c.change(newest, b.folder(b.whole[2].id), b.dir / "scratch");
    const std::string changed = newest.filename().string();
    const auto listed = ids_of(host_core::list_backups(b.data));
    EXPECT_EQ(std::find(listed.begin(), listed.end(), changed) != listed.end(), c.then != Then::not_listed);

    std::vector<std::string> older;
    for (std::size_t i = sound + 1; i < b.whole.size(); ++i) older.push_back(b.whole[i].id);
    EXPECT_EQ(host_core::prune_backups(b.data, 1), older);
    EXPECT_TRUE(fs::exists(b.folder(b.whole[sound].id))) << "the newest backup with its own list was removed";
    EXPECT_TRUE(fs::exists(newest)) << "a backup newer than every one kept was removed";

    if (c.then == Then::refused_by_restore) {
      const auto before = data_of(b.data);
      const auto refused = host_core::restore_backup(b.data, changed, false);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().find("messaging.db is not what it was made with"), std::string::npos)
          << refused.error();
      EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
      const auto cli = support::run_server_command(b.data, {"restore", newest.string()});
      EXPECT_EQ(cli.code, 1) << cli.out;
      EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
    }
    // Each backup the listing now shows restores (but one whose bytes no
    // list holds, as far as its stores' checks reach).
    for (const std::string& id : ids_of(host_core::list_backups(b.data))) {
      SCOPED_TRACE("restored: " + id);
      EXPECT_FALSE(id == changed && c.then == Then::refused_by_restore) << "listed once a read of it whole refused it";
      if (id == changed && c.then != Then::restores) continue;
      const auto restored = host_core::restore_backup(b.data, id, false);
      ASSERT_TRUE(restored) << restored.error();
      if (id == b.whole[sound].id)
        EXPECT_EQ(b.messages(), (std::vector<std::string>{fmt::format("v{}", 2 - sound), "10"}));
    }
  }
}

// A backup whose identity key the server's start would refuse, held to no
// list or to one that holds it (its list written over it), is no whole
// backup: not listed, not kept, not restored, and the folder keeps its key.
TEST(WholeBackups, AKeyTheServerRefusesMakesNoWholeBackup) {
  enum class Form { made_before_lists, first_form, own_list };
  const struct {
    const char* label;
    Form form;
    std::string key;
  } cases[] = {
      {"made before lists, not a key", Form::made_before_lists, "not a key"},
      {"made before lists, an empty key", Form::made_before_lists, ""},
      {"a first-form list, not a key", Form::first_form, "not a key"},
      {"its own list, an empty key", Form::own_list, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BackedUp b;
    ASSERT_EQ(b.whole.size(), 2u);
    const fs::path bad = b.folder(b.whole[0].id);
    std::ofstream(bad / admin::server_files[0], std::ios::trunc | std::ios::binary) << c.key;
    if (c.form == Form::made_before_lists) {
      fs::remove(bad / admin::backup_manifest_file);
    } else {
      support::list_as_whole(bad);
      if (c.form == Form::first_form) to_first_form(bad);
    }
    EXPECT_EQ(ids_of(host_core::list_backups(b.data)), std::vector<std::string>{b.whole[1].id});
    EXPECT_EQ(host_core::prune_backups(b.data, 1), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(b.folder(b.whole[1].id)));
    const auto before = data_of(b.data);
    const auto refused = host_core::restore_backup(b.data, b.whole[0].id, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is not a whole backup: its identity.key is no key the server starts with"),
              std::string::npos)
        << refused.error();
    EXPECT_TRUE(data_of(b.data) == before) << "the data folder changed";
    for (const auto& name : names_in(b.data / "backups"))
      EXPECT_FALSE(name.starts_with(admin::safety_copy_prefix)) << name;
    // The folder's own key kept: its server starts on it.
    if (&c == &cases[0]) {
      const support::Restarted server(b.data);
      EXPECT_NE(server.process->out().find("listening on"), std::string::npos) << server.process->err();
    }
  }
}

}  // namespace whole_e2e
