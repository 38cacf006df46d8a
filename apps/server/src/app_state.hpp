#pragma once
// The shared handles of the running server. One value is built at start-up and
// copied into every handler, session and task; every field but the data
// directory is a shared handle, and nothing here is replaced after start-up.

#include <filesystem>
#include <memory>

#include "admin/audit_log.hpp"
#include "auth/service.hpp"
#include "call/registry.hpp"
#include "castrel/registry.hpp"
#include "hostmetrics/host_metrics.hpp"
#include "hubbus/bus.hpp"
#include "presence/registry.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "rpc/seams/comms_directory.hpp"
#include "rpc/seams/roster_directory.hpp"
#include "live/hub.hpp"
#include "identity/server_key.hpp"
#include "live/notifier.hpp"
#include "admin/server_identity.hpp"
#include "voice/voice_settings.hpp"

namespace messaging {
class ChannelPurger;
}

namespace voice_rooms {
class VoiceRooms;
}

namespace catalog {
class CatalogStore;
}

namespace automation {
class AutomationStore;
}

namespace tactical {
class TacticalStore;
}

namespace operations {
class OpsStore;
}

namespace schedule {
class ScheduleStore;
}

namespace schedule_rpc {
struct SweepTurnState;
}

namespace debrief {
class DebriefStore;
}

namespace actions {
class SnapshotCache;
}

namespace position {
class PositionStore;
}

namespace preflight {
class PreflightStore;
}

namespace onboarding {
class OnboardingStore;
}

namespace knowledge {
class KnowledgeStore;
}

namespace training {
class TrainingStore;
}

namespace packs {
class PackStore;
}

namespace analytics {
class AnalyticsStore;
}

namespace server {

struct AppState {
  std::filesystem::path data_dir;

  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<presence::PresenceRegistry> presence;
  std::shared_ptr<castrel::CastrelRegistry> castrel;
  std::shared_ptr<call::CallRegistry> calls;
  // Which channels are operations comms rooms; null counts as none.
  std::shared_ptr<const CommsDirectory> comms;
  std::shared_ptr<tactical::TacticalStore> tactical;
  // The operations that own boards and their rosters; null counts as none.
  std::shared_ptr<const RosterDirectory> rosters;
  std::shared_ptr<schedule::ScheduleStore> schedule;
  // The scheduling sweep's one turn and memory; null: no sweep runs.
  std::shared_ptr<schedule_rpc::SweepTurnState> schedule_sweep;
  std::shared_ptr<onboarding::OnboardingStore> onboarding;
  std::shared_ptr<preflight::PreflightStore> preflight;
  std::shared_ptr<debrief::DebriefStore> debrief;
  std::shared_ptr<knowledge::KnowledgeStore> knowledge;
  std::shared_ptr<training::TrainingStore> training;
  std::shared_ptr<analytics::AnalyticsStore> analytics;
  std::shared_ptr<const automation::AutomationStore> automation;
  // Where triggers for the automation rules go; null: nowhere.
  std::shared_ptr<AutomationTriggers> automation_triggers;
  std::shared_ptr<const packs::PackStore> packs;
  std::shared_ptr<const catalog::CatalogStore> catalog;
  std::shared_ptr<operations::OpsStore> ops;
  // The operations picture of the quick actions, kept until the next change;
  // null: every call reads its own.
  std::shared_ptr<actions::SnapshotCache> action_pictures;
  // Position shares and tracks, in memory only.
  std::shared_ptr<position::PositionStore> positions;

  std::shared_ptr<hostmetrics::HostMetrics> host_metrics;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<hubbus::HubBus> hub_bus;
  std::shared_ptr<ChangeNotifier> hub_changed;
  std::shared_ptr<admin::ServerIdentityStore> identity;
  std::shared_ptr<admin::AuditLog> audit;
  std::shared_ptr<const identity::ServerIdentityKey> identity_key;
  std::shared_ptr<const voice::VoiceSettings> voice;  // null when voice is not configured
  // The voice room ledger; a scratch one when voice is off and the file is unreadable.
  std::shared_ptr<voice_rooms::VoiceRooms> voice_rooms;
  std::shared_ptr<const std::filesystem::path> secrets_dir;
  // Removes deleted channels' rows in the background; null: nothing does.
  std::shared_ptr<messaging::ChannelPurger> channel_purger;
};

}  // namespace server
