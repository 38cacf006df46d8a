// Tracks: their rules, their row, and the writes that create, update and
// archive them.

#include <algorithm>

#include "common/id.hpp"
#include "common/text.hpp"
#include "internal.hpp"

namespace training {

namespace track_rules {

using namespace detail;

// Checks tracks and moves them between their struct and a trn_tracks row. set_track runs
// checked_steps before it connects, then builds a new track or loads the stored one, lets
// take_fields lay the parameters over it, and saves the full row with write_track. Reads convert
// through track_from, with track_on as the lookup by id that the update, the status change and
// get_track share. A status change does not write the full row: it updates its columns in place.
// Both kinds of update run in a transaction, so each of them counts in the revision.
constexpr std::size_t kMaxName = 120;
constexpr std::size_t kMaxDescription = 4000;
constexpr std::size_t kMaxSteps = 40;
constexpr std::int64_t kMaxValidityDays = 3650;
constexpr std::size_t kMaxStepTitle = 120;

constexpr std::string_view kSelectById = "SELECT * FROM trn_tracks WHERE id = ?1";

// The rules a track must meet, in order; the steps get their new ids here.
Result<std::vector<TrackStep>> checked_steps(const TrackParams& params, const operations::OpsSnapshot& snapshot) {
  using operations::char_count;
  // With several mistakes in one request, the first failing check decides the message: name,
  // description, number of steps, validity, qualifications, then the steps one by one. The trimmed
  // name decides whether there is a name at all, while the limit counts the text as sent, spaces
  // included.
  const std::string_view name = common::trim_ws(params.name);
  if (name.empty() || char_count(params.name) > kMaxName)
    return std::unexpected(TrainingError::invalid("name is required (≤120 chars)"));
  if (char_count(params.description) > kMaxDescription)
    return std::unexpected(TrainingError::invalid("description too long"));
  if (params.steps.empty() || params.steps.size() > kMaxSteps)
    return std::unexpected(TrainingError::invalid("a track needs 1–40 steps"));
  // Both ends are allowed. With 0 a completed track awards its qualification without an expiry;
  // with 30 the award ends 30 days after the completing endorsement.
  if (params.validity_days < 0 || params.validity_days > kMaxValidityDays)
    return std::unexpected(TrainingError::invalid("validityDays must be 0–3650"));
  // An empty awarded or evaluator id passes here, because qualification_known takes it as none
  // set. Known means present in the snapshot the caller gave; the training database is not asked.
  if (!qualification_known(snapshot.qualifications, params.awards_qualification_id) ||
      !qualification_known(snapshot.qualifications, params.evaluator_qualification_id) ||
      !prerequisites_known(params.prerequisite_ids, snapshot))
    return std::unexpected(TrainingError::invalid("unknown qualification"));
  // A copy, since the parameters are const. Ids the caller sends are kept: completions refer to a
  // step by its id, so an edited track must send the old ids back for its members' progress to go
  // on counting.
  std::vector<TrackStep> steps = params.steps;
  // This has to come before the uniqueness check. Two new steps without an id would otherwise both
  // be empty and the second would be refused as a duplicate.
  for (auto& step : steps)
    if (step.id.empty()) step.id = common::new_id("step");
  for (auto it = steps.begin(); it != steps.end(); ++it) {
    const bool titled = !common::trim_ws(it->title).empty() && char_count(it->title) <= kMaxStepTitle;
    const bool kind = it->kind == "checklist" || it->kind == "event" || it->kind == "evaluation";
    // Each step is compared only with those before it, so a repeat is caught at its second place:
    // with s1, s2, s1 the third step fails. With 40 steps that makes at most 780 comparisons.
    const bool unique = std::none_of(steps.begin(), it, [&](const TrackStep& before) { return before.id == it->id; });
    if (!titled || !kind || !unique)
      return std::unexpected(TrainingError::invalid(
          "each step needs a unique id, a title and a kind in checklist|event|evaluation"));
  }
  return steps;
}

// The parameters' fields that every write of a track takes.
void take_fields(Track& track, const TrackParams& params, std::vector<TrackStep> steps) {
  // Id, status, creator, times and revision are not touched; set_track sets or keeps those. The
  // steps come as their own argument because the ones in params may still lack ids.
  track.name = std::string(common::trim_ws(params.name));
  track.description = std::string(common::trim_ws(params.description));
  track.awards_qualification_id = params.awards_qualification_id;
  track.prerequisite_ids = params.prerequisite_ids;
  track.evaluator_qualification_id = params.evaluator_qualification_id;
  track.validity_days = params.validity_days;
  track.steps = std::move(steps);
}

}  // namespace track_rules

namespace detail {

// Any column that fails to read fails the whole track. The content of the step list is treated
// more mildly, see below.
std::expected<Track, sql::Error> track_from(const sql::Statement& st) {
  const NamedColumns row(st);
  Track t;
  if (auto texts = read_texts(row, t,
                              {{"id", &Track::id},
                               {"name", &Track::name},
                               {"description", &Track::description},
                               {"awards_qualification_id", &Track::awards_qualification_id},
                               {"evaluator_qualification_id", &Track::evaluator_qualification_id},
                               {"status", &Track::status},
                               {"created_by", &Track::created_by},
                               {"created_at", &Track::created_at},
                               {"updated_at", &Track::updated_at}});
      !texts)
    return std::unexpected(std::move(texts.error()));
  auto prerequisites = row.text("prerequisites_json");
  if (!prerequisites) return std::unexpected(std::move(prerequisites.error()));
  auto steps = row.text("steps_json");
  if (!steps) return std::unexpected(std::move(steps.error()));
  auto validity = row.integer("validity_days");
  if (!validity) return std::unexpected(std::move(validity.error()));
  auto revision = row.integer("revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  t.prerequisite_ids = read_id_list(*prerequisites);
  // Text that does not parse as a step list leaves the steps empty and the track still reads, so
  // one damaged list does not hide the track. Saving that struct in full would then store the
  // empty list.
  if (auto list = wire::read_text<std::vector<TrackStep>>(*steps)) t.steps = std::move(*list);
  t.validity_days = *validity;
  t.revision = revision_of(*revision);
  return t;
}

// An empty optional is a successful answer, meaning no such track. The connection is a parameter
// so that a caller can run the lookup inside its own open transaction.
std::expected<std::optional<Track>, sql::Error> track_on(sql::Connection& db, std::string_view id) {
  return first_checked<Track>(db, track_rules::kSelectById, {std::string(id)}, &track_from);
}

}  // namespace detail

// Replaces the full row on the connection it is given. Called from the update in set_track it is
// part of the open transaction, and nothing is final until that commits.
Result<void> write_track(common::sqlite::Connection& db, const Track& track) {
  using namespace detail;
  return guarded([&]() -> Result<void> {
    // The values are bound by position, so a new column needs its place in the column list, the
    // placeholders and the values alike.
    auto written = changed_rows(
        db,
        "INSERT OR REPLACE INTO trn_tracks (id, name, description, awards_qualification_id, prerequisites_json, "
        "evaluator_qualification_id, validity_days, steps_json, status, created_by, created_at, updated_at, "
        "revision) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
        {track.id, track.name, track.description, track.awards_qualification_id, id_list_text(track.prerequisite_ids),
         track.evaluator_qualification_id, track.validity_days, wire::write_text(track.steps), track.status,
         track.created_by, track.created_at, track.updated_at, as_int(track.revision)});
    if (!written) return fail(std::move(written.error()));
    return {};
  });
}

// Offers the conversion of track_from to callers that run a statement of their own, with the
// SQLite error turned into the library's error by fail.
Result<Track> read_track_row(const common::sqlite::Statement& row) {
  auto track = detail::track_from(row);
  if (!track) return detail::fail(std::move(track.error()));
  return std::move(*track);
}

Result<Track> set_track(const TrainingStore& store, const TrackParams& params,
                        const operations::OpsSnapshot& snapshot, std::string_view actor, std::string_view now) {
  using namespace detail;
  return guarded([&]() -> Result<Track> {
    // Done before connecting, so refused parameters cost no database work.
    auto steps = track_rules::checked_steps(params, snapshot);
    if (!steps) return std::unexpected(std::move(steps.error()));
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // An empty id means create. The parameters carry no status, so a new track starts out active
    // and only set_track_status changes that.
    if (params.id.empty()) {
      Track track;
      track.id = common::new_id("trk");
      track_rules::take_fields(track, params, std::move(*steps));
      track.status = "active";
      track.created_by = std::string(actor);
      track.created_at = std::string(now);
      track.updated_at = std::string(now);
      track.revision = 1;
      if (auto written = write_track(*db, track); !written) return std::unexpected(std::move(written.error()));
      return track;
    }
    // The read and the write of an update are one transaction, so two
    // updates at once both count in the revision.
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail(std::move(tx.error()));
    auto stored = track_on(*db, params.id);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return std::unexpected(TrainingError::not_found());
    // Starting from the stored track keeps its status, creator and creation time: an archived
    // track that is edited stays archived.
    Track track = std::move(**stored);
    track_rules::take_fields(track, params, std::move(*steps));
    track.updated_at = std::string(now);
    track.revision += 1;
    if (auto written = write_track(*db, track); !written) return std::unexpected(std::move(written.error()));
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
    return track;
  });
}

Result<std::optional<Track>> get_track(const TrainingStore& store, std::string_view id) {
  using namespace detail;
  return guarded([&]() -> Result<std::optional<Track>> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // Here an unknown id is an empty optional and not an error, unlike in set_track and
    // set_track_status.
    auto track = track_on(*db, id);
    if (!track) return fail(std::move(track.error()));
    return std::move(*track);
  });
}

Result<std::vector<Track>> list_tracks(const TrainingStore& store) {
  using namespace detail;
  return guarded([&]() -> Result<std::vector<Track>> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // As text "active" sorts before "archived", so the active tracks come first, and each group is
    // ordered by name.
    auto tracks = sql::collect_checked_rows<Track>(*db, "SELECT * FROM trn_tracks ORDER BY status, name", {},
                                                   &track_from);
    if (!tracks) return fail(std::move(tracks.error()));
    return std::move(*tracks);
  });
}

Result<Track> set_track_status(const TrainingStore& store, std::string_view id, std::string_view status,
                               std::string_view now) {
  using namespace detail;
  return guarded([&]() -> Result<Track> {
    // A value outside the two is refused before the database is opened.
    if (auto ok = operations::check_one_of(status, {"active", "archived"}, "status"); !ok)
      return std::unexpected(std::move(ok.error()));
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail(std::move(tx.error()));
    // Only the changed columns: stored lists that do not read stay as stored.
    auto changed = changed_rows(*db,
                                "UPDATE trn_tracks SET status = ?2, updated_at = ?3, "
                                "revision = CASE WHEN revision < 1 THEN 1 ELSE revision + 1 END WHERE id = ?1",
                                {std::string(id), std::string(status), std::string(now)});
    // The revision was raised in SQL from the value in the row: 4 becomes 5, while 0 or -2 becomes
    // 1. It rises even if the track already had this status, since the WHERE clause tests the id
    // alone.
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(TrainingError::not_found());
    // Read before the commit, so the answer shows this change and not that of a writer who comes
    // next. If the row does not convert, the function returns without committing.
    auto track = track_on(*db, id);
    if (!track) return fail(std::move(track.error()));
    if (!*track) return std::unexpected(TrainingError::not_found());
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
    return std::move(**track);
  });
}

}  // namespace training
