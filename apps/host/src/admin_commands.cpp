// The admin plane's routes as commands: one loopback call each to the admin
// port of the saved configuration, the server's JSON passed through. A name
// set through the identity is recorded as live in the running configuration.

#include <nlohmann/json.hpp>

#include "command_support.hpp"
#include "host/commands.hpp"
#include "host/shell.hpp"
#include "host/support.hpp"
#include "host_core/admin_client.hpp"

namespace host {

namespace {

using Call = std::function<admin_client::Result(std::uint16_t, const Args&)>;
using Drop = std::function<admin_client::Done(std::uint16_t, const Args&)>;

// Wraps one admin call as a command body. The port is looked up on each invocation, not at
// registration, so a command follows the configuration as it stands when it runs. A failed lookup
// or a failed call ends in an error reply, and the server's JSON is passed on only after both have
// succeeded.
Body answering(Call call) {
  return [call = std::move(call)](App& app, const Args& args) -> Reply {
    const auto port = admin_port(app);
    if (!port) return cmd::fail(port.error());
    auto answer = call(*port, args);
    if (!answer) return cmd::fail(std::move(answer.error()));
    return value_reply(*answer);
  };
}

// The four removals: the server's answer is dropped.
Body removing(Drop call) {
  // Differs from answering in what success gives: the call yields no value, so the page gets null.
  // Errors still carry their text.
  return [call = std::move(call)](App& app, const Args& args) -> Reply {
    const auto port = admin_port(app);
    if (!port) return cmd::fail(port.error());
    if (auto done = call(*port, args); !done) return cmd::fail(std::move(done.error()));
    return null_reply();
  };
}

// A name the server took is live at once: the running configuration records
// it, so pending changes no longer offer to apply it.
Reply set_identity_cmd(App& app, const Args& args) {
  const auto port = admin_port(app);
  if (!port) return cmd::fail(port.error());
  // The call to the server is made before the running configuration is locked, so a slow answer
  // does not hold up others who need that lock. A refused name returns here and leaves the running
  // configuration as it was.
  auto answer = admin_client::set_identity(*port, args.json("identity"));
  if (!answer) return cmd::fail(std::move(answer.error()));
  // The name recorded is the one in the server's answer, not the one the page sent. An answer
  // without a text name records nothing, and neither does an empty running configuration. The lock
  // lasts to the end of the inner if.
  if (answer->is_object())
    if (const auto name = answer->find("name"); name != answer->end() && name->is_string())
      if (auto running = app.state().running.lock(); *running) (*running)->server_name = name->get<std::string>();
  return value_reply(*answer);
}

}  // namespace

// The names here must be in the dispatcher's command table, as register_body throws for an unknown
// one. The keys a body reads have to match that table in spelling and type too: Args::get throws
// on a mismatch, and the dispatcher turns that into an error reply.
void register_admin_commands(Dispatcher& d) {
  namespace ac = admin_client;
  using A = const Args&;
  d.register_body("admin_overview", answering([](std::uint16_t p, A) { return ac::overview(p); }));
  d.register_body("admin_members", answering([](std::uint16_t p, A) { return ac::members(p); }));
  d.register_body("admin_kick", answering([](std::uint16_t p, A a) { return ac::kick_member(p, a.text("accountId")); }));
  // The flag is passed on as it came, so one command serves both directions.
  d.register_body("admin_set_disabled", answering([](std::uint16_t p, A a) {
                    return ac::set_member_disabled(p, a.text("accountId"), a.flag("disabled"));
                  }));
  d.register_body("admin_invites", answering([](std::uint16_t p, A) { return ac::invites(p); }));
  // Arguments are found by key, so their order here need not follow the table's. Leaving out
  // expiresMs or maxUses gives an empty optional, while a missing label is refused before this
  // body runs.
  d.register_body("admin_create_invite", answering([](std::uint16_t p, A a) {
                    return ac::create_invite(p, a.optional_i64("expiresMs"), a.text("label"),
                                             a.optional_u32("maxUses"));
                  }));
  // Built with removing, so the page sees null and not the server's JSON.
  d.register_body("admin_revoke_invite", removing([](std::uint16_t p, A a) { return ac::revoke_invite(p, a.text("code")); }));
  d.register_body("admin_identity", answering([](std::uint16_t p, A) { return ac::identity(p); }));
  d.register_body("admin_set_identity", set_identity_cmd);
  d.register_body("admin_audit", answering([](std::uint16_t p, A a) {
                    // The whole unsigned range the page may send, in decimal.
                    return ac::request(p, "GET", "/admin/audit?limit=" + std::to_string(a.unsigned_int("limit")),
                                       nullptr, ac::call_timeout);
                  }));
  d.register_body("admin_template", answering([](std::uint16_t p, A) { return ac::server_template(p); }));
  // Any JSON value gets this far, since the table asks for no particular shape; judging the
  // template is left to the call.
  d.register_body("admin_apply_template",
                  answering([](std::uint16_t p, A a) { return ac::apply_template(p, a.json("template")); }));
  d.register_body("admin_roles", answering([](std::uint16_t p, A) { return ac::roles(p); }));
  d.register_body("admin_capabilities", answering([](std::uint16_t p, A) { return ac::capabilities(p); }));
  d.register_body("admin_create_role", answering([](std::uint16_t p, A a) { return ac::create_role(p, a.json("role")); }));
  d.register_body("admin_update_role",
                  answering([](std::uint16_t p, A a) { return ac::update_role(p, a.text("id"), a.json("role")); }));
  d.register_body("admin_delete_role", removing([](std::uint16_t p, A a) { return ac::delete_role(p, a.text("id")); }));
  // The list is handed over whole. An empty roleIds is passed on as an empty list, but a missing
  // key is refused while the arguments are read.
  d.register_body("admin_set_member_roles", answering([](std::uint16_t p, A a) {
                    return ac::set_member_roles(p, a.text("accountId"), a.text_list("roleIds"));
                  }));
  d.register_body("admin_channels", answering([](std::uint16_t p, A) { return ac::channels(p); }));
  d.register_body("admin_create_channel",
                  answering([](std::uint16_t p, A a) { return ac::create_channel(p, a.json("channel")); }));
  // The id travels apart from the channel document, so the page sends both keys; the document's
  // own content is not compared with the id here.
  d.register_body("admin_update_channel", answering([](std::uint16_t p, A a) {
                    return ac::update_channel(p, a.text("id"), a.json("channel"));
                  }));
  d.register_body("admin_delete_channel",
                  removing([](std::uint16_t p, A a) { return ac::delete_channel(p, a.text("id")); }));
  d.register_body("admin_create_category",
                  answering([](std::uint16_t p, A a) { return ac::create_category(p, a.json("category")); }));
  d.register_body("admin_update_category", answering([](std::uint16_t p, A a) {
                    return ac::update_category(p, a.text("id"), a.json("category"));
                  }));
  d.register_body("admin_delete_category",
                  removing([](std::uint16_t p, A a) { return ac::delete_category(p, a.text("id")); }));
}

}  // namespace host
