// The shell's fixed record: identity, version, window and development URL.
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/shell_context.hpp"

namespace host {
namespace {

// Pins the values of the generated record. Changing the version, the window or an icon path on
// purpose means changing it here too.
TEST(ShellContext, ConstantsOfTheRecord) {
  // The context keeps a pointer to this table and no copy, as the address comparison below shows,
  // so the table has to outlive it.
  const WebAssetTable table{};
  const auto c = generated_context(table);
  EXPECT_EQ(c.config.product_name, "Quorvane Host");
  EXPECT_EQ(c.config.identifier, "app.quorvane.host");
  EXPECT_EQ(c.config.version, "0.3.1");
  // The version is held twice, as text and in parts, and the two must agree; the pre-release and
  // build parts are empty.
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 3, 1, "", ""}));
  EXPECT_EQ(c.package.name, "Quorvane Host");
  EXPECT_EQ(c.package.crate_name, "quorvane-host");
  EXPECT_EQ(c.config.development_url, (Url{"http", "localhost", 1436, "/"}));
  EXPECT_EQ(c.config.frontend_dist, "../dist");
  EXPECT_EQ(c.config.package_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                              "icons/128x128@2x.png", "icons/icon.png",
                                                              "icons/icon.ico"}));
  EXPECT_EQ(c.assets, &table);

  ASSERT_EQ(c.config.windows.size(), 1u);
  const auto* w = c.window("main");
  ASSERT_NE(w, nullptr);
  // The lookup returns a pointer into the context's own list, so it is valid only as long as that
  // list is neither changed nor destroyed.
  EXPECT_EQ(w, &c.config.windows[0]);
  // Labels are matched with regard to case, and an unknown one gives null.
  EXPECT_EQ(c.window("Main"), nullptr);
  EXPECT_EQ(c.window("settings"), nullptr);
  EXPECT_EQ(w->title, "Quorvane Host");
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(std::pair(w->width, w->height), std::pair(1120, 760));
  EXPECT_EQ(std::pair(w->min_width, w->min_height), std::pair(860, 620));
  EXPECT_TRUE(w->centred && w->resizable && w->visible && w->focus && w->decorations && w->drag_drop);
  EXPECT_FALSE(w->keyboard_zoom);

  // The icon is a 16 x 16 RGBA image with something drawn in it.
  EXPECT_EQ(c.default_window_icon.size(), 1024u);
  EXPECT_EQ(c.default_window_icon, window_icon());
  std::size_t opaque = 0;
  // Alpha is the last of a pixel's four bytes, hence the start at 3 and the step of 4: 1024 bytes
  // give 256 pixels. Each comparison adds 0 or 1.
  for (std::size_t i = 3; i < c.default_window_icon.size(); i += 4) opaque += c.default_window_icon[i] == 0xff;
  EXPECT_GT(opaque, 100u);
  // With all 256 pixels opaque the icon would be a full square, so at least one must not be.
  EXPECT_LT(opaque, 256u);
}

TEST(ShellContext, SemanticVersionsAndUrls) {
  EXPECT_EQ(parse_semantic_version("1.20.3-rc.1+build.5"), (SemanticVersion{1, 20, 3, "rc.1", "build.5"}));
  // Covers too few parts, a part that is no number, a leading zero, a suffix mark with nothing
  // after it, an empty part and a sign.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "-1.2.3"})
    EXPECT_THROW(parse_semantic_version(bad), std::invalid_argument) << bad;
  // A URL without a path gets "/".
  EXPECT_EQ(parse_url("http://localhost:1436"), (Url{"http", "localhost", 1436, "/"}));
  // A URL without a port gets 0. An explicit port 0 is refused below, so 0 can only mean that none
  // was given.
  EXPECT_EQ(parse_url("quorvane://app/index.html"), (Url{"quorvane", "app", 0, "/index.html"}));
  for (const char* bad : {"localhost:1436", "http://", "http://:80/", "http://h:0/", "http://h:70000/", "://h/"})
    EXPECT_THROW(parse_url(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace host
