// The knowledge store's schema and reads: who sees which document, the list
// order, lenient reading of stored tags and links, linked documents and
// revision histories, and the JSON forms of the records.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "wire/schema.hpp"

namespace {

using namespace knowledge_test;

// Keeps the list's order and any repeats, so a test that compares the result with a vector pins
// the order as well; tests that care just about membership turn it into a set first.
std::vector<std::string> ids_of(const std::vector<KnowledgeDoc>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.id);
  return out;
}

// A raw row with the given values in the columns a test cares about.
std::string doc_row(const std::string& id, const std::string& updated_at, const std::string& extra_columns = "",
                    const std::string& extra_values = "") {
  // The extra texts are spliced in as SQL, so each must start with its own comma and name as many
  // values as columns, as in ", tags_json" with ", '[...]'". The one time serves as both
  // created_at and updated_at. Visibility is left to the column's default, and the member reads
  // below count on that default to see these rows.
  return "INSERT INTO kb_docs (id, title, kind, status, author_id, created_at, updated_at" + extra_columns +
         ") VALUES ('" + id + "', 'T', 'sop', 'published', 'acc_x', '" + updated_at + "', '" + updated_at + "'" +
         extra_values + ")";
}

TEST_F(StoreFixture, SchemaIsOneRecordedMigrationWithTheAccountIndex) {
  // The type filter keeps out indexes such as kb_acks_account, whose names match the same pattern.
  // The list is compared whole, so a new kb_ table has to be added here too.
  EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'kb_%' ORDER BY name"),
            (std::vector<std::string>{"kb_acks", "kb_docs", "kb_revisions"}));
  // SQLite keeps the text of the CREATE statement, so this pins the table and the column, and
  // fails if the index becomes unique or gains a second column.
  EXPECT_EQ(column(path, "SELECT sql FROM sqlite_master WHERE name = 'kb_acks_account'"),
            std::vector<std::string>{"CREATE INDEX kb_acks_account ON kb_acks (account_id)"});
  const auto doc = doc_in("draft");
  // A second open finds the migration recorded and the data intact.
  auto again = knowledge::KnowledgeStore::open(path);
  ASSERT_TRUE(again);
  // Read as the author because a draft is hidden from plain members. Comparing the whole record
  // catches any field that is lost between two opens.
  EXPECT_EQ((*again)->get_doc(doc.id, kAuthor).value(), doc);
}

// Calls can_view directly, with no store behind it: five viewers by five statuses by two
// visibilities, 50 checks. Each viewer brings its own expected rule, so the table states the
// policy apart from the code under test.
TEST(KnowledgeVisibility, CanViewOverEveryStatusAndVisibility) {
  const std::vector<std::string> statuses = {"draft", "review", "published", "superseded", "archived"};
  struct Who {
    const char* name;
    KnowledgeViewer viewer;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    bool (*sees)(const std::string& status, const std::string& visibility);
  };
  const Who viewers[] = {
      {"author", kAuthor, [](const std::string&, const std::string&) { return true; }},
      {"authority", kAuthority, [](const std::string&, const std::string&) { return true; }},
      {"leader", kLeader, [](const std::string&, const std::string&) { return true; }},
      {"member", kMember,
       [](const std::string& status, const std::string& visibility) {
         // Of the ten combinations a member sees three: published, superseded and archived, each
         // with visibility "org". Superseded and archived documents stay readable; a draft or a
         // review is hidden even when it is open to the org.
         return visibility == "org" && status != "draft" && status != "review";
       }},
      // The comparison is exact: an author id in another case is someone else.
      {"author's id in capitals", KnowledgeViewer{"ACC_AUTHOR", false, false},
       [](const std::string& status, const std::string& visibility) {
         // The same rule as for the member. Both flags are false, so a match on the id is all that
         // could make this viewer more than a plain member.
         return visibility == "org" && status != "draft" && status != "review";
       }},
  };
  for (const auto& who : viewers) {
    for (const auto& status : statuses) {
      for (const std::string visibility : {"org", "leaders"}) {
        KnowledgeDoc doc;
        // The author is the same in every combination, so the author row passes on the id alone,
        // whatever the status or visibility.
        doc.author_id = kAuthor.account_id;
        doc.status = status;
        doc.visibility = visibility;
        EXPECT_EQ(knowledge::can_view(doc, who.viewer), who.sees(status, visibility))
            << who.name << " " << status << " " << visibility;
      }
    }
  }
}

// Sets up one document for each reason to be seen or hidden: a draft, a leaders' document, an
// archived one, a published one and one the member wrote. Single reads, the list and the revisions
// must then agree on who sees what.
TEST_F(StoreFixture, ReadsApplyTheVisibilityRule) {
  const auto draft = doc_in("draft");
  auto secret_in = input("Leaders' plan");
  secret_in.visibility = "leaders";
  const auto secret = doc_in("published", secret_in);
  const auto archived = doc_in("archived");
  const auto published = doc_in("published");
  const auto own = store->upsert_doc(input("Mine"), kMember, kNow).value();

  EXPECT_EQ(outcome(store->get_doc(draft.id, kMember)), "not found");
  EXPECT_EQ(outcome(store->get_doc(secret.id, kMember)), "not found");
  EXPECT_EQ(outcome(store->get_doc(secret.id, kLeader)), "ok");
  EXPECT_EQ(outcome(store->get_doc(secret.id, kAuthority)), "ok");
  EXPECT_EQ(outcome(store->get_doc(archived.id, kMember)), "ok");
  // Asked as the authority, who may see every document, so this can just mean that the id does not
  // exist. A hidden document gives the member the same outcome, which keeps its existence from
  // showing.
  EXPECT_EQ(outcome(store->get_doc("kb_missing", kAuthority)), "not found");
  EXPECT_EQ(store->get_doc(own.id, kMember).value().body, "Step one.");

  const auto member_list = store->list_docs(kMember, kLater).value();
  const auto member_ids = ids_of(member_list.docs);
  // Compared as a set, because the order of the list has a test of its own.
  EXPECT_EQ(std::set<std::string>(member_ids.begin(), member_ids.end()),
            (std::set<std::string>{archived.id, published.id, own.id}));
  const auto leader_ids = ids_of(store->list_docs(kLeader, kLater).value().docs);
  // All five: the draft, the secret, the archived, the published and the member's own.
  EXPECT_EQ(leader_ids.size(), 5u);
  // Listed documents come without their text.
  for (const auto& d : member_list.docs) EXPECT_EQ(d.body, "") << d.id;
  // The stamp is the time handed to the call, kLater, not a time taken from the documents.
  EXPECT_EQ(member_list.computed_at, kLater);

  EXPECT_EQ(outcome(store->list_revisions(secret.id, kMember)), "not found");
  const auto revisions = store->list_revisions(secret.id, kLeader).value();
  // Creating the document is revision 1 and publishing it is revision 2. This must be an ASSERT:
  // after a failed EXPECT the lines below would index past the end.
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_EQ(revisions[0].revision, 1u);
  EXPECT_EQ(revisions[0].status, "draft");
  EXPECT_EQ(revisions[1].revision, 2u);
  EXPECT_EQ(revisions[1].status, "published");
  EXPECT_EQ(revisions[1].by, kAuthority.account_id);
  // Unlike listed documents, revisions carry their text.
  EXPECT_EQ(revisions[1].body, "Step one.");
}

// No documents is a successful, empty answer that still carries its stamp, not a failure.
TEST_F(StoreFixture, AnEmptyStoreListsNothing) {
  const auto listed = store->list_docs(kMember, kNow).value();
  EXPECT_TRUE(listed.docs.empty());
  EXPECT_TRUE(listed.acks.empty());
  EXPECT_EQ(listed.computed_at, kNow);
}

TEST_F(StoreFixture, ListsAreNewestFirstInTimeOrderThenById) {
  // Equal texts by id; ".12" is later than ".1" and both later than the whole
  // second, whatever their text order; an offset counts; no time comes last.
  exec(path, doc_row("kb_b", "2026-03-01T10:00:05Z"));
  // Written after kb_b although it sorts before it, so insertion order cannot pass for the tie
  // rule.
  exec(path, doc_row("kb_a", "2026-03-01T10:00:05Z"));
  exec(path, doc_row("kb_c", "2026-03-01T10:00:05.1Z"));
  // Sorting the raw texts would fail here: "." and "2" both come before "Z", which would put
  // ".12Z" below ".1Z" and both below the whole second.
  exec(path, doc_row("kb_d", "2026-03-01T10:00:05.12Z"));
  // This is 09:00:00Z, the earliest real time here, though its text is greater than those starting
  // with 10:00.
  exec(path, doc_row("kb_e", "2026-03-01T12:00:00+03:00"));
  exec(path, doc_row("kb_f", "someday"));
  EXPECT_EQ(ids_of(store->list_docs(kMember, kNow).value().docs),
            (std::vector<std::string>{"kb_d", "kb_c", "kb_a", "kb_b", "kb_e", "kb_f"}));
}

TEST_F(StoreFixture, StoredTagsAndLinksReadLeniently) {
  // An empty want stands both for a valid empty list and for text that is refused as a whole; a
  // refused text must not make the read fail.
  struct Case {
    const char* links_json;
    std::vector<KnowledgeLink> want;
  };
  const Case cases[] = {
      {R"([{"kind":"unit","id":"u1","label":"A"}])", {{"unit", "u1", "A"}}},
      {R"([{"label":"A","extra":[1,{}],"id":"u1","kind":"unit"}])", {{"unit", "u1", "A"}}},  // other keys skipped
      {R"([["unit","u1","A"]])", {{"unit", "u1", "A"}}},                                     // array form
      {R"( [] )", {}},
      {"not json", {}},
      {R"([{"kind":"unit","id":"u1"}])", {}},                                      // no label
      {R"([{"kind":"unit","id":"u1","label":"A"},{"kind":"unit","id":"u2"}])", {}},  // one bad link empties all
      {R"([{"kind":"unit","id":"u1","label":"A","kind":"url"}])", {}},               // a repeated key
      {R"([{"kind":"unit","id":"u1","label":"A"}] x)", {}},                          // trailing text
      {R"([["unit","u1"]])", {}},
      {R"([["unit","u1","A","B"]])", {}},
      {R"([{"kind":1,"id":"u1","label":"A"}])", {}},
      {R"({"kind":"unit","id":"u1","label":"A"})", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The id carries the case's index, so that the check of the list below can find its way back:
    // "kb_7" is cases[7], the repeated key.
    const std::string id = "kb_" + std::to_string(n++);
    auto db = open_db(path);
    auto st = db.prepare(
        "INSERT INTO kb_docs (id, title, kind, status, author_id, created_at, updated_at, links_json, tags_json) "
        "VALUES (?1, 'T', 'sop', 'published', 'acc_x', ?2, ?2, ?3, ?4)");
    ASSERT_TRUE(st);
    // The same text goes into links_json and tags_json. None of the cases is a list holding
    // strings, so the tags must come out empty each time, even where the links are good.
    ASSERT_TRUE(st->bind_all(id, kNow, std::string(c.links_json), std::string(c.links_json)));
    ASSERT_TRUE(st->run());
    EXPECT_EQ(store->get_doc(id, kMember).value().links, c.want) << c.links_json;
    EXPECT_TRUE(store->get_doc(id, kMember).value().tags.empty()) << c.links_json;
  }
  // The list must read the same texts as the single reads did. This has to run before the kb_tags
  // rows are added, as std::stoi throws on "tags".
  const auto listed = store->list_docs(kMember, kNow).value();
  for (const auto& d : listed.docs)
    EXPECT_EQ(d.links, cases[std::stoi(d.id.substr(3))].want) << d.id;

  exec(path, doc_row("kb_tags", kNow, ", tags_json, revision, published_revision, requires_ack",
                     R"(, '["a","b"]', -5, -1, 2)"));
  const auto odd = store->get_doc("kb_tags", kMember).value();
  EXPECT_EQ(odd.tags, (std::vector<std::string>{"a", "b"}));
  // Negative counts read as 0; a bare conversion to an unsigned type would turn -5 into a huge
  // number.
  EXPECT_EQ(odd.revision, 0u);
  EXPECT_EQ(odd.published_revision, 0u);
  // Stored as 2: a nonzero value other than 1 still counts as true.
  EXPECT_TRUE(odd.requires_ack);
  // One element that is no string empties the whole list, so "a" is not kept either, just as one
  // bad link empties all links.
  exec(path, doc_row("kb_tags2", kNow, ", tags_json", R"(, '["a",2]')"));
  EXPECT_TRUE(store->get_doc("kb_tags2", kMember).value().tags.empty());
}

TEST_F(StoreFixture, LinkedDocumentsArePublishedVisibleAndExactlyLinked) {
  auto linked = input("Linked");
  linked.links = {{"unit", "u2", ""}, {"operation", "op_7", "Raid"}};
  const auto a = doc_in("published", linked);
  const auto draft = doc_in("draft", linked);
  const auto review = doc_in("review", linked);
  auto hidden_in = linked;
  hidden_in.visibility = "leaders";
  const auto hidden = doc_in("published", hidden_in);
  auto other = linked;
  // Near misses: the first link differs in the id's case, the second in the kind. Together they
  // hold the kind "operation" and the id "op_7", so a search that matched the two in separate
  // links would wrongly find this document.
  other.links = {{"operation", "OP_7", ""}, {"mission", "op_7", ""}};
  doc_in("published", other);

  EXPECT_EQ(ids_of(store->linked_docs("operation", "op_7", kMember, kNow).value()),
            std::vector<std::string>{a.id});
  const auto for_leader = ids_of(store->linked_docs("operation", "op_7", kLeader, kNow).value());
  EXPECT_EQ(std::set<std::string>(for_leader.begin(), for_leader.end()), (std::set<std::string>{a.id, hidden.id}));
  EXPECT_TRUE(store->linked_docs("operation", "op_8", kAuthority, kNow).value().empty());
  // The authority may view drafts and reviews, so their absence here comes from their status and
  // not from visibility. The two left are the published document and the leaders' one.
  const auto by_unit = store->linked_docs("unit", "u2", kAuthority, kNow).value();
  EXPECT_EQ(by_unit.size(), 2u);
  for (const auto& d : by_unit) {
    EXPECT_NE(d.id, draft.id);
    EXPECT_NE(d.id, review.id);
    EXPECT_EQ(d.body, "");
  }
}

TEST_F(StoreFixture, RecordsWriteEveryKey) {
  const auto doc = doc_in("published");
  const auto value = wire::write_value(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  // nlohmann's default object sorts its keys, so this pins which keys exist, not the order in
  // which they are written; the write_text checks below pin that order for the other records.
  EXPECT_EQ(keys, (std::vector<std::string>{"authorId", "body", "createdAt", "id", "kind", "links", "publishedAt",
                                            "publishedBy", "publishedRevision", "requiresAck", "revision", "status",
                                            "summary", "supersededById", "supersedesId", "tags", "title",
                                            "updatedAt", "updatedBy", "visibility"}));
  // A link to no document is written as an empty string rather than left out or null.
  EXPECT_EQ(value["supersedesId"], "");
  EXPECT_EQ(value["publishedRevision"], 2);
  EXPECT_EQ(value["links"], nlohmann::json::parse(R"([{"id":"op_1","kind":"operation","label":"Night raid"}])"));
  EXPECT_EQ(wire::write_text(knowledge::KnowledgeAck{"kb_1", "acc_1", 3, kNow}),
            R"({"docId":"kb_1","accountId":"acc_1","revision":3,"at":"2026-03-01T10:00:00Z"})");
  // Empty lists are written as [], so a reader finds every key even when there is nothing to
  // report.
  EXPECT_EQ(wire::write_text(knowledge::KnowledgeAckReport{"kb_1", 0, {}, {}}),
            R"({"docId":"kb_1","revision":0,"acknowledged":[],"pending":[]})");
  EXPECT_EQ(wire::write_text(knowledge::KnowledgeList{{}, {}, kNow}),
            R"({"docs":[],"acks":[],"computedAt":"2026-03-01T10:00:00Z"})");
}

}  // namespace
