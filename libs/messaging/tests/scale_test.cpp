// Reads of a channel or store of many messages: pages, summaries and searches
// give what the whole-channel reads gave, in the same order, while what they
// cost follows their answer (statement steps, counted on the connection the
// store reuses), and a read held in the middle never keeps a write out.

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/read_hook.hpp"
#include "common/sqlite_row.hpp"
#include "common/time.hpp"
#include "helpers.hpp"
#include "wire/writer.hpp"

namespace messaging::testing {
namespace {

namespace sql = common::sqlite;

// Time texts of one instant and its neighbours written every way the store
// may hold them: fractions cut to fewer digits, none, other offsets, and texts
// that are no time at all.
std::string sent_at(int i) {
  const int second = i / 7;
  const std::string base = fmt::format("2026-03-01T10:{:02}:{:02}", (second / 60) % 60, second % 60);
  switch (i % 7) {
    case 0: return base + "Z";
    case 1: return base + ".1Z";
    case 2: return base + ".05Z";
    case 3: return base + ".123456Z";
    case 4: return fmt::format("2026-03-01T12:{:02}:{:02}.1+02:00", (second / 60) % 60, second % 60);
    case 5: return i % 5 == 0 ? "not a time" : base + ".1Z";  // ties of one instant, settled by id
    default: return base + ".9999999Z";
  }
}

std::int64_t key_of(const std::string& text) {
  return common::parse_time_ticks(text).value_or(std::numeric_limits<std::int64_t>::min());
}

// The chronological order the reads must keep: instant, then text, then id.
void sort_chronologically(std::vector<MessageInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const MessageInfo& a, const MessageInfo& b) {
    return std::tuple(key_of(a.sentAt), a.sentAt, a.id) < std::tuple(key_of(b.sentAt), b.sentAt, b.id);
  });
}

// Messages whose time, in whole milliseconds toward zero (0 for a text that
// is no time), is after the marker: each compared on its own.
std::uint32_t unread_after(const std::vector<MessageInfo>& list, std::int64_t marker_ms) {
  return static_cast<std::uint32_t>(std::count_if(list.begin(), list.end(), [&](const MessageInfo& m) {
    const auto ticks = common::parse_time_ticks(m.sentAt);
    return (ticks ? *ticks / 10'000 : 0) > marker_ms;
  }));
}

std::vector<std::string> ids(const std::vector<MessageInfo>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

// Statement steps of what the store runs on the connection it
// takes from the idle ones, for as long as the counter lives.
class ReadCost {
 public:
  explicit ReadCost(const fs::path& store) : store_(store) {
    sql::close_idle_connections();
    auto db = open(store_);
    EXPECT_TRUE(db.has_value());
    sqlite3_trace_v2(db->handle(), SQLITE_TRACE_PROFILE, &ReadCost::profile, this);
  }  // the connection goes idle with the counter on it, for the store's next call
  ~ReadCost() { sql::close_idle_connections(); }
  ReadCost(const ReadCost&) = delete;
  ReadCost& operator=(const ReadCost&) = delete;

  std::int64_t steps = 0;

 private:
  static int profile(unsigned, void* self, void* stmt, void*) {
    auto* cost = static_cast<ReadCost*>(self);
    auto* st = static_cast<sqlite3_stmt*>(stmt);
    cost->steps += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
  }
  fs::path store_;
};

class ChatAtScale : public StoreTest {
 protected:
  // Messages written in one transaction with the given times, ids in no time order.
  std::vector<MessageInfo> seed(const std::string& channel_id, int count, int first = 0,
                                const std::function<std::string(int)>& body = {}) {
    auto db = open(store);
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(db->exec("BEGIN IMMEDIATE"));
    std::vector<MessageInfo> made;
    for (int i = first; i < first + count; ++i) {
      MessageInfo m;
      m.id = fmt::format("msg_{:03}_{}", (i * 7919) % 1000, i);
      m.channelId = channel_id;
      m.authorId = "usr_a";
      m.body = body ? body(i) : "word " + std::to_string(i);
      m.sentAt = sent_at(i);
      EXPECT_TRUE(upsert_message(*db, m));
      made.push_back(std::move(m));
    }
    EXPECT_TRUE(db->exec("COMMIT"));
    return made;
  }

  // Every page, newest first, walked with the first id of each as the cursor.
  std::vector<std::string> walk(const std::string& channel_id, std::size_t limit) {
    std::vector<std::string> all;
    std::optional<std::string> before;
    for (int guard = 0; guard < 100'000; ++guard) {
      const auto page = message_page(store, channel_id, limit, before);
      auto got = ids(page.messages);
      EXPECT_LE(got.size(), limit);
      all.insert(all.begin(), got.begin(), got.end());
      if (!page.hasMore) break;
      EXPECT_FALSE(got.empty());
      before = got.front();
    }
    return all;
  }
};

TEST_F(ChatAtScale, PagesWalkTheChannelInTimeOrder) {
  const auto a = channel("a");
  const auto b = channel("b");
  auto mine = seed(a.id, 700);
  seed(b.id, 300, 700);
  sort_chronologically(mine);
  for (std::size_t limit : {1u, 7u, 50u, 200u}) EXPECT_EQ(walk(a.id, limit), ids(mine)) << "limit " << limit;

  // From a cursor of the channel: the messages just older; from one of
  // another channel or none: the newest.
  const std::size_t at = 350;
  const auto page = message_page(store, a.id, 50, mine[at].id);
  EXPECT_EQ(ids(page.messages), ids({mine.begin() + at - 50, mine.begin() + at}));
  EXPECT_TRUE(page.hasMore);
  const auto foreign = message_page(store, a.id, 50, std::string("msg_not_here"));
  EXPECT_EQ(ids(foreign.messages), ids({mine.end() - 50, mine.end()}));
  const auto oldest = message_page(store, a.id, 50, mine[10].id);
  EXPECT_EQ(ids(oldest.messages), ids({mine.begin(), mine.begin() + 10}));
  EXPECT_FALSE(oldest.hasMore);

  // The whole listing keeps the same order.
  EXPECT_EQ(ids(list_channel_messages_or_empty(store, a.id)), ids(mine));
}

TEST_F(ChatAtScale, APageDeepInABigChannelCostsWhatOneInASmallChannelCosts) {
  const auto small = channel("small");
  const auto big = channel("big");
  auto few = seed(small.id, 300);
  auto many = seed(big.id, 6000, 300);
  sort_chronologically(few);
  sort_chronologically(many);
  const auto cost_of = [&](const std::string& channel_id, const std::optional<std::string>& before) {
    ReadCost cost(store);
    const auto page = message_page(store, channel_id, 50, before);
    EXPECT_EQ(page.messages.size(), 50u);
    return cost.steps;
  };
  const auto small_steps = cost_of(small.id, few[150].id);
  ASSERT_GT(small_steps, 0);
  EXPECT_LT(cost_of(big.id, many[3000].id), 2 * small_steps);
  EXPECT_LT(cost_of(big.id, std::nullopt), 2 * small_steps);

  // The summaries: the newest message is found, not sorted for; a member
  // who read lately pays for the few messages after the mark, one who never
  // read for the channel's days, not its messages.
  const fs::path marks = dir / "member" / "store";
  ASSERT_TRUE(mark_read(marks, big.id));
  for (const fs::path& reader : {marks, dir / "newcomer" / "store"}) {
    ReadCost cost(store);
    const auto summaries = channel_summaries(store, reader);
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_LT(cost.steps, 4 * small_steps) << reader;
  }
}

// The unread count against markers of every shape: none, between two
// messages whose milliseconds are equal, before 1970 (where texts that are
// no time count as unread, and a time beyond the keys' range does not share
// their key's fate), beyond every time.
TEST_F(ChatAtScale, SummariesCountTheUnreadAsTheWholeChannelDid) {
  const auto c = channel("c");
  std::vector<MessageInfo> list = seed(c.id, 200);
  {
    auto db = open(store);
    ASSERT_TRUE(db.has_value());
    for (const char* at : {"1969-12-31T23:59:59.9995Z", "1969-12-31T23:59:58Z", "2026-03-01T10:00:10.1234Z",
                           "2026-03-01T10:00:10.1239Z", "2026-02-28T23:59:59.9999999Z", "2026-03-01T00:00:00Z",
                           "2026-03-01T01:00:00+02:00", "2026-03-03T08:00:00Z", "1970-01-01T00:00:00Z",
                           "-1000000000000000", "-922337203685477", "1000000000000000"}) {
      MessageInfo m;
      m.id = std::string("msg_x_") + at;
      m.channelId = c.id;
      m.authorId = "usr_b";
      m.body = "edge";
      m.sentAt = at;
      ASSERT_TRUE(upsert_message(*db, m));
      list.push_back(m);
    }
  }
  sort_chronologically(list);
  const fs::path marks = dir / "member" / "store";
  ASSERT_TRUE(mark_read(marks, c.id));
  auto marker_db = open(marks);
  ASSERT_TRUE(marker_db.has_value());

  const auto check = [&](const char* marker) {
    std::int64_t marker_ms = 0;
    if (*marker == '\0') {
      ASSERT_TRUE(marker_db->exec("DELETE FROM reads"));
    } else {
      auto st = sql::bound_statement(*marker_db, "INSERT OR REPLACE INTO reads(channel_id,last_read_at) VALUES(?1,?2)",
                                     {c.id, std::string(marker)});
      ASSERT_TRUE(st && st->run());
      marker_ms = static_cast<std::int64_t>(common::parse_time_ms(marker));
    }
    const auto summaries = channel_summaries(store, marks);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].unread, unread_after(list, marker_ms)) << marker;
    EXPECT_EQ(summaries[0].lastAt, list.back().sentAt);
    EXPECT_EQ(summaries[0].lastPreview, list.back().body);
  };
  const char* markers[] = {"", "2026-03-01T10:00:10.123Z", "2026-03-01T10:00:10.124Z", "2026-03-01T10:00:00Z",
                           "2026-02-28T23:59:59.999Z", "2026-03-01T00:00:00Z", "2026-02-28T00:00:00Z",
                           "2026-03-02T00:00:00Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z",
                           "1970-01-01T00:00:00Z", "1960-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z", "not a time",
                           "-1", "-922337203685477", "-922337203685478", "-1000000000000000", "922337203685476",
                           "922337203685477"};
  for (const char* marker : markers) check(marker);

  // The counts follow a deleted message, and a file from before they were
  // kept gets them from its rows.
  ASSERT_TRUE(delete_message(store, dir.path(), list[100].id));
  list.erase(list.begin() + 100);
  for (const char* marker : markers) check(marker);
  {
    auto db = open(store);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("DROP TRIGGER message_days_ai; DROP TRIGGER message_days_ad; DROP TRIGGER message_days_au;"
                         "DROP TABLE message_days;"
                         "DELETE FROM schema_migrations WHERE name IN ('message_days', 'message_days_live');"));
  }
  sql::close_idle_connections();
  for (const char* marker : markers) check(marker);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE name IN ('message_days', 'message_days_live')"), 2);
}

// A channel deleted and brought back by an import of an older export, before
// and after its rows were removed: its counts are those of what came back.
TEST_F(ChatAtScale, AChannelBroughtBackByAnImportCountsWhatCameBack) {
  const auto c = channel("c");
  const auto made = seed(c.id, 60);
  // Without a marker, every message with a time after 1970 is unread.
  const auto timed = static_cast<std::uint32_t>(
      std::count_if(made.begin(), made.end(), [](const MessageInfo& m) { return key_of(m.sentAt) > 0; }));
  ASSERT_LT(timed, 60u);
  const auto exported = export_workspace(store);
  ASSERT_TRUE(exported.has_value());
  const fs::path marks = dir / "member" / "store";
  for (const bool purged : {false, true}) {
    ASSERT_TRUE(*delete_channel(store, c.id));
    if (purged) ASSERT_TRUE(purge_deleted_channels(store));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_days WHERE channel_id='" + c.id + "'"), 0);
    ASSERT_TRUE(import_workspace(store, *exported));
    const auto summaries = channel_summaries(store, marks);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].unread, timed) << (purged ? "purged" : "queued");
    EXPECT_EQ(count("SELECT SUM(n) FROM message_days WHERE channel_id='" + c.id + "'"), 60);
  }
}

// Imports of a channel's messages and of its row, its deletion and the end
// of its removal, in the orders an owner may take them: the counts by day
// are those of the messages that exist, and the unread count is the one of
// the messages listed, one sent afterwards included.
enum class Step { remove, purge, all, messages, row };

struct Order {
  const char* name;
  std::vector<Step> steps;
  std::size_t back;  // messages of the channel there afterwards
};

void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

class ChannelWrittenAgain : public ChatAtScale, public ::testing::WithParamInterface<Order> {};

TEST_P(ChannelWrittenAgain, CountsAreThoseOfTheMessagesThatExist) {
  const auto c = channel("c");
  const auto other = channel("other");
  seed(c.id, 60);
  seed(other.id, 20, 60);
  const auto exported = export_workspace(store);
  ASSERT_TRUE(exported.has_value());
  const auto doc = nlohmann::json::parse(*exported);
  nlohmann::json messages = nlohmann::json::array(), row = nlohmann::json::array();
  for (const auto& m : doc["messages"])
    if (m.value("channelId", "") == c.id) messages.push_back(m);
  for (const auto& ch : doc["channels"])
    if (ch.value("id", "") == c.id) row.push_back(ch);
  ASSERT_EQ(messages.size(), 60u);
  ASSERT_EQ(row.size(), 1u);

  for (const Step step : GetParam().steps) {
    switch (step) {
      case Step::remove: ASSERT_TRUE(delete_channel(store, c.id)); break;
      case Step::purge: ASSERT_TRUE(purge_deleted_channels(store)); break;
      case Step::all: ASSERT_TRUE(import_workspace(store, *exported)); break;
      case Step::messages: ASSERT_TRUE(import_workspace(store, nlohmann::json{{"messages", messages}}.dump())); break;
      case Step::row: ASSERT_TRUE(import_workspace(store, nlohmann::json{{"channels", row}}.dump())); break;
    }
  }
  EXPECT_EQ(list_channel_messages_or_empty(store, c.id).size(), GetParam().back);
  post(c.id, "afterwards");
  EXPECT_EQ(channels_miscounted(), 0);
  const fs::path marks = dir / "member" / "store";
  for (const auto& s : channel_summaries(store, marks)) {
    const auto listed = list_channel_messages_or_empty(store, s.channelId);
    EXPECT_EQ(s.unread, unread_after(listed, 0)) << s.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ChannelWrittenAgain,
    ::testing::Values(Order{"OverTheStoredMessages", {Step::all}, 60},
                      Order{"MessagesWhileQueuedThenPurgedThenTheRow",
                            {Step::remove, Step::messages, Step::purge, Step::row}, 0},
                      Order{"MessagesWhileQueuedThenTheRow", {Step::remove, Step::messages, Step::row}, 0},
                      Order{"TheRowThenMessagesWhileQueued", {Step::remove, Step::row, Step::messages}, 60},
                      Order{"MessagesAfterThePurgeThenTheRow",
                            {Step::remove, Step::purge, Step::messages, Step::row}, 60},
                      Order{"MessagesWhileQueuedThenTheWholeExport",
                            {Step::remove, Step::messages, Step::purge, Step::all}, 60}),
    [](const auto& info) { return std::string(info.param.name); });

// --- search -------------------------------------------------------------------

// A word in every message, others in some, attachments on every third, and
// the best-ranked hits of "hello" in channel c.
class SearchAtScale : public ChatAtScale {
 protected:
  ChannelInfo a, b, c;
  std::vector<MessageInfo> all;
  void SetUp() override {
    a = channel("a");
    b = channel("b");
    c = channel("c");
    const auto body = [](int i) {
      std::string text = i % 3 == 0 ? "hello world" : "hello there, item " + std::to_string(i);
      if (i % 4 == 0) text += " patrol at dawn";
      if (i % 5 == 0) text += " the quick fox";
      return text;
    };
    for (const auto& [ch, first] : {std::pair{&a, 0}, std::pair{&b, 300}}) {
      auto made = seed(ch->id, 300, first, body);
      all.insert(all.end(), made.begin(), made.end());
    }
    auto best = seed(c.id, 150, 600, [](int) { return std::string("hello hello"); });
    all.insert(all.end(), best.begin(), best.end());
    auto db = open(store);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("INSERT INTO attachments(id,message_id,name,mime,size,path) SELECT 'att_' || id, id, "
                         "'a.pdf', 'application/pdf', 3, 'attachments/a' FROM messages WHERE rowid % 3 = 0"));
  }

  // What the search answered before it took the member's access and the
  // limit into its statements: every hit in the store's order, then the
  // readable ones, the first 200.
  std::vector<std::string> before_bounds(const std::string& query, const std::optional<std::string>& channel_id,
                                         std::optional<bool> files, const std::set<std::string>& hidden) {
    auto db = open(store);
    EXPECT_TRUE(db.has_value());
    std::vector<std::string> found;
    const std::string filters =
        " AND m.channel_id NOT IN (SELECT channel_id FROM channel_purges) AND (?2 IS NULL OR m.channel_id=?2)"
        " AND (?3 IS NULL OR EXISTS(SELECT 1 FROM attachments a WHERE a.message_id=m.id) = ?3)";
    const auto run = [&](const std::string& text, std::optional<std::string> bound) -> bool {
      auto st = db->prepare(text);
      if (!st) return false;
      if (bound && !st->bind(1, *bound)) return false;
      std::optional<std::int64_t> filter;
      if (files) filter = *files ? 1 : 0;
      if (!st->bind(2, channel_id) || !st->bind(3, filter)) return false;
      for (;;) {
        auto step = st->step();
        if (!step) return false;
        if (*step == sql::Step::done) return true;
        if (!hidden.contains(st->column_text(1))) found.push_back(st->column_text(0));
      }
    };
    std::string trimmed = query;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    if (!trimmed.empty() &&
        run("SELECT m.id, m.channel_id FROM messages_fts f JOIN messages m ON m.rowid = f.rowid WHERE messages_fts "
            "MATCH ?1" + filters + " ORDER BY rank, m.rowid",
            trimmed)) {
      found.resize(std::min<std::size_t>(found.size(), 200));
      return found;
    }
    found.clear();
    // The substring fallback (and the empty query) over the oldest-first list.
    auto list = all;
    sort_chronologically(list);
    std::string needle = trimmed;
    std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::set<std::string> with_files;
    for (const auto& id : run_ids(*db, "SELECT message_id FROM attachments")) with_files.insert(id);
    for (const auto& m : list) {
      std::string body = m.body;
      std::transform(body.begin(), body.end(), body.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (!needle.empty() && body.find(needle) == std::string::npos) continue;
      if (channel_id && m.channelId != *channel_id) continue;
      if (files && with_files.contains(m.id) != *files) continue;
      if (hidden.contains(m.channelId)) continue;
      found.push_back(m.id);
      if (found.size() == 200) break;
    }
    return found;
  }

  static std::vector<std::string> run_ids(sql::Connection& db, const std::string& text) {
    auto rows = sql::collect_rows<std::string>(db, text, {}, [](const sql::Row& r) { return r.text("message_id"); });
    return rows ? *rows : std::vector<std::string>{};
  }

  Result<std::vector<MessageInfo>> bounded(const std::string& query, const std::optional<std::string>& channel_id,
                                           std::optional<bool> files, const std::set<std::string>& hidden) {
    SearchBounds bounds{.readable = [&](std::string_view id) { return !hidden.contains(std::string(id)); },
                        .limit = 200,
                        .budget = std::chrono::minutes(10)};
    return search_messages(store, query, channel_id, files, bounds);
  }
};

TEST_F(SearchAtScale, EveryFormAnswersWhatTheUnboundedSearchKeptInTheSameOrder) {
  struct Form {
    const char* query;
    std::optional<bool> files;
  } forms[] = {
      {"hello", {}},         {"hello world", {}},         {"\"hello there\"", {}},  {"patrol OR fox", {}},
      {"hello NOT world", {}}, {"body:patrol", {}},       {"pat*", {}},             {"NEAR(hello item, 3)", {}},
      {", item", {}},        {"hello", true},             {"hello", false},         {"", true},
      {"", false},           {"  ", true},                {"zebra", {}},            {"\"unbalanced", {}},
  };
  const std::vector<std::set<std::string>> hiddens{{}, {c.id}, {a.id, c.id}};
  for (const auto& form : forms) {
    for (const auto& hidden : hiddens) {
      for (const std::optional<std::string>& in : {std::optional<std::string>{}, std::optional<std::string>{b.id}}) {
        const auto expected = before_bounds(form.query, in, form.files, hidden);
        auto got = bounded(form.query, in, form.files, hidden);
        ASSERT_TRUE(got.has_value()) << form.query;
        EXPECT_EQ(ids(*got), expected) << "query '" << form.query << "', hidden " << hidden.size() << ", channel "
                                       << in.value_or("-") << ", files " << (form.files ? *form.files : -1);
      }
    }
  }
  // More than 200 hits are there to be cut, and the hidden channel holds the best of them.
  EXPECT_EQ(before_bounds("hello", std::nullopt, std::nullopt, {}).size(), 200u);
  const auto first = *bounded("hello", std::nullopt, std::nullopt, {});
  EXPECT_EQ(first.front().channelId, c.id);
  const auto readable = *bounded("hello", std::nullopt, std::nullopt, {c.id});
  EXPECT_EQ(readable.size(), 200u);
  for (const auto& m : readable) EXPECT_NE(m.channelId, c.id);
}

TEST_F(SearchAtScale, AccessIsAskedOncePerChannelAndAttachmentsComeWithTheHits) {
  std::map<std::string, int> asked;
  SearchBounds bounds{.readable =
                          [&](std::string_view id) {
                            ++asked[std::string(id)];
                            return true;
                          },
                      .limit = 200};
  auto got = search_messages(store, "hello", std::nullopt, true, bounds);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->empty());
  for (const auto& m : *got) EXPECT_EQ(m.attachments.size(), 1u) << m.id;
  EXPECT_EQ(asked.size(), 3u);
  for (const auto& [id, n] : asked) EXPECT_EQ(n, 1) << id;
}

TEST_F(SearchAtScale, ASearchPastItsBudgetStopsWithItsTextAndTheConnectionServesOn) {
  SearchBounds spent{.limit = 200, .budget = std::chrono::milliseconds(0)};
  for (const char* query : {"hello", ", item", ""}) {
    const std::optional<bool> files = query[0] == '\0' ? std::optional<bool>(true) : std::nullopt;
    auto stopped = search_messages(store, query, std::nullopt, files, spent);
    ASSERT_FALSE(stopped.has_value()) << query;
    EXPECT_EQ(stopped.error().kind, ErrorKind::over_budget);
    EXPECT_EQ(stopped.error().message, search_over_budget_text);
  }
  // The deadline and the access check leave with the search.
  EXPECT_EQ(search_messages(store, "hello", std::nullopt, std::nullopt).size(), all.size());
  EXPECT_EQ(message_page(store, a.id, 50, std::nullopt).messages.size(), 50u);
}

// The cost a search reports is its own: the steps of its statements (about
// the same for the same query on the same file, not added to the last
// search's; fewer for a narrower one), the pages its connection read, and
// whether that connection was reused.
TEST_F(SearchAtScale, ASearchReportsItsOwnCost) {
  common::sqlite::close_idle_connections();
  const auto cost_of = [&](const std::optional<std::string>& channel_id) {
    SearchCost cost;
    auto found = search_messages(store, "hello", channel_id, std::nullopt,
                                 SearchBounds{.limit = 200, .budget = std::chrono::minutes(1), .cost = &cost});
    EXPECT_TRUE(found.has_value());
    return cost;
  };
  const SearchCost first = cost_of(std::nullopt);
  EXPECT_FALSE(first.reused);
  EXPECT_GT(first.pages_read, 0);
  EXPECT_GT(first.steps, 0);
  EXPECT_GT(first.cpu.count(), 0);
  const SearchCost again = cost_of(std::nullopt);
  EXPECT_TRUE(again.reused);
  // Counted by the thousand per statement, so only about the same.
  EXPECT_GT(again.steps * 3, first.steps * 2);
  EXPECT_LT(again.steps * 2, first.steps * 3);
  EXPECT_LE(again.pages_read, first.pages_read);
  EXPECT_LT(cost_of(c.id).steps, first.steps);
}

// A long read holds its snapshot while another member writes: the write is
// committed at once, and the read answers the file as it was when it began.
TEST_F(ChatAtScale, AWriteWhileAReadIsHeldInTheMiddleIsCommitted) {
  const auto talk = channel("talk");
  const auto big = channel("big");
  seed(big.id, 500, 0, [](int i) { return "hello " + std::to_string(i); });
  const std::vector<std::pair<std::string, std::function<std::size_t()>>> reads{
      {"message.list", [&] { return message_page(store, big.id, 50, std::nullopt).messages.size(); }},
      {"message.search",
       [&] {
         auto found = search_messages(store, "hello", std::nullopt, std::nullopt, SearchBounds{.limit = 200});
         return found ? found->size() : 0u;
       }},
      {"export",
       [&] {
         auto text = export_workspace(store);
         return text ? text->size() : 0u;
       }},
  };
  for (const auto& [name, read] : reads) {
    std::vector<std::string> held;
    std::optional<Result<MessageInfo>> sent;
    common::set_read_hook([&](std::string_view at) {
      held.emplace_back(at);
      // On this thread, with the read's snapshot held: a writer that had to
      // wait for the read would never get through.
      sent = post_message(store, talk.id, "usr_b", "meanwhile", {}, std::nullopt);
    });
    const std::size_t answered = read();
    common::set_read_hook({});
    EXPECT_EQ(held, std::vector<std::string>{name});
    ASSERT_TRUE(sent.has_value()) << name;
    EXPECT_TRUE(sent->has_value()) << name << ": " << (sent->has_value() ? "" : sent->error().detail);
    EXPECT_GT(answered, 0u) << name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE body='meanwhile'"), 3);
}

}  // namespace
}  // namespace messaging::testing

namespace messaging::testing {
namespace {

// The document written in parts is, byte for byte, the one built whole: more
// messages than a part holds, with reactions, attachments, edits, replies,
// times of every shape, text that needs escaping, and read markers.
TEST_F(ChatAtScale, TheExportWrittenInPartsIsTheWholeDocument) {
  const auto a = channel("a");
  const auto b = channel("b");
  seed(a.id, 1500, 0, [](int i) { return "body \"" + std::to_string(i) + "\"\n\tünï ✓ " + std::string(600, 'x'); });
  seed(b.id, 1100, 1500);
  auto reacted = post(a.id, "with a file", {file("att_x", "attachments/x.pdf")});
  ASSERT_TRUE(toggle_reaction(store, reacted.id, MemberId("usr_b"), Emoji("👍")));
  ASSERT_TRUE(edit_message(store, reacted.id, "edited"));
  ASSERT_TRUE(post_message(store, a.id, "usr_c", "reply", {}, reacted.id));
  ASSERT_TRUE(mark_read(store, a.id));

  nlohmann::json doc = nlohmann::json::object();
  doc["channels"] = wire::write_value(*list_channels(store));
  doc["messages"] = wire::write_value(list_all_messages_or_empty(store));
  doc["reads"] = wire::write_value(list_reads(store));
  doc["version"] = 1;
  const std::string whole = wire::to_pretty_text(doc);

  std::vector<std::size_t> parts;
  std::string joined;
  ASSERT_TRUE(write_workspace(store, [&](std::string_view part) {
    parts.push_back(part.size());
    joined += part;
    return true;
  }));
  EXPECT_GT(parts.size(), 1u);
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(*export_workspace(store), whole);

  // A writer that stops it ends it, and no file is left behind.
  int calls = 0;
  EXPECT_FALSE(write_workspace(store, [&](std::string_view) { return ++calls < 1; }));
  EXPECT_EQ(calls, 1);
  const fs::path target = dir / "out" / "ws.json";
  EXPECT_FALSE(export_workspace_to_file(store, target));  // no such folder
  EXPECT_FALSE(fs::exists(target));
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(export_workspace_to_file(store, target));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), whole);
}

}  // namespace
}  // namespace messaging::testing
