/*
 * Packs the host's diagnostics into one zip for support: JSON reports, the configuration and two
 * text files of events and log lines. The configuration goes through sanitize_config, which puts
 * flags or a length where secrets stood, while messages and log lines go through redact_text,
 * which masks those same secrets by value and then long hex runs. ZipWriter borrows the entries'
 * bytes until it is closed, so the order is open, check the open error, add, close. Leaving before
 * the close discards the archive.
 */
#include "host_core/bundle.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <deque>

#include <fmt/core.h>

#include "platform/file_protection.hpp"
#include "wire/writer.hpp"

namespace bundle {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Counted in characters: a run of 24 hex digits is masked, one of 23 is kept.
constexpr std::size_t min_hex_run = 24;
// 1980-01-01 00:00:00 in the zip format's packed date and time.
constexpr zip_uint16_t dos_date_1980 = (0 << 9) | (1 << 5) | 1;
// With one stamp for each entry, the archive's listing does not tell when it was made;
// bundle-info.json and the file name do.
constexpr zip_uint16_t dos_time_midnight = 0;

// Plain range tests take any char value, negative ones included, which std::isxdigit does not.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The exact values redact_text looks for. Values that are not set may come out as empty strings,
// which redact_text skips; without a configuration the list is empty and hex runs alone are
// masked.
std::vector<std::string> config_secrets(const std::optional<host_core::HostConfig>& config) {
  std::vector<std::string> out;
  if (!config) return out;
  if (const auto* invite = std::get_if<host_core::RegistrationInvite>(&config->registration)) out.push_back(invite->code);
  if (config->voice) {
    out.push_back(config->voice->api_key);
    out.push_back(config->voice->api_secret);
    out.push_back(config->voice->turn_secret);
  }
  return out;
}

// Sole owner of one libzip handle, hence no copies: two owners would discard it twice. A
// constructor cannot return an error, so a failed open leaves zip_ null and its text in
// open_error(), which has to be checked before add or close.
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path) {
    int err = 0;
    // Truncating starts an existing archive of this name afresh instead of adding to its entries.
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (zip_ == nullptr) {
      zip_error_t e;
      // A failed open yields a bare code and no handle to ask for text, so a temporary error
      // object supplies it. The text belongs to that object and is copied before zip_error_fini.
      zip_error_init_with_code(&e, err);
      error_ = zip_error_strerror(&e);
      zip_error_fini(&e);
    }
  }
  ~ZipWriter() {
    // Reached when close was not called or failed, since a failed zip_close leaves the handle to
    // its caller. After a successful close zip_ is null.
    if (zip_ != nullptr) zip_discard(zip_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  const std::string& open_error() const { return error_; }

  std::expected<void, std::string> add(std::string_view name, std::string content) {
    // The archive reads the bytes when it is closed; they stay here until then.
    const auto& data = contents_.emplace_back(std::move(content));
    // The last argument, 0, leaves the buffer's ownership here: libzip will not free it.
    zip_source_t* src = zip_source_buffer(zip_, data.data(), data.size(), 0);
    if (src == nullptr) return std::unexpected(std::string(zip_strerror(zip_)));
    const zip_int64_t index = zip_file_add(zip_, std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes over the source on success; after a failure it is still ours to free.
      zip_source_free(src);
      return std::unexpected(std::string(zip_strerror(zip_)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // Stamp and attributes are set by hand because libzip would otherwise put in the current time,
    // and equal content would give differing archives.
    if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(zip_, i, dos_time_midnight, dos_date_1980, 0) != 0 ||
        zip_file_set_external_attributes(zip_, i, 0, ZIP_OPSYS_DOS, 0) != 0)
      return std::unexpected(std::string(zip_strerror(zip_)));
    return {};
  }

  std::expected<void, std::string> close() {
    // Entries are compressed and written here, so a full disk shows up at this call and not in
    // add.
    if (zip_close(zip_) != 0) return std::unexpected(std::string(zip_strerror(zip_)));
    zip_ = nullptr;
    return {};
  }

 private:
  zip_t* zip_ = nullptr;
  std::string error_;
  // A deque, because emplace_back leaves its earlier elements in place. A growing vector would
  // move the strings, and the bytes of short ones, kept inside the string object, would move from
  // under libzip's pointers.
  std::deque<std::string> contents_;
};

}  // namespace

// Masks a whole run with one marker, so its length is not told either. Any other character ends a
// run: a UUID with dashes stays readable, as its longest group has 12 digits.
std::string redact_hex_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_hex(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_hex(text[j])) ++j;
    if (j - i >= min_hex_run)
      out += redacted;
    else
      out.append(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Known secrets go first, while they are still whole in the text. Were hex runs masked first, a
// secret containing one would no longer match, and the rest of it would stay.
std::string redact_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    // An empty string is found at every position, so the loop below would go on inserting markers
    // without end.
    if (secret.empty()) continue;
    // The search resumes after the marker just put in, so a secret that happens to occur in the
    // marker's own text cannot loop.
    for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + redacted.size()))
      out.replace(pos, secret.size(), redacted);
  }
  return redact_hex_runs(out);
}

// Copies field by field, so a field added to HostConfig stays out of the bundle until it is named
// here.
json sanitize_config(const host_core::HostConfig& config) {
  json out = json::object();
  out["serverName"] = config.server_name;
  out["port"] = config.port;
  const auto admin = config.effective_admin_port();
  out["adminPort"] = admin ? json(*admin) : json(nullptr);
  out["bindLan"] = config.bind_lan;
  out["dataDir"] = config.data_dir;
  if (std::holds_alternative<host_core::RegistrationOpen>(config.registration)) {
    out["registration"] = json{{"mode", "open"}};
  } else if (std::holds_alternative<host_core::RegistrationClosed>(config.registration)) {
    out["registration"] = json{{"mode", "closed"}};
  } else {
    // The length alone still shows an empty or cut-off code: one of 8 characters gives codeLen 8.
    const auto& code = std::get<host_core::RegistrationInvite>(config.registration).code;
    out["registration"] = json{{"mode", "invite"}, {"codeHidden", true}, {"codeLen", code.size()}};
  }
  out["maxUsers"] = config.max_users ? json(*config.max_users) : json(nullptr);
  out["autoRestart"] = config.auto_restart;
  const auto& b = config.backups;
  out["backups"] = json{{"schedule", b.schedule}, {"hour", b.hour},         {"weekday", b.weekday},
                        {"keepLast", b.keep_last}, {"beforeUpdate", b.before_update}, {"minFreeMb", b.min_free_mb}};
  out["scheduledRestart"] = config.scheduled_restart;
  if (config.voice) {
    const auto& v = *config.voice;
    out["voice"] = json{{"configured", true},
                        {"turnEnabled", v.turn_enabled},
                        {"wsPort", v.ws_port},
                        {"tcpPort", v.tcp_port},
                        {"udpPort", v.udp_port},
                        {"turnPort", v.turn_port},
                        {"relayRange", json::array({v.relay_min, v.relay_max})},
                        {"urlOverride", v.url_override},
                        {"mediaAddress", v.media_address == host_voice::MediaAddress::public_ ? "public" : "local"},
                        {"livekitExeSet", v.livekit_exe.has_value()},
                        {"coturnExeSet", v.coturn_exe.has_value()},
                        {"secretsHidden", true}};
  } else {
    out["voice"] = nullptr;
  }
  json keys = json::array();
  // Names without values: a variable's value may be anything, a key included.
  for (const auto& pair : config.voice_env) keys.push_back(pair.name);
  out["voiceEnvKeys"] = std::move(keys);
  // These are the configured paths; neither file is opened here.
  if (config.tls)
    out["tls"] = json{{"name", config.tls->name}, {"certPath", config.tls->cert_path}, {"keyPath", config.tls->key_path}};
  else
    out["tls"] = nullptr;
  return out;
}

std::expected<BundleFile, std::string> write_support_bundle(const fs::path& folder, const SupportBundleInput& input,
                                                            std::optional<std::uint64_t> created_unix) {
  if (auto made = platform::create_private_dirs(folder); !made) return std::unexpected(made.error());
  std::uint64_t created = 0;
  if (created_unix) {
    created = *created_unix;
  } else {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // number.
    created = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  }
  const fs::path path = folder / fmt::format("quorvane-support-{}.zip", created);
  ZipWriter zip(path);
  if (!zip.open_error().empty()) return std::unexpected(zip.open_error());

  const json info{{"createdUnix", created},
                  {"hostVersion", input.host_version},
                  {"kind", "quorvane-support-bundle"},
                  {"platform", "linux"},
                  {"serverVersion", input.server_version ? json(*input.server_version) : json(nullptr)}};
  std::vector<std::pair<std::string_view, const json*>> entries;
  entries.emplace_back("bundle-info.json", &info);
  // Declared outside the if because entries keeps a pointer to it until the loop that adds them.
  std::optional<json> sanitized;
  if (input.config) {
    sanitized = sanitize_config(*input.config);
    entries.emplace_back("config.sanitized.json", &*sanitized);
  }
  const std::pair<std::string_view, const std::optional<json>*> optional_entries[] = {
      {"readiness.json", &input.readiness},         {"owner-readiness.json", &input.owner_readiness},
      {"reach-report.json", &input.reach_report},   {"voice-verdict.json", &input.voice_verdict},
      {"admin-audit.json", &input.admin_audit}};
  for (const auto& [name, value] : optional_entries)
    if (value->has_value()) entries.emplace_back(name, &**value);
  for (const auto& [name, value] : entries)
    if (auto added = zip.add(name, wire::to_pretty_text(*value)); !added) return std::unexpected(added.error());

  const auto secrets = config_secrets(input.config);
  std::string events;
  for (const auto& e : input.events)
    events += fmt::format("{} \xC2\xB7 {} \xE2\x80\x94 {}\n", e.at_ms, e.kind, redact_text(e.message, secrets));
  std::string logs;
  for (const auto& l : input.server_logs)
    logs += fmt::format("{} [{}] {}\n", l.at_ms, l.level, redact_text(l.line, secrets));
  // Both text files are added even when empty, so an empty one says that nothing was given.
  if (auto added = zip.add("host-events.txt", std::move(events)); !added) return std::unexpected(added.error());
  if (auto added = zip.add("server-logs.txt", std::move(logs)); !added) return std::unexpected(added.error());
  // Closing comes before the size is read, since the archive reaches its path at the close.
  if (auto closed = zip.close(); !closed) return std::unexpected(closed.error());

  struct stat st {};
  // The bundle is complete by now, so a failed look at its size reports 0 bytes and not an error.
  const std::uint64_t bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return BundleFile{path, bytes};
}

}  // namespace bundle
