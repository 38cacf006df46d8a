// The admin plane's guard, route table and reply helpers (no network code).

#include <algorithm>

#include <nlohmann/json.hpp>

#include "admin/admin_plane.hpp"
#include "common/text.hpp"
#include "wire/http_body.hpp"
#include "wire/http_host.hpp"
#include "wire/writer.hpp"

namespace admin {

namespace {

// Decides whether an admin request may be served at all, finds its handler, and builds replies.
// localhost_guard tests the peer address, then the headers, and yields a 403 or nothing. Patterns
// given to AdminRouter::add and request paths given to match are cut by the same split_path, so
// the two compare segment by segment. match answers with a kind, and with either a handler and its
// decoded parameters, a list of the path's methods, or a decoding error.
constexpr std::string_view kNotLocal = "the admin plane is localhost-only";
constexpr std::string_view kOrigin = "the admin plane does not serve web pages (Origin present)";
constexpr std::string_view kFetchSite = "the admin plane does not serve web pages (Sec-Fetch-Site)";
constexpr std::string_view kHostName = "the admin plane answers only to a loopback host name";

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    // With no slash left, substr(0, npos) is the rest of the path, so the last segment is stored
    // before the loop ends. "/admin/channels" gives two segments; a trailing slash adds an empty
    // third, which makes it a different path.
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 rather than 0, because 0 is a valid digit.
  return -1;
}

// Percent-decodes one path segment into text.
std::optional<std::string> decode_segment(std::string_view s, std::string& error) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the segment. In "a%2Fb" i is 1 and the digits give 2 * 16 + 15 =
    // 47, a slash; the path was split before decoding, so that slash stays inside the parameter.
    const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // A stray "%" stays as it is, as most decoders do.
      out.push_back('%');
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked after decoding, since an escape such as "%FF" can produce bytes that are not text.
  if (!common::is_valid_utf8(out)) {
    error = "invalid utf-8 sequence in a path segment";
    return std::nullopt;
  }
  return out;
}

}  // namespace

// A message may name paths, which need not be UTF-8: the reply is text.
AdminReply error_response(unsigned status, std::string_view message) {
  return {status, wire::to_text(nlohmann::json{{"error", common::lossy_utf8(message)}}), "application/json"};
}

AdminReply json_reply(unsigned status, std::string body) { return {status, std::move(body), "application/json"}; }

AdminReply plain_reply(unsigned status, std::string body) {
  return {status, std::move(body), std::string(wire::plain_text_content_type)};
}

bool is_loopback_peer(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
  return peer.is_v6() && peer.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<std::string> header_problem(const GuardHeaders& headers, std::uint16_t own_port) {
  // Presence alone refuses the request, whatever the header's value; the same holds for
  // Sec-Fetch-Site below.
  if (headers.origin) return std::string(kOrigin);
  if (headers.sec_fetch_site) return std::string(kFetchSite);
  if (!headers.host || !wire::is_loopback_host(*headers.host, own_port)) return std::string(kHostName);
  return std::nullopt;
}

std::optional<AdminReply> localhost_guard(const boost::asio::ip::address& peer, const GuardHeaders& headers,
                                          std::uint16_t own_port) {
  if (!is_loopback_peer(peer)) return error_response(403, kNotLocal);
  if (auto problem = header_problem(headers, own_port)) return error_response(403, *problem);
  return std::nullopt;
}

void AdminRouter::add(std::string method, std::string pattern, AdminHandler handler) {
  routes_.push_back({std::move(method), split_path(pattern), std::move(handler)});
}

AdminRouter::Match AdminRouter::match(std::string_view method, std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));
  const auto segments = split_path(path);
  Match out;
  std::vector<std::string> methods;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool same = true;
    // Literal segments are compared as sent, undecoded: "/admin/%63hannels" does not match the
    // channels route.
    for (std::size_t i = 0; i < segments.size() && same; ++i)
      same = route.segments[i].starts_with(':') || route.segments[i] == segments[i];
    if (!same) continue;
    // Noted even when the method differs, which later tells a wrong method from an unknown path.
    methods.push_back(route.method);
    // The first fitting route in order of registration wins.
    if (route.method == method || (method == "HEAD" && route.method == "GET")) {
      // Points into routes_, which may reallocate when it grows, so no route may be added while a
      // match is in use.
      out.handler = &route.handler;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!route.segments[i].starts_with(':')) continue;
        auto decoded = decode_segment(segments[i], out.error);
        if (!decoded) {
          out.kind = Match::Kind::bad_path;
          out.handler = nullptr;
          return out;
        }
        out.params.push_back(std::move(*decoded));
      }
      out.kind = Match::Kind::found;
      return out;
    }
  }
  if (methods.empty()) return out;
  if (std::ranges::find(methods, "GET") != methods.end()) methods.emplace_back("HEAD");
  // unique drops equal neighbours only, hence the sort. A PUT to "/admin/channels" collects GET
  // and POST and answers "GET, HEAD, POST".
  std::ranges::sort(methods);
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  out.kind = Match::Kind::wrong_method;
  for (const auto& m : methods) out.allow += (out.allow.empty() ? "" : ", ") + m;
  return out;
}

}  // namespace admin
