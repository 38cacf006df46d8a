/*
 * Checks the chat records by themselves, without a database: the validation functions, the
 * normalising of times, the creation of new records, and their JSON forms. A validator returns a
 * list of problems in a fixed order, and an empty list means the input is accepted. Reading is
 * tested along two routes, straight from JSON text and from an already parsed value, which differ
 * in how they treat repeated keys and in whether an error can carry a position. The writers are
 * compared as exact strings, so key order counts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "messaging/records.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace messaging {
namespace {

using Problems = std::vector<std::string>;

// Sets the four fields a channel must have and leaves the others at their defaults, which the test
// of the written forms relies on.
ChannelInfo chan(std::string id, std::string ws, std::string name, std::string at) {
  ChannelInfo c;
  c.id = std::move(id);
  c.workspaceId = std::move(ws);
  c.name = std::move(name);
  c.createdAt = std::move(at);
  return c;
}
// Leaving out `edited` gives a message that was never edited, which is distinct from one with an
// empty time.
MessageInfo msg(std::string id, std::string channel, std::string author, std::string body, std::string at,
                std::optional<std::string> edited = std::nullopt) {
  MessageInfo m;
  m.id = std::move(id);
  m.channelId = std::move(channel);
  m.authorId = std::move(author);
  m.body = std::move(body);
  m.sentAt = std::move(at);
  m.editedAt = std::move(edited);
  return m;
}

TEST(ChatChecks, ChannelNamesAndBodies) {
  std::string e50;
  for (int i = 0; i < 50; ++i) e50 += "é";
  // Length is counted on the name as given, but emptiness after trimming: 49 letters between two
  // spaces make 51 characters and are refused, though the trimmed name would fit. Trimming covers
  // the ideographic and no-break spaces as well as ASCII ones. A name of 51 spaces breaks both
  // rules, and "required" is listed first.
  struct Case {
    std::string name;
    Problems problems;
  } cases[] = {
      {"general", {}},
      {std::string(50, 'a'), {}},
      {e50, {}},  // 100 bytes, 50 characters
      {std::string(51, 'a'), {"name: must be <= 50 characters"}},
      {" " + std::string(49, 'a') + " ", {"name: must be <= 50 characters"}},
      {"", {"name: required"}},
      {"\u3000\t\u00a0", {"name: required"}},
      {std::string(51, ' '), {"name: required", "name: must be <= 50 characters"}},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_name_problems(c.name), c.problems) << c.name;

  EXPECT_TRUE(message_body_problems(std::string(4000, 'x')).empty());
  EXPECT_EQ(message_body_problems(std::string(4001, 'x')), Problems{"body: must be <= 4000 characters"});
  EXPECT_EQ(message_body_problems("   "), Problems{"body: required"});
}

TEST(ChatChecks, AttachmentProblemsInOrder) {
  // One attachment with five faults pins the order name, size, type, id, path, which users see
  // when the problems are joined into one message. The type is compared with its case: image/PNG
  // is refused where image/png passes.
  EXPECT_EQ(attachment_problems(Attachment{" ", "", "image/PNG", 0, "files/a.png"}),
            (Problems{"name: required", "size: file is empty",
                      "type: image/PNG is not an allowed attachment type", "id: required",
                      "path: must be a workspace-relative attachments/<file> path"}));
  EXPECT_TRUE(attachment_problems(Attachment{"att_1", "a.png", "image/png", 1, "attachments/a.png"}).empty());
  // The limit is inclusive: 25 * 1024 * 1024 = 26214400 bytes pass, and one byte more is refused.
  EXPECT_TRUE(attachment_problems(Attachment{"att_1", "a.png", "image/png", 26214400, "attachments/a.png"}).empty());
  EXPECT_EQ(attachment_problems(Attachment{"att_1", "a.png", "image/png", 26214401, "attachments/a.png"}),
            Problems{"size: exceeds 25 MiB limit"});
  // This check knows just name, type and size, so it reports nothing about an id or a path.
  EXPECT_EQ(attachment_meta_problems("x.svg", "image/svg+xml", 5),
            Problems{"type: image/svg+xml is not an allowed attachment type"});
  // A parameter after the type makes it a different string, and so one that is not allowed.
  EXPECT_FALSE(attachment_meta_problems("x", "text/plain; charset=utf-8", 5).empty());
}

TEST(ChatChecks, AttachmentPaths) {
  for (const char* ok : {"attachments/report-2.pdf", "attachments/.env", "attachments/A_b.9"})
    EXPECT_TRUE(is_attachment_path(ok)) << ok;
  // The literal with the two-byte "ü" is split because a hex escape takes every hex digit that
  // follows: unsplit, the "be" of "ber" would be read as part of it. Nested folders, backslashes,
  // spaces, non-ASCII letters and another case of the prefix are refused as well as the climbing
  // paths.
  for (const char* bad : {"attachments/", "attachments/a/b.png", "attachments/a..b", "Attachments/a.png",
                          "/attachments/a.png", "attachments/\xc3\xbc" "ber.png", "attachments/a b",
                          "attachments/..", "attachments\\a.png", "../attachments/a.png"})
    EXPECT_FALSE(is_attachment_path(bad)) << bad;
}

TEST(ChatRecords, NormalizeTimes) {
  // A bare number is read as milliseconds since 1970. Trailing zeros of a fraction are dropped, a
  // zero offset becomes Z while another offset is kept, and text that is no time passes through
  // unchanged rather than failing.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1700000000000", "2023-11-14T22:13:20Z"},
      {"2024-05-01T12:00:00.500+02:00", "2024-05-01T12:00:00.5+02:00"},
      {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z"},
      {"yesterday", "yesterday"},
  };
  for (const auto& c : cases) {
    ChannelInfo ch = chan("chn_1", "w", "n", c.in);
    ch.normalize_times();
    EXPECT_EQ(ch.createdAt, c.out);
    MessageInfo m = msg("m", "c", "a", "b", c.in, std::string(c.in));
    m.normalize_times();
    EXPECT_EQ(m.sentAt, c.out);
    EXPECT_EQ(m.editedAt, std::optional<std::string>(c.out));
    ChannelRead r{"c", c.in};
    r.normalize_times();
    EXPECT_EQ(r.lastReadAt, c.out);
  }
  // An absent edit time must stay absent after normalising, or each old message would appear
  // edited.
  MessageInfo never = msg("m", "c", "a", "b", "1700000000000");
  never.normalize_times();
  EXPECT_FALSE(never.editedAt.has_value());
}

TEST(ChatRecords, NewChannelAndMessage) {
  auto c = ChannelInfo::create("wks_server", "general");
  // Forty characters are the four of the prefix and 36 generated ones.
  EXPECT_EQ(c.id.size(), 40u);
  EXPECT_TRUE(c.id.starts_with("chn_"));
  EXPECT_EQ(c.kind, "text");
  EXPECT_EQ(c.topic, "");
  EXPECT_EQ(c.position, 0);
  EXPECT_FALSE(c.categoryId);
  auto m = MessageInfo::create("chn_1", "usr_1", "hi");
  EXPECT_EQ(m.id.size(), 40u);
  EXPECT_TRUE(m.id.starts_with("msg_"));
  EXPECT_FALSE(m.editedAt);
  EXPECT_FALSE(m.sentAt.empty());
}

// The text readers (legacy files) and the value readers (workspace import)
// share field lists, defaults and wording.
TEST(ChatReaders, TextForms) {
  // The array form goes by position in field order; the fields left off its end take their
  // defaults.
  auto four = read_channel_info_text(R"(["c","w","n","2024-01-01T00:00:00Z"])");
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(*four, (ChannelInfo{"c", "w", "n", "2024-01-01T00:00:00Z", std::nullopt, 0, "text", ""}));
  // A null categoryId reads as none and the unknown key "x" is ignored. A null `kind` is refused
  // in the cases below, since its default applies just when the key is left out.
  auto obj = read_channel_info_text(R"({"id":"c","workspaceId":"w","name":"n","createdAt":"t","categoryId":null,"x":[1]})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->kind, "text");

  // Each message is searched for as a part of the error text, which can also hold a position: in
  // the first case column 13 is the closing bracket of the 13-character array. The position
  // 9223372036854775808 is one more than an i64 can hold.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"(["c","w","n"])", "invalid length 3, expected struct ChannelInfo with 8 elements at line 1 column 13"},
      {R"({"id":"c","workspaceId":"w","name":"n","createdAt":"t","kind":null})",
       "invalid type: unit value, expected a string"},
      {R"({"id":"c","name":"a","name":"b","workspaceId":"w","createdAt":"t"})", "duplicate field `name`"},
      {R"({"id":"c","workspaceId":"w","name":"n","createdAt":"t","position":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"c","workspaceId":"w","name":"n","createdAt":"t","position":9223372036854775808})",
       "expected i64"},
      {R"("c")", "expected struct ChannelInfo"},
  };
  for (const auto& c : cases) {
    auto r = read_channel_info_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
  }
  auto msg = read_message_info_text(R"({"id":"m","channelId":"c","authorId":"a","body":"b"})");
  ASSERT_FALSE(msg);
  EXPECT_NE(msg.error().message.find("missing field `sentAt`"), std::string::npos);
  // Null is not taken for an empty list.
  auto nulls = read_message_info_text(R"({"id":"m","channelId":"c","authorId":"a","body":"b","sentAt":"t","reactions":null})");
  ASSERT_FALSE(nulls);
  EXPECT_NE(nulls.error().message.find("invalid type: unit value, expected a sequence"), std::string::npos);
}

TEST(ChatReaders, ValueForms) {
  // The parse result is dereferenced unchecked, so each text given here must be valid JSON, even
  // where the record in it is wrong.
  const auto value = [](const char* text) { return *wire::parse_json(text); };
  // Errors are compared whole here, as a parsed value carries no line or column. With both
  // workspaceId and name of the wrong type, name is reported although it is written second, so the
  // order of the text does not decide which error comes first. Nine array elements are refused
  // because the record has eight fields.
  struct Case {
    const char* text;
    std::string message;  // empty: reads
  } cases[] = {
      {R"({"id":"c","workspaceId":"w","name":"n","createdAt":"t"})", ""},
      {R"(["c","w","n","t"])", ""},
      {R"(["c","w","n"])", "invalid length 3, expected struct ChannelInfo with 8 elements"},
      {R"(["c","w","n","t",null,0,"text","",9])", "invalid length 9, expected fewer elements in array"},
      {R"({"ID":"c","workspaceId":"w","name":"n","createdAt":"t"})", "missing field `id`"},
      {R"({"id":5,"workspaceId":"w","name":"n","createdAt":"t"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"c","workspaceId":1,"name":2,"createdAt":"t"})", "invalid type: integer `2`, expected a string"},
      {R"({"id":"c","workspaceId":"w","name":"n","createdAt":"t","kind":null})",
       "invalid type: unit value, expected a string"},
      {R"("x")", R"(invalid type: string "x", expected struct ChannelInfo)"},
  };
  for (const auto& c : cases) {
    auto r = read_channel_info_value(value(c.text));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->topic, "");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
  // The text reader refuses a repeated key, but here parsing has already merged the two and the
  // last one wins.
  auto twice = read_channel_info_value(value(R"({"id":"c","workspaceId":"w","name":"a","name":"b","createdAt":"t"})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->name, "b");

  // A negative size is an integer out of range for an unsigned field, hence "invalid value" and
  // not "invalid type".
  auto size = read_attachment_value(value(R"({"id":"a","name":"n","mime":"m","size":-1,"path":"p"})"));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().text(), "invalid value: integer `-1`, expected u64");
  auto reactions = read_message_info_value(
      value(R"({"id":"m","channelId":"c","authorId":"a","body":"b","sentAt":"t","reactions":{}})"));
  ASSERT_FALSE(reactions);
  EXPECT_EQ(reactions.error().text(), "invalid type: map, expected a sequence");
  // The positional form also works for records nested in a list: the pair is an emoji and its user
  // ids.
  auto positional = read_message_info_value(
      value(R"({"id":"m","channelId":"c","authorId":"a","body":"b","sentAt":"t","reactions":[["👍",["u1"]]]})"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->reactions, (std::vector<Reaction>{{"👍", {"u1"}}}));
  auto read = read_channel_read_value(value(R"("x")"));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text().find("expected struct ChannelRead"), std::string::npos);
}

TEST(ChatRecords, WrittenFormsCarryEveryKey) {
  // The time "t" is written as it stands, since writing does not validate.
  ChannelInfo c = chan("c", "w", "n", "t");
  EXPECT_EQ(wire::write_text(c),
            R"({"id":"c","workspaceId":"w","name":"n","createdAt":"t","categoryId":null,"position":0,"kind":"text","topic":""})");
  MessageInfo m = msg("m", "c", "a", "b", "t");
  // Going through a value sorts the keys by name, whereas write_text above keeps the order of the
  // fields. Either way an absent optional is written as null and an empty list as [], so no key is
  // dropped.
  EXPECT_EQ(wire::to_text(wire::write_value(m)),
            R"({"attachments":[],"authorId":"a","body":"b","channelId":"c","editedAt":null,"id":"m","reactions":[],"replyToId":null,"sentAt":"t"})");
  EXPECT_EQ(wire::to_text(wire::write_value(ChannelSummary{"c", "n", 2, std::nullopt, std::nullopt})),
            R"({"channelId":"c","lastAt":null,"lastPreview":null,"name":"n","unread":2})");
}

}  // namespace
}  // namespace messaging
