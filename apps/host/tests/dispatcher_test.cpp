/*
 * Checks how a Dispatcher resolves names, converts arguments, schedules bodies and turns failures
 * into replies, using bodies registered by the tests. DispatchFixture gives every command in the
 * table a body that echoes its converted arguments and records its name; the tests of scheduling
 * and failures register a few of their own on a plain HostFixture. Most calls go through call(),
 * which invokes and waits for the reply. Where a test has to go on while a body is blocked, or
 * count the answers, it uses invoke directly.
 */
#include "host/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "fixture.hpp"
#include "wire/parse.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;
using testing::HostFixture;

nlohmann::json parse(std::string_view text) { return wire::parse_json(text).value(); }

// Invokes and waits for the one answer; none when declined.
std::optional<Reply> call(Dispatcher& d, std::string_view name, std::string_view args) {
  // The callback shares ownership of the promise, so an answer that arrives after the wait below
  // has given up still has somewhere to go.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answered = promise->get_future();
  // An empty optional means that the call was declined and no answer will come; a command that ran
  // and failed gives a Reply holding an error instead.
  if (!d.invoke(name, parse(args), [promise](Reply r) { promise->set_value(std::move(r)); })) return std::nullopt;
  if (answered.wait_for(20s) != std::future_status::ready) return Reply(std::unexpected(std::string("no answer")));
  return answered.get();
}

// Bodies run on the dispatcher's threads, hence the lock around each entry.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  void note(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
};

struct DispatchFixture : HostFixture {
  Dispatcher dispatcher{*app};
  Recorder recorder;

  // Every command gets a body that records its converted arguments.
  DispatchFixture() {
    for (const auto& spec : command_table()) {
      // The capture of spec refers to the table's own entry and not to the loop variable, so the
      // body can use it after the loop as long as the table lives.
      dispatcher.register_body(spec.name, [this, &spec](App&, const Args& args) -> Reply {
        nlohmann::json seen = nlohmann::json::object();
        for (const auto& a : spec.args) {
          const std::string k(a.key);
          // Each type is read through its own getter, so the echo shows the value after
          // conversion. A type without a case here would leave its key out of the reply.
          switch (a.type) {
            case ArgType::text: seen[k] = args.text(a.key); break;
            case ArgType::flag: seen[k] = args.flag(a.key); break;
            case ArgType::unsigned_int: seen[k] = args.unsigned_int(a.key); break;
            case ArgType::optional_i64: {
              const auto v = args.optional_i64(a.key);
              // A missing optional is echoed as null, which is why {"label":""} comes back with
              // null for both expiresMs and maxUses.
              seen[k] = v ? nlohmann::json(*v) : nlohmann::json();
              break;
            }
            case ArgType::optional_u32: {
              const auto v = args.optional_u32(a.key);
              seen[k] = v ? nlohmann::json(*v) : nlohmann::json();
              break;
            }
            case ArgType::text_list: seen[k] = args.text_list(a.key); break;
            case ArgType::any_json: seen[k] = args.json(a.key); break;
            case ArgType::host_config: seen[k] = args.config(a.key).server_name; break;
          }
        }
        // Recorded before the reply is returned, so whoever holds the answer can count on the
        // entry being in seen.
        recorder.note(std::string(spec.name));
        // A nlohmann object keeps its keys sorted, so the expected texts list expiresMs before
        // label whatever order the arguments came in.
        return value_reply(seen);
      });
    }
  }
};

// The totals are fixed on purpose to the table's present content: 69 commands, 6 of them async. A
// duplicate name would leave the set at 68 while the table still has 69.
TEST(CommandTable, SixtyNineDistinctNames) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 69u);
  std::set<std::string_view> names;
  std::size_t async = 0;
  for (const auto& spec : table) {
    names.insert(spec.name);
    // The lengths are bounds on the names in use, from 9 to 26 characters; a shorter or longer new
    // name needs them moved.
    EXPECT_GE(spec.name.size(), 9u) << spec.name;
    EXPECT_LE(spec.name.size(), 26u) << spec.name;
    if (spec.runs == Runs::async) ++async;
  }
  EXPECT_EQ(names.size(), 69u);
  EXPECT_EQ(async, 6u);
}

TEST(Dispatcher, NamesMatchExactly) {
  DispatchFixture f;
  // This call succeeds first, so the refusals that follow come from the spelling and not from a
  // missing body.
  EXPECT_TRUE(call(f.dispatcher, "server_status", "{}").has_value());
  // Covers a different case, a trailing space, a mere prefix and an empty name: nothing is
  // trimmed, folded or completed.
  for (const auto* name : {"Server_status", "server_status ", "server", "SERVER_STATUS", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(f.dispatcher, name, "{}").has_value());
    EXPECT_EQ(not_found_text(name), std::string("Command ") + name + " not found");
  }
  // A command whose body is not registered is declined like an unknown one.
  HostFixture bare;
  Dispatcher empty(*bare.app);
  EXPECT_FALSE(call(empty, "server_status", "{}").has_value());
}

// One call with its outcome. The ok flag chooses whether result is compared with the reply or with
// the failure, and its default lets the cases that succeed leave it out.
struct ArgCase {
  std::string name;
  std::string args;
  std::string result;  // the reply text, or the failure text
  bool ok = true;
};

// Limits are tried on both sides: 4294967295 is the largest u32 and passes, 4294967296 fails. A
// value of the wrong kind is an "invalid type", such as "3" for a number, whereas an integer out
// of range is an "invalid value", such as -1 for u32. The texts are compared whole, so a change of
// wording has to be made here too.
TEST(Dispatcher, ArgumentTypes) {
  const std::string m = "invalid args ";
  const std::vector<ArgCase> cases{
      // text
      {"admin_create_invite", R"({"label":""})", R"({"expiresMs":null,"label":"","maxUses":null})"},
      {"admin_create_invite", R"({"label":null})",
       m + "`label` for command `admin_create_invite`: invalid type: null, expected a string", false},
      {"admin_create_invite", R"({})",
       m + "`label` for command `admin_create_invite`: command admin_create_invite missing required key label", false},
      // optional signed 64-bit
      {"admin_create_invite", R"({"label":"a","expiresMs":null,"maxUses":7})",
       R"({"expiresMs":null,"label":"a","maxUses":7})"},
      {"admin_create_invite", R"({"label":"a","expiresMs":-9223372036854775808})",
       R"({"expiresMs":-9223372036854775808,"label":"a","maxUses":null})"},
      {"admin_create_invite", R"({"label":"a","expiresMs":9223372036854775808})",
       m + "`expiresMs` for command `admin_create_invite`: invalid value: integer `9223372036854775808`, expected i64",
       false},
      {"admin_create_invite", R"({"label":"a","expiresMs":1.5})",
       m + "`expiresMs` for command `admin_create_invite`: invalid type: floating point `1.5`, expected i64", false},
      // optional unsigned 32-bit
      {"admin_create_invite", R"({"label":"a","maxUses":4294967295})",
       R"({"expiresMs":null,"label":"a","maxUses":4294967295})"},
      {"admin_create_invite", R"({"label":"a","maxUses":-1})",
       m + "`maxUses` for command `admin_create_invite`: invalid value: integer `-1`, expected u32", false},
      {"admin_create_invite", R"({"label":"a","maxUses":4294967296})",
       m + "`maxUses` for command `admin_create_invite`: invalid value: integer `4294967296`, expected u32", false},
      {"admin_create_invite", R"({"label":"a","maxUses":"3"})",
       m + "`maxUses` for command `admin_create_invite`: invalid type: string \"3\", expected u32", false},
      // unsigned integer
      {"admin_audit", R"({"limit":200})", R"({"limit":200})"},
      {"admin_audit", R"({"limit":18446744073709551615})", R"({"limit":18446744073709551615})"},
      {"admin_audit", R"({"limit":2.5})",
       m + "`limit` for command `admin_audit`: invalid type: floating point `2.5`, expected u64", false},
      {"admin_audit", R"({"limit":-1})",
       m + "`limit` for command `admin_audit`: invalid value: integer `-1`, expected u64", false},
      {"admin_audit", R"({"limit":null})",
       m + "`limit` for command `admin_audit`: invalid type: null, expected u64", false},
      // flag
      {"autostart_set", R"({"enabled":false})", R"({"enabled":false})"},
      {"autostart_set", R"({"enabled":"true"})",
       m + "`enabled` for command `autostart_set`: invalid type: string \"true\", expected a boolean", false},
      {"autostart_set", R"({"enabled":1})",
       m + "`enabled` for command `autostart_set`: invalid type: integer `1`, expected a boolean", false},
      // list of texts
      {"admin_set_member_roles", R"({"accountId":"a","roleIds":["r1","r2"]})",
       R"({"accountId":"a","roleIds":["r1","r2"]})"},
      {"admin_set_member_roles", R"({"accountId":"a","roleIds":["r1",2]})",
       m + "`roleIds` for command `admin_set_member_roles`: invalid type: integer `2`, expected a string", false},
      {"admin_set_member_roles", R"({"accountId":"a","roleIds":"r1"})",
       m + "`roleIds` for command `admin_set_member_roles`: invalid type: string \"r1\", expected a sequence", false},
      // the first failing argument in table order
      {"admin_set_member_roles", R"({"roleIds":5})",
       m + "`accountId` for command `admin_set_member_roles`: command admin_set_member_roles missing required key "
           "accountId",
       false},
      // any JSON value
      {"admin_create_role", R"({"role":{}})", R"({"role":{}})"},
      {"admin_create_role", R"({"role":null})", R"({"role":null})"},
      {"admin_create_role", R"({})",
       m + "`role` for command `admin_create_role`: command admin_create_role missing required key role", false},
      // a configuration
      {"save_config", R"({"config":{"serverName":"S","port":8787,"bindLan":false,"dataDir":"/d",)"
                      R"("registration":{"mode":"open"}}})",
       R"({"config":"S"})"},
      {"save_config", R"({"config":{"serverName":"S"}})",
       m + "`config` for command `save_config`: missing field `port`", false},
      // extra keys are ignored
      {"load_config", R"({"serverName":"x"})", "{}"},
  };
  // One fixture serves all cases, so the recorder adds up over the whole loop for the count at the
  // end.
  DispatchFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const auto answer = call(f.dispatcher, c.name, c.args);
    ASSERT_TRUE(answer.has_value());
    if (c.ok) {
      ASSERT_TRUE(answer->has_value()) << answer->error();
      EXPECT_EQ(**answer, c.result);
    } else {
      ASSERT_FALSE(answer->has_value()) << **answer;
      EXPECT_EQ(answer->error(), c.result);
    }
  }
  // No body ran for a refused argument.
  std::size_t ran = 0;
  // Each case that succeeds runs exactly one body. A larger number in seen would mean that a body
  // ran in spite of a refused argument.
  for (const auto& c : cases) ran += c.ok ? 1 : 0;
  EXPECT_EQ(f.recorder.seen.size(), ran);
}

// Holds one sync body open and shows that an async command gets past it while a second sync
// command does not.
TEST(Dispatcher, AsyncCommandsAreAnsweredWhileASyncOneRuns) {
  HostFixture f;
  Dispatcher d(*f.app);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch entered(1);
  d.register_body("backup_now", [&](App&, const Args&) -> Reply {
    entered.count_down();
    released.wait();
    return std::string("\"done\"");
  });
  d.register_body("server_status", [](App&, const Args&) -> Reply { return std::string("\"sync\""); });
  d.register_body("make_reachable", [](App&, const Args&) -> Reply { return std::string("\"async\""); });

  std::promise<Reply> slow;
  ASSERT_TRUE(d.invoke("backup_now", nlohmann::json::object(), [&](Reply r) { slow.set_value(std::move(r)); }));
  // Waits until backup_now is inside its body, so it is certainly running when the next two calls
  // are made.
  entered.wait();
  std::promise<Reply> queued;
  ASSERT_TRUE(d.invoke("server_status", nlohmann::json::object(), [&](Reply r) { queued.set_value(std::move(r)); }));
  // The first body is still blocked here. If async commands shared its queue, this would end after
  // 20 seconds with "no answer", and taking the value below would throw.
  const auto fast = call(d, "make_reachable", "{}");
  EXPECT_EQ(fast.value().value(), "\"async\"");
  // The second sync command waits its turn behind the first.
  auto queued_answer = queued.get_future();
  // A timeout is the wanted result. The 50 ms are only a window in which a wrongly early answer
  // can show up, so a slow machine cannot make this fail.
  EXPECT_EQ(queued_answer.wait_for(50ms), std::future_status::timeout);
  // Has to come before the two waits below, because neither sync command can finish until the
  // first body is let go.
  release.set_value();
  EXPECT_EQ(slow.get_future().get().value(), "\"done\"");
  EXPECT_EQ(queued_answer.get().value(), "\"sync\"");
}

// Covers the three ways a body can fail: a standard exception, whose what() becomes the error
// text; a thrown value of another type, which gets a fixed text; and a returned error, which
// passes through unchanged. voice_start is async, the other two are sync.
TEST(Dispatcher, OneAnswerPerCallAlsoWhenABodyThrows) {
  HostFixture f;
  Dispatcher d(*f.app);
  d.register_body("server_status", [](App&, const Args&) -> Reply { throw std::runtime_error("server lock"); });
  d.register_body("voice_start", [](App&, const Args&) -> Reply { throw 7; });
  d.register_body("host_events", [](App&, const Args&) -> Reply { return std::unexpected(std::string("own text")); });
  std::atomic<int> answers{0};
  // Each callback writes only its own slot, so the strings need no lock; the latch makes them
  // visible to this thread.
  std::vector<std::string> failures(3);
  std::latch done(3);
  const std::vector<std::string> names{"server_status", "voice_start", "host_events"};
  for (std::size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(d.invoke(names[i], nlohmann::json::object(), [&, i](Reply r) {
      ++answers;
      failures[i] = r ? "ok" : r.error();
      done.count_down();
    }));
  done.wait();
  // The latch proves that three answers came, not that no more will. The short sleep gives a
  // second answer to the same call time to raise the counter above 3.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answers.load(), 3);
  EXPECT_EQ(failures, (std::vector<std::string>{"server lock", "non-string panic payload", "own text"}));
}

TEST(Dispatcher, PoisonedLockFailsWithItsName) {
  HostFixture f;
  Dispatcher d(*f.app);
  d.register_body("server_status", [](App& app, const Args&) -> Reply {
    auto server = app.state().server.lock();
    return sorted_reply(server->status());
  });
  // Run once while the lock is intact, so the failure at the end can only come from what happens
  // in between.
  EXPECT_EQ(call(d, "server_status", "{}").value().value(), R"({"state":"stopped"})");
  try {
    // The exception leaves the block while held is alive, so the lock is released during
    // unwinding, and that poisons it. Leaving the block normally would not.
    auto held = f.state->server.lock();
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  // The same body now fails when it takes the lock, and the caller gets the lock's name as the
  // error, not the "fault" that caused it.
  EXPECT_EQ(call(d, "server_status", "{}").value().error(), "server lock");
}

}  // namespace
}  // namespace host
