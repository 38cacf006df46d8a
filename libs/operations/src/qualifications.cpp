// Qualifications and the members' grants of them.

#include "common/id.hpp"
#include "common/text.hpp"
#include "store_impl.hpp"
#include "operations/rows.hpp"

namespace operations {

using detail::Ops;

// A missing row is an empty optional, not an error. Callers that need the row wrap this in
// detail::required, while uninstall_qualification treats its absence as work already done.
std::expected<std::optional<Qualification>, OpsError> read_qualification(sql::Connection& db, std::string_view id) {
  return query_row<Qualification>(db, "SELECT * FROM ops_qualifications WHERE id = ?1", {std::string(id)},
                                  read_qualification_row);
}

// An empty id creates a qualification with a generated id, and any other id must already exist. A
// caller therefore cannot create one under an id of its own choosing.
std::expected<Written<Qualification>, OpsError> OpsStore::upsert_qualification(std::string_view id,
                                                                               std::string_view name,
                                                                               std::string_view category,
                                                                               std::string_view description,
                                                                               std::string_view actor,
                                                                               std::string_view now) {
  // All three checks run while the list is built, and the loop then reports the first failure in
  // list order: name before category before description.
  for (auto c : {check_required_text(name, "name"), check_max_chars(category, 120, "category"),
                 check_max_chars(description, 4000, "description")})
    if (!c) return std::unexpected(c.error());
  Qualification q;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    if (id.empty()) {
      // Revision starts at 0 because the shared code below adds one, so a new qualification is
      // stored as 1 and a stored 4 becomes 5.
      q = Qualification{common::new_id("qual"), "", "", "", std::string(now), std::string(now), 0};
    } else {
      // The stored row is loaded first so that its id, created_at and revision carry over; the
      // other fields are overwritten below.
      auto read = detail::required(read_qualification(db, id));
      if (!read) return std::unexpected(read.error());
      q = std::move(*read);
    }
    q.name = std::string(common::trim_ws(name));
    q.category = std::string(category);
    q.description = std::string(description);
    q.updated_at = std::string(now);
    q.revision += 1;
    // One statement serves both cases. On conflict created_at is left out of the update and keeps
    // its first value. The revision is the number computed above, not one counted in SQL, so the
    // row and the op below agree.
    if (auto w = exec_bound(db,
                            "INSERT INTO ops_qualifications (id, name, category, description, created_at, "
                            "updated_at, revision)\n"
                            "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                            "         ON CONFLICT(id) DO UPDATE SET name = excluded.name, category = "
                            "excluded.category, description = excluded.description, updated_at = "
                            "excluded.updated_at, revision = excluded.revision",
                            {q.id, q.name, q.category, q.description, q.created_at, q.updated_at,
                             static_cast<std::int64_t>(q.revision)});
        !w)
      return std::unexpected(w.error());
    // The op takes a copy because q is still needed for the returned record.
    return std::vector<OpsOp>{ops_op::UpsertQualification{q}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<Qualification>{std::move(q), std::move(*events)};
}

// Removes a qualification together with its grants, however many there are.
// uninstall_qualification is the variant that refuses while grants exist.
std::expected<std::vector<OpsEvent>, OpsError> OpsStore::delete_qualification(std::string_view id,
                                                                              std::string_view actor,
                                                                              std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    // Without this read, deleting an unknown id would affect no rows and still emit a removal.
    if (auto read = detail::required(read_qualification(db, id)); !read) return std::unexpected(read.error());
    // The grants go with it and get no changes of their own.
    for (std::string_view text : {"DELETE FROM ops_member_qualifications WHERE qualification_id = ?1",
                                  "DELETE FROM ops_qualifications WHERE id = ?1"})
      if (auto r = exec_bound(db, text, {std::string(id)}); !r) return std::unexpected(r.error());
    // This one op is the only sign of the removed grants, so whatever applies it to a copy of the
    // data has to drop the grants of this id as well.
    return std::vector<OpsOp>{ops_op::RemoveQualification{std::string(id)}};
  });
}

// Can be repeated: once the qualification is gone, the call succeeds with no ops. Existing grants
// block the removal, so members do not lose a qualification through an uninstall.
std::expected<std::vector<OpsEvent>, OpsError> OpsStore::uninstall_qualification(std::string_view id,
                                                                                 std::string_view actor,
                                                                                 std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = read_qualification(db, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::vector<OpsOp>{};
    // The count is taken inside the same write as the delete, so the decision rests on the grants
    // as they are now and not as they were when the uninstall was planned.
    auto held = query_integer_value(db, "SELECT COUNT(*) FROM ops_member_qualifications WHERE qualification_id = ?1",
                                    {std::string(id)});
    if (!held) return std::unexpected(held.error());
    // A query without a value counts as no grants. The number goes into the message, so two grants
    // read as "(2 grant(s))".
    if (const std::int64_t n = held->value_or(0); n > 0)
      return std::unexpected(OpsError::conflict("qualification '" + (*read)->name +
                                                "' was granted since the uninstall was planned (" + std::to_string(n) +
                                                " grant(s)); it is kept - retry the uninstall"));
    if (auto r = exec_bound(db, "DELETE FROM ops_qualifications WHERE id = ?1", {std::string(id)}); !r)
      return std::unexpected(r.error());
    return std::vector<OpsOp>{ops_op::RemoveQualification{std::string(id)}};
  });
}

// A member holds a qualification at most once. Granting it again replaces the granter, the time,
// the expiry and the notes instead of adding a second grant.
std::expected<Written<MemberQualification>, OpsError> OpsStore::grant_member_qualification(
    std::string_view account_id, std::string_view qualification_id, std::string_view expires_at,
    std::string_view notes, std::string_view actor, std::string_view now) {
  if (auto c = check_max_chars(notes, 4000, "notes"); !c) return std::unexpected(c.error());
  // The values are positional: the actor becomes granted_by and now becomes granted_at. Nothing
  // here depends on stored data, so the grant can be built before the write starts.
  MemberQualification g{std::string(account_id), std::string(qualification_id), std::string(actor),
                        std::string(now),        std::string(expires_at),       std::string(notes)};
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    // The qualification has to exist at the time of the write. Only its presence matters, so the
    // row that was read is dropped.
    if (auto read = detail::required(read_qualification(db, qualification_id)); !read)
      return std::unexpected(read.error());
    // The conflict key is the pair of account and qualification. On a repeat, an empty expires_at
    // overwrites an earlier expiry, so callers must pass the old value to keep it.
    if (auto w = exec_bound(db,
                            "INSERT INTO ops_member_qualifications (account_id, qualification_id, granted_by, "
                            "granted_at, expires_at, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                            "         ON CONFLICT(account_id, qualification_id) DO UPDATE SET granted_by = "
                            "excluded.granted_by, granted_at = excluded.granted_at, expires_at = "
                            "excluded.expires_at, notes = excluded.notes",
                            {g.account_id, g.qualification_id, g.granted_by, g.granted_at, g.expires_at, g.notes});
        !w)
      return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertMemberQualification{g}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<MemberQualification>{std::move(g), std::move(*events)};
}

// Takes back a single grant and leaves the qualification itself in place.
std::expected<std::vector<OpsEvent>, OpsError> OpsStore::revoke_member_qualification(
    std::string_view account_id, std::string_view qualification_id, std::string_view actor, std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    if (auto r = exec_bound(db,
                            "DELETE FROM ops_member_qualifications WHERE account_id = ?1 AND qualification_id = ?2",
                            {std::string(account_id), std::string(qualification_id)});
        !r)
      return std::unexpected(r.error());
    // The changed-row count must be read straight after the delete, before another statement
    // replaces it. Zero means there was no such grant, which saves a separate read beforehand.
    if (db.changes() < 1) return std::unexpected(OpsError::not_found());
    // The op names both halves of the key, since neither alone identifies a grant.
    return std::vector<OpsOp>{ops_op::RemoveMemberQualification{std::string(account_id), std::string(qualification_id)}};
  });
}

}  // namespace operations
