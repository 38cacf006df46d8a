#pragma once
// The castrel lists ("castrel lock"): the squadrons in play with their pilot
// counts and the operations in progress with their phase, shown on the live
// hub as the castrel module. Memory only; entries are added or replaced, never
// removed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <hubbus/records.hpp>
#include <wire/schema.hpp>

namespace castrel {

inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxPhaseChars = 60;
inline constexpr std::uint32_t kMaxPilots = 10'000;
inline constexpr std::size_t kMaxSquadrons = 100;
inline constexpr std::size_t kMaxOperations = 100;

struct CastrelSquadron {
  std::string id;
  std::string name;
  std::uint32_t pilots = 0;
  friend bool operator==(const CastrelSquadron&, const CastrelSquadron&) = default;
};

struct CastrelOperation {
  std::string id;
  std::string name;
  std::string phase;
  friend bool operator==(const CastrelOperation&, const CastrelOperation&) = default;
};

// Parameters of "castrel.addSquadron" and "castrel.addOperation".
struct SquadronParams {
  std::string id;
  std::string name;
  std::uint32_t pilots = 0;
  friend bool operator==(const SquadronParams&, const SquadronParams&) = default;
};

struct OperationParams {
  std::string id;
  std::string name;
  std::string phase;
  friend bool operator==(const OperationParams&, const OperationParams&) = default;
};

enum class CastrelErrorKind : std::uint8_t {
  invalid,        // a value over its limit (answered 400)
  limit_reached,  // the list is full (answered 409)
};

struct CastrelError {
  CastrelErrorKind kind = CastrelErrorKind::invalid;
  std::string message;  // "id exceeds 128 bytes", "squadron limit reached (100)", ...
  friend bool operator==(const CastrelError&, const CastrelError&) = default;
};

// Added, or the reason nothing changed.
using CastrelAddOutcome = std::expected<void, CastrelError>;

class CastrelRegistry {
 public:
  // Copies of the lists, in the order entries were last added.
  std::vector<CastrelSquadron> squadrons() const;
  std::vector<CastrelOperation> operations() const;

 private:
  friend CastrelAddOutcome add_squadron(CastrelRegistry&, std::string_view, std::string_view, std::uint32_t);
  friend CastrelAddOutcome add_operation(CastrelRegistry&, std::string_view, std::string_view, std::string_view);
  friend hubbus::ModuleSnapshot summary_card(const CastrelRegistry&, std::string_view);

  mutable std::mutex mu_;
  std::vector<CastrelSquadron> squadrons_;
  std::vector<CastrelOperation> operations_;
};

// Adds the squadron, or replaces the one with the same id and moves it to the
// end (a replacement is never refused for the limit). Pilots above kMaxPilots
// are stored as kMaxPilots.
CastrelAddOutcome add_squadron(CastrelRegistry& registry, std::string_view id, std::string_view name,
                               std::uint32_t pilots);
// The same for operations, with the phase limit.
CastrelAddOutcome add_operation(CastrelRegistry& registry, std::string_view id, std::string_view name,
                                std::string_view phase);

// The castrel module of the hub picture, stamped with `generated_at`.
hubbus::ModuleSnapshot summary_card(const CastrelRegistry& registry, std::string_view generated_at);

}  // namespace castrel

template <>
struct wire::Schema<castrel::CastrelSquadron> {
  using R = castrel::CastrelSquadron;
  static constexpr std::string_view name = "CastrelSquadron";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("pilots", &R::pilots),
  };
};

template <>
struct wire::Schema<castrel::CastrelOperation> {
  using R = castrel::CastrelOperation;
  static constexpr std::string_view name = "CastrelOperation";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("phase", &R::phase),
  };
};

template <>
struct wire::Schema<castrel::SquadronParams> {
  using R = castrel::SquadronParams;
  static constexpr std::string_view name = "SquadronParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("pilots", &R::pilots),
  };
};

template <>
struct wire::Schema<castrel::OperationParams> {
  using R = castrel::OperationParams;
  static constexpr std::string_view name = "OperationParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("phase", &R::phase),
  };
};
