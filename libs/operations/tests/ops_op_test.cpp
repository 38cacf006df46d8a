// The change record: its forty variants written as journal text and as a
// value, read back, and refused with the reader's messages.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "fixtures.hpp"
#include "helpers.hpp"
#include "operations/json.hpp"

namespace {

using namespace operations;
using helpers::keys_of;
using helpers::text_of;
namespace o = operations::ops_op;

std::string op_text(const OpsOp& op) {
  std::string out;
  write_ops_op_json(op, out);
  return out;
}

// Gives the word ok for a text that reads, so a refusal that fails to happen shows as a mismatch
// with the expected message, and the nesting test can use the same helper for success.
std::string read_error(std::string_view text) {
  auto r = read_ops_op_json(text);
  return r ? "ok" : r.error().text();
}

// One variant with what its two written forms must look like. payload is raw text because the
// order of members counts there; value_keys lists just the top-level names, since nested content
// is checked by reading the value back.
struct Row {
  OpsOp op;
  std::string tag;
  // What follows {"type":"<tag>", in the text form, up to the closing brace.
  std::string payload;
  // The top-level keys of the value form, in the order they are written.
  std::vector<std::string> value_keys;
};

// Builds one payload member. The text goes in as it is, so it must already be JSON: the key unit
// with {} gives "unit":{}.
std::string rec(const char* key, const std::string& text) { return std::string("\"") + key + "\":" + text; }

// The row order is part of the test: row i must hold the alternative with index i, and Refusals
// joins the tags in this same order to build the list in its message. A new alternative therefore
// needs its row at the matching place, and the count checked below has to change with it.
std::vector<Row> rows() {
  using namespace fixture;
  // Shared by the removals that carry one id. Byte order puts id before type, whereas the text
  // form starts with type.
  const std::vector<std::string> id_type{"id", "type"};
  return {
      {o::UpsertOperation{operation()}, "upsertOperation", rec("operation", text_of(operation())), {"operation", "type"}},
      {o::RemoveOperation{"op_1"}, "removeOperation", R"("id":"op_1")", id_type},
      {o::UpsertUnit{unit()}, "upsertUnit", rec("unit", text_of(unit())), {"type", "unit"}},
      {o::RemoveUnit{""}, "removeUnit", R"("id":"")", id_type},
      {o::UpsertParticipation{participation()}, "upsertParticipation", rec("participation", text_of(participation())),
       {"participation", "type"}},
      {o::RemoveParticipation{"op_1", "acct_2"}, "removeParticipation", R"("operationId":"op_1","accountId":"acct_2")",
       {"accountId", "operationId", "type"}},
      {o::UpsertMission{mission()}, "upsertMission", rec("mission", text_of(mission())), {"mission", "type"}},
      {o::RemoveMission{"msn_1"}, "removeMission", R"("id":"msn_1")", id_type},
      {o::UpsertAssetDefinition{asset_definition()}, "upsertAssetDefinition",
       rec("definition", text_of(asset_definition())), {"definition", "type"}},
      {o::RemoveAssetDefinition{"adef_1"}, "removeAssetDefinition", R"("id":"adef_1")", id_type},
      {o::UpsertOrder{order()}, "upsertOrder", rec("order", text_of(order())), {"order", "type"}},
      {o::RemoveOrder{"ord_1"}, "removeOrder", R"("id":"ord_1")", id_type},
      {o::UpsertRequest{tactical_request()}, "upsertRequest", rec("request", text_of(tactical_request())),
       {"request", "type"}},
      {o::RemoveRequest{"req_1"}, "removeRequest", R"("id":"req_1")", id_type},
      {o::UpsertCommsGroup{comms_group()}, "upsertCommsGroup", rec("group", text_of(comms_group())), {"group", "type"}},
      {o::RemoveCommsGroup{"cg_1"}, "removeCommsGroup", R"("id":"cg_1")", id_type},
      {o::UpsertQualification{qualification()}, "upsertQualification", rec("qualification", text_of(qualification())),
       {"qualification", "type"}},
      {o::RemoveQualification{"qual_1"}, "removeQualification", R"("id":"qual_1")", id_type},
      {o::UpsertMemberQualification{member_qualification()}, "upsertMemberQualification",
       rec("memberQualification", text_of(member_qualification())), {"memberQualification", "type"}},
      {o::RemoveMemberQualification{"acct_2", "qual_1"}, "removeMemberQualification",
       R"("accountId":"acct_2","qualificationId":"qual_1")", {"accountId", "qualificationId", "type"}},
      {o::UpsertEventAsset{event_asset()}, "upsertEventAsset", rec("asset", text_of(event_asset())), {"asset", "type"}},
      {o::RemoveEventAsset{"ea_1"}, "removeEventAsset", R"("id":"ea_1")", id_type},
      {o::UpsertLocation{location()}, "upsertLocation", rec("location", text_of(location())), {"location", "type"}},
      {o::RemoveLocation{"loc_1"}, "removeLocation", R"("id":"loc_1")", id_type},
      {o::UpsertItem{item()}, "upsertItem", rec("item", text_of(item())), {"item", "type"}},
      {o::RemoveItem{"item_1"}, "removeItem", R"("id":"item_1")", id_type},
      {o::UpsertPosition{position()}, "upsertPosition", rec("position", text_of(position())), {"position", "type"}},
      {o::RemovePosition{"pos_1"}, "removePosition", R"("id":"pos_1")", id_type},
      {o::UpsertLogRequest{log_request()}, "upsertLogRequest", rec("request", text_of(log_request())),
       {"request", "type"}},
      {o::RemoveLogRequest{"lreq_1"}, "removeLogRequest", R"("id":"lreq_1")", id_type},
      {o::UpsertReservation{reservation()}, "upsertReservation", rec("reservation", text_of(reservation())),
       {"reservation", "type"}},
      {o::RemoveReservation{"res_1"}, "removeReservation", R"("id":"res_1")", id_type},
      {o::UpsertTransfer{transfer()}, "upsertTransfer", rec("transfer", text_of(transfer())), {"transfer", "type"}},
      {o::RemoveTransfer{"xfer_1"}, "removeTransfer", R"("id":"xfer_1")", id_type},
      {o::UpsertRequirement{requirement()}, "upsertRequirement", rec("requirement", text_of(requirement())),
       {"requirement", "type"}},
      {o::RemoveRequirement{"lreq_req_1"}, "removeRequirement", R"("id":"lreq_req_1")", id_type},
      {o::Ledger{ledger_entry()}, "ledger", rec("entry", text_of(ledger_entry())), {"entry", "type"}},
      {o::UpsertRoomTemplate{room_template()}, "upsertRoomTemplate", rec("template", text_of(room_template())),
       {"template", "type"}},
      {o::RemoveRoomTemplate{"rt_1"}, "removeRoomTemplate", R"("id":"rt_1")", id_type},
      {o::Lifecycle{lifecycle_entry()}, "lifecycle", rec("entry", text_of(lifecycle_entry())), {"entry", "type"}},
  };
}

// Takes the rows through both forms: write, compare, read back, compare with the original. The
// round trip alone would miss a wrong spelling that writer and reader share.
TEST(OpsOp, EveryVariantWritesReadsAndSorts) {
  const auto table = rows();
  // A missing row would otherwise be easy to overlook, since the loop runs over the table and not
  // over the variant.
  ASSERT_EQ(table.size(), 40u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    // Adds the tag to failures in this pass, which would otherwise not say which row they came
    // from.
    SCOPED_TRACE(row.tag);
    // One row per variant, in the variant's order.
    EXPECT_EQ(row.op.index(), i);
    EXPECT_EQ(ops_op_tag(row.op), row.tag);

    const std::string text = op_text(row.op);
    // After type the payload follows in declared order. For removeParticipation that is
    // operationId, then accountId, although the value form sorts the same members to accountId,
    // operationId, type.
    EXPECT_EQ(text, "{\"type\":\"" + row.tag + "\"," + row.payload + "}");

    auto back = read_ops_op_json(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == row.op);

    // The value form: the same members, keys in byte order at every depth.
    const nlohmann::json value = write_value(row.op);
    const std::string value_text = wire::to_text(value);
    EXPECT_EQ(keys_of(value_text), row.value_keys);
    EXPECT_EQ(value.at("type"), row.tag);
    // Sorting can put the payload ahead of the tag, as with operation before type, so this read
    // also shows that the reader can meet a payload before it knows which variant it belongs to.
    auto from_value = read_ops_op_json(value_text);
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_TRUE(*from_value == row.op);
  }
}

TEST(OpsOp, ValueFormOfRemovalAndNestedRecord) {
  EXPECT_EQ(wire::to_text(write_value(OpsOp{o::RemoveParticipation{"op_1", "acct_2"}})),
            R"({"accountId":"acct_2","operationId":"op_1","type":"removeParticipation"})");
  // A nested record is its own value form: sorted, not in declared order.
  const std::string unit = wire::to_text(write_value(OpsOp{o::UpsertUnit{fixture::unit()}}));
  EXPECT_EQ(unit, R"({"type":"upsertUnit","unit":)" + wire::to_text(write_value(fixture::unit())) + "}");
  // Cuts the unit object out of the text. The key with its quotes and colon is 7 characters; the
  // length takes off 8, those 7 and the outer closing brace.
  EXPECT_EQ(keys_of(unit.substr(unit.find(R"("unit":)") + 7, unit.size() - unit.find(R"("unit":)") - 8)),
            (std::vector<std::string>{"createdAt", "id", "kind", "leaderId", "name", "notes", "operationId",
                                      "parentId", "position", "revision", "supportRadius", "updatedAt"}));
}

TEST(OpsOp, ReadsOtherLayouts) {
  const Unit u = fixture::unit();
  const std::string unit_json = text_of(u);
  const OpsOp upsert = o::UpsertUnit{u};
  // "type" last, other keys beside the payload, white space around.
  auto a = read_ops_op_json(" \n{\"actorId\":[{\"x\":null}],\"unit\":" + unit_json + ",\"at\":1,\"type\":\"upsertUnit\"}\t");
  // Neither actorId nor at belongs to the variant, so both are skipped, nested content included,
  // and the tag is found although it closes the object.
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(*a == upsert);
  // Keys are compared with their escapes resolved.
  auto escaped = read_ops_op_json(R"({"\u0074ype":"removeUnit","\u0069d":"a"})");
  ASSERT_TRUE(escaped) << escaped.error().text();
  EXPECT_TRUE(*escaped == OpsOp(o::RemoveUnit{"a"}));
  // The array form.
  auto b = read_ops_op_json(R"(["upsertUnit",)" + unit_json + "]");
  // In an array the tag comes first and the payload values follow by position, without keys, in
  // the order the variant declares them.
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(*b == upsert);
  auto c = read_ops_op_json(R"(["removeParticipation","op_1","acct_2"])");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(*c == OpsOp(o::RemoveParticipation{"op_1", "acct_2"}));
  // The tag alone decides what "request" and "entry" hold.
  const std::string tactical = text_of(fixture::tactical_request());
  const std::string logistics = text_of(fixture::log_request());
  auto d = read_ops_op_json(R"({"type":"upsertRequest","request":)" + tactical + "}");
  ASSERT_TRUE(d) << d.error().text();
  // Both records sit under the key request, so the key cannot tell them apart; the alternative
  // held after the read shows which reader ran.
  EXPECT_TRUE(std::holds_alternative<o::UpsertRequest>(*d));
  auto e = read_ops_op_json(R"({"type":"upsertLogRequest","request":)" + logistics + "}");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(std::holds_alternative<o::UpsertLogRequest>(*e));
  // A tactical request under the logistics tag is refused by the logistics reader.
  EXPECT_EQ(read_error(R"({"type":"upsertLogRequest","request":)" + tactical + "}"), "missing field `requirementId`");
  // The same goes for entry: the ledger tag selects the ledger reader, which then misses action in
  // a lifecycle record.
  EXPECT_EQ(read_error(R"({"type":"ledger","entry":)" + text_of(fixture::lifecycle_entry()) + "}"),
            "missing field `action`");
}

TEST(OpsOp, Refusals) {
  std::string tags;
  // Takes the tags from the table, so the expected message follows its order and spelling. Tags
  // are case-sensitive: UpsertUnit is refused although upsertUnit is in the list.
  for (const auto& row : rows()) tags += (tags.empty() ? "`" : ", `") + row.tag + "`";
  const std::string unknown = "unknown variant `UpsertUnit`, expected one of " + tags;
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and give the last character read. In {"type":3} the 3 is column 9; with
  // type repeated, the second key ends at column 27 and is refused before its value. For array
  // forms the length leaves out the tag, so ["removeUnit"] has length 0 and ["removeUnit","a","b"]
  // length 2. Values are read before a surplus is counted: given 5 and "b", the message is about
  // the 5.
  const Case cases[] = {
      // Found while the text is read: with a position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"null", "invalid type: null, expected internally tagged enum OpsOp at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected internally tagged enum OpsOp at line 1 column 1"},
      {R"("removeUnit")", R"(invalid type: string "removeUnit", expected internally tagged enum OpsOp at line 1 column 12)"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"id":"a"})", "missing field `type` at line 1 column 10"},
      {R"({"type":"removeUnit","type":"removeUnit","id":"a"})", "duplicate field `type` at line 1 column 27"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":"UpsertUnit"})", unknown + " at line 1 column 20"},
      // The tag is judged before the malformed rest; malformed text before it first.
      {R"({"type":"UpsertUnit","id":[})", unknown + " at line 1 column 20"},
      {R"({"id":[},"type":"UpsertUnit"})", "expected value at line 1 column 8"},
      {R"({"type":"removeUnit","id":"a"} x)", "trailing characters at line 1 column 32"},
      {R"({"type":"removeUnit","id":"a"})" "{}", "trailing characters at line 1 column 31"},
      // Found in the payload: no position.
      {R"({"type":"removeUnit","id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"type":"removeUnit","id":"a","id":"a"})", "duplicate field `id`"},
      {R"({"type":"upsertUnit"})", "missing field `unit`"},
      {R"({"type":"removeParticipation","accountId":"x"})", "missing field `operationId`"},
      {R"({"type":"removeMemberQualification"})", "missing field `accountId`"},
      {R"(["removeUnit"])", "invalid length 0, expected struct variant OpsOp::RemoveUnit with 1 element"},
      {R"(["upsertUnit"])", "invalid length 0, expected struct variant OpsOp::UpsertUnit with 1 element"},
      {R"(["removeUnit","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["removeParticipation","a"])",
       "invalid length 1, expected struct variant OpsOp::RemoveParticipation with 2 elements"},
      {R"(["removeMemberQualification","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["removeUnit",5,"b"])", "invalid type: integer `5`, expected a string"},
      {R"({"type":"removeUnit","id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"upsertUnit","unit":null})", "invalid type: null, expected struct Unit"},
      {R"({"type":"upsertUnit","unit":{}})", "missing field `id`"},
      // A payload failure wins over trailing text.
      {R"({"type":"upsertUnit"} x)", "missing field `unit`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(OpsOp, NestingLimit) {
  const auto nested = [](int depth) {
    // Puts the arrays under a key the variant does not have: nested(2) ends in "deep":[[]]}. The
    // value is skipped, yet its depth still counts against the limit.
    return R"({"type":"removeUnit","id":"a","deep":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  // The change record is level 1: 126 more levels make 127 and read.
  EXPECT_EQ(read_error(nested(126)), "ok");
  const std::string too_deep = read_error(nested(127));
  // rfind with start 0 matches at the very beginning or not at all, so this checks the prefix and
  // leaves the column open.
  EXPECT_EQ(too_deep.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << too_deep;
  // Under the payload key as well.
  const auto in_payload = [](int depth) {
    return R"({"type":"removeUnit","id":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  // With 126 arrays the text is within the limit and the failure comes from the payload, where id
  // must be a string. With one more the limit is reported instead, so depth is judged before the
  // payload's kind.
  EXPECT_EQ(read_error(in_payload(126)), "invalid type: sequence, expected a string");
  EXPECT_EQ(read_error(in_payload(127)).rfind("recursion limit exceeded", 0), 0u);
}

}  // namespace
