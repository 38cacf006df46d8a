/*
 * Talks to the media server's RoomService over HTTP with libcurl and reduces each outcome to a
 * small result. create_room, delete_room and list_rooms build a JSON body and hand it to call,
 * which derives the endpoint from the settings, signs a short-lived admin token, posts the body
 * and reports either ok or an error text. The timeout is read from the environment on each call.
 * State that outlives a call is limited to the one-time libcurl initialisation and the last
 * timeout value warned about.
 */
#include "voice/room_service.hpp"

#include <charconv>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace voice_roomservice {

namespace {

using json = nlohmann::json;

constexpr const char* kTimeoutVar = "QUORVANE_VOICE_ROOMSERVICE_TIMEOUT_MS";

// An optional single "+", then one or more digits and nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" is empty by now and gives no value.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // from_chars reports an out-of-range number instead of wrapping, so 18446744073709551616 yields
  // no value although it is all digits.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The variable is read at every request; one warning per distinct value keeps
// standard error readable.
void warn_capped(std::uint64_t value) {
  static std::mutex mutex;
  static std::optional<std::uint64_t> warned;
  // Held while printing too, so two threads that meet the same value at once produce one line.
  // Only the last reported value is remembered.
  std::lock_guard lock(mutex);
  if (warned == value) return;
  warned = value;
  std::cerr << fmt::format("[voice-roomservice] WARN: {}={} is above 10 minutes; requests time out after {} ms",
                           kTimeoutVar, value, kMaxTimeout.count())
            << std::endl;
}

// libcurl needs its global setup before other use; threads that arrive during the first call wait
// until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver a reply in several pieces, hence the append. Returning any count other than
// the bytes offered would abort the transfer.
std::size_t keep_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Without a write function libcurl would print the reply body to standard output.
std::size_t drop_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One overload per libcurl type lets CurlPtr pick the matching cleanup function at compile time.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// The text from curl_url_get is allocated by libcurl, so it is copied and then released with
// curl_free. A missing part gives an empty string.
std::string url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

// Unset, unreadable and zero all mean the default. Zero must not get through, because libcurl
// takes a timeout of 0 as no limit.
std::chrono::milliseconds request_timeout() {
  const auto raw = common::env_var(kTimeoutVar);
  if (!raw) return kDefaultTimeout;
  const auto value = parse_u64(*raw);
  if (!value || *value == 0) return kDefaultTimeout;
  // Compared as unsigned before the cast below, so 18446744073709551615 is capped rather than
  // turned into -1 ms.
  if (*value > static_cast<std::uint64_t>(kMaxTimeout.count())) {
    warn_capped(*value);
    return kMaxTimeout;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(*value));
}

// Posts `body` to one RoomService method. `token_room` goes only into the admin token's grant; the
// room acted on is named in `body`. With `keep` false the reply is discarded and the result's body
// stays empty.
CallResult call(const voice::VoiceSettings& s, std::string_view method, std::string_view token_room,
                const std::string& body, bool keep) {
  global_init();
  CallResult result;
  const std::string url = voice::livekit_http_base(s) + "/twirp/livekit.RoomService/" + std::string(method);

  // A URL that does not parse, or names another scheme, fails before anything is sent.
  CurlPtr<CURLU> parsed(curl_url());
  if (!parsed) return {false, 0, "out of memory", {}};
  // Flags of 0 ask for no default scheme, so text without one is an error rather than a guess at
  // http.
  if (const auto rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    result.error = fmt::format("invalid URL: {}", curl_url_strerror(rc));
    return result;
  }
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    result.error = fmt::format("invalid URL: unsupported scheme \"{}\"", scheme);
    return result;
  }

  CurlPtr<CURL> h(curl_easy_init());
  if (!h) return {false, 0, "out of memory", {}};
  curl_slist* raw_headers = nullptr;
  const std::string auth = "authorization: Bearer " + voice::room_admin_token(s, token_room);
  raw_headers = curl_slist_append(raw_headers, auth.c_str());
  raw_headers = curl_slist_append(raw_headers, "content-type: application/json");
  // An empty Expect header stops libcurl from announcing a larger body with "100-continue" and
  // waiting for the answer.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // libcurl does not copy the list, so it has to stay alive until the transfer is done.
  CurlPtr<curl_slist> headers(raw_headers);
  const long timeout_ms = static_cast<long>(request_timeout().count());
  char errbuf[CURL_ERROR_SIZE] = {};

  // The handle that passed the checks is the one requested, so the URL is not parsed a second time
  // from text.
  curl_easy_setopt(h.get(), CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so `body` must outlive the transfer; the explicit size spares
  // it from looking for a terminating zero.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "quorvane-server");
  // This limit covers the whole exchange, connecting included, so the two timeouts do not add up.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Redirects would carry the admin token elsewhere; a 3xx is the final reply.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // The media server is reached directly, never through a proxy from the environment.
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  if (keep) {
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &result.body);
  } else {
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &drop_body);
  }

  const CURLcode rc = curl_easy_perform(h.get());
  // Read before rc is checked, so a transfer that broke after the status line still reports that
  // status; without any reply it is 0.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &result.status);
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed message, but libcurl may leave it empty, and then the
    // generic text stands in.
    result.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return result;
  }
  // A kept reply body remains in the result beside the error, so callers have to look at ok first.
  if (result.status >= 400) {
    result.error = fmt::format("HTTP status {}", result.status);
    return result;
  }
  result.ok = true;
  return result;
}

// Success is judged by the status alone; the reply body is dropped. A failure prints one line and
// returns false.
bool create_room(const voice::VoiceSettings& s, std::string_view room) {
  const json body = {{"name", room}};
  const auto r = call(s, "CreateRoom", room, wire::to_text(body), false);
  if (r.ok) return true;
  std::cerr << fmt::format(
                   "[voice-roomservice] CreateRoom({}) failed: {} (RoomService unavailable; caller must refuse, not "
                   "auto-create)",
                   room, r.error)
            << std::endl;
  return false;
}

bool delete_room(const voice::VoiceSettings& s, std::string_view room) {
  const json body = {{"room", room}};
  const auto r = call(s, "DeleteRoom", room, wire::to_text(body), false);
  if (r.ok) return true;
  std::cerr << fmt::format("[voice-roomservice] DeleteRoom({}) failed (best-effort; migration still holds)", room)
            << std::endl;
  return false;
}

// Answers absent only after a listing was read and held no match; a failed call or a malformed
// reply is unknown. It logs nothing itself, and its token names no room.
RoomPresence list_rooms(const voice::VoiceSettings& s, std::string_view room) {
  const json body = {{"names", json::array({room})}};
  const auto r = call(s, "ListRooms", "", wire::to_text(body), true);
  if (!r.ok) return RoomPresence::unknown;
  const auto reply = wire::parse_json(r.body);
  if (!reply || !reply->is_object()) return RoomPresence::unknown;
  const auto rooms = reply->find("rooms");
  if (rooms == reply->end() || !rooms->is_array()) return RoomPresence::unknown;
  for (const auto& element : *rooms) {
    if (!element.is_object()) continue;
    const auto name = element.find("name");
    // Names are compared byte for byte, so "R" does not match "r". Elements without a text name
    // are skipped and do not spoil the listing.
    if (name != element.end() && name->is_string() && name->get_ref<const std::string&>() == room)
      return RoomPresence::present;
  }
  return RoomPresence::absent;
}

// Only a missing or non-text name rejects the element; an unusable count becomes 0.
std::optional<RoomEntry> read_room_entry(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  // The first spelling wins by being present, not by being usable:
  // {"num_participants":"3","numParticipants":3} counts 0.
  auto count = element.find("num_participants");
  if (count == element.end()) count = element.find("numParticipants");
  std::uint64_t n = 0;
  if (count != element.end()) {
    // Tested first because is_number_integer is true for unsigned values as well, and counts above
    // the signed range would be misread there.
    if (count->is_number_unsigned()) {
      n = count->get<std::uint64_t>();
    } else if (count->is_number_integer()) {
      n = count->get<std::int64_t>() >= 0 ? static_cast<std::uint64_t>(count->get<std::int64_t>()) : 0;
    } else if (count->is_number_float()) {
      // A whole number written with a fraction or exponent ("3.0", "3e0") still counts.
      const double d = count->get<double>();
      // The bound is 2^64, the first double too large for the cast, which would be undefined from
      // there on. 4.0 counts 4, while 1.5 leaves 0.
      if (std::isfinite(d) && d >= 0 && d == std::floor(d) && d < 18446744073709551616.0)
        n = static_cast<std::uint64_t>(d);
    }
  }
  return RoomEntry{name->get<std::string>(), n};
}

}  // namespace voice_roomservice
