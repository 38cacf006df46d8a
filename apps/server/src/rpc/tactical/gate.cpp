/*
 * Decides before a tactical method runs whether the account may call it: an empty result lets the
 * call go on, an RpcError refuses it. Control runs from the tactical_gate overloads into gate,
 * which checks id lengths, finds the board, then applies the briefing lock and after it the
 * capability check. Both checks read through one Reads object, so they see the same state. A lock,
 * stage or authority read that fails leads to a refusal, not to a pass.
 */
#include "rpc/tactical/gate.hpp"

#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common/time.hpp"
#include "rpc/tactical/methods.hpp"
#include "tactical/authority_ops.hpp"

namespace rpc {

// Named, so these helpers do not meet another family's in a unity batch.
namespace tactical_gate_detail {

// Counted in bytes, not characters: 128 bytes pass and 129 are refused.
constexpr std::size_t kIdLimit = 128;
constexpr std::string_view kEvaluationFailed = "tactical authority evaluation failed";

// One line, written whole.
void log_line(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

// A params member as the method's record reads it: the object's key, or the
// element at the key's position of an array; other names read object keys.
template <class Json>
const Json* param(std::string_view method, const Json& params, std::string_view key) {
  // A method without a record has no known positions, so its params are only read by key.
  if (const auto* m = tactical_rpc::find_method_params(method)) return tactical_rpc::param_value(*m, params, key);
  return tactical_rpc::object_member(params, key);
}

// A missing member, a null and a value of another type all become nullopt: "7" gives text, the
// number 7 gives nothing.
template <class Json>
std::optional<std::string> text_of(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->template get<std::string>();
}

// Keeps absent values visible in the log line. An empty string is a value and stays empty.
std::string or_dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

// The gate's reads for one request share one connection, opened on first
// use, and one read transaction: they judge one state of the board, and wait
// at most once for a writer's commit instead of once per read.
class Reads {
 public:
  explicit Reads(const tactical::TacticalStore& store) : store_(store) {}

  // Both members are set only once the connection and the transaction have succeeded, so a failure
  // leaves nothing half open and the next call tries again. The pointer stays good as long as this
  // object. After done() the connection remains but no new transaction is begun, so further reads
  // would lose the shared view.
  tactical::ReadResult<tactical::sql::Connection*> db() {
    if (!db_) {
      auto opened = store_.open_connection();
      if (!opened) return std::unexpected(opened.error());
      auto tx = tactical::sql::Transaction::begin(*opened, tactical::sql::Transaction::Mode::deferred);
      if (!tx) return std::unexpected(tx.error());
      db_ = std::move(*opened);
      tx_ = std::move(*tx);
    }
    return &*db_;
  }

  // Ends the read, so that a write of the same request is not kept waiting
  // for this connection's lock.
  void done() { tx_.reset(); }

  tactical::ReadResult<tactical::AuthorityDecision> evaluate(std::string_view board, std::string_view account,
                                                             std::string_view capability,
                                                             std::optional<std::string_view> object) {
    auto c = db();
    if (!c) return std::unexpected(c.error());
    return tactical::evaluate_authority(**c, board, account, capability, object);
  }

 private:
  const tactical::TacticalStore& store_;
  std::optional<tactical::sql::Connection> db_;
  // Declared after the connection: it ends before the connection goes.
  std::optional<tactical::sql::Transaction> tx_;
};

std::optional<RpcError> briefing_lock(Reads& reads, std::string_view method, std::string_view board,
                                      std::string_view account) {
  // A failed evaluation counts as not allowed, so trouble reading the authority data never lifts
  // the lock.
  const auto lock_allowed = [&] {
    auto d = reads.evaluate(board, account, "tactical.board.lock", std::nullopt);
    return d && d->allowed;
  };
  // Exempt methods pass, lock-holder methods need the lock capability whether or not the board is
  // locked, and the rest go on to the check of the board itself.
  switch (tactical::briefing_lock_class(method)) {
    case tactical::LockClass::exempt: return std::nullopt;
    case tactical::LockClass::lock_holder:
      if (lock_allowed()) return std::nullopt;
      return RpcError::make(403, "capability tactical.board.lock required");
    case tactical::LockClass::locked_board_check: break;
  }
  // A failed connection is turned into a failed lock read, so one branch below handles both.
  auto db = reads.db();
  auto locked = db ? tactical::TacticalStore::board_locked(**db, board)
                   : tactical::ReadResult<bool>(std::unexpected(db.error()));
  if (!locked) {
    log_line(fmt::format(
        "[tactical-authority] ERROR: briefing-lock read failed (failing closed) method={} board={} err={}", method,
        board, locked.error().message));
    return RpcError::make(500, kEvaluationFailed);
  }
  // The capability is evaluated only when the board is locked; an unlocked board costs no extra
  // read.
  if (*locked && !lock_allowed()) return RpcError::make(403, "board is locked for briefing");
  return std::nullopt;
}

template <class Json>
std::optional<RpcError> capability_gate(Reads& reads, const tactical::TacticalStore& store, std::string_view method,
                                        const Json& params, std::string_view capability, std::string_view board,
                                        std::string_view account) {
  auto db = reads.db();
  auto stage = db ? tactical::effective_enforcement_stage(**db, board)
                  : tactical::ReadResult<std::string>(std::unexpected(db.error()));
  if (!stage) {
    log_line(fmt::format(
        "[tactical-authority] ERROR: enforcement-stage read failed (failing closed) method={} board={} err={}",
        method, board, stage.error().message));
    return RpcError::make(500, kEvaluationFailed);
  }
  // Methods that administer authority are enforced at every stage. For the others, "off" skips
  // evaluation, "enforce" can refuse, and any other stage evaluates and logs but lets the call
  // through.
  const bool admin = tactical::is_authority_admin_method(method);
  const bool enforced = admin || *stage == "enforce";
  if (*stage == "off" && !admin) return std::nullopt;

  // unitId is tried only when id is absent. An id that is present but not a string gives no
  // target, and unitId is not consulted.
  const Json* first = param(method, params, "id");
  if (first == nullptr) first = param(method, params, "unitId");
  const std::optional<std::string> target = text_of(first);
  const std::optional<std::string> predicted = text_of(tactical_rpc::object_member(params, "predicted"));

  auto decision = reads.evaluate(board, account, capability, target);
  if (!decision) {
    log_line(fmt::format(
        "[tactical-authority] ERROR: evaluation failed (failing closed) method={} board={} account={} cap={} err={}",
        method, board, account, capability, decision.error().message));
    return RpcError::make(500, kEvaluationFailed);
  }
  const tactical::AuthorityDecision& d = *decision;
  const std::string_view verdict = d.allowed ? "allow" : "deny";
  // The client's prediction serves comparison alone and never changes the outcome: "allow" against
  // a server verdict of "deny" gives NO and the extra log line below.
  const std::string match = !predicted ? "n/a" : (*predicted == verdict ? "yes" : "NO");
  log_line(fmt::format(
      "[tactical-authority] {} method={} board={} account={} role={} assignment={} wing={} grants={} cap={} "
      "object={} result={} via={} predicted={} match={} reason={}",
      enforced ? "ENFORCE" : "LOG-ONLY", method, board, account, d.role, or_dash(d.assignment),
      or_dash(d.assignmentWing), d.grantCount, d.capability, or_dash(target),
      d.allowed ? "ALLOW" : (enforced ? "DENY-ENFORCED" : "DENY"), d.via, or_dash(predicted), match, d.reason));
  if (match == "NO")
    log_line(fmt::format(
        "[tactical-authority] PREDICTION-MISMATCH method={} board={} account={} cap={} object={} client={} "
        "server={} \xE2\x80\x94 client evaluator diverges from the server",
        method, board, account, d.capability, or_dash(target), *predicted, verdict));
  // Placed after the logging so that allowed calls and unenforced denials leave a line too.
  if (d.allowed || !enforced) return std::nullopt;

  const std::string detail = fmt::format("capability {} ({}) \xE2\x80\x94 {}", d.capability, d.via, d.reason);
  // Has to come before record_denial, which writes through the store while this request still
  // holds its read.
  reads.done();
  // The refusal doesn't depend on the audit entry: if the write fails, a warning is logged and the
  // 403 is still returned.
  if (auto r = store.record_denial(board, method, account, target.value_or(""), detail, common::now_rfc3339()); !r)
    log_line(fmt::format("[tactical-authority] WARNING: denial audit write failed board={} method={} err={}", board,
                         method, r.error().message));
  return RpcError::make(403, fmt::format("capability {} required", capability));
}

template <class Json>
std::optional<RpcError> gate(std::string_view method, const Json& params, const server::AppState& state,
                             std::string_view account_id) {
  const std::optional<std::string_view> capability = tactical::capability_for_method(method);
  // Lengths are checked before any database work or logging, as these values end up in queries and
  // log lines. predicted is read by key alone, the same way capability_gate reads it.
  if (capability)
    for (std::string_view key : {"boardId", "id", "unitId", "predicted"}) {
      const Json* v = key == "predicted" ? tactical_rpc::object_member(params, key) : param(method, params, key);
      if (v != nullptr && v->is_string() && v->template get_ref<const std::string&>().size() > kIdLimit)
        return RpcError::make(400, fmt::format("{} exceeds {} bytes", key, kIdLimit));
    }
  const std::optional<std::string> board = text_of(param(method, params, "boardId"));
  // Without a board id in text form, or without a store, there is no board to judge and the gate
  // has no objection.
  if (!board || !state.tactical) return std::nullopt;
  Reads reads(*state.tactical);
  // Runs before the capability test below, so the briefing lock also covers methods that have no
  // capability assigned.
  if (auto refused = briefing_lock(reads, method, *board, account_id)) return refused;
  if (!capability) return std::nullopt;
  return capability_gate(reads, *state.tactical, method, params, *capability, *board, account_id);
}

}  // namespace tactical_gate_detail

// The two overloads accept params parsed with either JSON type and share one template, so the
// rules cannot drift apart between them.
std::optional<RpcError> tactical_gate(std::string_view method, const nlohmann::json& params,
                                      const server::AppState& state, std::string_view account_id) {
  return tactical_gate_detail::gate(method, params, state, account_id);
}

std::optional<RpcError> tactical_gate(std::string_view method, const nlohmann::ordered_json& params,
                                      const server::AppState& state, std::string_view account_id) {
  return tactical_gate_detail::gate(method, params, state, account_id);
}

}  // namespace rpc
