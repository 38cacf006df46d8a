// Writing documents: the content rules, create and edit, the status moves
// and the supersede that replaces a published document.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/id.hpp"
#include "common/sqlite_row.hpp"
#include "common/text.hpp"
#include "knowledge/store.hpp"

namespace knowledge {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace doc_writes {

// Who may make a move: the document's author as well as operations authority, or operations
// authority alone.
enum class Who { author_or_authority, authority };

// One permitted step between two statuses. A pair is listed once in kMoves, so its first match
// settles the answer.
struct Move {
  std::string_view from;
  std::string_view to;
  Who who;
};

// Every status move there is; nothing leaves "superseded" and nothing reaches
// it here (only a supersede does).
constexpr std::array<Move, 8> kMoves{{
    {"draft", "review", Who::author_or_authority},
    {"draft", "published", Who::authority},
    {"draft", "archived", Who::author_or_authority},
    {"review", "draft", Who::author_or_authority},
    {"review", "published", Who::authority},
    {"review", "archived", Who::author_or_authority},
    {"published", "archived", Who::authority},
    {"archived", "draft", Who::authority},
}};

// Looks the pair up and then weighs the caller. Authority passes for every listed pair, an author
// only where the row says so: an author without authority gets true for draft to review, false for
// draft to published. A pair that is not listed, including a status to itself, is false for
// everyone.
bool move_allowed(std::string_view from, std::string_view to, bool author, bool authority) {
  for (const auto& m : kMoves)
    if (m.from == from && m.to == to) return authority || (author && m.who == Who::author_or_authority);
  return false;
}

template <std::size_t N>
bool listed(std::string_view value, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// Wraps a database error as the store's own error, so that a failed statement and a broken rule
// leave the write bodies as one type.
KnowledgeError storage(sql::Error e) { return KnowledgeError::storage(std::move(e)); }

bool blank(std::string_view text) { return common::trim_ws(text).empty(); }

// The revision row of the document as it now stands.
std::expected<void, sql::Error> insert_revision(sql::Connection& db, const KnowledgeDoc& d, std::string_view by,
                                                std::string_view at) {
  // The values stand in the order of ?1 to ?8 and must move together with the column list. The
  // revision is cast because SQLite integers are signed 64-bit.
  auto st = sql::bound_statement(db,
                                 "INSERT INTO kb_revisions (doc_id, revision, at, by, status, title, summary, body) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                 {d.id, static_cast<std::int64_t>(d.revision), std::string(at), std::string(by),
                                  d.status, d.title, d.summary, d.body});
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

// Replaces the row and records the revision, inside the caller's transaction.
std::expected<void, sql::Error> store_change(sql::Connection& db, const KnowledgeDoc& d, std::string_view by,
                                             std::string_view at) {
  // The row is replaced whole, so the document passed in must be complete: callers editing one
  // start from the loaded copy. The caller must already have raised d.revision, as the history row
  // is filed under it. An error from either step has to be returned by the caller for the pair to
  // be undone.
  if (auto written = write_doc_row(db, d); !written) return written;
  return insert_revision(db, d, by, at);
}

// A new draft at revision 1 from checked input.
KnowledgeDoc new_draft(const KnowledgeDocInput& input, const KnowledgeViewer& viewer, std::string_view now) {
  KnowledgeDoc d;
  d.id = common::new_id("kb");
  d.title = std::string(common::trim_ws(input.title));
  d.kind = input.kind;
  d.status = "draft";
  d.summary = std::string(common::trim_ws(input.summary));
  d.body = input.body.value_or("");
  d.tags = input.tags;
  d.links = input.links;
  d.requires_ack = input.requires_ack;
  d.visibility = input.visibility;
  d.author_id = viewer.account_id;
  d.created_at = std::string(now);
  d.updated_at = std::string(now);
  d.updated_by = viewer.account_id;
  d.published_revision = 0;
  d.revision = 1;
  return d;
}

}  // namespace doc_writes

// Stops at the first broken rule, and whether input.id is empty decides between the rules for a
// create and for an edit. It needs no database, so upsert_doc can call it before the write begins.
std::expected<void, KnowledgeError> check_input(const KnowledgeDocInput& input) {
  using doc_writes::blank;
  using doc_writes::listed;
  const auto invalid = [](std::string message) { return std::unexpected(KnowledgeError::invalid(std::move(message))); };
  // Length is counted before trimming: 158 letters with four spaces around them count 162 and are
  // refused, though only 158 would be stored. The message literal is split because a hex escape
  // takes in every hex digit that follows, and 160 would join it.
  if (blank(input.title) || common::char_count(input.title) > kMaxTitleChars)
    return invalid("title is required (\xE2\x89\xA4" "160 chars)");
  // An edit that leaves kind or visibility empty keeps the stored one.
  const bool edit = !input.id.empty();
  if (!(edit && input.kind.empty()))
    if (auto kind = operations::check_one_of(input.kind, kKinds, "kind"); !kind) return kind;
  if (!(edit && input.visibility.empty()))
    if (auto visibility = operations::check_one_of(input.visibility, kVisibilities, "visibility"); !visibility)
      return visibility;
  if (common::char_count(input.summary) > kMaxSummaryChars) return invalid("summary too long");
  // This limit is in bytes, unlike the character limits around it: a body of three-byte UTF-8
  // characters holds 21845 of them. Exactly 65536 bytes still passes.
  if (input.body && input.body->size() > kMaxBodyBytes)
    return invalid("body exceeds " + std::to_string(kMaxBodyBytes) + " bytes \xE2\x80\x94 split the document");
  // An empty list passes, and so do repeated tags. The numbers in the message are written by hand
  // and must follow kMaxTags and kMaxTagChars.
  if (input.tags.size() > kMaxTags || std::any_of(input.tags.begin(), input.tags.end(), [](const std::string& t) {
        return blank(t) || common::char_count(t) > kMaxTagChars;
      }))
    return invalid("tags: at most 12, each \xE2\x89\xA4" "40 chars");
  if (input.links.size() > kMaxLinks) return invalid("too many links");
  for (const auto& link : input.links) {
    if (!listed(link.kind, kLinkKinds) || blank(link.id)) {
      std::string message = "link kind must be one of ";
      // The list is built from kLinkKinds, giving "operation|series|mission" and so on, so a new
      // kind shows up in the message by itself.
      for (std::size_t i = 0; i < kLinkKinds.size(); ++i) {
        if (i > 0) message += '|';
        message += kLinkKinds[i];
      }
      return invalid(std::move(message));
    }
    // The prefix is compared exactly, so an address with a leading space or an upper-case scheme
    // is refused.
    if (link.kind == "url" && !link.id.starts_with("https://") && !link.id.starts_with("http://"))
      return invalid("url links must be http(s)");
  }
  return {};
}

Result<KnowledgeDoc> KnowledgeStore::upsert_doc(const KnowledgeDocInput& input, const KnowledgeViewer& viewer,
                                                std::string_view now) {
  if (auto checked = check_input(input); !checked) return std::unexpected(checked.error());
  return write_grouped<KnowledgeDoc>([&](sql::Connection& db) -> Result<KnowledgeDoc> {
    KnowledgeDoc doc;
    if (input.id.empty()) {
      doc = doc_writes::new_draft(input, viewer, now);
    } else {
      auto stored = load_doc(db, input.id);
      if (!stored) return std::unexpected(doc_writes::storage(std::move(stored.error())));
      // A hidden document answers just like an absent one, so the reply does not give away that it
      // exists. The empty test comes first because can_view needs a document to look at.
      if (!*stored || !can_view(**stored, viewer)) return std::unexpected(KnowledgeError::not_found());
      doc = std::move(**stored);
      if (doc.author_id != viewer.account_id && !viewer.operations_authority)
        return std::unexpected(
            KnowledgeError::conflict("only the author or operations authority may edit this document"));
      // Applies to operations authority too; an archived document has to be moved back to draft
      // before it can be edited.
      if (doc.status == "archived" || doc.status == "superseded")
        return std::unexpected(KnowledgeError::conflict(
            "superseded/archived documents are read-only \xE2\x80\x94 create a new revision by superseding"));
      doc.title = std::string(common::trim_ws(input.title));
      if (!input.kind.empty()) doc.kind = input.kind;
      doc.summary = std::string(common::trim_ws(input.summary));
      // No body and an empty body differ here: none keeps the stored text, an empty string clears
      // it.
      if (input.body) doc.body = *input.body;
      // Tags and links are replaced whole, so an empty list removes them all, whereas in
      // supersede_doc an empty list inherits.
      doc.tags = input.tags;
      doc.links = input.links;
      doc.requires_ack = input.requires_ack;
      if (!input.visibility.empty()) doc.visibility = input.visibility;
      doc.updated_at = std::string(now);
      doc.updated_by = viewer.account_id;
      // Must rise before publishedRevision copies it: a published document at revision 4 becomes 5
      // with publishedRevision 5, while a draft leaves publishedRevision alone. The count rises
      // even if the input changes nothing.
      doc.revision += 1;
      // Every edit of the published text asks for acknowledgement again.
      if (doc.status == "published") doc.published_revision = doc.revision;
    }
    if (auto stored = doc_writes::store_change(db, doc, viewer.account_id, now); !stored)
      return std::unexpected(doc_writes::storage(std::move(stored.error())));
    return doc;
  });
}

Result<KnowledgeDoc> KnowledgeStore::set_doc_status(std::string_view id, std::string_view status,
                                                    const KnowledgeViewer& viewer, std::string_view now) {
  // Only tests that the word is a status at all. "superseded" passes here and is then refused by
  // the move table as a conflict.
  if (auto known = operations::check_one_of(status, kStatuses, "status"); !known)
    return std::unexpected(known.error());
  return write_grouped<KnowledgeDoc>([&](sql::Connection& db) -> Result<KnowledgeDoc> {
    auto stored = load_doc(db, id);
    if (!stored) return std::unexpected(doc_writes::storage(std::move(stored.error())));
    if (!*stored || !can_view(**stored, viewer)) return std::unexpected(KnowledgeError::not_found());
    KnowledgeDoc doc = std::move(**stored);
    // The starting status comes from the row read inside this transaction, so a move that another
    // writer has just made is taken into account.
    if (!doc_writes::move_allowed(doc.status, status, doc.author_id == viewer.account_id,
                                  viewer.operations_authority))
      return std::unexpected(KnowledgeError::conflict("cannot move " + doc.status + " \xE2\x86\x92 " +
                                                      std::string(status) + " with your authority"));
    doc.status = std::string(status);
    // A status move counts as a revision like an edit: a draft at 1 sent to review is 2, and
    // published from there is 3, with publishedRevision 3.
    doc.revision += 1;
    doc.updated_at = std::string(now);
    doc.updated_by = viewer.account_id;
    // Other moves leave these three fields alone, so an archived document still shows its last
    // publication. Publishing again overwrites them.
    if (status == "published") {
      doc.published_at = std::string(now);
      doc.published_by = viewer.account_id;
      doc.published_revision = doc.revision;
    }
    if (auto written = doc_writes::store_change(db, doc, viewer.account_id, now); !written)
      return std::unexpected(doc_writes::storage(std::move(written.error())));
    return doc;
  });
}

Result<KnowledgeDoc> KnowledgeStore::supersede_doc(std::string_view old_id, KnowledgeDocInput input,
                                                   const KnowledgeViewer& viewer, std::string_view now) {
  if (!viewer.operations_authority)
    return std::unexpected(KnowledgeError::conflict("operations authority required to supersede"));
  // One transaction from the read of the old document to the commit: a second
  // supersede waits its turn and then finds the document superseded, so there
  // is never a second successor, nor a successor without its old document.
  return write_grouped<KnowledgeDoc>([&](sql::Connection& db) -> Result<KnowledgeDoc> {
    auto stored = load_doc(db, old_id);
    if (!stored) return std::unexpected(doc_writes::storage(std::move(stored.error())));
    if (!*stored || !can_view(**stored, viewer)) return std::unexpected(KnowledgeError::not_found());
    KnowledgeDoc old = std::move(**stored);
    if (old.status != "published")
      return std::unexpected(KnowledgeError::conflict("only a published document can be superseded"));

    // The gaps are filled before check_input, which sees the final values. An empty list therefore
    // means "as before" and cannot clear the old tags or links. Title, summary, body and
    // requires_ack are not inherited: without a body the successor's is empty.
    if (input.tags.empty()) input.tags = old.tags;
    if (input.links.empty()) input.links = old.links;
    if (input.kind.empty()) input.kind = old.kind;
    if (input.visibility.empty()) input.visibility = old.visibility;
    // With the id cleared the rules for a create apply, so kind and visibility must hold valid
    // words by now.
    input.id.clear();
    if (auto checked = check_input(input); !checked) return std::unexpected(checked.error());

    // The successor is recorded as the draft it starts as, then published.
    KnowledgeDoc next = doc_writes::new_draft(input, viewer, now);
    // Only the history row for revision 1 is written here. The successor's document row does not
    // exist until store_change below writes it at revision 2, so kb_revisions must accept a row
    // for a document not yet stored.
    if (auto drafted = doc_writes::insert_revision(db, next, viewer.account_id, now); !drafted)
      return std::unexpected(doc_writes::storage(std::move(drafted.error())));
    next.status = "published";
    next.published_at = std::string(now);
    next.published_by = viewer.account_id;
    // Goes from 1 to 2 before publishedRevision takes it, so acknowledgements of the successor
    // must reach 2.
    next.revision += 1;
    next.published_revision = next.revision;
    next.supersedes_id = old.id;
    if (auto published = doc_writes::store_change(db, next, viewer.account_id, now); !published)
      return std::unexpected(doc_writes::storage(std::move(published.error())));

    // Together with supersedes_id above, this links the two documents in both directions. The old
    // one's revision rises, say from 5 to 6, while its publishedRevision stays at 5.
    old.status = "superseded";
    old.superseded_by_id = next.id;
    old.revision += 1;
    old.updated_at = std::string(now);
    old.updated_by = viewer.account_id;
    if (auto replaced = doc_writes::store_change(db, old, viewer.account_id, now); !replaced)
      return std::unexpected(doc_writes::storage(std::move(replaced.error())));
    // The caller gets the successor; the old document has to be read again to see its new status.
    return next;
  });
}

}  // namespace knowledge
