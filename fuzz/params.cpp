// The params records the RPC methods read, in array and object form. An input
// is the record's name, a line break and the params text; the table below
// lists every record (add a line, and a seed or two in corpus/params/, for
// each new one). `QV_FUZZ_PARAMS_SEEDS=fuzz/corpus/params fuzz_params -runs=0
// <empty folder>` writes an object and an array seed, the default record, for
// every record that has none.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <castrel/registry.hpp>
#include <catalog/records.hpp>
#include <hubbus/records.hpp>
#include <nlohmann/json.hpp>
#include <presence/records.hpp>
#include <records/rpc.hpp>
#include <records/session.hpp>
#include <wire/entry.hpp>

#include "../libs/actions/src/schemas.hpp"  // the quick actions' params table is the library's own
#include "checks.hpp"
#include "rpc/catalog/catalog_params.hpp"
#include "rpc/chat/chat_records.hpp"
#include "rpc/ops/logistics_params.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/position/position_params.hpp"
#include "rpc/tactical/params.hpp"
#include "rpc/voice/call_records.hpp"

namespace {

// Whether an object anywhere in the value gives one key twice.
bool repeats_a_key(const nlohmann::ordered_json& v) {
  // An array has no keys of its own, but an object nested in it may repeat one.
  if (v.is_array()) {
    for (const auto& e : v)
      if (repeats_a_key(e)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  // One set for each object, so {"a":{"a":1}} has no repeat while {"a":1,"a":2} has one. The views
  // point at keys owned by v, which outlives the set.
  std::set<std::string_view> keys;
  // Walks the underlying container by reference. ordered_json keeps its members in a sequence of
  // pairs, so repeated keys that the buffered parser kept are still there to be seen.
  for (const auto& [key, value] : v.get_ref<const nlohmann::ordered_json::object_t&>())
    if (!keys.insert(key).second || repeats_a_key(value)) return true;
  return false;
}

// The method entry point (with its null rule and fixed error) and the plain
// value read agree; the entry point over the params' own text (the tactical
// methods') reads the same record, refusing besides only a key given twice;
// then the three reading paths and the written forms.
template <class R>
void check_params(std::string_view text) {
  // Text that is not JSON skips the entry point checks and goes straight to check_record at the
  // end, which tests the refusal itself.
  auto parsed = wire::parse_json(text);
  if (parsed) {
    // Each read is handed its own copy, so both start from the same value whatever a read does
    // with its argument.
    auto entry = wire::read_params<R>("fuzz.method", nlohmann::json(*parsed), wire::NullParams::refuse);
    auto plain = wire::read_value<R>(nlohmann::json(*parsed));
    // This has to come before the branch below: it guarantees that plain holds a record whenever
    // entry does, and the comparison of the two dereferences both.
    fuzz::expect(entry.has_value() == plain.has_value(), "the params entry point and the value read disagree");
    if (!entry) {
      // The refusal must carry the method name passed in and nothing about the field at fault, so
      // every misfit gives the same code and message.
      fuzz::expect(entry.error().code == 400 && entry.error().message == "invalid fuzz.method params",
                   "params refusal is not the fixed 400", entry.error().message);
    } else {
      // Records are compared by their written text, so R needs no equality operator.
      fuzz::expect(wire::write_text(*entry) == wire::write_text(*plain), "params entry point read another record");
    }
    if (auto buffered = wire::parse_buffered(text)) {
      // Has to be worked out before the next statement, which moves the buffered value away.
      const bool repeats = repeats_a_key(*buffered);
      auto from_text = wire::read_params_buffered<R>("fuzz.method", std::move(*buffered), wire::NullParams::refuse);
      if (from_text) {
        // Also guards the comparison below, which dereferences entry.
        fuzz::expect(entry.has_value(), "params read from their text accepted what the parsed read refused");
        fuzz::expect(wire::write_text(*from_text) == wire::write_text(*entry),
                     "params read from their text differ from the parsed read");
      } else {
        fuzz::expect(from_text.error().code == 400 && from_text.error().message == "invalid fuzz.method params",
                     "params refusal is not the fixed 400", from_text.error().message);
        // A refusal here is allowed in two cases: a key was repeated, or the parsed read refused
        // as well. For {"a":1,"a":2} repeats is true, so the check passes even if the parsed read,
        // which keeps the last value, took it. With no repeat, entry must have been refused too.
        fuzz::expect(repeats || !entry, "params read from their text refused what the parsed read took", text);
      }
    }
  }
  // Runs for every input, including text that did not parse, and starts again from the text
  // because the values above were made only for the entry points.
  fuzz::check_record<R>(text);
}

// An object seed and an array seed: the default record written in either form.
template <class R>
std::string seed_text(bool array) {
  // Each record of the table must therefore be default constructible, and its default must be
  // writable.
  const std::string object = wire::write_text(R{});
  if (!array) return object;
  auto fields = wire::parse_buffered(object).value();
  nlohmann::ordered_json elements = nlohmann::ordered_json::array();
  // Goes by the declared order of the fields and not by the order in the written object, since
  // element i of the array form is field i.
  for (const std::string_view key : fuzz::field_keys<R>()) {
    const auto it = fields.find(std::string(key));
    // A field the writer left out becomes null, so that later fields keep their places: with
    // fields a, b and c and no b written, the seed is [a, null, c]. Unlike expect_round_trip,
    // which gives up at such a gap, this always yields an array. The seed need not be accepted by
    // the reader, as a consistent refusal passes check_params too.
    elements.push_back(it == fields.end() ? nlohmann::ordered_json() : *it);
  }
  return wire::to_text(elements);
}

// One row of the table. Plain function pointers hide the record type, so that rows for different
// records fit in one array and can be picked by name at run time.
struct ParamsRecord {
  std::string_view name;
  // Gets the params text alone, with the name line already cut off.
  void (*check)(std::string_view text);
  // Gives the params text without the name line; true asks for the array form, false for the
  // object form.
  std::string (*seed)(bool array);
};

// Builds the row for R. Taking the two addresses instantiates check_params and seed_text for R, so
// a record without a usable schema fails to compile here instead of being left untested.
template <class R>
constexpr ParamsRecord params_record() {
  // The name comes from the schema, so renaming a record there also changes the first line its
  // seeds need: files under the old name are no longer matched to it.
  return {wire::Schema<R>::name, &check_params<R>, &seed_text<R>};
}

// Rows are found by name, so their order has no effect on which record an input reaches. Names
// must be unique across all the namespaces, which LLVMFuzzerInitialize checks at start. Removing a
// row makes every corpus file that begins with its name get rejected.
constexpr ParamsRecord kParamsRecords[] = {
    // chat, calls, typing
    params_record<rpc::ChannelCreateParams>(),
    params_record<rpc::ChannelPatchParams>(),
    params_record<rpc::IdParam>(),
    params_record<rpc::CategoryCreateParams>(),
    params_record<rpc::CategoryUpdateParams>(),
    params_record<rpc::ChannelIdParams>(),
    params_record<rpc::MessageListParams>(),
    params_record<rpc::MessageSendParams>(),
    params_record<rpc::MessageEditParams>(),
    params_record<rpc::MessageIdParams>(),
    params_record<rpc::MessageReactParams>(),
    params_record<rpc::MessageSearchParams>(),
    params_record<rpc::CallMuteParams>(),
    params_record<rpc::CallScreenParams>(),
    params_record<records::TypingUpdate>(),
    // presence
    params_record<presence::PresenceUpdate>(),
    params_record<presence::CustomStatusParams>(),
    params_record<presence::ActivityParams>(),
    // hub queries and castrel lists
    params_record<records::UserResolveParams>(),
    params_record<hubbus::HubHistoryParams>(),
    params_record<castrel::SquadronParams>(),
    params_record<castrel::OperationParams>(),
    // tactical boards: boards, snapshots, history, authority
    params_record<tactical_rpc::TacCreateBoardParams>(),
    params_record<tactical_rpc::TacBoardParams>(),
    params_record<tactical_rpc::TacRenameBoardParams>(),
    params_record<tactical_rpc::TacSaveSnapshotParams>(),
    params_record<tactical_rpc::TacRestoreSnapshotParams>(),
    params_record<tactical_rpc::TacCloneSnapshotParams>(),
    params_record<tactical_rpc::TacBoardStatusParams>(),
    params_record<tactical_rpc::TacSetPhaseParams>(),
    params_record<tactical_rpc::TacBriefingParams>(),
    params_record<tactical_rpc::TacBriefingLockParams>(),
    params_record<tactical_rpc::TacAnnotationArchiveParams>(),
    params_record<tactical_rpc::TacHistoryParams>(),
    params_record<tactical_rpc::TacAuditParams>(),
    params_record<tactical_rpc::TacAdminAuditParams>(),
    params_record<tactical_rpc::TacViewportParams>(),
    params_record<tactical_rpc::TacSetEnforcementParams>(),
    params_record<tactical_rpc::TacAccountParams>(),
    params_record<tactical_rpc::TacSetRoleParams>(),
    params_record<tactical_rpc::TacSetGrantParams>(),
    params_record<tactical_rpc::TacSetAssignmentParams>(),
    // tactical boards: units, wings, links, objectives, incidents, live signals
    params_record<tactical_rpc::TacEntityParams>(),
    params_record<tactical_rpc::TacCreateUnitParams>(),
    params_record<tactical_rpc::TacMoveParams>(),
    params_record<tactical_rpc::TacUnitMetaParams>(),
    params_record<tactical_rpc::TacUnitRosterParams>(),
    params_record<tactical_rpc::TacFormationParams>(),
    params_record<tactical_rpc::TacCreateWingParams>(),
    params_record<tactical_rpc::TacAssignWingParams>(),
    params_record<tactical_rpc::TacCreateConnectionParams>(),
    params_record<tactical_rpc::TacCreateObjectiveParams>(),
    params_record<tactical_rpc::TacUpdateObjectiveParams>(),
    params_record<tactical_rpc::TacAssignObjectiveParams>(),
    params_record<tactical_rpc::TacCreateIncidentParams>(),
    params_record<tactical_rpc::TacUpdateIncidentParams>(),
    params_record<tactical_rpc::TacCalloutParams>(),
    params_record<tactical_rpc::TacPingParams>(),
    params_record<tactical_rpc::TacBroadcastParams>(),
    // tactical boards: zones, routes, orders, alerts, annotations
    params_record<tactical_rpc::TacCreateZoneParams>(),
    params_record<tactical_rpc::TacUpdateZoneParams>(),
    params_record<tactical_rpc::TacCreateRouteParams>(),
    params_record<tactical_rpc::TacUpdateRouteParams>(),
    params_record<tactical_rpc::TacAdvanceRouteParams>(),
    params_record<tactical_rpc::TacRouteStatusParams>(),
    params_record<tactical_rpc::TacRouteCurrentParams>(),
    params_record<tactical_rpc::TacCreateOrderParams>(),
    params_record<tactical_rpc::TacUpdateOrderParams>(),
    params_record<tactical_rpc::TacCreateAlertParams>(),
    params_record<tactical_rpc::TacAlertStatusParams>(),
    params_record<tactical_rpc::TacCreateStrokeParams>(),
    params_record<tactical_rpc::TacCreateGraphicParams>(),
    params_record<tactical_rpc::TacUpdateGraphicParams>(),
    params_record<tactical_rpc::TacWorkingBoardParams>(),
    params_record<tactical_rpc::TacWorkingCreateParams>(),
    params_record<tactical_rpc::TacWorkingRemoveParams>(),
    // tactical boards: countdowns and ready checks
    params_record<tactical_rpc::TacCountdownBoardParams>(),
    params_record<tactical_rpc::TacStartCountdownParams>(),
    params_record<tactical_rpc::TacCreateCountdownParams>(),
    params_record<tactical_rpc::TacUpdateCountdownParams>(),
    params_record<tactical_rpc::TacClearCountdownParams>(),
    params_record<tactical_rpc::TacReadyCheckBoardParams>(),
    params_record<tactical_rpc::TacStartReadyCheckParams>(),
    params_record<tactical_rpc::TacRespondReadyCheckParams>(),
    // operations, units, participation, missions, profiles
    params_record<ops_params::IdParams>(),
    params_record<ops_params::OperationIdParams>(),
    params_record<ops_params::IdStatusParams>(),
    params_record<ops_params::HistoryParams>(),
    params_record<ops_params::OperationCreateParams>(),
    params_record<ops_params::OperationUpdateParams>(),
    params_record<ops_params::UnitCreateParams>(),
    params_record<ops_params::UnitUpdateParams>(),
    params_record<ops_params::ParticipationSetParams>(),
    params_record<ops_params::ParticipationRemoveParams>(),
    params_record<ops_params::MissionCreateParams>(),
    params_record<ops_params::MissionUpdateParams>(),
    params_record<ops_params::MissionProgressParams>(),
    params_record<ops_params::MissionMemberParams>(),
    params_record<ops_params::MissionHistoryParams>(),
    params_record<ops_params::ProfileGetParams>(),
    params_record<ops_params::ProfileSetParams>(),
    // assets, qualifications, orders, requests, comms
    params_record<ops_params::AssetDefinitionParams>(),
    params_record<ops_params::HangarListParams>(),
    params_record<ops_params::HangarUpsertParams>(),
    params_record<ops_params::EventAssetCommitParams>(),
    params_record<ops_params::EventAssetUpdateParams>(),
    params_record<ops_params::QualificationParams>(),
    params_record<ops_params::QualificationGrantParams>(),
    params_record<ops_params::OrderIssueParams>(),
    params_record<ops_params::OrderReceiptParams>(),
    params_record<ops_params::RequestCreateParams>(),
    params_record<ops_params::RequestStatusParams>(),
    params_record<ops_params::CommsMembersParams>(),
    params_record<ops_params::RoomTemplateParams>(),
    // logistics
    params_record<operations::ItemParams>(),
    params_record<operations::LocationParams>(),
    params_record<ops_params::AdjustParams>(),
    params_record<ops_params::LedgerParams>(),
    params_record<ops_params::LimitParams>(),
    params_record<operations::RequirementParams>(),
    params_record<operations::LogRequestParams>(),
    params_record<operations::DecideParams>(),
    params_record<operations::ReserveParams>(),
    params_record<operations::TransferCreateParams>(),
    params_record<operations::TransferUpdateParams>(),
    params_record<ops_params::TransferStatusParams>(),
    params_record<operations::DeliveredLine>(),
    // quick actions
    params_record<actions::AvailableParams>(),
    // catalogue
    params_record<catalog_rpc::ScopeParams>(),
    params_record<catalog_rpc::ImportParams>(),
    params_record<catalog_rpc::ResolveParams>(),
    params_record<catalog_rpc::EntityScopeParams>(),
    params_record<catalog_rpc::PatchParams>(),
    params_record<catalog_rpc::OverrideParams>(),
    params_record<catalog_rpc::SyncParams>(),
    params_record<catalog_rpc::AutoRefreshParams>(),
    params_record<catalog::CatalogSearchQuery>(),
    params_record<catalog::CatalogPricesQuery>(),
    // position sharing
    params_record<catalog_rpc::ShareSetParams>(),
    params_record<catalog_rpc::ReportParams>(),
    params_record<catalog_rpc::ListParams>(),
};

// With QV_FUZZ_PARAMS_SEEDS naming a folder: an object and an array seed for
// every record that has no seed file there yet.
void write_missing_seeds(const std::filesystem::path& folder) {
  for (const auto& r : kParamsRecords) {
    // The two forms are looked up separately, so a record that has only its object seed still gets
    // the array one.
    for (const bool array : {false, true}) {
      // The record name serves as the file name, so a seed saved under another name does not count
      // as present and a default one is added beside it.
      const auto file = folder / (std::string(r.name) + (array ? "-array.json" : "-object.json"));
      // An existing file is left as it is, which keeps seeds edited by hand and makes repeated
      // runs harmless.
      if (std::filesystem::exists(file)) continue;
      // Writes the layout that LLVMFuzzerTestOneInput splits again: name, line break, params text.
      // The temporary stream is flushed and closed at the end of the statement.
      std::ofstream(file) << r.name << '\n' << r.seed(array);
    }
  }
}

}  // namespace

// libFuzzer calls this once before it runs any input, so a faulty table stops the run at the start
// and new seeds are on disk before fuzzing begins.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::set<std::string_view> names;
  for (const auto& r : kParamsRecords) {
    // The lookup stops at the first match, so a second row with the same name would never be
    // reached, and its seeds would share file names with the first.
    if (!names.insert(r.name).second) {
      // The precision limits the output to the view's length, since a string_view need not end in
      // a null character.
      std::fprintf(stderr, "two params records are named %.*s\n", static_cast<int>(r.name.size()), r.name.data());
      std::abort();
    }
  }
  // getenv gives null when the variable is not set, and then nothing is written. Either way the
  // run goes on to its inputs.
  if (const char* folder = std::getenv("QV_FUZZ_PARAMS_SEEDS")) write_missing_seeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  // Only the first line break separates: in "X\n[1,\n2]" the name is "X" and the params text is
  // "[1,\n2]", with its own break kept, so error lines are counted from the params text.
  const auto line = input.find('\n');
  // Returning -1 tells libFuzzer to keep the input out of the corpus, which steers it towards
  // inputs that name a record.
  if (line == std::string_view::npos) return -1;
  const auto name = input.substr(0, line);
  // A linear search by exact name: a changed letter case or a carriage return before the line
  // break means no match.
  for (const auto& r : kParamsRecords) {
    if (r.name == name) {
      // When the line break is the last byte, substr starts at the end and gives an empty text,
      // which is a valid input for the check.
      r.check(input.substr(line + 1));
      return 0;
    }
  }
  return -1;  // not a record of the table: not worth keeping
}
