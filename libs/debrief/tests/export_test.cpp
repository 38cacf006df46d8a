// Debrief exports: the kinds and annotations each audience receives, the
// redactions, the content hash against bytes written out here and hashed
// with OpenSSL, and the record of each distinct export.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "debrief/export.hpp"
#include "fixture.hpp"
#include "wire/entry.hpp"
#include "wire/writer.hpp"

namespace debrief_export_test {
namespace {

using debrief::DebriefAnnotation;
using debrief::DebriefExport;
using debrief::DebriefSummary;
using debrief::TimelineEntry;
using Texts = std::vector<std::string>;

const Texts kAllKinds(std::begin(debrief::kOrgKinds), std::end(debrief::kOrgKinds));

std::string openssl_sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr), 1);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

TimelineEntry entry(std::uint64_t seq, std::string kind, std::string detail = "") {
  TimelineEntry e;
  e.seq = seq;
  e.at = "2030-05-01T18:00:0" + std::to_string(seq % 10) + "Z";
  e.kind = std::move(kind);
  e.phase = "live";
  e.actor_id = "acc_actor";
  e.account_id = "acc_member";
  e.unit_id = "unit_1";
  e.subject_kind = "participation";
  e.subject_id = "acc_member";
  e.label = common::TrelmLabel::make("dbf." + e.kind);
  e.detail = std::move(detail);
  e.provenance = "observed";
  return e;
}

DebriefAnnotation annotation(std::string id, std::string kind, std::string visibility) {
  DebriefAnnotation a;
  a.id = std::move(id);
  a.operation_id = "op_1";
  a.kind = std::move(kind);
  a.visibility = std::move(visibility);
  a.title = "title of " + a.id;
  a.author_id = "acc_author";
  a.assignee_id = "acc_assignee";
  a.media_url = "https://media.example/clip";
  a.revision = 2;
  a.history = {{1, "t1", "acc_author", "first", "", ""}, {2, "t2", "acc_author", a.title, "", ""}};
  return a;
}

DebriefSummary summary() {
  DebriefSummary s;
  s.operation_id = "op_1";
  s.status = "completed";
  s.completed_at = "2030-05-01T20:00:00Z";
  s.tactical_board_id = "tb_1";
  s.events = 7;
  s.no_shows = {"acc_late"};
  s.walk_ins = {"acc_new"};
  s.lifecycle = {{3, "op_1", "2030-05-01T18:00:00Z", "acc_c", "status", "staging", "live", "", ""}};
  s.preflight_runs = {{"op_1", 2, "manual", "2030-05-01T17:50:00Z", "acc_runner", "go", 0, 1}};
  s.confirmed = 4;
  return s;
}

DebriefExport built(std::string_view audience, const std::vector<TimelineEntry>& entries,
                    const std::vector<DebriefAnnotation>& annotations, std::string_view caller = "acc_caller",
                    std::string_view now = "2030-05-02T12:00:00Z") {
  auto out = debrief::build_export(audience, summary(), entries, annotations, caller, now);
  EXPECT_TRUE(out) << audience;
  return out ? *out : DebriefExport{};
}

Texts ids_of(const std::vector<DebriefAnnotation>& list) {
  Texts out;
  for (const auto& a : list) out.push_back(a.id);
  return out;
}

Texts kinds_of(const std::vector<TimelineEntry>& list) {
  Texts out;
  for (const auto& e : list) out.push_back(e.kind);
  return out;
}

Texts keys_of(const std::vector<common::TrelmLabel>& labels) {
  Texts out;
  for (const auto& l : labels) out.push_back(l.key);
  return out;
}

TEST(ExportKinds, OutsidePublicAndOfKinds) {
  EXPECT_EQ(debrief::kinds_outside_public(kAllKinds),
            (Texts{"assignment", "state", "report", "receipt", "request", "logistics", "comms"}));
  EXPECT_EQ(debrief::kinds_outside_public(Texts{"Status", "status", "", "preflight"}), (Texts{"Status", ""}));

  std::vector<TimelineEntry> entries;
  for (std::size_t i = 0; i < kAllKinds.size(); ++i) entries.push_back(entry(i + 1, kAllKinds[i]));
  EXPECT_TRUE(debrief::entries_of_kinds(entries, Texts{}).empty());
  EXPECT_EQ(kinds_of(debrief::entries_of_kinds(entries, Texts{"order", "Roster", "status"})),
            (Texts{"status", "order"}));
  EXPECT_EQ(debrief::entries_of_kinds(entries, kAllKinds), entries);
}

TEST(ExportAnnotations, WhatEachAudienceShows) {
  const std::vector<DebriefAnnotation> given = {annotation("note", "note", "org"),
                                                annotation("lesson", "lesson", "org"),
                                                annotation("leaders-lesson", "lesson", "leaders"),
                                                annotation("private-action", "action", "private"),
                                                annotation("odd-case", "lesson", "Org")};
  const auto org = debrief::export_annotations(given, false);
  EXPECT_EQ(ids_of(org), (Texts{"note", "lesson"}));
  for (const auto& a : org) {
    EXPECT_TRUE(a.history.empty()) << a.id;
    EXPECT_EQ(a.author_id, "acc_author") << a.id;
    EXPECT_EQ(a.assignee_id, "acc_assignee") << a.id;
    EXPECT_EQ(a.media_url, "https://media.example/clip") << a.id;
  }
  const auto pub = debrief::export_annotations(given, true);
  ASSERT_EQ(ids_of(pub), (Texts{"lesson"}));
  DebriefAnnotation want = given[1];
  want.history.clear();
  want.author_id.clear();
  want.assignee_id.clear();
  want.media_url.clear();
  EXPECT_EQ(pub[0], want);
}

TEST(BuildExport, OrgKeepsEverythingVisibleToTheOrganisation) {
  std::vector<TimelineEntry> entries;
  for (std::size_t i = 0; i < kAllKinds.size(); ++i) entries.push_back(entry(i + 1, kAllKinds[i], "said aloud"));
  const auto out = built("org", entries, {annotation("note", "note", "org")});
  EXPECT_EQ(out.audience, "org");
  EXPECT_EQ(out.included_kinds, kAllKinds);
  EXPECT_EQ(out.entries, entries);
  EXPECT_TRUE(out.redactions.empty());
  EXPECT_EQ(out.generated_by, "acc_caller");
  EXPECT_EQ(out.generated_at, "2030-05-02T12:00:00Z");
  EXPECT_EQ(out.summary, summary());
  EXPECT_EQ(ids_of(out.annotations), Texts{"note"});
  EXPECT_EQ(out.content_hash.size(), 64u);
  EXPECT_EQ(out.content_hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A leaders or private annotation the caller sees is left out, and said so.
  for (const char* visibility : {"leaders", "private", "Org"}) {
    const auto with_hidden = built("org", entries, {annotation("a", "note", "org"), annotation("b", "note", visibility)});
    EXPECT_EQ(keys_of(with_hidden.redactions), Texts{"dbf.export.redacted.private"}) << visibility;
    EXPECT_EQ(ids_of(with_hidden.annotations), Texts{"a"}) << visibility;
  }
}

TEST(BuildExport, PublicRedactsKindsPeopleAndText) {
  std::vector<TimelineEntry> entries;
  for (std::size_t i = 0; i < kAllKinds.size(); ++i) entries.push_back(entry(i + 1, kAllKinds[i], "said aloud"));
  const std::vector<DebriefAnnotation> annotations = {annotation("note", "note", "org"),
                                                      annotation("lesson", "lesson", "org")};
  // An order's subject is the order; every other entry is about a member.
  for (auto& e : entries)
    if (e.kind == "order") {
      e.subject_kind = "order";
      e.subject_id = "ord_1";
    }
  const auto out = built("public", entries, annotations);
  EXPECT_EQ(out.included_kinds, (Texts{"status", "roster", "checkin", "order", "asset", "preflight"}));
  EXPECT_EQ(kinds_of(out.entries), out.included_kinds);
  for (const auto& e : out.entries) {
    EXPECT_EQ(e.actor_id, "") << e.kind;
    EXPECT_EQ(e.account_id, "") << e.kind;
    EXPECT_EQ(e.detail, "") << e.kind;
    EXPECT_EQ(e.unit_id, "unit_1") << e.kind;
    EXPECT_EQ(e.subject_id, e.kind == "order" ? "ord_1" : "") << e.kind;
  }
  ASSERT_EQ(out.redactions.size(), 3u);
  EXPECT_EQ(out.redactions[0],
            (common::TrelmLabel{"dbf.export.redacted.kinds",
                                {{"kinds", "assignment, state, report, receipt, request, logistics, comms"}}}));
  EXPECT_EQ(out.redactions[1], common::TrelmLabel::make("dbf.export.redacted.people"));
  EXPECT_EQ(out.redactions[2], common::TrelmLabel::make("dbf.export.redacted.text"));
  EXPECT_EQ(ids_of(out.annotations), Texts{"lesson"});
  EXPECT_EQ(out.annotations[0].author_id, "");
  // generatedBy names nobody; the summary loses its people and board.
  EXPECT_EQ(out.generated_by, "");
  DebriefSummary want = summary();
  want.no_shows.clear();
  want.walk_ins.clear();
  want.lifecycle.clear();
  want.tactical_board_id.clear();
  want.preflight_runs[0].by.clear();
  EXPECT_EQ(out.summary, want);
  EXPECT_EQ(out.summary.confirmed, 4u);

  const auto four = built("public", entries, {annotation("lesson", "lesson", "org"), annotation("x", "lesson", "private")});
  EXPECT_EQ(keys_of(four.redactions), (Texts{"dbf.export.redacted.kinds", "dbf.export.redacted.people",
                                             "dbf.export.redacted.text", "dbf.export.redacted.private"}));
}

TEST(BuildExport, AnyOtherAudienceIsRefused) {
  for (const char* audience : {"Public", "ORG", " org", "org ", "", "leaders", "org|public"}) {
    const auto out = debrief::build_export(audience, summary(), {}, {}, "acc_caller", "now");
    ASSERT_FALSE(out) << audience;
    EXPECT_EQ(out.error(), operations::OpsError::invalid("audience must be one of org|public")) << audience;
  }
}

// The hashed bytes written out by hand: the audience, then the compact array
// [operationId, status, completedAt, events, entries, annotations]; strings
// with their minimal escapes, the solidus, U+007F and other text raw.
// The export's reply is written as text straight from the record; it must be
// byte for byte what the value tree gives, awkward values included.
TEST(ExportReply, TextWrittenFromTheRecordIsTheValueWritten) {
  auto odd = entry(std::numeric_limits<std::uint64_t>::max(), "order",
                   "\"quoted\" \\ \t\n\x01\x1f \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xaf");
  odd.label = common::TrelmLabel{"dbf.order", {{"who", "\xe6\x97\xa5\xe6\x9c\xac"}, {"B", ""}, {"a", "\x7f"}}};
  odd.unit_id.clear();
  std::vector<TimelineEntry> entries{odd, entry(1, "status"), entry(2, "comms", "{\"not\":\"json\"}")};
  std::vector<DebriefAnnotation> annotations{annotation("n\xc3\xb6te", "note", "org"),
                                            annotation("lesson", "lesson", "org"),
                                            annotation("hidden", "action", "private")};
  annotations[1].title = std::string("nul \0 inside", 12);
  auto s = summary();
  s.preflight_runs.push_back({"op_1", std::numeric_limits<std::int64_t>::min(), "", "", "", "", -1, 0});
  s.events = std::numeric_limits<std::uint64_t>::max();
  s.source_note = common::TrelmLabel{"dbf.summary.source", {{"events", "18446744073709551615"}}};

  const struct {
    const char* what;
    std::string_view audience;
    std::vector<TimelineEntry> entries;
    std::vector<DebriefAnnotation> annotations;
    DebriefSummary summary;
  } cases[] = {
      {"org, awkward texts and numbers", "org", entries, annotations, s},
      {"public, redacted", "public", entries, annotations, s},
      {"nothing at all: empty lists", "org", {}, {}, DebriefSummary{}},
  };
  for (const auto& c : cases) {
    auto made = debrief::build_export(c.audience, c.summary, c.entries, c.annotations, "acc_caller",
                                      "2030-05-02T12:00:00.5Z");
    ASSERT_TRUE(made) << c.what;
    const std::string tree = wire::to_text(wire::write_value(*made));
    std::string text;
    wire::write_value_text(text, *made);
    EXPECT_EQ(text, tree) << c.what;
    EXPECT_EQ(wire::to_text(wire::reply_text_with(*made)), wire::to_text(wire::reply_with(*made))) << c.what;
  }
}

// The entries in blocks of `size` (the last one shorter), with an empty block
// between the first two.
debrief::EntryBlocks in_blocks(const std::vector<TimelineEntry>& entries, std::size_t size) {
  debrief::EntryBlocks blocks;
  for (std::size_t i = 0; i < entries.size(); i += size) {
    blocks.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(i),
                        entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + size)));
    if (blocks.size() == 1) blocks.emplace_back();
  }
  return blocks;
}

// Built over blocks and written a block at a time, an export is the one
// built over the same entries in one list: the same record, hash and text,
// for lists short and long (many pieces of text), both audiences.
TEST(BuildExport, InBlocksIsTheExportOfTheSameEntries) {
  std::vector<TimelineEntry> few{entry(1, "status"), entry(2, "comms", "{\"not\":\"json\"}"), entry(3, "report"),
                                 entry(4, "order", "line\nbreak")};
  std::vector<TimelineEntry> many;
  for (std::uint64_t i = 1; i <= 3000; ++i)
    many.push_back(entry(i, i % 3 ? "order" : "report", "note " + std::to_string(i)));
  const std::vector<DebriefAnnotation> annotations{annotation("lesson", "lesson", "org"),
                                                   annotation("hidden", "action", "private")};
  const struct {
    const char* what;
    std::string_view audience;
    const std::vector<TimelineEntry>& entries;
    std::size_t block;
  } cases[] = {
      {"org, a few in blocks of one", "org", few, 1},
      {"public, a few in blocks of three", "public", few, 3},
      {"org, many in uneven blocks", "org", many, 997},
      {"public, many (reports filtered out)", "public", many, 1024},
      {"org, none", "org", {}, 1},
  };
  for (const auto& c : cases) {
    auto whole = debrief::build_export(c.audience, summary(), c.entries, annotations, "acc_caller", "2030-05-02T12:00:00Z");
    auto blocked = debrief::build_export_in_blocks(c.audience, summary(), in_blocks(c.entries, c.block), annotations,
                                                   "acc_caller", "2030-05-02T12:00:00Z");
    ASSERT_TRUE(whole && blocked) << c.what;
    EXPECT_TRUE(blocked->record.entries.empty()) << c.what;
    EXPECT_EQ(blocked->record.content_hash, whole->content_hash) << c.what;
    EXPECT_EQ(debrief::joined_entries(debrief::EntryBlocks(blocked->entries)), whole->entries) << c.what;
    const auto text = debrief::export_text(std::move(*blocked));
    EXPECT_EQ(std::string(text.begin(), text.end()), wire::to_text(wire::reply_with(*whole))) << c.what;
  }
  EXPECT_FALSE(debrief::build_export_in_blocks("Public", summary(), {}, annotations, "acc_caller", "now"));
}

TEST(ExportContentHash, KnownAnswers) {
  TimelineEntry e;
  e.seq = 12;
  e.at = "2030-05-01T18:00:05.5Z";
  e.kind = "order";
  e.phase = "live";
  e.actor_id = "acc_c";
  e.account_id = "acc_p";
  e.unit_id = "unit/1";
  e.subject_kind = "order";
  e.subject_id = "ord_1";
  e.label = common::TrelmLabel{"dbf.order.issued", {{"target", "Caf\xc3\xa9 \"B\""}, {"priority", "high"}}};
  e.detail = "line\none\ttab\x01\x7f\\";
  e.provenance = "observed";
  const std::vector<TimelineEntry> entries = {e, entry(13, "report", "hidden from the public")};

  DebriefAnnotation lesson;
  lesson.id = "dbfa_1";
  lesson.operation_id = "op_1";
  lesson.kind = "lesson";
  lesson.at_seq = 12;
  lesson.at = "2030-05-01T18:00:05Z";
  lesson.title = "Keep \xe2\x80\x9creserves\xe2\x80\x9d";
  lesson.body = "b\r\f\b";
  lesson.author_id = "acc_a";
  lesson.visibility = "org";
  lesson.media_url = "https://x/y";
  lesson.created_at = "2030-05-01T21:00:00Z";
  lesson.updated_at = "2030-05-01T21:00:00Z";
  lesson.revision = 1;
  lesson.history = {{1, "2030-05-01T21:00:00Z", "acc_a", lesson.title, lesson.body, ""}};
  const std::vector<DebriefAnnotation> annotations = {lesson};

  const std::string entry_org =
      R"({"seq":12,"at":"2030-05-01T18:00:05.5Z","kind":"order","phase":"live","actorId":"acc_c",)"
      R"("accountId":"acc_p","unitId":"unit/1","assetId":"","subjectKind":"order","subjectId":"ord_1",)"
      R"("label":{"key":"dbf.order.issued","args":{"priority":"high","target":"Caf)" "\xc3\xa9" R"( \"B\""}},)"
      R"("detail":"line\none\ttab\u0001)" "\x7f" R"(\\","provenance":"observed"})";
  const std::string report_org =
      R"({"seq":13,"at":"2030-05-01T18:00:03Z","kind":"report","phase":"live","actorId":"acc_actor",)"
      R"("accountId":"acc_member","unitId":"unit_1","assetId":"","subjectKind":"participation",)"
      R"("subjectId":"acc_member","label":{"key":"dbf.report","args":{}},"detail":"hidden from the public",)"
      R"("provenance":"observed"})";
  const std::string entry_public =
      R"({"seq":12,"at":"2030-05-01T18:00:05.5Z","kind":"order","phase":"live","actorId":"",)"
      R"("accountId":"","unitId":"unit/1","assetId":"","subjectKind":"order","subjectId":"ord_1",)"
      R"("label":{"key":"dbf.order.issued","args":{"priority":"high","target":"Caf)" "\xc3\xa9" R"( \"B\""}},)"
      R"("detail":"","provenance":"observed"})";
  const std::string lesson_org =
      R"({"id":"dbfa_1","operationId":"op_1","kind":"lesson","atSeq":12,"at":"2030-05-01T18:00:05Z",)"
      R"("title":"Keep )" "\xe2\x80\x9creserves\xe2\x80\x9d" R"(","body":"b\r\f\b","authorId":"acc_a",)"
      R"("visibility":"org","status":"","assigneeId":"","dueAt":"","linkKind":"","linkId":"",)"
      R"("mediaUrl":"https://x/y","createdAt":"2030-05-01T21:00:00Z","updatedAt":"2030-05-01T21:00:00Z",)"
      R"("revision":1,"history":[]})";
  const std::string lesson_public =
      R"({"id":"dbfa_1","operationId":"op_1","kind":"lesson","atSeq":12,"at":"2030-05-01T18:00:05Z",)"
      R"("title":"Keep )" "\xe2\x80\x9creserves\xe2\x80\x9d" R"(","body":"b\r\f\b","authorId":"",)"
      R"("visibility":"org","status":"","assigneeId":"","dueAt":"","linkKind":"","linkId":"",)"
      R"("mediaUrl":"","createdAt":"2030-05-01T21:00:00Z","updatedAt":"2030-05-01T21:00:00Z",)"
      R"("revision":1,"history":[]})";
  const std::string head = R"(["op_1","completed","2030-05-01T20:00:00Z",7,)";
  struct Row {
    const char* audience;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"org", "org" + head + "[" + entry_org + "," + report_org + "],[" + lesson_org + "]]"},
      {"public", "public" + head + "[" + entry_public + "],[" + lesson_public + "]]"},
  };
  for (const auto& row : rows) {
    const auto out = built(row.audience, entries, annotations, "acc_caller", "2030-05-02T12:00:00Z");
    EXPECT_EQ(out.content_hash, openssl_sha256_hex(row.bytes)) << row.audience;
  }

  // Nothing but the audience and the summary's four values.
  const auto bare = built("org", {}, {});
  EXPECT_EQ(bare.content_hash, openssl_sha256_hex(R"(org["op_1","completed","2030-05-01T20:00:00Z",7,[],[]])"));
}

TEST(ExportContentHash, CoversWhatIsExportedAndNothingElse) {
  const std::vector<TimelineEntry> entries = {entry(1, "status"), entry(2, "report", "a report")};
  const std::vector<DebriefAnnotation> annotations = {annotation("lesson", "lesson", "org")};
  const auto org = built("org", entries, annotations, "acc_one", "2030-05-02T12:00:00Z");
  const auto pub = built("public", entries, annotations, "acc_one", "2030-05-02T12:00:00Z");
  EXPECT_NE(org.content_hash, pub.content_hash);
  // Another caller, another time: the same content, the same hash.
  EXPECT_EQ(built("org", entries, annotations, "acc_two", "2030-06-01T00:00:00Z").content_hash, org.content_hash);
  EXPECT_EQ(built("public", entries, annotations, "acc_two", "2030-06-01T00:00:00Z").content_hash, pub.content_hash);

  // A change to a report shows in the org export only; a changed actor is
  // not exported to the public either.
  auto changed = entries;
  changed[1].detail = "another report";
  EXPECT_NE(built("org", changed, annotations).content_hash, org.content_hash);
  EXPECT_EQ(built("public", changed, annotations).content_hash, pub.content_hash);
  changed = entries;
  changed[0].actor_id = "acc_else";
  EXPECT_NE(built("org", changed, annotations).content_hash, org.content_hash);
  EXPECT_EQ(built("public", changed, annotations).content_hash, pub.content_hash);
  changed = entries;
  changed[0].label = changed[0].label.with_arg("to", "live");
  EXPECT_NE(built("public", changed, annotations).content_hash, pub.content_hash);
  // The revision history of an annotation is never exported.
  auto revised = annotations;
  revised[0].history.push_back({3, "t3", "acc_author", "third", "", ""});
  EXPECT_EQ(built("org", entries, revised).content_hash, org.content_hash);
}

TEST(ExportContentHash, ALongTimelineHashesAsOneText) {
  // Far more text than one piece handed to the digest at a time.
  std::vector<TimelineEntry> entries;
  for (std::uint64_t i = 1; i <= 3000; ++i) entries.push_back(entry(i, i % 2 ? "order" : "roster", "note " + std::to_string(i)));
  const std::vector<DebriefAnnotation> annotations = {annotation("lesson", "lesson", "org")};
  std::string text = R"(org["op_1","completed","2030-05-01T20:00:00Z",7,[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) text += ',';
    debrief::write_timeline_entry_json(text, entries[i]);
  }
  text += "],[";
  auto shown = annotations[0];
  shown.history.clear();
  debrief::write_annotation_json(text, shown);
  text += "]]";
  ASSERT_GT(text.size(), 500'000u);
  EXPECT_EQ(debrief::export_content_hash("org", summary(), entries, {&shown, 1}), openssl_sha256_hex(text));
}

using debrief_test::column;
using debrief_test::StoreFixture;

TEST_F(StoreFixture, EachDistinctExportIsRecordedOnce) {
  ASSERT_TRUE(debrief::record_export(*store, "op_1", "public", "h1", "2030-05-02T12:00:00Z", "acc_c"));
  ASSERT_TRUE(debrief::record_export(*store, "op_1", "public", "h1", "2030-05-02T13:00:00Z", "acc_d"));
  ASSERT_TRUE(debrief::record_export(*store, "op_1", "org", "h1", "2030-05-02T14:00:00Z", "acc_d"));
  ASSERT_TRUE(debrief::record_export(*store, "op_1", "public", "h2", "2030-05-02T15:00:00Z", "acc_d"));
  ASSERT_TRUE(debrief::record_export(*store, "op_2", "public", "h1", "2030-05-02T16:00:00Z", "acc_d"));
  EXPECT_EQ(column(path, "SELECT operation_id || ' ' || audience || ' ' || content_hash || ' ' || generated_at || ' ' "
                         "|| generated_by FROM dbf_exports ORDER BY generated_at"),
            (Texts{"op_1 public h1 2030-05-02T12:00:00Z acc_c", "op_1 org h1 2030-05-02T14:00:00Z acc_d",
                   "op_1 public h2 2030-05-02T15:00:00Z acc_d", "op_2 public h1 2030-05-02T16:00:00Z acc_d"}));

  // A table that cannot take the row is a storage error.
  debrief_test::exec(path, "DROP TABLE dbf_exports");
  const auto failed = debrief::record_export(*store, "op_1", "org", "h3", "t", "acc_c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, operations::OpsError::Kind::Storage);
}

}  // namespace
}  // namespace debrief_export_test
