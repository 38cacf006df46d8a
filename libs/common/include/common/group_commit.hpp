#pragma once
// Group commit: the way a store runs a write that may meet others on the same
// file. Writes that arrive while a batch runs its writes join its
// transaction; those that arrive while its commit is on its way wait and then
// share the next one. Each runs in a savepoint of its own (one that fails
// takes back only itself), and the transaction commits once. Every write is
// answered only once that commit is on disk; a write whose part was kept but
// whose transaction did not commit is answered with the error. A batch holds
// writes of one file (and one hold lock) only, in the order they arrived, and
// is bounded in count and bytes.

#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/sqlite.hpp"

namespace common::sqlite {

struct GroupLimits {
  std::size_t writes = 64;
  std::size_t bytes = std::size_t{1} << 20;  // the first write of a batch may be larger alone
};

// Where a write stands in the batch that runs it.
struct GroupTurn {
  std::size_t index = 0;  // 0: the first body of its batch to run
  std::size_t size = 1;   // writes in the batch when this one ran (later ones may join)
};

using GroupOpen = std::function<std::expected<Connection, Error>()>;

// One write. The batch's leader (the thread of whichever waiting write took
// the lead) calls these; the write's own thread waits until it is answered.
class GroupWrite {
 public:
  virtual ~GroupWrite() = default;
  // Inside the shared transaction. True keeps what it did; false takes it
  // back (the write has its own answer then).
  virtual bool run(Connection& db, const GroupTurn& turn) = 0;
  // What it kept is on disk. Called in the order the writes ran, before the
  // next batch of the file begins and with the hold lock still held.
  virtual void committed() {}
  // What it kept is lost, or it never ran: the connection, BEGIN or COMMIT
  // failed, or the library rolled the transaction back.
  virtual void lost(const Error& error) = 0;

  // Set by the leader when run() or committed() threw; rethrown to the caller.
  std::exception_ptr thrown;
};

struct GroupOptions {
  std::filesystem::path file;  // the database file; writes of one file share batches
  GroupOpen open;              // the connection of a batch this write leads
  // Held by the leader from before BEGIN until the last committed(): the
  // store's lock over its in-memory state. Writes with another hold never
  // share a batch.
  std::mutex* hold = nullptr;
  std::size_t bytes = 0;  // what the write carries, for the batch bound
  GroupLimits limits{};
};

// The options of a write that shares batches with the file's other writes
// alone (no hold), each batch on a reused connection of the file.
GroupOptions file_writes(const std::filesystem::path& file);

// Runs `write` grouped and returns once it is answered; rethrows what its
// body threw.
void write_grouped(const GroupOptions& options, GroupWrite& write);
// Writes of the file (and hold) waiting for a batch to take them.
std::size_t grouped_waiting(const std::filesystem::path& file, std::mutex* hold = nullptr);
// The text of the error a write is answered with when its transaction was
// rolled back by another write's failure.
inline constexpr const char* kGroupRolledBack = "the shared transaction was rolled back";

namespace detail {

template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class Body>
decltype(auto) call_body(Body& body, Connection& db, const GroupTurn& turn) {
  if constexpr (std::invocable<Body&, Connection&, const GroupTurn&>)
    return body(db, turn);
  else
    return body(db);
}

template <class R, class Body, class ToError, class Committed>
class BodyWrite final : public GroupWrite {
 public:
  BodyWrite(Body& body, ToError& to_error, Committed& committed)
      : body_(body), to_error_(to_error), committed_(committed) {}
  bool run(Connection& db, const GroupTurn& turn) override {
    answer.emplace(call_body(body_, db, turn));
    return answer->has_value();
  }
  void committed() override { committed_(*answer); }
  void lost(const Error& error) override { answer.emplace(std::unexpected(to_error_(error))); }
  std::optional<R> answer;

 private:
  Body& body_;
  ToError& to_error_;
  Committed& committed_;
};

struct NothingAfter {
  template <class R>
  void operator()(R&) const {}
};

}  // namespace detail

// The common form: body(db) or body(db, turn) returns std::expected<T, E>; an
// error takes back what the body did and is its answer. A lost transaction
// answers to_error(sqlite error). committed(answer) runs in commit order for
// a kept write (to move in-memory state after the commit, not before).
template <class Body, class ToError, class Committed = detail::NothingAfter>
auto write_together(const GroupOptions& options, Body&& body, ToError&& to_error, Committed&& committed = {}) {
  using R = std::remove_cvref_t<decltype(detail::call_body(body, std::declval<Connection&>(),
                                                           std::declval<const GroupTurn&>()))>;
  static_assert(detail::is_expected<R>::value, "a grouped body returns std::expected");
  detail::BodyWrite<R, std::remove_reference_t<Body>, std::remove_reference_t<ToError>,
                    std::remove_reference_t<Committed>>
      write(body, to_error, committed);
  write_grouped(options, write);
  return std::move(*write.answer);
}

}  // namespace common::sqlite
