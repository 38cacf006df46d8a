// The comms directory over a real operations store: rooms by channel (comms
// groups first, then kept rooms), their seal, the commander, participation,
// and a failed read as the lookup's error text.

#include "rpc/ops/ops_comms_directory.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "operations/store.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr const char* kAt = "2026-03-01T10:00:00Z";

// Members are initialised in the order they are declared, and each needs the one before it: the
// directory, the path in it, the store on that path, and the comms lookup on the store.
struct Directory {
  support::TempDir dir{"qv-dir", support::memory_temp_base()};
  std::filesystem::path path = dir / "operations.db";
  std::shared_ptr<operations::OpsStore> store = *operations::OpsStore::open(path);
  server::OpsCommsDirectory comms{store};
  std::string op_id;

  Directory() {
    operations::OperationCreateParams p;
    p.name = "Raid";
    p.commander_id = "usr_cmd";
    op_id = store->create_operation(p, "usr_cmd", kAt)->value.id;
    // usr_a answers twice, so the participant checks also show that a repeated answer does not
    // list the account twice.
    for (const char* who : {"usr_a", "usr_b", "usr_a"}) {
      operations::ParticipationPatch yes;
      // Building a std::string makes this compare the text; two char pointers would be compared by
      // address.
      yes.rsvp = who == std::string("usr_b") ? "no" : "yes";
      EXPECT_TRUE(store->set_participation_unkeyed(op_id, who, yes, who, kAt));
    }
    // The status moves one stage at a time up to live, where the tests take over.
    for (const char* s : {"published", "staging", "live"})
      EXPECT_TRUE(store->set_operation_status_manual(op_id, s, "usr_cmd", kAt));
    auto bound = operations::derived_voice_group(op_id, "Net", "custom", "", {"usr_a"}, true);
    // The channel id ties the group to a voice channel, and it is the key the lookups below search
    // by.
    bound.channel_id = "chn_net";
    EXPECT_TRUE(store->derive_comms_groups(op_id, {bound}, {}, "usr_cmd", kAt));
  }
};

TEST(OpsCommsDirectory, AnswersFromTheStore) {
  Directory d;
  auto room = d.comms.find_room_by_channel("chn_net");
  // Two layers again: the outer one tells whether the read worked, the inner one whether a room
  // was found. An unknown channel is a successful read with nothing in it, as chn_other shows.
  ASSERT_TRUE(room && *room);
  EXPECT_EQ((*room)->operation_id, d.op_id);
  EXPECT_EQ((*room)->member_ids, std::vector<std::string>{"usr_a"});
  EXPECT_TRUE((*room)->open_to_all);
  EXPECT_FALSE(d.comms.room_sealed(**room).value());
  EXPECT_FALSE(d.comms.find_room_by_channel("chn_other").value().has_value());

  EXPECT_EQ(d.comms.operation_commander(d.op_id).value(), "usr_cmd");
  EXPECT_EQ(d.comms.operation_commander("op_none").value(), std::nullopt);
  // Any answer counts as taking part, a "no" included.
  EXPECT_TRUE(d.comms.has_participation(d.op_id, "usr_b").value());
  EXPECT_FALSE(d.comms.has_participation(d.op_id, "usr_c").value());
  auto participants = d.comms.participants(d.op_id).value();
  // Sorted so that the check does not depend on the order the store returns.
  std::ranges::sort(participants);
  EXPECT_EQ(participants, (std::vector<std::string>{"usr_a", "usr_b"}));
  EXPECT_EQ(ws::participant_account_set(d.store->list_participations(d.op_id).value()),
            (std::set<std::string>{"usr_a", "usr_b"}));

  // Ended: the bound room is sealed.
  for (const char* s : {"completing", "completed"})
    ASSERT_TRUE(d.store->set_operation_status_manual(d.op_id, s, "usr_cmd", kAt));
  auto sealed = d.comms.find_room_by_channel("chn_net");
  ASSERT_TRUE(sealed && *sealed);
  // Once the operation has ended the room is still found by its channel, but it lists no members.
  EXPECT_TRUE((*sealed)->member_ids.empty());
  EXPECT_TRUE(d.comms.room_sealed(**sealed).value());
}

TEST(OpsCommsDirectory, AKeptRoomIsNeverSealed) {
  Directory d;
  // The group is fetched before the replacement with an empty list removes it, because keep_room
  // needs its data.
  auto group = d.store->find_room_by_channel("chn_net").value().value();
  ASSERT_TRUE(d.store->replace_comms_groups(d.op_id, {}, "usr_cmd", kAt));
  ASSERT_TRUE(d.store->keep_room(group, {"usr_a", "usr_k"}, kAt));
  // Goes one stage further than the sealed case above, up to archived, and the kept room must
  // still stay open.
  for (const char* s : {"completing", "completed", "archived"})
    ASSERT_TRUE(d.store->set_operation_status_manual(d.op_id, s, "usr_cmd", kAt));
  auto room = d.comms.find_room_by_channel("chn_net");
  ASSERT_TRUE(room && *room);
  EXPECT_EQ((*room)->source, "kept");
  // The members are those handed to keep_room, including usr_k, who never answered for the
  // operation. The group's open_to_all does not carry over.
  EXPECT_EQ((*room)->member_ids, (std::vector<std::string>{"usr_a", "usr_k"}));
  EXPECT_FALSE((*room)->open_to_all);
  EXPECT_FALSE(d.comms.room_sealed(**room).value());
}

TEST(OpsCommsDirectory, AFailedReadIsTheLookupsError) {
  Directory d;
  // The store was opened and filled before this, so the failures below show that each lookup goes
  // back to the file.
  std::filesystem::remove(d.path);
  std::filesystem::create_directories(d.path);  // no database can open here
  // Built by hand, since the lookup that normally supplies a room cannot succeed here.
  server::CommsRoom room{d.op_id, "chn_net", {}, false, "derived", ""};
  // False in the outer layer, so a failed read is not mistaken for a channel without a room, nor,
  // below, for a room that is not sealed.
  EXPECT_FALSE(d.comms.find_room_by_channel("chn_net"));
  EXPECT_FALSE(d.comms.room_sealed(room));
  EXPECT_FALSE(d.comms.operation_commander(d.op_id));
  EXPECT_FALSE(d.comms.has_participation(d.op_id, "usr_a"));
  auto failed = d.comms.participants(d.op_id);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

}  // namespace
