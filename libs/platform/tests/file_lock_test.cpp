#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <thread>
#include <iterator>
#include <string>

#include "support/temp_dir.hpp"

namespace platform {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileLocks, SecondLockIsRefusedUntilTheFirstGoes) {
  support::TempDir dir("qv-lock");
  const auto path = dir / "host.lock";
  auto first = lock_file(path);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto second = lock_file(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockError::Kind::held);

  *first = FileLock();
  EXPECT_TRUE(lock_file(path).has_value());

  const auto unopenable = lock_file(dir / "missing" / "host.lock");
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_EQ(unopenable.error().kind, LockError::Kind::open);
  EXPECT_EQ(unopenable.error().text, "No such file or directory");
}

// Locks of two open files conflict within one process too, so the refused
// side reads this process's own id.
TEST(FileLocks, TheHolderNamesItselfAndARefusalReadsTheName) {
  support::TempDir dir("qv-lock");
  const auto path = dir / "server.lock";
  // An earlier holder's longer text must not survive under the new id.
  { std::ofstream(path) << "4194304999 left by an earlier holder\n"; }
  auto first = lock_file_naming_holder(path, "restore");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  const std::string named = contents(path);
  const std::string prefix = std::to_string(::getpid()) + " restore ";
  ASSERT_TRUE(named.starts_with(prefix)) << named;
  EXPECT_EQ(named.size(), prefix.size() + 17) << "a sixteen-digit token and a line break: " << named;
  EXPECT_TRUE(named.ends_with("\n"));

  const auto second = lock_file_naming_holder(path, "server");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockError::Kind::held);
  EXPECT_EQ(second.error().holder, std::optional<std::int64_t>(::getpid()));
  EXPECT_EQ(second.error().holder_kind, "restore");
  EXPECT_EQ(contents(path), named) << "a refusal writes nothing";

  // Each holding has a token of its own: the same process and kind again is
  // told apart from the first.
  *first = FileLock();
  EXPECT_EQ(contents(path), "") << "let go, the file names no one";
  auto again = lock_file_naming_holder(path, "restore");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(contents(path).starts_with(prefix));
  EXPECT_NE(contents(path), named);
}

// What a refusal reads of the holder, and what the look without the lock
// reads, from each form the file may hold.
TEST(FileLocks, TheHolderIsReadFromEachFormTheFileMayHold) {
  const struct {
    std::string text;
    std::int64_t pid;  // 0: none named
    std::string kind;
    std::string token;
  } cases[] = {
      {"4242\n", 4242, "", ""},  // an older holder names its id alone
      {"4242", 4242, "", ""},
      {"4242 server 0123456789abcdef\n", 4242, "server", "0123456789abcdef"},
      {"4242 host-restore 0123456789abcdef\n", 4242, "host-restore", "0123456789abcdef"},
      {"4242 server\n", 0, "", ""},
      {"4242 server 0123456789ABCDEF\n", 0, "", ""},
      {"4242 server 0123\n", 0, "", ""},
      {"4242 Server 0123456789abcdef\n", 0, "", ""},
      {"4242  server 0123456789abcdef\n", 0, "", ""},
      {"4242 server 0123456789abcdef extra\n", 0, "", ""},
      {"12 and more\n", 0, "", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    support::TempDir dir("qv-lock");
    const auto path = dir / "server.lock";
    { std::ofstream(path, std::ios::binary) << c.text; }
    auto held = lock_file(path);
    ASSERT_TRUE(held.has_value()) << held.error().text;
    const auto refused = lock_file_naming_holder(path, "backup");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().holder, c.pid > 0 ? std::optional<std::int64_t>(c.pid) : std::nullopt);
    EXPECT_EQ(refused.error().holder_kind, c.kind);
    const auto looked = lock_holder(path);
    ASSERT_TRUE(looked.has_value()) << looked.error();
    ASSERT_TRUE(looked->has_value()) << "held, yet the look finds it free";
    EXPECT_EQ(**looked, (LockHolder{c.pid, c.kind, c.token}));
  }
}

// The look at a lock sees it held or free as it is, and never takes it: a
// holder taking the lock while others look is never refused.
TEST(FileLocks, TheLookAtALockNeverTakesIt) {
  support::TempDir dir("qv-lock");
  const auto path = dir / "server.lock";
  {
    const auto missing = lock_holder(path);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(std::filesystem::exists(path)) << "the look made the file";
  }
  {
    auto held = lock_file_naming_holder(path, "server");
    ASSERT_TRUE(held.has_value());
    const auto looked = lock_holder(path);
    ASSERT_TRUE(looked.has_value() && looked->has_value());
    EXPECT_EQ((*looked)->pid, ::getpid());
    EXPECT_EQ((*looked)->kind, "server");
  }
  const auto free = lock_holder(path);
  ASSERT_TRUE(free.has_value());
  EXPECT_FALSE(free->has_value());

  std::atomic<bool> done{false};
  std::atomic<int> looks{0};
  std::thread looker([&] {
    while (!done) {
      (void)lock_holder(path);
      ++looks;
    }
  });
  int refused = 0;
  for (int i = 0; i < 2000 || looks < 200; ++i) {
    auto lock = lock_file_naming_holder(path, "backup");
    if (!lock) ++refused;
    if (i > 200000) break;
  }
  done = true;
  looker.join();
  EXPECT_EQ(refused, 0) << "taking the lock was refused while another only looked at it";
  EXPECT_GE(looks.load(), 200);
}

TEST(FileLocks, AHolderThatNamesNoIdIsRefusedWithoutOne) {
  for (const std::string text : {"", "not a pid\n", "-12\n", "12 and more\n", "0\n"}) {
    SCOPED_TRACE(text);
    support::TempDir dir("qv-lock");
    const auto path = dir / "server.lock";
    { std::ofstream(path) << text; }
    auto first = lock_file(path);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    const auto second = lock_file_naming_holder(path, "");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::held);
    EXPECT_EQ(second.error().holder, std::nullopt);
  }
}

// A folder's lock leaves nothing in it; a link in its place is not taken.
TEST(FileLocks, FolderLockIsRefusedUntilTheFirstGoes) {
  support::TempDir dir("qv-lock");
  const auto folder = dir / "work";
  std::filesystem::create_directory(folder);
  auto first = lock_folder(folder, false);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  const auto second = lock_folder(folder, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockError::Kind::held);

  *first = FileLock();
  auto waited = lock_folder(folder, true);
  EXPECT_TRUE(waited.has_value());

  // Shared locks are held side by side and keep an exclusive one off, and
  // the other way round.
  *waited = FileLock();
  auto reader = lock_folder(folder, false, true);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(lock_folder(folder, false, true).has_value());
  const auto excluded = lock_folder(folder, false);
  ASSERT_FALSE(excluded.has_value());
  EXPECT_EQ(excluded.error().kind, LockError::Kind::held);
  *reader = FileLock();
  auto remover = lock_folder(folder, false);
  ASSERT_TRUE(remover.has_value());
  const auto kept_off = lock_folder(folder, false, true);
  ASSERT_FALSE(kept_off.has_value());
  EXPECT_EQ(kept_off.error().kind, LockError::Kind::held);
  *remover = FileLock();

  std::filesystem::create_directory_symlink(folder, dir / "link");
  std::ofstream(dir / "file") << "x";
  for (const auto& other : {dir / "link", dir / "file", dir / "missing"}) {
    const auto refused = lock_folder(other, false);
    ASSERT_FALSE(refused.has_value()) << other;
    EXPECT_EQ(refused.error().kind, LockError::Kind::open) << other;
  }
}

// A lock waited for on a folder that is renamed away meanwhile is not taken:
// it would hold a folder no longer of that name.
TEST(FileLocks, AFolderRenamedAwayWhileItsLockIsWaitedForIsNotTaken) {
  support::TempDir dir("qv-lock");
  const auto folder = dir / "backup";
  std::filesystem::create_directory(folder);
  auto first = lock_folder(folder, false);
  ASSERT_TRUE(first.has_value());
  std::expected<FileLock, LockError> waited = std::unexpected(LockError{});
  std::thread waiter([&] { waited = lock_folder(folder, true, true); });
  // The waiter is listed among the system's locks once it waits.
  bool waiting = false;
  for (int i = 0; i < 60000 && !waiting; ++i) {
    std::ifstream list("/proc/locks");
    for (std::string line; std::getline(list, line);)
      if (line.find("->") != std::string::npos) waiting = true;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::filesystem::rename(folder, dir / "gone");
  *first = FileLock();
  waiter.join();
  if (!waiting) GTEST_SKIP() << "no list of the system's locks to see the waiter in";
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, LockError::Kind::open);
}

}  // namespace
}  // namespace platform
