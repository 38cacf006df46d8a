#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/read_hook.hpp"
#include "helpers.hpp"
#include "migrate/migrate.hpp"

namespace messaging::testing {
namespace {

using Store = StoreTest;

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// The store's file as the first `migrations` left it, with `rows` written.
void older_file(const std::filesystem::path& target, std::size_t migrations, const std::string& rows) {
  support::TempDir old_dir{"chat-old"};
  const auto old_path = old_dir / "messaging.db";
  ASSERT_TRUE(migrate::run(old_path, messaging::migrations().first(migrations)));
  {
    auto db = common::sqlite::Connection::open(old_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(rows + "INSERT INTO meta(key,value) VALUES('json_import_done','1')"));
  }
  std::filesystem::copy_file(old_path, target);
}

TEST_F(Store, FreshFolderIsMigratedAndFlagged) {
  EXPECT_TRUE(list_channels(store)->empty());
  auto db = raw();
  auto st = db.prepare("SELECT version, name FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(st);
  std::vector<std::string> names;
  while (*st->step() == common::sqlite::Step::row) names.push_back(st->column_text(1));
  EXPECT_EQ(names, (std::vector<std::string>{"baseline", "message_fts", "message_reply", "channels_model",
                                              "attachments_by_message", "channel_purges", "purge_unindexed",
                                              "message_time_order", "message_days", "message_days_live"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key='json_import_done' AND value='1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
}

TEST_F(Store, AFileRemovedWhileInUseIsMigratedAgain) {
  ASSERT_TRUE(create_default_channel(store, "w", "before"));
  std::filesystem::remove(dir / "messaging.db");
  // The first write after the loss needs the last migration's columns.
  const auto cat = create_category(store, "Ops", 1);
  ASSERT_TRUE(cat) << cat.error().detail;
  const auto channel = create_channel(store, "w", "after", "voice", cat->id, "topic", 2);
  ASSERT_TRUE(channel) << channel.error().detail;
  const auto listed = list_channels(store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).categoryId, cat->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(migrations().size()));
}

// Every post clears its message's attachments by message: a file made
// before the index gets it when opened, and keeps its attachments.
TEST_F(Store, AnOlderFileGetsTheAttachmentsByMessageIndex) {
  older_file(dir / "messaging.db", 4,
             "INSERT INTO channels(id,workspace_id,name,created_at) VALUES('chn_1','w','old','t');"
             "INSERT INTO messages(id,channel_id,author_id,body,sent_at) VALUES('m1','chn_1','a','hi','t');"
             "INSERT INTO attachments VALUES('att_1','m1','a.pdf','application/pdf',3,'attachments/a');");

  const auto m = find_message(store, "m1");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(m->attachments[0].path, "attachments/a");
  auto db = raw();
  for (const char* query : {"DELETE FROM attachments WHERE message_id='m1'",
                            "SELECT id FROM attachments WHERE message_id='m1' ORDER BY rowid"}) {
    auto plan = db.prepare(std::string("EXPLAIN QUERY PLAN ") + query);
    ASSERT_TRUE(plan);
    std::string details;
    while (*plan->step() == common::sqlite::Step::row) details += plan->column_text(3) + ";";
    EXPECT_NE(details.find("USING INDEX idx_attachments_message"), std::string::npos) << query << ": " << details;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(migrations().size()));
}

// A removal queued by an older version goes on after the upgrade with the
// index rows its messages still have, and leaves the index sound.
TEST_F(Store, AnOlderFileFinishesAQueuedRemovalWithASoundIndex) {
  older_file(dir / "messaging.db", 6,
             "INSERT INTO channels(id,workspace_id,name,created_at) VALUES('chn_keep','w','keep','t');"
             "INSERT INTO messages(id,channel_id,author_id,body,sent_at) VALUES"
             "('m1','chn_gone','a','walnut one','t1'),('m2','chn_gone','a','walnut two','t2'),"
             "('m3','chn_keep','a','walnut kept','t3');"
             "INSERT INTO channel_purges(channel_id) VALUES('chn_gone');");

  EXPECT_EQ(search_messages(store, "walnut", std::nullopt, std::nullopt).size(), 1u);
  const auto purged = purge_deleted_channels(store);
  ASSERT_TRUE(purged) << purged.error().detail;
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'walnut'"), 1);
  EXPECT_TRUE(raw().exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));
}

// The unread count of each channel a member who never read sees.
std::map<std::string, std::uint32_t> unread_of(const std::filesystem::path& store) {
  std::map<std::string, std::uint32_t> out;
  for (const auto& s : channel_summaries(store, store.parent_path() / "member" / "store")) out[s.channelId] = s.unread;
  return out;
}

// An upgrade that meets a removal still queued: the counts made by the step
// that first keeps them leave the queued channel out, and once it is removed
// and brought back by an older export it counts what came back.
TEST_F(Store, AnUpgradeWithARemovalQueuedCountsWhatComesBack) {
  std::string rows =
      "INSERT INTO channels(id,workspace_id,name,created_at) VALUES('chn_keep','w','keep','t');"
      "INSERT INTO messages(id,channel_id,author_id,body,sent_at) VALUES"
      "('k1','chn_keep','a','kept','2024-01-01T00:00:00Z'),('k2','chn_keep','a','kept','2024-01-02T00:00:00Z');"
      "INSERT INTO channel_purges(channel_id) VALUES('chn_gone');";
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < 29; ++i) {
    const std::string id = "g" + std::to_string(i), at = fmt::format("2024-01-{:02}T10:00:00Z", 1 + i);
    rows += "INSERT INTO messages(id,channel_id,author_id,body,sent_at) VALUES('" + id + "','chn_gone','a','gone','" +
            at + "');";
    messages.push_back({{"id", id}, {"channelId", "chn_gone"}, {"authorId", "a"}, {"body", "gone"}, {"sentAt", at}});
  }
  older_file(dir / "messaging.db", 8, rows);
  ASSERT_TRUE(migrate::run(dir / "messaging.db", migrations().first(9)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_days WHERE channel_id='chn_gone'"), 0);
  EXPECT_EQ(channels_miscounted(), 0);

  ASSERT_TRUE(purge_deleted_channels(store));
  const nlohmann::json older = {
      {"channels", {{{"id", "chn_gone"}, {"workspaceId", "w"}, {"name", "gone"}, {"createdAt", "t"}}}},
      {"messages", messages}};
  ASSERT_TRUE(import_workspace(store, older.dump()));
  EXPECT_EQ(unread_of(store), (std::map<std::string, std::uint32_t>{{"chn_gone", 29}, {"chn_keep", 2}}));
  EXPECT_EQ(channels_miscounted(), 0);
}

// A file whose counts took in the messages of a channel queued for removal
// (imported without its row, then removed, then the row imported) has them
// made again from its rows.
TEST_F(Store, AnUpgradeMakesMiscountedDaysAgainFromTheRows) {
  older_file(dir / "messaging.db", 9,
             "INSERT INTO channels(id,workspace_id,name,created_at) VALUES('chn_keep','w','keep','t');"
             "INSERT INTO messages(id,channel_id,author_id,body,sent_at) VALUES"
             "('k1','chn_keep','a','kept','2024-01-01T00:00:00Z'),('k2','chn_keep','a','kept','not a time');"
             "INSERT INTO channel_purges(channel_id) VALUES('chn_back');"
             "INSERT INTO messages(id,channel_id,author_id,body,sent_at) VALUES"
             "('b1','chn_back','a','back','2024-01-01T00:00:00Z'),('b2','chn_back','a','back','2024-01-03T00:00:00Z');"
             "UPDATE messages SET sent_at='2024-01-04T00:00:00Z' WHERE id='b2';"
             "DELETE FROM messages WHERE channel_id='chn_back'; DELETE FROM channel_purges;"
             "INSERT INTO channels(id,workspace_id,name,created_at) VALUES('chn_back','w','back','t');");
  ASSERT_EQ(count("SELECT SUM(n) FROM message_days WHERE channel_id='chn_back'"), 3);

  EXPECT_EQ(unread_of(store), (std::map<std::string, std::uint32_t>{{"chn_back", 0}, {"chn_keep", 1}}));
  post("chn_back", "after");
  EXPECT_EQ(unread_of(store), (std::map<std::string, std::uint32_t>{{"chn_back", 1}, {"chn_keep", 1}}));
  EXPECT_EQ(channels_miscounted(), 0);
}

TEST_F(Store, SixteenFirstCallsAtOnceAllSucceed) {
  std::vector<std::thread> threads;
  std::vector<int> ok(16, 0);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { ok[i] = create_default_channel(store, "w", "c" + std::to_string(i)).has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 16);
  // Nothing was rolled back to the pre-migration copy: every channel is there.
  EXPECT_EQ(list_channels(store)->size(), 16u);
}

TEST_F(Store, LegacyFilesAreImportedOnce) {
  write(dir / "channels.json",
        R"([{"id":"chn_1","workspaceId":"w","name":"one","createdAt":"1700000000000"},["chn_2","w","two","t"]])");
  write(dir / "messages.json",
        R"([{"id":"m","channelId":"chn_1","authorId":"a","body":"first","sentAt":"t"},
            {"id":"m","channelId":"chn_1","authorId":"a","body":"second","sentAt":"t",
             "attachments":[{"id":"att_1","name":"x","mime":"text/plain","size":1,"path":"../../etc/passwd"},
                            {"id":"att_2","name":"y","mime":"text/plain","size":1,"path":"attachments/y.txt"}]}])");
  write(dir / "reads.json", R"({"not":"a list"})");
  auto channels = list_channels(store);
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 2u);
  // A creation text that is no time sorts first.
  EXPECT_EQ(channels->at(0).id, "chn_2");
  EXPECT_EQ(channels->at(0).kind, "text");
  EXPECT_EQ(channels->at(1).createdAt, "2023-11-14T22:13:20Z");
  auto m = find_message(store, "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "second");
  ASSERT_EQ(m->attachments.size(), 1u);  // the path outside the attachments folder is left out
  EXPECT_EQ(m->attachments[0].id, "att_2");
  EXPECT_TRUE(list_reads(store).empty());

  ASSERT_TRUE(delete_channel(store, "chn_2"));
  write(dir / "reads.json", R"([{"channelId":"chn_1","lastReadAt":"t"}])");
  EXPECT_EQ(list_channels(store)->size(), 1u);  // not imported again
  EXPECT_TRUE(list_reads(store).empty());
}

// A list of the older store far bigger than any is not read, and nothing is
// imported while it is there: left out, its rows would be lost for good
// once the import is marked done. Put right, the lists are brought in.
TEST_F(Store, ALegacyListFarTooBigImportsNothingAndIsNamed) {
  write(dir / "channels.json", R"([["chn_1","w","one","t"]])");
  write(dir / "messages.json", "");
  std::filesystem::resize_file(dir / "messages.json", std::uintmax_t{2} << 30);  // all holes
  const auto refused = list_channels(store);
  ASSERT_FALSE(refused) << refused->size() << " channel(s) listed";
  EXPECT_EQ(refused.error().detail, (dir / "messages.json").string() +
                                        " is 2147483648 bytes, far more than a list of the older chat store ever "
                                        "holds (at most 1073741824), so it is not read");
  write(dir / "messages.json", R"([["m","chn_1","a","kept","t"]])");
  const auto channels = list_channels(store);
  ASSERT_TRUE(channels) << channels.error().detail;
  EXPECT_EQ(channels->size(), 1u);
  const auto m = find_message(store, "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "kept");
}

std::string document() {
  return R"({"channels":[{"id":"chn_1","workspaceId":"w","name":"one","createdAt":"2024-01-01T00:00:00+00:00"}],
    "messages":[{"id":"msg_1","channelId":"chn_1","authorId":"u","body":"pineapple","sentAt":"2024-01-01T00:00:01Z",
      "reactions":[{"emoji":"👍","userIds":["u","v"]}],
      "attachments":[{"id":"att_1","name":"a.pdf","mime":"application/pdf","size":3,"path":"attachments/a.pdf"}]},
      {"id":"msg_2","channelId":"chn_1","authorId":"u","body":"ünïcode \"quoted\"\n","sentAt":"1704067202000","replyToId":"msg_1"}],
    "reads":[["chn_1","2024-01-01T00:00:03Z"]],"version":7})";
}

TEST_F(Store, ExportOfAFreshFolderIsTheEmptyDocument) {
  auto text = export_workspace(store);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"channels\": [],\n  \"messages\": [],\n  \"reads\": [],\n  \"version\": 1\n}");
}

TEST_F(Store, ExportImportExportIsIdentical) {
  ASSERT_TRUE(import_workspace(store, document()));
  auto first = export_workspace(store);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"categoryId\": null"), std::string::npos);
  EXPECT_NE(first->find("\"createdAt\": \"2024-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(first->find("\"sentAt\": \"2024-01-01T00:00:02Z\""), std::string::npos);
  EXPECT_LT(first->find("\"categoryId\""), first->find("\"createdAt\""));

  support::TempDir other{"chat2"};
  const auto file = other / "workspace.json";
  ASSERT_TRUE(export_workspace_to_file(store, file));
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, *first);
  EXPECT_FALSE(std::filesystem::exists(other / "workspace.json.tmp"));
  ASSERT_TRUE(import_workspace(other / "store", text));
  EXPECT_EQ(*export_workspace(other / "store"), *first);
}

TEST_F(Store, ImportTwiceKeepsTheIndexSound) {
  ASSERT_TRUE(import_workspace(store, document()));
  ASSERT_TRUE(import_workspace(store, document()));
  auto db = open(store);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"));
  auto hits = search_messages(store, "pineapple", std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "msg_1");
  // A re-import with a new body replaces the old word in the index.
  auto changed = document();
  changed.replace(changed.find("pineapple"), 9, "coconut");
  ASSERT_TRUE(import_workspace(store, changed));
  EXPECT_TRUE(db->exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"));
  EXPECT_TRUE(search_messages(store, "pineapple", std::nullopt, std::nullopt).empty());
  EXPECT_EQ(search_messages(store, "coconut", std::nullopt, std::nullopt).size(), 1u);
}

TEST_F(Store, ImportIsAllOrNothing) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters"},
      {R"({"channels":[{"id":"c1","workspaceId":"w","name":"n","createdAt":"t"},{"workspaceId":"w"}]})",
       "missing field `id`"},
      {R"({"channels":[["c1","w","n","t"]],"messages":[{"id":"m","channelId":"c1","authorId":"a","body":"b","sentAt":"t",
          "attachments":[{"id":"a","name":"n","mime":"text/plain","size":1,"path":"/etc/passwd"}]}],"reads":[["c1","t"]]})",
       "import rejected: unsafe attachment: path: must be a workspace-relative attachments/<file> path"},
  };
  for (const auto& c : cases) {
    auto r = import_workspace(store, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(list_channels_or_empty(store).empty());
  EXPECT_TRUE(list_reads(store).empty());
  EXPECT_TRUE(import_workspace(store, "[]"));
  EXPECT_TRUE(import_workspace(store, R"({"channels":"x","messages":[["m","c","a","b","t"]]})"));
  EXPECT_EQ(list_all_messages_or_empty(store).size(), 1u);
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

Result<std::string> export_read_only(const std::filesystem::path& store) {
  std::string text;
  auto written = write_workspace_read_only(store, [&](std::string_view part) {
    text += part;
    return true;
  });
  if (!written) return std::unexpected(written.error());
  return text;
}

// The store's whole schema in its older journal mode, with one channel "kept".
void full_file(const std::filesystem::path& path) {
  static const support::TempDir made{"chat-full"};
  const auto file = made / "messaging.db";
  if (!std::filesystem::exists(file)) {
    ASSERT_TRUE(migrate::run(file, migrations()));
    auto db = common::sqlite::Connection::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO channels(id,workspace_id,name,created_at) VALUES('chn_k','w','kept','t')"));
  }
  std::filesystem::copy_file(file, path);
}

// The export of another process reads the folder as it finds it and leaves
// it so, byte for byte: no file is made, none written, whatever the state.
TEST_F(Store, AReadOnlyExportLeavesTheFolderAsItFindsIt) {
  const std::string empty = "{\n  \"channels\": [],\n  \"messages\": [],\n  \"reads\": [],\n  \"version\": 1\n}";
  const std::string db = (dir / "messaging.db").string();
  // The file in write-ahead mode with the channel "later" written through its
  // log; the log and its index as they were before the last connection
  // folded the log in and took them away.
  const auto logged = [&] {
    full_file(dir / "messaging.db");
    auto conn = common::sqlite::Connection::open(dir / "messaging.db");
    EXPECT_TRUE(conn && common::sqlite::use_write_ahead(*conn));
    EXPECT_TRUE(conn->exec("INSERT INTO channels(id,workspace_id,name,created_at) VALUES('chn_l','w','later','t')"));
    const auto files = files_in(dir.path());
    return std::pair{files.at("messaging.db-wal"), files.at("messaging.db-shm")};
  };
  const struct {
    const char* label;
    std::function<void()> make;
    std::string found;  // in the document, or the failure's detail
    bool fails;
  } cases[] = {
      {"the older store's files, no database yet",
       [&] { write(dir / "channels.json", R"([{"id":"chn_1","workspaceId":"w","name":"older","createdAt":"t"}])"); },
       "\"name\": \"older\"", false},
      {"a database the first open has only just made", [&] { write(dir / "messaging.db", ""); }, empty, false},
      {"a database in the older journal mode", [&] { full_file(dir / "messaging.db"); }, "\"name\": \"kept\"", false},
      {"a log of its header alone beside its index, nothing writing",
       [&] {
         const auto [log, index] = logged();
         write(dir / "messaging.db-wal", log.substr(0, 32));
         write(dir / "messaging.db-shm", index);
       },
       "\"name\": \"later\"", false},
      {"a log without its index",
       [&] { write(dir / "messaging.db-wal", logged().first); },
       db + "-wal lies beside " + db +
           " without its -shm, which reading the log would make; start the server on the folder once, then export "
           "again",
       true},
      {"a database of another kind",
       [&] { ASSERT_TRUE(common::sqlite::Connection::open(dir / "messaging.db")->exec("CREATE TABLE t(v)")); },
       db + " is no chat store (no migration record)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
    c.make();
    const auto before = files_in(dir.path());
    const auto r = export_read_only(store);
    EXPECT_EQ(files_in(dir.path()), before);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "chat store unavailable");
      EXPECT_EQ(r.error().detail, c.found);
    } else {
      ASSERT_TRUE(r) << r.error().detail;
      EXPECT_NE(r->find(c.found), std::string::npos) << *r;
    }
  }
}

// A file in write-ahead mode without its log is read without one, unlocked:
// a writer that begins a log and folds it into the file meanwhile makes the
// export fail rather than give a document of two moments.
TEST_F(Store, AReadOnlyExportOfAFileWrittenWhileItIsReadFails) {
  full_file(dir / "messaging.db");
  {
    auto db = common::sqlite::Connection::open(dir / "messaging.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(common::sqlite::use_write_ahead(*db));
  }
  ASSERT_FALSE(std::filesystem::exists(dir / "messaging.db-wal"));
  common::set_read_hook([&](std::string_view) {
    auto db = common::sqlite::Connection::open(dir / "messaging.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO messages(id,channel_id,author_id,body,sent_at) VALUES('m','chn_k','a','" +
                         std::string(20000, 'x') + "','t'); PRAGMA wal_checkpoint(TRUNCATE);"));
  });
  const auto r = export_read_only(store);
  common::set_read_hook({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, (dir / "messaging.db").string() +
                                  " was written while it was read, so the document could mix two states; export "
                                  "again");
  // Read again once it is still, it has the later write.
  const auto again = export_read_only(store);
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_NE(again->find("\"id\": \"m\""), std::string::npos);
}

TEST_F(Store, ExportFailsInsteadOfWritingAnEmptyWorkspace) {
  std::filesystem::create_directories(dir / "messaging.db");
  auto r = export_workspace(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::storage);
  EXPECT_EQ(r.error().message, "chat store unavailable");
  EXPECT_FALSE(export_workspace_to_file(store, dir / "out.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
}

}  // namespace
}  // namespace messaging::testing
