#pragma once
// The host's web UI, compiled into the program: the page, its script and its
// style sheet, each stored brotli-compressed, with the script hashes that the
// page's content-security policy admits.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

struct WebAsset {
  std::string_view key;  // "/" + path inside the built folder
  std::span<const unsigned char> compressed;
};

enum class PageHashKind { script, style };

struct PageHash {
  PageHashKind kind;
  std::string_view source;  // "'sha256-<base64>'"
};

struct PageHashes {
  std::string_view page;  // a page's key
  std::span<const PageHash> hashes;
};

struct WebAssetTable {
  std::span<const WebAsset> assets;
  std::span<const PageHash> every_page;
  std::span<const PageHashes> per_page;
};

// The table built from the web UI at build time (its own library).
const WebAssetTable& built_web_assets();

struct ResolvedAsset {
  std::string path;   // the decoded requested path, without its leading "/"
  std::string key;    // the asset key that answers
  std::string bytes;  // the asset uncompressed
};

// Maps a request URL (path, query and fragment after the page's origin) to
// the asset that answers it, falling back to "/index.html".
std::expected<ResolvedAsset, std::string> resolve_asset(const WebAssetTable& table, std::string_view url);

// The Content-Security-Policy value for a page, or none when the key is not a
// page (does not end in ".html").
std::optional<std::string> page_policy(const WebAssetTable& table, std::string_view page_key);

// The media type for a requested name, by its extension.
std::string_view content_type_for(std::string_view name);

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The whole response to a GET of the page's origin; none only when the table
// has no "/index.html".
std::optional<AssetResponse> asset_response(const WebAssetTable& table, std::string_view url, std::string_view origin);

}  // namespace host
