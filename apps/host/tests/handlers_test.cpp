/*
 * Checks what the host does with window, tray, second-instance and start-up events by calling the
 * handlers directly on shells that record instead of drawing. Window operations are read from
 * WindowShell's call list, tray and notifications from the headless shell, and start-up results
 * from the event log. Trace output goes to stderr, so tests that compare it capture the stream
 * around the calls.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "host/entry.hpp"
#include "host_core/certs.hpp"
#include "support/env.hpp"

namespace host {
namespace {

using testing::HostFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A headless shell with a "main" window whose operations are recorded.
class WindowShell : public HeadlessShell {
 public:
  bool has_window(std::string_view label) override { return label == "main"; }
  Done show_window(std::string_view l) override { return note("show", l); }
  Done hide_window(std::string_view l) override { return note("hide", l); }
  Done unminimize_window(std::string_view l) override { return note("unminimize", l); }
  // Records the call and then fails, so the tests also show that a refused focus does no harm to
  // the handlers. The result of note is dropped here.
  Done focus_window(std::string_view l) override {
    note("focus", l);
    return std::unexpected(std::string("focus refused"));
  }
  std::vector<std::string> calls;

 private:
  Done note(std::string_view op, std::string_view label) {
    calls.push_back(std::string(op) + " " + std::string(label));
    return {};
  }
};

// windowed is a second app on the same state as the base fixture's app, but with the recording
// shell. It is declared after window_shell because it is built from it.
struct HandlerFixture : HostFixture {
  WindowShell window_shell;
  App windowed{window_shell, app->folders(), state};
};

TEST(ShellHandlers, CloseHidesToTheTrayAndShowBringsTheWindowBack) {
  HandlerFixture f;
  ::testing::internal::CaptureStderr();
  // The close request alone returns true, as it is turned into hiding the window. The destroyed
  // event is traced and the other one leaves no trace.
  EXPECT_TRUE(on_window_event(f.windowed, "main", WindowEvent::close_requested));
  EXPECT_FALSE(on_window_event(f.windowed, "main", WindowEvent::destroyed));
  EXPECT_FALSE(on_window_event(f.windowed, "main", WindowEvent::other));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[host-shell] close requested on 'main' \xE2\x80\x94 hiding to tray\n[host-shell] window 'main' destroyed\n");
  // Showing takes three operations in a fixed order: unminimize, show, focus. The unknown menu id
  // adds none, so the second group of three comes from the second instance.
  on_tray_menu(f.windowed, "show");
  on_tray_menu(f.windowed, "other");
  on_second_instance(f.windowed, {"quorvane-host"}, "/");
  EXPECT_THAT(f.window_shell.calls, ElementsAre("hide main", "unminimize main", "show main", "focus main",
                                                "unminimize main", "show main", "focus main"));
}

TEST(ShellHandlers, QuitFromTheTrayOrAnUpdaterEndsTheLoopWithZero) {
  for (const bool from_tray : {true, false}) {
    HandlerFixture f;
    // The job is queued before the loop starts, so the quit arrives from inside the running loop,
    // as a real event would.
    f.window_shell.post([&] {
      if (from_tray)
        on_tray_menu(f.windowed, "quit");
      else
        on_second_instance(f.windowed, {"quorvane-host", "--quit-for-update"}, "/");
    });
    EXPECT_EQ(f.window_shell.run_event_loop(), 0);
    EXPECT_TRUE(f.window_shell.calls.empty());
  }
}

// The keeper start is passed in as a callback, so the test counts it without running a keeper.
// nullopt means that start-up went through.
TEST(ShellHandlers, StartUpBuildsTheTrayAndStartsTheKeeperWithoutAConfiguration) {
  HostFixture f;
  StartupHold hold;
  int keepers = 0;
  EXPECT_EQ(setup(*f.app, hold, [&](App&) { ++keepers; }), std::nullopt);
  EXPECT_EQ(keepers, 1);
  EXPECT_TRUE(hold.lock.held());
  const auto tray = f.shell.tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->tooltip, "Quorvane Host");
  ASSERT_EQ(tray->items.size(), 2u);
  EXPECT_EQ(tray->items[0].id, "show");
  EXPECT_EQ(tray->items[0].text, "Show Quorvane Host");
  EXPECT_EQ(tray->items[1].id, "quit");
  EXPECT_EQ(tray->items[1].text, "Quit (stops the server)");
  EXPECT_TRUE(f.kinds().empty());
  // Without a configuration there is no journal file for events yet.
  EXPECT_FALSE(f.state->event_log.journal_path().has_value());
}

TEST(ShellHandlers, StartOnLaunchNotesAnUnusedCertificate) {
  HostFixture f;
  auto c = f.config();
  // A real certificate set is needed: with files that fail the checks the configuration is not
  // sound and no note would be written.
  const auto set = certs::create_set(f.dir / "ss", "my-pc.local", {}, false);
  ASSERT_TRUE(set.has_value()) << set.error();
  c.tls = set->tls;
  c.start_on_launch = true;
  f.save(c);
  start_on_launch(*f.app);
  EXPECT_THAT(f.messages("startOnLaunchCertificateUnused"),
              ElementsAre(HasSubstr("Start-on-launch: a certificate is configured (for my-pc.local), but the server "
                                    "is set to this PC only (127.0.0.1:" +
                                    std::to_string(c.port) + ") - where it cannot be used. The restart goes ahead")));
  const auto kinds = f.kinds();
  // The start itself adds at least one further event. Its outcome is left open; what matters is
  // that the note comes before it.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "startOnLaunch");
  EXPECT_EQ(kinds[1], "startOnLaunchCertificateUnused");
}

TEST(HeadlessShell, KeepsAndTracesWhatItWasAskedToShowOrOpen) {
  for (const char* trace : {"1", "0"}) {
    // The variable is set before the shell is built, and the scope restores it before the next
    // round. With "0" the lines vanish from stderr, but the shell still keeps what it was asked.
    support::ScopedEnv env("QUORVANE_HOST_TRACE", trace);
    HeadlessShell shell;
    ::testing::internal::CaptureStderr();
    (void)shell.notify("Title", "Body");
    (void)shell.open_path("/data");
    (void)shell.reveal_path("/data/ca.cer");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(shell.notifications(), ElementsAre(HeadlessShell::Notification{"Title", "Body"}));
    EXPECT_THAT(shell.opened(), ElementsAre("open /data", "reveal /data/ca.cer"));
    EXPECT_EQ(err, std::string(trace) == "1" ? "[host-shell] test: notify: Title / Body\n"
                                                "[host-shell] test: open /data\n"
                                                "[host-shell] test: reveal /data/ca.cer\n"
                                              : "");
  }
}

}  // namespace
}  // namespace host
