/*
 * These tests run channel and category calls against a store on disk and check both the returned
 * values and the rows left in SQLite. The simpler tests cover trimming, cutting, refusals,
 * ordering and patches. The later ones follow a removal in two stages: delete_channel takes the
 * channel's row and queues the channel in channel_purges, then purge_deleted_channels clears
 * messages and index rows in steps. A hook called at the steps lets a test write between them or
 * stop the pass part way. The parameterized suite stops at four depths, then either finishes the
 * purge or imports an export taken before the deletion.
 */
#include "helpers.hpp"

namespace messaging::testing {
namespace {

using Channels = StoreTest;

// Creation is lenient where an update is strict: a kind it does not know, such as "Voice" with a
// capital or an empty one, becomes "text" instead of being refused. A topic of 400 characters is
// cut to 300 without an error.
TEST_F(Channels, CreateTrimsNormalisesAndCuts) {
  auto c = create_channel(store, "wks_server", "  ops room  ", "Voice", std::nullopt, std::string(400, 't'), 3);
  ASSERT_TRUE(c) << c.error().detail;
  EXPECT_EQ(c->name, "ops room");
  EXPECT_EQ(c->kind, "text");
  EXPECT_EQ(c->topic, std::string(300, 't'));
  EXPECT_EQ(c->position, 3);
  // Reading the row back shows that the caller was given the values as stored, after trimming and
  // cutting, and not its own input.
  auto stored = get_channel(store, c->id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *c);
  EXPECT_EQ(create_channel(store, "w", "v", "", std::nullopt, "", 0)->kind, "text");
  EXPECT_EQ(create_channel(store, "w", "v", "tactical", std::nullopt, "", 0)->kind, "tactical");
}

// Fifty-one spaces break two rules at once: the name counts as blank, yet its length is taken
// before trimming. Both problems are reported, joined by "; ", so a caller sees them together.
TEST_F(Channels, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> category;
    std::string message;
  } cases[] = {
      {std::string(51, 'x'), std::nullopt, "name: must be <= 50 characters"},
      {std::string(51, ' '), std::nullopt, "name: required; name: must be <= 50 characters"},
      {"general", "cat_missing", "channel: unknown category"},
  };
  for (const auto& c : cases) {
    auto r = create_channel(store, "wks_server", c.name, "text", c.category, "", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Checked once after the three refusals, so a row left by one of them would show here.
  EXPECT_TRUE(list_channels(store)->empty());
}

// The channel at position 2 is created first, so plain creation order would put it at the front.
// The two at position 1 tie and fall back to the older one first.
TEST_F(Channels, ListOrderIsPositionThenCreationThenId) {
  const auto second = create_channel(store, "w", "b", "text", std::nullopt, "", 2)->id;
  const auto older = create_channel(store, "w", "a1", "text", std::nullopt, "", 1)->id;
  const auto newer = create_channel(store, "w", "a2", "text", std::nullopt, "", 1)->id;
  std::vector<std::string> ids;
  for (const auto& c : list_channels_or_empty(store)) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{older, newer, second}));
}

// The refused patches come first and must leave the row alone: the later comparison takes `base`,
// as it was created, for the channel's state.
TEST_F(Channels, UpdateTable) {
  auto cat = create_category(store, "Ops", 0);
  ASSERT_TRUE(cat);
  auto base = create_channel(store, "w", "general", "text", cat->id, "topic", 4);
  ASSERT_TRUE(base);

  // A patch with no field set is an error, not a successful update that changes nothing.
  ChannelPatchFields none;
  EXPECT_EQ(update_channel(store, base->id, none).error().message, "channel: nothing to update");

  // The refused kind is quoted back in the message with its own quote mark escaped, so the text
  // stays unambiguous.
  ChannelPatchFields bad_kind;
  bad_kind.kind = "Vo\"ice";
  EXPECT_EQ(update_channel(store, base->id, bad_kind).error().message,
            "channel: unknown kind \"Vo\\\"ice\" (one of text, voice, tactical)");

  // categoryId has three states: left unset it changes nothing, `of` names a category that has to
  // exist, and `null` takes the channel out of its category.
  ChannelPatchFields unknown_cat;
  unknown_cat.categoryId = wire::Patch<std::string>::of("cat_nope");
  EXPECT_EQ(update_channel(store, base->id, unknown_cat).error().message, "channel: unknown category");

  // The patch itself is valid, which leaves the unknown id as the reason for the refusal.
  ChannelPatchFields missing;
  missing.name = "fine";
  auto gone = update_channel(store, "chn_nope", missing);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "channel: not found");

  // Leaving the category touches nothing else.
  ChannelPatchFields leave;
  leave.categoryId = wire::Patch<std::string>::null();
  auto left = update_channel(store, base->id, leave);
  ASSERT_TRUE(left);
  auto expected = *base;
  expected.categoryId.reset();
  EXPECT_EQ(*left, expected);

  // An update trims the name and cuts the topic as creation does, and it takes a negative
  // position.
  ChannelPatchFields several;
  several.name = "  renamed ";
  several.kind = "voice";
  several.topic = std::string(400, 'q');
  several.position = -2;
  auto changed = update_channel(store, base->id, several);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "renamed");
  EXPECT_EQ(changed->kind, "voice");
  EXPECT_EQ(changed->topic, std::string(300, 'q'));
  EXPECT_EQ(changed->position, -2);
  EXPECT_EQ(changed->createdAt, base->createdAt);

  // An empty topic is a value that clears the field, unlike an unset one. The repeated call guards
  // against reporting an update that alters nothing as a missing channel.
  ChannelPatchFields clear;
  clear.topic = "";
  EXPECT_EQ(update_channel(store, base->id, clear)->topic, "");
  EXPECT_EQ(update_channel(store, base->id, clear)->topic, "");  // same values again succeed
}

TEST_F(Channels, CategoriesTrimCutAndDetachOnDelete) {
  EXPECT_EQ(create_category(store, "   ", 0).error().message, "category: name required");
  // The name is judged before the store is opened, so a refused first call does not even create
  // the database file.
  EXPECT_FALSE(std::filesystem::exists(dir / "messaging.db"));
  // Trimming comes before cutting: two spaces and 80 letters give 60 letters. Cutting first would
  // keep the two spaces among the 60 and leave 58 letters.
  auto cat = create_category(store, "  " + std::string(80, 'c'), 1);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->name, std::string(60, 'c'));
  EXPECT_TRUE(cat->id.starts_with("cat_"));
  auto first = create_category(store, "first", 0);
  // The category created second has position 0 and is listed ahead of the one at position 1.
  EXPECT_EQ(list_categories_or_empty(store), (std::vector<CategoryInfo>{*first, *cat}));
  EXPECT_TRUE(*update_category(store, first->id, " renamed ", 5));
  // An unknown id is a successful call that answers false; the dereference reads that answer, not
  // whether the call failed.
  EXPECT_FALSE(*update_category(store, "cat_missing", "x", 5));
  EXPECT_EQ(update_category(store, first->id, "", 5).error().message, "category: name required");

  auto inside = create_channel(store, "w", "inside", "text", cat->id, "", 0);
  ASSERT_TRUE(inside);
  // Deleting a category must not take its channels along: the channel inside stays and loses its
  // categoryId.
  EXPECT_TRUE(*delete_category(store, cat->id));
  EXPECT_FALSE(*delete_category(store, cat->id));
  auto after = get_channel(store, inside->id);
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE((*after)->categoryId);
}

TEST_F(Channels, DeleteRemovesMessagesAndIndexEntries) {
  auto keep = channel("keep");
  auto drop = channel("drop");
  auto m = post(drop.id, "pineapple");
  post(keep.id, "pineapple too");
  ASSERT_TRUE(toggle_reaction(store, m.id, MemberId("u1"), Emoji("👍")));
  ASSERT_TRUE(mark_read(store, drop.id));
  EXPECT_TRUE(*delete_channel(store, drop.id));
  EXPECT_FALSE(*delete_channel(store, drop.id));
  // A failed purge turns into 99, which cannot match the expected count, so the failure shows up
  // in the comparison.
  EXPECT_EQ(purge_deleted_channels(store).value_or(99), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reads"), 0);
  auto found = search_messages(store, "pineapple", std::nullopt, std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].channelId, keep.id);
}

// Removing a channel's rows: fixtures of many messages are written straight
// into the file, in one transaction, and removed in small steps.
constexpr PurgeSteps kSteps{.index_rows = 1000, .messages = 500};

// Seeds large channels and holds the checks shared by the removal tests: one for what a finished
// purge must leave, one for what readers may see while rows are still waiting.
class ChannelRemoval : public StoreTest {
 protected:
  // The hook is set without naming a store, and the tests' lambdas capture locals by reference.
  // Left in place, it could be called after those locals are gone.
  void TearDown() override { set_purge_step_hook({}); }

  // n messages with `word` in every body; every tenth with a reaction and an
  // attachment row. Their ids, oldest first.
  std::vector<std::string> seed(const std::string& channel_id, int n, const std::string& word) {
    std::vector<std::string> ids;
    auto db = open(store);
    EXPECT_TRUE(db.has_value());
    // GoogleTest's ASSERT macros need a function returning void, so this one checks with EXPECT
    // and leaves by hand.
    if (!db) return ids;
    auto tx = common::sqlite::Transaction::begin(*db);
    EXPECT_TRUE(tx.has_value());
    for (int i = 0; i < n; ++i) {
      auto m = MessageInfo::create(channel_id, "usr_a", word + " number " + std::to_string(i));
      // Index 0 qualifies, so the oldest message carries a reaction and an attachment; a later
      // test reads them from the front id.
      if (i % 10 == 0) {
        m.reactions.push_back(Reaction{"👍", {"usr_b"}});
        m.attachments.push_back(file("att_" + channel_id + std::to_string(i), "attachments/f" + std::to_string(i)));
      }
      EXPECT_TRUE(upsert_message(*db, m));
      ids.push_back(m.id);
    }
    EXPECT_TRUE(tx->commit());
    return ids;
  }

  // What a channel's removal may leave behind anywhere in the file.
  void expect_nothing_left_of(const std::string& channel_id, const std::string& word, std::int64_t kept_hits) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE channel_id='" + channel_id + "'"), 0);
    // Rows are matched by a message that no longer exists, because once the messages are gone
    // nothing else ties a leftover to the channel.
    EXPECT_EQ(count("SELECT COUNT(*) FROM reactions WHERE message_id NOT IN (SELECT id FROM messages)"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE message_id NOT IN (SELECT id FROM messages)"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'"), kept_hits);
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_purges"), 0);
    // This insert is a command to SQLite's full-text index to check itself; the statement fails if
    // the index is inconsistent.
    EXPECT_TRUE(raw().exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));
  }

  // Every way of reaching a message of a deleted channel finds nothing.
  void expect_hidden(const std::string& channel_id, const std::string& message_id, const std::string& word) {
    // A failed ASSERT in here ends this helper and not the calling test, which goes on with its
    // next line.
    EXPECT_FALSE(find_message(store, message_id));
    for (const auto& m : search_messages(store, word, std::nullopt, std::nullopt)) EXPECT_NE(m.channelId, channel_id);
    EXPECT_TRUE(search_messages(store, word, channel_id, std::nullopt).empty());
    EXPECT_TRUE(search_messages(store, "", channel_id, true).empty());
    for (const auto& m : list_all_messages_or_empty(store)) EXPECT_NE(m.channelId, channel_id);
    EXPECT_TRUE(message_page(store, channel_id, 50, std::nullopt).messages.empty());
    EXPECT_TRUE(list_channel_messages_or_empty(store, channel_id).empty());
    const auto missing = "message not found: " + message_id;
    const auto edited = edit_message(store, message_id, "edited");
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message, missing);
    const auto reacted = toggle_reaction(store, message_id, MemberId("usr_c"), Emoji("🎉"));
    ASSERT_FALSE(reacted);
    EXPECT_EQ(reacted.error().message, missing);
    const auto deleted = delete_message(store, dir.path(), message_id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, missing);
    const auto exported = export_workspace(store);
    ASSERT_TRUE(exported);
    // Searching the whole text for the id covers the channel entry, messages that refer to it and
    // read markers in one check.
    EXPECT_EQ(exported->find(channel_id), std::string::npos);
  }
};

TEST_F(ChannelRemoval, OtherWritesPassBetweenTheStepsAndTheChannelIsGoneAtOnce) {
  const auto keep = channel("keep");
  const auto drop = channel("drop");
  const auto ids = seed(drop.id, 4321, "pineapple");
  const auto kept = post(keep.id, "pineapple kept");
  ASSERT_TRUE(mark_read(store, drop.id));

  const auto deleted = delete_channel(store, drop.id);
  ASSERT_TRUE(deleted) << deleted.error().detail;
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(*get_channel(store, drop.id));
  EXPECT_EQ(list_reads(store).size(), 0u);
  expect_hidden(drop.id, ids.back(), "pineapple");

  // Each step: another member's send and reaction pass between, and the
  // index rows of the channel's messages all go before the first message.
  int steps = 0, passed = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> left;  // index rows, messages
  // SQLite admits one writer at a time, so these writes get through if the purge holds no write
  // transaction while the hook runs. Each step reacts as a different user, since the same user
  // would toggle the reaction off again.
  set_purge_step_hook([&](std::string_view id) {
    EXPECT_EQ(id, drop.id);
    const auto sent = post_channel_message(store, keep.id, "usr_b", "between " + std::to_string(steps), {}, {});
    const auto reacted = toggle_reaction(store, kept.id, MemberId("usr_" + std::to_string(steps)), Emoji("👍"));
    passed += sent.has_value() && reacted.has_value();
    ++steps;
    // One is taken off for the kept message, which also contains the word; the "between" messages
    // do not.
    left.emplace_back(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'pineapple'") - 1,
                      count("SELECT COUNT(*) FROM messages WHERE channel_id='" + drop.id + "'"));
  });
  const auto purged = purge_deleted_channels(store, {}, kSteps);
  ASSERT_TRUE(purged) << purged.error().detail;
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(passed, steps);
  ASSERT_GE(left.size(), 4u);
  for (std::size_t i = 1; i < left.size(); ++i) {
    const auto [index_rows, messages] = left[i];
    const auto [index_before, messages_before] = left[i - 1];
    // The earlier snapshot decides the phase. The step that removes the last index rows must still
    // leave 4321 messages, and from the next step on the messages must shrink each time.
    if (index_before > 0) {
      EXPECT_LT(index_rows, index_before) << "step " << i;
      EXPECT_EQ(messages, 4321) << "a message went before the last index row, at step " << i;
    } else {
      EXPECT_EQ(index_rows, 0);
      EXPECT_LT(messages, messages_before) << "step " << i;
    }
  }

  expect_nothing_left_of(drop.id, "pineapple", 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE body LIKE 'between %'"), steps);
  // One user was added per step, so the number of users equals the number of steps.
  EXPECT_EQ(find_message(store, kept.id)->reactions.at(0).userIds.size(), static_cast<std::size_t>(steps));
  EXPECT_FALSE(*delete_channel(store, drop.id));
}

// The channel's frame is handed out from the commit that removed its row:
// a fresh connection then finds the row gone and the removal queued.
TEST_F(ChannelRemoval, TheCommittedStepSeesTheChannelGoneOnAnotherConnection) {
  const auto drop = channel("drop");
  post(drop.id, "hello");
  // The counter proves that the callback ran; expectations inside a callback that is never called
  // would pass unnoticed.
  int called = 0;
  const auto deleted = delete_channel(store, drop.id, [&] {
    ++called;
    EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE id='" + drop.id + "'"), 0);
    // The queue row is what lets a later pass find the work, so it has to be committed together
    // with the channel's disappearance.
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_purges WHERE channel_id='" + drop.id + "'"), 1);
  });
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_EQ(called, 1);
  // No channel row went: nothing to announce.
  EXPECT_FALSE(*delete_channel(store, drop.id, [&] { ++called; }));
  EXPECT_EQ(called, 1);
}

// Where a stop can leave a removal: after the deletion's own write, with part
// of the index rows gone, with all of them gone, with part of the messages
// gone. Readers see nothing of it; the next pass finishes it, and an import
// of an export taken before the deletion brings back what the export holds
// and nothing the deletion removed.
struct CutShort {
  const char* name;
  int steps;  // removal steps taken before the stop
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const CutShort& c, std::ostream* os) { *os << c.name; }

// The step counts follow from kSteps and 2510 messages. Index rows go 1510, 510, 0 over three
// steps; two more steps of 500 messages leave 2010 and then 1510. Changing kSteps or the seeded
// counts moves these stops.
constexpr CutShort kCutShort[] = {{"NoStep", 0}, {"PartOfTheIndex", 1}, {"TheWholeIndex", 3}, {"SomeMessages", 5}};

class RemovalCutShort : public ChannelRemoval, public ::testing::WithParamInterface<CutShort> {
 protected:
  static constexpr int kExported = 2500, kLater = 10;

  // The order matters: the export is taken after the seeding but before the ten later messages, so
  // those are in the store and not in the document when the channel is deleted.
  void SetUp() override {
    keep_ = channel("keep");
    drop_ = channel("drop");
    exported_ids_ = seed(drop_.id, kExported, "mango");
    post(keep_.id, "mango kept");
    auto doc = export_workspace(store);
    ASSERT_TRUE(doc);
    export_ = std::move(*doc);
    for (int i = 0; i < kLater; ++i) later_ids_.push_back(post(drop_.id, "mango later " + std::to_string(i)).id);
    ASSERT_TRUE(*delete_channel(store, drop_.id));
    if (GetParam().steps == 0) return;
    std::stop_source stop;
    int steps = 0;
    set_purge_step_hook([&](std::string_view) {
      // The stop is requested from inside the hook, so the pass ends at a step boundary with that
      // step's work kept.
      if (++steps == GetParam().steps) stop.request_stop();
    });
    // No channel was finished, so the pass reports 0 even though rows were removed; the queue
    // entry stays for the next pass.
    ASSERT_EQ(purge_deleted_channels(store, stop.get_token(), kSteps).value_or(99), 0u);
    set_purge_step_hook({});
    ASSERT_EQ(steps, GetParam().steps);
    ASSERT_EQ(count("SELECT COUNT(*) FROM channel_purges"), 1);
  }

  ChannelInfo keep_, drop_;
  std::vector<std::string> exported_ids_, later_ids_;
  std::string export_;
};

TEST_P(RemovalCutShort, IsHiddenAndTheNextPassFinishesIt) {
  // The newest and the oldest message are both tried, as a partial purge may have removed one and
  // not the other.
  expect_hidden(drop_.id, later_ids_.back(), "mango");
  expect_hidden(drop_.id, exported_ids_.front(), "mango");
  const auto purged = purge_deleted_channels(store);
  ASSERT_TRUE(purged) << purged.error().detail;
  EXPECT_EQ(*purged, 1u);
  expect_nothing_left_of(drop_.id, "mango", 1);
  EXPECT_EQ(purge_deleted_channels(store).value_or(99), 0u);
}

TEST_P(RemovalCutShort, AnOlderExportImportedBringsBackOnlyWhatItHolds) {
  const auto imported = import_workspace(store, export_);
  ASSERT_TRUE(imported) << imported.error().detail;
  // The import has to take the channel off the queue, or the next purge would delete the messages
  // it has just restored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_purges"), 0);
  EXPECT_TRUE(*get_channel(store, drop_.id));
  // With no step taken, these rows are still in the file when the import starts. Bringing the
  // channel back must not make them visible again.
  for (const auto& id : later_ids_) EXPECT_FALSE(find_message(store, id)) << id;
  EXPECT_EQ(list_channel_messages_or_empty(store, drop_.id).size(), static_cast<std::size_t>(kExported));
  EXPECT_EQ(search_messages(store, "mango", drop_.id, std::nullopt).size(), static_cast<std::size_t>(kExported));
  EXPECT_TRUE(search_messages(store, "later", std::nullopt, std::nullopt).empty());
  const auto first = find_message(store, exported_ids_.front());
  ASSERT_TRUE(first);
  // Exactly one of each: rows left over from before the deletion must not be doubled by the
  // imported ones.
  EXPECT_EQ(first->reactions.size(), 1u);
  EXPECT_EQ(first->attachments.size(), 1u);
  // The extra hit is the message in the kept channel.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'mango'"), kExported + 1);
  EXPECT_TRUE(raw().exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));
  // Nothing is queued any more: a pass takes nothing of the channel back.
  EXPECT_EQ(purge_deleted_channels(store).value_or(99), 0u);
  EXPECT_EQ(list_channel_messages_or_empty(store, drop_.id).size(), static_cast<std::size_t>(kExported));
}

// The case names become the last part of the test names, so they must be unique and made of
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Stops, RemovalCutShort, ::testing::ValuesIn(kCutShort),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Channels, UnreadableStoreGivesEmptyListsAndFixedText) {
  std::filesystem::create_directories(dir / "messaging.db");  // a folder where the file belongs
  EXPECT_TRUE(list_channels_or_empty(store).empty());
  auto r = create_default_channel(store, "w", "general");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::storage);
  // The message is a fixed text for callers, while the particular cause goes into `detail`, which
  // only has to be non-empty here.
  EXPECT_EQ(r.error().message, "chat store unavailable");
  EXPECT_FALSE(r.error().detail.empty());
}

}  // namespace
}  // namespace messaging::testing
