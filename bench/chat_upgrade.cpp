// The chat store's day counts at M messages, on real files in a temporary
// folder: the upgrade of a file from before them, step by step (the earlier
// step that first fills them, the later one that makes them again, and both
// in one upgrade), each beside the bare read that any count of the rows must
// make (the grouped count of every message by channel and day, nothing
// written); then the summaries of a member whose marker is before 1970 on a
// channel with many messages whose text is no time, beside those of a member
// who read in 2024 and beside the bare count of those messages.
//
//   chat_upgrade [messages=1000000] [rounds=20]
//
// Every loop is bounded by count.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/sqlite.hpp"
#include "messaging/store.hpp"
#include "migrate/migrate.hpp"

namespace fs = std::filesystem;
namespace sql = common::sqlite;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::exit(1);
}

sql::Connection connect(const fs::path& file) {
  auto db = sql::Connection::open(file);
  check(db.has_value(), "open");
  return std::move(*db);
}

// A file as the steps before the day counts left it: 20 channels, the
// messages spread over 1,000 days, one in a hundred with a text that is no
// time, and one channel of a twentieth of them queued for removal.
void older_file(const fs::path& file, long messages) {
  check(migrate::run(file, messaging::migrations().first(8)).has_value(), "older steps");
  auto db = connect(file);
  const std::string n = std::to_string(messages);
  check(db.exec("BEGIN IMMEDIATE;"
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 19) "
                "INSERT INTO channels(id,workspace_id,name,created_at) SELECT 'chn_' || i, 'w', 'c' || i, 't' FROM c;"
                "INSERT INTO channel_purges(channel_id) VALUES('chn_0');"
                "WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < " + n + " - 1) "
                "INSERT INTO messages(id,channel_id,author_id,body,sent_at) SELECT 'msg_' || i, 'chn_' || (i % 20), "
                "'usr_a', 'word ' || i, CASE WHEN i % 100 = 7 THEN 'not a time' ELSE "
                "strftime('%Y-%m-%dT%H:%M:%fZ', '2022-01-01', '+' || (i * 86400000 / " + n + ") || ' seconds') END "
                "FROM m;"
                "INSERT INTO meta(key,value) VALUES('json_import_done','1');"
                "COMMIT;")
            .has_value(),
        "fill");
}

// The grouped count of every message by channel and day: what making the
// counts reads, with nothing written.
double bare_count(const fs::path& file) {
  auto db = connect(file);
  const std::string key = sql::time_order("sent_at");
  auto st = db.prepare("SELECT channel_id, CASE WHEN " + key + " >= 0 THEN " + key + " / 864000000000 ELSE -1 END, "
                       "COUNT(*) FROM messages GROUP BY 1, 2");
  check(st.has_value(), "bare count");
  const auto t = Clock::now();
  for (auto step = st->step(); step && *step == sql::Step::row; step = st->step()) {
  }
  return ms_since(t);
}

// The runner takes each path once per process: a path's later steps are
// taken as a store's own connection catches up.
double timed_upgrade(const fs::path& file, std::size_t steps, bool first_call) {
  const auto list = messaging::migrations().first(steps);
  const auto t = Clock::now();
  if (first_call) {
    check(migrate::run(file, list).has_value(), "upgrade");
  } else {
    auto db = connect(file);
    check(migrate::catch_up(file, db, list).has_value(), "upgrade");
  }
  return ms_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const int rounds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 20, 1, 1000);
  const fs::path root = fs::temp_directory_path() / ("qv-chat-upgrade-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path stepwise = root / "stepwise", whole = root / "whole";
  fs::create_directories(stepwise);
  fs::create_directories(whole);

  const fs::path made = root / "older.db";
  auto t = Clock::now();
  older_file(made, messages);
  std::printf("file of %ld messages made in %.0f ms\n", messages, ms_since(t));
  fs::copy_file(made, stepwise / "messaging.db");
  fs::copy_file(made, whole / "messaging.db");
  const double bare = bare_count(made);
  const std::size_t all = messaging::migrations().size();

  std::printf("%-44s %9.0f ms\n", "bare grouped count of every message", bare);
  std::printf("%-44s %9.0f ms\n", "upgrade: the step that fills the counts",
              timed_upgrade(stepwise / "messaging.db", 9, true));
  std::printf("%-44s %9.0f ms\n", "upgrade: the step that makes them again",
              timed_upgrade(stepwise / "messaging.db", all, false));
  std::printf("%-44s %9.0f ms\n", "upgrade: both in one", timed_upgrade(whole / "messaging.db", all, true));

  // A channel of its own whose messages are all texts that are no time.
  const long untimed = std::max(1L, messages / 10);
  {
    auto db = connect(whole / "messaging.db");
    check(db.exec("BEGIN IMMEDIATE;"
                  "INSERT INTO channels(id,workspace_id,name,created_at) VALUES('chn_untimed','w','untimed','t');"
                  "WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < " +
                  std::to_string(untimed) + " - 1) INSERT INTO messages(id,channel_id,author_id,body,sent_at) "
                  "SELECT 'msg_u_' || i, 'chn_untimed', 'usr_a', 'word', 'not a time' FROM m; COMMIT;")
              .has_value(),
          "untimed channel");
  }
  const fs::path store = whole / "store";
  const auto summaries = [&](const char* marker) {
    const fs::path marks = root / (std::string("marks-") + marker) / "store";
    check(messaging::mark_read(marks, "chn_untimed").has_value(), "marker");
    auto db = connect(messaging::database_path(marks));
    auto set = db.prepare("UPDATE reads SET last_read_at=?1");
    check(set && set->bind_all(std::string(marker)) && set->run(), "marker text");
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const auto at = Clock::now();
      check(messaging::channel_summaries(store, marks).size() == 20, "summaries");
      times.push_back(ms_since(at));
    }
    return median(times);
  };
  const auto bare_bucket = [&] {
    auto db = connect(whole / "messaging.db");
    auto st = db.prepare("SELECT COUNT(*) FROM messages WHERE channel_id='chn_untimed' AND " +
                         sql::time_order("sent_at") + " = -9223372036854775807-1");
    check(st.has_value(), "bucket");
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      st->reset();
      const auto at = Clock::now();
      check(st->step().has_value(), "bucket step");
      times.push_back(ms_since(at));
    }
    return median(times);
  };
  std::printf("summaries, channel of %ld texts that are no time (median of %d):\n", untimed, rounds);
  std::printf("  %-42s %9.2f ms\n", "marker -1", summaries("-1"));
  std::printf("  %-42s %9.2f ms\n", "marker 2024-06-01T00:00:00Z", summaries("2024-06-01T00:00:00Z"));
  std::printf("  %-42s %9.2f ms\n", "bare count of those messages", bare_bucket());
  fs::remove_all(root);
  return 0;
}
