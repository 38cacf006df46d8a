#pragma once
// The knowledge store over knowledge.db: documents, their revision rows and
// members' acknowledgements. One connection per call; every write runs in
// the file's grouped writes, in an immediate transaction (shared with the
// writes that meet it, each in a savepoint of its own) that reads the document
// after taking the write lock, so concurrent writers run one after another and
// a failed call leaves the file as it was. Revisions are write counters, never compared
// with a caller's: the last writer wins.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/group_commit.hpp"
#include "common/sqlite.hpp"
#include "knowledge/records.hpp"
#include "migrate/migrate.hpp"
#include "operations/error.hpp"

namespace common::sqlite {
class Row;
}

namespace knowledge {

namespace sql = common::sqlite;

// The store raises not found, invalid, conflict and storage.
using KnowledgeError = operations::OpsError;

template <class T>
using Result = std::expected<T, KnowledgeError>;

// The store's migration list ("knowledge-baseline").
std::span<const migrate::Migration> migrations();

// Content limits of a document.
inline constexpr std::size_t kMaxTitleChars = 160;
inline constexpr std::size_t kMaxSummaryChars = 600;
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMaxTags = 12;
inline constexpr std::size_t kMaxTagChars = 40;
inline constexpr std::size_t kMaxLinks = 40;

// The content rules of a write, in their order; the first failure is the
// Invalid message. Character limits count the untrimmed text. An edit (an
// input with an id) may leave kind and visibility empty to keep them.
std::expected<void, KnowledgeError> check_input(const KnowledgeDocInput& input);

// A kb_docs row read by column name; without the body it stays empty. Tags
// and links that do not read as their lists read as empty lists.
KnowledgeDoc read_doc_row(const sql::Row& row, bool with_body);
// Replaces the document's row whole.
std::expected<void, sql::Error> write_doc_row(sql::Connection& db, const KnowledgeDoc& doc);
// The document with its body on the caller's connection (inside its
// transaction); none when absent. No visibility rule.
std::expected<std::optional<KnowledgeDoc>, sql::Error> load_doc(sql::Connection& db, std::string_view id);

class KnowledgeStore {
 public:
  // Creates the folder (a failure there is ignored), migrates the file and
  // makes the handle.
  static std::expected<std::shared_ptr<KnowledgeStore>, migrate::MigrateError> open(
      const std::filesystem::path& path);

  explicit KnowledgeStore(std::filesystem::path path) : path_(std::move(path)) {}
  KnowledgeStore(const KnowledgeStore&) = delete;
  KnowledgeStore& operator=(const KnowledgeStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Read-write, create, URI names, no library mutex, 3 s busy time-out.
  Result<sql::Connection> connect() const;

  // --- reads ------------------------------------------------------------------
  // The document with its body; NotFound when absent or hidden from the viewer.
  Result<KnowledgeDoc> get_doc(std::string_view id, const KnowledgeViewer& viewer) const;
  // The visible documents without bodies, most recently updated first (equal
  // times by id), with every acknowledgement of the viewer.
  Result<KnowledgeList> list_docs(const KnowledgeViewer& viewer, std::string_view computed_at) const;
  // The visible published documents carrying a link of that kind to that id,
  // in list order.
  Result<std::vector<KnowledgeDoc>> linked_docs(std::string_view kind, std::string_view id,
                                                const KnowledgeViewer& viewer, std::string_view now) const;
  // Every revision row of a visible document, oldest first.
  Result<std::vector<KnowledgeRevision>> list_revisions(std::string_view id, const KnowledgeViewer& viewer) const;
  // The same as the reply's JSON text, byte for byte what the list's value
  // writes, each revision written as it is read and none of them kept.
  Result<std::vector<std::uint8_t>> revisions_text(std::string_view id, const KnowledgeViewer& viewer) const;

  // --- writes -----------------------------------------------------------------
  // An empty input id creates a draft at revision 1; otherwise the author or
  // operations authority edits a draft, review or published document (a
  // published one stays published and its publishedRevision follows).
  Result<KnowledgeDoc> upsert_doc(const KnowledgeDocInput& input, const KnowledgeViewer& viewer,
                                  std::string_view now);
  // One move of the transition table; the status is checked before the file
  // is opened.
  Result<KnowledgeDoc> set_doc_status(std::string_view id, std::string_view status, const KnowledgeViewer& viewer,
                                      std::string_view now);
  // Replaces a published document: in one transaction the successor is made
  // (a draft at revision 1, published at revision 2, both revisions recorded)
  // and the old document superseded, or nothing changes. Empty tags, links,
  // kind and visibility of the input take the old document's.
  Result<KnowledgeDoc> supersede_doc(std::string_view old_id, KnowledgeDocInput input,
                                     const KnowledgeViewer& viewer, std::string_view now);

  // --- acknowledgements ---------------------------------------------------------
  // Records the viewer's acknowledgement of the published revision, replacing
  // an earlier one.
  Result<KnowledgeAck> acknowledge(std::string_view id, const KnowledgeViewer& viewer, std::string_view now);
  // For leaders and operations authority: the acknowledgements that reach the
  // published revision, and the members (in the given order) without one.
  Result<KnowledgeAckReport> ack_report(std::string_view id, const std::vector<std::string>& members,
                                        const KnowledgeViewer& viewer) const;

 private:
  // Every write runs among the file's grouped writes: writes that meet share
  // one immediate transaction, each in a savepoint of its own (an error takes
  // back only its own part), and each is answered once that commit is on disk.
  template <class T, class Body>
  Result<T> write_grouped(Body&& body) const {
    return sql::write_together(sql::file_writes(path_), std::forward<Body>(body), &grouped_error);
  }
  static KnowledgeError grouped_error(const sql::Error& e);

  std::filesystem::path path_;
};

}  // namespace knowledge
