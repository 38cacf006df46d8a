/*
 * Sends provider requests through libcurl and decides when each may go out and whether it is tried
 * again. fetch_with_retry calls its Getter once per attempt and keeps the counts in a RequestPacer
 * that successive calls share, so one URL's failures slow or stop the next. HttpAgent::get does
 * the transfer: libcurl hands header lines and body chunks to on_header and on_body, which fill
 * one Transfer on the caller's stack and abort when the body is over the limit. Timeouts and
 * transport errors are retried, an oversized body is not.
 */
#include "catalog/provider_http.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>

#include "catalog/sync.hpp"
#include "common/text.hpp"

namespace catalog_sync {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope is otherwise private to its source file.
const char* const kUserAgent = "Quorvane-Server/0.3.1 (catalog sync; +https://quorvane.org/server/catalog-sync)";

namespace {

// One byte more than is allowed, so that a body of exactly 8,388,608 bytes passes while 8,388,609
// can still be told apart from it.
constexpr std::uint64_t kReadCap = kBodyLimit + 1;

// An optional "+", then only digits, fitting 64 bits.
std::optional<std::uint64_t> parse_plus_digits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked up front because from_chars stops at the first non-digit and would take "12abc" as 12.
  // "+5" gives 5; "++5", "-5", " 5" and a lone "+" give nothing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits that do not fit 64 bits end here as out of range, so the caller sees no value rather
  // than a wrapped one.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Wrapping would turn a huge wait into a short one; the maximum instead lets the caller's std::min
// cut it to its limit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// A linear congruential step that advances the caller's state, so one seed gives one sequence. The
// result, 0 to 999 ms, comes from the high bits because the low bits of such a generator repeat
// after short periods.
std::uint64_t next_seeded_jitter(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (state >> 33) % 1000;
}

// Changes ASCII letters only, whatever the locale. Header names pass through here, which is why
// lookups such as "retry-after" must be written in lower case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

SyncLimits SyncLimits::for_provider(std::string_view provider_id) {
  SyncLimits limits;
  limits.minSpacingMs = provider_id == "uex" ? 500 : 1100;
  return limits;
}

RequestPacer RequestPacer::for_limits(const SyncLimits& limits) {
  RequestPacer pacer;
  // Without a seed the state stays 0 and is not used: fetch_with_retry then draws its jitter from
  // catalog::sync::jitter_ms.
  pacer.jitterState = limits.jitterSeed.value_or(0);
  return pacer;
}

SyncClock SyncClock::system() { return {&catalog::sync::now_unix_ms, &catalog::sync::sleep_ms}; }

std::optional<std::uint64_t> retry_after_ms(std::string_view value) {
  const auto secs = parse_plus_digits(value);
  if (!secs) return std::nullopt;
  return saturating_mul(*secs, 1000);
}

std::expected<ProviderResponse, std::string> fetch_with_retry(const Getter& get, const SyncClock& clock,
                                                              const SyncLimits& limits, RequestPacer& pacer,
                                                              const std::atomic<bool>& cancel, const std::string& url,
                                                              const HeaderList& headers,
                                                              std::vector<std::string>& log) {
  for (std::uint32_t attempt = 0;;) {
    // Looked at before each attempt, so a cancel during a backoff takes effect once that sleep
    // ends, before another request is sent.
    if (cancel.load()) return std::unexpected(std::string("cancelled"));
    if (pacer.requests >= limits.requestBudget)
      return std::unexpected(fmt::format("request budget of {} exhausted", limits.requestBudget));
    // With the defaults, four failed attempts for one URL and one for the next make five. The
    // fifth still backs off, then the loop comes back here and refuses. Only a 200 sets the count
    // back.
    if (pacer.consecutiveFailures >= limits.maxConsecutiveFailures)
      return std::unexpected(fmt::format("circuit open after {} consecutive failures", pacer.consecutiveFailures));
    if (pacer.lastRequestMs) {
      const std::uint64_t now = clock.now_ms();
      // A wall clock can be set back; elapsed then counts as 0 and the full spacing is waited
      // instead of the subtraction wrapping. With 1100 ms spacing, a last request at 10,000 and
      // now at 10,400 sleep 700 ms.
      const std::uint64_t elapsed = now > *pacer.lastRequestMs ? now - *pacer.lastRequestMs : 0;
      if (elapsed < limits.minSpacingMs) clock.sleep_ms(limits.minSpacingMs - elapsed);
    }
    // Read again after the sleep and before the request, so spacing runs from start to start and
    // failed requests count too.
    pacer.lastRequestMs = clock.now_ms();
    ++pacer.requests;
    ++attempt;

    auto answer = get(url, headers);
    std::string failure;
    std::uint64_t retry_after = 0;
    if (answer) {
      if (answer->status == 200) {
        pacer.consecutiveFailures = 0;
        return std::move(*answer);
      }
      // A status that will not get better by waiting ends the call at once and leaves
      // consecutiveFailures as it was.
      if (!catalog::sync::is_retryable_status(answer->status))
        return std::unexpected(fmt::format("HTTP {} for {}", answer->status, url));
      failure = fmt::format("HTTP {}", answer->status);
      if (const auto it = answer->headers.find("retry-after"); it != answer->headers.end())
        retry_after = std::min(retry_after_ms(it->second).value_or(0), limits.maxRetryAfterMs);
    } else {
      switch (answer.error().kind) {
        case FetchError::Kind::tooLarge:
          return std::unexpected(fmt::format("body too large ({} bytes) for {}", answer.error().bytes, url));
        case FetchError::Kind::timeout: failure = "timeout"; break;
        case FetchError::Kind::transport: failure = "transport: " + answer.error().text; break;
      }
    }
    ++pacer.consecutiveFailures;
    // Tested before the backoff, so the last failed attempt returns without a useless sleep.
    if (attempt >= limits.maxAttempts)
      return std::unexpected(fmt::format("{} after {} attempts for {}", failure, attempt, url));
    ++pacer.retries;
    // Doubles per attempt: with the default base of 2000 ms, attempts 1, 2 and 3 give 2000, 4000
    // and 8000. The exponent stops at 10 to keep the shift within range however large maxAttempts
    // is.
    const std::uint64_t backoff = std::min(
        saturating_mul(limits.baseBackoffMs, std::uint64_t{1} << std::min<std::uint32_t>(attempt - 1, 10)),
        limits.maxBackoffMs);
    const std::uint64_t jitter =
        limits.jitterSeed ? next_seeded_jitter(pacer.jitterState) : catalog::sync::jitter_ms();
    // The provider's wait can lengthen the backoff but not shorten it: "retry-after: 120" after
    // attempt 1 gives 120,000 ms, not 2000. Jitter comes on top of both caps, so the wait can
    // slightly exceed maxRetryAfterMs.
    const std::uint64_t wait = std::max(backoff, retry_after) + jitter;
    log.push_back(fmt::format("{} on attempt {} for {}; backing off {} ms", failure, attempt, url, wait));
    clock.sleep_ms(wait);
  }
}

// --- the HTTP agent ------------------------------------------------------------------

namespace {

// curl_global_init is not thread-safe in every libcurl build, so agents made on several threads
// share this one call, which must come before curl_easy_init.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the two callbacks collect during one transfer. It reaches them as the user pointer and must
// outlive curl_easy_perform.
struct Transfer {
  std::map<std::string, std::string> headers;
  std::string body;
  bool too_large = false;
  std::uint64_t announced = 0;  // a content-length above the limit
};

// An announced length above the limit: the answer is refused before its body.
bool announced_too_large(Transfer& t) {
  if (const auto it = t.headers.find("content-length"); it != t.headers.end())
    if (const auto length = parse_plus_digits(it->second); length && *length > kBodyLimit) {
      t.announced = *length;
      t.too_large = true;
    }
  return t.too_large;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Returning a count other than the one received makes libcurl abort; the blank line is never
  // zero bytes long, so 0 does that.
  if (line.empty()) return announced_too_large(t) ? 0 : size * n;  // the end of a head
  if (line.starts_with("HTTP/")) {
    t.headers.clear();  // a new response head (after an interim one)
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // emplace leaves an existing entry alone, so the first of several equal names wins.
  t.headers.emplace(std::move(name), std::string(value));
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Repeats the length check before the first bytes are stored, so an announced oversize leaves
  // the body empty.
  if (t.body.empty() && announced_too_large(t)) return 0;
  // Cannot wrap: once the body passes kBodyLimit this returns 0 and libcurl delivers no more, so
  // the size on entry is at most kBodyLimit.
  const std::size_t room = kReadCap - t.body.size();
  t.body.append(data, std::min(room, size * n));
  if (t.body.size() > kBodyLimit) {
    t.too_large = true;
    return 0;
  }
  return size * n;
}

}  // namespace

// One deleter for both libcurl types; the overload follows from the pointer a unique_ptr holds.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct HttpAgent::Impl {
  std::unique_ptr<CURL, CurlFree> handle;
  std::string ca_file;
};

HttpAgent::HttpAgent(std::string ca_file) : impl_(std::make_unique<Impl>()) {
  global_init();
  // A failed init leaves the handle null, which get reports as a transport error on each call.
  impl_->handle.reset(curl_easy_init());
  impl_->ca_file = std::move(ca_file);
}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
HttpAgent::~HttpAgent() = default;

std::expected<ProviderResponse, FetchError> HttpAgent::get(const std::string& url, const HeaderList& headers) {
  if (!url.starts_with("https://"))
    return std::unexpected(FetchError{FetchError::Kind::transport, "only https:// provider URLs are allowed", 0});
  const auto started = std::chrono::steady_clock::now();
  CURL* h = impl_->handle.get();
  if (h == nullptr) return std::unexpected(FetchError{FetchError::Kind::transport, "no HTTP client", 0});
  // Also drops the options of the previous call, whose Transfer and error buffer were locals that
  // no longer exist.
  curl_easy_reset(h);  // keeps the connection cache of the run

  curl_slist* raw = curl_slist_append(nullptr, "accept: application/json");
  // curl_slist_append copies the text, so the temporary string may die at once; the list itself
  // must live until the transfer is over.
  for (const auto& [name, value] : headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, CurlFree> list(raw);

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20'000L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
  // A redirect comes back as its own 3xx status, so the headers, which may carry a token, are not
  // sent on to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file.c_str());
    // Clears libcurl's default certificate directory, which would otherwise be consulted besides
    // the given file.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  // Comes before rc: a callback that aborts makes libcurl report a write error, which would pass
  // for a retryable transport failure. Without an announced length the size is what was read,
  // 8,388,609 bytes.
  if (t.too_large)
    return std::unexpected(FetchError{FetchError::Kind::tooLarge, {}, t.announced != 0 ? t.announced : t.body.size()});
  if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(FetchError{FetchError::Kind::timeout, {}, 0});
  if (rc != CURLE_OK) {
    // The library's words may name the trust file, whose name need not be UTF-8.
    std::string text =
        common::lossy_utf8(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    return std::unexpected(FetchError{FetchError::Kind::transport, std::move(text), 0});
  }
  // Reported as a transport error, so fetch_with_retry tries it again. The check upholds the
  // promise that ProviderResponse::body is valid UTF-8.
  if (!common::is_valid_utf8(t.body))
    return std::unexpected(
        FetchError{FetchError::Kind::transport, "read body: stream did not contain valid UTF-8", 0});
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ProviderResponse out;
  out.body = std::move(t.body);
  out.headers = std::move(t.headers);
  out.status = static_cast<std::uint16_t>(status);
  out.elapsedMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return out;
}

}  // namespace catalog_sync
