#include <brotli/encode.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "bridge_host.hpp"
#include "common/base64.hpp"
#include "host/web_assets.hpp"

const char* qv_host_ui_dist();

namespace {

using host::built_web_assets;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string key_ending(std::string_view ext) {
  for (const auto& a : built_web_assets().assets)
    if (a.key.starts_with("/assets/") && a.key.ends_with(ext)) return std::string(a.key);
  return {};
}

std::string header(const host::AssetResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<absent>";
}

std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return "'sha256-" + common::base64_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d)) + "'";
}

std::vector<std::string> directives(const std::string& policy) {
  std::vector<std::string> out;
  std::istringstream in(policy);
  for (std::string part; std::getline(in, part, ';');) {
    while (part.starts_with(' ')) part.erase(0, 1);
    out.push_back(part);
  }
  std::ranges::sort(out);
  return out;
}

TEST(WebAssets, BuiltTableHoldsThePageItsScriptAndStyleSheet) {
  const auto& t = built_web_assets();
  ASSERT_EQ(t.assets.size(), 3u);
  EXPECT_FALSE(key_ending(".js").empty());
  EXPECT_FALSE(key_ending(".css").empty());
  const auto page = host::resolve_asset(t, "/index.html");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->bytes, read_file(std::filesystem::path(qv_host_ui_dist()) / "index.html"));
  // The page holds one script, by reference, and no inline script or style element.
  EXPECT_NE(page->bytes.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page->bytes.find("<title>Quorvane Host</title>"), std::string::npos);
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->bytes.find("<script type=\"module\" crossorigin src=\"" + key_ending(".js") + "\"></script>"),
            std::string::npos);
  EXPECT_EQ(page->bytes.find("<style"), std::string::npos);
  EXPECT_EQ(page->bytes.find("<script", page->bytes.find("<script") + 1), std::string::npos);
  // Every stored file is served exactly as built.
  for (const auto& a : t.assets) {
    const auto r = host::resolve_asset(t, a.key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, a.key);
    EXPECT_EQ(r->bytes, read_file(std::filesystem::path(qv_host_ui_dist()) / std::string(a.key.substr(1)))) << a.key;
  }
}

TEST(WebAssets, ResolveFallsBackToThePage) {
  const auto js = key_ending(".js");
  const auto css = key_ending(".css");
  std::string encoded_js = js;
  encoded_js.replace(encoded_js.find("index-"), 6, "%69ndex%2D");
  const std::string doubled = "/" + std::string("assets//") + js.substr(std::string("/assets/").size());
  struct Case {
    std::string url, key, path;
  } cases[] = {
      {"/", "/index.html", "index.html"},
      {"", "/index.html", "index.html"},
      {"/index.html?x=1#top", "/index.html", "index.html"},
      {js + "?v=2", js, js.substr(1)},
      {css + "#frag", css, css.substr(1)},
      {"/settings", "/index.html", "settings"},
      {"/assets/", "/index.html", "assets"},
      {"/INDEX.HTML", "/index.html", "INDEX.HTML"},
      {doubled, js, doubled.substr(1)},
      {"/./" + js.substr(1), js, "./" + js.substr(1)},
      {encoded_js, js, js.substr(1)},
      {"/no/such/thing.png", "/index.html", "no/such/thing.png"},
      {"http://127.0.0.1:9/settings?tab=1", "/index.html", "settings"},
  };
  for (const auto& c : cases) {
    const auto r = host::resolve_asset(built_web_assets(), c.url);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->key, c.key) << c.url;
    EXPECT_EQ(r->path, c.path) << c.url;
  }
}

struct Fixture {
  std::vector<std::string> packed;
  std::vector<host::WebAsset> assets;
  std::vector<host::PageHash> every;
  std::vector<host::PageHash> own;
  std::vector<host::PageHashes> per_page;

  Fixture(std::initializer_list<std::pair<std::string_view, std::string>> files) {
    for (const auto& [key, text] : files) {
      std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 64, '\0');
      std::size_t size = out.size();
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data())));
      out.resize(size);
      packed.push_back(std::move(out));
    }
    std::size_t i = 0;
    for (const auto& f : files) {
      const auto& p = packed[i++];
      assets.push_back({f.first, {reinterpret_cast<const unsigned char*>(p.data()), p.size()}});
    }
  }
  host::WebAssetTable table() const { return {assets, every, per_page}; }
};

TEST(WebAssets, CandidatesAreTriedInOrder) {
  Fixture f{{"/index.html", "page"}, {"/settings.html", "settings page"}, {"/docs/index.html", "docs"},
            {"/docs", "docs file"}, {"/a b.txt", "spaced"}};
  const auto t = f.table();
  const std::pair<std::string, std::string> cases[] = {
      {"/settings", "/settings.html"}, {"/docs", "/docs"},        {"/docs/", "/docs"},
      {"/a%20b.txt", "/a b.txt"},      {"/Settings", "/index.html"}, {"//settings", "/settings.html"}};
  for (const auto& [url, key] : cases) {
    const auto r = host::resolve_asset(t, url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(r->key, key) << url;
  }
  EXPECT_EQ(host::resolve_asset(t, "/settings")->bytes, "settings page");

  Fixture none{{"/other.html", "x"}};
  EXPECT_FALSE(host::resolve_asset(none.table(), "/missing"));
  EXPECT_FALSE(host::asset_response(none.table(), "/missing", "http://x"));
}

TEST(WebAssets, ResponseHeadersFollowTheRequestedNameAndTheWinningKey) {
  const auto js = key_ending(".js");
  const auto css = key_ending(".css");
  const std::string origin = "http://127.0.0.1:4242";
  const auto page_policy = *host::page_policy(built_web_assets(), "/index.html");
  struct Case {
    std::string url, type, policy;
  } cases[] = {
      {"/", "text/html", page_policy},
      {"", "text/html", page_policy},
      {"/settings", "text/html", page_policy},
      {"/assets/", "text/html", page_policy},
      {"/no-such.css", "text/css", page_policy},
      {js + "?q=1", "text/javascript", "<absent>"},
      {css, "text/css", "<absent>"},
  };
  for (const auto& c : cases) {
    const auto r = host::asset_response(built_web_assets(), c.url, origin);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(header(*r, "Content-Type"), c.type) << c.url;
    EXPECT_EQ(header(*r, "Access-Control-Allow-Origin"), origin) << c.url;
    EXPECT_EQ(header(*r, "Content-Security-Policy"), c.policy) << c.url;
  }
  EXPECT_EQ(host::content_type_for("a/b.svg"), "image/svg+xml");
  EXPECT_EQ(host::content_type_for("a.b/c"), "text/html");
}

TEST(WebAssets, PagePolicyAdmitsTheServedScriptOnly) {
  const auto js = key_ending(".js");
  const auto script = host::resolve_asset(built_web_assets(), js);
  ASSERT_TRUE(script);
  const auto policy = host::page_policy(built_web_assets(), "/index.html");
  ASSERT_TRUE(policy);
  EXPECT_EQ(directives(*policy),
            (std::vector<std::string>{"default-src 'self'", "img-src 'self' data:",
                                      "script-src 'self' " + sha256_source(script->bytes),
                                      "style-src 'self' 'unsafe-inline'"}));
  EXPECT_EQ(sha256_source(script->bytes).size(), 53u);
  EXPECT_FALSE(host::page_policy(built_web_assets(), js));
  EXPECT_FALSE(host::page_policy(built_web_assets(), key_ending(".css")));
}

TEST(WebAssets, PagePolicyMergesEveryPageAndOwnHashes) {
  Fixture f{{"/index.html", "p"}};
  f.every = {{host::PageHashKind::script, "'sha256-A='"}, {host::PageHashKind::style, "'sha256-S='"}};
  f.own = {{host::PageHashKind::script, "'sha256-B='"}};
  f.per_page = {{"/index.html", f.own}};
  const auto t = f.table();
  EXPECT_EQ(directives(*host::page_policy(t, "/index.html")),
            (std::vector<std::string>{"default-src 'self'", "img-src 'self' data:",
                                      "script-src 'self' 'sha256-A=' 'sha256-B='",
                                      "style-src 'self' 'unsafe-inline' 'sha256-S='"}));
  EXPECT_EQ(directives(*host::page_policy(t, "/other.html")),
            (std::vector<std::string>{"default-src 'self'", "img-src 'self' data:", "script-src 'self' 'sha256-A='",
                                      "style-src 'self' 'unsafe-inline' 'sha256-S='"}));
  Fixture bare{{"/index.html", "p"}};
  EXPECT_EQ(*host::page_policy(bare.table(), "/index.html"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

TEST(WebAssets, BridgeServesThePageUnderItsPolicy) {
  host::testing::BridgeHost h;
  h.start();
  const std::string origin = "http://127.0.0.1:" + std::to_string(h.port);
  const auto page = support::http_get("127.0.0.1", h.port, "/settings");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, read_file(std::filesystem::path(qv_host_ui_dist()) / "index.html"));
  EXPECT_EQ(page.header("content-type"), "text/html");
  EXPECT_EQ(page.header("access-control-allow-origin"), origin);
  EXPECT_EQ(page.header("content-security-policy"), *host::page_policy(built_web_assets(), "/index.html"));
  const auto script = support::http_get("127.0.0.1", h.port, key_ending(".js"));
  EXPECT_EQ(script.header("content-type"), "text/javascript");
  EXPECT_EQ(script.header("content-security-policy"), "");
  EXPECT_EQ(h.ok("crash_status"), false);
}

}  // namespace
