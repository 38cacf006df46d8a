// The refusal of a process that finds the data folder held names what holds
// it, in words, from what the system and the holder's own line say.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "data_lock.hpp"
#include "platform/file_lock.hpp"
#include "support/held_lock.hpp"
#include "support/temp_dir.hpp"

namespace data_lock_test {

namespace fs = std::filesystem;

// The FATAL line of a start refused beside each holder of this system (this
// process, holding the lock under that holder's word), and beside programs
// that do not name themselves so.
TEST(DataLock, TheRefusalNamesEachHolderInItsWords) {
  const struct {
    std::string_view kind;
    const char* words;
  } holders[] = {
      {admin::holder_server, "a running server"},
      {admin::holder_cli_backup, "the command line's backup"},
      {admin::holder_cli_restore, "the command line's restore"},
      {admin::holder_cli_import, "the command line's import"},
      {admin::holder_host_backup, "the desktop host's backup"},
      {admin::holder_host_restore, "the desktop host's restore"},
      {admin::holder_host_finishing, "the desktop host finishing a restore"},
  };
  support::TempDir dir("qv-data-lock");
  const fs::path data = dir / "data";
  const fs::path lock_path = data / admin::data_lock_file;
  fs::create_directories(data);
  for (const auto& h : holders) {
    SCOPED_TRACE(h.kind);
    auto held = platform::lock_file_naming_holder(lock_path, h.kind);
    ASSERT_TRUE(held.has_value()) << held.error().text;
    const auto refused = server::lock_data_folder(data, "start", admin::holder_server);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("quorvane-server: FATAL: data folder {} is in use by {} (pid {}) "
                                           "\xE2\x80\x94 refusing to start",
                                           data.string(), h.words, ::getpid()));
  }
  const struct {
    const char* label;
    std::string left;                 // what the file holds before
    std::optional<std::string> line;  // what the holder writes
    const char* words;
  } others[] = {
      {"a program that writes nothing, beside a line a killed server left",
       std::to_string(support::gone_pid()) + " server 0123456789abcdef\n", std::nullopt, "another program (pid {})"},
      {"a program whose line is its id alone", "", "{pid}\n",
       "another program (pid {}), perhaps a server of an older build"},
      {"a program whose line has a word this build does not know", "", "{pid} archiver 0123456789abcdef\n",
       "another program (pid {})"},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.label);
    std::ofstream(lock_path, std::ios::binary) << o.left;
    support::LockHeldByChild holder(lock_path, o.line);
    ASSERT_TRUE(holder.holding());
    const auto refused = server::lock_data_folder(data, "restore", admin::holder_cli_restore);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("quorvane-server: FATAL: data folder {} is in use by {} \xE2\x80\x94 "
                                           "refusing to restore",
                                           data.string(), fmt::format(fmt::runtime(o.words), holder.pid())));
  }
}

}  // namespace data_lock_test
