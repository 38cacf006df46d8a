// Debrief exports: the audience's kinds, the redactions, the content hash and
// the record of each distinct export.

#include "debrief/export.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/sha256.hpp"
#include "common/sqlite_row.hpp"
#include "debrief/annotations.hpp"
#include "operations/error.hpp"
#include "wire/writer.hpp"

namespace debrief {

namespace debrief_export {

namespace sql = common::sqlite;

// A row that would break a uniqueness rule of the table is passed over without an error, and the
// row already there keeps its values.
constexpr std::string_view kRecordSql =
    "INSERT OR IGNORE INTO dbf_exports (operation_id, audience, content_hash, generated_at, generated_by) "
    "VALUES (?1,?2,?3,?4,?5)";

// The hashed text goes to the digest in pieces of about this size, so a long
// timeline never sits in memory as one text.
constexpr std::size_t kHashChunk = 64 * 1024;

template <std::size_t N>
std::vector<std::string> owned(const std::string_view (&kinds)[N]) {
  return {std::begin(kinds), std::end(kinds)};
}

template <class List>
bool holds(const List& list, std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The separator is written once `out` holds something, so an empty first part leaves no separator
// behind: "" and "a" join to "a".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Writes the compact text into a buffer that is handed to the digest each
// time it grows past one chunk.
class HashWriter {
 public:
  // The audience enters the digest ahead of the text, so the same content hashes differently for
  // each audience. The extra 4096 bytes let an ordinary item run past the chunk size without
  // growing the buffer.
  explicit HashWriter(std::string_view audience) {
    digest_.update(audience);
    text_.reserve(kHashChunk + 4096);
  }
  std::string& text() { return text_; }
  // Called after a whole item, so a piece can be longer than kHashChunk. Where the pieces are cut
  // does not change the digest.
  void flush_if_full() {
    if (text_.size() < kHashChunk) return;
    digest_.update(text_);
    text_.clear();
  }
  std::string finish() {
    digest_.update(text_);
    text_.clear();
    return digest_.finish_hex();
  }

 private:
  common::Sha256 digest_;
  std::string text_;
};

// A list held in blocks (a range of ranges), written as one array.
template <class Blocks, class Write>
void write_blocks(HashWriter& w, const Blocks& blocks, Write write) {
  w.text() += '[';
  // One flag spans all the blocks, so commas run across their borders and the text is the same
  // however the items are divided. The hash of a plain list and that of packed blocks agree
  // because of this.
  bool first = true;
  for (const auto& block : blocks)
    for (const auto& item : block) {
      if (!first) w.text() += ',';
      first = false;
      write(w.text(), item);
      w.flush_if_full();
    }
  w.text() += ']';
}

// Packed entries, each unpacked into one record in turn.
void write_blocks(HashWriter& w, const EntryBlocks& blocks, void (*write)(std::string&, const TimelineEntry&)) {
  TimelineEntry e;
  w.text() += '[';
  bool first = true;
  for (const auto& block : blocks)
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (!first) w.text() += ',';
      first = false;
      block.read(i, e);
      write(w.text(), e);
      w.flush_if_full();
    }
  w.text() += ']';
}

// The fields, their order and the marks between them define the hash, so changing one changes the
// hash of an unchanged export. From the summary only the operation id, status, completion time and
// event count take part.
template <class Blocks>
std::string content_hash(std::string_view audience, const DebriefSummary& summary, const Blocks& entries,
                         std::span<const DebriefAnnotation> annotations) {
  HashWriter w(audience);
  // The reference stays good across flushes, because the writer empties its one buffer and never
  // replaces it.
  std::string& text = w.text();
  text += '[';
  wire::append_string(text, summary.operation_id);
  text += ',';
  wire::append_string(text, summary.status);
  text += ',';
  wire::append_string(text, summary.completed_at);
  text += ',';
  wire::append_u64(text, summary.events);
  text += ',';
  // EntryBlocks picks the overload that unpacks entries, while an array of spans picks the
  // template.
  write_blocks(w, entries, &write_timeline_entry_json);
  text += ',';
  // The span is wrapped in an array to make the range of ranges that write_blocks expects; the
  // annotations themselves are not copied.
  write_blocks(w, std::array{annotations}, &write_annotation_json);
  text += ']';
  return w.finish();
}

// More than the export's text takes: its entries and annotations with every
// key and mark, each text as if one in four of its bytes were escaped.
std::size_t text_room(const ExportInBlocks& made) {
  // For 1000 entries packed in 320000 bytes and no annotations, texts comes to 480000 and the room
  // to 65536 + 480000 + 120000 + 256000 = 921536 bytes.
  std::size_t texts = 0;
  std::size_t records = made.record.annotations.size();
  auto add = [&](const std::string& t) { texts += t.size(); };
  // A packed entry is its texts with a byte or two before each; the half
  // more covers the marks around a label argument's name and value.
  for (const auto& block : made.entries) {
    records += block.size();
    texts += block.bytes() + block.bytes() / 2;
  }
  for (const auto& a : made.record.annotations) {
    for (const auto* t : {&a.id, &a.operation_id, &a.kind, &a.at, &a.title, &a.body, &a.author_id, &a.visibility,
                          &a.status, &a.assignee_id, &a.due_at, &a.link_kind, &a.link_id, &a.media_url,
                          &a.created_at, &a.updated_at})
      add(*t);
  }
  constexpr std::size_t kKeysPerRecord = 256;
  // The fixed 64 KiB is for what is not counted above, such as the summary and the redaction
  // labels.
  return 64 * 1024 + texts + texts / 4 + records * kKeysPerRecord;
}

}  // namespace debrief_export

// Keeps the order of the entries. An empty list of kinds keeps nothing, unlike the timeline
// filter, where an empty list lets everything through.
std::vector<TimelineEntry> entries_of_kinds(std::span<const TimelineEntry> entries,
                                            std::span<const std::string> kinds) {
  std::vector<TimelineEntry> out;
  for (const auto& entry : entries)
    if (debrief_export::holds(kinds, entry.kind)) out.push_back(entry);
  return out;
}

std::vector<std::string> kinds_outside_public(std::span<const std::string> kinds) {
  std::vector<std::string> out;
  for (const auto& kind : kinds)
    if (!debrief_export::holds(kPublicKinds, kind)) out.push_back(kind);
  return out;
}

// Both audiences get only "org" annotations without their edit history. The public gets just the
// lessons among them, with the people and the media link blanked, while title and body stay as
// written.
std::vector<DebriefAnnotation> export_annotations(std::span<const DebriefAnnotation> annotations, bool for_public) {
  std::vector<DebriefAnnotation> out;
  for (const auto& a : annotations) {
    if (a.visibility != "org") continue;
    if (for_public && a.kind != "lesson") continue;
    // The blanking is done on a copy, since the caller's annotations are read-only here.
    DebriefAnnotation copy = a;
    copy.history.clear();
    if (for_public) {
      copy.author_id.clear();
      copy.assignee_id.clear();
      copy.media_url.clear();
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Hashes what it is given, without filtering or redacting. To match the hash of a built export,
// pass the entries and annotations as they stand in that export.
std::string export_content_hash(std::string_view audience, const DebriefSummary& summary,
                                std::span<const TimelineEntry> entries,
                                std::span<const DebriefAnnotation> annotations) {
  return debrief_export::content_hash(audience, summary, std::array{entries}, annotations);
}

Result<DebriefExport> build_export(std::string_view audience, DebriefSummary summary,
                                   std::vector<TimelineEntry> entries,
                                   std::span<const DebriefAnnotation> annotations, std::string_view caller,
                                   std::string_view now) {
  EntryBlocks blocks;
  // Everything goes into one block, and the unpacked vector is freed before filtering starts, so
  // the two forms are not both held through the build.
  blocks.emplace_back(entries.begin(), entries.end());
  std::vector<TimelineEntry>().swap(entries);
  auto made = build_export_in_blocks(audience, std::move(summary), std::move(blocks), annotations, caller, now);
  if (!made) return std::unexpected(made.error());
  // The blocks carry the entries until here; the record's own list is filled only for callers that
  // want it unpacked.
  made->record.entries = joined_entries(std::move(made->entries));
  return std::move(made->record);
}

// Keeps the order of the entries given, so they must come already sorted. An unknown audience is
// refused before any work is done.
Result<ExportInBlocks> build_export_in_blocks(std::string_view audience, DebriefSummary summary, EntryBlocks entries,
                                              std::span<const DebriefAnnotation> annotations,
                                              std::string_view caller, std::string_view now) {
  const bool for_public = audience == "public";
  if (!for_public && audience != "org")
    return std::unexpected(operations::OpsError::invalid("audience must be one of org|public"));

  ExportInBlocks made;
  DebriefExport& out = made.record;
  out.audience = std::string(audience);
  out.included_kinds = for_public ? debrief_export::owned(kPublicKinds) : debrief_export::owned(kOrgKinds);
  // Filtered (and for the public redacted) a block at a time: a long
  // timeline is not held twice.
  TimelineEntry e;
  for (auto& block : entries) {
    EntryBlock kept;
    // Filtering and redacting can only shorten the packed bytes, so the source block's size is
    // enough room.
    kept.reserve(block.size(), block.bytes());
    for (std::size_t i = 0; i < block.size(); ++i) {
      // The kind is read in place, so an entry that is dropped is never unpacked.
      if (!debrief_export::holds(out.included_kinds, block.kind(i))) continue;
      if (!for_public) {
        // Nothing changes for the organisation, so the packed bytes are copied as they are.
        kept.push_packed(block, i);
        continue;
      }
      // A participation's subject is the member's account, so it goes with
      // the other people fields.
      block.read(i, e);
      e.actor_id.clear();
      e.account_id.clear();
      e.detail.clear();
      if (e.subject_kind == "participation") e.subject_id.clear();
      // Blanked fields change the packed lengths, so the entry has to be packed afresh.
      kept.push_back(e);
    }
    // Freed before the next block is filtered; from here on the source block has no entries to
    // read.
    block.release();
    if (!kept.empty()) made.entries.push_back(std::move(kept));
  }
  if (for_public) {
    // Names the organisation kinds the public list leaves out, whether or not this timeline had
    // entries of those kinds.
    out.redactions.push_back(with_arg(common::TrelmLabel::make("dbf.export.redacted.kinds"), "kinds",
                                      debrief_export::joined(kinds_outside_public(debrief_export::owned(kOrgKinds)),
                                                             ", ")));
    out.redactions.push_back(common::TrelmLabel::make("dbf.export.redacted.people"));
    out.redactions.push_back(common::TrelmLabel::make("dbf.export.redacted.text"));
  }
  out.annotations = export_annotations(annotations, for_public);
  // Looks at the annotations as given, because the filtered list has no private ones left to find.
  // Both audiences are told. A non-lesson withheld from the public does not by itself cause this
  // label.
  if (std::any_of(annotations.begin(), annotations.end(), [](const auto& a) { return a.visibility != "org"; }))
    out.redactions.push_back(common::TrelmLabel::make("dbf.export.redacted.private"));
  if (for_public) {
    // These fields are not part of the content hash, so blanking them leaves it unchanged.
    summary.no_shows.clear();
    summary.walk_ins.clear();
    summary.lifecycle.clear();
    summary.tactical_board_id.clear();
    for (auto& run : summary.preflight_runs) run.by.clear();
  }
  // Taken after the redactions, so it covers what the reader receives, and before the summary is
  // moved away. The time and the caller are left out, so the same content exported twice has the
  // same hash.
  out.content_hash = debrief_export::content_hash(out.audience, summary, made.entries, out.annotations);
  out.summary = std::move(summary);
  out.generated_at = std::string(now);
  // A public export leaves generated_by unset, so it does not show who made it.
  if (!for_public) out.generated_by = std::string(caller);
  return made;
}

// Uses up the export: the blocks are taken out of it and freed as their text is written.
std::vector<std::uint8_t> export_text(ExportInBlocks&& made) {
  wire::PiecedText text(debrief_export::text_room(made));
  EntryBlocks entries = std::move(made.entries);
  // The entries are written from the packed blocks by the callback below, not from this list.
  made.record.entries.clear();
  wire::write_value_text_holding(text.piece(), made.record, "entries", [&](std::string& out) {
    out += '[';
    bool first = true;
    TimelineEntry entry;
    for (auto& block : entries) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        if (!first) out += ',';
        first = false;
        block.read(i, entry);
        wire::write_value_text(out, entry);
        text.wrote();
      }
      // Each block goes as soon as its entries are written, so the packed timeline shrinks while
      // the text grows.
      block.release();
    }
    out += ']';
  });
  return text.take();
}

// Success means that the statement ran, not that a row was added: a repeat that the table's
// uniqueness rule catches also returns success. An error from connecting is passed on as it is,
// while errors from the statement become storage errors.
Result<void> record_export(const DebriefStore& store, std::string_view operation_id, std::string_view audience,
                           std::string_view content_hash, std::string_view generated_at,
                           std::string_view generated_by) {
  auto db = store.connect();
  if (!db) return std::unexpected(db.error());
  auto st = debrief_export::sql::bound_statement(
      *db, debrief_export::kRecordSql,
      {std::string(operation_id), std::string(audience), std::string(content_hash), std::string(generated_at),
       std::string(generated_by)});
  if (!st) return std::unexpected(operations::OpsError::storage(std::move(st.error())));
  if (auto done = st->run(); !done) return std::unexpected(operations::OpsError::storage(std::move(done.error())));
  return {};
}

}  // namespace debrief
