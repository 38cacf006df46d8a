// The desktop program in a real X display (Xvfb) and D-Bus session: its
// window, the page's commands through the web view, closing to the tray,
// second starts and the signal exit.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "../../../tests/bridge_host.hpp"
#include "common/fs.hpp"
#include "support/process.hpp"

const char* qv_quorvane_host();
const char* qv_close_request();
const char* qv_smoke_out();
const char* qv_source_root();

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
const std::string em = "\xE2\x80\x94";

std::string run_text(std::vector<std::string> args) {
  support::ProcessOptions o;
  o.binary = args.front();
  o.args.assign(args.begin() + 1, args.end());
  return support::run(o, 20s).out;
}

// The ids of the visible top-level windows titled "Quorvane Host".
std::vector<std::string> visible_windows() {
  const auto out = run_text({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Quorvane Host$"});
  std::vector<std::string> ids;
  std::size_t at = 0;
  while (at < out.size()) {
    const auto end = out.find('\n', at);
    if (end > at) ids.push_back(out.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return ids;
}

bool answers_health(unsigned short port) {
  try {
    return support::http_get("127.0.0.1", port, "/health").status == 200;
  } catch (...) {
    return false;
  }
}

std::string last_journal_kind(const fs::path& data_dir) {
  const auto text = common::read_file(data_dir / "host-journal.jsonl");
  if (!text) return {};
  std::string last;
  std::size_t at = 0;
  while (at < text->size()) {
    const auto end = text->find('\n', at);
    if (auto v = wire::parse_json(text->substr(at, end - at)); v && v->contains("kind")) last = (*v)["kind"];
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return last;
}

// The journal's "started" events' process ids, oldest first.
std::vector<int> started_pids(const fs::path& data_dir) {
  std::vector<int> pids;
  const auto text = common::read_file(data_dir / "host-journal.jsonl");
  if (!text) return pids;
  std::size_t at = 0;
  while (at < text->size()) {
    const auto end = text->find('\n', at);
    if (auto v = wire::parse_json(text->substr(at, end - at)); v && v->value("kind", "") == "started") {
      int pid = 0;
      if (std::sscanf(v->value("message", "").c_str(), "Server started (pid %d)", &pid) == 1) pids.push_back(pid);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return pids;
}

// Where the page last placed an enabled sidebar button, from the host's
// "test: button <label> at x,y" lines.
std::optional<std::pair<int, int>> button_at(const std::string& err, std::string_view label) {
  const std::string needle = "test: button " + std::string(label) + " at ";
  const auto at = err.rfind(needle);
  std::pair<int, int> xy;
  if (at == std::string::npos || std::sscanf(err.c_str() + at + needle.size(), "%d,%d", &xy.first, &xy.second) != 2)
    return std::nullopt;
  return xy;
}

// A built program placed as `make host` finds it in its build folder.
void place(const fs::path& program, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(program, to, ec);
  if (ec) fs::copy_file(program, to);
}

struct Desktop : testing::BridgeHost {
  support::ProcessOptions host(std::optional<std::string> state_dir, std::vector<std::string> args = {}) const {
    support::ProcessOptions o;
    o.binary = qv_quorvane_host();
    o.args = std::move(args);
    o.env["HOME"] = (dir / "home").string();
    o.env["XDG_CONFIG_HOME"] = (dir / "xdg-config").string();
    o.env["XDG_DATA_HOME"] = (dir / "xdg-data").string();
    o.env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    o.env["QUORVANE_HOST_STATE_DIR"] = std::move(state_dir);
    o.env["QUORVANE_HOST_TRACE"] = "1";
    // Up to a minute for a healthy start, as a busy machine may need.
    o.env["QUORVANE_HOST_TEST_HEALTH_TRIES"] = "200";
    // GTK and WebKit keep one-time allocations until the process ends.
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return o;
  }

  void close_request(const std::string& window) const {
    EXPECT_EQ(support::run({.binary = qv_close_request(), .args = {window}}).code, 0);
  }

  Desktop() { fs::create_directories(dir / "runtime"); fs::permissions(dir / "runtime", fs::perms::owner_all); }
};

TEST(Desktop, WindowBridgeCloseToTrayAndSignalExit) {
  Desktop d;
  auto c = d.config();
  c.start_on_launch = true;
  ASSERT_TRUE(c.save_to(d.config_file()));
  const fs::path out = qv_smoke_out();
  fs::create_directories(out);
  auto options = d.host(d.root.string());
  options.env["QUORVANE_HOST_SNAPSHOT"] = (out / "page.png").string();
  fs::remove(out / "page.png");
  support::Process host(options);

  ASSERT_TRUE(host.wait_for_output("test: bridge load_config -> ok", 60s)) << host.err();
  ASSERT_TRUE(host.wait_for_output("test: bridge server_status -> ok")) << host.err();
  ASSERT_TRUE(host.wait_for_output("test: bridge no_such -> error Command no_such not found")) << host.err();
  ASSERT_TRUE(host.wait_for_output("test: snapshot " + (out / "page.png").string())) << host.err();
  EXPECT_GT(fs::file_size(out / "page.png"), 10'000u);  // a rendered page, not a blank sheet

  const auto windows = visible_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_THAT(run_text({"/usr/bin/xdotool", "getwindowgeometry", windows[0]}), HasSubstr("Geometry: 1120x760"));
  (void)run_text({"/usr/bin/import", "-window", "root", (out / "screen.png").string()});

  ASSERT_TRUE(support::eventually([&] { return answers_health(c.port); }, 30s)) << host.err();
  d.close_request(windows[0]);
  ASSERT_TRUE(host.wait_for_output("[host-shell] close requested on 'main' " + em + " hiding to tray\n")) << host.err();
  EXPECT_TRUE(support::eventually([] { return visible_windows().empty(); }, 5s));
  EXPECT_TRUE(answers_health(c.port));

  host.terminate();
  EXPECT_EQ(host.wait_exit(30s), 0) << host.err();
  EXPECT_FALSE(answers_health(c.port));
  EXPECT_EQ(last_journal_kind(d.data_dir()), "stopped");
  // On an isolated state root the window and its web view kept nothing in
  // the home or the user's folders.
  for (const char* folder : {"home", "xdg-config", "xdg-data"}) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d.dir / folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_directory()) files.push_back(it->path().string());
    EXPECT_EQ(files, std::vector<std::string>{}) << folder;
  }
}

TEST(Desktop, SecondStartBringsTheWindowBackAndQuitForUpdateStopsTheHost) {
  Desktop d;
  const auto data_dir = d.dir / "profile-data";
  auto c = d.config();
  c.data_dir = data_dir.string();
  c.start_on_launch = true;
  ASSERT_TRUE(c.save_to(d.dir / "xdg-config" / "app.quorvane.host" / "host.config.json"));
  support::Process first(d.host(std::nullopt));
  ASSERT_TRUE(first.wait_for_output("test: page loaded", 60s)) << first.err();
  ASSERT_TRUE(support::eventually([&] { return answers_health(c.port); }, 30s)) << first.err();

  auto windows = visible_windows();
  ASSERT_EQ(windows.size(), 1u);
  d.close_request(windows[0]);
  ASSERT_TRUE(first.wait_for_output("hiding to tray")) << first.err();
  ASSERT_TRUE(support::eventually([] { return visible_windows().empty(); }, 5s));

  const auto second = support::run(d.host(std::nullopt), 20s);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(support::eventually([] { return visible_windows().size() == 1; }, 10s));

  const auto updater = support::run(d.host(std::nullopt, {"--quit-for-update"}), 20s);
  EXPECT_EQ(updater.code, 0) << updater.err;
  EXPECT_TRUE(first.wait_for_output(
      "[host-shell] quit requested by an installer/updater " + em + " stopping server + voice, exiting\n"));
  EXPECT_EQ(first.wait_exit(30s), 0) << first.err();
  EXPECT_FALSE(answers_health(c.port));

  // With a state root there is no single instance: the running host is not told.
  support::Process isolated(d.host(d.root.string()));
  ASSERT_TRUE(isolated.wait_for_output("test: page loaded", 60s)) << isolated.err();
  const auto lone = support::run(d.host(d.root.string(), {"--quit-for-update"}), 20s);
  EXPECT_EQ(lone.code, 0);
  EXPECT_THAT(lone.err, HasSubstr("[host-shell] --quit-for-update: no running Host to quit " + em + " exiting\n"));
  EXPECT_FALSE(isolated.wait_exit(1s).has_value());
  EXPECT_THAT(isolated.err(), ::testing::Not(HasSubstr("quit requested")));
  isolated.terminate();
  EXPECT_EQ(isolated.wait_exit(30s), 0);
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// `make host` without a display: one line, a failure, nothing built.
TEST(Desktop, MakeHostWithoutADisplaySaysSoInOneLine) {
  const fs::path source = qv_source_root();
  support::ProcessOptions o;
  o.binary = source / "scripts" / "host.sh";
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  const auto script = support::run(o, 20s);
  EXPECT_NE(script.code, 0);
  EXPECT_EQ(script.out, "");
  EXPECT_THAT(script.err, ::testing::MatchesRegex("make host: no display [^\n]*\n"));

  o.binary = "/usr/bin/make";
  o.args = {"--no-print-directory", "-C", source.string(), "host"};
  for (const char* name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL"}) o.env[name] = std::nullopt;
  const auto made = support::run(o, 60s);
  EXPECT_NE(made.code, 0);
  EXPECT_EQ(made.out, "");
  EXPECT_THAT(made.err, ::testing::StartsWith(script.err));
}

// What `make host` runs after its build: the server placed beside the host,
// which finds it there; Start Server on the Overview starts it.
TEST(Desktop, MakeHostStartsTheHostWithTheServerBesideIt) {
  Desktop d;
  const auto built = d.dir / "built";
  place(qv_quorvane_host(), built / "apps" / "host" / "quorvane-host");
  place(qv_server_bin(), built / "apps" / "server" / "quorvane-server");
  auto c = d.config();
  c.server_exe.reset();
  ASSERT_TRUE(c.save_to(d.config_file()));
  auto options = d.host(d.root.string(), {"--built", built.string()});
  options.binary = fs::path(qv_source_root()) / "scripts" / "host.sh";
  support::Process host(options);

  // The page has its configuration and its first health answer in.
  ASSERT_TRUE(host.wait_for_output("test: bridge owner_readiness -> ok", 120s)) << host.err();
  ASSERT_TRUE(support::eventually([&] { return button_at(host.err(), "Start Server").has_value(); }, 60s)) << host.err();
  const auto windows = visible_windows();
  ASSERT_EQ(windows.size(), 1u);
  // Pressed with the X pointer where the page last placed it, until the page sends the start.
  ASSERT_TRUE(support::eventually(
      [&] {
        const auto [x, y] = *button_at(host.err(), "Start Server");
        (void)run_text({"/usr/bin/xdotool", "mousemove", "--window", windows[0], std::to_string(x), std::to_string(y),
                        "click", "1"});
        return host.wait_for_output("test: bridge start_server -> ", 10s);
      },
      60s))
      << host.err();
  ASSERT_TRUE(host.wait_for_output("test: note Health check passed.\n", 120s)) << host.err();
  EXPECT_TRUE(answers_health(c.port));
  EXPECT_TRUE(fs::exists(built / "apps" / "host" / "quorvane-server"));
  const auto pids = started_pids(d.data_dir());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pids[0]) + "/exe"),
            fs::weakly_canonical(built / "apps" / "host" / "quorvane-server"));

  host.terminate();
  EXPECT_EQ(host.wait_exit(30s), 0) << host.err();
  EXPECT_FALSE(answers_health(c.port));
}

}  // namespace
}  // namespace host
