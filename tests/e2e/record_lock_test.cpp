// A record lock on the data folder's lock file (fcntl's, lockf's, an open
// file description's) is another kind of lock than the folder's: it holds
// nothing of the folder, and never stands for its holder.

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "held_commands.hpp"
#include "read_seam.hpp"
#include "support/held_lock.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace record_lock_test {

// Beside a record lock of each kind, taken before or after the holder:
// alone, the backup copies; beside a running server it copies too, as
// beside any server; beside a restore or an import held mid-way it is
// refused naming that command, never the record lock's process.
TEST(RecordLocks, TheBackupSeesOnlyTheFoldersHolder) {
  const struct {
    const char* label;
    const e2e::Command* holder;  // none: a server, or nothing when `server` is false
    bool server;
  } holders[] = {
      {"no holder", nullptr, false},
      {"a running server", nullptr, true},
      {"the command line's restore", &e2e::kCommands[1], false},
      {"the command line's import", &e2e::kCommands[2], false},
  };
  for (const auto& h : holders)
    for (const support::RecordLock kind : {support::RecordLock::posix_write, support::RecordLock::ofd_write})
      for (const bool record_first : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {} taken {}", h.label, support::record_lock_name(kind),
                                 record_first ? "before" : "after"));
        e2e::Folder f;
        std::optional<support::LockHeldByChild> before, after;
        if (record_first) before.emplace(support::take_record_lock(f.lock, kind, support::first_allowed_cpu()));
        std::optional<support::Process> holder;
        e2e::ReadSeam seam;
        if (h.server || h.holder) {
          support::ProcessOptions o;
          if (h.server) {
            o.binary = QV_SERVER_BIN;
            o.env = {{"QUORVANE_DATA", f.data.string()},
                     {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
          } else {
            seam.hold_only(h.holder->read);
            o = e2e::held_command(f, *h.holder, seam);
          }
          // On the record lock's processor (the first of this process's).
          o.cpus = 1;
          holder.emplace(std::move(o));
          ASSERT_TRUE(h.server ? holder->wait_for_output("listening on") : e2e::ReadSeam::paused(*holder, h.holder->read))
              << holder->err();
        }
        if (!record_first) after.emplace(support::take_record_lock(f.lock, kind, support::first_allowed_cpu()));
        ASSERT_TRUE((before ? *before : *after).holding()) << "the record lock was not taken";
        const auto backup = support::run_server_command(f.data, {"backup"});
        if (!h.holder) {
          EXPECT_EQ(backup.code, 0) << backup.err;
          EXPECT_TRUE(backup.out.starts_with("backup written to ")) << backup.out << backup.err;
          continue;
        }
        EXPECT_EQ(backup.code, 1);
        EXPECT_EQ(backup.err, fmt::format("backup refused: data folder {} is in use by {} (pid {}); nothing was backed "
                                          "up. Back up again once that has ended.\n",
                                          f.data.string(), h.label, holder->pid()));
      }
}

}  // namespace record_lock_test
