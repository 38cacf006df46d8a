// The start runs: once an operation goes live, its readiness as it stood then
// is recorded with the trigger "start", once per operation.

#include <algorithm>
#include <exception>
#include <expected>
#include <optional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "live/hub.hpp"
#include "operations/ops_op.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "records/session.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "rpc/preflight/preflight_rpc.hpp"
#include "schedule/events.hpp"
#include "schedule/staffing.hpp"
#include "schedule/store.hpp"

namespace ops_rpc {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace start_runs_detail {

void log_line(const std::string& line) { std::cerr << line + "\n" << std::flush; }

// The error's message as Some("…"), quotes and backslashes escaped.
std::string some_quoted(std::string_view message) {
  std::string out = "Some(\"";
  for (const char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// The operation a change made live, if it did.
const std::string* went_live(const operations::OpsEvent& event) {
  const auto* lifecycle = std::get_if<operations::ops_op::Lifecycle>(&event.op);
  if (lifecycle && lifecycle->entry.kind == "status" && lifecycle->entry.to_status == "live")
    return &lifecycle->entry.operation_id;
  return nullptr;
}

// What one tick looks at: the operations to consider, and the picture that
// was read to find them, if one was.
struct Candidates {
  std::vector<std::string> ids;
  OpsPicture picture;
};

std::expected<OpsPicture, operations::OpsError> load_picture(const server::AppState& state,
                                                             const StartRunSeams& seams) {
  return seams.ops_picture ? seams.ops_picture() : current_ops_picture(state);
}

// Follows the journal from the cursor; falls back to every live operation
// when there is no cursor or the ring no longer reaches back to it. None:
// nothing to do this tick.
std::optional<Candidates> candidates(const server::AppState& state, const StartRunSeams& seams) {
  preflight::PreflightStore& store = *state.preflight;
  const auto cursor = store.start_cursor();
  if (cursor) {
    if (auto recent = state.ops->recent_events_since(*cursor)) {
      Candidates found;
      for (const auto& event : *recent) {
        if (const std::string* id = went_live(event)) found.ids.push_back(*id);
        store.set_start_cursor(event.seq);
      }
      return found;
    }
    // The ring is empty after a start until the first write: with the journal
    // still where the cursor stands nothing can have gone live, and the whole
    // picture is not read again every second.
    if (auto head = state.ops->journal_head(); head && *head == *cursor) return std::nullopt;
  }
  auto picture = load_picture(state, seams);
  if (!picture) return std::nullopt;
  store.set_start_cursor((*picture)->seq);
  Candidates found;
  for (const auto& op : (*picture)->operations)
    if (op.status == "live") found.ids.push_back(op.id);
  found.picture = std::move(*picture);
  return found;
}

void fire_no_go(const server::AppState& state, const preflight::PreflightResult& run, std::string_view now) {
  automation::AutomationTrigger trigger;
  trigger.kind = "preflightNoGo";
  trigger.key = "preflightNoGo:" + run.operation_id + ":" + std::to_string(run.version);
  trigger.at = std::string(now);
  trigger.operation_id = run.operation_id;
  trigger.subject_id = run.operation_id;
  // What still blocks: overridden blockers do not count.
  const std::uint64_t open = run.blockers > run.overridden ? run.blockers - run.overridden : 0;
  trigger.facts = {{"blockers", std::to_string(open)}, {"verdict", run.verdict}};
  packs_rpc::fire_automation_trigger(state, trigger, now);
}

// One operation without a start run: evaluated as its commander sees the
// schedule, recorded, announced, and a no-go handed to the automation rules.
void start_run(const server::AppState& state, const operations::OpsSnapshot& picture,
               const std::vector<preflight::MemberSummary>& directory, const std::string& operation_id,
               std::string_view now) {
  std::string viewer;
  for (const auto& op : picture.operations)
    if (op.id == operation_id) viewer = op.commander_id;
  auto schedule = state.schedule->snapshot_linked(viewer, now, schedule::operations_in_play(picture, {operation_id}));
  if (!schedule) {
    log_line("[preflight] start run failed for " + operation_id + ": " + some_quoted("schedule storage failed"));
    return;
  }
  auto result = compute_preflight(state, picture, *schedule, directory, operation_id, "start", "", std::nullopt, now);
  if (!result) {
    log_line("[preflight] start run failed for " + operation_id + ": " + some_quoted(result.error().message));
    return;
  }
  auto recorded = state.preflight->record_run(std::move(*result));
  if (!recorded) {
    log_line("[preflight] start run store failed for " + operation_id + ": " + recorded.error().text());
    return;
  }
  if (state.hub) state.hub->broadcast(preflight_changed_frame(operation_id));
  if (recorded->verdict == "noGo") fire_no_go(state, *recorded, now);
}

}  // namespace start_runs_detail

void run_preflight_start_runs(const server::AppState& state, std::string_view now, const StartRunSeams& seams) {
  using namespace start_runs_detail;
  if (!state.preflight || !state.ops || !state.schedule || !state.auth) return;
  auto found = candidates(state, seams);
  if (!found || found->ids.empty()) return;
  std::ranges::sort(found->ids);
  const auto [first, last] = std::ranges::unique(found->ids);
  found->ids.erase(first, last);

  // One picture and one directory serve every operation of the tick, read
  // only once one needs its start run.
  OpsPicture picture = std::move(found->picture);
  std::optional<std::vector<preflight::MemberSummary>> directory;
  for (const auto& id : found->ids) {
    try {
      auto has = state.preflight->has_start_run(id);
      if (!has || *has) continue;
      if (!picture) {
        auto loaded = load_picture(state, seams);
        if (!loaded) {
          log_line("[preflight] start run failed for " + id + ": " + some_quoted("operations storage failed"));
          continue;
        }
        picture = std::move(*loaded);
      }
      if (!directory) directory = list_member_directory(*state.auth);
      start_run(state, *picture, *directory, id, now);
    } catch (const std::exception& e) {
      log_line("[preflight] start run failed for " + id + ": " + some_quoted(e.what()));
    }
  }
}

}  // namespace ops_rpc
