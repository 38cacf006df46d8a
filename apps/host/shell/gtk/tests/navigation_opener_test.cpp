// The web view's navigation rule and the opener's URIs.
#include <gtest/gtest.h>

#include "navigation.hpp"
#include "opener.hpp"

namespace host::gtk {
namespace {

TEST(Navigation, OnlyThePagesOwnOriginInAFrame) {
  struct Case {
    std::string_view uri;
    NavigationKind kind;
    bool allowed;
  };
  const Case cases[] = {
      {"quorvane://app/index.html", NavigationKind::frame, true},
      {"quorvane://app/", NavigationKind::frame, true},
      {"quorvane://app/assets/index.js?x=1#top", NavigationKind::frame, true},
      {"quorvane://app/index.html", NavigationKind::new_window, false},
      {"quorvane://app", NavigationKind::frame, false},
      {"quorvane://app.evil.example/", NavigationKind::frame, false},
      {"quorvane://app:8080/", NavigationKind::frame, false},
      {"quorvane://other/index.html", NavigationKind::frame, false},
      {"QUORVANE://APP/index.html", NavigationKind::frame, false},
      {"http://localhost:1436/", NavigationKind::frame, false},
      {"https://example.com/", NavigationKind::frame, false},
      {"file:///home/owner/dropped.html", NavigationKind::frame, false},
      {"about:blank", NavigationKind::frame, false},
      {"javascript:alert(1)", NavigationKind::frame, false},
      {"data:text/html,<p>x</p>", NavigationKind::frame, false},
      {"", NavigationKind::frame, false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.uri, c.kind), c.allowed) << c.uri;
}

TEST(Navigation, RequestsOfTheOriginKeepPathQueryAndFragment) {
  EXPECT_EQ(origin_request("quorvane://app/assets/a.js?v=2#f"), "/assets/a.js?v=2#f");
  EXPECT_EQ(origin_request("quorvane://app/"), "/");
  // This one does start with the origin's text; the remaining "s/x" is refused because it lacks
  // the leading slash.
  EXPECT_FALSE(origin_request("quorvane://apps/x").has_value());
  EXPECT_FALSE(origin_request("http://app/x").has_value());
}

// Stands in for the desktop by noting each URI it is handed. The callbacks capture this object's
// address, so it must outlive the opener it returns. They read file_manager when called, so a test
// can change the answer at any time before that.
struct Recorder {
  std::vector<std::string> launched;
  std::vector<std::string> shown;
  bool file_manager = true;
  Opener opener() {
    Opener o;
    o.launch = [this](const std::string& uri) -> Done {
      launched.push_back(uri);
      return {};
    };
    o.show_item = [this](const std::string& uri) {
      shown.push_back(uri);
      return file_manager;
    };
    return o;
  }
};

TEST(Opener, FoldersAndFilesGoByEscapedFileUris) {
  struct Case {
    std::string path;
    std::string uri;
  };
  // The two UTF-8 bytes of the umlaut are escaped separately, as %C3%BC. The letters after them
  // are written as \x62\x65 because a plain "be" would be read as more digits of the hex escape
  // before it. Unescaped, '#' and '?' would end the path part of the URI, and '%' would look like
  // the start of an escape.
  const Case cases[] = {
      {"/srv/quorvane/backups", "file:///srv/quorvane/backups"},
      {"/home/owner/My Backups", "file:///home/owner/My%20Backups"},
      {"/home/owner/Sicherungen \xC3\xBC\x62\x65r", "file:///home/owner/Sicherungen%20%C3%BCber"},
      {"/tmp/a#b?c%d", "file:///tmp/a%23b%3Fc%25d"},
  };
  for (const auto& c : cases) {
    // A new recorder for each row keeps the launched list down to that row's single URI.
    Recorder r;
    ASSERT_TRUE(r.opener().open(c.path));
    EXPECT_EQ(r.launched, std::vector<std::string>{c.uri}) << c.path;
  }
}

TEST(Opener, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  Recorder r;
  ASSERT_TRUE(r.opener().reveal("/data/back ups/2024.zip"));
  EXPECT_EQ(r.shown, std::vector<std::string>{"file:///data/back%20ups/2024.zip"});
  EXPECT_TRUE(r.launched.empty());

  Recorder none;
  none.file_manager = false;
  ASSERT_TRUE(none.opener().reveal("/data/back ups/2024.zip"));
  EXPECT_EQ(none.launched, std::vector<std::string>{"file:///data/back%20ups"});
}

TEST(Opener, LaunchFailureIsReported) {
  Opener o;
  // Only launch is set, which is enough because open never calls show_item; calling reveal on this
  // opener would throw on the empty function.
  o.launch = [](const std::string&) -> Done { return std::unexpected("no handler"); };
  EXPECT_EQ(o.open("/x").error(), "no handler");
}

}  // namespace
}  // namespace host::gtk
