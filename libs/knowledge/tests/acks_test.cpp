// Acknowledgements: only of published documents, one row per member, and a
// report that counts only those reaching the current published revision.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace knowledge_test;

std::vector<std::string> accounts_of(const std::vector<knowledge::KnowledgeAck>& acks) {
  std::vector<std::string> out;
  for (const auto& a : acks) out.push_back(a.account_id);
  std::sort(out.begin(), out.end());
  return out;
}

const KnowledgeViewer kP{"acc_p", false, false};
const KnowledgeViewer kQ{"acc_q", false, false};

TEST_F(StoreFixture, OnlyPublishedDocumentsAreAcknowledged) {
  for (const char* status : {"draft", "review", "archived", "superseded"}) {
    const auto doc = doc_in(status);
    EXPECT_EQ(outcome(store->acknowledge(doc.id, kAuthor, kNow)),
              "conflict: only a published document can be acknowledged")
        << status;
  }
  EXPECT_EQ(outcome(store->acknowledge("kb_missing", kAuthor, kNow)), "not found");
  EXPECT_EQ(count("kb_acks"), 0u);

  // requiresAck does not matter; a second acknowledgement replaces the first.
  const auto doc = doc_in("published");
  ASSERT_FALSE(doc.requires_ack);
  const auto first = store->acknowledge(doc.id, kP, kNow).value();
  EXPECT_EQ(first, (knowledge::KnowledgeAck{doc.id, kP.account_id, doc.published_revision, kNow}));
  EXPECT_EQ(store->acknowledge(doc.id, kP, kLater).value().at, kLater);
  EXPECT_EQ(column(path, "SELECT account_id || ' ' || at FROM kb_acks"),
            std::vector<std::string>{"acc_p " + std::string(kLater)});
}

TEST_F(StoreFixture, TheReportCountsTheCurrentPublishedRevisionInMemberOrder) {
  const auto doc = doc_in("published");
  const std::vector<std::string> members = {"acc_z", kQ.account_id, kP.account_id, "acc_a"};
  ASSERT_TRUE(store->acknowledge(doc.id, kP, kNow));
  ASSERT_TRUE(store->acknowledge(doc.id, {"acc_gone", false, false}, kNow));  // not a member any more

  auto report = store->ack_report(doc.id, members, kAuthority).value();
  EXPECT_EQ(report.doc_id, doc.id);
  EXPECT_EQ(report.revision, doc.published_revision);
  EXPECT_EQ(accounts_of(report.acknowledged), (std::vector<std::string>{"acc_gone", "acc_p"}));
  EXPECT_EQ(report.pending, (std::vector<std::string>{"acc_z", "acc_q", "acc_a"}));

  // An edit of the published text asks everyone again.
  auto edit = input("Docking, revised");
  edit.id = doc.id;
  const auto edited = store->upsert_doc(edit, kAuthor, kLater).value();
  report = store->ack_report(doc.id, members, kLeader).value();
  EXPECT_EQ(report.revision, edited.published_revision);
  EXPECT_TRUE(report.acknowledged.empty());
  EXPECT_EQ(report.pending, members);

  ASSERT_TRUE(store->acknowledge(doc.id, kQ, kLater));
  report = store->ack_report(doc.id, members, kLeader).value();
  EXPECT_EQ(accounts_of(report.acknowledged), std::vector<std::string>{"acc_q"});
  EXPECT_EQ(report.acknowledged.at(0).revision, edited.published_revision);
  EXPECT_EQ(report.pending, (std::vector<std::string>{"acc_z", "acc_p", "acc_a"}));

  // Archiving keeps the measure; no members means nobody pending.
  ASSERT_TRUE(store->set_doc_status(doc.id, "archived", kAuthority, kLater));
  report = store->ack_report(doc.id, {}, kAuthority).value();
  EXPECT_EQ(report.revision, edited.published_revision);
  EXPECT_EQ(accounts_of(report.acknowledged), std::vector<std::string>{"acc_q"});
  EXPECT_TRUE(report.pending.empty());
}

TEST_F(StoreFixture, TheReportIsForLeadersAndAuthorityOnly) {
  const auto own = store->upsert_doc(input("Mine"), kMember, kNow).value();
  // Refused before the document is looked at, even for one's own or a missing one.
  EXPECT_EQ(outcome(store->ack_report(own.id, {}, kMember)), "conflict: leaders only");
  EXPECT_EQ(outcome(store->ack_report("kb_missing", {}, kMember)), "conflict: leaders only");
  EXPECT_EQ(outcome(store->ack_report("kb_missing", {}, kLeader)), "not found");
  // A never-published document has nothing that counts.
  const auto report = store->ack_report(own.id, {kMember.account_id}, kLeader).value();
  EXPECT_EQ(report.revision, 0u);
  EXPECT_EQ(report.pending, std::vector<std::string>{kMember.account_id});
}

TEST_F(StoreFixture, TheListCarriesEveryAcknowledgementOfTheViewer) {
  auto in = input();
  const auto doc = doc_in("published", in);
  const auto other = doc_in("published");
  ASSERT_TRUE(store->acknowledge(doc.id, kP, kNow));
  ASSERT_TRUE(store->acknowledge(other.id, kP, kNow));
  ASSERT_TRUE(store->acknowledge(other.id, kQ, kNow));
  // The document turns leaders-only: hidden from P, its acknowledgement still listed.
  in.id = doc.id;
  in.visibility = "leaders";
  ASSERT_TRUE(store->upsert_doc(in, kAuthority, kLater));
  const auto listed = store->list_docs(kP, kLater).value();
  ASSERT_EQ(listed.docs.size(), 1u);
  EXPECT_EQ(listed.docs[0].id, other.id);
  std::vector<std::string> acked;
  for (const auto& a : listed.acks) acked.push_back(a.doc_id + " " + a.account_id);
  std::sort(acked.begin(), acked.end());
  std::vector<std::string> want = {doc.id + " acc_p", other.id + " acc_p"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(acked, want);
}

}  // namespace

namespace {

using namespace knowledge_test;

// Acknowledgements by many members and an edit that breaks the revision key
// (a row of its next revision is already there) share one commit: every
// acknowledgement is kept and answered, the edit answers its own error, and
// its document row, written before the revision failed, is taken back.
TEST_F(StoreFixture, AcknowledgementsThatMeetAnEditThatFailsAreAllKept) {
  const auto doc = doc_in("published");
  exec(path, "INSERT INTO kb_revisions (doc_id, revision, at, by, status, title, summary, body) VALUES ('" + doc.id +
                 "', " + std::to_string(doc.revision + 1) + ", 'x', 'x', 'x', 'x', 'x', 'x')");
  constexpr int kMembers = 8;
  std::vector<std::string> answers(kMembers + 1);
  const auto queued = support::burst_in_one_batch(
      store->path(), kMembers + 1,
      [&](int i) {
        if (i == kMembers) {
          KnowledgeDocInput edit = input("Renamed");
          edit.id = doc.id;
          answers[static_cast<std::size_t>(i)] = outcome(store->upsert_doc(edit, kAuthor, kLater));
          return;
        }
        const KnowledgeViewer member{"acc_" + std::to_string(i), false, false};
        answers[static_cast<std::size_t>(i)] = outcome(store->acknowledge(doc.id, member, kLater));
      });
  EXPECT_TRUE(queued);
  for (int i = 0; i < kMembers; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)], "ok") << i;
  EXPECT_NE(answers[kMembers], "ok");
  EXPECT_NE(answers[kMembers].find("UNIQUE constraint failed"), std::string::npos) << answers[kMembers];

  EXPECT_EQ(count("kb_acks"), static_cast<std::size_t>(kMembers));
  const auto after = store->get_doc(doc.id, kAuthor).value();
  EXPECT_EQ(after.title, doc.title);
  EXPECT_EQ(after.revision, doc.revision);
  EXPECT_EQ(column(path, "SELECT title FROM kb_revisions WHERE doc_id = '" + doc.id + "' AND revision = " +
                             std::to_string(doc.revision + 1)),
            std::vector<std::string>{"x"});
}

// An acknowledgement that waits behind the document's archiving reads the
// document as that write left it, not as it was when it was asked.
TEST_F(StoreFixture, AnAcknowledgementAfterTheArchivingInItsBatchIsRefused) {
  const auto doc = doc_in("published");
  std::string archived, acknowledged;
  const bool queued = support::burst_in_one_batch(store->path(), 2, [&](int i) {
    if (i == 0)
      archived = outcome(store->set_doc_status(doc.id, "archived", kAuthority, kLater));
    else
      acknowledged = outcome(store->acknowledge(doc.id, kMember, kLater));
  });
  EXPECT_TRUE(queued);
  EXPECT_EQ(archived, "ok");
  EXPECT_EQ(acknowledged, "conflict: only a published document can be acknowledged");
  EXPECT_EQ(count("kb_acks"), 0u);
}

}  // namespace
