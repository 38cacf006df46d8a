#pragma once
// Putting copies of the core stores back into a data folder. Each copy is
// staged beside its store, with the log copied beside it folded in, and
// checked there before any store is touched. Then every staged copy is made
// durable, each current store's own log is folded into its file, and each
// copy is renamed into place. At every moment each store is either the
// current one with all that it and its log held, or the copy: a restore cut
// short leaves some stores current and some restored, never one without its
// log. Blocking work; the caller holds the data folder's lock.

#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/migrate.hpp"

namespace admin {

// A store a restore puts back, with what a file must carry to be put in place
// as it: the store's migration record and the tables of its first step.
struct StoreKind {
  std::string_view name;  // its file name in the data folder
  std::span<const migrate::Migration> (*migrations)();
  std::array<std::string_view, 2> tables;
};

struct RestoreRefusal {
  std::string store;
  std::string why;
};

// Restores each of `stores` from its file in `backup` into `data` (each named
// store's file must exist in `backup`, which is only ever read) and returns
// how many were put in place. On a refusal nothing is put in place and every
// staged file is gone: one refusal for each store that could not be staged or
// checked, in order, or the one store whose current log could not be folded.
// A rename that fails is refused too, the stores before it already in place.
std::expected<int, std::vector<RestoreRefusal>> restore_stores(const std::filesystem::path& data,
                                                               const std::filesystem::path& backup,
                                                               std::span<const StoreKind> stores);

// Folds the log beside `database` (a write-ahead log or a rollback journal)
// into the file, so that the file alone holds what the two held, and removes
// what is left of the log. A database with no log beside it is not opened.
std::expected<void, std::string> fold_log(const std::filesystem::path& database);

// Removes what a restore that did not finish left at the top of `data`
// (is_restore_leftover): the staged copies and their logs. For the holder of
// the data folder's lock only.
void remove_restore_leftovers(const std::filesystem::path& data);

}  // namespace admin
