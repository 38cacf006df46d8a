// Expiry reminders: one per member, qualification and expiry text.

#include <algorithm>
#include <map>

#include "common/id.hpp"
#include "common/time.hpp"
#include "internal.hpp"

namespace training {

namespace reminder_rows {

using namespace detail;

// Qualification names by id, the first of each id.
std::map<std::string_view, std::string_view> names_of(const operations::OpsSnapshot& snapshot) {
  std::map<std::string_view, std::string_view> names;
  // Both sides are views into the snapshot, so the map may not outlive it. emplace leaves an
  // existing key alone, which is what keeps the first name when an id repeats.
  for (const auto& q : snapshot.qualifications) names.emplace(q.id, q.name);
  return names;
}

std::string name_in(const std::map<std::string_view, std::string_view>& names, std::string_view id) {
  auto found = names.find(id);
  // A qualification that is gone from the snapshot gives an empty name, not an error.
  return found == names.end() ? std::string() : std::string(found->second);
}

// Reads by position, so the SELECT that uses it must list its columns in the order of fields. The
// qualification name is not a stored column; list_member_reminders fills it in afterwards.
std::expected<ExpiryReminder, sql::Error> reminder_at(const sql::Statement& st) {
  ExpiryReminder r;
  std::string* fields[] = {&r.id, &r.account_id, &r.qualification_id, &r.expires_at, &r.sent_at};
  for (int i = 0; i < 5; ++i) {
    auto v = sql::text_at(st, i);
    if (!v) return std::unexpected(std::move(v.error()));
    *fields[i] = std::move(*v);
  }
  return r;
}

}  // namespace reminder_rows

// Stores a reminder for each grant that is expiring at now and returns only those this pass added.
// Running it again over the same snapshot returns an empty list, because the rows are already
// there.
Result<std::vector<ExpiryReminder>> record_expiry_reminders(const TrainingStore& store,
                                                            const operations::OpsSnapshot& snapshot,
                                                            std::string_view now) {
  using namespace reminder_rows;
  return guarded([&]() -> Result<std::vector<ExpiryReminder>> {
    const common::i128 now_ms = common::parse_time_ms(now);
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // The whole pass is one transaction: what it returns is what it stored,
    // and a failed pass stores nothing, so the next one reports it all.
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail(std::move(tx.error()));
    const auto names = names_of(snapshot);
    std::vector<ExpiryReminder> recorded;
    for (const auto& grant : snapshot.member_qualifications) {
      // A grant without an expiry text gets no reminder, and neither does one that is valid or
      // already expired.
      if (grant.expires_at.empty() || qualification_validity(grant.expires_at, now_ms) != "expiring") continue;
      ExpiryReminder r{common::new_id("trm"), grant.account_id, grant.qualification_id,
                       name_in(names, grant.qualification_id), grant.expires_at, std::string(now)};
      // The table's UNIQUE key on account, qualification and expiry text turns a repeat into an
      // ignored insert that changes 0 rows. A renewal with a new expiry text is a new key, so it
      // gets a reminder of its own.
      auto inserted = changed_rows(*db,
                                   "INSERT OR IGNORE INTO trn_reminders (id, account_id, qualification_id, "
                                   "expires_at, sent_at) VALUES (?1,?2,?3,?4,?5)",
                                   {r.id, r.account_id, r.qualification_id, r.expires_at, r.sent_at});
      if (!inserted) return fail(std::move(inserted.error()));
      if (*inserted > 0) recorded.push_back(std::move(r));
    }
    // The list is handed out only after the commit succeeds; a failed commit returns the error
    // instead of reminders that were not stored.
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
    return recorded;
  });
}

// Reads the member's stored reminders and keeps those that still matter at now, judged against the
// current snapshot. The others are left out of the answer but stay in the table.
Result<std::vector<ExpiryReminder>> list_member_reminders(const TrainingStore& store, std::string_view account_id,
                                                          const operations::OpsSnapshot& snapshot,
                                                          std::string_view now) {
  using namespace reminder_rows;
  return guarded([&]() -> Result<std::vector<ExpiryReminder>> {
    const common::i128 now_ms = common::parse_time_ms(now);
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // Reminder ids are time-ordered: by id is oldest first.
    auto stored = sql::collect_checked_rows<ExpiryReminder>(
        *db,
        "SELECT id, account_id, qualification_id, expires_at, sent_at FROM trn_reminders WHERE account_id = ?1 "
        "ORDER BY id",
        {std::string(account_id)}, &reminder_at);
    if (!stored) return fail(std::move(stored.error()));
    const auto names = names_of(snapshot);
    std::vector<ExpiryReminder> kept;
    for (auto& r : *stored) {
      // Validity is worked out again for now, so a reminder recorded while its grant was expiring
      // drops out once that grant has expired.
      if (qualification_validity(r.expires_at, now_ms) != "expiring") continue;
      // The expiry is compared as text, the same way the UNIQUE key does it. Once a grant is
      // removed or renewed to another expiry, no grant matches and the old reminder is dropped.
      const bool standing = std::ranges::any_of(snapshot.member_qualifications, [&](const auto& m) {
        return m.account_id == r.account_id && m.qualification_id == r.qualification_id &&
               m.expires_at == r.expires_at;
      });
      if (!standing) continue;
      r.qualification_name = name_in(names, r.qualification_id);
      kept.push_back(std::move(r));
    }
    return kept;
  });
}

}  // namespace training
