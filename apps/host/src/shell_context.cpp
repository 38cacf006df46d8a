#include "host/shell_context.hpp"

#include <charconv>
#include <stdexcept>

namespace host {

namespace {

std::uint64_t number(std::string_view part, std::string_view whole) {
  std::uint64_t v = 0;
  const auto* end = part.data() + part.size();
  const auto r = std::from_chars(part.data(), end, v);
  // Leading zeros are not semantic-version numbers.
  if (part.empty() || r.ec != std::errc{} || r.ptr != end || (part.size() > 1 && part[0] == '0'))
    throw std::invalid_argument("not a semantic version: " + std::string(whole));
  return v;
}

// A filled disc with a lighter ring: the host's mark.
constexpr WindowIcon make_icon() {
  WindowIcon px{};
  for (int y = 0; y < icon_side; ++y)
    for (int x = 0; x < icon_side; ++x) {
      const int dx = 2 * x - 15;
      const int dy = 2 * y - 15;
      const int d2 = dx * dx + dy * dy;
      const auto at = static_cast<std::size_t>((y * icon_side + x) * 4);
      if (d2 > 225) continue;
      const bool ring = d2 > 121 || (d2 < 36 && d2 > 9);
      px[at] = ring ? 0x8f : 0x3b;
      px[at + 1] = ring ? 0xb8 : 0x5b;
      px[at + 2] = ring ? 0xff : 0xdb;
      px[at + 3] = 0xff;
    }
  return px;
}

constexpr WindowIcon built_icon = make_icon();

}  // namespace

SemanticVersion parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) throw std::invalid_argument("not a semantic version: " + std::string(text));
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre_release.empty()) throw std::invalid_argument("not a semantic version: " + std::string(text));
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) throw std::invalid_argument("not a semantic version: " + std::string(text));
  v.major = number(core.substr(0, d1), text);
  v.minor = number(core.substr(d1 + 1, d2 - d1 - 1), text);
  v.patch = number(core.substr(d2 + 1), text);
  return v;
}

Url parse_url(std::string_view text) {
  const auto bad = [&] { return std::invalid_argument("not a URL: " + std::string(text)); };
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) throw bad();
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  auto rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto p = authority.substr(colon + 1);
    unsigned port = 0;
    const auto r = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || r.ec != std::errc{} || r.ptr != p.data() + p.size() || port == 0 || port > 65535) throw bad();
    u.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) throw bad();
  u.host = std::string(authority);
  return u;
}

const WindowConfig* ShellContext::window(std::string_view label) const {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

const WindowIcon& window_icon() { return built_icon; }

ShellContext generated_context(const WebAssetTable& assets) {
  ShellContext c;
  c.config.product_name = "Quorvane Host";
  c.config.version = "0.3.1";
  c.config.identifier = "app.quorvane.host";
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Quorvane Host";
  main.width = 1120;
  main.height = 760;
  main.min_width = 860;
  main.min_height = 620;
  main.centred = true;
  main.resizable = true;
  main.visible = true;
  main.focus = true;
  main.decorations = true;
  main.drag_drop = true;
  main.keyboard_zoom = false;
  c.config.windows.push_back(std::move(main));
  c.config.development_url = parse_url("http://localhost:1436/");
  c.config.frontend_dist = "../dist";
  c.config.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                            "icons/icon.ico"};
  c.assets = &assets;
  c.default_window_icon = built_icon;
  c.package.name = "Quorvane Host";
  c.package.version = parse_semantic_version(c.config.version);
  c.package.authors = "Quorvane";
  c.package.description = "Runs and looks after a Quorvane server on this computer.";
  c.package.crate_name = "quorvane-host";
  return c;
}

}  // namespace host
