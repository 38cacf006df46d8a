#pragma once
// The shell's fixed record: identity, the one window, packaging and the page's
// assets. Every value is a constant of the build; nothing is read at run time.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/web_assets.hpp"

namespace host {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]"; throws std::invalid_argument otherwise.
SemanticVersion parse_semantic_version(std::string_view text);

struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  friend bool operator==(const Url&, const Url&) = default;
};

// "scheme://host[:port][/path]"; throws std::invalid_argument otherwise.
Url parse_url(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centred = false;
  bool resizable = false;
  bool visible = false;
  bool focus = false;
  bool decorations = false;
  bool drag_drop = false;
  bool keyboard_zoom = false;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  Url development_url;
  std::string frontend_dist;
  std::vector<std::string> package_icons;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

inline constexpr int icon_side = 16;
using WindowIcon = std::array<std::uint8_t, icon_side * icon_side * 4>;

struct ShellContext {
  ShellConfig config;
  const WebAssetTable* assets = nullptr;
  WindowIcon default_window_icon{};
  PackageInfo package;

  // The window of that label, or none.
  const WindowConfig* window(std::string_view label) const;
};

ShellContext generated_context(const WebAssetTable& assets);

// The built-in 16 x 16 RGBA window icon.
const WindowIcon& window_icon();

}  // namespace host
