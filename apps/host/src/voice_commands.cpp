// Setting up, starting, stopping, watching and checking the voice services,
// and opening their ports.

#include <variant>

#include "command_support.hpp"
#include "host/commands.hpp"
#include "host/provision.hpp"
#include "host_core/reach.hpp"
#include "host_core/voice_check.hpp"

namespace host {

using namespace cmd;

namespace {

constexpr std::string_view not_set_up = "Voice is not set up yet.";
// Said twice by a refused start: once in the recorded event and once as the command's error.
constexpr std::string_view fail_closed =
    "Voice is fail-closed: a voice-access revocation could not be confirmed as enforced. The Host will bring voice "
    "back automatically once enforcement is confirmed; it cannot be started manually before then.";

// After an owner's own start or stop: wanted as given, the guard's
// unconfirmed instant and the last verdict forgotten.
void settle(HostState& st, bool wanted) {
  *st.voice_wanted.lock() = wanted;
  // Each lock here lasts for its own statement, so the three are never held together and their
  // order cannot block another thread.
  st.guard.lock()->clear_unconfirmed();
  st.last_verdict.lock()->reset();
}

// Hands back new credentials without storing them: neither the saved config nor the state is
// touched.
Reply voice_generate_cmd(App&, const Args&) { return declared_reply(host_voice::VoiceSetup::generate()); }

Reply voice_enable_cmd(App& app, const Args&) {
  auto config = saved_config(app);
  if (!config) return fail(std::move(config.error()));
  // A setup already saved is reused, so enabling voice again keeps the credentials it has.
  auto setup = config->voice ? *config->voice : host_voice::VoiceSetup::generate();
  // An empty api_key is taken to mean that no credentials were made. All three are then replaced
  // as one set, whatever the other two held, while the rest of the saved setup, such as its
  // program path, stays.
  if (setup.api_key.empty()) {
    const auto fresh = host_voice::VoiceSetup::generate();
    setup.api_key = fresh.api_key;
    setup.api_secret = fresh.api_secret;
    setup.turn_secret = fresh.turn_secret;
  }
  // Nothing is said of the credentials until this has succeeded: on failure the reply is the
  // provisioning error alone.
  auto provisioned = provision_voice_components(app, *config, std::move(setup));
  if (!provisioned) return fail(std::move(provisioned.error()));
  std::vector<std::string> texts{"Voice credentials ready."};
  texts.insert(texts.end(), provisioned->texts.begin(), provisioned->texts.end());
  return declared_reply(texts);
}

// Goes through config, programs, guard and start in that order, and each failure returns before
// `settle`. So a start that fails does not clear the guard's unconfirmed instant or the last
// verdict.
Reply voice_start_cmd(App& app, const Args&) {
  auto config = saved_config(app);
  if (!config) return fail(std::move(config.error()));
  if (!config->voice) return fail(std::string(not_set_up));
  auto& st = app.state();
  auto setup = *config->voice;
  std::vector<std::string> texts;
  // Repair comes before the guard is asked, so a start that the guard then refuses may already
  // have provisioned the missing programs.
  if (setup.programs_missing()) {
    record(st, "voiceRepair",
           "Voice setup is incomplete on disk - provisioning the missing component(s) from the signed manifest before "
           "start.");
    auto provisioned = provision_voice_components(app, *config, setup);
    if (!provisioned) {
      auto text = "Voice not started: " + provisioned.error();
      record(st, "voiceStartFailed", text);
      return fail(std::move(text));
    }
    // The provisioned setup replaces the copy read from the config, so the start below works with
    // what was just put on disk; its texts open the reply.
    setup = std::move(provisioned->setup);
    texts = std::move(provisioned->texts);
  }
  // Any state but idle refuses the start, yet voice is marked as wanted first: the owner's wish is
  // kept although nothing starts now.
  if (st.guard.lock()->state() != host_voice::GuardState::idle) {
    *st.voice_wanted.lock() = true;
    record(st, "voiceStartLatched", std::string(fail_closed));
    return fail(std::string(fail_closed));
  }
  {
    auto voice = st.voice.lock();
    std::optional<host_voice::TlsPair> pair;
    // Without TLS in the config the pair stays empty and voice is started without certificate
    // paths.
    if (config->tls) pair = host_voice::TlsPair{config->tls->cert_path, config->tls->key_path};
    auto started = voice->start(setup, config->data_dir, pair);
    if (!started) {
      record(st, "voiceStartFailed", started.error());
      return fail(std::move(started.error()));
    }
    texts.insert(texts.end(), started->begin(), started->end());
  }
  // Reached once the voice lock is released, so `settle` takes its own locks with no other held
  // here.
  settle(st, true);
  record(st, "voiceStart", joined(texts));
  return declared_reply(texts);
}

// A stop that cannot be confirmed returns before `settle`, so voice stays wanted if it was and the
// guard keeps its unconfirmed instant. Only a confirmed stop records "voiceStop" and answers null.
Reply voice_stop_cmd(App& app, const Args&) {
  auto& st = app.state();
  {
    auto voice = st.voice.lock();
    if (auto stopped = voice->stop(); !stopped) {
      auto text = "Voice stop not confirmed - treat voice as possibly still running: " + stopped.error();
      record(st, "voiceStopUnconfirmed", text);
      return fail(std::move(text));
    }
  }
  settle(st, false);
  record(st, "voiceStop", "Voice services stopped.");
  return null_reply();
}

// Both statuses are read under one hold of the voice lock, so no start or stop made through that
// lock falls between them.
Reply voice_state_cmd(App& app, const Args&) {
  auto voice = app.state().voice.lock();
  VoiceStatus out;
  out.livekit = voice->livekit().status();
  out.coturn = voice->coturn().status();
  return sorted_reply(out);
}

// The voice panel calls a program installed only when it can be run: a
// saved path that names nothing is not an installation.
Reply voice_programs_cmd(App& app, const Args&) {
  // Having no saved config is no error here, unlike in the commands that use `saved_config`: the
  // reply then keeps its default for livekit. Only a config that fails to load is refused.
  auto loaded = load_config(app);
  if (!loaded) return fail(std::move(loaded.error()));
  VoicePrograms out;
  if (*loaded && (*loaded)->voice && (*loaded)->voice->livekit_exe)
    out.livekit = host_voice::program_runnable(*(*loaded)->voice->livekit_exe);
  return sorted_reply(out);
}

// Copies both logs under one hold of the voice lock.
Reply voice_logs_cmd(App& app, const Args&) {
  auto voice = app.state().voice.lock();
  VoiceLogs out;
  out.livekit = voice->livekit().logs().snapshot();
  out.coturn = voice->coturn().logs().snapshot();
  return sorted_reply(out);
}

Reply voice_verify_cmd(App& app, const Args&) {
  auto loaded = load_config(app);
  if (!loaded) return fail(std::move(loaded.error()));
  std::optional<host_voice::VoiceSetup> setup;
  // With no config saved the setup stays empty and is still handed to the check, so the caller
  // gets a verdict rather than an error.
  if (*loaded) setup = (*loaded)->voice;
  auto verdict = host_voice::verify_voice(setup);
  auto& st = app.state();
  *st.last_verdict.lock() = verdict;
  // A verdict other than "ready" is still a successful reply; only the event's name differs. A
  // "ready" verdict with the detail "x" is recorded under voiceVerify as "ready: x".
  record(st, verdict.verdict == "ready" ? "voiceVerify" : "voiceVerifyFailed", verdict.verdict + ": " + verdict.detail);
  return declared_reply(verdict);
}

// Needs a saved voice setup but does not ask whether voice is running, so ports can be opened
// before the first start.
Reply voice_make_reachable_cmd(App& app, const Args&) {
  auto config = saved_config(app);
  if (!config) return fail(std::move(config.error()));
  if (!config->voice) return fail(std::string(not_set_up));
  return declared_reply(host_voice::open_voice_ports(*config->voice));
}

}  // namespace

// The names are what callers send, so renaming one here breaks whoever calls it.
void register_voice_commands(Dispatcher& d) {
  d.register_body("voice_generate", voice_generate_cmd);
  d.register_body("voice_enable", voice_enable_cmd);
  d.register_body("voice_start", voice_start_cmd);
  d.register_body("voice_stop", voice_stop_cmd);
  d.register_body("voice_state", voice_state_cmd);
  d.register_body("voice_programs", voice_programs_cmd);
  d.register_body("voice_logs", voice_logs_cmd);
  d.register_body("voice_verify", voice_verify_cmd);
  d.register_body("voice_make_reachable", voice_make_reachable_cmd);
}

}  // namespace host
