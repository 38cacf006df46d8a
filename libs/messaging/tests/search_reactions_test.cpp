/*
 * Exercises message search, the toggling of reactions and the per-channel summaries through free
 * functions that take a store path first. Messages are mostly made with the fixture's posting
 * helper, then a call's result is compared with the exact expected list. Where those functions
 * would refuse a state or could hide one, the tests go beneath them, counting rows in SQL or
 * writing rows through an open connection.
 */
#include "helpers.hpp"

namespace messaging::testing {
namespace {

// Keeps the order of the list, so comparing the result checks ranking as well as which messages
// were found.
std::vector<std::string> bodies(const std::vector<MessageInfo>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.body);
  return out;
}

// Three bodies hold "apple" in differing number and length, which fixes their rank. The posting
// order matters too, since results that are not ranked are expected oldest first.
class Search : public StoreTest {
 protected:
  ChannelInfo a, b;
  void SetUp() override {
    a = channel("a");
    b = channel("b");
    post(a.id, "Apple pie recipe");
    post(b.id, "apple apple apple crumble");
    // The one message with an attachment, so a files filter of true can return nothing else.
    post(a.id, "apple apple juice", {file("att_1", "attachments/j.pdf")});
    post(a.id, "Ünïcode \"quoted ÄPFEL\" here");
    post(b.id, "nothing to see");
  }
};

// A blank query without a files filter finds nothing, but with one it lists every message that
// passes the filter, oldest first.
TEST_F(Search, Table) {
  struct Case {
    std::string query;
    std::optional<std::string> channel;
    std::optional<bool> files;
    std::vector<std::string> expected;
  } cases[] = {
      // Index, best bm25 rank first: more occurrences in a shorter body rank higher.
      {"APPLE", std::nullopt, std::nullopt,
       {"apple apple apple crumble", "apple apple juice", "Apple pie recipe"}},
      {"  apple  ", "A", std::nullopt, {"apple apple juice", "Apple pie recipe"}},
      {"apple", std::nullopt, true, {"apple apple juice"}},
      {"apple", std::nullopt, false, {"apple apple apple crumble", "Apple pie recipe"}},
      {"zebra", std::nullopt, std::nullopt, {}},  // valid, no hits: no substring fallback
      {"pie", std::nullopt, std::nullopt, {"Apple pie recipe"}},
      // An unbalanced quote is no index query: substring match, Unicode lower case, oldest first.
      {"\"quoted äpfel", std::nullopt, std::nullopt, {"Ünïcode \"quoted ÄPFEL\" here"}},
      {"\"quoted äpfel", std::nullopt, true, {}},
      {"", std::nullopt, std::nullopt, {}},
      {"   ", std::nullopt, true, {"apple apple juice"}},
      {"", std::nullopt, false,
       {"Apple pie recipe", "apple apple apple crumble", "Ünïcode \"quoted ÄPFEL\" here", "nothing to see"}},
  };
  for (auto& c : cases) {
    std::optional<std::string> channel;
    // The table writes "A" for the first channel; its real id is put in here.
    if (c.channel) channel = *c.channel == "A" ? a.id : b.id;
    EXPECT_EQ(bodies(search_messages(store, c.query, channel, c.files)), c.expected) << c.query;
  }
  EXPECT_EQ(bodies(search_messages(store, "apple", a.id, std::nullopt)),
            (std::vector<std::string>{"apple apple juice", "Apple pie recipe"}));
  EXPECT_EQ(bodies(search_messages(store, "apple", b.id, std::nullopt)),
            (std::vector<std::string>{"apple apple apple crumble"}));
}

TEST_F(Search, FollowsEditsAndDeletes) {
  auto m = post(a.id, "kiwi");
  ASSERT_TRUE(edit_message(store, m.id, "mango"));
  EXPECT_TRUE(search_messages(store, "kiwi", std::nullopt, std::nullopt).empty());
  // An edit has to take the old word out of the index and put the new one in; either half alone
  // would fail one of these two checks.
  EXPECT_EQ(search_messages(store, "mango", std::nullopt, std::nullopt).size(), 1u);
  ASSERT_TRUE(delete_message(store, dir.path(), m.id));
  EXPECT_TRUE(search_messages(store, "mango", std::nullopt, std::nullopt).empty());
}

// The index keys its words by row id, and a deleted last row's id goes to the
// next message: words the deleted message left behind would find that one.
TEST_F(Search, ADeletedMessagesWordsDoNotFindTheMessageTakingItsRow) {
  auto gone = post(a.id, "kumquat marmalade");
  // The helper returns the one integer a query yields, so here it reads a row id rather than a
  // count.
  const auto rowid_of = [&](const std::string& id) {
    return count("SELECT rowid FROM messages WHERE id='" + id + "'");
  };
  // Read before the deletion, after which the row can no longer be looked up.
  const auto row = rowid_of(gone.id);
  ASSERT_TRUE(delete_message(store, dir.path(), gone.id));
  auto next = post(a.id, "plain toast");
  // Without this reuse the checks below would prove little, as leftover words would point at no
  // message.
  ASSERT_EQ(rowid_of(next.id), row);  // the row id was reused
  for (const char* word : {"kumquat", "marmalade"}) {
    EXPECT_TRUE(search_messages(store, word, std::nullopt, std::nullopt).empty()) << word;
    // Asks the index itself, because a search that filtered its hits could hide a leftover word.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '") + word + "'"), 0)
        << word;
  }
  EXPECT_EQ(bodies(search_messages(store, "toast", std::nullopt, std::nullopt)),
            std::vector<std::string>{"plain toast"});
  // The index holds exactly the stored bodies.
  auto checked = raw().exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)");
  // The insert is an FTS5 command that adds no row and fails on a mismatch; rank 1 makes it
  // compare the index with the content table too.
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
}

using Reactions = StoreTest;

TEST_F(Reactions, ToggleKeepsReactionOrder) {
  auto m = post(channel().id, "hi");
  for (const char* who : {"a", "b", "c"}) ASSERT_TRUE(toggle_reaction(store, m.id, MemberId(who), Emoji("👍")));
  auto after = toggle_reaction(store, m.id, MemberId("b"), Emoji("👍"));
  ASSERT_TRUE(after);
  // From a, b, c the second toggle by b removes b, and the others keep their places.
  EXPECT_EQ(after->reactions, (std::vector<Reaction>{{"👍", {"a", "c"}}}));
  ASSERT_TRUE(toggle_reaction(store, m.id, MemberId("a"), Emoji("👍")));
  auto last = toggle_reaction(store, m.id, MemberId("c"), Emoji("👍"));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->reactions.empty());
  // The row goes with its last holder, so no reaction with an empty list stays behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 0);
}

TEST_F(Reactions, EmojiRulesAndTheCap) {
  auto m = post(channel().id, "hi");
  // Two spaces are reported as missing, not as whitespace, so the blank check comes first. 65
  // bytes is one over the limit, and the no-break space shows that the whitespace rule reaches
  // beyond ASCII.
  struct Case {
    std::string emoji;
    std::string message;
  } cases[] = {
      {"  ", "emoji: required"},
      {std::string(65, 'x'), "emoji: at most 64 bytes"},
      {"👍 ", "emoji: must not contain whitespace or control characters"},
      {"a\tb", "emoji: must not contain whitespace or control characters"},
      {"a\nb", "emoji: must not contain whitespace or control characters"},
      {"a\u00a0b", "emoji: must not contain whitespace or control characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toggle_reaction(store, m.id, MemberId("u"), Emoji(c.emoji)).error().message, c.message) << c.emoji;
  EXPECT_EQ(toggle_reaction(store, "msg_x", MemberId("u"), Emoji("👍")).error().message, "message not found: msg_x");

  for (int i = 0; i < 32; ++i) ASSERT_TRUE(toggle_reaction(store, m.id, MemberId("u"), Emoji("e" + std::to_string(i))));
  // e0 to e31 fill the 32 places, so e32 would be the 33rd.
  EXPECT_EQ(toggle_reaction(store, m.id, MemberId("u"), Emoji("e32")).error().message,
            "reactions: a message holds at most 32 distinct reactions");
  EXPECT_TRUE(toggle_reaction(store, m.id, MemberId("v"), Emoji("e5")));   // join one of the 32
  EXPECT_TRUE(toggle_reaction(store, m.id, MemberId("u"), Emoji("e5")));   // leave one
  // There is one row for each distinct emoji. The holders of e5 went from u, to u and v, to v
  // alone, so its row stayed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 32);
}

TEST_F(Reactions, HoldersMayLeaveRowsThatBreakTheRules) {
  auto m = post(channel().id, "hi");
  {
    auto db = open(store);
    ASSERT_TRUE(db);
    auto stored = *find_message(store, m.id);
    // Written by the upsert, which takes an emoji that a toggle would refuse.
    stored.reactions = {{"bad emoji", {"u1"}}};
    ASSERT_TRUE(upsert_message(*db, stored));
    auto st = db->prepare("INSERT INTO reactions(message_id,emoji,user_ids) VALUES(?1,'x','not json')");
    ASSERT_TRUE(st && st->bind_all(m.id) && st->run());
  }
  // u2 does not hold this reaction, so the toggle would add it and the emoji rules apply.
  EXPECT_EQ(toggle_reaction(store, m.id, MemberId("u2"), Emoji("bad emoji")).error().message,
            "emoji: must not contain whitespace or control characters");
  // u1 does hold it, so the toggle is a removal and skips those rules; otherwise the row could
  // never be left.
  auto left = toggle_reaction(store, m.id, MemberId("u1"), Emoji("bad emoji"));
  ASSERT_TRUE(left);
  // The list that is not JSON reads as no holders, and its reaction is still shown.
  EXPECT_EQ(left->reactions, (std::vector<Reaction>{{"x", {}}}));
  // Joining starts from that empty list and replaces the unreadable text with a proper one.
  auto mended = toggle_reaction(store, m.id, MemberId("u3"), Emoji("x"));
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->reactions, (std::vector<Reaction>{{"x", {"u3"}}}));
}

using Summaries = StoreTest;

TEST_F(Summaries, CountAgainstTheMembersOwnMarkers) {
  // The database lies in the parent folder of a store path, here usr_a, as the last check
  // confirms.
  const auto reads = dir / "reads" / "usr_a" / "store";
  auto quiet = channel("quiet");
  auto busy = channel("busy");
  auto marked = channel("marked");
  post(busy.id, "one");
  post(busy.id, std::string(100, 'z'));
  post(marked.id, "seen");
  ASSERT_TRUE(mark_read(store, busy.id));  // a marker in the shared store does not count
  ASSERT_TRUE(mark_read(reads, marked.id));
  // Marking the same channel twice must leave a single marker, counted below.
  ASSERT_TRUE(mark_read(reads, marked.id));
  auto sums = channel_summaries(store, reads);
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0], (ChannelSummary{quiet.id, "quiet", 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(sums[1].unread, 2u);
  // The preview is the first 60 of the newest message's 100 characters.
  EXPECT_EQ(sums[1].lastPreview, std::optional<std::string>(std::string(60, 'z')));
  EXPECT_TRUE(sums[1].lastAt);
  EXPECT_EQ(sums[2].unread, 0u);
  EXPECT_EQ(sums[2].lastPreview, std::optional<std::string>("seen"));
  EXPECT_EQ(list_reads(reads).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "reads" / "usr_a" / "messaging.db"));
}

TEST_F(Summaries, MarkersBeforeAndAfterMessageTimes) {
  auto db = open(store);
  ASSERT_TRUE(db);
  const auto c = channel();
  // Upserted rather than posted so that each message has a chosen time.
  for (auto [id, at] : {std::pair{"m1", "2024-01-01T00:00:00Z"}, {"m2", "2024-01-01T00:00:01.5Z"},
                        {"m3", "2024-01-01T00:00:02Z"}, {"m4", "not a time"}}) {
    MessageInfo m;
    m.id = id;
    m.channelId = c.id;
    m.authorId = "u";
    m.body = id;
    m.sentAt = at;
    ASSERT_TRUE(upsert_message(*db, m));
  }
  const auto reads = dir / "reads" / "u" / "store";
  auto rdb = open(reads);
  ASSERT_TRUE(rdb);
  auto st = rdb->prepare("INSERT INTO reads(channel_id,last_read_at) VALUES(?1,?2)");
  // Cut to milliseconds, this marker and m2 are both at 1.500 s, and only later messages are
  // unread. Compared as text, m2 would wrongly count, since "Z" sorts after the "0" that follows
  // the 5 here.
  ASSERT_TRUE(st && st->bind_all(c.id, "2024-01-01T00:00:01.5009Z") && st->run());
  auto sums = channel_summaries(store, reads);
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0].unread, 1u);  // m3 only: m2 is the same millisecond, m4 counts as time 0
  // m4 was stored last, but its unreadable time does not make it the latest message.
  EXPECT_EQ(sums[0].lastAt, std::optional<std::string>("2024-01-01T00:00:02Z"));
}

}  // namespace
}  // namespace messaging::testing
