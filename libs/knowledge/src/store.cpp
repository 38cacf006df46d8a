// The knowledge store's schema, handle, rows and reads.

#include "knowledge/store.hpp"

#include <array>
#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <wire/schema.hpp>
#include <wire/writer.hpp>

#include "common/sqlite_row.hpp"

namespace knowledge {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace store_rows {

using common::sqlite::Row;

// Two keys carry rules the code relies on. kb_revisions takes one row per document and revision
// number, so a second insert of the same number fails the write. kb_acks holds one row per
// document and account, so a repeated acknowledgement replaces the earlier one. kb_acks_account
// serves the lookup by account alone, which the primary key cannot since it starts with doc_id.
constexpr std::string_view kBaseline = R"sql(
CREATE TABLE IF NOT EXISTS kb_docs (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  tags_json TEXT NOT NULL DEFAULT '[]',
  links_json TEXT NOT NULL DEFAULT '[]',
  requires_ack INTEGER NOT NULL DEFAULT 0,
  visibility TEXT NOT NULL DEFAULT 'org',
  supersedes_id TEXT NOT NULL DEFAULT '',
  superseded_by_id TEXT NOT NULL DEFAULT '',
  author_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  updated_by TEXT NOT NULL DEFAULT '',
  published_at TEXT NOT NULL DEFAULT '',
  published_by TEXT NOT NULL DEFAULT '',
  published_revision INTEGER NOT NULL DEFAULT 0,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS kb_revisions (
  doc_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  at TEXT NOT NULL,
  by TEXT NOT NULL,
  status TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (doc_id, revision)
);
CREATE TABLE IF NOT EXISTS kb_acks (
  doc_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY (doc_id, account_id)
);
CREATE INDEX IF NOT EXISTS kb_acks_account ON kb_acks (account_id);
)sql";

std::expected<void, sql::Error> baseline(sql::Connection& db) { return db.exec(kBaseline); }

// The document list, newest change first, reads in the order of this index
// instead of sorting every document.
std::expected<void, sql::Error> updated_order_index(sql::Connection& db) {
  // SQLite uses an index on an expression only when the query spells the same expression. Both
  // this index and list_sql() take theirs from sql::time_order("updated_at"), so a change to one
  // without the other brings the sort back.
  return db.exec("CREATE INDEX IF NOT EXISTS kb_docs_updated ON kb_docs (" + sql::time_order("updated_at") +
                 " DESC, id);");
}

// The order matters: step 2 puts an index on kb_docs, which step 1 creates.
constexpr std::array<migrate::Migration, 2> kMigrations{
    {{1, "knowledge-baseline", &baseline}, {2, "knowledge-updated-order-index", &updated_order_index}}};

// Every column but the body: lists never read the texts.
constexpr std::string_view kListColumns =
    "SELECT id, title, kind, status, summary, tags_json, links_json, requires_ack, visibility, supersedes_id, "
    "superseded_by_id, author_id, created_at, updated_at, updated_by, published_at, published_by, "
    "published_revision, revision FROM kb_docs";

// Texts that are no time last, as the plain key's NULL came in this order.
const std::string& list_sql() {
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string text =
      std::string(kListColumns) + " ORDER BY " + sql::time_order("updated_at") + " DESC, id";
  return text;
}

// A stored list: a JSON array of its element type and nothing after it but
// white space; anything else reads as empty.
template <class T>
std::vector<T> list_column(const Row& row, std::string_view column) {
  // A text that does not parse is not reported: the caller gets an empty list, the same as for a
  // stored [].
  auto list = wire::read_text<std::vector<T>>(row.text(column));
  return list ? std::move(*list) : std::vector<T>{};
}

// The braces fill KnowledgeAck by position while the columns are read by name. A query that uses
// this reader must select all four columns, in whatever order.
KnowledgeAck ack_from_row(const Row& row) {
  return {row.text("doc_id"), row.text("account_id"), row.revision("revision"), row.text("at")};
}

KnowledgeError storage(sql::Error e) { return KnowledgeError::storage(std::move(e)); }

}  // namespace store_rows

// The span looks into a constant with static lifetime, so callers may keep it.
std::span<const migrate::Migration> migrations() { return store_rows::kMigrations; }

// The order of the checks is the rule. Author and operations authority pass first, so neither is
// stopped by a leaders-only mark or a draft status. For the rest, a leaders-only document needs a
// leader, and so does a draft or one in review. Archived and superseded documents fall through to
// the last line and are as visible as published ones.
bool can_view(const KnowledgeDoc& doc, const KnowledgeViewer& viewer) {
  if (doc.author_id == viewer.account_id) return true;
  if (viewer.operations_authority) return true;
  if (doc.visibility == "leaders" && !viewer.leader) return false;
  if (doc.status == "draft" || doc.status == "review") return viewer.leader;
  return true;
}

// Without with_body the body column is not asked for, which is what lets rows of kListColumns be
// read here. The body then stays empty, so such a document must not be handed to write_doc_row,
// which would store the empty text over the real one.
KnowledgeDoc read_doc_row(const sql::Row& row, bool with_body) {
  using store_rows::list_column;
  KnowledgeDoc d;
  d.id = row.text("id");
  d.title = row.text("title");
  d.kind = row.text("kind");
  d.status = row.text("status");
  d.summary = row.text("summary");
  if (with_body) d.body = row.text("body");
  d.tags = list_column<std::string>(row, "tags_json");
  d.links = list_column<KnowledgeLink>(row, "links_json");
  d.requires_ack = row.flag("requires_ack");
  d.visibility = row.text("visibility");
  d.supersedes_id = row.text("supersedes_id");
  d.superseded_by_id = row.text("superseded_by_id");
  d.author_id = row.text("author_id");
  d.created_at = row.text("created_at");
  d.updated_at = row.text("updated_at");
  d.updated_by = row.text("updated_by");
  d.published_at = row.text("published_at");
  d.published_by = row.text("published_by");
  d.published_revision = row.revision("published_revision");
  d.revision = row.revision("revision");
  return d;
}

// Writes the whole row: INSERT OR REPLACE drops the row with the same id and inserts this one, so
// nothing of the old row survives unless d carries it. The values are bound by position, ?1 to ?20
// in the order of the column names. A new column needs its name, its placeholder and its value at
// the same place in all three lists, and a line in read_doc_row.
std::expected<void, sql::Error> write_doc_row(sql::Connection& db, const KnowledgeDoc& d) {
  auto st = sql::bound_statement(
      db,
      "INSERT OR REPLACE INTO kb_docs (id, title, kind, status, summary, body, tags_json, links_json, requires_ack, "
      "visibility, supersedes_id, superseded_by_id, author_id, created_at, updated_at, updated_by, published_at, "
      "published_by, published_revision, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16, ?17, ?18, ?19, ?20)",
      {d.id, d.title, d.kind, d.status, d.summary, d.body, wire::write_text(d.tags), wire::write_text(d.links),
       std::int64_t{d.requires_ack ? 1 : 0}, d.visibility, d.supersedes_id, d.superseded_by_id, d.author_id,
       d.created_at, d.updated_at, d.updated_by, d.published_at, d.published_by,
       static_cast<std::int64_t>(d.published_revision), static_cast<std::int64_t>(d.revision)});
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

// Two levels of result: the outer one fails when SQL fails, the inner one is empty when no row has
// this id. Visibility is not checked here; the callers apply can_view themselves.
std::expected<std::optional<KnowledgeDoc>, sql::Error> load_doc(sql::Connection& db, std::string_view id) {
  return sql::first_row<KnowledgeDoc>(db, "SELECT * FROM kb_docs WHERE id = ?1", {std::string(id)},
                                      [](const sql::Row& row) { return read_doc_row(row, true); });
}

std::expected<std::shared_ptr<KnowledgeStore>, migrate::MigrateError> KnowledgeStore::open(
    const std::filesystem::path& path) {
  std::error_code ignored;
  // A bare file name has no parent, and there is then no folder to create. An error of the
  // creation is dropped here; the migration's result below decides whether opening succeeded.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // The schema is brought up to date before a handle exists. Constructing a KnowledgeStore
  // directly skips both this and the folder.
  if (auto migrated = migrate::run(path, migrations()); !migrated) return std::unexpected(migrated.error());
  return std::make_shared<KnowledgeStore>(path);
}

Result<sql::Connection> KnowledgeStore::connect() const {
  auto db = sql::Connection::open(path_, {.reuse = true});
  if (!db) return std::unexpected(store_rows::storage(std::move(db.error())));
  return std::move(*db);
}

Result<KnowledgeDoc> KnowledgeStore::get_doc(std::string_view id, const KnowledgeViewer& viewer) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto doc = load_doc(*db, id);
  if (!doc) return std::unexpected(store_rows::storage(std::move(doc.error())));
  // A hidden document gives the same answer as a missing one, so the answer does not reveal that
  // the id exists. The empty case has to be tested first, as can_view needs a document.
  if (!*doc || !can_view(**doc, viewer)) return std::unexpected(KnowledgeError::not_found());
  return std::move(**doc);
}

Result<KnowledgeList> KnowledgeStore::list_docs(const KnowledgeViewer& viewer, std::string_view computed_at) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // Chronological, not text order: a fraction sorts a time text out of place.
  auto docs = sql::collect_rows<KnowledgeDoc>(
      *db, store_rows::list_sql(), {},
      [](const sql::Row& row) { return read_doc_row(row, false); });
  if (!docs) return std::unexpected(store_rows::storage(std::move(docs.error())));
  // The rows are filtered after the read, through the same can_view that get_doc uses, so the list
  // and the single read cannot disagree about who sees what.
  std::erase_if(*docs, [&](const KnowledgeDoc& d) { return !can_view(d, viewer); });
  // Asked by account alone and not matched with the documents kept above: the acknowledgement of a
  // document that is now hidden from the viewer is still returned.
  auto acks = sql::collect_rows<KnowledgeAck>(
      *db, "SELECT doc_id, account_id, revision, at FROM kb_acks WHERE account_id = ?1", {viewer.account_id},
      &store_rows::ack_from_row);
  if (!acks) return std::unexpected(store_rows::storage(std::move(acks.error())));
  return KnowledgeList{std::move(*docs), std::move(*acks), std::string(computed_at)};
}

Result<std::vector<KnowledgeDoc>> KnowledgeStore::linked_docs(std::string_view kind, std::string_view id,
                                                              const KnowledgeViewer& viewer,
                                                              std::string_view now) const {
  // Built on the list, so the visibility filter and the newest-first order come with it, and the
  // documents have no body. The acknowledgements it also reads are not used.
  auto listed = list_docs(viewer, now);
  if (!listed) return std::unexpected(listed.error());
  auto& docs = listed->docs;
  // Kept are published documents with at least one link of this kind and this id; the label is not
  // compared. For "operation" and "op_1", a link {"operation", "op_1", "Night raid"} matches and
  // {"unit", "op_1", ""} does not. A document without links goes, because none_of is true for an
  // empty range.
  std::erase_if(docs, [&](const KnowledgeDoc& d) {
    return d.status != "published" ||
           std::none_of(d.links.begin(), d.links.end(),
                        [&](const KnowledgeLink& l) { return l.kind == kind && l.id == id; });
  });
  return std::move(docs);
}

namespace {

// Shared by list_revisions and revisions_text, so both give the same revisions, oldest first. It
// must select the eight columns that revision_of reads.
constexpr std::string_view kRevisionsSql =
    "SELECT doc_id, revision, at, by, status, title, summary, body FROM kb_revisions WHERE doc_id = ?1 "
    "ORDER BY revision";

KnowledgeRevision revision_of(const sql::Row& row) {
  return KnowledgeRevision{row.text("doc_id"),  row.revision("revision"), row.text("at"),
                           row.text("by"),      row.text("status"),       row.text("title"),
                           row.text("summary"), row.text("body")};
}

// What one revision's text is likely to take beyond its title, summary and
// body: its keys, marks, ids and time.
constexpr std::size_t kRevisionKeysRoom = 256;

}  // namespace

Result<std::vector<KnowledgeRevision>> KnowledgeStore::list_revisions(std::string_view id,
                                                                      const KnowledgeViewer& viewer) const {
  // The document is read just for its check: a viewer who may not see it as it is now gets none of
  // its past texts either.
  if (auto doc = get_doc(id, viewer); !doc) return std::unexpected(doc.error());
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto rows = sql::collect_rows<KnowledgeRevision>(*db, kRevisionsSql, {std::string(id)}, &revision_of);
  if (!rows) return std::unexpected(store_rows::storage(std::move(rows.error())));
  return std::move(*rows);
}

Result<std::vector<std::uint8_t>> KnowledgeStore::revisions_text(std::string_view id,
                                                                 const KnowledgeViewer& viewer) const {
  // Same gate as in list_revisions. What follows writes the JSON array row by row, without first
  // collecting the revisions in a vector; a document with no revision rows gives "[]".
  if (auto doc = get_doc(id, viewer); !doc) return std::unexpected(doc.error());
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // Room from the rows' count and the bytes of their texts, an escape in
  // every fourth byte; a document's revisions are few enough to measure.
  auto room = sql::first_row<std::size_t>(
      *db,
      "SELECT count(*) AS n, total(length(CAST(title AS BLOB)) + length(CAST(summary AS BLOB)) + "
      "length(CAST(body AS BLOB))) AS bytes FROM kb_revisions WHERE doc_id = ?1",
      {std::string(id)}, [](const sql::Row& row) {
        // total() gives 0.0 over no rows where sum() would give NULL. The casts to BLOB make
        // length() count bytes instead of characters.
        const auto bytes = static_cast<std::size_t>(std::max(0.0, row.real("bytes")));
        // Three revisions with 4000 bytes of text ask for 3 * 256 + 4000 + 1000 + 64 = 5832 bytes.
        return static_cast<std::size_t>(row.integer("n")) * kRevisionKeysRoom + bytes + bytes / 4 + 64;
      });
  // The room is an estimate, so a failed measurement does not end the call; it goes on with 0.
  wire::PiecedText text(room && *room ? **room : 0);
  text.piece() += '[';
  bool first = true;
  auto read = sql::each_row(*db, kRevisionsSql, {std::string(id)}, [&](const sql::Row& row) {
    // exchange returns the old value, so the first row writes no comma and each later one writes
    // it before itself: three revisions, two commas.
    if (!std::exchange(first, false)) text.piece() += ',';
    wire::write_value_text(text.piece(), revision_of(row));
    text.wrote();
  });
  // A read that breaks off midway returns the error, and the array begun above is dropped.
  if (!read) return std::unexpected(store_rows::storage(std::move(read.error())));
  text.piece() += ']';
  return text.take();
}

Result<KnowledgeAck> KnowledgeStore::acknowledge(std::string_view id, const KnowledgeViewer& viewer,
                                                 std::string_view now) {
  // The document is read in the write's own transaction: one archived or
  // edited meanwhile is never acknowledged at the revision it had.
  return write_grouped<KnowledgeAck>([&](sql::Connection& db) -> Result<KnowledgeAck> {
    auto doc = load_doc(db, id);
    if (!doc) return std::unexpected(store_rows::storage(std::move(doc.error())));
    if (!*doc || !can_view(**doc, viewer)) return std::unexpected(KnowledgeError::not_found());
    // Checked after visibility, so a viewer who may not see a draft hears "not found" and not that
    // it is unpublished.
    if ((*doc)->status != "published")
      return std::unexpected(KnowledgeError::conflict("only a published document can be acknowledged"));
    // Records the published revision, the number ack_report measures against, and not the time or
    // revision of the viewer's own reading.
    KnowledgeAck ack{std::string(id), viewer.account_id, (*doc)->published_revision, std::string(now)};
    // The key (doc_id, account_id) makes a second acknowledgement overwrite the revision and time
    // of the first.
    auto st = sql::bound_statement(db,
                                   "INSERT OR REPLACE INTO kb_acks (doc_id, account_id, revision, at) "
                                   "VALUES (?1, ?2, ?3, ?4)",
                                   {ack.doc_id, ack.account_id, static_cast<std::int64_t>(ack.revision), ack.at});
    if (!st) return std::unexpected(store_rows::storage(std::move(st.error())));
    if (auto ran = st->run(); !ran) return std::unexpected(store_rows::storage(std::move(ran.error())));
    return ack;
  });
}

KnowledgeError KnowledgeStore::grouped_error(const sql::Error& e) { return store_rows::storage(e); }

Result<KnowledgeAckReport> KnowledgeStore::ack_report(std::string_view id, const std::vector<std::string>& members,
                                                      const KnowledgeViewer& viewer) const {
  // Asked before the document is read, so a plain member gets this answer for a missing id and for
  // a document of their own as well.
  if (!viewer.operations_authority && !viewer.leader)
    return std::unexpected(KnowledgeError::conflict("leaders only"));
  auto doc = get_doc(id, viewer);
  if (!doc) return std::unexpected(doc.error());
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // With published revision 4, an acknowledgement at 3 no longer counts and one at 4 does.
  auto acks = sql::collect_rows<KnowledgeAck>(
      *db, "SELECT doc_id, account_id, revision, at FROM kb_acks WHERE doc_id = ?1 AND revision >= ?2",
      {std::string(id), static_cast<std::int64_t>(doc->published_revision)}, &store_rows::ack_from_row);
  if (!acks) return std::unexpected(store_rows::storage(std::move(acks.error())));
  KnowledgeAckReport report{std::string(id), doc->published_revision, std::move(*acks), {}};
  // The set holds views into the account ids of report.acknowledged. It is filled after the rows
  // have moved there, and that vector must not change while the set is in use.
  std::unordered_set<std::string_view> counted;
  for (const auto& a : report.acknowledged) counted.insert(a.account_id);
  // Pending keeps the order of members, and a name given twice is listed twice. An account that
  // acknowledged but is not in members stays in acknowledged.
  for (const auto& member : members)
    if (!counted.contains(member)) report.pending.push_back(member);
  return report;
}

}  // namespace knowledge
