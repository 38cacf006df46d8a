// Game patches, the snapshot lifecycle and the snapshot a read resolves to.

#include "catalog/store.hpp"
#include "common/text.hpp"
#include "internal.hpp"

namespace catalog {

using detail::Result;
using detail::Statements;
using detail::storage;

namespace {

// Newest release first: chronological where the text is a time, then by text
// and code.
constexpr std::string_view kPatchOrder =
    " ORDER BY COALESCE(time_key(released_at), -9223372036854775807-1) DESC, released_at DESC, code DESC";

// Reads columns by position, so it depends on the column order of the SELECT in patches_on.
GamePatch read_patch_row(detail::Row& st) {
  return GamePatch{st.text(0), st.text(1), st.text(2), st.integer(3) != 0,
                   st.text(4), st.text(5)};
}

// Lists the patches with the newest release first. If no row is stored as default, the first one
// with a promoted snapshot is marked in the returned list; the table is not changed.
Result<std::vector<GamePatch>> patches_on(Statements& st) {
  auto list = st.collect<GamePatch>(
      read_patch_row,
      std::string("SELECT code, channel, released_at, is_default, promoted_snapshot_id, created_at FROM "
                  "cat_game_patches") +
          std::string(kPatchOrder));
  if (!list) return list;
  const bool any_default = std::any_of(list->begin(), list->end(), [](const GamePatch& p) { return p.isDefault; });
  if (!any_default)
    for (auto& p : *list)
      if (!p.promotedSnapshotId.empty()) {
        // With patches C, B and A in that order and nothing promoted for C, B becomes the default.
        // If no patch has a promoted snapshot, the list comes back without one.
        p.isDefault = true;
        break;
      }
  return list;
}

// A missing row becomes a not-found error, so callers that get a value can use it without a
// further check.
Result<CatalogSnapshot> snapshot_on(Statements& st, std::string_view id) {
  auto rows = st.collect<CatalogSnapshot>(detail::read_snapshot_row,
                                          std::string(detail::snapshot_columns) + " WHERE id = ?1", id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(CatalogError::not_found());
  return std::move(rows->front());
}

}  // namespace

std::expected<GamePatch, CatalogError> CatalogStore::ensure_patch(std::string_view code, std::string_view channel,
                                                                  std::string_view released_at,
                                                                  const std::string& now) const {
  const auto trimmed = common::trim_ws(code);
  if (trimmed.empty() || trimmed.size() > 64)
    return std::unexpected(CatalogError::invalid("patch code must be 1\xE2\x80\x93" "64 characters"));
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  // OR IGNORE skips a row that would break a uniqueness constraint instead of failing, so a
  // repeated call does not overwrite the patch already stored.
  if (auto r = st.run("INSERT OR IGNORE INTO cat_game_patches (code, channel, released_at, created_at) "
                      "VALUES (?1,?2,?3,?4)",
                      trimmed, channel, released_at, now);
      !r)
    return std::unexpected(r.error());
  // Fills in a release time that was unknown when the patch was stored. The WHERE clause matches
  // only an empty released_at, so a known time is kept, and the channel changes along with it or
  // not at all. An empty `channel` leaves the stored one.
  if (!released_at.empty())
    if (auto r = st.run("UPDATE cat_game_patches SET released_at = ?2, channel = CASE WHEN ?3 = '' THEN channel "
                        "ELSE ?3 END WHERE code = ?1 AND released_at = ''",
                        trimmed, released_at, channel);
        !r)
      return std::unexpected(r.error());
  // Reads the whole list rather than the one row, because whether this patch is the default may
  // depend on the others.
  auto list = patches_on(st);
  if (!list) return std::unexpected(list.error());
  for (auto& p : *list)
    if (p.code == trimmed) return std::move(p);
  return std::unexpected(CatalogError::not_found());
}

std::expected<std::vector<GamePatch>, CatalogError> CatalogStore::list_patches() const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  return patches_on(st);
}

std::expected<std::vector<GamePatch>, CatalogError> CatalogStore::set_default_patch(std::string_view code) const {
  // One transaction: a code that names no patch keeps the earlier default.
  auto done = detail::in_transaction<bool>(*this, [&](Statements& st) -> Result<bool> {
    // All flags are cleared first, so at most the patch named by `code` is default afterwards. An
    // empty code stops here, and the default is then derived from the release order.
    if (auto r = st.run("UPDATE cat_game_patches SET is_default = 0"); !r) return std::unexpected(r.error());
    if (code.empty()) return true;
    if (auto r = st.run("UPDATE cat_game_patches SET is_default = 1 WHERE code = ?1", code); !r)
      return std::unexpected(r.error());
    // An UPDATE that matches no row is not an SQL error, so the change count is what reveals an
    // unknown code. It must be read before another statement changes rows.
    if (st.db().changes() == 0) return std::unexpected(CatalogError::not_found());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return list_patches();
}

// Returns the patch code and the snapshot id, in that order. An explicit snapshot id wins and
// `patch` is then ignored; next comes the named patch, then the stored default, then the newest
// patch with a promoted snapshot.
std::expected<std::pair<std::string, std::string>, CatalogError> CatalogStore::resolve_snapshot(
    sql::Connection& db, std::string_view patch, std::string_view snapshot_id) {
  Statements st(db);
  const auto nothing = [] {
    return CatalogError::conflict("no promoted catalog snapshot yet \xE2\x80\x94 import and promote a bundle");
  };
  if (!snapshot_id.empty()) {
    // The snapshot's state is not tested, so a candidate or a rejected snapshot can be read by its
    // id.
    auto p = st.text("SELECT patch FROM cat_snapshots WHERE id = ?1", snapshot_id);
    if (!p) return std::unexpected(p.error());
    if (!*p) return std::unexpected(CatalogError::not_found());
    return std::pair{std::move(**p), std::string(snapshot_id)};
  }
  if (!patch.empty()) {
    auto s = st.text("SELECT promoted_snapshot_id FROM cat_game_patches WHERE code = ?1", patch);
    if (!s) return std::unexpected(s.error());
    // An absent row means an unknown patch and gives not-found; a known patch with an empty
    // pointer gives a conflict with its own message.
    if (!*s) return std::unexpected(CatalogError::not_found());
    if ((*s)->empty())
      return std::unexpected(CatalogError::conflict("patch " + std::string(patch) + " has no promoted snapshot"));
    return std::pair{std::string(patch), std::move(**s)};
  }
  using Pointer = std::pair<std::string, std::string>;
  const auto pointer = [](detail::Row& row) { return Pointer{row.text(0), row.text(1)}; };
  auto chosen = st.collect<Pointer>(
      pointer, "SELECT code, promoted_snapshot_id FROM cat_game_patches WHERE is_default = 1 LIMIT 1");
  if (!chosen) return std::unexpected(chosen.error());
  if (!chosen->empty()) {
    // A stored default without a promoted snapshot is an error. It does not fall through to the
    // newest promoted patch, so a deliberate choice is not silently replaced.
    if (chosen->front().second.empty()) return std::unexpected(nothing());
    return std::move(chosen->front());
  }
  // Uses the same order as patches_on, so the patch chosen here is the one that the list marks as
  // default.
  auto latest = st.collect<Pointer>(pointer, std::string("SELECT code, promoted_snapshot_id FROM cat_game_patches "
                                                         "WHERE promoted_snapshot_id <> ''") +
                                                 std::string(kPatchOrder) + " LIMIT 1");
  if (!latest) return std::unexpected(latest.error());
  if (latest->empty()) return std::unexpected(nothing());
  return std::move(latest->front());
}

std::expected<CatalogSnapshot, CatalogError> CatalogStore::snapshot(std::string_view id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  return snapshot_on(st, id);
}

// An empty `patch` lists the snapshots of all patches. An unknown one gives an empty list, not an
// error.
std::expected<std::vector<CatalogSnapshot>, CatalogError> CatalogStore::list_snapshots(std::string_view patch) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  // Snapshot ids are time-ordered and made with their creation time.
  return st.collect<CatalogSnapshot>(detail::read_snapshot_row,
                                     std::string(detail::snapshot_columns) +
                                         " WHERE (?1 = '' OR patch = ?1) ORDER BY id DESC",
                                     patch);
}

// Makes a candidate the patch's promoted snapshot. With A promoted and B and C both built on A,
// promoting B turns A into "superseded", points the patch at B and rejects C. The steps share one
// transaction, so that states and pointer change together.
std::expected<CatalogSnapshot, CatalogError> CatalogStore::promote_snapshot(std::string_view id,
                                                                            std::string_view actor,
                                                                            std::string_view at) const {
  auto done = detail::in_transaction<bool>(*this, [&](Statements& st) -> Result<bool> {
    auto snap = snapshot_on(st, id);
    if (!snap) return std::unexpected(snap.error());
    if (snap->state != "candidate")
      return std::unexpected(
          CatalogError::conflict("snapshot is " + snap->state + ", only candidates can be promoted"));
    auto current = st.text("SELECT promoted_snapshot_id FROM cat_game_patches WHERE code = ?1", snap->patch);
    if (!current) return std::unexpected(current.error());
    // The snapshot names a patch that has no row, so there is no pointer to move; the error undoes
    // nothing, as no write has happened yet.
    if (!*current) return std::unexpected(Statements::no_rows());
    if (!(*current)->empty()) {
      // The candidate must be built on what is promoted now. If it is based on A while B is
      // current, promoting it would pass over B, so it is refused. With nothing promoted yet there
      // is no base to compare.
      if (**current != snap->baseSnapshotId)
        return std::unexpected(CatalogError::conflict(
            "another snapshot was promoted after this candidate was built \xE2\x80\x94 re-import on top of it"));
      if (auto r = st.run("UPDATE cat_snapshots SET state = 'superseded' WHERE id = ?1", **current); !r)
        return std::unexpected(r.error());
    }
    // The time is ?2 and the actor ?3, the reverse of their order in the parameter list.
    if (auto r = st.run("UPDATE cat_snapshots SET state = 'promoted', promoted_at = ?2, promoted_by = ?3 WHERE id = ?1",
                        id, at, actor);
        !r)
      return std::unexpected(r.error());
    if (auto r = st.run("UPDATE cat_game_patches SET promoted_snapshot_id = ?2 WHERE code = ?1", snap->patch, id); !r)
      return std::unexpected(r.error());
    // The remaining candidates of this patch were not built on the new snapshot, so they are
    // closed here. A note already present is kept, and the standard text fills an empty one.
    if (auto r = st.run("UPDATE cat_snapshots SET state = 'rejected', note = CASE WHEN note = '' THEN 'superseded by "
                        "a newer promotion' ELSE note END WHERE patch = ?1 AND state = 'candidate' AND id <> ?2",
                        snap->patch, id);
        !r)
      return std::unexpected(r.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  // Reads the row again after the transaction, so the caller sees the new state and promotion
  // data.
  return snapshot(id);
}

// The state test is part of the UPDATE itself, so no other write can slip in between checking and
// changing. The block ends the scope of this connection before snapshot() calls connect() again.
std::expected<CatalogSnapshot, CatalogError> CatalogStore::reject_snapshot(std::string_view id,
                                                                           std::string_view actor,
                                                                           std::string_view at) const {
  {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    Statements st(*db);
    const std::string note = "rejected by " + std::string(actor) + " at " + std::string(at);
    if (auto r = st.run("UPDATE cat_snapshots SET state = 'rejected', note = ?2 WHERE id = ?1 AND state = 'candidate'",
                        id, note);
        !r)
      return std::unexpected(r.error());
    // No changed row means that the id is unknown or that the snapshot is no longer a candidate;
    // both give this conflict.
    if (db->changes() == 0) return std::unexpected(CatalogError::conflict("only candidates can be rejected"));
  }
  return snapshot(id);
}

// Takes back the current promotion and returns to the snapshot it was based on. If B was built on
// A, B becomes "rolled_back" and A is promoted again. The result is empty when B had no base, as
// the patch then has nothing promoted.
std::expected<std::optional<CatalogSnapshot>, CatalogError> CatalogStore::rollback_patch(std::string_view code,
                                                                                         std::string_view actor,
                                                                                         std::string_view at) const {
  auto base = detail::in_transaction<std::string>(*this, [&](Statements& st) -> Result<std::string> {
    auto current = st.text("SELECT promoted_snapshot_id FROM cat_game_patches WHERE code = ?1", code);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(CatalogError::not_found());
    if ((*current)->empty()) return std::unexpected(CatalogError::conflict("nothing is promoted for this patch"));
    // The base id is read before any write. It can be an empty string, which is valid and means
    // that there is no earlier snapshot; a missing row is an error.
    auto base_id = st.text("SELECT base_snapshot_id FROM cat_snapshots WHERE id = ?1", **current);
    if (!base_id) return std::unexpected(base_id.error());
    if (!*base_id) return std::unexpected(Statements::no_rows());
    const std::string note = "rolled back by " + std::string(actor) + " at " + std::string(at);
    if (auto r = st.run("UPDATE cat_snapshots SET state = 'rolled_back', note = ?2 WHERE id = ?1 AND state = "
                        "'promoted'",
                        **current, note);
        !r)
      return std::unexpected(r.error());
    // Candidates are left as they are. One built on B stays a candidate, but promote_snapshot
    // refuses it while the pointer names A, because its base no longer matches.
    if (auto r = st.run("UPDATE cat_game_patches SET promoted_snapshot_id = ?2 WHERE code = ?1", code, **base_id); !r)
      return std::unexpected(r.error());
    // Restoring the base also replaces its promoted_at and promoted_by with the time and actor of
    // the rollback, so the values from its first promotion are lost. An empty base has no row to
    // update.
    if (!(*base_id)->empty())
      if (auto r = st.run("UPDATE cat_snapshots SET state = 'promoted', promoted_at = ?2, promoted_by = ?3 WHERE id "
                          "= ?1",
                          **base_id, at, actor);
          !r)
        return std::unexpected(r.error());
    return std::move(**base_id);
  });
  if (!base) return std::unexpected(base.error());
  // An empty base id is a successful rollback, so it is returned as an empty optional, apart from
  // the error cases.
  if (base->empty()) return std::optional<CatalogSnapshot>{};
  auto snap = snapshot(*base);
  if (!snap) return std::unexpected(snap.error());
  return std::optional<CatalogSnapshot>(std::move(*snap));
}

}  // namespace catalog
