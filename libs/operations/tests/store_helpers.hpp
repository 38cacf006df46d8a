/*
 * Sets up an operations store in a temporary folder and wraps its calls so that a test can build
 * an operation in a few lines. A test makes a Fixture, opens one or more stores on its path, and
 * passes them to helpers that create operations, units, participants and room templates and return
 * the stored value. The SQL helpers reach the same database file through connections of their own,
 * to check rows or to plant data the store would refuse. Failures are reported to GoogleTest
 * inside the helpers, which then return an empty value or simply return.
 */
#pragma once
// A store on a real operations.db in a temporary folder, with its log lines
// and clock in the test's hands, and small SQL helpers.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "operations/json.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"
#include "support/temp_dir.hpp"

namespace store_test {

namespace sql = common::sqlite;
using namespace operations;

// The time handed to each write. It is separate from Fixture::clock, so moving that clock does not
// change the times stored from this one.
inline constexpr const char* kNow = "2026-03-01T10:00:00Z";

// Column 0 of every row as text ("NULL" for null).
inline std::vector<std::string> column(const std::filesystem::path& path, const std::string& text) {
  // A connection of its own, so it works while a store is open and sees only what has been
  // committed.
  auto db = sql::Connection::open(path);
  EXPECT_TRUE(db) << db.error().message;
  auto st = db->prepare(text);
  EXPECT_TRUE(st) << st.error().message << " in " << text;
  std::vector<std::string> out;
  if (!st) return out;
  while (true) {
    auto step = st->step();
    EXPECT_TRUE(step) << step.error().message;
    if (!step || *step == sql::Step::done) break;
    // Null is tested first, so that it can be told apart from empty text.
    out.push_back(st->is_null(0) ? "NULL" : st->column_text(0));
  }
  return out;
}

// No rows and an empty first value both give "", so use column where that difference matters.
inline std::string scalar(const std::filesystem::path& path, const std::string& text) {
  auto c = column(path, text);
  return c.empty() ? "" : c.front();
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. It ends only this
// helper: the calling test runs on after a failure.
inline void exec(const std::filesystem::path& path, const std::string& text) {
  auto db = sql::Connection::open(path);
  ASSERT_TRUE(db) << db.error().message;
  auto r = db->exec(text);
  ASSERT_TRUE(r) << r.error().message << " in " << text;
}

// The folder is declared before the path built from it. Lines, mutex and clock are shared pointers
// so that the callbacks in a store's options can own them too; the clock is atomic because tests
// may press from several threads.
struct Fixture {
  support::TempDir dir{"qv-ops", support::memory_temp_base()};
  std::filesystem::path path = dir / "operations.db";
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lines_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);

  OpsStoreOptions options() const {
    OpsStoreOptions o;
    // Captures the pointer itself and not the Fixture, so a later clock->store is seen by stores
    // that are already open.
    o.unix_now = [c = clock] { return c->load(); };
    o.log = [l = lines, m = lines_mutex](const std::string& line) {
      std::lock_guard lock(*m);
      l->push_back(line);
    };
    return o;
  }

  // Can be called again on the same Fixture: the new store opens the same file and finds the rows
  // already there. Gives null after a recorded failure.
  std::shared_ptr<OpsStore> open(OpsStoreOptions o) const {
    auto s = OpsStore::open(path, std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? *s : nullptr;
  }
  std::shared_ptr<OpsStore> open() const { return open(options()); }
};

// An upsertOperation change of a minimal operation, for test bodies.
inline OpsOp op_change(std::string id) {
  Operation o;
  o.id = std::move(id);
  o.name = "n";
  return ops_op::UpsertOperation{o};
}

inline WriteBody body_of(std::vector<OpsOp> ops) {
  // Hands back a copy of the list on each call and leaves the connection alone, so the body can be
  // run more than once with the same result.
  return [ops = std::move(ops)](sql::Connection&) -> std::expected<std::vector<OpsOp>, OpsError> { return ops; };
}

inline std::vector<std::uint64_t> seqs(const std::vector<OpsEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

inline std::string err(const OpsError& e) { return e.text(); }

inline OperationCreateParams params(std::string name,
                                    const std::function<void(OperationCreateParams&)>& edit = {}) {
  OperationCreateParams p;
  p.name = std::move(name);
  // The edit runs last, so it can override anything set before it, the name included.
  if (edit) edit(p);
  return p;
}

inline Operation create(OpsStore& store, OperationCreateParams p = params("Raid")) {
  auto made = store.create_operation(p, "acct_1", kNow);
  EXPECT_TRUE(made) << err(made.error());
  return made ? made->value : Operation{};
}

inline std::vector<std::string> tags(const std::vector<OpsEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(ops_op_tag(e.op));
  return out;
}

// Moves an operation along a path of statuses, each move expected to succeed.
inline void walk(OpsStore& store, const std::string& id, std::initializer_list<const char*> statuses) {
  for (const char* s : statuses) {
    auto r = store.set_operation_status_manual(id, s, "acct_1", kNow);
    // Stops at the first refused move and names that status; the test itself carries on.
    ASSERT_TRUE(r) << s << ": " << err(r.error());
  }
}

inline UnitCreateParams unit_params(const std::string& op, std::string name, std::string kind = "",
                             std::string parent = "") {
  UnitCreateParams p;
  p.operation_id = op;
  p.name = std::move(name);
  p.kind = std::move(kind);
  p.parent_id = std::move(parent);
  return p;
}

inline Unit add_unit(OpsStore& store, const std::string& op, std::string name, std::string kind = "",
              std::string parent = "") {
  auto made = store.create_unit(unit_params(op, std::move(name), std::move(kind), std::move(parent)), "acct_1", kNow);
  EXPECT_TRUE(made) << err(made.error());
  return made ? made->value : Unit{};
}

inline ParticipationPatch rsvp(std::string v) {
  ParticipationPatch p;
  p.rsvp = std::move(v);
  return p;
}

inline Participation join(OpsStore& store, const std::string& op, const std::string& account, ParticipationPatch p) {
  // The account is passed twice, as the participant and as the one who acts: everyone answers for
  // themselves.
  auto made = store.set_participation_unkeyed(op, account, p, account, kNow);
  EXPECT_TRUE(made) << err(made.error());
  return made ? made->value : Participation{};
}

inline RoomTemplateInput room(const std::string& op, std::string name, std::string membership, std::string appears,
                       std::function<void(RoomTemplateInput&)> edit = {}) {
  RoomTemplateInput t;
  t.operation_id = op;
  t.name = std::move(name);
  // The defaults form a valid template, so a test only edits the field it is about.
  t.kind = "custom";
  t.channel_kind = "voice";
  t.membership = std::move(membership);
  t.appears_at = std::move(appears);
  t.retention = "delete";
  if (edit) edit(t);
  return t;
}

inline RoomTemplate add_template(OpsStore& store, const RoomTemplateInput& in) {
  auto made = store.create_room_template(in, "acct_1", kNow);
  EXPECT_TRUE(made) << err(made.error());
  return made ? made->value : RoomTemplate{};
}

// A participant who answered yes, so that the operation may go live.
inline void confirm_yes(OpsStore& store, const std::string& op_id, const std::string& account = "acct_yes") {
  join(store, op_id, account, rsvp("yes"));
}

}  // namespace store_test
