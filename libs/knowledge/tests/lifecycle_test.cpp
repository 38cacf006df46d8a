// Writing documents: the content rules at their boundaries, create and edit,
// the status moves for author, authority and neither, and supersede, whose
// successor and old document change together or not at all.

#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fixture.hpp"

namespace {

using namespace knowledge_test;

// n counts units, not bytes: a two-byte unit repeated 160 times gives 320 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The literal is split after \xA4 because a hex escape takes in all hex digits that follow;
// joined, "\xA4160" would be read as one escape.
constexpr const char* kTitleMessage = "invalid: title is required (\xE2\x89\xA4" "160 chars)";
constexpr const char* kTagsMessage = "invalid: tags: at most 12, each \xE2\x89\xA4" "40 chars";
constexpr const char* kLinkKindMessage =
    "invalid: link kind must be one of operation|series|mission|unit|qualification|pack|attachment|url";
constexpr const char* kUrlMessage = "invalid: url links must be http(s)";

// Each case starts from a valid document, changes it, and expects either "ok" or the exact
// message. Most limits are tried from both sides, so a comparison that is off by one shows up.
TEST_F(StoreFixture, ContentRulesAtTheirBoundaries) {
  // Tells a count of characters from a count of bytes: 160 of these fit the title although they
  // take 320 bytes. The body's limit is in bytes, and its cases use plain letters.
  const std::string e = "\xC3\xA9";  // one character, two bytes
  struct Case {
    const char* what;
    std::function<void(KnowledgeDocInput&)> change;
    std::string want;
  };
  // The title cases with spaces show that the length is taken before trimming: 1 + 158 + 2 is 161
  // and refused, 1 + 157 + 2 is 160 and accepted. The cases at the end break two rules at once and
  // pin down which message wins, so reordering the checks fails them.
  const std::vector<Case> cases = {
      {"title of 160 two-byte letters", [&](auto& in) { in.title = repeat(e, 160); }, "ok"},
      {"title of 161 letters", [&](auto& in) { in.title = repeat(e, 161); }, kTitleMessage},
      {"title of spaces only", [](auto& in) { in.title = "   "; }, kTitleMessage},
      {"title of no-break spaces only", [](auto& in) { in.title = "\xC2\xA0\xE3\x80\x80"; }, kTitleMessage},
      {"158 letters and three spaces count 161", [&](auto& in) { in.title = " " + repeat(e, 158) + "  "; },
       kTitleMessage},
      {"157 letters and three spaces", [&](auto& in) { in.title = " " + repeat(e, 157) + "  "; }, "ok"},
      {"kind outside the list", [](auto& in) { in.kind = "Briefing"; },
       "invalid: kind must be one of briefing|sop|checklist|reference"},
      {"empty kind", [](auto& in) { in.kind = ""; }, "invalid: kind must be one of briefing|sop|checklist|reference"},
      {"visibility outside the list", [](auto& in) { in.visibility = "public"; },
       "invalid: visibility must be one of org|leaders"},
      {"summary of 600 letters", [&](auto& in) { in.summary = repeat(e, 600); }, "ok"},
      {"summary of 601 letters", [&](auto& in) { in.summary = repeat(e, 601); }, "invalid: summary too long"},
      {"body of 65536 bytes", [](auto& in) { in.body = std::string(65536, 'x'); }, "ok"},
      {"body of 65537 bytes", [](auto& in) { in.body = std::string(65537, 'x'); },
       "invalid: body exceeds 65536 bytes \xE2\x80\x94 split the document"},
      {"12 tags of 40 letters", [&](auto& in) { in.tags.assign(12, repeat(e, 40)); }, "ok"},
      {"13 tags", [](auto& in) { in.tags.assign(13, "t"); }, kTagsMessage},
      {"a tag of 41 letters", [&](auto& in) { in.tags = {"a", repeat(e, 41)}; }, kTagsMessage},
      {"a tag of white space", [](auto& in) { in.tags = {"a", " \t"}; }, kTagsMessage},
      {"40 links", [](auto& in) { in.links.assign(40, {"unit", "u1", ""}); }, "ok"},
      {"41 links", [](auto& in) { in.links.assign(41, {"unit", "u1", ""}); }, "invalid: too many links"},
      {"url link of http:// alone", [](auto& in) { in.links = {{"url", "http://", ""}}; }, "ok"},
      {"url link over https", [](auto& in) { in.links = {{"url", "https://example.org/a", "x"}}; }, "ok"},
      {"url link over ftp", [](auto& in) { in.links = {{"url", "ftp://example.org", ""}}; }, kUrlMessage},
      {"url link with the scheme in capitals", [](auto& in) { in.links = {{"url", "HTTP://example.org", ""}}; },
       kUrlMessage},
      {"url link with a space before the scheme", [](auto& in) { in.links = {{"url", " http://x", ""}}; },
       kUrlMessage},
      {"operation link with a blank id", [](auto& in) { in.links = {{"operation", "  ", ""}}; }, kLinkKindMessage},
      {"link kind in capitals", [](auto& in) { in.links = {{"Unit", "u1", ""}}; }, kLinkKindMessage},
      {"the first failing link decides",
       [](auto& in) { in.links = {{"unit", "u1", ""}, {"url", "ftp://x", ""}, {"nope", "x", ""}}; }, kUrlMessage},
      // The checks run in their order: the first failure is the message.
      {"title before kind", [](auto& in) { in.title = ""; in.kind = "x"; }, kTitleMessage},
      {"kind before visibility", [](auto& in) { in.kind = "x"; in.visibility = "x"; },
       "invalid: kind must be one of briefing|sop|checklist|reference"},
      {"summary before body", [&](auto& in) { in.summary = repeat(e, 601); in.body = std::string(65537, 'x'); },
       "invalid: summary too long"},
      {"tags before links", [](auto& in) { in.tags.assign(13, "t"); in.links.assign(41, {"unit", "u", ""}); },
       kTagsMessage},
  };
  // Counts the accepted writes. A create adds one row to kb_docs and one to kb_revisions, so both
  // tables must end at this number.
  std::size_t made = 0;
  for (const auto& c : cases) {
    // A new input for each case, so that no change carries over into the next.
    auto in = input();
    c.change(in);
    const auto written = store->upsert_doc(in, kAuthor, kNow);
    EXPECT_EQ(outcome(written), c.want) << c.what;
    if (written) ++made;
  }
  // Refused writes left nothing behind.
  EXPECT_EQ(count("kb_docs"), made);
  // A refused write that still left a revision row would show here even if its document row was
  // gone.
  EXPECT_EQ(count("kb_revisions"), made);
}

// Title and summary are trimmed, the no-break space included, while tags keep their spaces. Every
// input field that could be altered on the way in is checked in the returned document and again in
// the stored row.
TEST_F(StoreFixture, CreateStoresATrimmedDraftAndItsFirstRevision) {
  auto in = input("  Docking \xC2\xA0");
  in.summary = "\tHow we dock\n";
  // The body is optional: none given means an empty one on create, but the stored one on an edit,
  // as the next test shows.
  in.body.reset();
  in.tags = {" spaced tag "};
  in.links = {{"url", "https://example.org", "Docs"}, {"unit", "u1", ""}};
  in.requires_ack = true;
  const auto doc = store->upsert_doc(in, kAuthor, kNow);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(doc->id.starts_with("kb_")) << doc->id;
  EXPECT_EQ(doc->title, "Docking");
  EXPECT_EQ(doc->summary, "How we dock");
  EXPECT_EQ(doc->body, "");
  EXPECT_EQ(doc->tags, std::vector<std::string>{" spaced tag "});  // tags are kept as given
  EXPECT_EQ(doc->status, "draft");
  EXPECT_EQ(doc->revision, 1u);
  // 0 stands for never published; publishing sets it to a revision number, and those start at 1.
  EXPECT_EQ(doc->published_revision, 0u);
  EXPECT_EQ(doc->author_id, kAuthor.account_id);
  EXPECT_EQ(doc->updated_by, kAuthor.account_id);
  EXPECT_EQ(doc->created_at, kNow);
  EXPECT_EQ(doc->published_at, "");
  // Compares the returned document with the one read back, so what the write answers must be what
  // it stored.
  EXPECT_EQ(store->get_doc(doc->id, kAuthor).value(), *doc);

  // Tags and links are stored as compact JSON in their declared key order.
  EXPECT_EQ(column(path, "SELECT tags_json || links_json FROM kb_docs").at(0),
            R"([" spaced tag "][{"kind":"url","id":"https://example.org","label":"Docs"},)"
            R"({"kind":"unit","id":"u1","label":""}])");
  // The first revision holds the trimmed title, not the one that was given.
  EXPECT_EQ(column(path, "SELECT revision || ' ' || status || ' ' || title || ' ' || by FROM kb_revisions"),
            std::vector<std::string>{"1 draft Docking acc_author"});
}

// Follows one document through four revisions: created at 1, edited at 2, published at 3 and
// edited again at 4.
TEST_F(StoreFixture, EditsKeepWhatTheyDoNotCarryAndMovePublishedRevisions) {
  const auto doc = doc_in("draft");
  auto edit = input("Docking, revised");
  // The id is what makes the upsert an edit instead of a new document.
  edit.id = doc.id;
  edit.body.reset();
  edit.tags.clear();
  const auto edited = store->upsert_doc(edit, kAuthor, kLater);
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(edited->body, "Step one.");  // no body given: the stored one stays
  EXPECT_TRUE(edited->tags.empty());      // an empty list clears
  EXPECT_EQ(edited->revision, 2u);
  EXPECT_EQ(edited->published_revision, 0u);
  EXPECT_EQ(edited->created_at, kNow);
  EXPECT_EQ(edited->updated_at, kLater);
  EXPECT_EQ(edited->status, "draft");

  // A published document stays published and its published revision follows.
  const auto published = store->set_doc_status(doc.id, "published", kAuthority, kLater).value();
  // Publishing is a revision of its own, the third, and the published revision takes that number.
  EXPECT_EQ(published.published_revision, 3u);
  edit.body = "Step one, then two.";
  const auto republished = store->upsert_doc(edit, kAuthor, kLater).value();
  EXPECT_EQ(republished.status, "published");
  EXPECT_EQ(republished.revision, 4u);
  // The edit of a published document moves the published revision from 3 to 4, which is why
  // earlier acknowledgements stop counting.
  EXPECT_EQ(republished.published_revision, 4u);
  // The author made this edit, yet the publisher stays the one who published.
  EXPECT_EQ(republished.published_by, kAuthority.account_id);
  // No WHERE is needed, as this test's file holds a single document. Each row keeps the status the
  // document had after that step, so later moves must not rewrite earlier rows.
  EXPECT_EQ(column(path, "SELECT group_concat(revision || status, ',') FROM kb_revisions"),
            std::vector<std::string>{"1draft,2draft,3published,4published"});
}

// Three answers are told apart here: "not found" for a document the viewer cannot see, a conflict
// for one they see but may not edit, and a conflict for one that nobody may edit.
TEST_F(StoreFixture, EditRightsAndReadOnlyStatuses) {
  // Takes just the id from the document; all other content is the default input with a new title.
  auto edit_of = [](const KnowledgeDoc& d) {
    auto in = input("Changed");
    in.id = d.id;
    return in;
  };
  auto missing = input();
  missing.id = "kb_missing";
  EXPECT_EQ(outcome(store->upsert_doc(missing, kAuthority, kNow)), "not found");  // never a new document

  const auto draft = doc_in("draft");
  const auto published = doc_in("published");
  EXPECT_EQ(outcome(store->upsert_doc(edit_of(draft), kMember, kNow)), "not found");  // hidden from the member
  const std::string not_theirs = "conflict: only the author or operations authority may edit this document";
  // The leader can see the draft, so the refusal names the missing right where the member above
  // got "not found".
  EXPECT_EQ(outcome(store->upsert_doc(edit_of(draft), kLeader, kNow)), not_theirs);
  // The same member, now with a published document: it is visible to them, so the answer changes
  // to the conflict.
  EXPECT_EQ(outcome(store->upsert_doc(edit_of(published), kMember, kNow)), not_theirs);
  EXPECT_EQ(outcome(store->upsert_doc(edit_of(published), kAuthority, kNow)), "ok");
  EXPECT_EQ(outcome(store->upsert_doc(edit_of(draft), kAuthor, kNow)), "ok");

  const std::string read_only =
      "conflict: superseded/archived documents are read-only \xE2\x80\x94 create a new revision by superseding";
  for (const char* status : {"archived", "superseded"}) {
    const auto d = doc_in(status);
    // Being the author does not help once the document is archived or superseded, and neither does
    // operations authority in the next line.
    EXPECT_EQ(outcome(store->upsert_doc(edit_of(d), kAuthor, kNow)), read_only) << status;
    EXPECT_EQ(outcome(store->upsert_doc(edit_of(d), kAuthority, kNow)), read_only) << status;
    // An unchanged revision number shows that the refused edits recorded nothing.
    EXPECT_EQ(store->get_doc(d.id, kAuthority).value().revision, d.revision) << status;
  }
}

// Tries all 25 pairs of statuses for each of the three viewers, 75 moves in all, each on a
// document made for it.
TEST_F(StoreFixture, StatusMovesForAuthorAuthorityAndNeither) {
  // The moves each viewer may make; every other move is refused. The leader
  // sees every document but holds no right over one it did not write.
  const std::set<std::string> author_moves = {"draft>review",  "draft>archived", "review>draft",
                                              "review>archived"};
  // No pair ends in "superseded": that status is reached through supersede_doc, which also names
  // the successor. Staying in place, such as "draft>draft", is missing too and is therefore
  // refused like any other move.
  const std::set<std::string> authority_moves = {"draft>review",  "draft>published",    "draft>archived",
                                                 "review>draft",  "review>published",   "review>archived",
                                                 "published>archived", "archived>draft"};
  const std::map<std::string, std::pair<KnowledgeViewer, std::set<std::string>>> viewers = {
      {"author", {kAuthor, author_moves}}, {"authority", {kAuthority, authority_moves}}, {"neither", {kLeader, {}}}};
  const std::vector<std::string> statuses = {"draft", "review", "published", "superseded", "archived"};
  for (const auto& [who, rights] : viewers) {
    for (const auto& from : statuses) {
      for (const auto& to : statuses) {
        // The fixture writes at kNow and the move below at kLater, so a time that was wrongly kept
        // or wrongly changed can be told apart.
        const auto doc = doc_in(from);
        const auto moved = store->set_doc_status(doc.id, to, rights.first, kLater);
        // The key joins both names as in the sets above, for example "draft" and "review" to
        // "draft>review".
        const bool allowed = rights.second.contains(from + ">" + to);
        const std::string want =
            allowed ? "ok" : "conflict: cannot move " + from + " \xE2\x86\x92 " + to + " with your authority";
        EXPECT_EQ(outcome(moved), want) << who << " " << from << " > " << to;
        if (!moved) {
          // The whole document is compared, so a refused move may not touch the revision or the
          // time either.
          EXPECT_EQ(store->get_doc(doc.id, kAuthority).value(), doc) << "a refused move changed the document";
          continue;
        }
        EXPECT_EQ(moved->status, to);
        EXPECT_EQ(moved->revision, doc.revision + 1);
        EXPECT_EQ(moved->updated_at, kLater);
        EXPECT_EQ(moved->updated_by, rights.first.account_id);
        if (to == "published") {
          EXPECT_EQ(moved->published_at, kLater);
          EXPECT_EQ(moved->published_by, rights.first.account_id);
          // The move's own new revision is the published one, not the revision it started from.
          EXPECT_EQ(moved->published_revision, moved->revision);
        } else {
          // Moves to other statuses keep the publishing data. A document created at 1, published
          // at 2 and archived at 3 still has published revision 2.
          EXPECT_EQ(moved->published_revision, doc.published_revision);
          EXPECT_EQ(moved->published_at, doc.published_at);
        }
      }
    }
  }
  // The member cannot see another's draft at all.
  EXPECT_EQ(outcome(store->set_doc_status(doc_in("draft").id, "review", kMember, kNow)), "not found");
  // Authority sees every document, so this "not found" can only mean a missing one.
  EXPECT_EQ(outcome(store->set_doc_status("kb_missing", "review", kAuthority, kNow)), "not found");
}

// The store is built directly and not through open(), which would create the folder and so remove
// the obstacle this test needs.
TEST(KnowledgeStatus, AnUnknownStatusIsRefusedBeforeTheFileIsOpened) {
  support::TempDir dir{"qv-knowledge"};
  // A handle whose file cannot be opened: only a check made first can answer.
  knowledge::KnowledgeStore store(dir / "missing-folder" / "knowledge.db");
  EXPECT_EQ(outcome(store.set_doc_status("kb_x", "closed", kAuthority, kNow)),
            "invalid: status must be one of draft|review|published|superseded|archived");
  // Status names are matched with their case: "Draft" is not "draft".
  EXPECT_EQ(outcome(store.set_doc_status("kb_x", "Draft", kAuthority, kNow)),
            "invalid: status must be one of draft|review|published|superseded|archived");
  // The counterpart: a known status passes the check and then meets the file that cannot be
  // opened. Without this line the two answers above would not prove that the check comes first.
  EXPECT_EQ(store.set_doc_status("kb_x", "draft", kAuthority, kNow).error().kind, KnowledgeError::Kind::Storage);
}

// First the refusals, then one successful supersede looked at from both sides: the successor and
// the document it replaces.
TEST_F(StoreFixture, SupersedeReplacesAPublishedDocument) {
  const auto own = doc_in("published");
  // Having written the document is not enough; the author is refused as well.
  EXPECT_EQ(outcome(store->supersede_doc(own.id, input("New"), kAuthor, kNow)),
            "conflict: operations authority required to supersede");
  for (const char* status : {"draft", "review", "archived", "superseded"})
    EXPECT_EQ(outcome(store->supersede_doc(doc_in(status).id, input("New"), kAuthority, kNow)),
              "conflict: only a published document can be superseded")
        << status;
  EXPECT_EQ(outcome(store->supersede_doc("kb_missing", input("New"), kAuthority, kNow)), "not found");

  // Just a title is set, and an id that must be ignored, so every other value in the successor has
  // to come from the old document or from a default.
  KnowledgeDocInput bare;
  bare.id = "kb_ignored";
  bare.title = "Docking, second edition";
  const auto next = store->supersede_doc(own.id, bare, kAuthority, kLater);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(next->id, "kb_ignored");
  EXPECT_EQ(next->status, "published");
  // The successor is created as a draft at revision 1 and published at revision 2 within the one
  // call.
  EXPECT_EQ(next->revision, 2u);
  EXPECT_EQ(next->published_revision, 2u);
  EXPECT_EQ(next->published_at, kLater);
  EXPECT_EQ(next->published_by, kAuthority.account_id);
  EXPECT_EQ(next->supersedes_id, own.id);
  EXPECT_EQ(next->author_id, kAuthority.account_id);
  // Copied from the old document where the input left them empty; the body never.
  EXPECT_EQ(next->kind, own.kind);
  EXPECT_EQ(next->visibility, own.visibility);
  EXPECT_EQ(next->tags, own.tags);
  EXPECT_EQ(next->links, own.links);
  EXPECT_EQ(next->body, "");
  EXPECT_EQ(next->summary, "");
  // Read as a plain member, who would not see a draft: the successor is really stored as
  // published.
  EXPECT_EQ(store->get_doc(next->id, kMember).value(), *next);

  const auto old = store->get_doc(own.id, kAuthority).value();
  EXPECT_EQ(old.status, "superseded");
  EXPECT_EQ(old.superseded_by_id, next->id);
  // The replaced document gets a revision of its own for the change of status.
  EXPECT_EQ(old.revision, own.revision + 1);
  EXPECT_EQ(old.updated_at, kLater);
  // Being superseded is not a publication: the document was published at 2, and that number stays
  // while its revision goes to 3.
  EXPECT_EQ(old.published_revision, own.published_revision);
  EXPECT_EQ(old.published_at, own.published_at);

  // Both steps of the successor are recorded, although the caller never sees the draft.
  EXPECT_EQ(column(path, "SELECT revision || status FROM kb_revisions WHERE doc_id = '" + next->id +
                             "' ORDER BY revision"),
            (std::vector<std::string>{"1draft", "2published"}));
  EXPECT_EQ(column(path, "SELECT status FROM kb_revisions WHERE doc_id = '" + own.id + "' ORDER BY revision"),
            (std::vector<std::string>{"draft", "published", "superseded"}));
}

// Two failures at different depths: content refused by the rules, and a database error after the
// successor's rows are already written. The second one shows that both documents are changed in
// one transaction.
TEST_F(StoreFixture, AFailedSupersedeChangesNothing) {
  const auto old = doc_in("published");
  const auto docs = count("kb_docs");
  // Taken after the document is made and before the extra row goes in, so the checks below can
  // account for exactly that row.
  const auto revisions = count("kb_revisions");

  // Invalid content of the successor.
  EXPECT_EQ(outcome(store->supersede_doc(old.id, input(" "), kAuthority, kLater)), kTitleMessage);
  // A failure after the successor is written: the old document's next
  // revision row is already taken, so its change cannot be recorded.
  exec(path, "INSERT INTO kb_revisions VALUES ('" + old.id + "', " + std::to_string(old.revision + 1) +
                 ", 'x', 'x', 'x', 'x', 'x', 'x')");
  // The content is valid this time, so the call gets as far as the old document's revision row and
  // fails on the key (doc_id, revision).
  const auto failed = store->supersede_doc(old.id, input("Successor"), kAuthority, kLater);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, KnowledgeError::Kind::Storage);

  // No successor, not even a draft, and the old document still published.
  EXPECT_EQ(count("kb_docs"), docs);
  // The one row more is the one this test inserted; the successor's own revisions are gone.
  EXPECT_EQ(count("kb_revisions"), revisions + 1);
  // Compares everything, so the status, the revision and the link to a successor must all be as
  // before.
  EXPECT_EQ(store->get_doc(old.id, kAuthority).value(), old);
}

// Two callers supersede the same published document at once. Whichever comes second must see the
// status the first one left, and be refused.
TEST_F(StoreFixture, ConcurrentSupersedesMakeExactlyOneSuccessor) {
  // One round might happen to run the two calls one after the other, so the race is repeated on a
  // new document each time.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    const auto old = doc_in("published");
    const auto docs_before = count("kb_docs");
    // Holds both threads until each has its handle, so that the calls start as close together as
    // possible.
    std::barrier start(2);
    // Each thread writes its own element and the test reads them after the joins, so no lock is
    // needed.
    std::string outcomes[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while the thread runs; the rest is
      // captured by reference and outlives the threads thanks to the joins below.
      threads.emplace_back([&, t] {
        // Each caller holds its own handle, as two requests of the server would.
        knowledge::KnowledgeStore own_handle(path);
        start.arrive_and_wait();
        outcomes[t] = outcome(own_handle.supersede_doc(old.id, input("Successor " + std::to_string(t)),
                                                       kAuthority, kLater));
      });
    }
    for (auto& th : threads) th.join();
    const std::multiset<std::string> got(std::begin(outcomes), std::end(outcomes));
    // A multiset leaves open which thread wins, yet demands exactly one success and one refusal.
    EXPECT_EQ(got, (std::multiset<std::string>{"ok", "conflict: only a published document can be superseded"}))
        << "round " << round;
    // One new document in all, and it is the published successor.
    EXPECT_EQ(count("kb_docs"), docs_before + 1) << "round " << round;
    // One row also means that the refused caller left no second successor pointing at the same
    // document.
    EXPECT_EQ(column(path, "SELECT status FROM kb_docs WHERE supersedes_id = '" + old.id + "'"),
              std::vector<std::string>{"published"})
        << "round " << round;
    const auto after = store->get_doc(old.id, kAuthority).value();
    EXPECT_EQ(after.status, "superseded");
    // The old document moved on by one revision, not two: the refused call did not touch it.
    EXPECT_EQ(after.revision, old.revision + 1);
  }
}

}  // namespace
