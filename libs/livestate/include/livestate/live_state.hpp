#pragma once
// The live hub picture built from plain inputs: the server's own module
// ("quorvane": connections, voice rooms, host load), the castrel lists, the
// pellix module from an optional snapshot file, and orrin. The caller gathers
// the figures under their owners' locks and hands them in; nothing here fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <castrel/registry.hpp>
#include <hubbus/records.hpp>

namespace livestate {

// Names the file that holds the pellix module's snapshot as JSON.
inline constexpr const char* kPellixSnapshotEnv = "QUORVANE_PELLIX_SNAPSHOT";

struct ActiveCall {
  std::string channel_id;
  std::uint64_t participants = 0;
};

struct ServerFigures {
  std::uint64_t connections = 0;             // registered hub connections
  std::vector<ActiveCall> calls;             // every active voice call, any order
  std::vector<hubbus::Metric> host_metrics;  // the host sampler's metrics, in its order
};

// "connections", "voice_rooms", "voice_participants", then the host metrics;
// one "voice_room" entity per call in ascending channel id order.
hubbus::ModuleSnapshot quorvane_module(const ServerFigures& figures, std::string_view now);

// The file kPellixSnapshotEnv names, by its bytes (a file name need not be
// UTF-8); none when unset or empty.
std::optional<std::filesystem::path> pellix_snapshot_path();

// The snapshot in the file (its module set to pellix) when the file reads as
// UTF-8 holding one ModuleSnapshot and nothing but white space after it;
// otherwise "Pellix", "unknown", no metrics, no entities, stamped `now`.
// The file is read on every call.
hubbus::ModuleSnapshot pellix_module(const std::optional<std::filesystem::path>& path, std::string_view now);

hubbus::ModuleSnapshot orrin_module(std::string_view now);

// The worst health by "operational" < "unknown" < "degraded" < "down";
// "unknown" for no modules.
hubbus::ComponentHealth overall_health(const std::vector<hubbus::ModuleSnapshot>& modules);

// The whole picture stamped `now`: quorvane, castrel, pellix, orrin.
hubbus::HubState build_hub_state(const ServerFigures& figures, const castrel::CastrelRegistry& castrel,
                                 const std::string& now, const std::optional<std::filesystem::path>& pellix_path);

}  // namespace livestate
