#include "helpers.hpp"

namespace messaging::testing {
namespace {

using Channels = StoreTest;

TEST_F(Channels, CreateTrimsNormalisesAndCuts) {
  auto c = create_channel(store, "wks_server", "  ops room  ", "Voice", std::nullopt, std::string(400, 't'), 3);
  ASSERT_TRUE(c) << c.error().detail;
  EXPECT_EQ(c->name, "ops room");
  EXPECT_EQ(c->kind, "text");
  EXPECT_EQ(c->topic, std::string(300, 't'));
  EXPECT_EQ(c->position, 3);
  auto stored = get_channel(store, c->id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *c);
  EXPECT_EQ(create_channel(store, "w", "v", "", std::nullopt, "", 0)->kind, "text");
  EXPECT_EQ(create_channel(store, "w", "v", "tactical", std::nullopt, "", 0)->kind, "tactical");
}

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
  EXPECT_TRUE(list_channels(store)->empty());
}

TEST_F(Channels, ListOrderIsPositionThenCreationThenId) {
  const auto second = create_channel(store, "w", "b", "text", std::nullopt, "", 2)->id;
  const auto older = create_channel(store, "w", "a1", "text", std::nullopt, "", 1)->id;
  const auto newer = create_channel(store, "w", "a2", "text", std::nullopt, "", 1)->id;
  std::vector<std::string> ids;
  for (const auto& c : list_channels_or_empty(store)) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{older, newer, second}));
}

TEST_F(Channels, UpdateTable) {
  auto cat = create_category(store, "Ops", 0);
  ASSERT_TRUE(cat);
  auto base = create_channel(store, "w", "general", "text", cat->id, "topic", 4);
  ASSERT_TRUE(base);

  ChannelPatchFields none;
  EXPECT_EQ(update_channel(store, base->id, none).error().message, "channel: nothing to update");

  ChannelPatchFields bad_kind;
  bad_kind.kind = "Vo\"ice";
  EXPECT_EQ(update_channel(store, base->id, bad_kind).error().message,
            "channel: unknown kind \"Vo\\\"ice\" (one of text, voice, tactical)");

  ChannelPatchFields unknown_cat;
  unknown_cat.categoryId = wire::Patch<std::string>::of("cat_nope");
  EXPECT_EQ(update_channel(store, base->id, unknown_cat).error().message, "channel: unknown category");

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

  ChannelPatchFields clear;
  clear.topic = "";
  EXPECT_EQ(update_channel(store, base->id, clear)->topic, "");
  EXPECT_EQ(update_channel(store, base->id, clear)->topic, "");  // same values again succeed
}

TEST_F(Channels, CategoriesTrimCutAndDetachOnDelete) {
  EXPECT_EQ(create_category(store, "   ", 0).error().message, "category: name required");
  EXPECT_FALSE(std::filesystem::exists(dir / "messaging.db"));
  auto cat = create_category(store, "  " + std::string(80, 'c'), 1);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->name, std::string(60, 'c'));
  EXPECT_TRUE(cat->id.starts_with("cat_"));
  auto first = create_category(store, "first", 0);
  EXPECT_EQ(list_categories_or_empty(store), (std::vector<CategoryInfo>{*first, *cat}));
  EXPECT_TRUE(*update_category(store, first->id, " renamed ", 5));
  EXPECT_FALSE(*update_category(store, "cat_missing", "x", 5));
  EXPECT_EQ(update_category(store, first->id, "", 5).error().message, "category: name required");

  auto inside = create_channel(store, "w", "inside", "text", cat->id, "", 0);
  ASSERT_TRUE(inside);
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
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reads"), 0);
  auto found = search_messages(store, "pineapple", std::nullopt, std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].channelId, keep.id);
}

TEST_F(Channels, UnreadableStoreGivesEmptyListsAndFixedText) {
  std::filesystem::create_directories(dir / "messaging.db");  // a folder where the file belongs
  EXPECT_TRUE(list_channels_or_empty(store).empty());
  auto r = create_default_channel(store, "w", "general");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::storage);
  EXPECT_EQ(r.error().message, "chat store unavailable");
  EXPECT_FALSE(r.error().detail.empty());
}

}  // namespace
}  // namespace messaging::testing
