#pragma once
// The training store over training.db: tracks, enrolments and their step
// completions, expiry reminders and succession plans. The handle keeps only
// the path; every operation opens its own connection. Every operation that
// reads before it writes does both in one BEGIN IMMEDIATE transaction, so a
// verdict, a completion, an award or a reminder is handed out once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "operations/error.hpp"
#include "operations/ops_op.hpp"
#include "training/records.hpp"
#include "training/validity.hpp"

namespace training {

// The store errors of the server; the kinds raised here are NotFound,
// Invalid, Conflict and Storage.
using TrainingError = operations::OpsError;

template <class T>
using Result = std::expected<T, TrainingError>;

// The store's migration list ("training-baseline") and its one step.
std::span<const migrate::Migration> migrations();
std::expected<void, common::sqlite::Error> apply_baseline(common::sqlite::Connection& db);

class TrainingStore {
 public:
  // Creates the folder, migrates the file and makes the handle.
  static std::expected<std::shared_ptr<TrainingStore>, migrate::MigrateError> open(
      const std::filesystem::path& path);

  explicit TrainingStore(std::filesystem::path path) : path_(std::move(path)) {}
  TrainingStore(const TrainingStore&) = delete;
  TrainingStore& operator=(const TrainingStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Read-write, create, URI names, no library mutex, 3 s busy time-out.
Result<common::sqlite::Connection> connect(const TrainingStore& store);

// --- tracks ---------------------------------------------------------------------------

// Writes the whole track as one row (INSERT OR REPLACE).
Result<void> write_track(common::sqlite::Connection& db, const Track& track);
// One row of trn_tracks with all its columns, read by name. A missing column
// or one of the wrong type is a storage error; a list whose text does not
// read whole is empty; a revision below 1 reads 0.
Result<Track> read_track_row(const common::sqlite::Statement& row);

// Creates (empty id: "trk_…", "active", revision 1) or updates a track (keeps
// id, status, creator and creation; revision plus 1). The rules are checked
// in order before the store is touched; the first failure is Invalid with
// its message. An update of an unknown id is NotFound.
Result<Track> set_track(const TrainingStore& store, const TrackParams& params,
                        const operations::OpsSnapshot& snapshot, std::string_view actor, std::string_view now);
Result<std::optional<Track>> get_track(const TrainingStore& store, std::string_view id);
// Active before archived, each by name in byte order.
Result<std::vector<Track>> list_tracks(const TrainingStore& store);
// "active" or "archived" (checked first); only status, updatedAt and the
// revision are written, whatever the stored lists hold.
Result<Track> set_track_status(const TrainingStore& store, std::string_view id, std::string_view status,
                               std::string_view now);

// --- enrolments and step progress ------------------------------------------------------

// Every enrolment (no account) or one account's, chronologically by
// enrolment time, then track and account, each with its completions.
Result<std::vector<Enrollment>> list_enrollments(const TrainingStore& store,
                                                 std::optional<std::string_view> account_id = std::nullopt);
Result<std::optional<Enrollment>> get_enrollment(common::sqlite::Connection& db, std::string_view track_id,
                                                 std::string_view account_id);
// Ascending step id.
Result<std::vector<StepCompletion>> list_step_completions(common::sqlite::Connection& db,
                                                          std::string_view track_id, std::string_view account_id);
// The "done" completions of those tracks, chronologically by marking time;
// none for no track.
Result<std::vector<StepCompletion>> list_pending_completions(const TrainingStore& store,
                                                             std::span<const std::string> track_ids);
// Writes the enrolment row (its completions are not written).
Result<void> save_enrollment(common::sqlite::Connection& db, const Enrollment& enrollment);

Result<Enrollment> enroll(const TrainingStore& store, std::string_view track_id, std::string_view account_id,
                          const operations::OpsSnapshot& snapshot, std::string_view now);
Result<Enrollment> withdraw(const TrainingStore& store, std::string_view track_id, std::string_view account_id,
                            std::string_view now);
Result<StepCompletion> mark_step(const TrainingStore& store, std::string_view track_id,
                                 std::string_view account_id, std::string_view step_id, std::string_view evidence,
                                 std::string_view now);

// Every step of the track has an "endorsed" completion in the list.
bool all_steps_endorsed(const Track& track, std::span<const StepCompletion> completions);

// One verdict on one member's step.
struct EndorseRequest {
  std::string track_id;
  std::string account_id;  // the member
  std::string step_id;
  bool approve = false;
  std::string note;
  std::string endorser;
  bool evaluator_authority = false;
  std::string now;
};

// Grants the award in the operations store. It runs inside the endorsement's
// transaction, before its commit: its failure rolls the endorsement back.
using AwardGrant = std::function<Result<void>(const QualificationAward& award, const Track& track)>;

// Why an endorsement did not go through. grant_failed: the award's grant
// failed with `error` and nothing of the endorsement was kept.
struct EndorseFailure {
  TrainingError error;
  bool grant_failed = false;
};

// The verdict, the completions re-read, and when every step is endorsed the
// completion of the enrolment with its award, all in one transaction; the
// award's grant runs before the commit. An empty grant callback records the
// award without granting it.
std::expected<StepEndorsement, EndorseFailure> endorse_step(const TrainingStore& store,
                                                            const EndorseRequest& request,
                                                            const AwardGrant& grant);

// --- succession plans -------------------------------------------------------------------

// Creates ("suc_…", revision 1) or updates a plan (revision plus 1); the role
// is checked before the criteria and backups. An unknown id is NotFound.
Result<SuccessionPlan> set_succession_plan(const TrainingStore& store, const SuccessionParams& params,
                                           std::string_view actor, std::string_view now);
// By role in byte order.
Result<std::vector<SuccessionPlan>> list_succession_plans(const TrainingStore& store);
// NotFound when no plan has the id.
Result<void> remove_succession_plan(const TrainingStore& store, std::string_view id);
// One row of trn_succession with all its columns, read by name (as tracks).
Result<SuccessionPlan> read_succession_row(const common::sqlite::Statement& row);

// --- expiry reminders ----------------------------------------------------------------------

// Records one reminder per member, qualification and expiry text for every
// grant of the snapshot that is expiring at now, in one transaction, and
// returns the new ones in the snapshot's order (all of them or, on failure,
// none: the next pass finds them again).
Result<std::vector<ExpiryReminder>> record_expiry_reminders(const TrainingStore& store,
                                                            const operations::OpsSnapshot& snapshot,
                                                            std::string_view now);
// The member's reminders whose grant still stands unchanged and is still
// expiring at now, oldest first, named from the snapshot.
Result<std::vector<ExpiryReminder>> list_member_reminders(const TrainingStore& store, std::string_view account_id,
                                                          const operations::OpsSnapshot& snapshot,
                                                          std::string_view now);

}  // namespace training
