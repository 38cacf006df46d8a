// Providers: listing, states, the owner's permission, sync outcomes and the
// raw records kept for them.

#include <algorithm>

#include "catalog/store.hpp"
#include "catalog/text.hpp"
#include "common/text.hpp"
#include "internal.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace catalog {

using detail::Result;
using detail::Statements;
using detail::storage;

namespace {

// Manages the provider rows and reads back the raw records kept for them. The config_json column
// holds the permission and autoRefresh members, and both are changed through rewrite_config, which
// reads and writes the object in one transaction. Recording a permission moves a gated provider to
// disabled, set_provider_state can then enable it, and record_provider_sync moves it between
// enabled and error. due_auto_refreshes combines state, setting and run history to pick the
// providers to sync.
bool blank(std::string_view s) { return common::trim_ws(s).empty(); }

// The configuration object of a provider; text that is not a JSON object
// gives an empty one.
nlohmann::json config_object(std::string_view text) {
  auto buffered = wire::parse_buffered(text);
  // A rewrite that starts from unreadable text therefore begins with an empty object and replaces
  // that text with one holding just the member being set.
  if (!buffered || !buffered->is_object()) return nlohmann::json::object();
  auto sorted = wire::read_buffered<nlohmann::json>(std::move(*buffered));
  if (!sorted || !sorted->is_object()) return nlohmann::json::object();
  return std::move(*sorted);
}

// The stored permission, or none when it is missing, unreadable, given twice
// or has a blank reference.
std::optional<ProviderPermission> permission_of(std::string_view config_text) {
  auto buffered = wire::parse_buffered(config_text);
  if (!buffered || !buffered->is_object()) return std::nullopt;
  std::optional<nlohmann::ordered_json> member;
  // Walks the entries instead of looking the key up, since a lookup gives one match and would hide
  // a repeat. With two permission members it is open which one counts, so the answer is none.
  for (auto& [key, value] : buffered->get_ref<nlohmann::ordered_json::object_t&>()) {
    if (key != "permission") continue;
    if (member) return std::nullopt;
    member = std::move(value);
  }
  if (!member) return std::nullopt;
  auto read = read_provider_permission_value(std::move(*member));
  if (!read || blank(read->reference)) return std::nullopt;
  return std::move(*read);
}

// Reads config_json inside the caller's transaction; no row is not found.
Result<nlohmann::json> read_config(Statements& st, std::string_view id) {
  auto text = st.text("SELECT config_json FROM cat_providers WHERE id = ?1", id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(CatalogError::not_found());
  return config_object(**text);
}

// Runs `change` on the provider's configuration object inside one write
// transaction, so concurrent writers of other members keep theirs.
template <class F>
Result<void> rewrite_config(const CatalogStore& store, std::string_view id, F change) {
  auto db = store.connect();
  if (!db) return std::unexpected(db.error());
  // The write lock is taken before the config is read, so no other writer can change it between
  // that read and the update.
  if (auto b = detail::begin(*db); !b) return b;
  Statements st(*db);
  // The commit sits inside the lambda so that its failure, like one in the read or in change,
  // reaches the rollback below. change must issue its own UPDATE: editing the object alone stores
  // nothing.
  auto result = [&]() -> Result<void> {
    auto config = read_config(st, id);
    if (!config) return std::unexpected(config.error());
    if (auto r = change(st, *config); !r) return r;
    return finish_transaction(*db);
  }();
  if (!result) detail::abandon(*db);
  return result;
}

constexpr std::array<std::string_view, 4> kStates{"enabled", "disabled", "gated", "error"};

}  // namespace

std::expected<std::vector<CatalogProvider>, CatalogError> CatalogStore::list_providers() const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  return st.collect<CatalogProvider>(detail::read_provider_row,
                                     std::string(detail::provider_columns) + " ORDER BY precedence DESC, id");
}

std::expected<CatalogProvider, CatalogError> CatalogStore::provider(std::string_view id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  const std::string text = std::string(detail::provider_columns) + " WHERE p.id = ?1";
  auto rows = st.collect<CatalogProvider>(detail::read_provider_row, text, id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(CatalogError::not_found());
  return std::move(rows->front());
}

std::expected<CatalogProvider, CatalogError> CatalogStore::set_provider_state(std::string_view id,
                                                                              std::string_view state,
                                                                              const std::string& now) const {
  if (std::find(kStates.begin(), kStates.end(), state) == kStates.end())
    return std::unexpected(CatalogError::invalid("unknown provider state " + std::string(state)));
  auto current = provider(id);
  if (!current) return std::unexpected(current.error());
  // Leaving gated needs a permission that permission_of accepts, for a move to disabled as much as
  // for one to enabled.
  if (current->state == "gated" && state != "gated") {
    auto permission = provider_permission(id);
    if (!permission) return std::unexpected(permission.error());
    if (!*permission)
      return std::unexpected(CatalogError::conflict(
          "provider is gated by its terms; enablement is an owner decision recorded outside the app"));
  }
  if (id == "manual" && state != "enabled")
    return std::unexpected(CatalogError::conflict("the manual provider is always available"));
  // A provider that is already gated gets through, so repeating the state is no error. Moving into
  // gated is refused here; clear_provider_permission is what sets it.
  if (state == "gated" && current->state != "gated")
    return std::unexpected(CatalogError::invalid("a provider cannot be gated from the UI"));
  {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    Statements st(*db);
    const std::string stamp = state == "enabled" ? now : "";
    // Enabling stamps enabled_at and clears last_error, even on a provider that is already
    // enabled. The other states keep both values, so the empty stamp is bound but not used.
    if (auto r = st.run("UPDATE cat_providers SET state = ?2, enabled_at = CASE WHEN ?2 = 'enabled' THEN ?3 ELSE "
                        "enabled_at END, last_error = CASE WHEN ?2 = 'enabled' THEN '' ELSE last_error END "
                        "WHERE id = ?1",
                        id, state, stamp);
        !r)
      return std::unexpected(r.error());
  }
  return provider(id);
}

std::expected<std::optional<ProviderPermission>, CatalogError> CatalogStore::provider_permission(
    std::string_view id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  auto text = st.text("SELECT config_json FROM cat_providers WHERE id = ?1", id);
  if (!text) return std::unexpected(text.error());
  // An unknown provider is an error, while a known one without a usable permission gives none,
  // which set_provider_state turns into a conflict.
  if (!*text) return std::unexpected(CatalogError::not_found());
  return permission_of(**text);
}

std::expected<CatalogProvider, CatalogError> CatalogStore::record_provider_permission(
    std::string_view id, const ProviderPermission& p) const {
  if (blank(p.reference) || p.reference.size() > 500 || blank(p.recordedBy))
    return std::unexpected(
        CatalogError::invalid("permission needs a reference (\xE2\x89\xA4 500 chars) and who recorded it"));
  auto done = rewrite_config(*this, id, [&](Statements& st, nlohmann::json& config) -> Result<void> {
    config["permission"] = write_provider_permission_value(p);
    // A gated provider becomes disabled, not enabled: turning it on remains a separate
    // set_provider_state call. Other config members, such as autoRefresh, are carried over from
    // the object that was read.
    return st.run("UPDATE cat_providers SET config_json = ?2, state = CASE WHEN state = 'gated' THEN 'disabled' "
                  "ELSE state END WHERE id = ?1",
                  id, wire::to_text(config));
  });
  if (!done) return std::unexpected(done.error());
  return provider(id);
}

std::expected<CatalogProvider, CatalogError> CatalogStore::clear_provider_permission(std::string_view id) const {
  auto done = rewrite_config(*this, id, [&](Statements& st, nlohmann::json& config) -> Result<void> {
    config.erase("permission");
    // These two ids go back to gated in the same UPDATE that removes the permission, so neither is
    // left enabled without one. Other providers keep their state. Erasing an absent member is no
    // error, so the call can be repeated.
    if (id == "uex" || id == "fleetyards")
      return st.run("UPDATE cat_providers SET config_json = ?2, state = 'gated', enabled_at = '' WHERE id = ?1", id,
                    wire::to_text(config));
    return st.run("UPDATE cat_providers SET config_json = ?2 WHERE id = ?1", id, wire::to_text(config));
  });
  if (!done) return std::unexpected(done.error());
  return provider(id);
}

std::expected<void, CatalogError> CatalogStore::record_provider_sync(std::string_view id, std::string_view at,
                                                                     std::string_view error) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  // A disabled or gated provider gets the time and error text but keeps its state. For an enabled
  // one, the error "timeout" gives state error, and a later sync with an empty error gives enabled
  // and blanks last_error. An id with no row still counts as success.
  return st.run("UPDATE cat_providers SET last_sync_at = ?2, last_error = ?3, state = CASE WHEN state IN "
                "('enabled','error') THEN ?4 ELSE state END WHERE id = ?1",
                id, at, error, std::string_view(error.empty() ? "enabled" : "error"));
}

const std::string& detail::provider_records_page_sql(bool by_provider, bool by_kind) {
  // A kind without a provider filters the walk of the whole order.
  static const auto text_for = [](std::string_view where) {
    // The later sort keys settle ties in the time order. SQLite's parameter count is the highest
    // number used, so ?3 makes it 3 even where ?1 or ?2 is absent; the caller can bind the same
    // three values to each text and pass the count check in Statements::bound.
    return "SELECT id, provider_id, kind, external_id, patch, hash, observed_at, bytes FROM cat_provider_records" +
           std::string(where) + " ORDER BY " + sql::time_order("observed_at") +
           " DESC, observed_at DESC, id DESC LIMIT ?3";
  };
  static const std::string every = text_for("");
  static const std::string of_provider = text_for(" WHERE provider_id = ?1");
  static const std::string of_kind = text_for(" WHERE kind = ?2");
  static const std::string of_provider_kind = text_for(" WHERE provider_id = ?1 AND kind = ?2");
  return by_provider ? (by_kind ? of_provider_kind : of_provider) : (by_kind ? of_kind : every);
}

std::expected<std::vector<ProviderRecord>, CatalogError> CatalogStore::list_provider_records(
    std::string_view provider_id, std::string_view kind, std::int64_t limit) const {
  // The lower bound matters because SQLite reads a negative LIMIT as no limit: -1 becomes 1, and
  // 5000 becomes 1000.
  limit = std::clamp<std::int64_t>(limit, 1, 1000);
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  const std::string& text = detail::provider_records_page_sql(!provider_id.empty(), !kind.empty());
  return st.collect<ProviderRecord>(
      [](detail::Row& row) {
        // The order follows the select list in provider_records_page_sql and must change with it.
        // The payload is left out; provider_record_payload fetches it for one record.
        return ProviderRecord{row.text(0), row.text(1), row.text(2), row.text(3),
                              row.text(4), row.text(5), row.text(6), row.integer(7)};
      },
      text, provider_id, kind, limit);
}

std::expected<std::string, CatalogError> CatalogStore::provider_record_payload(std::string_view record_id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  auto text = st.text("SELECT payload FROM cat_provider_records WHERE id = ?1", record_id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(CatalogError::not_found());
  return std::move(**text);
}

}  // namespace catalog

namespace catalog {

namespace {

// The stored setting; absent, repeated or unreadable gives the default.
AutoRefresh auto_refresh_of(std::string_view config_text) {
  auto buffered = wire::parse_buffered(config_text);
  if (!buffered || !buffered->is_object()) return {};
  std::optional<nlohmann::ordered_json> member;
  // Same walk as in permission_of: a second autoRefresh member voids both and gives the default.
  for (auto& [key, value] : buffered->get_ref<nlohmann::ordered_json::object_t&>()) {
    if (key != "autoRefresh") continue;
    if (member) return {};
    member = std::move(value);
  }
  if (!member) return {};
  auto read = wire::read_buffered<AutoRefresh>(std::move(*member));
  return read ? std::move(*read) : AutoRefresh{};
}

}  // namespace

std::expected<AutoRefresh, CatalogError> CatalogStore::auto_refresh(std::string_view provider_id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  auto text = st.text("SELECT config_json FROM cat_providers WHERE id = ?1", provider_id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(CatalogError::not_found());
  return auto_refresh_of(**text);
}

std::expected<AutoRefresh, CatalogError> CatalogStore::set_auto_refresh(std::string_view provider_id,
                                                                        AutoRefresh setting) const {
  auto p = provider(provider_id);
  if (!p) return std::unexpected(p.error());
  if (setting.enabled) {
    // The error state is accepted because record_provider_sync sets it after a failed sync and a
    // later success clears it. Switching the schedule off skips this check, so it works in any
    // state.
    if (p->state != "enabled" && p->state != "error")
      return std::unexpected(CatalogError::conflict(
          "provider " + std::string(provider_id) + " is " + p->state +
          " \xE2\x80\x94 enable it before scheduling refreshes"));
    // An interval of 1 hour is stored as 6 and one of 1000 as 720. The caller gets the clamped
    // value back.
    setting.everyHours = std::clamp<std::uint64_t>(setting.everyHours, 6, 720);
  } else {
    // Promotion goes off with the schedule, so no setting stored here has autoPromote without
    // enabled. everyHours is kept as passed.
    setting.autoPromote = false;
  }
  // Read and rewrite in one transaction, so a concurrent writer of another
  // member (the permission) keeps its change.
  auto done = rewrite_config(*this, provider_id, [&](Statements& st, nlohmann::json& config) -> Result<void> {
    config["autoRefresh"] = write_auto_refresh_value(setting);
    return st.run("UPDATE cat_providers SET config_json = ?2 WHERE id = ?1", provider_id, wire::to_text(config));
  });
  if (!done) return std::unexpected(done.error());
  return setting;
}

std::expected<std::vector<DueProvider>, CatalogError> CatalogStore::due_auto_refreshes(std::int64_t now_ms) const {
  auto providers = list_providers();
  if (!providers) return std::unexpected(providers.error());
  std::vector<DueProvider> due;
  for (const auto& p : *providers) {
    auto setting = auto_refresh(p.id);
    if (!setting) return std::unexpected(setting.error());
    // The state is checked again because set_provider_state leaves autoRefresh in place: a
    // provider disabled after scheduling keeps its setting but is not due.
    if (!setting->enabled || (p.state != "enabled" && p.state != "error")) continue;
    auto running = running_sync_run(p.id);
    if (!running) return std::unexpected(running.error());
    if (*running) continue;
    auto runs = list_sync_runs(p.id, 20);
    if (!runs) return std::unexpected(runs.error());
    // Dry runs and unsuccessful runs do not count, so a failed sync does not restart the interval.
    // If the fetched runs hold no full success, the provider is due at once.
    const auto last = std::ranges::find_if(*runs, [](const SyncRun& r) { return r.state == "succeeded" && !r.dryRun; });
    if (last == runs->end() || refresh_due(last->finishedAt, setting->everyHours, now_ms))
      due.push_back(DueProvider{p.id, std::move(*setting)});
  }
  return due;
}

}  // namespace catalog
