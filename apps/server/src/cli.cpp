#include "cli.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "admin/backup.hpp"
#include "auth/db.hpp"
#include "catalog/provider_secrets.hpp"
#include "common/fs.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "config.hpp"
#include "data_lock.hpp"
#include "messaging/store.hpp"
#include "migrate/migrate.hpp"

namespace server {

namespace fs = std::filesystem;

const char* const kUsage =
    "usage:\n"
    "  quorvane-server              run the server (default)\n"
    "  quorvane-server backup       snapshot auth.db + messaging.db into <data>/backups/<ts>/\n"
    "  quorvane-server export <f>   write workspace data (channels, messages, reads) to a JSON file\n"
    "  quorvane-server import <f>   load workspace data from a JSON file\n"
    "  quorvane-server restore <d> copy auth.db + messaging.db back from a backup dir\n"
    "  quorvane-server provider-secret set <provider> [clientVersion]   read the API token from STDIN (one line) and store it under <data>/secrets/\n"
    "  quorvane-server provider-secret clear <provider>                 remove the stored token\n"
    "  quorvane-server provider-secret status <provider>                show whether a token is configured (never the token)\n"
;

namespace {

// The two databases that backup and restore copy, in that order, with what
// a file must carry to be put in place as one of them: the store's migration
// record and the tables of its first step.
struct StoreMarks {
  std::string_view name;
  std::span<const migrate::Migration> (*migrations)();
  std::array<std::string_view, 2> tables;
};

constexpr StoreMarks kStoreMarks[] = {
    {"auth.db", &auth::auth_migrations, {"accounts", "sessions"}},
    {"messaging.db", &messaging::migrations, {"channels", "messages"}},
};

void err_line(const std::string& s) { std::cerr << s << '\n'; }
void out_line(const std::string& s) { std::cout << s << '\n'; }

// Copies a live database with the library's online backup, so a concurrent
// writer cannot leave a torn copy.
std::expected<void, std::string> backup_database(const fs::path& source, const fs::path& target) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto finish = [&](std::expected<void, std::string> r) {
    sqlite3_close_v2(src);
    sqlite3_close_v2(dst);
    return r;
  };
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return finish(std::unexpected(std::string(sqlite3_errmsg(src))));
  sqlite3_busy_timeout(src, 3000);
  if (sqlite3_open_v2(target.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return finish(std::unexpected(std::string(sqlite3_errmsg(dst))));
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) return finish(std::unexpected(std::string(sqlite3_errmsg(dst))));
  int rc;
  do {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    std::string msg = sqlite3_errmsg(dst);
    if (msg == "not an error") msg = sqlite3_errstr(rc);
    return finish(std::unexpected(msg));
  }
  return finish({});
}

// The second the backup is named after. Test seam: a fixed second, so that
// backups of one second can be made on cue.
std::uint64_t backup_second() {
  if (auto text = common::env_var("QUORVANE_TEST_BACKUP_SECONDS")) {
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
    if (ec == std::errc() && end == text->data() + text->size()) return secs;
  }
  return common::now_unix_ms() / 1000;
}

// The copies are made in a hidden folder of their own and published whole
// under the first free "<unix seconds>" name from the start's second on, so
// backups of the same second, from any process, never share a folder and a
// failed one leaves nothing that looks like a backup.
int cmd_backup(const fs::path& data) {
  const std::uint64_t secs = backup_second();
  const fs::path backups = data / "backups";
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) {
    err_line("could not create backup dir: " + ec.message());
    return 1;
  }
  std::vector<std::string> sources;
  for (const StoreMarks& store : kStoreMarks)
    if (fs::exists(data / store.name, ec)) sources.emplace_back(store.name);
  // Locked for the whole backup, so that no other backup's sweep takes it.
  auto work = admin::make_work_folder(backups, admin::cli_work_stem);
  if (!work) {
    err_line("could not create backup dir: " + work.error());
    return 1;
  }
  auto discard = [&] { fs::remove_all(work->path, ec); };
  bool failed = false;
  for (const std::string& name : sources) {
    if (auto r = backup_database(data / name, work->path / name); !r) {
      err_line("backup " + name + " failed: " + r.error());
      failed = true;
    }
    common::read_hook("backup");
  }
  if (failed) {
    discard();
    return 1;
  }
  const auto published = admin::publish_folder(work->path, backups, secs, [](std::uint64_t n) { return std::to_string(n); });
  if (!published) {
    discard();
    err_line("could not publish backup: " + published.error());
    return 1;
  }
  out_line("backup written to " + (backups / std::to_string(*published)).string());
  return 0;
}

std::uint32_t be_bytes(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A copy cut short (a torn backup) lacks pages that its header still counts.
// An empty file is an empty database: the store's marks refuse it.
std::expected<void, std::string> check_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  unsigned char header[100] = {};
  const bool stated = ::fstat(fd, &st) == 0;
  const int err = stated ? 0 : errno;
  const ssize_t n = stated ? ::pread(fd, header, sizeof header, 0) : -1;
  const int read_err = errno;
  ::close(fd);
  if (!stated) return std::unexpected(std::string(std::strerror(err)));
  if (n < 0) return std::unexpected(std::string(std::strerror(read_err)));
  if (st.st_size == 0) return {};
  static constexpr char kMagic[] = "SQLite format 3";  // with its closing zero byte
  if (n < static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return std::unexpected(std::string("file is not a database"));
  const std::uint32_t raw_page = be_bytes(header + 16, 2);
  const std::uint64_t page_size = raw_page == 1 ? 65536 : raw_page;
  const std::uint64_t pages = be_bytes(header + 28, 4);
  // The page count is kept only while the change counter matches the
  // version it was written with.
  const bool counted = be_bytes(header + 24, 4) == be_bytes(header + 92, 4);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (counted && size < page_size * pages)
    return std::unexpected(fmt::format("truncated: {} of {} bytes", size, page_size * pages));
  return {};
}

// Whether the file is a whole, sound database of the store: read without a
// lock and without a journal or log made or read beside it, so that
// checking writes nothing anywhere.
std::expected<void, std::string> check_store_file(const fs::path& file, const StoreMarks& store) {
  if (auto whole = check_whole(file); !whole) return whole;
  auto db = common::sqlite::open_unchanging(file);
  if (!db) return std::unexpected(db.error().message);
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return std::unexpected(check.error().message);
  auto row = check->step();
  if (!row) return std::unexpected(row.error().message);
  std::string verdict = *row == common::sqlite::Step::row ? check->column_text(0) : "no answer";
  if (verdict != "ok") {
    // Its first finding, on the one line that a failure gets.
    for (char& ch : verdict)
      if (ch == '\n' || ch == '\r') ch = ' ';
    return std::unexpected("integrity check: " + verdict);
  }
  const std::string not_ours = "not a copy of " + std::string(store.name) + ": ";
  if (auto record = migrate::check_record(*db, store.migrations()); !record)
    return std::unexpected(not_ours + record.error());
  for (const std::string_view table : store.tables) {
    auto st = db->prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    if (!st) return std::unexpected(st.error().message);
    if (auto bound = st->bind_text(1, table); !bound) return std::unexpected(bound.error().message);
    auto found = st->step();
    if (!found) return std::unexpected(found.error().message);
    if (*found != common::sqlite::Step::row) return std::unexpected(not_ours + "no table " + std::string(table));
  }
  return {};
}

// A copy of `source` beside `target`, not yet in its place: dropped, it goes.
std::expected<common::AtomicFile, std::string> stage_copy(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto file = common::AtomicFile::create(target);
  if (!file) {
    ::close(in);
    return std::unexpected(file.error());
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(in);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    if (auto appended = file->append(std::string_view(buf.data(), static_cast<std::size_t>(n))); !appended) {
      ::close(in);
      return std::unexpected(appended.error());
    }
  }
  ::close(in);
  return std::move(*file);
}

// Every file is copied beside its target and checked there, so what is
// checked is what goes in place, and nothing is replaced unless all of them
// are sound. Journal companions of an old file, which would otherwise be
// replayed into the restored one, go just before it is replaced.
int cmd_restore(const fs::path& data, const std::vector<std::string>& args) {
  if (args.empty()) {
    err_line("usage: quorvane-server restore <backup-dir>");
    return 2;
  }
  const fs::path dir = args[0];
  std::vector<const StoreMarks*> found;
  for (const StoreMarks& store : kStoreMarks) {
    std::error_code ec;
    if (fs::exists(dir / store.name, ec)) found.push_back(&store);
  }
  if (found.empty()) {
    err_line("no auth.db/messaging.db found in " + args[0]);
    return 1;
  }
  // A running server would keep writing the files it has open.
  auto lock = lock_data_folder(data, "restore");
  if (!lock) {
    err_line(lock.error());
    return 1;
  }
  const auto refused = [](std::string_view name, const std::string& why) {
    err_line("restore " + std::string(name) + " failed: " + why);
  };
  std::vector<std::pair<const StoreMarks*, common::AtomicFile>> staged;
  bool failed = false;
  for (const StoreMarks* store : found) {
    auto copy = stage_copy(dir / store->name, data / store->name);
    if (!copy) {
      refused(store->name, copy.error());
      failed = true;
    } else if (auto sound = check_store_file(copy->staged_path(), *store); !sound) {
      refused(store->name, sound.error());
      failed = true;
    } else {
      staged.emplace_back(store, std::move(*copy));
    }
  }
  if (failed) return 1;
  int restored = 0;
  for (auto& [store, copy] : staged) {
    const fs::path target = data / store->name;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::path companion = target;
      companion += suffix;
      std::error_code ec;
      fs::remove(companion, ec);
    }
    if (auto placed = copy.commit(); !placed) {
      refused(store->name, placed.error());
      failed = true;
    } else {
      ++restored;
    }
  }
  if (failed) return 1;
  out_line("restored " + std::to_string(restored) + " database(s) from " + args[0] + " (restart the server)");
  return 0;
}

int cmd_export(const fs::path& data, const std::vector<std::string>& args) {
  if (args.empty()) {
    err_line("usage: quorvane-server export <file>");
    return 2;
  }
  // A store that cannot be read fails the export; it never yields an empty
  // workspace in place of the real one. The document is written as it is
  // read, so a large store is never held whole; the file appears only once
  // it is complete.
  auto file = common::AtomicFile::create(args[0]);
  if (!file) {
    err_line("write failed: " + file.error());
    return 1;
  }
  std::string write_error;
  auto exported = messaging::write_workspace(data / "store", [&](std::string_view part) {
    auto appended = file->append(part);
    if (!appended) write_error = appended.error();
    return appended.has_value();
  });
  if (!write_error.empty()) {
    err_line("write failed: " + write_error);
    return 1;
  }
  if (!exported) {
    err_line("export failed: " + (exported.error().detail.empty() ? exported.error().message : exported.error().detail));
    return 1;
  }
  if (auto written = file->commit(); !written) {
    err_line("write failed: " + written.error());
    return 1;
  }
  out_line("exported workspace data to " + args[0]);
  return 0;
}

int cmd_import(const fs::path& data, const std::vector<std::string>& args) {
  if (args.empty()) {
    err_line("usage: quorvane-server import <file>");
    return 2;
  }
  auto text = common::read_file(args[0]);
  if (!text) {
    err_line("read failed: " + text.error().message);
    return 1;
  }
  auto lock = lock_data_folder(data, "import");
  if (!lock) {
    err_line(lock.error());
    return 1;
  }
  // One transaction: all of the document or nothing.
  if (auto imported = messaging::import_workspace(data / "store", *text); !imported) {
    err_line("import failed: " + (imported.error().detail.empty() ? imported.error().message
                                                                   : imported.error().detail));
    return 1;
  }
  out_line("imported workspace data from " + args[0]);
  return 0;
}

int cmd_provider_secret(const fs::path& data, const std::vector<std::string>& args) {
  if (args.size() < 2) {
    err_line("usage: quorvane-server provider-secret <set|clear|status> <provider> [clientVersion]");
    return 2;
  }
  const std::string& action = args[0];
  const std::string& provider = args[1];
  const fs::path secrets = data / "secrets";
  std::expected<provider_secrets::ProviderSecretStatus, std::string> result;
  if (action == "set") {
    std::string line;
    if (!std::getline(std::cin, line) || common::trim_ws(line).empty()) {
      err_line("provider-secret set: read the token from stdin, e.g.  type token.txt | quorvane-server "
               "provider-secret set uex");
      return 2;
    }
    result = provider_secrets::set_provider_secret(secrets, provider, line, args.size() > 2 ? args[2] : "",
                                                   common::now_rfc3339());
  } else if (action == "clear") {
    result = provider_secrets::clear_provider_secret(secrets, provider);
  } else if (action == "status") {
    result = provider_secrets::provider_secret_status(secrets, provider);
  } else {
    result = std::unexpected("unknown provider-secret action: " + action);
  }
  if (!result) {
    err_line("provider-secret failed: " + result.error());
    return 1;
  }
  out_line(provider_secrets::write_status_text(*result));
  return 0;
}

}  // namespace

int run_cli(const std::string& command, const std::vector<std::string>& args) {
  const fs::path data = data_dir();
  if (command == "-h" || command == "help" || command == "--help") {
    std::cerr << kUsage;
    return 0;
  }
  if (command == "export") return cmd_export(data, args);
  if (command == "import") return cmd_import(data, args);
  if (command == "backup") return cmd_backup(data);
  if (command == "restore") return cmd_restore(data, args);
  if (command == "provider-secret") return cmd_provider_secret(data, args);
  std::cerr << "unknown command: " << command << '\n' << kUsage;
  return 2;
}

}  // namespace server
