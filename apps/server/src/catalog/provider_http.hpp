#pragma once
// The provider request layer of a sync run: one HTTPS GET that expects JSON
// (provider_get_json, over the run's agent) and the loop that paces, retries
// and budgets a run's requests (fetch_with_retry). The loop takes the single
// request, the clock and the sleep as functions, so it runs without a network.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/uex.hpp"

namespace catalog_sync {

using HeaderList = uex::HeaderList;

// One answer of a provider, whatever its status.
struct ProviderResponse {
  std::string body;                            // valid UTF-8, at most 8 MiB
  std::map<std::string, std::string> headers;  // lower-case names, first value kept
  std::uint64_t elapsedMs = 0;
  std::uint16_t status = 0;
};

// Why one GET gave no usable answer.
struct FetchError {
  enum class Kind { timeout, transport, tooLarge };
  Kind kind = Kind::transport;
  std::string text;         // transport
  std::uint64_t bytes = 0;  // tooLarge
};

inline constexpr std::uint64_t kBodyLimit = 8'388'608;

// The fixed request limits of one run.
struct SyncLimits {
  std::uint64_t minSpacingMs = 1100;
  std::uint64_t baseBackoffMs = 2000;
  std::uint64_t maxBackoffMs = 60000;
  std::uint32_t maxAttempts = 4;
  std::uint32_t requestBudget = 5000;
  std::uint32_t maxPageSize = 200;
  // Retryable failures in a row, across the run's requests, after which every
  // further request is refused.
  std::uint32_t maxConsecutiveFailures = 5;
  // Jitter from a reproducible generator (tests); without it, from the CSPRNG.
  std::optional<std::uint64_t> jitterSeed;
  // The longest wait a provider's "retry-after" can ask for.
  std::uint64_t maxRetryAfterMs = 300'000;

  // 500 ms spacing for "uex", 1100 ms for every other provider.
  static SyncLimits for_provider(std::string_view provider_id);
};

// The request state of one run, shared by all its requests.
struct RequestPacer {
  std::optional<std::uint64_t> lastRequestMs;
  std::uint32_t requests = 0;
  std::uint32_t retries = 0;
  std::uint32_t consecutiveFailures = 0;
  std::uint64_t jitterState = 0;

  static RequestPacer for_limits(const SyncLimits& limits);
};

// Wall-clock milliseconds and a blocking sleep.
struct SyncClock {
  std::function<std::uint64_t()> now_ms;
  std::function<void(std::uint64_t)> sleep_ms;
  static SyncClock system();
};

using Getter = std::function<std::expected<ProviderResponse, FetchError>(const std::string& url,
                                                                         const HeaderList& headers)>;

// The 200 answer for `url`, or the failure text. Appends one log line per
// retry; waits block the calling thread and are not cut short by a cancel.
std::expected<ProviderResponse, std::string> fetch_with_retry(const Getter& get, const SyncClock& clock,
                                                              const SyncLimits& limits, RequestPacer& pacer,
                                                              const std::atomic<bool>& cancel, const std::string& url,
                                                              const HeaderList& headers,
                                                              std::vector<std::string>& log);

// A "retry-after" of whole seconds ("+" allowed) in milliseconds, saturating;
// none for anything else.
std::optional<std::uint64_t> retry_after_ms(std::string_view value);

// The HTTP client of one run: certificate and host checks always on, no
// redirects, no proxy from the environment, a small connection cache.
class HttpAgent {
 public:
  // `ca_file` empty: the system's trust store; else only that file's authorities.
  explicit HttpAgent(std::string ca_file = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // One GET; every answer the server gives is a response.
  std::expected<ProviderResponse, FetchError> get(const std::string& url, const HeaderList& headers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline std::expected<ProviderResponse, FetchError> provider_get_json(HttpAgent& agent, const std::string& url,
                                                                     const HeaderList& headers) {
  return agent.get(url, headers);
}

// "Quorvane-Server/0.3.1 (catalog sync; +<link>)".
extern const char* const kUserAgent;

}  // namespace catalog_sync
