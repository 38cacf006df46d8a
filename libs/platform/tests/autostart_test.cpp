/*
 * Checks how the autostart entry is written, by reading its Exec value back and by switching an
 * entry on and off in a temporary config folder. exec_arguments undoes the layers of escaping one
 * after the other, so each path must come back as one unchanged argument.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

// Reads one "Exec=" value back as a launcher does: the file's value escapes
// first, then the quoted arguments; field codes "%%" become "%".
std::vector<std::string> exec_arguments(std::string_view value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and stays as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      unescaped += value[i];
      continue;
    }
    const char n = value[++i];
    unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
  }
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < unescaped.size()) {
    if (unescaped[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (unescaped[i] == '"') {
      for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
        // The escaped character is taken without being tested, so an escaped quote does not end
        // the argument.
        if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
        arg += unescaped[i];
      }
      ++i;  // the closing quote
    } else {
      for (; i < unescaped.size() && unescaped[i] != ' '; ++i) arg += unescaped[i];
    }
    std::string plain;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      plain += arg[k];
      // Skips the second of a pair, so "100%%" reads as "100%"; a lone percent sign is kept.
      if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
    }
    args.push_back(plain);
  }
  return args;
}

TEST(Autostart, ExecKeepsEveryPathOneArgument) {
  const std::vector<std::string> paths = {
      "/opt/quorvane/quorvane-host",
      "/home/o wner/My Apps/quorvane-host",
      "/tmp/a\"b/host",
      "/tmp/back\\slash/host",
      "/tmp/$HOME/host",
      "/tmp/`touch x`/host",
      "/tmp/100%/%f host",
      "/tmp/semi;colon & pipe|/host",
      "/tmp/new\nline\ttab/host",
      "/tmp/'single'/host",
  };
  for (const auto& p : paths) {
    const auto value = desktop_exec_argument(p);
    // A raw line break would end the Exec line early and cut off the path.
    EXPECT_EQ(value.find('\n'), std::string::npos) << p;
    EXPECT_EQ(exec_arguments(value), std::vector<std::string>{p}) << value;
  }
  EXPECT_EQ(desktop_exec_argument("/a b/c"), "\"/a b/c\"");
  // One backslash becomes four: undoing the value escapes leaves two, and undoing the quoting
  // leaves one.
  EXPECT_EQ(desktop_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(desktop_exec_argument("/a$b`c\"d%e"), "\"/a\\\\$b\\\\`c\\\\\"d%%e\"");
}

TEST(Autostart, FileInTheXdgConfigFolder) {
  support::TempDir dir("qv-autostart");
  // Set before the first autostart call, so the entry lands in the temporary folder and not in the
  // user's own.
  support::ScopedEnv env("XDG_CONFIG_HOME", (dir / "xdg").string());
  const auto file = autostart_file("app.test.host").value();
  EXPECT_EQ(file, dir / "xdg" / "autostart" / "app.test.host.desktop");

  EXPECT_EQ(autostart_enabled("app.test.host").value(), false);
  ASSERT_TRUE(set_autostart("app.test.host", "Test Host", "/opt/my apps/host", true));
  EXPECT_EQ(autostart_enabled("app.test.host").value(), true);
  const auto text = common::read_file(file).value();
  // The line breaks on both sides show that this is the whole line.
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/host\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Test Host\n"));

  // An entry the desktop hid counts as off.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(autostart_enabled("app.test.host").value(), false);

  ASSERT_TRUE(set_autostart("app.test.host", "Test Host", "/opt/host", false));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(autostart_enabled("app.test.host").value(), false);
  // Removing what is not there is no failure.
  EXPECT_TRUE(set_autostart("app.test.host", "Test Host", "/opt/host", false));
}

}  // namespace
}  // namespace platform
