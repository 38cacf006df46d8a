#include "host/support.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <memory>

#include "common/fs.hpp"

namespace host {

std::expected<std::uint16_t, std::string> admin_port(const App& app) {
  auto loaded = load_config(app);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string(save_config_first));
  if (const auto port = (*loaded)->effective_admin_port()) return *port;
  return std::unexpected(std::string(no_admin_channel));
}

std::expected<ProbeTarget, std::string> probe_target(App& app) {
  std::optional<host_core::HostConfig> config = *app.state().running.lock();
  if (!config) {
    auto loaded = load_config(app);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return ProbeTarget{};
    config = std::move(**loaded);
  }
  ProbeTarget out{config->port, std::nullopt};
  if (config->tls) {
    auto target = tls_probe::prepare_probe(*config->tls);
    if (!target) return std::unexpected(std::move(target.error()));
    out.tls = std::move(*target);
  }
  return out;
}

namespace {

struct DownloadBody {
  std::string bytes;
  std::size_t limit = 0;
  bool cut = false;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<DownloadBody*>(user);
  const std::size_t n = size * count;
  const std::size_t room = body.limit - body.bytes.size();
  if (n > room) {
    body.bytes.append(data, room);
    body.cut = true;
    return 0;  // ends the transfer: the rest is not read
  }
  body.bytes.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

std::expected<std::string, std::string> download(const std::string& url, const DownloadOptions& options) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, CurlDeleter> h(ready ? curl_easy_init() : nullptr);
  if (!h) return std::unexpected(std::string("download failed: could not start the HTTP client"));
  char errbuf[CURL_ERROR_SIZE] = {};
  DownloadBody body;
  body.limit = options.max_bytes;
  const long timeout_ms = static_cast<long>(options.timeout.count()) * 1000;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // https only, also after a redirect: nothing arrives unencrypted.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "quorvane-host");
  if (options.ca_file) curl_easy_setopt(h.get(), CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc == CURLE_WRITE_ERROR && body.cut) return std::move(body.bytes);
  if (rc != CURLE_OK) {
    const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // A failure once the body was flowing is a read failure.
    if ((rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) && !body.bytes.empty())
      return std::unexpected("read failed: " + reason);
    return std::unexpected("download failed: " + reason);
  }
  return std::move(body.bytes);
}

std::expected<components::Manifest, std::string> component_manifest(const App& app) {
  const auto& resources = app.folders().resource_dir;
  if (!resources) return std::unexpected(resources.error());
  // The list of a few components and their digests, signed: a few kilobytes.
  constexpr common::SizeBound manifest_bound{.bytes = 4 << 20, .what = "a component manifest"};
  const auto text = common::read_plain_file(*resources / manifest_file_name, manifest_bound);
  if (!text && text.error().code == ENOENT)
    return std::unexpected(std::string(
        "Voice components are not available in this build yet \xE2\x80\x94 no signed component manifest was shipped. "
        "(Provision the Quorvane component-signing key and run the component CI, or use the Advanced manual path.)"));
  if (!text) return std::unexpected("component manifest unreadable: " + text.error().message);
  auto manifest = components::verify_signed_manifest(*text);
  if (!manifest) return std::unexpected("component manifest is not trusted: " + manifest.error());
  return manifest;
}

}  // namespace host
