#include "platform/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ScratchFolder;

// What a user of the folder writes there: files, and a folder of its own.
void write_into(const fs::path& folder) {
  std::ofstream(folder / "voice-rooms.json") << "{}";
  std::ofstream(folder / "voice-rooms.json.tmp") << "{";
  fs::create_directory(folder / "empty");
}

// Each folder is new and private, and goes with its object, what was
// written in it too; another stays until its own object goes. One that
// cannot be made is the pattern as given, and nothing is made.
TEST(ScratchFolders, EachGoesWithItsObject) {
  support::TempDir dir("qv-scratch");
  auto first = std::make_unique<ScratchFolder>((dir / "scratch-XXXXXX").string());
  auto second = std::make_unique<ScratchFolder>((dir / "scratch-XXXXXX").string());
  const fs::path a = first->path(), b = second->path();
  ASSERT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir.path());
  EXPECT_TRUE(a.filename().string().starts_with("scratch-")) << a;
  EXPECT_FALSE(a.filename().string().ends_with("XXXXXX")) << a;
  struct stat st {};
  ASSERT_EQ(::lstat(a.c_str(), &st), 0) << a;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  write_into(a);
  fs::create_directories(a / "inner" / "deeper");
  std::ofstream(a / "inner" / "deeper" / "file") << "file";
  write_into(b);

  first.reset();
  EXPECT_FALSE(fs::exists(a)) << a;
  EXPECT_TRUE(fs::exists(b / "voice-rooms.json"));
  second.reset();
  EXPECT_FALSE(fs::exists(b)) << b;

  const std::string nowhere = (dir / "missing" / "scratch-XXXXXX").string();
  {
    ScratchFolder none(nowhere);
    EXPECT_EQ(none.path(), nowhere);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A process that ends without unwinding takes its scratch folders with it,
// with the files and empty folders written in them: by a stop signal
// (end_on_stop_signals' handler) or after remove_scratch_folders_now.
TEST(ScratchFolders, TheyGoWhenTheProcessEndsAtOnce) {
  const struct {
    const char* name;
    int sig;  // 0: remove_scratch_folders_now, then _exit
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"remove_scratch_folders_now", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir("qv-scratch");
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(told[0]);
      for (const int sig : {SIGTERM, SIGINT}) ::signal(sig, SIG_DFL);
      platform::end_on_stop_signals();
      // Held to the end, as the server holds its scratch ledger.
      std::string paths;
      for (int i = 0; i < 2; ++i) {
        auto* folder = new ScratchFolder((dir / "scratch-XXXXXX").string());
        write_into(folder->path());
        paths += folder->path().string() + "\n";
      }
      (void)!::write(told[1], paths.data(), paths.size());
      ::close(told[1]);
      if (c.sig == 0) {
        platform::remove_scratch_folders_now();
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    ASSERT_GT(child, 0);
    ::close(told[1]);
    std::string text;
    char buf[1024];
    for (;;) {
      pollfd ready{told[0], POLLIN, 0};
      if (::poll(&ready, 1, 60'000) != 1) break;
      const ssize_t n = ::read(told[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(told[0]);
    std::vector<fs::path> folders;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
      folders.emplace_back(text.substr(from, end - from));
    if (c.sig != 0 && folders.size() == 2) {
      for (const auto& f : folders) EXPECT_TRUE(fs::exists(f / "voice-rooms.json")) << f;
      ::kill(child, c.sig);
    }
    int status = 0;
    const bool ended = support::child_ended(child, status);
    ASSERT_EQ(folders.size(), 2u) << text;
    ASSERT_TRUE(ended) << "the child did not end";
    if (c.sig == 0)
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    else
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "not ended by the signal: " << status;
    for (const auto& f : folders) EXPECT_FALSE(fs::exists(f)) << f;
  }
}

}  // namespace
