// The debrief history of one request: the operation, its journal window, the
// operation's part of the operations snapshot and the readiness runs, read in
// that order; and
// "debrief.timeline" over it.

#include "rpc/debrief/history.hpp"

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "wire/entry.hpp"

namespace schedule_rpc {

namespace history_load {

using Picture = std::shared_ptr<const operations::OpsSnapshot>;
using PictureSource = std::function<std::expected<Picture, rpc::RpcError>()>;

// The common body of both load_debrief_history overloads, which differ in where the picture comes
// from. The source is a callback so that the picture is read only after the operation was found
// and its journal folded in; a missing operation costs no picture read.
std::expected<LoadedHistory, rpc::RpcError> load(const operations::OpsStore& ops,
                                                 const preflight::PreflightStore* readiness,
                                                 std::string_view operation_id, std::string_view now,
                                                 const PictureSource& picture_source, EntriesHeld held) {
  auto found = ops.get_operation(operation_id);
  if (!found) return std::unexpected(ops_rpc::storage_failed_error());
  if (!*found) return std::unexpected(rpc::RpcError::make(404, "not found"));
  const auto window = debrief::history_window(**found, now);
  LoadedHistory loaded;
  loaded.tally = debrief::JournalTally((*found)->id);
  // Moves the operation into the builder, so the window and the tally's id have to be taken from
  // it first.
  debrief::HistoryBuilder builder(std::move(**found));
  // Each change is folded in as it is read: a long window is never held.
  auto truncated = ops.each_event_between(window.from, window.to, debrief::kHistoryEventLimit,
                                          [&](operations::OpsEvent&& event) {
                                            builder.take(event);
                                            loaded.tally.take(event);
                                          });
  // A journal that fails partway ends the request; what was folded in so far is dropped with the
  // builder, not shown as a shorter history.
  if (!truncated) return std::unexpected(ops_rpc::storage_failed_error());
  auto picture = picture_source();
  if (!picture) return std::unexpected(picture.error());
  std::vector<preflight::PreflightRunSummary> runs;
  if (readiness != nullptr) {
    // Unreadable runs leave the timeline without readiness entries.
    if (auto listed = readiness->list_runs(operation_id)) runs = std::move(*listed);
  }
  // Uses the builder up, and only borrows the picture, which is why the picture is moved into the
  // result further down and not before this call.
  auto built = std::move(builder).finish_in_blocks(*truncated, **picture, std::move(runs));
  loaded.history = std::move(built.history);
  // The entries end up in one place only: joined into history.entries, or left as blocks in
  // loaded.blocks for a caller that hands them on, as the export does.
  if (held == EntriesHeld::joined)
    loaded.history.entries = debrief::joined_entries(std::move(built.entries));
  else
    loaded.blocks = std::move(built.entries);
  // Kept with the history so that the caller's leadership can be judged by the very snapshot the
  // entries were built from, without a second read.
  loaded.picture = std::move(*picture);
  return loaded;
}

}  // namespace history_load

namespace {

// Reads the store on each call and wraps the result for sharing; nothing is cached here.
std::expected<std::shared_ptr<const operations::OpsSnapshot>, rpc::RpcError> operation_picture(
    const operations::OpsStore& ops, std::string_view operation_id) {
  auto picture = ops.operation_picture(operation_id);
  if (!picture) return std::unexpected(ops_rpc::storage_failed_error());
  return std::make_shared<const operations::OpsSnapshot>(std::move(*picture));
}

}  // namespace

std::expected<std::shared_ptr<const operations::OpsSnapshot>, rpc::RpcError> ops_picture(
    const FamilyCall& call, std::string_view operation_id) {
  return operation_picture(*call.state.ops, operation_id);
}

std::expected<LoadedHistory, rpc::RpcError> load_debrief_history(const FamilyCall& call,
                                                                std::string_view operation_id, EntriesHeld held) {
  // The readiness store is passed as a plain pointer because it may be null, which leaves the runs
  // empty. The callback may capture by reference, since load calls it before returning and does
  // not keep it.
  return history_load::load(*call.state.ops, call.state.preflight.get(), operation_id, call.now,
                            [&] { return ops_picture(call, operation_id); }, held);
}

std::expected<LoadedHistory, rpc::RpcError> load_debrief_history(
    const operations::OpsStore& ops, const preflight::PreflightStore* readiness, std::string_view operation_id,
    std::string_view now, std::shared_ptr<const operations::OpsSnapshot> picture, EntriesHeld held) {
  return history_load::load(ops, readiness, operation_id, now,
                            [&]() -> std::expected<history_load::Picture, rpc::RpcError> {
                              // A picture the caller already holds is used as it is; a null one
                              // makes this read the operation's picture from the store.
                              if (picture) return picture;
                              return operation_picture(ops, operation_id);
                            },
                            held);
}

// The empty account is turned away before the comparisons, so it cannot match an operation or unit
// whose commander or leader id is empty.
bool leads_operation(const FamilyCall& call, std::string_view operation_id, const operations::OpsSnapshot& picture) {
  if (call.may_manage) return true;
  if (call.user_id.empty()) return false;
  for (const auto& op : picture.operations)
    if (op.id == operation_id && op.commander_id == call.user_id) return true;
  // Leading a unit counts only within its own operation: the leader of a unit in operation A gets
  // false when asked about B.
  for (const auto& unit : picture.units)
    if (unit.operation_id == operation_id && unit.leader_id == call.user_id) return true;
  return false;
}

}  // namespace schedule_rpc

namespace debrief_rpc {

rpc::RpcResult timeline(std::string_view method, nlohmann::json&& params, const schedule_rpc::FamilyCall& call) {
  auto p = rpc::params_of<debrief::TimelineParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto loaded = schedule_rpc::load_debrief_history(call, p->operation_id);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& history = loaded->history;
  // The whole history is loaded for each request and the page is cut from it afterwards, so asking
  // for a smaller page does not shorten the journal read. The tally's events and the truncated
  // mark describe the loaded window, not the page.
  return wire::reply_with(
      debrief::timeline_page(history.operation.id, history.entries, *p, loaded->tally.events, history.truncated));
}

}  // namespace debrief_rpc
