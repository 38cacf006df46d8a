/*
 * Gives each test its own training store in its own folder, with builders for tracks, grants and
 * qualifications that have short defaults. StoreFixture opens the store while it is being
 * constructed, make_track() saves a track through it, and endorse() then acts on that track's
 * steps. The snapshot stays outside the store and is passed into calls, so a test changes who
 * holds what by editing it between them.
 */
#pragma once
// A training store on a real training.db in a temporary folder, an
// operations snapshot made by hand, and small SQL helpers that look at (or
// change) the file behind the store's back.

#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "operations/ops_op.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"
#include "training/store.hpp"

namespace training_test {

namespace sql = common::sqlite;

// The base instant: expiry dates in the tests are counted from here. kLater is 90 minutes on,
// enough to tell a second pass by its timestamp while staying on the same day.
inline constexpr const char* kNow = "2026-03-01T10:00:00Z";
inline constexpr const char* kLater = "2026-03-01T11:30:00Z";

using support::open_db;
using support::exec;
using support::column;
using support::run_together;

// The unit `count` times over.
inline std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// An empty name falls back to the id. The fallback reads q.id because id has already been moved
// from by then.
inline operations::Qualification qualification(std::string id, std::string name = "", std::string category = "") {
  operations::Qualification q;
  q.id = std::move(id);
  q.name = name.empty() ? q.id : std::move(name);
  q.category = std::move(category);
  return q;
}

// An empty expires_at is a grant that does not run out.
inline operations::MemberQualification grant(std::string account, std::string qualification_id,
                                             std::string expires_at = "") {
  operations::MemberQualification m;
  m.account_id = std::move(account);
  m.qualification_id = std::move(qualification_id);
  m.expires_at = std::move(expires_at);
  return m;
}

inline training::TrackStep step(std::string id, std::string kind = "checklist", bool evidence = false) {
  return training::TrackStep{std::move(id), "Step " + id, std::move(kind), "", evidence};
}

// Steps "s1" … "sN" of kind checklist.
inline std::vector<training::TrackStep> steps(int count) {
  // Numbering starts at 1, and a count of 0 gives an empty list.
  std::vector<training::TrackStep> out;
  for (int i = 1; i <= count; ++i) out.push_back(step("s" + std::to_string(i)));
  return out;
}

// Unwraps a result whose success the test takes for granted. An error becomes an exception
// carrying its text, which GoogleTest reports as a failure of that test.
template <class T>
T value_of(training::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Member order matters: path is built from dir and open_store() reads path, so both must be
// declared before store. Destruction runs backwards, which releases this handle before the folder
// object goes.
struct StoreFixture : ::testing::Test {
  support::TempDir dir{"qv-training"};
  std::filesystem::path path = dir / "training.db";
  std::shared_ptr<training::TrainingStore> store = open_store();
  // Qualifications q_award, q_eval and q_pre; nobody holds any.
  operations::OpsSnapshot snapshot = [] {
    operations::OpsSnapshot s;
    s.qualifications = {qualification("q_award", "Award"), qualification("q_eval", "Evaluator"),
                        qualification("q_pre", "Prerequisite")};
    return s;
  }();

  // Can be called again in a test for a second handle on the same file.
  std::shared_ptr<training::TrainingStore> open_store() {
    auto s = training::TrainingStore::open(path);
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }

  training::TrackParams track_params(int step_count = 2) {
    training::TrackParams p;
    p.name = "Pilot basics";
    p.steps = steps(step_count);
    return p;
  }

  training::Track make_track(training::TrackParams p) {
    return value_of(training::set_track(*store, p, snapshot, "acc_lead", kNow));
  }
  training::Track make_track(int step_count = 2) { return make_track(track_params(step_count)); }

  // Endorses at kLater by default, after the kNow at which make_track() saves. On failure only the
  // inner error is passed on, so tests can check it like any other training error.
  training::Result<training::StepEndorsement> endorse(const std::string& track, const std::string& member,
                                                      const std::string& step_id, bool approve = true,
                                                      const std::string& endorser = "acc_eval",
                                                      const std::string& now = kLater,
                                                      const training::AwardGrant& grant = {}) {
    auto r = training::endorse_step(*store, {track, member, step_id, approve, "", endorser, true, now}, grant);
    if (!r) return std::unexpected(r.error().error);
    return std::move(*r);
  }
};

}  // namespace training_test
