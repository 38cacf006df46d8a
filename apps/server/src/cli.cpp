#include "cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <fmt/core.h>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "admin/restore.hpp"
#include "admin/restore_mark.hpp"
#include "admin/root_writes.hpp"
#include "admin/whole_backup.hpp"
#include "catalog/provider_secrets.hpp"
#include "common/fs.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "config.hpp"
#include "data_lock.hpp"
#include "messaging/store.hpp"
#include "platform/file_protection.hpp"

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
// a file must carry to be put in place as one of them.
const std::array<admin::StoreKind, 2> kStores = {*admin::store_kind_named(admin::core_stores[0]),
                                                 *admin::store_kind_named(admin::core_stores[1])};

// Lines name paths, which need not be UTF-8: shown as text.
void err_line(const std::string& s) { std::cerr << common::lossy_utf8(s) << '\n'; }
void out_line(const std::string& s) { std::cout << common::lossy_utf8(s) << '\n'; }

constexpr std::string_view kJobs[] = {"export", "import", "backup", "restore", "provider-secret"};

bool is_job(std::string_view command) { return std::ranges::find(kJobs, command) != std::end(kJobs); }

// Why SQLite could not open `path`, naming it: the system's reason where
// its own open of the file fails too ("<path>: Permission denied"), which
// SQLite words only as "unable to open database file"; else SQLite's.
std::string unopened(const fs::path& path, sqlite3* db) {
  const auto fd = common::open_plain_file(path, O_RDONLY);
  if (!fd) return fd.error().message;
  ::close(*fd);
  return fmt::format("{}: {}", common::shown(path), sqlite3_errmsg(db));
}

// Copies a live database with the library's online backup, so a concurrent
// writer cannot leave a torn copy. The error names the file it is about.
std::expected<void, std::string> backup_database(const fs::path& source, const fs::path& target) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  // The copy's own path goes with a failed backup: told as its source.
  const auto copy_refused = [&](sqlite3* db) {
    return fmt::format("{} could not be copied: {}", common::shown(source), sqlite3_errmsg(db));
  };
  auto finish = [&](std::expected<void, std::string> r) {
    sqlite3_close_v2(src);
    sqlite3_close_v2(dst);
    return r;
  };
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return finish(std::unexpected(unopened(source, src)));
  sqlite3_busy_timeout(src, 3000);
  // A call on the copy that failed is said as the copy's, with the system's
  // reason: the library's words would name the store it copies, which is sound.
  const admin::CopyCalls calls(target);
  const auto at_copy = [&] {
    return fmt::format("{} could not be copied: {}: {}", common::shown(source), common::shown(target),
                       std::strerror(calls.failed()));
  };
  if (sqlite3_open_v2(calls.uri().c_str(), &dst,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK)
    return finish(std::unexpected(calls.failed() != 0 ? at_copy() : copy_refused(dst)));
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) return finish(std::unexpected(copy_refused(dst)));
  int rc;
  do {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE && calls.failed() != 0) return finish(std::unexpected(at_copy()));
  if (rc != SQLITE_DONE) {
    std::string msg = sqlite3_errmsg(dst);
    if (msg == "not an error") msg = sqlite3_errstr(rc);
    // A source that is no database, or that cannot be read, fails here too.
    if (msg == "unable to open database file") return finish(std::unexpected(unopened(source, src)));
    return finish(std::unexpected(fmt::format("{} could not be copied: {}", common::shown(source), msg)));
  }
  return finish({});
}

// Why `command` refuses `data`, when a restore of the whole folder (the
// host's) did not finish there: the folder is partly restored, neither the
// data from before nor the backup. A mark that cannot be read says as much,
// and where the data from before is, by the safety copies that are there.
std::optional<std::string> refused_as_marked(std::string_view command, const fs::path& data) {
  const auto mark = admin::read_restore_mark(data);
  if (!mark)
    return fmt::format("{} refused: a restore into {} did not finish and its mark cannot be read ({}), so the folder "
                       "may be partly restored. {}",
                       command, common::shown(data), mark.error(), admin::safety_copies_there(data));
  if (!*mark) return std::nullopt;
  const fs::path backups = data / "backups";
  if (const auto away = admin::marked_backups_unreachable(data, **mark))
    return fmt::format("{} refused: {}: the restore of backup {} into {} did not finish, so the folder is partly "
                       "restored. {}{}",
                       command, common::shown(data / admin::restore_mark_file), common::shown(backups / (*mark)->backup),
                       common::shown(data), away->text,
                       away->restore_again ? ", or start the server from the host, which finishes it first." : ".");
  const auto unread = admin::marked_backup_unread(data, **mark);
  return fmt::format("{} refused: {}: the restore of backup {} into {} did not finish, so the folder is partly "
                     "restored. {} restore {} again in the host's Backups screen, or start the server from the host, "
                     "which finishes it first.",
                     command, common::shown(data / admin::restore_mark_file), common::shown(backups / (*mark)->backup),
                     common::shown(data), unread.value_or("To finish it,"), common::one_line((*mark)->backup));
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

// Who is to hold the folder while the stores are copied: this backup, or a
// server that serves the folder (its holding, to see that it stays the
// same), or the refusal to print.
struct BackupHold {
  platform::FileLock own;
  std::optional<platform::LockHolder> server;
};

std::expected<BackupHold, std::string> hold_for_backup(const fs::path& data) {
  const fs::path path = data / data_lock_file;
  // A holder may let go between the refusal and the look at it: a few turns.
  for (int turn = 0; turn < 3; ++turn) {
    auto own = platform::lock_file_naming_holder(path, admin::holder_cli_backup, platform::OnStop::empty_line);
    if (own) return BackupHold{std::move(*own), std::nullopt};
    if (own.error().kind == platform::LockError::Kind::open)
      return std::unexpected(
          fmt::format("backup failed: could not lock the data folder {} ({}): {}", common::shown(data),
                      common::shown(path),
                      own.error().text));
    const auto holder = platform::lock_holder(path);
    if (!holder)
      return std::unexpected(fmt::format("backup failed: could not read the lock of {} ({}): {}", common::shown(data),
                                         common::shown(path), holder.error()));
    if (!*holder) continue;
    // Only a server's stores stay whole while they are read beside it; a
    // restore, an import or another backup of the folder is waited out. The
    // holder is a server only when its own line says so: a line that a
    // killed server left says nothing of whoever holds the lock now.
    const platform::LockHolder& held = **holder;
    if (held.named && held.kind == admin::holder_server) return BackupHold{{}, held};
    const auto pid = held.pid > 0 ? std::optional<std::int64_t>(held.pid) : std::nullopt;
    if (held.named && held.kind.empty())
      return std::unexpected(fmt::format(
          "backup refused: data folder {} is in use by {}; nothing was backed up. If it is a server, restart it with "
          "this build and back up again: a backup runs beside a server of this build.",
          common::shown(data), holder_of(held.kind, pid, held.named)));
    return std::unexpected(fmt::format("backup refused: data folder {} is in use by {}; nothing was backed up. Back "
                                       "up again once that has ended.",
                                       common::shown(data), holder_of(held.kind, pid, held.named)));
  }
  return std::unexpected(fmt::format(
      "backup refused: data folder {} is in use by another program; nothing was backed up. Back up again once that "
      "has ended.",
      common::shown(data)));
}

}  // namespace

// The copies are made in a hidden folder of their own and published whole
// under the first free "<unix seconds>" name from the start's second on, so
// backups of the same second, from any process, never share a folder and a
// failed one leaves nothing that looks like a backup.
//
// The folder's lock is held throughout, so that nothing changes the folder
// between the copies of its stores; only beside a server that holds it are
// the stores copied without it, through SQLite, and that server must still
// hold it once they are copied. A partly restored folder is no data to
// keep: refused before anything is copied, and again once the copies are
// made.
int backup_command(const fs::path& data, std::uint64_t secs, admin::TreeOps& ops) {
  if (auto made = platform::create_private_dirs(data); !made) {
    err_line("backup failed: could not create the data folder " + common::shown(data) + ": " + made.error() +
             "; nothing was backed up");
    return 1;
  }
  // What holds the folder first: a mark beside a restore under way is its
  // own, not one a restore left.
  const auto hold = hold_for_backup(data);
  if (!hold) {
    err_line(hold.error());
    return 1;
  }
  if (const auto refused = refused_as_marked("backup", data)) {
    err_line(*refused);
    return 1;
  }
  // Where a link in its place leads, taken once the folder is held.
  const auto folder = admin::backups_folder(data, /*make=*/true, ops);
  if (!folder) {
    err_line("backup failed: " + folder.error() + "; nothing was backed up");
    return 1;
  }
  const fs::path& backups = *folder;
  std::error_code ec;
  // A store is what is in its place, a link to nothing included; one that
  // is no file, or whose log is none, is refused, never passed over. So is
  // one whose logs the library would have to make to read it, in a folder
  // where they cannot be made, as the start and the import refuse it.
  std::vector<std::string> sources;
  for (const admin::StoreKind& store : kStores) {
    const fs::path path = data / store.name;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) continue;
    if (auto odd = common::store_not_openable(path, "back up again").or_else([&] {
          return common::store_logs_not_makeable(path, "back up again");
        })) {
      err_line(fmt::format("backup {} failed: {}; nothing was backed up", store.name, *odd));
      return 1;
    }
    sources.emplace_back(store.name);
  }
  // Locked for the whole backup, so that no other backup's sweep takes it.
  auto work = admin::make_work_folder(backups, admin::cli_work_stem, ops);
  if (!work) {
    err_line("backup failed: " + work.error() + "; nothing was backed up");
    return 1;
  }
  auto discard = [&] { (void)ops.remove_tree(work->path); };
  for (const std::string& name : sources) {
    if (auto r = backup_database(data / name, work->path / name); !r) {
      discard();
      err_line(fmt::format("backup {} failed: {}; nothing was backed up", name, r.error()));
      return 1;
    }
    common::read_hook("backup");
  }
  // Each copy checked as the restore checks it: a damaged store is never
  // written as a backup.
  if (auto settled = admin::settle_stores(work->path, data); !settled) {
    discard();
    err_line("backup failed: " + settled.error() + "; nothing was backed up");
    return 1;
  }
  // The same holding: its process, its word and its token (a server started
  // again with the same id has another token).
  if (hold->server) {
    const auto now = platform::lock_holder(data / data_lock_file);
    if (!now || !*now || **now != *hold->server) {
      discard();
      err_line(fmt::format("backup refused: the server (pid {}) that served {} when the backup began no longer does, "
                           "so its stores may be of two states; nothing was published. Back up again.",
                           hold->server->pid, common::shown(data)));
      return 1;
    }
  }
  if (const auto refused = refused_as_marked("backup", data)) {
    discard();
    err_line(*refused);
    return 1;
  }
  const auto published =
      admin::publish_backup(work->path, backups, secs, [](std::uint64_t n) { return std::to_string(n); }, ops);
  if (!published) {
    discard();
    switch (published.error().at) {
      case admin::PublishFailed::At::listed:
        err_line("backup failed: " + published.error().text + "; nothing was backed up");
        break;
      case admin::PublishFailed::At::flushed:
        err_line("backup failed: the copies could not be flushed to disk (" + published.error().text +
                 "); nothing was published");
        break;
      case admin::PublishFailed::At::named:
        err_line("backup failed: " + published.error().text + "; nothing was published");
        break;
    }
    return 1;
  }
  out_line("backup written to " + common::shown(backups / std::to_string(*published)));
  return 0;
}

namespace {

// Why `dir` is no folder to restore from, naming what is there; none for a
// folder or a link to one. A look the system refuses is said as itself,
// never as what is there.
std::optional<std::string> no_backup_folder(const fs::path& dir) {
  // One that cannot be read is not known to be a claim, and is said so.
  const auto claim = admin::name_claim_at(dir);
  if (!claim) return claim.error();
  if (*claim)
    return fmt::format(
        "{} is a name that a backup took and never filled (the backup was cut short), not a backup",
        common::shown(dir));
  const auto refused = [&](int err) { return fmt::format("{}: {}", common::shown(dir), std::strerror(err)); };
  struct stat st {};
  // Followed: nothing there at its end, or a loop, leaves the link to be told.
  const bool leads_somewhere = ::stat(dir.c_str(), &st) == 0;
  if (leads_somewhere && S_ISDIR(st.st_mode)) return std::nullopt;
  if (!leads_somewhere && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return refused(errno);
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return refused(errno);
    return fmt::format("there is nothing at {}", common::shown(dir));
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const std::string link = "a link to " + common::shown(fs::read_symlink(dir, ec));
    if (!leads_somewhere) return fmt::format("{} is {}, where there is nothing", common::shown(dir), link);
    return fmt::format("{} is {}, which is not a folder", common::shown(dir), link);
  }
  if (const auto there = common::what_is_at(dir))
    return fmt::format("{} is {}, not a folder", common::shown(dir), *there);
  return fmt::format("{} is no folder", common::shown(dir));
}

int cmd_backup(const fs::path& data) { return backup_command(data, backup_second(), admin::system_tree_ops()); }

// Every file is staged and checked beside its store before any store is
// touched (restore.hpp); a refused restore puts nothing in place, and one
// that fails later names the stores that are the backup's and those not.
int cmd_restore(const fs::path& data, const std::vector<std::string>& args) {
  if (args.empty()) {
    err_line("usage: quorvane-server restore <backup-dir>");
    return 2;
  }
  const fs::path dir = args[0];
  if (const auto odd = no_backup_folder(dir)) {
    err_line(fmt::format("restore refused: {}; nothing was restored. Give the folder of a backup, such as one in {}.",
                         *odd, common::shown(data / "backups")));
    return 1;
  }
  // Each store whose name the backup holds, whatever is there: a link to
  // nothing or anything else that is no file is refused by the restore,
  // never passed over.
  std::vector<admin::StoreKind> found;
  for (const admin::StoreKind& store : kStores) {
    std::error_code ec;
    if (fs::symlink_status(dir / store.name, ec).type() != fs::file_type::not_found) found.push_back(store);
  }
  if (found.empty()) {
    err_line("no auth.db/messaging.db found in " + common::shown(args[0]));
    return 1;
  }
  // A running server would keep writing the files it has open.
  auto lock = lock_data_folder(data, "restore", admin::holder_cli_restore);
  if (!lock) {
    err_line(lock.error());
    return 1;
  }
  // Decided under the lock: a backup in this folder's own backups folder is
  // restored only where that folder holds this one's backups.
  if (const auto refused = admin::refused_as_backup_of(data, dir)) {
    err_line("restore refused: " + *refused + "; nothing was restored");
    return 1;
  }
  // Held for reading while it is copied from: no pruning removes it under
  // the restore. A prune holds it alone only while it decides, and one that
  // takes it leaves no folder of that name: waited for, not refused.
  std::error_code ec;
  const fs::path resolved = fs::canonical(dir, ec);
  auto reading = admin::hold_for_reading(ec ? dir : resolved, /*wait=*/true,
                                         [](const std::string& why) { err_line("restore waits: " + why + "."); });
  if (!reading) {
    err_line("restore refused: " + reading.error() + "; nothing was restored");
    return 1;
  }
  // Read under the lock, which the host's restore holds while it runs: its
  // mark is what a restore that ended left.
  if (const auto refused = refused_as_marked("restore", data)) {
    err_line(*refused);
    return 1;
  }
  // A backup that lists what it holds is restored only while it holds it
  // all as it was made; one without a list of its own is taken store by store.
  if (const auto verdict = admin::judge_as_listed(dir); verdict.not_whole) {
    err_line(fmt::format("restore refused: {} {}: {}; nothing was restored", common::shown(dir),
                         verdict.refused ? "could not be read" : "is not a whole backup", *verdict.not_whole));
    return 1;
  }
  const admin::RestoreLines said = admin::restore_lines(admin::restore_stores(data, dir, found), dir);
  for (const std::string& line : said.out) out_line(line);
  for (const std::string& line : said.err) err_line(line);
  return said.code;
}

int cmd_export(const fs::path& data, const std::vector<std::string>& args) {
  if (args.empty()) {
    err_line("usage: quorvane-server export <file>");
    return 2;
  }
  // The store is only read, beside a server or not: nothing is made or
  // changed in the data folder. A store that cannot be read fails the
  // export; it never yields an empty workspace in place of the real one. The
  // document is written as it is read, so a large store is never held whole;
  // the file appears only once it is complete.
  // The file's errors are the system's words alone: named here.
  const auto write_failed = [&](const std::string& why) {
    err_line("write failed: " + common::shown(args[0]) + ": " + why);
  };
  auto file = common::AtomicFile::create(args[0]);
  if (!file) {
    write_failed(file.error());
    return 1;
  }
  std::string write_error;
  auto exported = messaging::write_workspace_read_only(data / "store", [&](std::string_view part) {
    auto appended = file->append(part);
    if (!appended) write_error = appended.error();
    return appended.has_value();
  });
  if (!write_error.empty()) {
    write_failed(write_error);
    return 1;
  }
  if (!exported) {
    err_line("export failed: " + (exported.error().detail.empty() ? exported.error().message : exported.error().detail));
    return 1;
  }
  if (auto written = file->commit(); !written) {
    write_failed(written.error());
    return 1;
  }
  out_line("exported workspace data to " + common::shown(args[0]));
  return 0;
}

// An export holds the chat's texts, not its files: even a large community's
// is far smaller, and its import holds it whole in memory several times over.
constexpr common::SizeBound kImportFileBound{.bytes = 4ull << 30, .what = "a chat export"};

// The export at `file`: a file, or a named pipe (import /dev/stdin, a
// shell's <(...)) read as it is given, to the bound at most; anything else
// is named and not read. Errors name the file.
std::expected<std::string, common::ReadError> read_export(const fs::path& file) {
  std::error_code ec;
  if (fs::status(file, ec).type() != fs::file_type::fifo) return common::read_plain_file(file, kImportFileBound);
  auto text = common::read_file(file, kImportFileBound);
  if (!text && text.error().code != EFBIG && text.error().code != ENOMEM)
    text.error().message = common::shown(file) + ": " + text.error().message;
  return text;
}

int cmd_import(const fs::path& data, const std::vector<std::string>& args) {
  if (args.empty()) {
    err_line("usage: quorvane-server import <file>");
    return 2;
  }
  auto text = read_export(args[0]);
  if (!text) {
    err_line("read failed: " + text.error().message);
    return 1;
  }
  auto lock = lock_data_folder(data, "import", admin::holder_cli_import);
  if (!lock) {
    err_line(lock.error());
    return 1;
  }
  // Read under the lock, as the restore reads it: a folder partly restored
  // gets its chat store from the restore's rerun or finishing, which would
  // take away what is imported now.
  if (const auto refused = refused_as_marked("import", data)) {
    err_line(*refused);
    return 1;
  }
  // The library would wait on a named pipe in a log's place, and it opens no
  // log that is a link: refused, as the backup and the export refuse them.
  // The import writes the store: one this user may not write is named, not
  // left to the library's "unable to open database file".
  const fs::path chat = messaging::database_path(data / "store");
  // Nor one in a folder where the library can make no log, as the start refuses it.
  if (auto odd = common::store_not_openable(chat, "import again")
                     .or_else([&] { return common::store_not_writable(chat, "import again"); })
                     .or_else([&] { return common::store_folder_not_writable(chat, "import again"); })) {
    err_line("import failed: " + *odd + "; nothing was imported");
    return 1;
  }
  // One transaction: all of the document or nothing.
  if (auto imported = messaging::import_workspace(data / "store", *text); !imported) {
    if (imported.error().kind == messaging::ErrorKind::out_of_memory) {
      err_line("import failed: " + common::shown(args[0]) + " is " + std::to_string(text->size()) +
               " bytes, more than this process can hold in memory to import; nothing was imported");
      return 1;
    }
    err_line("import failed: " + (imported.error().detail.empty() ? imported.error().message
                                                                   : imported.error().detail));
    return 1;
  }
  out_line("imported workspace data from " + common::shown(args[0]));
  return 0;
}

// The terminal as it was before the token was asked for, put back by a
// signal that ends the job meanwhile too (Ctrl-C at the question).
termios g_terminal_was{};

extern "C" void terminal_back_then_end(int signo) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_was);
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// One line of standard input. Typed at a terminal, it is asked for and not
// shown, nor left on the screen.
bool read_token(const std::string& provider, std::string& line) {
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &g_terminal_was) != 0)
    return bool(std::getline(std::cin, line));
  struct sigaction put_back{};
  put_back.sa_handler = &terminal_back_then_end;
  ::sigemptyset(&put_back.sa_mask);
  struct sigaction before[std::size(kEndingSignals)]{};
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &put_back, &before[i]);
  // Quiet before it asks: what is typed once it has asked is never shown.
  termios hidden = g_terminal_was;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ECHONL;
  const bool quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
  std::cerr << "provider-secret set: type the token of " << common::one_line(provider)
            << (quiet ? ", then Enter (it is not shown): " : ", then Enter: ") << std::flush;
  const bool read = bool(std::getline(std::cin, line));
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_was);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &before[i], nullptr);
  if (!read) std::cerr << '\n';
  return read;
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
    if (!read_token(provider, line) || common::trim_ws(line).empty()) {
      err_line("provider-secret set: read the token from stdin, e.g.  cat token.txt | quorvane-server "
               "provider-secret set uex");
      return 2;
    }
    result = provider_secrets::set_provider_secret(secrets, provider, line, args.size() > 2 ? args[2] : "",
                                                   common::now_rfc3339());
  } else if (action == "clear") {
    result = provider_secrets::clear_provider_secret(secrets, provider);
  } else if (action == "status") {
    // Root's look at a folder of another user's, whose token it should be.
    const auto theirs = admin::anothers_folder_for_root(data, "this job");
    result = provider_secrets::provider_secret_status(
        secrets, provider, theirs && !theirs->backups ? std::optional<uid_t>(theirs->owner) : std::nullopt);
  } else {
    result = std::unexpected("unknown provider-secret action: " + common::one_line(action));
  }
  if (!result) {
    err_line("provider-secret failed: " + result.error());
    return 1;
  }
  out_line(provider_secrets::write_status_text(*result));
  return 0;
}

}  // namespace

std::optional<std::string> settings_refusal(const char* command) {
  const auto name = setting_not_text();
  if (!name) return std::nullopt;
  const std::string why = fmt::format("{} is set to bytes that are not UTF-8 text: set it to text, or unset it", *name);
  if (command == nullptr)
    return fmt::format("quorvane-server: FATAL: {}, then start again \xE2\x80\x94 refusing to start", why);
  if (!is_job(command)) return std::nullopt;
  return fmt::format("{} refused: {}, then run {} again; nothing was done", command, why, command);
}

namespace {

// A job run as root on a folder of another user's is refused before it
// writes anything (root_writes.hpp). An export and a token's status only
// read the folder.
std::optional<std::string> refused_as_root(const std::string& command, const std::vector<std::string>& args,
                                           const fs::path& data) {
  if (command == "export" || (command == "provider-secret" && !args.empty() && args[0] == "status") ||
      !is_job(command))
    return std::nullopt;
  const auto theirs = admin::anothers_folder_for_root(data, "this job");
  if (!theirs) return std::nullopt;
  if (theirs->not_its_own) return fmt::format("{} refused: {}; nothing was done", command, theirs->line);
  // The same job with the same arguments, from wherever it is pasted.
  std::vector<std::string> again{program_file().native(), command};
  for (std::size_t i = 0; i < args.size(); ++i)
    again.push_back(i == 0 && (command == "restore" || command == "import") && !args[i].empty()
                        ? fs::absolute(args[i]).native()
                        : args[i]);
  const bool token_read = command == "provider-secret" && !args.empty() && args[0] == "set";
  return fmt::format("{} refused: {}; nothing was done; {}", command, theirs->line,
                     admin::way_on(*theirs, settings_given(data, false), again, token_read ? "the token" : ""));
}

}  // namespace

int run_cli(const std::string& command, const std::vector<std::string>& args) {
  if (command == "-h" || command == "help" || command == "--help") {
    std::cerr << kUsage;
    return 0;
  }
  // A data folder given through a link is the folder it names, for every
  // job; one that leads nowhere holds no data to export, nor any place to
  // make it anew.
  const auto reached = admin::data_folder_reached(data_dir());
  if (!reached && is_job(command)) {
    err_line(command + " refused: " + reached.error());
    return 1;
  }
  const fs::path data = reached.value_or(data_dir());
  if (const auto refused = refused_as_root(command, args, data)) {
    err_line(*refused);
    return 1;
  }
  if (command == "export") return cmd_export(data, args);
  if (command == "import") return cmd_import(data, args);
  if (command == "backup") return cmd_backup(data);
  if (command == "restore") return cmd_restore(data, args);
  if (command == "provider-secret") return cmd_provider_secret(data, args);
  std::cerr << "unknown command: " << common::one_line(command) << '\n' << kUsage;
  return 2;
}

}  // namespace server
