#pragma once
// The two voice programs the host runs for its owner: the media server
// ("LiveKit") and the TURN relay ("coturn"). Their configuration files are
// written from the voice setup on every start; both run as children tied to
// the host, with their output in a log buffer each, and every stop waits for
// a confirmed exit. Not synchronised: the owner holds its voice lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host_core/event_log.hpp"
#include "host_core/server_process.hpp"
#include "host_core/voice.hpp"

namespace platform {
class Child;
}

namespace host_voice {

inline constexpr std::size_t voice_log_capacity = 1000;
inline constexpr std::chrono::milliseconds stop_confirm_deadline{1500};

struct StopNotRunning {
  friend bool operator==(const StopNotRunning&, const StopNotRunning&) = default;
};
struct StopAlreadyExited {
  friend bool operator==(const StopAlreadyExited&, const StopAlreadyExited&) = default;
};
struct StopTerminated {
  std::uint64_t ms = 0;  // from the kill to the observed exit
  friend bool operator==(const StopTerminated&, const StopTerminated&) = default;
};
using StopOutcome = std::variant<StopNotRunning, StopAlreadyExited, StopTerminated>;
std::string stop_text(const StopOutcome& outcome);

// The waits, the monotonic clock, the tie check and the kill of a child;
// tests pass their own. Empty members keep the real ones.
struct ChildSeams {
  host_core::Sleeper sleep{};
  host_core::SteadyClock clock{};
  host_core::TieCheck tie{};
  std::function<std::expected<void, std::string>(platform::Child&)> kill{};
};

class ManagedChild {
 public:
  explicit ManagedChild(std::string name);
  ~ManagedChild();  // stops its process, ignoring the outcome
  ManagedChild(const ManagedChild&) = delete;
  ManagedChild& operator=(const ManagedChild&) = delete;

  std::expected<std::uint32_t, std::string> start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const EnvList& env,
                                                  const std::optional<std::filesystem::path>& cwd);
  // An ended process is forgotten by this call.
  host_core::ServerStatus status();
  // An unconfirmed stop keeps the process, so a later stop retries it.
  std::expected<StopOutcome, std::string> stop();

  const std::string& name() const { return name_; }
  const host_core::LogBuffer& logs() const { return logs_; }
  void set_seams(const ChildSeams& seams);

 private:
  std::string name_;
  std::unique_ptr<platform::Child> child_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  host_core::LogBuffer logs_{voice_log_capacity};
  ChildSeams seams_;
};

struct TlsPair {
  std::filesystem::path cert;  // the full certificate chain
  std::filesystem::path key;
};

class VoiceServices {
 public:
  VoiceServices();

  // The progress notes in order, or the reason voice did not start.
  std::expected<std::vector<std::string>, std::string> start(const VoiceSetup& setup,
                                                             const std::filesystem::path& data_dir,
                                                             const std::optional<TlsPair>& tls);
  // Stops LiveKit, then coturn, whatever the first gave.
  std::expected<void, std::string> stop();
  void stop_quietly() { (void)stop(); }

  ManagedChild& livekit() { return livekit_; }
  ManagedChild& coturn() { return coturn_; }
  void set_seams(const ChildSeams& seams);

 private:
  ManagedChild livekit_{"LiveKit"};
  ManagedChild coturn_{"coturn"};
  host_core::Sleeper sleep_;
};

// The voice folder of a data directory.
std::filesystem::path voice_dir(const std::filesystem::path& data_dir);
// The two configuration files, exactly as written.
std::string livekit_yaml(const VoiceSetup& setup, bool tls);
std::string turnserver_conf(const VoiceSetup& setup, const std::optional<std::string>& external_ip, bool tls);

}  // namespace host_voice
