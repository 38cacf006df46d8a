// Annotations: the checks of a create or edit, the rights, the rows and
// their revisions.

#include "debrief/annotations.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "common/group_commit.hpp"
#include "common/id.hpp"
#include "common/sqlite_row.hpp"
#include "common/text.hpp"
#include "operations/error.hpp"

namespace debrief {

namespace debrief_annotations {

namespace sql = common::sqlite;
using operations::OpsError;

// Both limits apply to the trimmed text as operations::char_count measures it, and a text exactly
// at the limit passes: a title of 200 is kept, one of 201 is refused.
constexpr std::size_t kMaxTitle = 200;
constexpr std::size_t kMaxBody = 8000;

// The columns every annotation read selects, in the positions
// read_annotation_row takes them from.
#define DBF_ANNOTATION_COLUMNS                                                                                 \
  "id, operation_id, kind, at_seq, at, title, body, author_id, visibility, status, assignee_id, due_at, " \
  "link_kind, link_id, media_url, created_at, updated_at, revision"

// Live rows only; `at` is the client's text, so rows whose `at` is no time
// come first (NULL key) and keep a stable order among themselves.
constexpr std::string_view kListSql = "SELECT " DBF_ANNOTATION_COLUMNS
                                      " FROM dbf_annotations WHERE operation_id = ?1 AND deleted_at = ''"
                                      " ORDER BY time_key(at), at, id";
// Reads across all operations, so the caller must still filter the rows by what the viewer may
// see. The argument is the kind of link, not one linked record.
constexpr std::string_view kOpenActionsSql =
    "SELECT " DBF_ANNOTATION_COLUMNS
    " FROM dbf_annotations WHERE kind = 'action' AND status = 'open' AND link_kind = ?1 AND deleted_at = ''"
    " ORDER BY time_key(at), id";
// A removed annotation reads as absent here, which is why editing or removing it again ends in
// not_found instead of bringing the row back.
constexpr std::string_view kGetSql =
    "SELECT " DBF_ANNOTATION_COLUMNS " FROM dbf_annotations WHERE id = ?1 AND deleted_at = ''";
#undef DBF_ANNOTATION_COLUMNS
// Every revision of the operation's live annotations in one read, grouped by
// annotation; the annotation id comes last, after the columns
// read_revision_row takes.
constexpr std::string_view kOperationHistorySql =
    "SELECT h.revision, h.at, h.by, h.title, h.body, h.status, h.annotation_id FROM dbf_annotation_history h "
    "JOIN dbf_annotations a ON a.id = h.annotation_id WHERE a.operation_id = ?1 AND a.deleted_at = '' "
    "ORDER BY h.annotation_id, h.revision";
// The six columns stand in the same positions as in kOperationHistorySql, because
// read_revision_row reads the rows of both.
constexpr std::string_view kHistorySql =
    "SELECT revision, at, by, title, body, status FROM dbf_annotation_history WHERE annotation_id = ?1 "
    "ORDER BY revision";
// On an id that exists, REPLACE drops the old row and inserts a new one. Every column therefore
// has to be bound: one left off the list would fall back to its default, not keep its stored
// value.
constexpr std::string_view kUpsertSql =
    "INSERT OR REPLACE INTO dbf_annotations (id, operation_id, kind, at_seq, at, title, body, author_id, "
    "visibility, status, assignee_id, due_at, link_kind, link_id, media_url, created_at, updated_at, revision, "
    "deleted_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,'')";
constexpr std::string_view kHistoryInsertSql =
    "INSERT INTO dbf_annotation_history (annotation_id, revision, at, by, title, body, status) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";
// Removal only marks the row; the row and its revisions stay in the file. The time bound to ?2
// must not be empty, since the reads take an empty deleted_at to mean a live row.
constexpr std::string_view kRemoveSql = "UPDATE dbf_annotations SET deleted_at = ?2 WHERE id = ?1";

// The helpers that touch rows speak sql::Error; this turns it into the error type of Result where
// it leaves for the caller.
OpsError storage(sql::Error e) { return OpsError::storage(std::move(e)); }

// Reads the text columns at the given positions into their members; the first
// failure wins.
template <class R>
std::expected<void, sql::Error> read_texts(const sql::Statement& st, R& out,
                                           std::initializer_list<std::pair<int, std::string R::*>> columns) {
  // A failure leaves the members before it already filled, so the callers drop the whole record on
  // an error.
  for (const auto& [column, member] : columns) {
    auto v = sql::text_at(st, column);
    if (!v) return std::unexpected(std::move(v.error()));
    out.*member = std::move(*v);
  }
  return {};
}

// An integer column; a negative value reads 0.
std::expected<std::uint64_t, sql::Error> count_at(const sql::Statement& st, int column) {
  // Counterpart of the signed cast in write_rows: a value up to 2^63 - 1 comes back as it was
  // stored, while a stored -1 reads 0 instead of a huge unsigned number.
  auto v = sql::integer_at(st, column);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v < 0 ? 0 : static_cast<std::uint64_t>(*v);
}

// `text` must select exactly DBF_ANNOTATION_COLUMNS, since read_annotation_row takes its values by
// position. The rows keep the statement's order and their histories are left empty.
std::expected<std::vector<DebriefAnnotation>, sql::Error> query_annotations(sql::Connection& db, std::string_view text,
                                                                            const sql::Params& params) {
  return sql::collect_checked_rows<DebriefAnnotation>(
      db, text, params, [](const sql::Statement& st) { return read_annotation_row(st); });
}

// A revision with the id of its annotation.
struct OwnedRevision {
  // Kept beside the revision because AnnotationRevision itself does not say whose it is;
  // attach_histories uses it to find the owner.
  std::string annotation_id;
  AnnotationRevision revision;
};

std::expected<OwnedRevision, sql::Error> read_owned_revision(const sql::Statement& st) {
  auto revision = read_revision_row(st);
  if (!revision) return std::unexpected(std::move(revision.error()));
  // Position 6 is the annotation id, which kOperationHistorySql puts after the six columns that
  // read_revision_row takes.
  auto id = sql::text_at(st, 6);
  if (!id) return std::unexpected(std::move(id.error()));
  return OwnedRevision{std::move(*id), std::move(*revision)};
}

// Hands every revision of the operation to its listed annotation.
std::expected<void, sql::Error> attach_histories(sql::Connection& db, std::string_view operation_id,
                                                 std::vector<DebriefAnnotation>& listed) {
  auto rows = sql::collect_checked_rows<OwnedRevision>(db, kOperationHistorySql, {std::string(operation_id)},
                                                       &read_owned_revision);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The keys view the ids inside `listed` and the values point at its elements, so `listed` must
  // not grow, shrink or be reordered while the map is in use.
  std::map<std::string_view, DebriefAnnotation*> by_id;
  for (auto& a : listed) by_id.emplace(a.id, &a);
  // The statement orders by annotation and then revision, so appending leaves each history oldest
  // first. Revisions of annotations that were filtered out of `listed` find no entry and are
  // dropped.
  for (auto& row : *rows)
    if (auto it = by_id.find(row.annotation_id); it != by_id.end())
      it->second->history.push_back(std::move(row.revision));
  return {};
}

// The fields a create or edit writes, checked in their fixed order.
struct Checked {
  // Empty for every kind but "action".
  std::string status;
  std::string title;
  std::string body;
};

// Needs no database, so upsert_annotation calls it before joining a write. With several bad
// fields, the first check that fails decides the error.
Result<Checked> check_input(const AnnotationInput& input) {
  using operations::check_one_of;
  if (auto ok = check_one_of(input.kind, {"bookmark", "note", "lesson", "action"}, "kind"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_one_of(input.visibility, {"org", "leaders", "private"}, "visibility"); !ok)
    return std::unexpected(ok.error());
  // The empty text is in this list, so a link is optional. Kind and visibility have no such entry
  // and must be given, on an edit too.
  if (auto ok = check_one_of(input.link_kind,
                             {"", "operation", "knowledge", "qualification", "training", "issue", "media"}, "linkKind");
      !ok)
    return std::unexpected(ok.error());
  Checked out;
  // Only an action has a status. An empty one becomes "open"; for another kind the sent status is
  // ignored, not refused, so a note sent with "done" is stored with "".
  if (input.kind == "action") {
    out.status = input.status.empty() ? "open" : input.status;
    if (auto ok = check_one_of(out.status, {"open", "done", "dropped"}, "status"); !ok)
      return std::unexpected(ok.error());
  }
  // Trimmed before the checks below, so a title of blanks counts as empty and the lengths are
  // those of the text that is stored.
  out.title = std::string(common::trim_ws(input.title));
  out.body = std::string(common::trim_ws(input.body));
  if (operations::char_count(out.title) > kMaxTitle || operations::char_count(out.body) > kMaxBody)
    return std::unexpected(OpsError::invalid("annotation too long"));
  // A bookmark may be bare, since it still marks a moment through `at`.
  if (out.title.empty() && out.body.empty() && input.kind != "bookmark")
    return std::unexpected(OpsError::invalid("a note needs a title or a body"));
  const std::string_view media = input.media_url;
  if (!media.empty() && !media.starts_with("https://") && !media.starts_with("http://"))
    return std::unexpected(OpsError::invalid("mediaUrl must be an http(s) link"));
  return out;
}

bool is_assignee(const DebriefAnnotation& a, const AnnotationViewer& viewer) {
  // Without the test for empty, an annotation assigned to nobody would match a viewer whose
  // account id is empty.
  return !a.assignee_id.empty() && a.assignee_id == viewer.account_id;
}

std::expected<void, sql::Error> run(sql::Connection& db, std::string_view text, const sql::Params& params) {
  auto st = sql::bound_statement(db, text, params);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

// Writes the current row and its revision as a pair, so it must run inside one transaction, with
// a.revision already raised by the caller. `by` is the account making this change, which may
// differ from a.author_id: when a leader edits revision 1, the row keeps its author and the
// history gains revision 2 under the leader's account.
std::expected<void, sql::Error> write_rows(sql::Connection& db, const DebriefAnnotation& a, std::string_view by,
                                           std::string_view now) {
  // SQLite integers are signed 64-bit, hence the cast.
  const auto as_int = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  // The values are matched to ?1 to ?18 of kUpsertSql by place alone, so the two lists must change
  // together.
  if (auto done = run(db, kUpsertSql,
                      {a.id, a.operation_id, a.kind, as_int(a.at_seq), a.at, a.title, a.body, a.author_id, a.visibility,
                       a.status, a.assignee_id, a.due_at, a.link_kind, a.link_id, a.media_url, a.created_at,
                       a.updated_at, as_int(a.revision)});
      !done)
    return done;
  // The revision takes the trimmed title and body and the settled status from the row just
  // written, so the latest history entry and the row agree.
  return run(db, kHistoryInsertSql,
             {a.id, as_int(a.revision), std::string(now), std::string(by), a.title, a.body, a.status});
}

// Runs `body(db)` among the grouped writes of debrief.db: writes that meet
// share one immediate transaction, each in a savepoint of its own (an error
// takes back only its own part), and each is answered once that commit is on
// disk.
template <class Body>
auto grouped(const DebriefStore& store, Body&& body) {
  // The last argument gives database errors of the shared write the same OpsError form as those
  // `body` returns itself.
  return sql::write_together(sql::file_writes(store.path()), std::forward<Body>(body),
                             [](const sql::Error& e) { return storage(e); });
}

}  // namespace debrief_annotations

namespace sql = common::sqlite;

std::expected<DebriefAnnotation, sql::Error> read_annotation_row(const sql::Statement& st) {
  using A = DebriefAnnotation;
  A out;
  // The numbers are places in DBF_ANNOTATION_COLUMNS. Places 3 and 17 are missing because they
  // hold integers, read below. Two text columns swapped on one side only would raise no error and
  // put each text in the wrong member.
  if (auto ok = debrief_annotations::read_texts<A>(st, out,
                                                   {{0, &A::id},
                                                    {1, &A::operation_id},
                                                    {2, &A::kind},
                                                    {4, &A::at},
                                                    {5, &A::title},
                                                    {6, &A::body},
                                                    {7, &A::author_id},
                                                    {8, &A::visibility},
                                                    {9, &A::status},
                                                    {10, &A::assignee_id},
                                                    {11, &A::due_at},
                                                    {12, &A::link_kind},
                                                    {13, &A::link_id},
                                                    {14, &A::media_url},
                                                    {15, &A::created_at},
                                                    {16, &A::updated_at}});
      !ok)
    return std::unexpected(std::move(ok.error()));
  auto at_seq = debrief_annotations::count_at(st, 3);
  if (!at_seq) return std::unexpected(std::move(at_seq.error()));
  out.at_seq = *at_seq;
  auto revision = debrief_annotations::count_at(st, 17);
  if (!revision) return std::unexpected(std::move(revision.error()));
  out.revision = *revision;
  return out;
}

// Reads places 0 to 5 only, so it serves kHistorySql and also kOperationHistorySql with its extra
// column.
std::expected<AnnotationRevision, sql::Error> read_revision_row(const sql::Statement& st) {
  using R = AnnotationRevision;
  R out;
  auto revision = debrief_annotations::count_at(st, 0);
  if (!revision) return std::unexpected(std::move(revision.error()));
  out.revision = *revision;
  if (auto ok = debrief_annotations::read_texts<R>(
          st, out, {{1, &R::at}, {2, &R::by}, {3, &R::title}, {4, &R::body}, {5, &R::status}});
      !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

// An empty optional means no live row, which is kept apart from a failed read. It works on the
// caller's connection, so inside a write it sees that transaction's state. The id is looked up in
// every operation; callers compare operation_id themselves.
std::expected<std::optional<DebriefAnnotation>, sql::Error> get_annotation(sql::Connection& db, std::string_view id) {
  auto rows = debrief_annotations::query_annotations(db, debrief_annotations::kGetSql, {std::string(id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<DebriefAnnotation>{};
  return std::optional<DebriefAnnotation>(std::move(rows->front()));
}

// An id without revisions gives an empty list, not an error. The revisions of a removed annotation
// are still returned, as this statement does not look at deleted_at.
std::expected<std::vector<AnnotationRevision>, sql::Error> annotation_history(sql::Connection& db,
                                                                              std::string_view id) {
  return sql::collect_checked_rows<AnnotationRevision>(
      db, debrief_annotations::kHistorySql, {std::string(id)},
      [](const sql::Statement& st) { return read_revision_row(st); });
}

std::vector<DebriefAnnotation> visible_annotations(std::vector<DebriefAnnotation> annotations,
                                                   const AnnotationViewer& viewer) {
  std::vector<DebriefAnnotation> out;
  out.reserve(annotations.size());
  for (auto& a : annotations) {
    // Author and assignee see the annotation whatever its visibility. Nothing here opens "private"
    // to leaders: a private note by A assigned to B is listed for A and B, but not for a leader C.
    const bool seen = a.author_id == viewer.account_id || debrief_annotations::is_assignee(a, viewer) ||
                      (a.visibility == "leaders" && viewer.is_leader) || a.visibility == "org";
    // Moves out of the list taken by value and keeps its order, so the order of the statement
    // reaches the caller.
    if (seen) out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<DebriefAnnotation>> list_annotations(const DebriefStore& store, std::string_view operation_id,
                                                        const AnnotationViewer& viewer, Histories histories) {
  auto db = store.connect();
  if (!db) return std::unexpected(db.error());
  const std::string operation(operation_id);
  if (histories == Histories::without) {
    // A single statement already reads one consistent state, so this path needs no transaction.
    auto rows = debrief_annotations::query_annotations(*db, debrief_annotations::kListSql, {operation});
    if (!rows) return std::unexpected(debrief_annotations::storage(std::move(rows.error())));
    return visible_annotations(std::move(*rows), viewer);
  }
  // One read transaction: every history belongs to the rows as listed.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(debrief_annotations::storage(std::move(tx.error())));
  auto rows = debrief_annotations::query_annotations(*db, debrief_annotations::kListSql, {operation});
  if (!rows) return std::unexpected(debrief_annotations::storage(std::move(rows.error())));
  // Filtered before the histories are attached, so revisions are only handed to annotations the
  // viewer may see.
  auto seen = visible_annotations(std::move(*rows), viewer);
  if (auto attached = debrief_annotations::attach_histories(*db, operation, seen); !attached)
    return std::unexpected(debrief_annotations::storage(std::move(attached.error())));
  return seen;
}

void write_annotation_json(std::string& out, const DebriefAnnotation& annotation) {
  // Keys and their order come from wire::Schema<DebriefAnnotation>; a member added to the record
  // appears in the JSON only once it is listed there.
  wire::write_text(out, annotation);
}

Result<DebriefAnnotation> upsert_annotation(const DebriefStore& store, std::string_view operation_id,
                                            const AnnotationInput& input, const AnnotationViewer& viewer,
                                            std::string_view now) {
  auto checked = debrief_annotations::check_input(input);
  if (!checked) return std::unexpected(checked.error());

  // Reading the stored row, checking the rights and writing share one write transaction, so no
  // other edit can slip in between: two edits meeting at revision 3 become 4 and 5, not 4 twice.
  return debrief_annotations::grouped(store, [&](sql::Connection& db) -> Result<DebriefAnnotation> {
    DebriefAnnotation a;
    if (!input.id.empty()) {
      auto stored = get_annotation(db, input.id);
      if (!stored) return std::unexpected(debrief_annotations::storage(std::move(stored.error())));
      // An id that belongs to another operation gets the same answer as an unknown one.
      if (!*stored || (*stored)->operation_id != operation_id) return std::unexpected(operations::OpsError::not_found());
      const DebriefAnnotation& old = **stored;
      // Being the assignee gives the right to edit an action, for instance to set it "done". The
      // assignee of a note can see it but not edit it.
      const bool allowed = old.author_id == viewer.account_id || viewer.is_leader ||
                           (old.kind == "action" && debrief_annotations::is_assignee(old, viewer));
      if (!allowed)
        return std::unexpected(operations::OpsError::conflict("only the author, the assignee or a leader may edit this"));
      // Carried over from the stored row because the upsert replaces the row whole. The author
      // stays the first one even when somebody else edits.
      a.id = old.id;
      a.operation_id = old.operation_id;
      a.kind = old.kind;
      a.author_id = old.author_id;
      a.created_at = old.created_at;
      // An edit without a time keeps the stored moment; a new annotation without one takes the
      // time of the request.
      a.at = input.at.empty() ? old.at : input.at;
      a.revision = old.revision + 1;
    } else {
      a.id = common::new_id("dbfa");
      a.operation_id = std::string(operation_id);
      a.kind = input.kind;
      a.author_id = viewer.account_id;
      a.created_at = std::string(now);
      a.at = input.at.empty() ? std::string(now) : input.at;
      a.revision = 1;
    }
    // From here on the input replaces the stored values outright, on an edit too: an empty
    // assignee_id clears the assignee, and an action sent without a status is "open" again. A
    // client therefore has to send every field it wants to keep.
    a.at_seq = input.at_seq;
    // Moves out of `checked`, which lives outside this lambda, so the body must run at most once
    // per call.
    a.title = std::move(checked->title);
    a.body = std::move(checked->body);
    a.visibility = input.visibility;
    a.status = std::move(checked->status);
    a.assignee_id = input.assignee_id;
    a.due_at = input.due_at;
    a.link_kind = input.link_kind;
    a.link_id = input.link_id;
    a.media_url = input.media_url;
    a.updated_at = std::string(now);

    if (auto written = debrief_annotations::write_rows(db, a, viewer.account_id, now); !written)
      return std::unexpected(debrief_annotations::storage(std::move(written.error())));
    // Read before the commit: once committed, the change is answered as made.
    auto history = annotation_history(db, a.id);
    // Returning an error from here takes back the rows written above, so a failed answer never
    // leaves a stored change.
    if (!history) return std::unexpected(debrief_annotations::storage(std::move(history.error())));
    // Includes the revision just written, as its last entry.
    a.history = std::move(*history);
    return a;
  });
}

Result<void> remove_annotation(const DebriefStore& store, std::string_view operation_id, std::string_view id,
                               const AnnotationViewer& viewer, std::string_view now) {
  return debrief_annotations::grouped(store, [&](sql::Connection& db) -> Result<void> {
    // A second removal finds no live row and ends in not_found, so the time of the first removal
    // is kept.
    auto stored = get_annotation(db, id);
    if (!stored) return std::unexpected(debrief_annotations::storage(std::move(stored.error())));
    if (!*stored || (*stored)->operation_id != operation_id) return std::unexpected(operations::OpsError::not_found());
    // Narrower than the right to edit: the assignee of an action may change it but not remove it.
    if ((*stored)->author_id != viewer.account_id && !viewer.is_leader)
      return std::unexpected(operations::OpsError::conflict("only the author or a leader may remove this"));
    // Sets deleted_at alone. The revision number and updated_at stay, and no history row is added,
    // so who removed the annotation is not recorded.
    if (auto done = debrief_annotations::run(db, debrief_annotations::kRemoveSql, {std::string(id), std::string(now)});
        !done)
      return std::unexpected(debrief_annotations::storage(std::move(done.error())));
    return {};
  });
}

// The result can mix operations, and the one is_leader flag of `viewer` is applied to all of them.
// Histories are not loaded.
Result<std::vector<DebriefAnnotation>> open_actions_for_link(const DebriefStore& store, std::string_view link_kind,
                                                             const AnnotationViewer& viewer) {
  auto db = store.connect();
  if (!db) return std::unexpected(db.error());
  auto rows =
      debrief_annotations::query_annotations(*db, debrief_annotations::kOpenActionsSql, {std::string(link_kind)});
  if (!rows) return std::unexpected(debrief_annotations::storage(std::move(rows.error())));
  return visible_annotations(std::move(*rows), viewer);
}

}  // namespace debrief
