#pragma once
// The page's one channel into the host: a command name and a JSON object of
// named arguments in, exactly one answer out. Names are matched byte for
// byte against the command table; arguments are read in table order with
// their types; sync commands run one at a time, in arrival order, on the
// command thread; async ones on the worker threads. Bodies are registered by
// name; a name without a body is declined like an unknown one.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "host/replies.hpp"
#include "host/state.hpp"
#include "host_core/config.hpp"

namespace host {

enum class ArgType : std::uint8_t { text, flag, unsigned_int, optional_i64, optional_u32, text_list, any_json, host_config };
enum class Runs : std::uint8_t { sync, async };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  Runs runs = Runs::sync;
  std::vector<ArgSpec> args;
};

// The 68 commands with their arguments, in the table's order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

using ArgValue = std::variant<std::string, bool, std::uint64_t, std::optional<std::int64_t>,
                              std::optional<std::uint32_t>, std::vector<std::string>,
                              std::shared_ptr<const nlohmann::json>, host_core::HostConfig>;

// A command's converted arguments; asking for a key the command does not
// read (or with another type) throws.
class Args {
 public:
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  bool flag(std::string_view key) const { return get<bool>(key); }
  std::uint64_t unsigned_int(std::string_view key) const { return get<std::uint64_t>(key); }
  std::optional<std::int64_t> optional_i64(std::string_view key) const {
    return get<std::optional<std::int64_t>>(key);
  }
  std::optional<std::uint32_t> optional_u32(std::string_view key) const {
    return get<std::optional<std::uint32_t>>(key);
  }
  const std::vector<std::string>& text_list(std::string_view key) const { return get<std::vector<std::string>>(key); }
  const nlohmann::json& json(std::string_view key) const { return *get<std::shared_ptr<const nlohmann::json>>(key); }
  const host_core::HostConfig& config(std::string_view key) const { return get<host_core::HostConfig>(key); }

  void add(std::string key, ArgValue value) { values_.emplace_back(std::move(key), std::move(value)); }
  std::size_t size() const { return values_.size(); }

 private:
  template <class T>
  const T& get(std::string_view key) const;
  std::vector<std::pair<std::string, ArgValue>> values_;
};

// Reads the arguments of `spec` from the invocation's object; the first
// failing one is the error text.
std::expected<Args, std::string> read_args(const CommandSpec& spec, const nlohmann::json& object);

std::string not_found_text(std::string_view name);

using Body = std::function<Reply(App&, const Args&)>;
using ReplyChannel = std::function<void(Reply)>;

class Dispatcher {
 public:
  explicit Dispatcher(App& app, std::size_t async_workers = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A name that is not a command is a programming error: it throws.
  void register_body(std::string_view name, Body body);

  // Takes the invocation over and answers it exactly once on `reply` (true),
  // or declines it without answering (false).
  bool invoke(std::string_view name, nlohmann::json args, ReplyChannel reply);

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
  };
  static void drain(Queue& q);
  void run(const CommandSpec& spec, const Body& body, const nlohmann::json& args, const ReplyChannel& reply);

  App& app_;
  std::mutex bodies_mu_;
  std::map<std::string, Body, std::less<>> bodies_;
  Queue sync_;
  Queue async_;
  std::vector<std::thread> threads_;
};

}  // namespace host
