#pragma once
// One client's WebSocket at GET /ws: handshake (hello, optional identity
// proof, welcome), registration in the hub, snapshot frames, then the main
// loop with heartbeat, session re-check, request rate limit and the outbound
// queue, and the teardown.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "records/session.hpp"
#include "rpc/core/hashing_steps.hpp"
#include "rpc/core/session_context.hpp"

namespace common {
class BoundedPool;
}
namespace net {
class FairQueue;
class MemberLoads;
}

namespace ws {

class Rechecks;

// The stores whose whole reads may wait at their file's gate. The long reads
// of each take their turns on threads of their own: a wait at one file's gate
// holds up no read of another file.
enum class LongReadStore : std::uint8_t { accounts, automation, chat, operations, schedule, training };
inline constexpr std::size_t kLongReadStores = 6;

// What a request becomes: the reply's result or its error, or the steps of a
// request that hashes a password.
using RequestOutcome = std::variant<records::RpcReply, HashingSteps<records::RpcReply>>;
using RequestHandler =
    std::function<RequestOutcome(const records::Envelope& request, const server::AppState&, const SessionContext&)>;

struct OutboundLimits {
  std::uint64_t max_queued_frames = 4096;
  std::uint64_t max_queued_bytes = 16'777'216;
  std::chrono::milliseconds send_timeout{60'000};
  // After the close notice and frame, a peer that has not completed the
  // closing handshake by then has its connection cut.
  std::chrono::milliseconds close_timeout{5'000};
};

struct SessionSettings {
  std::vector<records::Capability> server_caps{records::Capability::presence, records::Capability::typing,
                                               records::Capability::receipts, records::Capability::resume,
                                               records::Capability::deflate};
  std::chrono::milliseconds recheck_interval{20'000};
  OutboundLimits outbound;
  std::vector<std::uint16_t> supported_versions{1};
  records::HeartbeatConfig heartbeat{20'000, 60'000};
  records::Limits limits{1'048'576, 64};
  server::AppState state;
  std::vector<std::uint8_t> channel_binding;  // empty on plain connections
  RequestHandler handler;
  // Requests the handler answers without blocking (no store, no wait): run
  // on the connection's own strand instead of the blocking pool. Null: none.
  bool (*answers_at_once)(const records::Envelope&) = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
  // Once signed in, a member's blocking jobs take their turns here, and its
  // requests and unwritten replies are bounded there. Null: straight to
  // `blocking`, unbounded.
  net::FairQueue* fair = nullptr;
  // Requests that are one long read of a store (long_read below) take their
  // turns in that store's queue instead, on threads of its own: while they
  // wait at its log's gate they hold none of the threads that writes, short
  // reads and the long reads of other stores need. Null: as the rest.
  std::optional<LongReadStore> (*long_read)(const records::Envelope&) = nullptr;
  std::array<net::FairQueue*, kLongReadStores> long_reads{};
  net::MemberLoads* loads = nullptr;
  // Gathers the connections' session re-checks into shared store reads;
  // null: each connection re-checks on its own.
  std::shared_ptr<Rechecks> rechecks;
  // Password hashing; a request that needs it is answered busy without one.
  common::BoundedPool* hashing = nullptr;
  // A client that has not sent its hello by then is closed with protocolViolation.
  std::chrono::milliseconds hello_timeout{60'000};
};

inline constexpr std::size_t kMaxMessageBytes = 1'048'576;

// The server's request handler: session methods, then the dispatcher.
RequestOutcome dispatch_request(const records::Envelope& request, const server::AppState& state,
                                const SessionContext& ctx);

// Whether dispatch_request answers `request` without touching a store:
// "ping", unless its params name a board (the board gate reads the store).
bool answers_at_once(const records::Envelope& request);

// The store, when `request` names a method whose work is one long read of
// that store's whole file, which may wait at the file's gate
// (common::sqlite::LongRead).
std::optional<LongReadStore> long_read(const records::Envelope& request);

}  // namespace ws
