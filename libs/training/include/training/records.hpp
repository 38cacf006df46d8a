/*
 * Plain value records, each paired further down with a wire::Schema specialisation that lists its
 * JSON keys and the members they fill. Smaller records nest in larger ones: steps in a track,
 * completions in an enrolment, cells in rows in the matrix, and most of them in the overview. A
 * new field therefore takes two edits, the member and its entry in the schema, or it is silently
 * left out of the JSON. Stored and returned records require every key, while the parameter records
 * at the end let any key be missing. States and times are plain strings, so the types do not check
 * their values.
 */
#pragma once
// The training records: tracks and their steps, enrolments with their step
// completions, the award an endorsement yields, succession plans, expiry
// reminders, the readiness matrix, the member's overview, and the parameter
// records of the "training." methods. Each record has one JSON form: every
// field under its key, in declared order in stored text, keys sorted in RPC
// results. Unset texts and times are empty texts, never absent.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

namespace training {

// One step of a track. Every key is required when read.
struct TrackStep {
  std::string id;
  std::string title;
  std::string kind;  // "checklist", "event" or "evaluation"
  std::string description;
  // The false is only the C++ starting value. The schema does not mark the key as defaulted, so a
  // stored step without it is not read as false.
  bool evidence_required = false;
  // The defaulted comparison covers every member, nested vectors included, so a field added later
  // takes part without further work. The same holds for all records below.
  friend bool operator==(const TrackStep&, const TrackStep&) = default;
};

struct Track {
  std::string id;  // "trk_…"
  std::string name;
  std::string description;
  // Tested by emptiness, as is evaluator_qualification_id; neither is an optional.
  std::string awards_qualification_id;  // empty: awards nothing
  // Empty when the track has no prerequisites.
  std::vector<std::string> prerequisite_ids;
  std::string evaluator_qualification_id;  // empty: operations permission only
  std::int64_t validity_days = 0;          // 0: the award does not expire
  std::vector<TrackStep> steps;
  // Any text fits the type; code that sets it has to keep to these two words.
  std::string status;  // "active" or "archived"
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Track&, const Track&) = default;
};

// One member's progress on one step.
struct StepCompletion {
  // There is no id of its own: track, account and step together say which completion this is.
  std::string track_id;
  std::string account_id;
  std::string step_id;
  // A rejected step keeps its record with this status, so the existence of a completion does not
  // mean that the step is passed.
  std::string status;  // "done", "endorsed" or "rejected"
  std::string evidence;
  std::string marked_at;
  std::string endorsed_by;
  std::string endorsed_at;
  std::string note;
  std::uint64_t revision = 0;
  friend bool operator==(const StepCompletion&, const StepCompletion&) = default;
};

// One member's enrolment in one track, with the member's completions of
// that track in ascending step id order.
struct Enrollment {
  // Identified by track and account together; like a completion it has no id of its own.
  std::string track_id;
  std::string account_id;
  std::string status;  // "enrolled", "in_progress", "withdrawn" or "completed"
  std::string enrolled_at;
  std::string completed_at;
  // Separate from completed_at, because a track with an empty awards_qualification_id can be
  // completed without yielding an award.
  std::string awarded_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  // Each completion repeats the track_id and account_id of the enrolment, so it still makes sense
  // when taken out of this list, as in the overview's endorsement queue.
  std::vector<StepCompletion> completions;
  friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

// The grant a completion yields; expires_at empty: no expiry.
struct QualificationAward {
  std::string account_id;
  std::string qualification_id;
  // Goes with Track::validity_days: a track with 0 days yields an award with an empty text here.
  std::string expires_at;
  friend bool operator==(const QualificationAward&, const QualificationAward&) = default;
};

// What an endorsement wrote. completed: this very endorsement completed the
// enrolment (the one that grants and tells the automation).
struct StepEndorsement {
  // Bundles the state after the write, so a caller need not read it again. It is the one record in
  // this header without a schema, so it has no JSON form of its own and its parts are sent
  // separately if at all.
  StepCompletion completion;
  Enrollment enrollment;
  // Absent when there is nothing to grant; that is different from an award with an empty
  // expires_at, which is a grant without end.
  std::optional<QualificationAward> award;
  // Look at this flag and not at enrollment.status before acting on a completion: the status can
  // already read "completed" from an earlier endorsement, and acting on it would grant and notify
  // twice.
  bool completed = false;
  friend bool operator==(const StepEndorsement&, const StepEndorsement&) = default;
};

struct SuccessionPlan {
  std::string id;  // "suc_…"
  std::string role;
  std::string primary_id;
  // A vector, so the backups keep the order in which they were given.
  std::vector<std::string> backup_ids;
  std::string criteria;
  std::vector<std::string> qualification_ids;
  std::string updated_by;
  std::string updated_at;
  // Starts at 0 in a fresh record. SuccessionParams has no such field, so a caller of the
  // "training." methods cannot set it.
  std::uint64_t revision = 0;
  friend bool operator==(const SuccessionPlan&, const SuccessionPlan&) = default;
};

// A reminder that a member's qualification is about to expire, recorded once
// per member, qualification and expiry text. The name is not stored: it is
// filled from the snapshot when the reminder is handed out.
struct ExpiryReminder {
  std::string id;  // "trm_…"
  std::string account_id;
  std::string qualification_id;
  // Still part of the schema, so the JSON form has the key in every case; it is an empty text
  // until the snapshot's name is filled in.
  std::string qualification_name;
  // Compared as text, not as an instant: "2026-05-06T07:08:09Z" and "2026-05-06T09:08:09+02:00"
  // are the same moment but count as two expiries, each with a reminder of its own.
  std::string expires_at;
  std::string sent_at;
  friend bool operator==(const ExpiryReminder&, const ExpiryReminder&) = default;
};

// --- the readiness matrix ----------------------------------------------------------

struct MatrixCell {
  std::string account_id;
  std::string qualification_id;
  // There is no word for a member who does not hold the qualification.
  std::string state;  // "valid", "expiring" or "expired"
  std::string expires_at;
  friend bool operator==(const MatrixCell&, const MatrixCell&) = default;
};

struct MatrixRow {
  std::string qualification_id;
  std::string name;
  std::string category;
  // The three counts cover all listed members, while the cells may be the requester's alone. With
  // 5 valid, 2 expiring and 1 expired the counts add up to 8, yet cells may hold a single entry,
  // so never derive the counts from the cells.
  std::uint64_t valid = 0;
  std::uint64_t expiring = 0;
  std::uint64_t expired = 0;
  // Taken from the requirement counts by qualification id, so it does not depend on who holds the
  // qualification.
  std::uint64_t required_by_operations = 0;
  std::vector<MatrixCell> cells;
  friend bool operator==(const MatrixRow&, const MatrixRow&) = default;
};

struct TrainingMatrix {
  std::vector<MatrixRow> rows;
  std::uint64_t members = 0;
  // Tells the reader how to take the cells: when false, a short or empty cell list means hidden
  // members and not that nobody holds the qualification.
  bool names_visible = false;
  // Qualification ids in the snapshot's order, which differs from that of the rows (category, then
  // name), so the two lists cannot be walked side by side.
  std::vector<std::string> gaps;
  std::string computed_at;
  friend bool operator==(const TrainingMatrix&, const TrainingMatrix&) = default;
};

// --- the overview of "training.state" -------------------------------------------------

// An open debrief action that links to a track.
struct TrainingRecommendation {
  // The debrief action this comes from; together with operation_id it leads back to the source.
  std::string annotation_id;
  std::string operation_id;
  std::string track_id;
  std::string title;
  std::string assignee_id;
  std::string author_id;
  std::string at;
  friend bool operator==(const TrainingRecommendation&, const TrainingRecommendation&) = default;
};

struct TrainingOverview {
  std::vector<Track> tracks;
  std::vector<Enrollment> enrollments;
  // Bare completions without their enrolments; the ids inside each one are enough to find the
  // track, the member and the step.
  std::vector<StepCompletion> endorsement_queue;
  std::vector<SuccessionPlan> succession;
  std::vector<TrainingRecommendation> recommendations;
  std::string computed_at;
  friend bool operator==(const TrainingOverview&, const TrainingOverview&) = default;
};

// --- parameter records (every key defaulted) -----------------------------------------

// "training.track.set" and "training.track.setStatus".
struct TrackParams {
  // Shared by two methods, so a call fills only the fields it needs and the rest keep their empty
  // defaults. Creation and update times, the creator and the revision are left out on purpose of
  // what a caller can send.
  std::string id;  // empty: create
  std::string name;
  std::string description;
  std::string awards_qualification_id;
  std::vector<std::string> prerequisite_ids;
  std::string evaluator_qualification_id;
  std::int64_t validity_days = 0;
  // The list may be left out, but a step that is sent must have all five keys, because TrackStep's
  // schema defaults none of them.
  std::vector<TrackStep> steps;
  std::string status;
  friend bool operator==(const TrackParams&, const TrackParams&) = default;
};

// "training.enroll", "training.withdraw", "training.step.mark" and
// "training.step.endorse".
struct StepParams {
  std::string track_id;
  std::string account_id;
  std::string step_id;
  std::string evidence;
  // Defaults to false, so an endorsement call that omits the key is read as not approving.
  bool approve = false;
  std::string note;
  friend bool operator==(const StepParams&, const StepParams&) = default;
};

// "training.succession.set" and "training.succession.remove".
struct SuccessionParams {
  // The fields are those of SuccessionPlan without updated_by, updated_at and revision.
  std::string id;  // empty: create
  std::string role;
  std::string primary_id;
  std::vector<std::string> backup_ids;
  std::string criteria;
  std::vector<std::string> qualification_ids;
  friend bool operator==(const SuccessionParams&, const SuccessionParams&) = default;
};

}  // namespace training

// Ties each JSON key to a member. The keys are camelCase and the members snake_case, so
// evidence_required is found under "evidenceRequired". An explicit specialisation must be declared
// before anything instantiates it, which is why nested records come before the records that hold
// them.
template <>
struct wire::Schema<training::TrackStep> {
  using R = training::TrackStep;
  static constexpr std::string_view name = "TrackStep";
  // The order of the entries is the key order in stored text, so moving one changes what is
  // written. The compiler cannot tell whether a key is paired with the right member: swapping two
  // string members still compiles.
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id), wire::field("title", &R::title), wire::field("kind", &R::kind),
                 wire::field("description", &R::description),
                 wire::field("evidenceRequired", &R::evidence_required)};
};

template <>
struct wire::Schema<training::Track> {
  using R = training::Track;
  static constexpr std::string_view name = "Track";
  // Fields that mean "none", such as an empty awardsQualificationId or a validityDays of 0, are
  // still written with their keys. The steps are written through the TrackStep schema above.
  static constexpr auto fields = std::tuple{wire::field("id", &R::id),
                                            wire::field("name", &R::name),
                                            wire::field("description", &R::description),
                                            wire::field("awardsQualificationId", &R::awards_qualification_id),
                                            wire::field("prerequisiteIds", &R::prerequisite_ids),
                                            wire::field("evaluatorQualificationId", &R::evaluator_qualification_id),
                                            wire::field("validityDays", &R::validity_days),
                                            wire::field("steps", &R::steps),
                                            wire::field("status", &R::status),
                                            wire::field("createdBy", &R::created_by),
                                            wire::field("createdAt", &R::created_at),
                                            wire::field("updatedAt", &R::updated_at),
                                            wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<training::StepCompletion> {
  using R = training::StepCompletion;
  static constexpr std::string_view name = "StepCompletion";
  // None of the ten keys is defaulted, so a completion that has not been endorsed still carries
  // endorsedBy and endorsedAt as empty texts.
  static constexpr auto fields =
      std::tuple{wire::field("trackId", &R::track_id),     wire::field("accountId", &R::account_id),
                 wire::field("stepId", &R::step_id),       wire::field("status", &R::status),
                 wire::field("evidence", &R::evidence),    wire::field("markedAt", &R::marked_at),
                 wire::field("endorsedBy", &R::endorsed_by), wire::field("endorsedAt", &R::endorsed_at),
                 wire::field("note", &R::note),            wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<training::Enrollment> {
  using R = training::Enrollment;
  static constexpr std::string_view name = "Enrollment";
  // The completions come last and are written in full, each with its own trackId and accountId.
  static constexpr auto fields =
      std::tuple{wire::field("trackId", &R::track_id),         wire::field("accountId", &R::account_id),
                 wire::field("status", &R::status),            wire::field("enrolledAt", &R::enrolled_at),
                 wire::field("completedAt", &R::completed_at), wire::field("awardedAt", &R::awarded_at),
                 wire::field("updatedAt", &R::updated_at),     wire::field("revision", &R::revision),
                 wire::field("completions", &R::completions)};
};

template <>
struct wire::Schema<training::QualificationAward> {
  using R = training::QualificationAward;
  static constexpr std::string_view name = "QualificationAward";
  // An award without expiry still has the expiresAt key, with an empty text.
  static constexpr auto fields = std::tuple{wire::field("accountId", &R::account_id),
                                            wire::field("qualificationId", &R::qualification_id),
                                            wire::field("expiresAt", &R::expires_at)};
};

template <>
struct wire::Schema<training::SuccessionPlan> {
  using R = training::SuccessionPlan;
  static constexpr std::string_view name = "SuccessionPlan";
  // Has three keys that the parameter record lacks: updatedBy, updatedAt and revision.
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id),
                 wire::field("role", &R::role),
                 wire::field("primaryId", &R::primary_id),
                 wire::field("backupIds", &R::backup_ids),
                 wire::field("criteria", &R::criteria),
                 wire::field("qualificationIds", &R::qualification_ids),
                 wire::field("updatedBy", &R::updated_by),
                 wire::field("updatedAt", &R::updated_at),
                 wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<training::ExpiryReminder> {
  using R = training::ExpiryReminder;
  static constexpr std::string_view name = "ExpiryReminder";
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id),
                 wire::field("accountId", &R::account_id),
                 wire::field("qualificationId", &R::qualification_id),
                 wire::field("qualificationName", &R::qualification_name),
                 wire::field("expiresAt", &R::expires_at),
                 wire::field("sentAt", &R::sent_at)};
};

template <>
struct wire::Schema<training::MatrixCell> {
  using R = training::MatrixCell;
  static constexpr std::string_view name = "MatrixCell";
  // The state travels as one of the three words noted at the member; a reader of this JSON should
  // not expect a number.
  static constexpr auto fields =
      std::tuple{wire::field("accountId", &R::account_id), wire::field("qualificationId", &R::qualification_id),
                 wire::field("state", &R::state), wire::field("expiresAt", &R::expires_at)};
};

template <>
struct wire::Schema<training::MatrixRow> {
  using R = training::MatrixRow;
  static constexpr std::string_view name = "MatrixRow";
  // Here "required_by_operations" becomes "requiredByOperations"; the counts go out beside the
  // cells because a reader cannot recompute them when names are hidden.
  static constexpr auto fields = std::tuple{wire::field("qualificationId", &R::qualification_id),
                                            wire::field("name", &R::name),
                                            wire::field("category", &R::category),
                                            wire::field("valid", &R::valid),
                                            wire::field("expiring", &R::expiring),
                                            wire::field("expired", &R::expired),
                                            wire::field("requiredByOperations", &R::required_by_operations),
                                            wire::field("cells", &R::cells)};
};

template <>
struct wire::Schema<training::TrainingMatrix> {
  using R = training::TrainingMatrix;
  static constexpr std::string_view name = "TrainingMatrix";
  // The rows pull in the MatrixRow schema and, through it, the MatrixCell schema.
  static constexpr auto fields =
      std::tuple{wire::field("rows", &R::rows), wire::field("members", &R::members),
                 wire::field("namesVisible", &R::names_visible), wire::field("gaps", &R::gaps),
                 wire::field("computedAt", &R::computed_at)};
};

template <>
struct wire::Schema<training::TrainingRecommendation> {
  using R = training::TrainingRecommendation;
  static constexpr std::string_view name = "TrainingRecommendation";
  static constexpr auto fields =
      std::tuple{wire::field("annotationId", &R::annotation_id), wire::field("operationId", &R::operation_id),
                 wire::field("trackId", &R::track_id),           wire::field("title", &R::title),
                 wire::field("assigneeId", &R::assignee_id),     wire::field("authorId", &R::author_id),
                 wire::field("at", &R::at)};
};

template <>
struct wire::Schema<training::TrainingOverview> {
  using R = training::TrainingOverview;
  static constexpr std::string_view name = "TrainingOverview";
  // The endorsement queue uses the same StepCompletion form as the completions nested in an
  // enrolment, so a client needs one reader for both.
  static constexpr auto fields =
      std::tuple{wire::field("tracks", &R::tracks),
                 wire::field("enrollments", &R::enrollments),
                 wire::field("endorsementQueue", &R::endorsement_queue),
                 wire::field("succession", &R::succession),
                 wire::field("recommendations", &R::recommendations),
                 wire::field("computedAt", &R::computed_at)};
};

template <>
struct wire::Schema<training::TrackParams> {
  using R = training::TrackParams;
  static constexpr std::string_view name = "TrackParams";
  // A missing key leaves the member at its C++ starting value: {"name": "Pilot"} gives an empty
  // id, which means create, with validity_days 0 and no steps. A caller that omits a key cannot be
  // told apart from one that sends the empty value.
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id, wire::defaulted),
                 wire::field("name", &R::name, wire::defaulted),
                 wire::field("description", &R::description, wire::defaulted),
                 wire::field("awardsQualificationId", &R::awards_qualification_id, wire::defaulted),
                 wire::field("prerequisiteIds", &R::prerequisite_ids, wire::defaulted),
                 wire::field("evaluatorQualificationId", &R::evaluator_qualification_id, wire::defaulted),
                 wire::field("validityDays", &R::validity_days, wire::defaulted),
                 wire::field("steps", &R::steps, wire::defaulted),
                 wire::field("status", &R::status, wire::defaulted)};
};

template <>
struct wire::Schema<training::StepParams> {
  using R = training::StepParams;
  static constexpr std::string_view name = "StepParams";
  // Serves four methods with different needs, so no key can be required here; whether a needed one
  // is empty has to be checked by the method itself.
  static constexpr auto fields =
      std::tuple{wire::field("trackId", &R::track_id, wire::defaulted),
                 wire::field("accountId", &R::account_id, wire::defaulted),
                 wire::field("stepId", &R::step_id, wire::defaulted),
                 wire::field("evidence", &R::evidence, wire::defaulted),
                 wire::field("approve", &R::approve, wire::defaulted),
                 wire::field("note", &R::note, wire::defaulted)};
};

template <>
struct wire::Schema<training::SuccessionParams> {
  using R = training::SuccessionParams;
  static constexpr std::string_view name = "SuccessionParams";
  // As with tracks, a missing id reads as empty and means create, so an update must send the id.
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id, wire::defaulted),
                 wire::field("role", &R::role, wire::defaulted),
                 wire::field("primaryId", &R::primary_id, wire::defaulted),
                 wire::field("backupIds", &R::backup_ids, wire::defaulted),
                 wire::field("criteria", &R::criteria, wire::defaulted),
                 wire::field("qualificationIds", &R::qualification_ids, wire::defaulted)};
};
