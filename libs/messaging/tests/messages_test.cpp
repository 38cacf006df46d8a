/*
 * Exercises posting, paging, editing and deleting messages against a store in a fresh temporary
 * folder for each test. Most tests act through the public store functions and then read the result
 * back with find_message, message_page or plain SQL counts. Two of them write rows with
 * upsert_message instead, because they need chosen timestamps or attachment paths that
 * post_message refuses. The deletion tests also put real files, links and folders beside the store
 * and check what is left on disk.
 */
#include <fstream>

#include "helpers.hpp"

namespace messaging::testing {
namespace {

using Messages = StoreTest;

TEST_F(Messages, PagesOfFiftyWalkBackThroughOneHundredTwenty) {
  auto c = channel();
  auto other = channel("other");
  std::vector<std::string> ids;
  for (int i = 1; i <= 120; ++i) ids.push_back(post(c.id, "m" + std::to_string(i)).id);
  // A neighbour channel's message must not show up in the pages of the first channel; its id later
  // serves as the foreign cursor.
  post(other.id, "elsewhere");

  const auto bodies = [](const MessagePage& p) {
    std::vector<std::string> out;
    for (const auto& m : p.messages) out.push_back(m.body);
    return out;
  };
  // Both ends are included, and a `from` above `to` gives an empty list, so the rows with 1 and 0
  // below stand for an empty page.
  const auto range = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
    return out;
  };
  // The cursor is exclusive and ids counts from zero: ids[70] belongs to m71, so the fifty before
  // it are m21 to m70, and m1 to m20 remain, hence `more`. With ids[20], which is m21, only twenty
  // are left and nothing follows. An unknown cursor gives the newest page, as no cursor does. A
  // limit of zero returns no messages yet still reports that there are more.
  struct Case {
    std::optional<std::string> before;
    std::size_t limit;
    int from, to;
    bool more;
  } cases[] = {
      {std::nullopt, 50, 71, 120, true},
      {ids[70], 50, 21, 70, true},
      {ids[20], 50, 1, 20, false},
      {"msg_unknown", 50, 71, 120, true},
      {ids[0], 50, 1, 0, false},
      {std::nullopt, 120, 1, 120, false},
      {std::nullopt, 1000, 1, 120, false},
      {std::nullopt, 0, 1, 0, true},
  };
  for (const auto& k : cases) {
    auto page = message_page(store, c.id, k.limit, k.before);
    EXPECT_EQ(bodies(page), range(k.from, k.to)) << k.limit << " " << k.before.value_or("-");
    EXPECT_EQ(page.hasMore, k.more) << k.limit << " " << k.before.value_or("-");
  }
  // A cursor from another channel counts as unknown.
  const auto foreign = list_channel_messages_or_empty(store, other.id).at(0).id;
  EXPECT_EQ(bodies(message_page(store, c.id, 50, foreign)), range(71, 120));
}

TEST_F(Messages, OrderIsChronologicalNotTextual) {
  auto db = open(store);
  ASSERT_TRUE(db);
  MessageInfo later;
  later.id = "msg_a";
  later.channelId = "chn_x";
  later.authorId = "u";
  later.body = "later";
  // Compared as text this time would sort before the other one, since '.' comes before 'Z',
  // although it is a tenth of a second later. Storing it first also rules out insertion order as
  // the reason for a passing result.
  later.sentAt = "2024-05-01T12:00:05.1Z";
  MessageInfo earlier = later;
  earlier.id = "msg_b";
  earlier.body = "earlier";
  earlier.sentAt = "2024-05-01T12:00:05Z";
  ASSERT_TRUE(upsert_message(*db, later));
  ASSERT_TRUE(upsert_message(*db, earlier));
  auto list = list_channel_messages_or_empty(store, "chn_x");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].body, "earlier");
  // A page of one must hold the newest message by time, so paging and listing have to agree on the
  // order.
  auto page = message_page(store, "chn_x", 1, std::nullopt);
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].body, "later");
  EXPECT_TRUE(page.hasMore);
}

TEST_F(Messages, PostRefusalsTouchNothing) {
  // Problems of the attachments are joined with "; " behind a single prefix. In the last case the
  // first file is acceptable and adds nothing, while the second contributes four problems.
  struct Case {
    std::string body;
    std::vector<Attachment> files;
    std::string message;
  } cases[] = {
      {"   ", {}, "message: body or attachment required"},
      {std::string(4001, 'x'), {}, "body: must be <= 4000 characters"},
      {"hi", {file("att_1", "attachments/a.pdf", 0)}, "attachment rejected: size: file is empty"},
      {"hi",
       {file("att_1", "attachments/a.pdf"), Attachment{" ", "", "image/svg+xml", 1, "../etc/passwd"}},
       "attachment rejected: name: required; type: image/svg+xml is not an allowed attachment type; id: required; "
       "path: must be a workspace-relative attachments/<file> path"},
  };
  for (const auto& c : cases) {
    auto r = post_message(store, "chn_1", "usr_a", c.body, c.files, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The fixture opens no database by itself, so the absent file shows that the checks ran before
  // the store was created.
  EXPECT_FALSE(std::filesystem::exists(dir / "messaging.db"));
}

TEST_F(Messages, PostStoresWhatWasGiven) {
  // Neither the channel nor the parent message exists in this fresh store: post_message keeps both
  // ids as given. A body of blanks is accepted because an attachment comes with it, and it is
  // stored untrimmed.
  auto blank = post_message(store, "chn_1", "usr_a", "   ", {file("att_1", "attachments/a.pdf")}, "msg_parent");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->id.size(), 40u);
  EXPECT_EQ(blank->body, "   ");
  EXPECT_FALSE(blank->editedAt);
  EXPECT_TRUE(blank->reactions.empty());
  EXPECT_EQ(blank->replyToId, std::optional<std::string>("msg_parent"));
  EXPECT_EQ(find_message(store, blank->id), std::optional<MessageInfo>(*blank));
}

// The channel is read in the write's transaction: a send into a channel that
// is not (or no longer) there writes nothing, not even its attachment rows.
TEST_F(Messages, ChannelPostsOnlyIntoAChannelThatIsThere) {
  const ChannelInfo general = channel();
  auto sent = post_channel_message(store, general.id, "usr_a", "hi", {file("att_1", "attachments/a.pdf")}, std::nullopt);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(find_message(store, sent->id), std::optional<MessageInfo>(*sent));

  // The order matters: the unknown channel is tried while the real one still exists, then the real
  // one is deleted inside the loop and must be refused in the same way.
  for (const std::string& missing : {std::string("chn_none"), general.id}) {
    if (missing == general.id) ASSERT_TRUE(delete_channel(store, general.id).value_or(false));
    auto refused = post_channel_message(store, missing, "usr_a", "lost", {file("att_2", "attachments/b.pdf")},
                                        std::nullopt);
    ASSERT_FALSE(refused) << missing;
    EXPECT_EQ(refused.error().kind, ErrorKind::not_found);
    EXPECT_EQ(refused.error().message, "channel: not found");
  }
  // The counts look for the refused post's own body and attachment id, because rows of the
  // accepted post can outlast the deletion of their channel until a purge removes them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE body = 'lost'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE id = 'att_2'"), 0);
}

TEST_F(Messages, EditRules) {
  auto c = channel();
  auto m = post(c.id, "same", {file("att_1", "attachments/a.pdf")});
  // Saving the identical text still counts as an edit and sets editedAt, while the attachments
  // stay as they were.
  auto edited = edit_message(store, m.id, "same");
  ASSERT_TRUE(edited);
  EXPECT_TRUE(edited->editedAt);
  EXPECT_EQ(edited->attachments, m.attachments);
  EXPECT_EQ(edit_message(store, m.id, "  ").error().message, "body: required");
  auto missing = edit_message(store, "msg_nope", "x");
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "message not found: msg_nope");
}

// Adds the folder that the "attachments/..." paths resolve to. Posting records a path without
// needing the file, so a test creates just the files it wants to find later.
class MessageFiles : public StoreTest {
 protected:
  std::filesystem::path folder = dir / "attachments";
  void SetUp() override { std::filesystem::create_directories(folder); }
  void touch(const std::filesystem::path& p) { std::ofstream(p) << "data"; }
};

TEST_F(MessageFiles, DeleteRemovesOnlyUnsharedRegularFilesInTheFolder) {
  auto c = channel();
  touch(folder / "own.pdf");
  touch(folder / "shared.pdf");
  auto a = post(c.id, "a", {file("att_1", "attachments/own.pdf"), file("att_2", "attachments/shared.pdf"),
                            file("att_3", "attachments/missing.pdf")});
  auto b = post(c.id, "b", {file("att_4", "attachments/shared.pdf")});
  ASSERT_TRUE(toggle_reaction(store, a.id, MemberId("u"), Emoji("🔥")));
  // own.pdf goes with its last reference, shared.pdf stays because message b still names it, and
  // missing.pdf, which was never created, does not make the deletion fail. The one attachment row
  // left afterwards is b's.
  ASSERT_TRUE(delete_message(store, dir.path(), a.id));
  EXPECT_FALSE(std::filesystem::exists(folder / "own.pdf"));
  EXPECT_TRUE(std::filesystem::exists(folder / "shared.pdf"));
  EXPECT_FALSE(find_message(store, a.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  auto again = delete_message(store, dir.path(), a.id);
  EXPECT_EQ(again.error().message, "message not found: " + a.id);
}

TEST_F(MessageFiles, DeleteNeverFollowsLinksOrLeavesTheFolder) {
  support::TempDir outside{"outside"};
  touch(outside / "victim.txt");
  std::filesystem::create_symlink(outside / "victim.txt", folder / "link.txt");
  std::filesystem::create_directories(folder / "sub.d");
  // Rows as an older store could hold them, written straight to the database.
  auto db = open(store);
  ASSERT_TRUE(db);
  MessageInfo m;
  m.id = "msg_1";
  m.channelId = "chn_1";
  m.authorId = "u";
  m.body = "b";
  m.sentAt = "2024-01-01T00:00:00Z";
  // In turn: a link to a file elsewhere, a directory, the attachments folder itself, and a path
  // that climbs out of it.
  m.attachments = {file("att_1", "attachments/link.txt"), file("att_2", "attachments/sub.d"),
                   file("att_3", "attachments/."), file("att_4", "attachments/../../victim.txt")};
  ASSERT_TRUE(upsert_message(*db, m));
  // The deletion of the message succeeds although none of its four paths names a file that may be
  // removed.
  ASSERT_TRUE(delete_message(store, dir.path(), "msg_1"));
  EXPECT_TRUE(std::filesystem::exists(outside / "victim.txt"));
  // The link itself stays too, not just the file it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "sub.d"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
}  // namespace messaging::testing
