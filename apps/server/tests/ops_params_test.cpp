// The parameter records of the "ops." methods in both forms: what reads,
// what fails, and the values the readers give.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <wire/parse.hpp>

#include "rpc/core/params_of.hpp"
#include "rpc/ops/ops_params.hpp"

namespace {

using namespace ops_params;

nlohmann::json json_of(std::string_view text) { return wire::parse_json(text).value(); }

// A failed read is recorded with its text and gives a default R, so the caller's later checks
// still run instead of dereferencing an error. R must therefore be default constructible.
template <class R>
R read_ok(std::string_view text) {
  auto r = rpc::params_of<R>("ops.x", json_of(text));
  EXPECT_TRUE(r) << text;
  return r ? *r : R{};
}

// The method name is the same for each record because it only shows up in the error message; that
// lets run() compare every refusal with one fixed string.
template <class R>
std::string outcome(std::string_view text) {
  auto r = rpc::params_of<R>("ops.operation.create", json_of(text));
  return r ? "ok" : r.error().message;
}

// The std::function hides the record type behind outcome<R>, so one table can mix rows for
// different records.
struct Case {
  std::function<std::string(std::string_view)> read;
  std::string text;
  bool reads;
};

// A refusal has to carry the exact message, so a row that fails for some other reason, with other
// text, does not pass as a refusal.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = c.read(c.text);
    if (c.reads)
      EXPECT_EQ(got, "ok") << c.text;
    else
      EXPECT_EQ(got, "invalid ops.operation.create params") << c.text;
  }
}

// In the array form values go by position: a shorter array leaves the remaining fields at their
// defaults, and one with too many elements is refused. In the object form unknown keys are skipped
// and names match by exact case, so "ID":5 does no harm beside a proper "id".
TEST(OpsParams, OperationAndUnitRecords) {
  // Null reads only where the field may be absent: the name of an update takes it, the name of a
  // create does not. Integer fields refuse any number written with a fraction, even 2.0 or 25.0,
  // and history's counts also refuse negatives, while a unit's position takes -3.
  run({
      {outcome<IdParams>, "[]", true},
      {outcome<IdParams>, "[null]", false},
      {outcome<IdParams>, R"(["a","b"])", false},
      {outcome<IdParams>, R"({"ID":5,"id":"x"})", true},
      {outcome<IdParams>, "5", false},
      {outcome<IdParams>, "null", false},
      {outcome<OperationCreateParams>, "[]", true},
      {outcome<OperationCreateParams>, R"(["a","b","c","d","e","f","g","h","i"])", false},
      {outcome<OperationCreateParams>, R"([null])", false},
      {outcome<OperationCreateParams>, R"({"name":null})", false},
      {outcome<OperationCreateParams>, R"({"name":"Op","unknown":[1,2]})", true},
      {outcome<OperationUpdateParams>, R"(["op"])", true},
      {outcome<OperationUpdateParams>, R"({"id":"op","name":null})", true},
      {outcome<OperationUpdateParams>, R"({"id":null})", false},
      {outcome<UnitCreateParams>, R"(["op","n","k","","",5])", true},
      {outcome<UnitCreateParams>, R"(["op","n","k","","",0,"",2.5])", false},
      {outcome<UnitCreateParams>, R"({"position":2.0})", false},
      {outcome<UnitCreateParams>, R"({"position":-3})", true},
      {outcome<UnitUpdateParams>, R"(["u",null,null,null,null,null,null,null])", true},
      {outcome<RoomTemplateParams>, R"(["","op","n","","","","",null])", false},
      {outcome<RoomTemplateParams>, R"(["","op","n","","","",""])", true},
      {outcome<RoomTemplateParams>, R"({"memberIds":["a",1]})", false},
      {outcome<HistoryParams>, "[]", true},
      {outcome<HistoryParams>, "{}", true},
      {outcome<HistoryParams>, "[-1]", false},
      {outcome<HistoryParams>, "[0,-1]", false},
      {outcome<HistoryParams>, "[1,2,3]", false},
      {outcome<HistoryParams>, R"({"after":null})", false},
      {outcome<HistoryParams>, R"({"limit":25.0})", false},
      {outcome<HistoryParams>, R"({"after":"5"})", false},
      {outcome<IdStatusParams>, R"(["op","live"])", true},
      {outcome<OperationIdParams>, R"({"operationId":7})", false},
  });

  // The null in second place leaves name unset and still uses up its position, so "k" lands in
  // kind. autoJoin lies past the end of the array and stays unset too.
  const auto update = read_ok<OperationUpdateParams>(R"(["op",null,"k"])");
  EXPECT_EQ(update.id, "op");
  EXPECT_FALSE(update.name);
  EXPECT_EQ(update.kind, "k");
  EXPECT_FALSE(update.autoJoin);
  EXPECT_FALSE(read_ok<OperationUpdateParams>(R"({"id":"op","name":null})").name);
  // The JSON key is autoJoin although the member is auto_join. "Name" differs from "name" by case
  // and is skipped as an unknown key.
  EXPECT_EQ(read_ok<OperationCreateParams>(R"({"name":"Op","Name":"x","autoJoin":"off"})").auto_join, "off");

  // A floating-point field accepts a whole number, so 5 becomes 5.0; the reverse, a fraction for
  // an integer field, is refused in the table above.
  const auto unit = read_ok<UnitCreateParams>(R"({"supportRadius":5,"position":-3})");
  EXPECT_EQ(unit.support_radius, 5.0);
  EXPECT_EQ(unit.position, -3);
  // The seven strings end before memberIds and position, which keep their defaults: an empty list
  // and 0.
  const auto room = read_ok<RoomTemplateParams>(R"(["","op","n","","","",""])");
  EXPECT_TRUE(room.memberIds.empty());
  EXPECT_EQ(room.position, 0);
  // This is the largest unsigned 64-bit value. Reading it through a signed integer or a double
  // would change it, so it shows that the cursor stays unsigned all the way.
  EXPECT_EQ(read_ok<HistoryParams>(R"({"after":18446744073709551615})").after, 18446744073709551615ull);
}

// Reading checks types and not meaning: teamSlots of -1 reads, while 1.5 and a checkedIn of "yes"
// are refused.
TEST(OpsParams, ParticipationMissionAssetAndProfileRecords) {
  // Some rows sit on either side of a record's length: nine elements read as an asset definition
  // and ten do not; fourteen nulls read as a profile and fifteen do not.
  run({
      {outcome<ParticipationSetParams>, R"({"operationId":"op","checkedIn":"yes"})", false},
      {outcome<ParticipationSetParams>, R"({"operationId":"op","rsvp":null,"fuelPct":50})", true},
      {outcome<ParticipationSetParams>,
       R"(["op",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", false},
      {outcome<ParticipationRemoveParams>, R"(["op",null])", true},
      {outcome<MissionCreateParams>, R"({"title":"t","teamSlots":-1})", true},
      {outcome<MissionCreateParams>, R"({"teamSlots":1.5})", false},
      {outcome<MissionUpdateParams>, R"({"id":"m","title":null,"teamSlots":null})", true},
      {outcome<MissionProgressParams>, R"(["m",40])", true},
      {outcome<MissionMemberParams>, R"(["m",null,"pilot"])", true},
      {outcome<MissionHistoryParams>, R"(["",-1])", false},
      {outcome<MissionHistoryParams>, R"(["",20])", true},
      {outcome<AssetDefinitionParams>, R"(["a","b","c","d","e","f",1,2,12])", true},
      {outcome<AssetDefinitionParams>, R"(["a","b","c","d","e","f",1,2,12,1])", false},
      {outcome<ProfileGetParams>, R"([null,["a","b"]])", true},
      {outcome<ProfileGetParams>, R"([null,null])", false},
      {outcome<ProfileGetParams>, R"([null,[5]])", false},
      {outcome<ProfileSetParams>, R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null])", true},
      {outcome<ProfileSetParams>,
       R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", false},
  });

  // The negative value arrives unchanged, neither clamped nor replaced by a default.
  EXPECT_EQ(read_ok<MissionCreateParams>(R"({"teamSlots":-1})").team_slots, -1);
  // Positions seven to nine fill crew_min, crew_max and cargo_capacity, the last of them turning
  // the integer 12 into 12.0.
  const auto def = read_ok<AssetDefinitionParams>(R"(["a","b","c","d","e","f",1,2,12])");
  EXPECT_EQ(def.crew_min, 1);
  EXPECT_EQ(def.crew_max, 2);
  EXPECT_EQ(def.cargo_capacity, 12.0);
  // "class" is a C++ keyword, so the member needs another name than its JSON key. A "Class" in the
  // same object does not overwrite it.
  EXPECT_EQ(read_ok<AssetDefinitionParams>(R"({"class":"heavy","Class":"x"})").asset_class, "heavy");
  // A null accountId means unset, but accountIds has to be a list of strings: the table refuses
  // both null and [5] in its place.
  const auto profiles = read_ok<ProfileGetParams>(R"([null,["a","b"]])");
  EXPECT_FALSE(profiles.accountId);
  EXPECT_EQ(profiles.accountIds, (std::vector<std::string>{"a", "b"}));
  // An rsvp sent as null reads the same as one never sent, and the fields beside it are still
  // filled.
  const auto part = read_ok<ParticipationSetParams>(R"({"operationId":"op","rsvp":null,"fuelPct":50})");
  EXPECT_FALSE(part.rsvp);
  EXPECT_EQ(part.fuelPct, 50);
}

// Crew entries are records inside a record, and each entry chooses its own form, so one list may
// hold an array and an object side by side.
TEST(OpsParams, HangarEventAssetOrderRequestAndCommsRecords) {
  // A crew entry in array form needs both its values: ["pilot"] is refused, although top-level
  // arrays may stop short. A commit refuses null in its sixth place, where an update takes null
  // for fields it leaves alone. The string "true" does not count as a boolean.
  run({
      {outcome<HangarUpsertParams>, "[]", true},
      {outcome<HangarUpsertParams>, "[null]", false},
      {outcome<HangarUpsertParams>, R"(["1","2","3","4","5","6","7","8","9","10"])", false},
      {outcome<HangarUpsertParams>, R"(["1","2","3","4","5","6","7","8","9"])", true},
      {outcome<HangarListParams>, "[null]", true},
      {outcome<EventAssetCommitParams>, R"(["o","a","d","u","l",null])", false},
      {outcome<EventAssetCommitParams>, R"(["o","a","d","u","l"])", true},
      {outcome<EventAssetCommitParams>, R"({"crew":[["pilot","a1"],{"station":"gunner","accountId":"a2"}]})", true},
      {outcome<EventAssetCommitParams>, R"({"crew":[["pilot"]]})", false},
      {outcome<EventAssetCommitParams>, R"({"crew":["pilot"]})", false},
      {outcome<EventAssetUpdateParams>, R"(["e",null,"u",null])", true},
      {outcome<OrderIssueParams>, R"(["o","t","k","u","a1"])", false},
      {outcome<OrderReceiptParams>, R"(["o","ack"])", true},
      {outcome<RequestCreateParams>, R"({"operationId":"o","kind":5})", false},
      {outcome<RequestStatusParams>, R"(["r","open",null])", true},
      {outcome<QualificationParams>, R"({"id":"q","name":"n"})", true},
      {outcome<QualificationGrantParams>, R"(["acct","q"])", true},
      {outcome<CommsMembersParams>, "[]", true},
      {outcome<CommsMembersParams>, R"(["g",[],"true"])", false},
      {outcome<CommsMembersParams>, R"(["g",[],true])", true},
  });

  const auto crew = read_ok<EventAssetCommitParams>(R"({"crew":[["pilot","a1"],{"station":"gunner","accountId":"a2"}]})");
  // ASSERT stops the test here when the size is wrong, since crew[1] below would otherwise index
  // past the end.
  ASSERT_EQ(crew.crew.size(), 2u);
  EXPECT_EQ(crew.crew[1].station, "gunner");
  EXPECT_EQ(crew.crew[1].account_id, "a2");
  // After the nulls, status and crew hold no value at all, which for crew is different from an
  // empty list.
  const auto update = read_ok<EventAssetUpdateParams>(R"(["e",null,"u",null])");
  EXPECT_FALSE(update.status);
  EXPECT_EQ(update.unit_id, "u");
  EXPECT_FALSE(update.crew);
  const auto members = read_ok<CommsMembersParams>(R"(["g",[],true])");
  EXPECT_EQ(members.openToAll, true);
  EXPECT_FALSE(read_ok<CommsMembersParams>("[]").openToAll);
  EXPECT_FALSE(read_ok<HangarListParams>("[null]").accountId);
}

}  // namespace
