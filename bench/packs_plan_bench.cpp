// Install planning of a 512 KB manifest of 400 objects against real stores
// holding 1,000 qualifications, 500 operations, 1,000 documents and 300
// tracks: milliseconds per plan (store reads included), median and worst of
// the runs. The manifest is checked once first, so the plan is of a pack
// the server would accept.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "automation/store.hpp"
#include "knowledge/store.hpp"
#include "operations/store.hpp"
#include "packs/manifest.hpp"
#include "packs/plan.hpp"
#include "packs/validate.hpp"
#include "preflight/store.hpp"
#include "support/temp_dir.hpp"
#include "training/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Each store write gets this fixed time, so the seeded rows don't depend on when the bench runs;
// the timings come from Clock.
constexpr const char* kNow = "2026-03-01T10:00:00Z";
constexpr const char* kLead = "acc_lead";

// Fractional milliseconds from a steady clock, so a change of the system time during a run can't
// distort the result.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Unwraps a result or ends the process with exit code 1, naming the step, so code after a call can
// rely on the value. The value is moved out, which lets T be a move-only type.
template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// numbered("Operation", 7) gives "Operation 7". The manifest and the seeding both build names this
// way, and that is how their names come to coincide.
std::string numbered(const char* prefix, int i) { return std::string(prefix) + " " + std::to_string(i); }

automation::RuleDefinition notify_definition() {
  automation::RuleDefinition d;
  d.schema = "quorvane.rule/1";
  d.trigger = "orderIssued";
  automation::RuleAction action;
  action.kind = "notifyRole";
  action.target = "manageOperations";
  action.text = "heads up";
  d.actions.push_back(action);
  return d;
}

// 60 qualifications (every other one named like a server's), 40 operations
// of six objects, 60 documents, 30 tracks and 10 rules: 400 objects, the
// document bodies padded until the text is just under 512 KB.
packs::PackManifest bench_manifest(std::size_t body_bytes) {
  packs::PackManifest m;
  m.schema = "quorvane.pack/1";
  m.id = "bench-pack";
  m.name = "Bench pack";
  m.version = "1.0.0";
  m.publisher.name = "Bench";
  auto& c = m.contents;
  // Even numbers differ from a seeded "Qualification i" in letter case alone; odd ones match no
  // seeded name. That makes 30 of each.
  for (int i = 0; i < 60; ++i)
    c.qualifications.push_back({numbered(i % 2 == 0 ? "QUALIFICATION" : "Pack qualification", i), "Flight", ""});
  // Each pass adds six objects: the operation, two units, a room template, a requirement and a
  // logistics requirement. With 60 qualifications, 60 documents, 30 tracks and 10 rules, 40 passes
  // bring the total to 400.
  for (int i = 0; i < 40; ++i) {
    packs::PackOperation op;
    // The numbers run from 0 to 273, below the 500 seeded, so each name equals that of a stored
    // operation.
    op.name = numbered("Operation", i * 7);
    op.units = {{"Lead", "command", "", ""}, {"Blue", "wing", "Lead", ""}};
    op.room_templates = {{"Net", "fleet", "voice", "all", "Blue", "staging", "keep", "", ""}};
    op.requirements = {{"Blue", "member", "", numbered("qualification", i * 3), 2}};
    op.logistics_requirements = {{"Fuel", "fuel", 20.5, "high", ""}};
    c.operations.push_back(std::move(op));
  }
  for (int i = 0; i < 60; ++i)
    c.knowledge.push_back({numbered("document", i * 11), "sop", "summary", std::string(body_bytes, 'b'),
                           {"flight"}, false, "org"});
  for (int i = 0; i < 30; ++i) {
    packs::PackTrack t;
    t.name = numbered("track", i * 5);
    t.awards = numbered("qualification", i);
    // The first prerequisite is one of the pack's own qualifications; the second matches, but for
    // case, the last one seeded in the store.
    t.prerequisites = {numbered("Pack qualification", 1), numbered("qualification", 999)};
    t.steps = {training::TrackStep{"", "Step", "checklist", "", false}};
    c.tracks.push_back(std::move(t));
  }
  for (int i = 0; i < 10; ++i) c.automation.push_back({numbered("Rule", i), "", notify_definition()});
  return m;
}

}  // namespace

int main() {
  support::TempDir dir{"qv-packs-bench"};
  auto ops = must(operations::OpsStore::open(dir / "operations.db"), "operations.db");
  auto preflight = must(preflight::PreflightStore::open(dir / "preflight.db"), "preflight.db");
  auto knowledge = must(knowledge::KnowledgeStore::open(dir / "knowledge.db"), "knowledge.db");
  auto training = must(training::TrainingStore::open(dir / "training.db"), "training.db");
  auto automation = must(automation::AutomationStore::open(dir / "automation.db"), "automation.db");

  const auto seeding = Clock::now();
  for (int i = 0; i < 1000; ++i)
    must(ops->upsert_qualification("", numbered("Qualification", i), "Flight", "", kLead, kNow), "qualification");
  for (int i = 0; i < 500; ++i) {
    operations::OperationCreateParams p;
    p.name = numbered("Operation", i);
    must(ops->create_operation(p, kLead, kNow), "operation");
  }
  const knowledge::KnowledgeViewer viewer{kLead, true, true};
  for (int i = 0; i < 1000; ++i) {
    knowledge::KnowledgeDocInput in;
    in.title = numbered("Document", i);
    in.kind = "sop";
    in.body = "body";
    in.visibility = "org";
    must(knowledge->upsert_doc(in, viewer, kNow), "document");
  }
  // Taken after the qualifications and operations are written, then reused for all 300 tracks, as
  // the loop writes to the training store alone.
  const auto snapshot = must(ops->snapshot(), "snapshot");
  for (int i = 0; i < 300; ++i) {
    training::TrackParams p;
    p.name = numbered("Track", i);
    p.steps = {training::TrackStep{"", "Step", "checklist", "", false}};
    must(training::set_track(*training, p, snapshot, kLead, kNow), "track");
  }
  std::printf("seeded 1000 qualifications, 500 operations, 1000 documents, 300 tracks in %.0f ms\n",
              ms_since(seeding));

  // The largest padding that keeps the text within the cap.
  std::size_t body = 8192;
  std::string text = packs::write_manifest_json(bench_manifest(body));
  // Each step takes 64 bytes off 60 bodies, so the text shrinks by 3,840 bytes a pass and ends
  // less than that below the cap if the first text was too long.
  while (text.size() > packs::kMaxManifestBytes) {
    body -= 64;
    text = packs::write_manifest_json(bench_manifest(body));
  }
  // Planning uses the manifest that validation returns from the text, not the struct built above.
  const auto manifest = must(packs::validate_manifest(text), "validation");
  // These are plain pointers, so the store handles above must stay alive through the runs.
  const packs::PackStores stores{ops.get(), preflight.get(), knowledge.get(), training.get(), &automation};
  const packs::MemberContext lead{kLead, true, true};

  constexpr int kRuns = 20;
  std::vector<double> runs;
  std::size_t objects = 0, conflicts = 0, errors = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    const auto plan = must(packs::plan_install(manifest, stores, {}, lead), "plan");
    runs.push_back(ms_since(start));
    // Inputs are the same in each run, so the counts are overwritten and those of the last run are
    // printed.
    objects = plan.objects;
    conflicts = plan.conflicts.size();
    errors = plan.errors.size();
  }
  std::ranges::sort(runs);
  std::printf("manifest: %zu bytes, %zu objects; plan: %zu conflicts, %zu errors\n", text.size(), objects, conflicts,
              errors);
  // Relies on the sort above: of 20 runs, index 10 is the upper of the two middle values and the
  // last is the slowest.
  std::printf("plan_install: median %.2f ms, worst %.2f ms over %d runs\n", runs[runs.size() / 2], runs.back(),
              kRuns);
  return 0;
}
