/*
 * Pins down how server figures, a squadron registry and an optional snapshot file become module
 * snapshots and one overall picture. The first tests build single modules from literal figures,
 * and a table checks how module healths combine. The Pellix fixture then gives each test its own
 * temporary folder, where a snapshot file is written and read back through the code under test.
 * The last two tests run the whole assembly, where module order and the combined health matter.
 * Several checks compare serialized text, so key order, number form and left-out fields are part
 * of what must hold.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <common/fs.hpp>
#include <gtest/gtest.h>
#include <hubbus/json.hpp>
#include <nlohmann/json.hpp>
#include <support/temp_dir.hpp>
#include <wire/writer.hpp>

#include "livestate/live_state.hpp"

namespace {

using namespace livestate;
using hubbus::ComponentHealth;
using hubbus::Metric;
using hubbus::ModuleKind;
using hubbus::ModuleSnapshot;

// Passed in as the current time, so generated_at can be compared exactly; the modules must carry
// this text unchanged, fraction included.
const std::string kNow = "2024-05-01T10:00:00.25Z";

// Host metrics are expected after the module's own three, in this order.
std::vector<Metric> host() {
  return {Metric{"cpu", "CPU", 12.3, "%"}, Metric{"memory", "Memory", 75.0, "%"}};
}

// Reduces metrics to their keys, so that a test can check which ones are present and in what order
// apart from their values.
std::vector<std::string> keys(const std::vector<Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.key);
  return out;
}

TEST(QuorvaneModule, NoConnectionsAndNoCalls) {
  const auto m = quorvane_module(ServerFigures{0, {}, host()}, kNow);
  EXPECT_EQ(m.module, ModuleKind::quorvane);
  EXPECT_EQ(m.name, "Quorvane");
  EXPECT_EQ(m.health, ComponentHealth::operational);
  EXPECT_EQ(m.generated_at, kNow);
  EXPECT_TRUE(m.entities.empty());
  // Object members come out in alphabetical order while the array keeps metric order. Whole
  // numbers are written as 0.0, and a metric without a unit has no "unit" key at all.
  EXPECT_EQ(wire::to_text(wire::write_value(m.metrics)),
            R"([{"key":"connections","label":"Connections","value":0.0},)"
            R"({"key":"voice_rooms","label":"Active voice rooms","value":0.0},)"
            R"({"key":"voice_participants","label":"In voice","value":0.0},)"
            R"({"key":"cpu","label":"CPU","unit":"%","value":12.3},)"
            R"({"key":"memory","label":"Memory","unit":"%","value":75.0}])");
}

TEST(QuorvaneModule, CallsBecomeRoomsInChannelOrder) {
  // Given as B, A, a, the rooms must come out as A, B, a: byte order, capitals first. The room
  // with nobody in it still counts, so voice_rooms is 3, while voice_participants is 3 + 1 + 0 =
  // 4.
  const auto m = quorvane_module(ServerFigures{5, {{"B", 3}, {"A", 1}, {"a", 0}}, {}}, kNow);
  EXPECT_EQ(keys(m.metrics), (std::vector<std::string>{"connections", "voice_rooms", "voice_participants"}));
  EXPECT_EQ(m.metrics[0].value, 5.0);
  EXPECT_EQ(m.metrics[1].value, 3.0);
  EXPECT_EQ(m.metrics[2].value, 4.0);
  EXPECT_EQ(wire::to_text(wire::write_value(m.entities)),
            R"([{"detail":"1 in voice","health":"operational","id":"A","kind":"voice_room","label":"A"},)"
            R"({"detail":"3 in voice","health":"operational","id":"B","kind":"voice_room","label":"B"},)"
            R"({"detail":"0 in voice","health":"operational","id":"a","kind":"voice_room","label":"a"}])");
}

// The ranking from best to worst is operational, unknown, degraded, down. Unknown therefore
// outranks operational but hides neither degraded nor down, and an empty list gives unknown.
TEST(OverallHealth, WorstModuleWins) {
  using H = ComponentHealth;
  struct Case {
    std::vector<H> healths;
    H overall;
  };
  const Case cases[] = {
      {{}, H::unknown},
      {{H::operational}, H::operational},
      {{H::operational, H::unknown}, H::unknown},
      {{H::unknown, H::degraded, H::operational}, H::degraded},
      {{H::degraded, H::down, H::unknown}, H::down},
      {{H::down, H::operational}, H::down},
  };
  for (const auto& c : cases) {
    std::vector<ModuleSnapshot> modules;
    // Only the health differs between these modules; kind, name and time are the same throughout.
    for (auto h : c.healths) modules.push_back(ModuleSnapshot{ModuleKind::system, "", h, "", {}, {}});
    EXPECT_EQ(overall_health(modules), c.overall) << modules.size();
  }
}

// dir must stay declared before file, because members are initialised in declaration order and
// file is built from dir.
struct Pellix : ::testing::Test {
  support::TempDir dir;
  std::filesystem::path file = dir / "pellix.json";
  void write(std::string_view text) { ASSERT_TRUE(common::write_atomic(file, text)); }
};

TEST_F(Pellix, FileSnapshotIsUsedAsThePellixModule) {
  // The file names another module, yet the result must be pellix: the kind is not taken from the
  // file, while name, health, time, metrics and entities are. Whitespace after the document is
  // accepted, and the integer 2 is read as 2.0.
  write(R"({"module":"castrel","name":"Media","health":"down","generatedAt":"2024-04-30T00:00:00Z",)"
        R"("metrics":[{"key":"rooms","label":"Rooms","value":2}],)"
        R"("entities":[{"id":"r1","label":"Room","kind":"room","health":"degraded","detail":"x"}]})"
        "\n\t \r\n");
  const auto m = pellix_module(file, kNow);
  EXPECT_EQ(m.module, ModuleKind::pellix);
  EXPECT_EQ(m.name, "Media");
  EXPECT_EQ(m.health, ComponentHealth::down);
  EXPECT_EQ(m.generated_at, "2024-04-30T00:00:00Z");
  // ASSERT rather than EXPECT, since the next line indexes the vector and must not run on an empty
  // one.
  ASSERT_EQ(m.metrics.size(), 1u);
  EXPECT_EQ(m.metrics[0].value, 2.0);
  ASSERT_EQ(m.entities.size(), 1u);
  EXPECT_EQ(m.entities[0].detail, "x");
}

TEST_F(Pellix, AnythingElseGivesTheDefaultModule) {
  // Whole snapshots are compared, so a refused file may leave no trace: even the time must be
  // kNow, not the file's "g".
  const ModuleSnapshot fallback{ModuleKind::pellix, "Pellix", ComponentHealth::unknown, kNow, {}, {}};
  EXPECT_EQ(pellix_module(std::nullopt, kNow), fallback);
  EXPECT_EQ(pellix_module(std::filesystem::path(), kNow), fallback);
  EXPECT_EQ(pellix_module(dir / "missing.json", kNow), fallback);
  EXPECT_EQ(pellix_module(dir.path(), kNow), fallback);  // a folder

  const std::string valid = R"({"module":"pellix","name":"P","health":"operational","generatedAt":"g",)"
                            R"("metrics":[],"entities":[]})";
  // Each text breaks one rule: it is empty, has text or a second document after the first, spells
  // a health with a capital, lacks "entities", or holds a byte that is not UTF-8. That byte sits
  // in an ordinary literal between raw ones because raw strings take no escapes.
  const std::string bad_texts[] = {
      "",
      valid + " trailing",
      valid + valid,
      R"({"module":"pellix","name":"P","health":"Operational","generatedAt":"g","metrics":[],"entities":[]})",
      R"({"module":"pellix","name":"P","health":"operational","generatedAt":"g","metrics":[]})",
      // Not UTF-8.
      R"({"module":"pellix","name":"P)" "\xff" R"(","health":"operational","generatedAt":"g","metrics":[],"entities":[]})",
  };
  for (const auto& text : bad_texts) {
    write(text);
    EXPECT_EQ(pellix_module(file, kNow), fallback) << text;
  }
  // The unaltered text must load, which shows that the refusals above came from the alterations
  // and not from the shared base.
  write(valid);
  EXPECT_EQ(pellix_module(file, kNow).name, "P");
}

TEST_F(Pellix, PathComesFromTheEnvironment) {
  ::unsetenv(kPellixSnapshotEnv);
  EXPECT_EQ(pellix_snapshot_path(), std::nullopt);
  ::setenv(kPellixSnapshotEnv, "", 1);
  // A variable set to empty text counts the same as an unset one.
  EXPECT_EQ(pellix_snapshot_path(), std::nullopt);
  ::setenv(kPellixSnapshotEnv, file.c_str(), 1);
  EXPECT_EQ(pellix_snapshot_path(), file);
  ::setenv(kPellixSnapshotEnv, "/tmp/caf\xe9.json", 1);
  // The lone byte e9 is not valid UTF-8; the path must keep the variable's bytes as they are.
  EXPECT_EQ(pellix_snapshot_path(), std::filesystem::path("/tmp/caf\xe9.json"));
  ::unsetenv(kPellixSnapshotEnv);
}

TEST_F(Pellix, DownPellixMakesTheWholePictureDown) {
  write(R"({"module":"castrel","name":"Pellix","health":"down","generatedAt":"g","metrics":[],"entities":[]})");
  castrel::CastrelRegistry reg;
  // Default figures and an empty registry leave the file's "down" to decide the overall health.
  const auto s = build_hub_state(ServerFigures{}, reg, kNow, file);
  ASSERT_EQ(s.modules.size(), 4u);
  EXPECT_EQ(s.modules[2].module, ModuleKind::pellix);
  EXPECT_EQ(s.modules[2].health, ComponentHealth::down);
  EXPECT_EQ(s.overall, ComponentHealth::down);
}

TEST(BuildHubState, WholePicture) {
  castrel::CastrelRegistry reg;
  ASSERT_TRUE(castrel::add_squadron(reg, "sq1", "Red", 4));
  // Without a snapshot path pellix falls back to unknown, as orrin also reports, so the overall
  // health is unknown although quorvane and castrel are operational. The squadron's 4 appears both
  // in its detail and in the pilots metric.
  const auto s = build_hub_state(ServerFigures{2, {{"ch1", 2}}, host()}, reg, kNow, std::nullopt);
  // Every module but orrin is operational; orrin keeps the picture "unknown".
  EXPECT_EQ(wire::to_text(hubbus::write_hub_state_value(s)),
            R"({"generatedAt":"2024-05-01T10:00:00.25Z","modules":[)"
            R"({"entities":[{"detail":"2 in voice","health":"operational","id":"ch1","kind":"voice_room","label":"ch1"}],)"
            R"("generatedAt":"2024-05-01T10:00:00.25Z","health":"operational","metrics":[)"
            R"({"key":"connections","label":"Connections","value":2.0},)"
            R"({"key":"voice_rooms","label":"Active voice rooms","value":1.0},)"
            R"({"key":"voice_participants","label":"In voice","value":2.0},)"
            R"({"key":"cpu","label":"CPU","unit":"%","value":12.3},)"
            R"({"key":"memory","label":"Memory","unit":"%","value":75.0}],"module":"quorvane","name":"Quorvane"},)"
            R"({"entities":[{"detail":"4 pilots","health":"operational","id":"sq1","kind":"squadron","label":"Red"}],)"
            R"("generatedAt":"2024-05-01T10:00:00.25Z","health":"operational","metrics":[)"
            R"({"key":"squadrons","label":"Squadrons","value":1.0},)"
            R"({"key":"operations","label":"Active operations","value":0.0},)"
            R"({"key":"pilots","label":"Connected pilots","value":4.0}],"module":"castrel","name":"Castrel"},)"
            R"({"entities":[],"generatedAt":"2024-05-01T10:00:00.25Z","health":"unknown","metrics":[],)"
            R"("module":"pellix","name":"Pellix"},)"
            R"({"entities":[],"generatedAt":"2024-05-01T10:00:00.25Z","health":"unknown","metrics":[],)"
            R"("module":"orrin","name":"Orrin"}],"overall":"unknown"})");
}

}  // namespace
