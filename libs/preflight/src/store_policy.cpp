// The one match policy: read (the default one until a usable one is stored)
// and set, each set one revision more than the policy it replaces.

#include <algorithm>
#include <cmath>
#include <wire/schema.hpp>

#include "preflight/store.hpp"
#include "store_rows.hpp"

namespace preflight {

Result<MatchPolicy> PreflightStore::policy() const {
  using namespace store_rows;
  return guarded([&]() -> Result<MatchPolicy> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    return read_policy(*db);
  });
}

Result<MatchPolicy> PreflightStore::set_policy(MatchPolicy policy, std::string_view by, std::string_view at) {
  using namespace store_rows;
  double* weights[] = {&policy.w_qualification, &policy.w_availability, &policy.w_conflict,
                       &policy.w_rsvp,          &policy.w_preference,   &policy.w_fairness};
  for (double* w : weights) {
    if (!std::isfinite(*w)) return std::unexpected(OpsError::invalid("weights must be finite numbers"));
    *w = std::clamp(*w, 0.0, 5.0);
  }
  policy.updated_by = std::string(by);
  policy.updated_at = std::string(at);

  return guarded([&]() -> Result<MatchPolicy> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    // Read and write under one write lock, so two sets at the same time each
    // raise the revision.
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return std::unexpected(storage(std::move(tx.error())));
    auto current = read_policy(*db);
    if (!current) return std::unexpected(current.error());
    policy.revision = current->revision + 1;
    std::string text;
    try {
      text = wire::write_text(policy);
    } catch (const std::exception&) {
      text.clear();  // stored empty, which reads back as the default policy
    }
    auto written = run_write(*db, "INSERT OR REPLACE INTO pfl_policy (id, policy_json, revision) VALUES (1, ?1, ?2)",
                             {std::move(text), static_cast<std::int64_t>(policy.revision)});
    if (!written) return std::unexpected(written.error());
    if (auto committed = tx->commit(); !committed) return std::unexpected(storage(std::move(committed.error())));
    return std::move(policy);
  });
}

}  // namespace preflight
