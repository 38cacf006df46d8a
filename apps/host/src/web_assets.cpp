/*
 * Answers a URL from a table of brotli-compressed web files held in memory. `asset_response`
 * drives the rest: `resolve_asset` turns the URL into a table key and unpacks the bytes,
 * `content_type_for` names the type from the requested path, and `page_policy` builds the content
 * security policy for HTML pages from a fixed base and the table's hashes. Nothing is cached, so
 * each request searches and decompresses anew. The functions share no changing state; the table is
 * only read.
 */
#include "host/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <map>

namespace host {
namespace {

// The base that `page_policy` splits at ";" and extends. It names no script-src, so scripts fall
// under default-src until a page has script hashes.
constexpr std::string_view production_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Gives 0 to 15, or -1 for a character that is no hex digit, which the caller must check before
// using it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%41" becomes "A" (4 * 16 + 1 = 65), and "%2541" becomes "%41", not
// "A". An escape that is cut short or holds other characters is kept as written.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input: in "%4" the index i + 2 is 2, equal to the size, so
    // the "%" is copied literally.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Empty and "." components dropped, so "a//b" and "a/./b" name "a/b".
std::string normalise(std::string_view path) {
  std::string out;
  std::size_t at = 0;
  // The bound includes path.size() so that an empty last part, as in "a/", gets its own pass and
  // is dropped; the step past the end then stops the loop. A ".." is kept like any other name.
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    at = end + 1;
  }
  return out;
}

// Compares whole keys, case included, one after another. The pointer leads into the table and is
// good only while the table's assets stay in place.
const WebAsset* find(const WebAssetTable& table, std::string_view key) {
  const auto it = std::ranges::find(table.assets, key, &WebAsset::key);
  return it == table.assets.end() ? nullptr : &*it;
}

std::optional<std::string> decompress(std::span<const unsigned char> in) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  // Set so that the loop runs a first time; the decoder's own answer decides from then on.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is offered at once, so a call for more input means the data is cut short: it ends
  // the loop and counts as a failure below. The decoder moves next_in and avail_in itself, and
  // each round gets a fresh buffer; 40000 bytes come out as 16384, 16384 and 7232.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buf[16384];
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  // Freed before the result is judged, so failure and success both release the decoder.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

bool ends_with_html(std::string_view key) { return key.ends_with(".html"); }

}  // namespace

// Looks only at the last path component and what follows its last dot, in lower case: "app.min.JS"
// is text/javascript, while "v1.2/page" has no extension. No extension and an unknown one both
// give text/html, which suits page addresses written without ".html".
std::string_view content_type_for(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string ext(base.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string_view, std::less<>> types{
      {"html", "text/html"},         {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"css", "text/css"},           {"json", "application/json"},
      {"svg", "image/svg+xml"},      {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},          {"ico", "image/vnd.microsoft.icon"},
      {"webp", "image/webp"},        {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"txt", "text/plain"},         {"wasm", "application/wasm"},  {"map", "application/json"}};
  const auto it = types.find(ext);
  return it == types.end() ? std::string_view("text/html") : it->second;
}

std::expected<ResolvedAsset, std::string> resolve_asset(const WebAssetTable& table, std::string_view url) {
  const auto cut = url.find_first_of("?#");
  // Without "?" or "#" the cut is npos and the whole URL is kept. Cutting comes before decoding,
  // so an encoded "%3F" stays part of the path.
  std::string_view raw = url.substr(0, cut);
  // A whole URL loses its scheme and authority: the path follows the origin.
  if (const auto scheme = raw.find("://"); scheme != std::string_view::npos) {
    const auto path_at = raw.find('/', scheme + 3);
    raw = path_at == std::string_view::npos ? std::string_view() : raw.substr(path_at);
  }
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string clean = normalise(path);
  // Tried in this order. "/docs/" is looked up as "/docs", "/docs.html", "/docs/index.html" and
  // last "/index.html", so an unknown path gets the start page, and the error below is met only
  // when the table lacks that too.
  const std::string candidates[] = {"/" + clean, "/" + clean + ".html", "/" + clean + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (const auto* asset = find(table, key)) {
      auto bytes = decompress(asset->compressed);
      // The first key found decides: if its data is bad, later candidates are not tried.
      if (!bytes) return std::unexpected("the asset " + key + " could not be decompressed");
      // The path is the decoded request and the key is the table entry that answered; they differ
      // when a fallback was used.
      return ResolvedAsset{path, key, std::move(*bytes)};
    }
  }
  return std::unexpected(std::string("no asset answers ") + std::string(url));
}

std::optional<std::string> page_policy(const WebAssetTable& table, std::string_view page_key) {
  if (!ends_with_html(page_key)) return std::nullopt;
  // Directive name to its ordered sources, in the policy's own order.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t at = 0;
  while (at <= production_policy.size()) {
    auto end = production_policy.find(';', at);
    if (end == std::string_view::npos) end = production_policy.size();
    std::string_view part = production_policy.substr(at, end - at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Skipping empty parts guarantees at least one word, which `words.front()` below relies on.
    if (!part.empty()) {
      std::vector<std::string> words;
      std::size_t w = 0;
      while (w <= part.size()) {
        auto e = part.find(' ', w);
        if (e == std::string_view::npos) e = part.size();
        if (e > w) words.emplace_back(part.substr(w, e - w));
        w = e + 1;
      }
      directives.emplace_back(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    }
    at = end + 1;
  }
  // These are views of the table's hashes, copied into strings only when added to a directive.
  std::vector<std::string_view> scripts, styles;
  auto collect = [&](std::span<const PageHash> hashes) {
    for (const auto& h : hashes) (h.kind == PageHashKind::script ? scripts : styles).push_back(h.source);
  };
  collect(table.every_page);
  for (const auto& p : table.per_page)
    if (p.page == page_key) collect(p.hashes);
  auto add = [&](std::string_view name, const std::vector<std::string_view>& hashes) {
    // Without hashes of its kind a directive is left as the base has it, or absent.
    if (hashes.empty()) return;
    auto it = std::ranges::find(directives, name, &decltype(directives)::value_type::first);
    if (it == directives.end()) it = directives.insert(directives.end(), {std::string(name), {}});
    // A new script-src replaces default-src for scripts, so without 'self' the page's own script
    // files would be blocked. A style hash makes browsers ignore 'unsafe-inline' in style-src.
    if (std::ranges::find(it->second, "'self'") == it->second.end()) it->second.emplace_back("'self'");
    for (auto h : hashes) it->second.emplace_back(h);
  };
  // With one script hash H and no style hash the result is the base followed by "; script-src
  // 'self' H".
  add("script-src", scripts);
  add("style-src", styles);
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// Gives nothing both when no asset matches and when one cannot be decompressed; the reason text is
// dropped here. The policy goes by the key found, so "/docs" answered by "/docs.html" still gets
// one.
std::optional<AssetResponse> asset_response(const WebAssetTable& table, std::string_view url, std::string_view origin) {
  auto resolved = resolve_asset(table, url);
  if (!resolved) return std::nullopt;
  AssetResponse r;
  r.headers.emplace_back("Content-Type", std::string(content_type_for(resolved->path)));
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (auto policy = page_policy(table, resolved->key)) r.headers.emplace_back("Content-Security-Policy", std::move(*policy));
  r.body = std::move(resolved->bytes);
  return r;
}

}  // namespace host
