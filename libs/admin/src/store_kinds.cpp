// The stores of a data folder, for the checks of every backup and restore.
#include <algorithm>

#include "admin/restore.hpp"
#include "analytics/store.hpp"
#include "auth/db.hpp"
#include "automation/store.hpp"
#include "catalog/store.hpp"
#include "debrief/store.hpp"
#include "knowledge/store.hpp"
#include "messaging/store.hpp"
#include "onboarding/store.hpp"
#include "operations/store.hpp"
#include "packs/store.hpp"
#include "preflight/store.hpp"
#include "schedule/rows.hpp"
#include "tactical/store.hpp"
#include "training/store.hpp"

namespace admin {

namespace {

// The chat store is made by the first chat, every other one at each start.
constexpr StoreKind kKinds[] = {
    {"auth.db", &auth::auth_migrations, {"accounts", "sessions"}},
    {"operations.db", &operations::ops_migrations, {}},
    {"messaging.db", &messaging::migrations, {"channels", "messages"}, /*made_at_start=*/false},
    {"tactical.db", &tactical::migrations, {}},
    {"schedule.db", &schedule::migrations, {}},
    {"onboarding.db", &onboarding::migrations, {}},
    {"preflight.db", &preflight::migrations, {}},
    {"debrief.db", &debrief::migrations, {}},
    {"knowledge.db", &knowledge::migrations, {}},
    {"training.db", &training::migrations, {}},
    {"analytics.db", &analytics::migrations, {}},
    {"automation.db", &automation::migrations, {}},
    {"packs.db", &packs::migrations, {}},
    {"catalog.db", &catalog::migrations, {}},
};

}  // namespace

std::span<const StoreKind> store_kinds() { return kKinds; }

const StoreKind* store_kind_named(std::string_view name) {
  const auto* found = std::ranges::find(kKinds, name, &StoreKind::name);
  return found == std::end(kKinds) ? nullptr : found;
}

}  // namespace admin
