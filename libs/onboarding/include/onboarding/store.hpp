#pragma once
// The onboarding store over onboarding.db: one organisation row (its marks
// and the archetype last applied) and one row per member who marked a step.
// The handle keeps only the path; every operation opens its own connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "onboarding/records.hpp"
#include "operations/error.hpp"

namespace onboarding {

template <class T>
using Result = std::expected<T, operations::OpsError>;

// The store's migration list ("onboarding-baseline") and its one step.
std::span<const migrate::Migration> migrations();
std::expected<void, common::sqlite::Error> baseline_schema(common::sqlite::Connection& db);

class OnboardingStore {
 public:
  // Creates the folder, migrates the file and makes the handle.
  static std::expected<std::shared_ptr<OnboardingStore>, migrate::MigrateError> open(
      const std::filesystem::path& path);

  explicit OnboardingStore(std::filesystem::path path) : path_(std::move(path)) {}
  OnboardingStore(const OnboardingStore&) = delete;
  OnboardingStore& operator=(const OnboardingStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Read-write, create, URI names, no library mutex, 3 s busy time-out.
Result<common::sqlite::Connection> connect(const OnboardingStore& store);

// Runs a write of the store's file among its grouped writes: one made while
// another is on its way waits for it in the process, however long that
// takes, rather than on the file's lock, whose wait is bounded, and then
// shares the next commit in a savepoint of its own. An error of the body
// takes back only its own part.
Result<void> write_grouped(const OnboardingStore& store,
                           const std::function<Result<void>(common::sqlite::Connection&)>& body);

// The organisation row; the empty record when there is none. Marks or an
// applied record whose text does not read come back empty, without error.
Result<OrgRecord> load_org(common::sqlite::Connection& db);
// Replaces every column of the organisation row.
Result<void> save_org(common::sqlite::Connection& db, std::string_view archetype, const Marks& marks,
                      const std::optional<AppliedArchetype>& applied, std::string_view updated_at,
                      std::uint64_t revision);

// A member's row; no marks, no time and revision 0 when there is none.
Result<MemberRecord> load_member(common::sqlite::Connection& db, std::string_view account_id);
Result<void> save_member(common::sqlite::Connection& db, std::string_view account_id, const Marks& marks,
                         std::string_view updated_at, std::uint64_t revision);

// Marks as stored: a compact object, keys ascending, each mark in declared
// order. And back: none for a text that is not such an object as a whole.
std::string marks_text(const Marks& marks);
std::optional<Marks> read_marks(std::string_view text);

// Writers of the organisation row take this for their whole read-to-write,
// so no write is lost to another at the same time (one process per data
// folder, so a lock in the process is enough).
std::unique_lock<std::mutex> lock_org_writers();

// One item per step id, in the given order: a true flag gives "done"
// "derived", else a mark gives its own status "manual", else "pending"
// "none"; at, by and note come from the mark whenever there is one.
std::vector<ChecklistItem> build_checklist(std::span<const std::string_view> step_ids, const Marks& marks,
                                           const std::map<std::string, bool, std::less<>>& derived);

}  // namespace onboarding
