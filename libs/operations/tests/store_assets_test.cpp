// Asset definitions, the members' hangar, event assets with their crews,
// and the single reads of hangar entries, event assets and comms groups.

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Given as the time of second writes, so a test can tell updated_at, which moves to this value,
// from created_at, which must stay at kNow.
constexpr const char* kLater = "2026-03-01T10:05:00Z";

// Starts from values the store accepts, with a crew of 1 to 2, and runs the edit last so that it
// can override any field, the name included. The kind is left untouched, which lets a test see
// what the store makes of an unset one. A default-constructed std::function tests false, so
// leaving out the edit is fine.
AssetDefinitionParams def_params(std::string name, const std::function<void(AssetDefinitionParams&)>& edit = {}) {
  AssetDefinitionParams p;
  p.name = std::move(name);
  p.crew_min = 1;
  p.crew_max = 2;
  if (edit) edit(p);
  return p;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the test is
// marked failed and goes on with an empty definition, so later checks may fail as a consequence.
// The message after << is evaluated just when the check fails, so error() is not read on success.
AssetDefinition add_definition(OpsStore& store, std::string name) {
  auto made = store.create_asset_definition(def_params(std::move(name)), "acct_admin", kNow);
  EXPECT_TRUE(made) << err(made.error());
  return made ? made->value : AssetDefinition{};
}

// Sets nothing but the definition, so the store's own defaults show in the result. With no id the
// upsert makes a new entry; an edit that sets id turns the same call into a replacement.
HangarUpsertParams entry_params(const std::string& definition_id,
                                const std::function<void(HangarUpsertParams&)>& edit = {}) {
  HangarUpsertParams p;
  p.definition_id = definition_id;
  if (edit) edit(p);
  return p;
}

// The upsert returns the entry itself, not a value with events as the definition calls do, because
// hangar writes are not journalled. A caller that wants its own time must pass an edit as well,
// since now comes last.
OwnedAsset add_entry(OpsStore& store, const std::string& owner, const std::string& definition_id,
                     const std::function<void(HangarUpsertParams&)>& edit = {}, const char* now = kNow) {
  auto made = store.upsert_hangar_asset(owner, entry_params(definition_id, edit), now);
  EXPECT_TRUE(made) << err(made.error());
  return made ? *made : OwnedAsset{};
}

// Counts journal rows in the database file itself instead of asking the store. Tests take it
// before and after a refused call: an equal count shows that the refusal left no event behind.
std::string journal_count(const Fixture& f) { return scalar(f.path, "SELECT COUNT(*) FROM ops_events"); }

// Keeps the order of the list, so comparing the result checks the sorting of a listing as well as
// its members.
std::vector<std::string> ids_of(const std::vector<OwnedAsset>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id);
  return out;
}

// --- asset definitions ------------------------------------------------------------

TEST(OpsAssetDefinitions, CreateAndUpdateKeepTheirRules) {
  Fixture f;
  auto store = f.open();
  // Both inputs must be changed by the store: the spaces around the name are trimmed, and the
  // caller's id gives way to a generated one with the same prefix.
  auto made = store->create_asset_definition(def_params("  Cutlass Black ", [](auto& p) { p.id = "adef_mine"; }),
                                             "acct_admin", kNow);
  ASSERT_TRUE(made) << err(made.error());
  const AssetDefinition& d = made->value;
  EXPECT_TRUE(d.id.starts_with("adef_"));
  EXPECT_NE(d.id, "adef_mine");
  EXPECT_EQ(d.name, "Cutlass Black");
  EXPECT_EQ(d.kind, "ship");
  EXPECT_EQ(d.created_by, "acct_admin");
  EXPECT_EQ(d.revision, 1u);
  // The event carries the whole definition, not a list of changed fields, so it must equal the
  // returned value in full.
  ASSERT_EQ(made->events.size(), 1u);
  EXPECT_EQ(std::get<ops_op::UpsertAssetDefinition>(made->events[0].op).definition, d);

  // Another account makes the update, which shows that created_by and created_at survive it. A
  // crew of 0 to 0 is accepted: the bounds may be zero and may be equal.
  auto updated = store->update_asset_definition(
      d.id, def_params("Cutlass Red", [](auto& p) { p.kind = "vehicle"; p.crew_min = 0; p.crew_max = 0; }),
      "acct_other", kLater);
  ASSERT_TRUE(updated) << err(updated.error());
  EXPECT_EQ(updated->value.name, "Cutlass Red");
  EXPECT_EQ(updated->value.kind, "vehicle");
  EXPECT_EQ(updated->value.created_by, "acct_admin");
  EXPECT_EQ(updated->value.created_at, kNow);
  EXPECT_EQ(updated->value.updated_at, kLater);
  EXPECT_EQ(updated->value.revision, 2u);
  // The returned value alone would not prove what was written, so the row is read again. The read
  // gives a result around an optional: the first test rules out an error, the second a missing
  // row, hence the two stars below.
  auto stored = store->with_connection([&](sql::Connection& db) { return read_asset_definition(db, d.id); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, updated->value);

  // Bad input for both calls. The name of 119 letters with a space at either end is 121 characters
  // as given and 119 once trimmed; its refusal shows that the length is measured before trimming.
  // Both crew rules share one message: -1 to 5 breaks the sign rule, 3 to 2 the order.
  struct Case {
    // Picks the call that gets the input: true updates the existing definition, false creates a
    // new one.
    bool update;
    std::function<void(AssetDefinitionParams&)> edit;
    std::string expected;
  } cases[] = {
      {false, [](auto& p) { p.name = "   "; }, "invalid: name is required"},
      {false, [](auto& p) { p.name = " " + std::string(119, 'n') + " "; }, "invalid: name exceeds 120 characters"},
      {false, [](auto& p) { p.kind = "Ship"; },
       "invalid: kind must be one of ship|vehicle|weapon|armor|component|commodity|consumable|other"},
      {true, [](auto& p) { p.kind = ""; },
       "invalid: kind must be one of ship|vehicle|weapon|armor|component|commodity|consumable|other"},
      {false, [](auto& p) { p.crew_min = -1; p.crew_max = 5; }, "invalid: crewMin/crewMax must be non-negative and ordered"},
      {true, [](auto& p) { p.crew_min = 3; p.crew_max = 2; }, "invalid: crewMin/crewMax must be non-negative and ordered"},
  };
  for (const auto& c : cases) {
    // The valid kind is set before the case's edit, so a case about kind still wins and the others
    // cannot fail on it. This matters for updates: an empty kind is refused there, while the
    // create at the top of this test ended up with "ship" without naming one.
    auto in = def_params("Ship", [&](auto& p) {
      p.kind = "ship";
      c.edit(p);
    });
    auto r = c.update ? store->update_asset_definition(d.id, in, "acct_admin", kLater)
                      : store->create_asset_definition(in, "acct_admin", kLater);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(err(r.error()), c.expected);
  }
  // The parameters are valid here, so the refusal can come from nothing but the unknown id.
  EXPECT_EQ(err(store->update_asset_definition("adef_gone", def_params("X", [](auto& p) { p.kind = "ship"; }), "a", kNow).error()), "not found");
  EXPECT_EQ(err(store->delete_asset_definition("adef_gone", "a", kNow).error()), "not found");
  // One create and one update were accepted, which makes 2. The refused cases and the two calls on
  // an unknown id add nothing.
  EXPECT_EQ(journal_count(f), "2");
}

TEST(OpsAssetDefinitions, CargoCapacityKeepsOnlyRealAmountsAboveZero) {
  Fixture f;
  auto store = f.open();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Pairs of the given capacity and the one kept. Unusable amounts become 0 and the create still
  // succeeds. The positive sample is 0.5 because binary floating point holds it exactly, so it can
  // be compared with == after each round trip.
  const std::pair<double, double> cases[] = {{-1.0, 0.0}, {0.0, 0.0},  {std::nan(""), 0.0},
                                             {kInf, 0.0}, {-kInf, 0.0}, {0.5, 0.5}};
  for (const auto& [given, kept] : cases) {
    auto made = store->create_asset_definition(def_params("Hauler", [&](auto& p) { p.cargo_capacity = given; }),
                                               "acct_admin", kNow);
    ASSERT_TRUE(made) << given << ": " << err(made.error());
    EXPECT_EQ(made->value.cargo_capacity, kept) << given;
    // The column is checked apart from the returned value because SQLite stores a bound NaN as
    // NULL, which the returned value would not reveal. The text "0.0", as opposed to "0", also
    // shows that the number is stored as a REAL.
    EXPECT_EQ(scalar(f.path, "SELECT cargo_capacity FROM ops_asset_definitions WHERE id = '" + made->value.id + "'"),
              kept == 0.0 ? "0.0" : "0.5");
    // The journal reads back as the same number.
    auto page = store->events_since(made->events[0].seq - 1, 1);
    // The page starts after the seq it is given, so passing seq - 1 makes the event just written
    // the first on it. For the first definition, with seq 1, that means asking from 0.
    ASSERT_TRUE(page && page->events.size() == 1u) << given;
    EXPECT_EQ(std::get<ops_op::UpsertAssetDefinition>(page->events[0].op).definition.cargo_capacity, kept);
  }
}

TEST(OpsAssetDefinitions, DeleteIsRefusedWhileAHangarEntryNamesIt) {
  Fixture f;
  auto store = f.open();
  const AssetDefinition d = add_definition(*store, "Hornet");
  const Operation op = create(*store);
  const OwnedAsset entry = add_entry(*store, "acct_a", d.id);
  // Gives the definition a second referrer, an event asset, besides the hangar entry. The end of
  // the test needs it to show that the entry alone blocks the deletion.
  auto committed = store->commit_event_asset({op.id, entry.id, "", "", "", {}}, "acct_a", kNow);
  ASSERT_TRUE(committed) << err(committed.error());

  // Taken after the commitment, which journals an event of its own, so that the comparison below
  // covers the refused deletion alone.
  const std::string journal = journal_count(f);
  auto refused = store->delete_asset_definition(d.id, "acct_admin", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(err(refused.error()), "conflict: definition is referenced by hangar entries");
  EXPECT_EQ(journal_count(f), journal);
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_asset_definitions"), "1");

  // Once the entry is gone the deletion goes through, although the event asset still exists,
  // withdrawn, and still names the definition.
  ASSERT_TRUE(store->remove_hangar_asset("acct_a", entry.id, kNow));
  auto removed = store->delete_asset_definition(d.id, "acct_admin", kNow);
  ASSERT_TRUE(removed) << err(removed.error());
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ(std::get<ops_op::RemoveAssetDefinition>((*removed)[0].op).id, d.id);
  // Event assets keep the id of a deleted definition.
  EXPECT_EQ((*store->get_event_asset(committed->value.id))->definition_id, d.id);
}

// --- the hangar -----------------------------------------------------------------------

TEST(OpsHangar, UpsertDefaultsReplacesAndJournalsNothing) {
  Fixture f;
  auto store = f.open();
  const AssetDefinition d = add_definition(*store, "Hornet");
  const AssetDefinition other = add_definition(*store, "Arrow");
  // Both marks are taken after the two definitions, which are journalled, so any later movement
  // would come from the hangar calls.
  const std::string journal = journal_count(f);
  const std::uint64_t head = *store->journal_head();

  // Names nothing but a nickname; the visibility, availability and status checked below are the
  // defaults for fields left unset.
  const OwnedAsset a = add_entry(*store, "acct_a", d.id, [](auto& p) { p.nickname = "Nick"; });
  EXPECT_TRUE(a.id.starts_with("hangar_"));
  EXPECT_EQ(a.owner_id, "acct_a");
  EXPECT_EQ(a.definition_name, "Hornet");
  EXPECT_EQ(a.visibility, "org");
  EXPECT_EQ(a.availability, "visible");
  EXPECT_EQ(a.status, "ready");
  EXPECT_EQ(a.revision, 1u);
  EXPECT_EQ(**store->get_owned_asset(a.id), a);

  // Naming an existing id replaces the entry as a whole instead of merging. The nickname is not
  // given again, so "Nick" becomes empty, while created_at is kept and the revision goes from 1 to
  // 2.
  auto replaced = store->upsert_hangar_asset("acct_a", entry_params(other.id, [&](auto& p) {
                                               p.id = a.id;
                                               p.availability = "always";
                                             }),
                                             kLater);
  ASSERT_TRUE(replaced) << err(replaced.error());
  EXPECT_EQ(replaced->nickname, "");
  EXPECT_EQ(replaced->definition_name, "Arrow");
  EXPECT_EQ(replaced->created_at, kNow);
  EXPECT_EQ(replaced->updated_at, kLater);
  EXPECT_EQ(replaced->revision, 2u);
  EXPECT_EQ(journal_count(f), journal);
  EXPECT_EQ(*store->journal_head(), head);
  // A reader already at the head gets an empty list, not an error. Together with the row count and
  // the head this shows that neither upsert reached the journal.
  auto recent = store->recent_events_since(head);
  ASSERT_TRUE(recent);
  EXPECT_TRUE(recent->empty());

  // The limits are inclusive: 120 and 4000 characters pass here, and 121 and 4001 are refused in
  // the cases below.
  EXPECT_TRUE(store->upsert_hangar_asset("acct_a", entry_params(d.id, [](auto& p) { p.nickname = std::string(120, 'n'); }), kNow));
  EXPECT_TRUE(store->upsert_hangar_asset("acct_a", entry_params(d.id, [](auto& p) { p.loadout = std::string(4000, 'l'); }), kNow));
  // Each case spoils parameters that are otherwise valid. Two of them name the existing entry: one
  // with a missing definition, one sent by an account that does not own it. An unknown id is "not
  // found" and does not create an entry under that id.
  struct Case {
    std::string actor;
    std::function<void(HangarUpsertParams&)> edit;
    std::string expected;
  } cases[] = {
      {"acct_a", [](auto& p) { p.visibility = "Org"; }, "invalid: visibility must be one of private|org|public"},
      {"acct_a", [](auto& p) { p.availability = "sometimes"; },
       "invalid: availability must be one of private|visible|by_request|for_operations|always"},
      {"acct_a", [](auto& p) { p.status = "lost"; },
       "invalid: status must be one of ready|damaged|destroyed|claiming|loaned|unknown"},
      {"acct_a", [](auto& p) { p.nickname = std::string(121, 'n'); }, "invalid: nickname exceeds 120 characters"},
      {"acct_a", [](auto& p) { p.serial = std::string(121, 's'); }, "invalid: serial exceeds 120 characters"},
      {"acct_a", [](auto& p) { p.loadout = std::string(4001, 'l'); }, "invalid: loadout exceeds 4000 characters"},
      {"acct_a", [](auto& p) { p.notes = std::string(4001, 'x'); }, "invalid: notes exceeds 4000 characters"},
      {"acct_a", [&](auto& p) { p.id = a.id; p.definition_id = "adef_gone"; }, "invalid: no such asset definition"},
      {"acct_a", [](auto& p) { p.id = "hangar_gone"; }, "not found"},
      {"acct_b", [&](auto& p) { p.id = a.id; }, "conflict: not the owner of this asset"},
  };
  for (const auto& c : cases) {
    auto r = store->upsert_hangar_asset(c.actor, entry_params(d.id, c.edit), kLater);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(err(r.error()), c.expected);
  }
  // The refused replacements must leave the entry as the accepted one left it. The comparison
  // includes the revision, so a write that slipped through would show as 3 where 2 is expected.
  EXPECT_EQ(**store->get_owned_asset(a.id), *replaced);
  auto stranger = store->remove_hangar_asset("acct_b", a.id, kLater);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(err(stranger.error()), "conflict: not the owner of this asset");
  EXPECT_EQ(err(store->remove_hangar_asset("acct_a", "hangar_gone", kLater).error()), "not found");
  // Still present after the stranger's attempt: ownership is checked before anything is removed.
  EXPECT_TRUE(store->get_owned_asset(a.id)->has_value());
}

// Hangar upserts take no writer lock: SQLite's own lock orders them against
// journalled writes running at the same time, and the journal stays gapless.
TEST(OpsHangar, UpsertsBesideJournalledWritesAllLand) {
  Fixture f;
  auto store = f.open();
  const AssetDefinition d = add_definition(*store, "Hornet");
  // Two threads add 40 entries each and two add 40 definitions each, so 80 entries and 80
  // journalled writes compete.
  constexpr int kEach = 40;
  // The workers count failures here instead of using gtest checks, and the main thread looks at
  // the total after joining them. It is atomic because all four threads may add to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The loop counter is captured by value because it changes while the thread runs. The rest is
    // captured by reference, which holds because the threads are joined before those locals go out
    // of scope.
    threads.emplace_back([&, t] {
      const std::string owner = "acct_" + std::to_string(t);
      for (int i = 0; i < kEach; ++i)
        if (!store->upsert_hangar_asset(owner, entry_params(d.id), kNow)) ++failures;
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!store->create_asset_definition(def_params("Arrow"), "acct_admin", kNow)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_owned_assets"), std::to_string(2 * kEach));
  // "Hornet" plus two times 40 definitions gives 81 events. The 80 hangar entries must not add to
  // it.
  const std::string journalled = std::to_string(1 + 2 * kEach);
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), journalled);
  // Sequence numbers start at 1, so a highest number equal to the row count means that none was
  // skipped: 81 rows ending at 81. A number used up by a failed write would push the maximum above
  // the count.
  EXPECT_EQ(scalar(f.path, "SELECT MAX(seq) FROM ops_events"), journalled);
  EXPECT_EQ(std::to_string(*store->journal_head()), journalled);
}

TEST(OpsHangar, ListingsFollowVisibilityAvailabilityAndCreationTime) {
  Fixture f;
  auto store = f.open();
  const AssetDefinition d = add_definition(*store, "Hornet");
  // Created in this order: a whole second, then the same second with a fraction.
  const OwnedAsset b1 = add_entry(*store, "acct_b", d.id, [](auto& p) { p.availability = "for_operations"; },
                                  "2026-03-01T10:00:05Z");
  // Sorted as plain text this time would come before the previous one, because '.' sorts ahead of
  // 'Z'. The listings below expect it second, so the order has to follow the moment and not the
  // spelling.
  const OwnedAsset b2 = add_entry(*store, "acct_b", d.id, [](auto& p) { p.availability = "always"; },
                                  "2026-03-01T10:00:05.1Z");
  // Private but "always" available: the owner sees it, other viewers do not, and the contributable
  // list leaves it out in spite of its availability.
  const OwnedAsset a_private = add_entry(*store, "acct_a", d.id, [](auto& p) {
    p.visibility = "private";
    p.availability = "always";
  });
  const OwnedAsset a_public = add_entry(*store, "acct_a", d.id, [](auto& p) {
    p.visibility = "public";
    p.availability = "for_operations";
  });
  // The opposite case: with the default visibility others see it in the hangar, but "by_request"
  // is not enough for the contributable list.
  const OwnedAsset a_visible = add_entry(*store, "acct_a", d.id, [](auto& p) { p.availability = "by_request"; });

  // The first argument is the owner whose hangar is listed, the second the viewer. Viewing
  // acct_a's hangar as acct_b drops just the private entry.
  EXPECT_EQ(ids_of(*store->list_hangar("acct_a", "acct_a")),
            (std::vector<std::string>{a_private.id, a_public.id, a_visible.id}));
  EXPECT_EQ(ids_of(*store->list_hangar("acct_a", "acct_b")), (std::vector<std::string>{a_public.id, a_visible.id}));
  EXPECT_EQ(ids_of(*store->list_hangar("acct_b", "acct_a")), (std::vector<std::string>{b1.id, b2.id}));
  // Spans all owners and wants both an entry that is not private and an availability of
  // "for_operations" or "always". a_public was inserted after b1 and b2 yet comes first, so
  // insertion order does not decide.
  EXPECT_EQ(ids_of(*store->list_contributable_assets()), (std::vector<std::string>{a_public.id, b1.id, b2.id}));
}

TEST(OpsHangar, RemovingAnEntryWithdrawsItsLiveCommitments) {
  Fixture f;
  auto store = f.open();
  const AssetDefinition d = add_definition(*store, "Hornet");
  const Operation op1 = create(*store, params("One"));
  const Operation op2 = create(*store, params("Two"));
  const OwnedAsset entry = add_entry(*store, "acct_a", d.id);
  // Never committed anywhere, so removing it must succeed with an empty list of events.
  const OwnedAsset idle = add_entry(*store, "acct_a", d.id);
  const std::vector<CrewStation> crew{{"pilot", "acct_a"}};
  // Committed and then marked destroyed, so it no longer counts as live. That must happen before
  // the next line of commits: the same entry cannot have a second commitment in op1 while the
  // first is live.
  const EventAsset old = store->commit_event_asset({op1.id, entry.id, "", "", "", {}}, "acct_a", kNow)->value;
  ASSERT_TRUE(store->update_event_asset({old.id, "destroyed", {}, {}, {}}, "acct_a", kNow));
  const EventAsset first = store->commit_event_asset({op1.id, entry.id, "", "", "", crew}, "acct_a", kNow)->value;
  const EventAsset second = store->commit_event_asset({op2.id, entry.id, "", "", "", {}}, "acct_a", kNow)->value;
  // Moves this one to "active", so the removal meets both live statuses, "committed" in op1 and
  // "active" in op2. It is now at revision 2, and the withdrawal makes it 3.
  ASSERT_TRUE(store->update_event_asset({second.id, "active", {}, {}, {}}, "acct_a", kNow));
  // acct_a takes part in op1 and is named in the crew there. The removal withdraws that asset but
  // must leave this participation exactly as it is.
  const Participation seated = join(*store, op1.id, "acct_a", rsvp("yes"));

  auto none = store->remove_hangar_asset("acct_a", idle.id, kLater);
  ASSERT_TRUE(none) << err(none.error());
  EXPECT_TRUE(none->empty());

  auto removed = store->remove_hangar_asset("acct_a", entry.id, kLater);
  ASSERT_TRUE(removed) << err(removed.error());
  // Two events for three event assets: the destroyed one is not touched.
  ASSERT_EQ(tags(*removed), (std::vector<std::string>{"upsertEventAsset", "upsertEventAsset"}));
  for (const auto& e : *removed) {
    const EventAsset& w = std::get<ops_op::UpsertEventAsset>(e.op).asset;
    EXPECT_EQ(w.status, "withdrawn");
    // The withdrawn assets lose their link to the entry, which no longer exists after this call.
    EXPECT_EQ(w.owned_asset_id, "");
    EXPECT_EQ(w.updated_at, kLater);
    EXPECT_EQ(w, **store->get_event_asset(w.id));
  }
  EXPECT_EQ((*store->get_event_asset(first.id))->crew, crew);
  EXPECT_EQ((*store->get_event_asset(second.id))->revision, 3u);
  // An asset that was not live keeps the id of the removed entry, so an owned_asset_id may name an
  // entry that can no longer be read.
  EXPECT_EQ((*store->get_event_asset(old.id))->owned_asset_id, entry.id);
  EXPECT_EQ((*store->get_event_asset(old.id))->status, "destroyed");
  EXPECT_EQ(**store->get_participation(op1.id, "acct_a"), seated);
  EXPECT_FALSE(store->get_owned_asset(entry.id)->has_value());
}

// --- event assets -----------------------------------------------------------------------

struct Board {
  // Shared ownership keeps the store open after board() returns. The tests bind a plain reference
  // to it, so the Board has to outlive that reference.
  std::shared_ptr<OpsStore> store;
  AssetDefinition hornet;
  AssetDefinition arrow;
  Operation op;
  Unit unit;
  OwnedAsset named;  // acct_a's, nicknamed, only visible
};

// Two definitions, a draft operation with a unit and two participants
// (acct_p, acct_q), and acct_a's entry "Nick".

Board board(const Fixture& f) {
  // Opens the store at once and fills the rest below in order of need: the entry needs Hornet's
  // id, and the unit and the participants need the operation's.
  Board b{f.open(), {}, {}, {}, {}, {}};
  b.hornet = add_definition(*b.store, "Hornet");
  b.arrow = add_definition(*b.store, "Arrow");
  b.op = create(*b.store);
  b.unit = add_unit(*b.store, b.op.id, "Alpha");
  b.named = add_entry(*b.store, "acct_a", b.hornet.id, [](auto& p) { p.nickname = "Nick"; });
  for (const char* account : {"acct_p", "acct_q"}) join(*b.store, b.op.id, account, rsvp("yes"));
  return b;
}

TEST(OpsEventAssets, CommitLabelsAndRefusals) {
  Fixture f;
  Board b = board(f);
  OpsStore& store = *b.store;
  // Private, yet "for_operations": another account may commit it, because committing goes by
  // availability and not by visibility.
  const OwnedAsset shared = add_entry(store, "acct_a", b.arrow.id, [](auto& p) {
    p.visibility = "private";
    p.availability = "for_operations";
  });
  // Keeps the default availability "visible", which lets others see the entry but not commit it.
  const OwnedAsset visible = add_entry(store, "acct_a", b.arrow.id);
  // Supplies a unit foreign to the board's operation, and a second place to commit an entry that
  // is already live in the first.
  const Operation other_op = create(store, params("Other"));
  const Unit other_unit = add_unit(store, other_op.id, "Elsewhere");
  const Operation closed = create(store, params("Closed"));
  walk(store, closed.id, {"cancelled"});

  // The owner commits an entry others may not; the given definition gives way to the entry's.
  auto own = store.commit_event_asset({b.op.id, b.named.id, b.arrow.id, b.unit.id, "guns", {}}, "acct_a", kNow);
  ASSERT_TRUE(own) << err(own.error());
  EXPECT_TRUE(own->value.id.starts_with("easset_"));
  // The label is the definition's name, a middle dot (the UTF-8 bytes C2 B7) and the entry's
  // nickname. Without a nickname, or without an entry, it is the definition's name alone, as the
  // two commits below show.
  EXPECT_EQ(own->value.label, "Hornet \xC2\xB7 Nick");
  EXPECT_EQ(own->value.definition_id, b.hornet.id);
  EXPECT_EQ(own->value.status, "committed");
  EXPECT_EQ(own->value.committed_by, "acct_a");
  EXPECT_EQ(own->value.revision, 1u);
  ASSERT_EQ(own->events.size(), 1u);
  EXPECT_EQ(std::get<ops_op::UpsertEventAsset>(own->events[0].op).asset, own->value);
  EXPECT_EQ(**store.get_event_asset(own->value.id), own->value);

  auto lent = store.commit_event_asset({b.op.id, shared.id, "", "", "", {}}, "acct_b", kNow);
  ASSERT_TRUE(lent) << err(lent.error());
  EXPECT_EQ(lent->value.label, "Arrow");
  auto from_definition = store.commit_event_asset({b.op.id, "", b.arrow.id, "", "", {}}, "acct_b", kNow);
  ASSERT_TRUE(from_definition) << err(from_definition.error());
  EXPECT_EQ(from_definition->value.label, "Arrow");
  EXPECT_EQ(from_definition->value.owned_asset_id, "");
  // An entry may be live in several operations at once; the refusal of a second live commitment
  // holds within one operation.
  EXPECT_TRUE(store.commit_event_asset({other_op.id, b.named.id, "", "", "", {}}, "acct_a", kNow));

  // The parameters are given by position: operation, hangar entry, definition, unit, loadout,
  // crew. In the last case the empty account at "pilot" is allowed, since a station may stand
  // unmanned; the blank station name is what gets refused.
  struct Case {
    EventAssetCommitParams in;
    std::string actor;
    std::string expected;
  } cases[] = {
      {{b.op.id, visible.id, "", "", "", {}}, "acct_b",
       "conflict: the owner has not made this asset available for operations"},
      {{b.op.id, b.named.id, "", "", "", {}}, "acct_a", "conflict: asset is already committed to this operation"},
      {{"op_gone", "", b.arrow.id, "", "", {}}, "acct_a", "not found"},
      {{closed.id, "", b.arrow.id, "", "", {}}, "acct_a", "lifecycle: operation is closed"},
      {{b.op.id, "", b.arrow.id, other_unit.id, "", {}}, "acct_a", "invalid: unit must belong to the operation"},
      {{b.op.id, "hangar_gone", b.arrow.id, "", "", {}}, "acct_a", "invalid: no such hangar asset"},
      {{b.op.id, "", "", "", "", {}}, "acct_a", "invalid: no such asset definition"},
      {{b.op.id, "", b.arrow.id, "", std::string(4001, 'l'), {}}, "acct_a", "invalid: loadout exceeds 4000 characters"},
      {{b.op.id, "", b.arrow.id, "", "", {{"pilot", ""}, {" ", "acct_a"}}}, "acct_a", "invalid: station is required"},
  };
  // Counted after the accepted commits, so it must stay the same through all the refusals.
  const std::string journal = journal_count(f);
  for (const auto& c : cases) {
    auto r = store.commit_event_asset(c.in, c.actor, kNow);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(err(r.error()), c.expected);
  }
  EXPECT_EQ(journal_count(f), journal);

  // Once the live commitment is withdrawn the entry may be committed again,
  // and the update may then leave two live ones.
  ASSERT_TRUE(store.update_event_asset({own->value.id, "withdrawn", {}, {}, {}}, "acct_a", kNow));
  auto again = store.commit_event_asset({b.op.id, b.named.id, "", "", "", {}}, "acct_a", kNow);
  ASSERT_TRUE(again) << err(again.error());
  EXPECT_TRUE(store.update_event_asset({own->value.id, "active", {}, {}, {}}, "acct_a", kNow));
  // Counts the reactivated commitment and the new one. The live commitment of the same entry in
  // the other operation is left out, as the count is taken per operation.
  EXPECT_EQ(*store.with_connection([&](sql::Connection& db) {
    return count_active_commitments(db, b.op.id, b.named.id);
  }),
            2);
}

TEST(OpsEventAssets, CrewUpdatesSeatAndUnseatParticipations) {
  Fixture f;
  Board b = board(f);
  OpsStore& store = *b.store;
  const EventAsset e = store.commit_event_asset({b.op.id, b.named.id, "", "", "", {{"pilot", "acct_p"}}}, "acct_a", kNow)->value;
  // The commit seats nobody.
  EXPECT_EQ((*store.get_participation(b.op.id, "acct_p"))->current_asset_id, "");

  using Crew = std::vector<CrewStation>;
  // The steps run in order on one asset, each from the state the last one left. An account without
  // a participation, such as acct_nobody, is stored in the crew but causes no participation
  // change. The last step writes three participations: p is unseated, q becomes pilot, then q
  // becomes gunner.
  struct Step {
    const char* what;
    Crew crew;
    std::vector<std::string> tags;                 // the update's changes in order
    std::map<std::string, std::string> stations;  // account → crewStation afterwards
  } steps[] = {
      {"seat p as pilot", {{"pilot", "acct_p"}, {"turret", ""}},
       {"upsertParticipation", "upsertEventAsset"}, {{"acct_p", "pilot"}, {"acct_q", ""}}},
      {"the same crew again", {{"pilot", "acct_p"}, {"turret", ""}}, {"upsertEventAsset"},
       {{"acct_p", "pilot"}, {"acct_q", ""}}},
      {"p moves to gunner, an outsider sits", {{"gunner", "acct_p"}, {"turret", "acct_nobody"}},
       {"upsertParticipation", "upsertEventAsset"}, {{"acct_p", "gunner"}, {"acct_q", ""}}},
      {"q in two seats ends in the later", {{"pilot", "acct_q"}, {"gunner", "acct_q"}},
       {"upsertParticipation", "upsertParticipation", "upsertParticipation", "upsertEventAsset"},
       {{"acct_p", ""}, {"acct_q", "gunner"}}},
  };
  // Grows by one with each step, even when the crew stays the same, because the asset is written
  // again regardless. From 1 at the commit, the four steps lead to 5.
  std::uint64_t revision = e.revision;
  for (const auto& s : steps) {
    // The fields are id, status, unit, loadout and crew. An empty optional leaves its field alone,
    // whereas a given crew replaces the old one entirely.
    auto r = store.update_event_asset({e.id, {}, {}, {}, s.crew}, "acct_a", kLater);
    ASSERT_TRUE(r) << s.what << ": " << err(r.error());
    EXPECT_EQ(tags(r->events), s.tags) << s.what;
    EXPECT_EQ(r->value.revision, ++revision) << s.what;
    EXPECT_EQ(r->value.crew, s.crew) << s.what;
    // The asset's own event comes last, after the participation changes that its new crew caused.
    EXPECT_EQ(std::get<ops_op::UpsertEventAsset>(r->events.back().op).asset, r->value) << s.what;
    for (const auto& [account, station] : s.stations) {
      const Participation p = **store.get_participation(b.op.id, account);
      EXPECT_EQ(p.crew_station, station) << s.what << " " << account;
      // Seat and asset go together: an account without a station must have no current asset
      // either.
      EXPECT_EQ(p.current_asset_id, station.empty() ? "" : e.id) << s.what << " " << account;
    }
  }
  // Unseated, p keeps the label of the asset it left.
  const Participation p = **store.get_participation(b.op.id, "acct_p");
  EXPECT_EQ(p.current_asset_label, "Hornet \xC2\xB7 Nick");
  EXPECT_EQ(p.updated_at, kLater);

  // A station named twice keeps the later seat, in what is stored and what is returned.
  auto twice = store.update_event_asset({e.id, {}, {}, {}, Crew{{"pilot", "acct_p"}, {"turret", ""}, {"pilot", "acct_q"}}},
                                        "acct_a", kLater);
  ASSERT_TRUE(twice) << err(twice.error());
  // The later "pilot" also keeps its own place in the list, after "turret". The dropped seat has
  // no effect on participations, so acct_p, named there, stays unseated.
  EXPECT_EQ(twice->value.crew, (Crew{{"turret", ""}, {"pilot", "acct_q"}}));
  EXPECT_EQ((*store.get_event_asset(e.id))->crew, twice->value.crew);
  EXPECT_EQ((*store.get_participation(b.op.id, "acct_p"))->current_asset_id, "");

  // Unit, status and loadout; refusals.
  auto moved = store.update_event_asset({e.id, "active", b.unit.id, "missiles", {}}, "acct_a", kLater);
  ASSERT_TRUE(moved) << err(moved.error());
  EXPECT_EQ(moved->value.unit_id, b.unit.id);
  EXPECT_EQ(moved->value.status, "active");
  EXPECT_EQ(moved->value.loadout, "missiles");
  // No crew was given in this update, so the one from before is kept.
  EXPECT_EQ(moved->value.crew, twice->value.crew);
  // A present but empty unit clears the assignment, unlike an empty optional, which would have
  // kept b.unit.
  EXPECT_EQ(store.update_event_asset({e.id, {}, "", {}, {}}, "acct_a", kLater)->value.unit_id, "");
  const Operation other = create(store, params("Other"));
  const Unit foreign = add_unit(store, other.id, "Foreign");
  // The message for status lists the accepted values. The foreign unit does exist, but in another
  // operation, so existence alone is not enough.
  const std::pair<EventAssetUpdateParams, std::string> refusals[] = {
      {{e.id, "lost", {}, {}, {}}, "invalid: status must be one of committed|active|withdrawn|destroyed|disabled"},
      {{e.id, {}, {}, std::string(4001, 'l'), {}}, "invalid: loadout exceeds 4000 characters"},
      {{e.id, {}, {}, {}, Crew{{"", "acct_p"}}}, "invalid: station is required"},
      {{e.id, {}, foreign.id, {}, {}}, "invalid: unit must belong to the operation"},
      {{"easset_gone", "active", {}, {}, {}}, "not found"},
  };
  for (const auto& [in, expected] : refusals) {
    auto r = store.update_event_asset(in, "acct_a", kLater);
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(err(r.error()), expected);
  }

  // Closed operations' assets still change.
  walk(store, b.op.id, {"cancelled", "archived"});
  EXPECT_TRUE(store.update_event_asset({e.id, "withdrawn", {}, {}, {}}, "acct_a", kLater));
}

TEST(OpsEventAssets, RemoveUnseatsItsCrewFirst) {
  Fixture f;
  Board b = board(f);
  OpsStore& store = *b.store;
  const std::vector<CrewStation> crew{{"pilot", "acct_p"}, {"gunner", "acct_q"}};
  const EventAsset e = store.commit_event_asset({b.op.id, "", b.arrow.id, "", "", {}}, "acct_a", kNow)->value;
  // The crew is set by an update because a commit seats nobody; without this step the removal
  // would have no participations to clear.
  ASSERT_TRUE(store.update_event_asset({e.id, {}, {}, {}, crew}, "acct_a", kNow));
  EXPECT_EQ((*store.get_event_asset(e.id))->crew, crew);

  auto removed = store.remove_event_asset(e.id, "acct_a", kLater);
  ASSERT_TRUE(removed) << err(removed.error());
  // The participations are cleared before the asset goes, so a reader that applies the events in
  // order never sees a participation pointing at a removed asset.
  EXPECT_EQ(tags(*removed), (std::vector<std::string>{"upsertParticipation", "upsertParticipation", "removeEventAsset"}));
  EXPECT_EQ(std::get<ops_op::RemoveEventAsset>(removed->back().op).id, e.id);
  for (const char* account : {"acct_p", "acct_q"}) {
    const Participation p = **store.get_participation(b.op.id, account);
    EXPECT_EQ(p.current_asset_id, "") << account;
    EXPECT_EQ(p.crew_station, "") << account;
    EXPECT_EQ(p.current_asset_label, "Arrow") << account;
  }
  EXPECT_FALSE(store.get_event_asset(e.id)->has_value());
  // The crew rows go with the asset; none may stay behind under an id that no longer exists.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_crew_stations"), "0");
  EXPECT_EQ(err(store.remove_event_asset(e.id, "acct_a", kLater).error()), "not found");
}

TEST(OpsSingleReads, AbsentIsNoErrorAndJoinsFollowDeletions) {
  Fixture f;
  Board b = board(f);
  OpsStore& store = *b.store;
  // The arrow goes through the outer result, which must hold a value, to the optional inside,
  // which must be empty. Absence is therefore told apart from a failed read.
  EXPECT_FALSE(store.get_comms_group("cg_gone")->has_value());
  EXPECT_FALSE(store.get_event_asset("easset_gone")->has_value());
  EXPECT_FALSE(store.get_owned_asset("hangar_gone")->has_value());

  CommsGroup net;
  net.name = "Net";
  net.kind = "custom";
  // Given out of order on purpose: both the list and the single read must return the members
  // sorted.
  net.member_ids = {"acct_b", "acct_a"};
  auto groups = store.replace_comms_groups(b.op.id, {net}, "acct_1", kNow);
  ASSERT_TRUE(groups) << err(groups.error());
  const CommsGroup listed = store.list_comms_groups(b.op.id)->at(0);
  EXPECT_EQ(listed.member_ids, (std::vector<std::string>{"acct_a", "acct_b"}));
  EXPECT_EQ(**store.get_comms_group(groups->value[0].id), listed);

  const EventAsset bare = store.commit_event_asset({b.op.id, "", b.arrow.id, "", "", {}}, "acct_a", kNow)->value;
  // An asset without crew rows must still be found, with an empty crew, and not be taken for
  // absent.
  EXPECT_TRUE((*store.get_event_asset(bare.id))->crew.empty());

  // A definition gone from under its entry (written by an older build) reads as an empty name.
  exec(f.path, "DELETE FROM ops_asset_definitions WHERE id = '" + b.hornet.id + "'");
  // The SQL above bypasses the store, whose own delete would refuse while this entry names the
  // definition. The entry must still be found and keep its definition_id, although there is no row
  // left to take the name from.
  const OwnedAsset orphan = **store.get_owned_asset(b.named.id);
  EXPECT_EQ(orphan.definition_name, "");
  EXPECT_EQ(orphan.definition_id, b.hornet.id);
}

}  // namespace
