#pragma once
// Putting copies of the core stores back into a data folder. Each copy is
// staged beside its store, with the log copied beside it folded in, and
// checked there before any store is touched. Then every staged copy is made
// durable, each current store's own log is folded into its file, and each
// copy is renamed into place. At every moment each store is either the
// current one with all that it and its log held, or the copy: a restore cut
// short leaves some stores current and some restored, never one without its
// log. A current store that the database library finds damaged (no
// database, or malformed, alone or with its log) has nothing to fold: it is
// kept aside with its logs as they were, never deleted. Each current store
// is judged so before anything changes, and anything but a file in a
// store's place refuses the restore then.
// What is copied from the backup is what it held before anything changed:
// each store's file and the logs then beside it. One of them that vanishes or
// changes before every copy is checked, or a log that appears beside a store,
// refuses the restore, naming it, and no store is replaced. Each must be a
// file or a link to one, as in the data folder: anything else in a store's
// or a log's place in the backup refuses the restore before anything
// changes.
// Blocking work; the caller holds the data folder's lock.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/migrate.hpp"

namespace admin {

// A store a restore puts back, with what a file must carry to be put in place
// as it: the store's migration record and the tables of its first step (an
// empty name is no table to look for).
struct StoreKind {
  std::string_view name;  // its file name in the data folder
  std::span<const migrate::Migration> (*migrations)();
  std::array<std::string_view, 2> tables;
  bool made_at_start = true;  // the server makes it at every start; else at its first use
};

// Every store the server keeps at the top of its data folder.
std::span<const StoreKind> store_kinds();
// The kind whose file name is `name`, or none.
const StoreKind* store_kind_named(std::string_view name);

// The calls a restore makes on the files it copies, flushes, renames and
// removes, and the check's reads of each staged copy (the database library's
// other reads and writes aside), so that a test can watch their order and
// make one of them fail. Each answers as the
// system call of its name does, errno set on a failure; the base class makes
// the system calls.
class RestoreFiles {
 public:
  virtual ~RestoreFiles() = default;
  virtual int open(const std::filesystem::path& path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buf, std::size_t count);
  virtual ssize_t write(int fd, const void* buf, std::size_t count);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int link(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int unlink(const std::filesystem::path& path);
  // The milliseconds a damaged store's name aside starts from.
  virtual std::uint64_t now_ms();
};

// The system's calls.
RestoreFiles& system_files();

struct RestoreRefusal {
  std::string store;
  std::string why;  // names the file the step failed on, by its path
};

// A current store that the database library found damaged, kept beside its
// name instead of being replaced unseen.
struct KeptAside {
  std::string store;
  std::vector<std::filesystem::path> files;  // the store's file, then each of its logs, where they went
};

// What a restore did. On a refusal before the first rename nothing is put in
// place and every staged file is gone.
struct RestoreReport {
  std::vector<std::string> placed;      // the stores that are the backup's now, in order
  std::vector<std::string> not_placed;  // the stores asked for that are not
  std::vector<KeptAside> kept;
  // One refusal for each store that could not be staged or checked, in
  // order, or the one store that a later step failed on.
  std::vector<RestoreRefusal> refused;
  // Why the data folder could not be flushed after the renames (empty: it
  // was): the stores are in place but a power cut may yet undo it.
  std::string unflushed;
  bool done() const { return refused.empty() && unflushed.empty(); }
};

// Restores each of `stores` from its file in `backup` into `data` (each named
// store must be in `backup`, which is only ever read).
RestoreReport restore_stores(const std::filesystem::path& data, const std::filesystem::path& backup,
                             std::span<const StoreKind> stores, RestoreFiles& files = system_files());

// What the command line prints for a restore from the folder it was given as
// `from`: the lines for standard output and for standard error, and the exit
// code.
struct RestoreLines {
  std::vector<std::string> out;
  std::vector<std::string> err;
  int code = 0;
};
RestoreLines restore_lines(const RestoreReport& report, const std::filesystem::path& from);

// Whether the database file at `copy`, alone (no log read or made beside
// it, nothing written), is whole, sound and, with `store`, a copy of that
// store, as a restore checks each copy it stages. What is found wrong in its
// bytes is said of `shown_as`, the file they came from; a failure to read
// them, of `copy`. A look (`StoreCheck::look`) reads its header and its
// migration record only: a cut, random or other store's file, without its
// every page read.
enum class StoreCheck : std::uint8_t { full, look };
std::expected<void, std::string> check_store_copy(const std::filesystem::path& copy,
                                                  const std::filesystem::path& shown_as, const StoreKind* store,
                                                  StoreCheck depth = StoreCheck::full);

// Test seam: called with the file as a full check of a store's copy begins.
void set_full_check_hook(std::function<void(const std::filesystem::path& copy)> hook);

// Folds the log beside `database` (a write-ahead log or a rollback journal)
// into the file, so that the file alone holds what the two held, and removes
// what is left of the log. A database with no log beside it is not opened;
// a fold that fails leaves the log as it was.
std::expected<void, std::string> fold_log(const std::filesystem::path& database);

// Removes what a restore that did not finish left at the top of `data`
// (is_restore_leftover): the staged copies and their logs. For the holder of
// the data folder's lock only.
void remove_restore_leftovers(const std::filesystem::path& data);

}  // namespace admin
