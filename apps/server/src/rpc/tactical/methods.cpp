/*
 * Ties each method name to its parameter record, that record's keys and its 400 text, in one
 * constant table built at compile time and searched by binary search. A request passes through
 * twice: once to find the row by method name, and once to find a parameter through that row's
 * keys, by name in an object or by position in an array. Both JSON types share the same templates
 * behind thin overloads. The table is the only state and never changes, so calls may come in any
 * order and from any thread.
 */
#include "rpc/tactical/methods.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "castrel/registry.hpp"

namespace tactical_rpc {

namespace {

// Name and keys are taken from the schema of R, so a row follows the record when its fields
// change. What the compiler does not check is that R is the record the handler reads: undo, for
// instance, has TacBoardParams here and must name the same type in its handler.
template <class R>
constexpr MethodParams entry(std::string_view method, std::string_view invalid) {
  // The fields are views and copy no text, so method and invalid must outlive the table; string
  // literals do.
  return {method, wire::Schema<R>::name, wire::keys_of<R>(), invalid};
}

// The array's size is deduced from the rows. A new row goes in at its place in byte order, where a
// shorter name comes before a longer one that starts with it: createWing, then createWingStroke,
// with createZone after both.
constexpr std::array kMethods{
    entry<castrel::OperationParams>("castrel.addOperation", "invalid castrel.addOperation params"),
    entry<castrel::SquadronParams>("castrel.addSquadron", "invalid castrel.addSquadron params"),
    entry<TacAdminAuditParams>("castrel.tactical.adminAudit", "invalid tactical adminAudit params"),
    entry<TacAdvanceRouteParams>("castrel.tactical.advanceRoute", "invalid tactical advanceRoute params"),
    entry<TacFormationParams>("castrel.tactical.applyFormation", "invalid tactical applyFormation params"),
    entry<TacAssignObjectiveParams>("castrel.tactical.assignObjective", "invalid tactical assignObjective params"),
    entry<TacAssignWingParams>("castrel.tactical.assignUnitWing", "invalid tactical assignUnitWing params"),
    entry<TacAuditParams>("castrel.tactical.auditLog", "invalid tactical auditLog params"),
    entry<TacBroadcastParams>("castrel.tactical.broadcast", "invalid tactical broadcast params"),
    entry<TacCalloutParams>("castrel.tactical.callout", "invalid tactical callout params"),
    entry<TacCountdownBoardParams>("castrel.tactical.cancelCountdown", "invalid tactical cancelCountdown params"),
    entry<TacReadyCheckBoardParams>("castrel.tactical.cancelReadyCheck", "invalid tactical cancelReadyCheck params"),
    entry<TacAccountParams>("castrel.tactical.clearAssignment", "invalid tactical clearAssignment params"),
    entry<TacClearCountdownParams>("castrel.tactical.clearCountdown", "invalid tactical clearCountdown params"),
    entry<TacWorkingBoardParams>("castrel.tactical.clearPersonalStrokes",
                                 "invalid tactical clearPersonalStrokes params"),
    entry<TacBoardParams>("castrel.tactical.clearStrokes", "invalid tactical clearStrokes params"),
    entry<TacWorkingBoardParams>("castrel.tactical.clearWingStrokes", "invalid tactical clearWingStrokes params"),
    entry<TacCloneSnapshotParams>("castrel.tactical.cloneSnapshot", "invalid tactical cloneSnapshot params"),
    entry<TacReadyCheckBoardParams>("castrel.tactical.closeReadyCheck", "invalid tactical closeReadyCheck params"),
    entry<TacCreateAlertParams>("castrel.tactical.createAlert", "invalid tactical createAlert params"),
    entry<TacCreateBoardParams>("castrel.tactical.createBoard", "invalid castrel.tactical.createBoard params"),
    entry<TacCreateConnectionParams>("castrel.tactical.createConnection", "invalid tactical createConnection params"),
    entry<TacCreateCountdownParams>("castrel.tactical.createCountdown", "invalid tactical createCountdown params"),
    entry<TacCreateGraphicParams>("castrel.tactical.createGraphic", "invalid tactical createGraphic params"),
    entry<TacCreateIncidentParams>("castrel.tactical.createIncident", "invalid tactical createIncident params"),
    entry<TacCreateObjectiveParams>("castrel.tactical.createObjective", "invalid tactical createObjective params"),
    entry<TacCreateOrderParams>("castrel.tactical.createOrder", "invalid tactical createOrder params"),
    entry<TacWorkingCreateParams>("castrel.tactical.createPersonalStroke",
                                  "invalid tactical createPersonalStroke params"),
    entry<TacCreateRouteParams>("castrel.tactical.createRoute", "invalid tactical createRoute params"),
    entry<TacCreateStrokeParams>("castrel.tactical.createStroke", "invalid tactical createStroke params"),
    entry<TacCreateUnitParams>("castrel.tactical.createUnit", "invalid tactical createUnit params"),
    entry<TacCreateWingParams>("castrel.tactical.createWing", "invalid tactical createWing params"),
    entry<TacWorkingCreateParams>("castrel.tactical.createWingStroke", "invalid tactical createWingStroke params"),
    entry<TacCreateZoneParams>("castrel.tactical.createZone", "invalid tactical createZone params"),
    entry<TacBoardParams>("castrel.tactical.deleteBoard", "invalid tactical deleteBoard params"),
    entry<TacBoardParams>("castrel.tactical.getViewport", "invalid tactical getViewport params"),
    entry<TacHistoryParams>("castrel.tactical.history", "invalid tactical history params"),
    entry<TacBoardParams>("castrel.tactical.listGrants", "invalid tactical listGrants params"),
    entry<TacBoardParams>("castrel.tactical.listRoles", "invalid tactical listRoles params"),
    entry<TacBoardParams>("castrel.tactical.listSnapshots", "invalid tactical listSnapshots params"),
    entry<TacMoveParams>("castrel.tactical.moveNode", "invalid tactical moveNode params"),
    entry<TacBoardParams>("castrel.tactical.myAuthority", "invalid tactical myAuthority params"),
    entry<TacBoardParams>("castrel.tactical.myRole", "invalid tactical myRole params"),
    entry<TacCountdownBoardParams>("castrel.tactical.pauseCountdown", "invalid tactical pauseCountdown params"),
    entry<TacPingParams>("castrel.tactical.ping", "invalid tactical ping params"),
    entry<TacEntityParams>("castrel.tactical.promoteWorkingStroke", "invalid tactical promoteWorkingStroke params"),
    entry<TacBoardParams>("castrel.tactical.redo", "invalid tactical redo params"),
    entry<TacEntityParams>("castrel.tactical.removeAlert", "invalid tactical removeAlert params"),
    entry<TacEntityParams>("castrel.tactical.removeConnection", "invalid tactical removeConnection params"),
    entry<TacEntityParams>("castrel.tactical.removeEntity", "invalid tactical removeEntity params"),
    entry<TacSetGrantParams>("castrel.tactical.removeGrant", "invalid tactical removeGrant params"),
    entry<TacEntityParams>("castrel.tactical.removeGraphic", "invalid tactical removeGraphic params"),
    entry<TacEntityParams>("castrel.tactical.removeIncident", "invalid tactical removeIncident params"),
    entry<TacEntityParams>("castrel.tactical.removeObjective", "invalid tactical removeObjective params"),
    entry<TacEntityParams>("castrel.tactical.removeOrder", "invalid tactical removeOrder params"),
    entry<TacEntityParams>("castrel.tactical.removeRoute", "invalid tactical removeRoute params"),
    entry<TacEntityParams>("castrel.tactical.removeStroke", "invalid tactical removeStroke params"),
    entry<TacEntityParams>("castrel.tactical.removeWing", "invalid tactical removeWing params"),
    entry<TacWorkingRemoveParams>("castrel.tactical.removeWorkingStroke",
                                  "invalid tactical removeWorkingStroke params"),
    entry<TacEntityParams>("castrel.tactical.removeZone", "invalid tactical removeZone params"),
    entry<TacRenameBoardParams>("castrel.tactical.renameBoard", "invalid tactical renameBoard params"),
    entry<TacRespondReadyCheckParams>("castrel.tactical.respondReadyCheck",
                                      "invalid tactical respondReadyCheck params"),
    entry<TacRestoreSnapshotParams>("castrel.tactical.restoreSnapshot", "invalid tactical restoreSnapshot params"),
    entry<TacCountdownBoardParams>("castrel.tactical.resumeCountdown", "invalid tactical resumeCountdown params"),
    entry<TacBoardParams>("castrel.tactical.resync", "invalid tactical snapshot params"),
    entry<TacSaveSnapshotParams>("castrel.tactical.saveSnapshot", "invalid tactical saveSnapshot params"),
    entry<TacAnnotationArchiveParams>("castrel.tactical.setAnnotationArchive",
                                      "invalid tactical setAnnotationArchive params"),
    entry<TacSetAssignmentParams>("castrel.tactical.setAssignment", "invalid tactical setAssignment params"),
    entry<TacBoardStatusParams>("castrel.tactical.setBoardStatus", "invalid tactical setBoardStatus params"),
    entry<TacBriefingParams>("castrel.tactical.setBriefing", "invalid tactical setBriefing params"),
    entry<TacBriefingLockParams>("castrel.tactical.setBriefingLock", "invalid tactical setBriefingLock params"),
    entry<TacRouteCurrentParams>("castrel.tactical.setCurrentRouteWaypoint",
                                 "invalid tactical setCurrentRouteWaypoint params"),
    entry<TacSetEnforcementParams>("castrel.tactical.setEnforcement", "invalid tactical setEnforcement params"),
    entry<TacSetGrantParams>("castrel.tactical.setGrant", "invalid tactical setGrant params"),
    entry<TacSetPhaseParams>("castrel.tactical.setPhase", "invalid tactical setPhase params"),
    entry<TacSetRoleParams>("castrel.tactical.setRole", "invalid tactical setRole params"),
    entry<TacRouteStatusParams>("castrel.tactical.setRouteStatus", "invalid tactical setRouteStatus params"),
    entry<TacUnitRosterParams>("castrel.tactical.setUnitRoster", "invalid tactical setUnitRoster params"),
    entry<TacViewportParams>("castrel.tactical.setViewport", "invalid tactical setViewport params"),
    entry<TacBoardParams>("castrel.tactical.snapshot", "invalid tactical snapshot params"),
    entry<TacStartCountdownParams>("castrel.tactical.startCountdown", "invalid tactical startCountdown params"),
    entry<TacStartReadyCheckParams>("castrel.tactical.startReadyCheck", "invalid tactical startReadyCheck params"),
    entry<TacBoardParams>("castrel.tactical.treeLayout", "invalid tactical treeLayout params"),
    entry<TacBoardParams>("castrel.tactical.undo", "invalid tactical undo params"),
    entry<TacAlertStatusParams>("castrel.tactical.updateAlert", "invalid tactical updateAlert params"),
    entry<TacUpdateCountdownParams>("castrel.tactical.updateCountdown", "invalid tactical updateCountdown params"),
    entry<TacUpdateGraphicParams>("castrel.tactical.updateGraphic", "invalid tactical updateGraphic params"),
    entry<TacUpdateIncidentParams>("castrel.tactical.updateIncident", "invalid tactical updateIncident params"),
    entry<TacUpdateObjectiveParams>("castrel.tactical.updateObjective", "invalid tactical updateObjective params"),
    entry<TacUpdateOrderParams>("castrel.tactical.updateOrder", "invalid tactical updateOrder params"),
    entry<TacUpdateRouteParams>("castrel.tactical.updateRoute", "invalid tactical updateRoute params"),
    entry<TacUnitMetaParams>("castrel.tactical.updateUnitMeta", "invalid tactical updateUnitMeta params"),
    entry<TacUpdateZoneParams>("castrel.tactical.updateZone", "invalid tactical updateZone params"),
    entry<TacWorkingBoardParams>("castrel.tactical.workingStrokes", "invalid tactical workingStrokes params"),
};

// The lookup is a binary search and could miss a row that is out of order, so a misplaced row
// stops the build instead of failing at run time. Equal neighbours count as sorted: a name entered
// twice would pass here, and the lookup would return the first of the two.
static_assert(std::is_sorted(kMethods.begin(), kMethods.end(),
                             [](const MethodParams& a, const MethodParams& b) { return a.method < b.method; }),
              "the table is sorted by method name");

}  // namespace

// The span views the static table, so it stays valid for the life of the program and callers need
// not copy it.
std::span<const MethodParams> method_params() { return kMethods; }

// The pointer leads into the static table: callers may keep it and must not free it.
const MethodParams* find_method_params(std::string_view method) {
  // Finds the first row whose name is not less than the one asked for, which need not be a match.
  // "castrel.tactical.moveX" lands on the myAuthority row, and "castrel.zzz" lands past the last
  // row.
  const auto it = std::lower_bound(kMethods.begin(), kMethods.end(), method,
                                   [](const MethodParams& m, std::string_view name) { return m.method < name; });
  // The end test comes first because the end iterator must not be dereferenced; the name test then
  // rejects a mere neighbour, such as the myAuthority row in the example above.
  return it != kMethods.end() && it->method == method ? &*it : nullptr;
}

// Works for any name, so an error path can call it without checking first whether the method is
// known.
std::string_view invalid_params_message(std::string_view method) {
  const MethodParams* m = find_method_params(method);
  // A name without a row gets the general text. The explicit string_view gives both arms of the
  // conditional the same type, and both point to static text.
  return m ? m->invalid : std::string_view("invalid params");
}

namespace {

// A template because the two JSON types keep their objects in different containers: a sorted map
// in json, and a sequence in insertion order in ordered_json.
template <class Json>
const Json* last_member(const Json& params, std::string_view key) {
  // Asking for the object container of any other kind of value makes get_ref throw, so null,
  // arrays and plain values leave here.
  if (!params.is_object()) return nullptr;
  // A buffered object keeps a repeated key: the last one is the one a parsed
  // value would hold.
  const auto& members = params.template get_ref<const typename Json::object_t&>();
  // Walks backwards so that the last of several equal keys wins: in {"id":"a","id":"b"} the key
  // "id" gives "b". The library's own find on an ordered object would stop at the first, "a". The
  // cost grows with the number of members, not with its logarithm.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  // Only an absent key ends here; a member whose value is JSON null has been returned above as a
  // pointer to that null.
  return nullptr;
}

// Lets a caller ask for a parameter by name without knowing which form the client sent.
template <class Json>
const Json* named_param(const MethodParams& m, const Json& params, std::string_view key) {
  // In this form the row is not consulted, so a member that the record does not declare is found
  // as well.
  if (params.is_object()) return last_member(params, key);
  // What is neither object nor array, null params included, holds no named value.
  if (!params.is_array()) return nullptr;
  // An array carries no names, so the key's place among the record's keys stands in for it.
  const auto pos = std::find(m.keys.begin(), m.keys.end(), key);
  // A key the record does not have must stop here, or the index below would be computed from the
  // end of the keys.
  if (pos == m.keys.end()) return nullptr;
  // The difference of two iterators is signed; the cast makes it comparable with size().
  const auto i = static_cast<std::size_t>(pos - m.keys.begin());
  // A short array is allowed. For moveNode, "id" is key 1, so ["b1","u7",3,4] gives "u7", while
  // expectedRevision is key 4 of 4 elements and gives nullptr. Indexing a const array past its end
  // would be undefined. An element that is JSON null still gives a pointer, so callers must tell
  // null from absent themselves.
  return i < params.size() ? &params[i] : nullptr;
}

}  // namespace

// The pointer leads into params and copies nothing, so use it before params is changed, moved into
// a reader or destroyed.
const nlohmann::json* param_value(const MethodParams& m, const nlohmann::json& params, std::string_view key) {
  return named_param(m, params, key);
}
// The overload for buffered params, the type that can hold a repeated key; the same limit on the
// pointer's life applies.
const nlohmann::ordered_json* param_value(const MethodParams& m, const nlohmann::ordered_json& params,
                                          std::string_view key) {
  return named_param(m, params, key);
}

// Needs no table row, so it also serves a method without one; the price is that the array form
// gives nullptr here.
const nlohmann::json* object_member(const nlohmann::json& params, std::string_view key) {
  return last_member(params, key);
}
// Here the backward search matters: a plain json object holds a key once, while the buffered one
// may hold it several times.
const nlohmann::ordered_json* object_member(const nlohmann::ordered_json& params, std::string_view key) {
  return last_member(params, key);
}

}  // namespace tactical_rpc
