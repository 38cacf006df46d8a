#include "platform/file_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/held_lock.hpp"
#include "support/process.hpp"
#include "support/refused_looks.hpp"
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
// reads, from each form the file may hold. This process holds the lock
// (writing nothing) and the system names it, whatever the file says: the
// file's line counts only when it names this process.
TEST(FileLocks, TheHolderIsReadFromEachFormTheFileMayHold) {
  const std::string me = std::to_string(::getpid());
  const struct {
    std::string text;
    bool named;  // whether the line names this process
    std::string kind;
    std::string token;
  } cases[] = {
      {me + "\n", true, "", ""},  // an older holder names its id alone
      {me, true, "", ""},
      {me + " server 0123456789abcdef\n", true, "server", "0123456789abcdef"},
      {me + " host-restore 0123456789abcdef\n", true, "host-restore", "0123456789abcdef"},
      {me + " server\n", false, "", ""},
      {me + " server 0123456789ABCDEF\n", false, "", ""},
      {me + " server 0123\n", false, "", ""},
      {me + " Server 0123456789abcdef\n", false, "", ""},
      {me + "  server 0123456789abcdef\n", false, "", ""},
      {me + " server 0123456789abcdef extra\n", false, "", ""},
      // Left by a holder that has gone, or naming no one.
      {"4194304999 server 0123456789abcdef\n", false, "", ""},
      {"4194304999\n", false, "", ""},
      {"12 and more\n", false, "", ""},
      {"not a pid\n", false, "", ""},
      {"-12\n", false, "", ""},
      {"0\n", false, "", ""},
      {"", false, "", ""},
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
    EXPECT_EQ(refused.error().kind, LockError::Kind::held);
    EXPECT_EQ(refused.error().holder, std::optional<std::int64_t>(::getpid()));
    EXPECT_EQ(refused.error().holder_kind, c.kind);
    EXPECT_EQ(refused.error().holder_named, c.named);
    const auto looked = lock_holder(path);
    ASSERT_TRUE(looked.has_value()) << looked.error();
    ASSERT_TRUE(looked->has_value()) << "held, yet the look finds it free";
    EXPECT_EQ(**looked, (LockHolder{::getpid(), c.kind, c.token, c.named}));
    EXPECT_EQ(contents(path), c.text) << "a look or a refusal writes nothing";
  }
}

// SIGTERM and SIGINT at their defaults in a child that a test stops by
// them, whatever the test program started with (a script's background job
// starts with SIGINT ignored).
void stops_by_default() {
  for (const int sig : {SIGTERM, SIGINT}) ::signal(sig, SIG_DFL);
}

// One byte through a pipe, waited for at most a minute.
bool byte_from(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&ready, 1, 60'000) == 1 && ::read(fd, &byte, 1) == 1;
}

// A child process that holds the lock of `path` through this library,
// naming itself as `kind` or, without one, writing nothing, until it is let
// go or killed.
support::LockHeldByChild held_by_child(const std::filesystem::path& path, std::optional<std::string> kind) {
  return support::LockHeldByChild([&] {
    // Kept until the child ends.
    auto* lock = new auto(kind ? lock_file_naming_holder(path, *kind) : lock_file(path));
    return lock->has_value();
  });
}

// A line that a killed server left is no holder: with the lock held by a
// program that writes nothing, the look and a refusal name that program,
// and a line left by one that has gone names no one.
TEST(FileLocks, ALineAKilledHolderLeftIsNotTakenForTheHolder) {
  const pid_t gone = support::gone_pid();
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"a line of a server that has gone", std::to_string(gone) + " server 0123456789abcdef\n"},
      {"an older server's line of its id alone", std::to_string(gone) + "\n"},
      {"this process, named but holding nothing", std::to_string(::getpid()) + " server 0123456789abcdef\n"},
      {"no line", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir("qv-lock");
    const auto path = dir / "server.lock";
    { std::ofstream(path, std::ios::binary) << c.text; }
    auto holder = held_by_child(path, std::nullopt);
    ASSERT_TRUE(holder.holding());
    const LockHolder expected{holder.pid(), "", "", false};
    const auto looked = lock_holder(path);
    ASSERT_TRUE(looked.has_value()) << looked.error();
    ASSERT_TRUE(looked->has_value()) << "held, yet the look finds it free";
    EXPECT_EQ(**looked, expected);
    const auto refused = lock_file_naming_holder(path, "backup");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().holder, std::optional<std::int64_t>(holder.pid()));
    EXPECT_EQ(refused.error().holder_kind, "");
    EXPECT_FALSE(refused.error().holder_named);
    // Killed, it leaves its own line, which names no holder once it has gone.
    holder.kill();
    const auto after = lock_holder(path);
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_FALSE(after->has_value());
  }
  {
    SCOPED_TRACE("a holder killed leaves its line; the next holder to write none is named by the system");
    support::TempDir dir("qv-lock");
    const auto path = dir / "server.lock";
    auto killed = held_by_child(path, "server");
    ASSERT_TRUE(killed.holding());
    const pid_t dead = killed.pid();
    killed.kill();
    ASSERT_TRUE(contents(path).starts_with(std::to_string(dead) + " server ")) << contents(path);
    auto next = held_by_child(path, std::nullopt);
    ASSERT_TRUE(next.holding());
    const auto looked = lock_holder(path);
    ASSERT_TRUE(looked.has_value() && looked->has_value());
    EXPECT_EQ(**looked, (LockHolder{next.pid(), "", "", false}));
  }
}

// A free lock is free to the look, whatever process its file names: one
// that runs and holds nothing, a zombie, or this one.
TEST(FileLocks, AFreeLockIsFreeWhoeverItsFileNames) {
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0) << "not yet a zombie";
  support::TempDir dir("qv-lock");
  {
    // A running process that holds the lock of another file only.
    auto running = held_by_child(dir / "other.lock", "server");
    ASSERT_TRUE(running.holding());
    for (const pid_t named : {running.pid(), zombie, ::getpid()}) {
      SCOPED_TRACE(named);
      const auto path = dir / "server.lock";
      { std::ofstream(path, std::ios::binary) << named << " server 0123456789abcdef\n"; }
      const auto looked = lock_holder(path);
      ASSERT_TRUE(looked.has_value()) << looked.error();
      EXPECT_FALSE(looked->has_value()) << "free, yet the look names process " << (*looked)->pid;
    }
  }
  ::waitpid(zombie, nullptr, 0);
}

// The file as the system's list of locks names it: " <major>:<minor>:<inode> ".
std::string listed_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "(no file " + path.string() + ")";
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return id;
}

// The lock list read while the locks before the held one go, between two
// reads, as other processes' may: the list alone passes the held lock
// over, and the look still sees it held, by its holder.
namespace passed_over {

std::vector<int> others;        // locks of other files, before the held one in the list
std::vector<std::string> ids;   // their files as the list names them
std::string read;               // the list as the look read it

// Other processes' locks may fill the first reads: the others go once a
// read has reached one of them, whatever came before.
void let_others_go(std::string_view text) {
  read.append(text);
  if (others.empty()) return;
  for (const std::string& id : ids)
    if (text.find(id) != std::string_view::npos) {
      for (const int fd : others) ::close(fd);
      others.clear();
      return;
    }
}

}  // namespace passed_over

TEST(FileLocks, AHeldLockTheListPassesOverIsSeenHeld) {
  // The list is read in the order each processor's locks were taken there,
  // the newest first: every lock taken on one processor, the held one
  // first, puts the others before it.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  ASSERT_TRUE(support::pin_to_cpu(support::first_allowed_cpu()));
  struct Restore {
    cpu_set_t set;
    ~Restore() {
      ::sched_setaffinity(0, sizeof set, &set);
      set_lock_list_hook(nullptr);
      for (const int fd : passed_over::others) ::close(fd);
      passed_over::others.clear();
    }
  } restore{allowed};

  const pid_t gone = support::gone_pid();
  const struct {
    const char* label;
    std::optional<std::string> kind;  // the holder names itself so; none: it writes nothing
    std::string left;                 // what the file holds before
    LockHolder expected;              // with the pid of this process
  } cases[] = {
      {"a holder that names itself", "server", "", {::getpid(), "server", "", true}},
      {"a holder that writes nothing", std::nullopt, "", {::getpid(), "", "", false}},
      {"a holder that writes nothing beside a line a killed server left", std::nullopt,
       std::to_string(gone) + " server 0123456789abcdef\n", {::getpid(), "", "", false}},
  };
  std::string never_passed;  // the cases whose every round read the held lock
  for (const auto& c : cases)
    for (const bool refusal : {false, true}) {
      const std::string label = std::string(c.label) + (refusal ? ", told in a refusal" : ", looked at");
      SCOPED_TRACE(label);
      // Other processes' locks coming and going between two reads can move
      // the held one back into what was read: such a round is tried again.
      bool passed = false;
      for (int round = 0; round < 50 && !passed; ++round) {
        support::TempDir dir("qv-lock");
        const auto path = dir / "server.lock";
        { std::ofstream(path, std::ios::binary) << c.left; }
        auto held = c.kind ? lock_file_naming_holder(path, *c.kind) : lock_file(path);
        ASSERT_TRUE(held.has_value());
        const std::string id = listed_id(path);
        // Locks enough for the list to fill more than one read after the
        // first that reaches them.
        passed_over::ids.clear();
        for (int i = 0; i < 200; ++i) {
          const auto other = dir / ("other-" + std::to_string(i));
          const int fd = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
          passed_over::others.push_back(fd);
          passed_over::ids.push_back(listed_id(other));
        }
        passed_over::read.clear();
        set_lock_list_hook(passed_over::let_others_go);
        LockHolder seen;
        if (refusal) {
          const auto refused = lock_file_naming_holder(path, "backup");
          ASSERT_FALSE(refused.has_value()) << "taken while held";
          seen = LockHolder{refused.error().holder.value_or(0), refused.error().holder_kind, "",
                            refused.error().holder_named};
        } else {
          const auto looked = lock_holder(path);
          ASSERT_TRUE(looked.has_value()) << looked.error();
          ASSERT_TRUE(looked->has_value()) << "held, yet the look finds it free";
          seen = **looked;
        }
        set_lock_list_hook(nullptr);
        for (const int fd : passed_over::others) ::close(fd);
        passed_over::others.clear();
        ASSERT_FALSE(passed_over::read.empty()) << "the look read no list";
        LockHolder expected = c.expected;
        // The token is the file's; a refusal tells none.
        if (c.kind && !refusal) expected.token = contents(path).substr(contents(path).size() - 17, 16);
        // Right whether or not the list passed it over.
        EXPECT_EQ(seen, expected);
        passed = passed_over::read.find(id) == std::string::npos;
      }
      if (!passed) never_passed += "; " + label;
    }
  if (!never_passed.empty())
    GTEST_SKIP() << "other processes' locks kept the list from passing the held lock over in 50 rounds"
                 << never_passed;
}

// Without a readable list of the system's locks (the seam points the look
// at a path that is missing, or at a folder, which cannot be read).
struct NoLockList {
  explicit NoLockList(const std::filesystem::path& path) : path_(path.string()) { set_lock_list_path(path_.c_str()); }
  ~NoLockList() { set_lock_list_path(nullptr); }
  NoLockList(const NoLockList&) = delete;
  NoLockList& operator=(const NoLockList&) = delete;

 private:
  std::string path_;
};

// Only flock's kind of lock is the folder's: a record lock of any kind on
// the same file, taken before or after the holder's and listed before it,
// is never taken for the holder, nor for a holding when the lock is free;
// with the system's list and without it, where the processes' own records
// decide.
TEST(FileLocks, ARecordLockOnTheFileIsNoHolder) {
  using support::RecordLock;
  const int cpu = support::first_allowed_cpu();
  const struct {
    const char* label;
    std::optional<std::string> kind;  // how the holder names itself; none: it writes nothing
    bool held;
  } holders[] = {
      {"no holder", std::nullopt, false},
      {"a holder that names itself", "server", true},
      {"a holder that names itself otherwise", "restore", true},
      {"a holder that writes nothing", std::nullopt, true},
  };
  for (const bool listed : {true, false})
    for (const auto& h : holders)
      for (const RecordLock record : {RecordLock::posix_write, RecordLock::posix_read, RecordLock::lockf,
                                      RecordLock::ofd_write, RecordLock::ofd_read})
        for (const bool record_first : {false, true}) {
          SCOPED_TRACE(std::string(h.label) + ", " + support::record_lock_name(record) +
                       (record_first ? " taken before" : " taken after") + (listed ? "" : ", without the system's list"));
          support::TempDir dir("qv-lock");
          const auto path = dir / "server.lock";
          std::optional<NoLockList> no_list;
          if (!listed) no_list.emplace(dir / "no-list");
          std::optional<support::LockHeldByChild> before, holder, after;
          if (record_first) before.emplace(support::take_record_lock(path, record, cpu));
          if (h.held)
            holder.emplace([&] {
              if (!support::pin_to_cpu(cpu)) return false;
              auto* lock = new auto(h.kind ? lock_file_naming_holder(path, *h.kind) : lock_file(path));
              return lock->has_value();
            });
          if (!record_first) after.emplace(support::take_record_lock(path, record, cpu));
          ASSERT_TRUE((before ? *before : *after).holding()) << "the record lock was not taken";
          if (holder) ASSERT_TRUE(holder->holding());
          const auto looked = lock_holder(path);
          ASSERT_TRUE(looked.has_value()) << looked.error();
          const auto refused = lock_file_naming_holder(path, "backup");
          if (!h.held) {
            EXPECT_FALSE(looked->has_value()) << "free, yet the look names process " << (*looked)->pid;
            EXPECT_TRUE(refused.has_value()) << "free, yet refused";
            continue;
          }
          ASSERT_TRUE(looked->has_value()) << "held, yet the look finds it free";
          EXPECT_EQ((*looked)->pid, holder->pid());
          EXPECT_EQ((*looked)->kind, h.kind.value_or(""));
          EXPECT_EQ((*looked)->named, h.kind.has_value());
          ASSERT_FALSE(refused.has_value()) << "taken while held";
          EXPECT_EQ(refused.error().holder, std::optional<std::int64_t>(holder->pid()));
          EXPECT_EQ(refused.error().holder_kind, h.kind.value_or(""));
        }
}

// Without a list of the system's locks to read (none there, or one that
// cannot be read), a held lock is still seen held, its holder is the
// process whose own record names it, and a line a killed server left names
// no one: under a free lock it is free.
TEST(FileLocks, WithoutAListOfLocksAHeldLockIsSeenHeldAndALineLeftNamesNoOne) {
  const pid_t gone = support::gone_pid();
  const std::string stale = std::to_string(gone) + " server 0123456789abcdef\n";
  for (const char* missing_or_unreadable : {"missing", "unreadable"}) {
    SCOPED_TRACE(missing_or_unreadable);
    support::TempDir dir("qv-lock");
    const auto list = dir / "locks";
    if (std::string_view(missing_or_unreadable) == "unreadable") std::filesystem::create_directory(list);
    const NoLockList no_list(list);
    const auto path = dir / "server.lock";
    {
      SCOPED_TRACE("free, under a killed server's line");
      { std::ofstream(path, std::ios::binary) << stale; }
      const auto looked = lock_holder(path);
      ASSERT_TRUE(looked.has_value()) << looked.error();
      EXPECT_FALSE(looked->has_value()) << "free, yet the look names process " << (*looked)->pid;
    }
    {
      SCOPED_TRACE("held by a program that writes nothing, under a killed server's line");
      { std::ofstream(path, std::ios::binary) << stale; }
      auto holder = held_by_child(path, std::nullopt);
      ASSERT_TRUE(holder.holding());
      const auto looked = lock_holder(path);
      ASSERT_TRUE(looked.has_value()) << looked.error();
      ASSERT_TRUE(looked->has_value()) << "held, yet the look finds it free";
      EXPECT_EQ(**looked, (LockHolder{holder.pid(), "", "", false}));
      const auto refused = lock_file_naming_holder(path, "backup");
      ASSERT_FALSE(refused.has_value()) << "taken while held";
      EXPECT_EQ(refused.error().holder, std::optional<std::int64_t>(holder.pid()));
      EXPECT_EQ(refused.error().holder_kind, "");
      EXPECT_FALSE(refused.error().holder_named);
      EXPECT_EQ(contents(path), stale) << "a look or a refusal writes nothing";
    }
    {
      SCOPED_TRACE("held by a server that names itself");
      auto holder = held_by_child(path, "server");
      ASSERT_TRUE(holder.holding());
      const std::string line = contents(path);
      const auto looked = lock_holder(path);
      ASSERT_TRUE(looked.has_value()) << looked.error();
      ASSERT_TRUE(looked->has_value()) << "held, yet the look finds it free";
      EXPECT_EQ(**looked, (LockHolder{holder.pid(), "server", line.substr(line.size() - 17, 16), true}));
    }
  }
}

// Without a list of locks, a try of the lock that fails for another reason
// than its being held (no room for locks) says nothing of the lock: the
// look fails with the system's text, whether the lock is free or held, and
// a refusal names no holder.
TEST(FileLocks, WithoutAListOfLocksATryThatFailsOtherwiseIsNoAnswer) {
  support::TempDir dir("qv-lock");
  const NoLockList no_list(dir / "locks");
  struct TryFails {
    TryFails() { set_lock_try_error(ENOLCK); }
    ~TryFails() { set_lock_try_error(0); }
  } fails;
  const auto path = dir / "server.lock";
  { std::ofstream(path, std::ios::binary) << std::to_string(::getpid()) << " server 0123456789abcdef\n"; }
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by another process" : "free");
    std::optional<support::LockHeldByChild> holder;
    if (held) {
      holder.emplace(path);
      ASSERT_TRUE(holder->holding());
    }
    const auto looked = lock_holder(path);
    ASSERT_FALSE(looked.has_value()) << "the failed try was taken for "
                                     << (looked->has_value() ? "a holder" : "a free lock");
    EXPECT_EQ(looked.error(), std::strerror(ENOLCK));
    if (held) {
      const auto refused = lock_file_naming_holder(path, "backup");
      ASSERT_FALSE(refused.has_value()) << "taken while held";
      EXPECT_EQ(refused.error().kind, LockError::Kind::held);
      EXPECT_EQ(refused.error().holder, std::nullopt);
    }
  }
}

// While many other locks come and go, a held lock is never seen free, nor
// its holder mistaken.
TEST(FileLocks, AHeldLockIsNeverSeenFreeWhileOthersComeAndGo) {
  support::TempDir dir("qv-lock");
  std::atomic<bool> done{false};
  std::thread churn([&] {
    std::vector<int> fds;
    for (int i = 0; i < 150; ++i)
      fds.push_back(::open((dir / ("other-" + std::to_string(i))).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    for (int round = 0; round < 1'000'000 && !done; ++round)
      for (const int op : {LOCK_EX | LOCK_NB, LOCK_UN})
        for (const int fd : fds) (void)::flock(fd, op);
    for (const int fd : fds) ::close(fd);
  });
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "a holder that names itself" : "a holder that writes nothing");
    const auto path = dir / (named ? "named.lock" : "unnamed.lock");
    auto held = named ? lock_file_naming_holder(path, "server") : lock_file(path);
    ASSERT_TRUE(held.has_value());
    int free = 0, mistaken = 0;
    for (int i = 0; i < 300; ++i) {
      const auto looked = lock_holder(path);
      ASSERT_TRUE(looked.has_value()) << looked.error();
      if (!looked->has_value())
        ++free;
      else if ((*looked)->pid != ::getpid() || (*looked)->named != named)
        ++mistaken;
    }
    EXPECT_EQ(free, 0) << "seen free while held";
    EXPECT_EQ(mistaken, 0);
  }
  done = true;
  churn.join();
}

// A child that takes the lock of `path` as a server, emptying its line on a
// stop (with `ignored`, a signal it ignores from its start), and waits to be
// stopped; its pid once it holds the lock, or -1.
pid_t child_holding_until_stopped(const std::filesystem::path& path, int ignored = 0) {
  int held[2];
  if (::pipe(held) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    stops_by_default();
    if (ignored != 0) ::signal(ignored, SIG_IGN);
    auto lock = lock_file_naming_holder(path, "server", OnStop::empty_line);
    if (!lock) ::_exit(3);
    (void)!::write(held[1], "h", 1);
    for (;;) ::pause();
  }
  ::close(held[1]);
  const bool holds = child > 0 && byte_from(held[0]);
  ::close(held[0]);
  if (child > 0 && !holds) ::waitpid(child, nullptr, 0);
  return holds ? child : -1;
}

// SIGTERM and SIGINT, each a stop, empty the file of the lock they let go
// of, and still end the process by the signal; a kill leaves the line.
TEST(FileLocks, AStopBySignalEmptiesTheHoldersLine) {
  for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    support::TempDir dir("qv-lock");
    const auto path = dir / "server.lock";
    const pid_t child = child_holding_until_stopped(path);
    ASSERT_GT(child, 0) << "the child did not take the lock";
    const std::string line = contents(path);
    ASSERT_TRUE(line.starts_with(std::to_string(child) + " server ")) << line;
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(contents(path), sig == SIGKILL ? line : "");
  }
}

// The steps of a take of the lock that empties its line on a stop, as its
// seam tells them, and the signal that stops the process at one of them.
namespace stop_at {

int steps_out = -1;       // where each step is told; -1: nowhere
std::string step;         // the step to stop at; empty: none
int sig = 0;

void at_step(std::string_view now) {
  if (steps_out >= 0) (void)!::write(steps_out, std::string(now).append("\n").data(), now.size() + 1);
  if (now == step) ::raise(sig);
}

}  // namespace stop_at

// A stop at any moment of the take, from the lock won to the lock taken,
// leaves no line: the handler is in place before the line is written, and
// the process still ends by the signal.
TEST(FileLocks, AStopAtEveryStepOfTheTakeLeavesNoLine) {
  support::TempDir dir("qv-lock");
  std::vector<std::string> steps;
  {
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(told[0]);
      stop_at::steps_out = told[1];
      set_lock_take_hook(stop_at::at_step);
      auto lock = lock_file_naming_holder(dir / "steps.lock", "server", OnStop::empty_line);
      ::_exit(lock ? 0 : 3);
    }
    ::close(told[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(told[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(told[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
      steps.push_back(text.substr(from, end - from));
  }
  ASSERT_EQ(steps, (std::vector<std::string>{"locked", "handled", "emptied", "written", "taken"}));
  for (const std::string& step : steps)
    for (const int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(step + ", " + std::to_string(sig));
      const auto path = dir / ("at-" + step + "-" + std::to_string(sig) + ".lock");
      const pid_t child = ::fork();
      if (child == 0) {
        stops_by_default();
        stop_at::step = step;
        stop_at::sig = sig;
        set_lock_take_hook(stop_at::at_step);
        auto lock = lock_file_naming_holder(path, "server", OnStop::empty_line);
        ::_exit(lock ? 0 : 3);
      }
      int status = 0;
      const bool ended = support::child_ended(child, status);
      ASSERT_TRUE(ended) << "the stop did not end the process";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "not ended by the signal: " << status;
      EXPECT_EQ(contents(path), "") << "the stop left a line";
    }
}

// A stop handled on another thread while the take writes the line (its
// own thread holds the stops back) waits for the line: the process does
// not end while the take is under way, and once the line is written the
// stop empties the file and ends it, leaving no line. The take is held
// where the file has been emptied for the line, until the stop is taken;
// it tells each step it reaches, so a process that ended before the line
// was written shows it.
namespace stop_elsewhere {

int told = -1;  // where the take tells each step
int go = -1;    // its end let go of, the take goes on

void at_step(std::string_view step) {
  (void)!::write(told, std::string(step).append("\n").data(), step.size() + 1);
  if (step != "emptied") return;
  char byte;
  (void)!::read(go, &byte, 1);
}

}  // namespace stop_elsewhere

TEST(FileLocks, AStopHandledOnAnotherThreadDuringTheTakeLeavesNoLine) {
  support::TempDir dir("qv-lock");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto path = dir / ("round-" + std::to_string(round) + ".lock");
    int told[2], go[2];
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(told[0]);
      ::close(go[1]);
      stops_by_default();
      // A thread of the process that takes the stop.
      std::thread([] {
        for (;;) ::pause();
      }).detach();
      stop_elsewhere::told = told[1];
      stop_elsewhere::go = go[0];
      set_lock_take_hook(stop_elsewhere::at_step);
      auto lock = lock_file_naming_holder(path, "server", OnStop::empty_line);
      if (!lock) ::_exit(3);
      for (;;) ::pause();
    }
    ASSERT_GT(child, 0);
    ::close(told[1]);
    ::close(go[0]);
    // The steps told until the take is held, then the rest, to the end of
    // the process.
    std::string steps;
    const auto read_steps = [&](bool to_the_end) {
      char buf[256];
      while (to_the_end || !steps.ends_with("emptied\n")) {
        pollfd ready{told[0], POLLIN, 0};
        if (::poll(&ready, 1, 60'000) != 1) return false;
        const ssize_t n = ::read(told[0], buf, sizeof buf);
        if (n <= 0) return to_the_end && n == 0;
        steps.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    };
    const bool held = read_steps(false);
    if (held) {
      ::kill(child, SIGTERM);
      EXPECT_TRUE(support::eventually([&] { return !support::signal_waits(child, SIGTERM); },
                                      std::chrono::seconds(60)));
    }
    ::close(go[1]);  // lets the take go on
    const bool ended = read_steps(true);
    ::close(told[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(held) << "the take was not held: " << status << ", steps: " << steps;
    EXPECT_TRUE(steps.contains("emptied\nwritten\n"))
        << "the stop ended the process before its line was written; steps: " << steps;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "not ended by the stop: " << status;
    EXPECT_EQ(contents(path), "") << "the stop left the line";
  }
}

// A stop signal that the process ignored from its start stays ignored once
// it holds a lock that empties its line on a stop; the other still stops
// it, emptying the line.
TEST(FileLocks, AStopSignalIgnoredFromTheStartStaysIgnored) {
  for (const auto& [ignored, other] : {std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(ignored);
    support::TempDir dir("qv-lock");
    const auto path = dir / "server.lock";
    const pid_t child = child_holding_until_stopped(path, ignored);
    ASSERT_GT(child, 0) << "the child did not take the lock";
    ASSERT_TRUE(contents(path).starts_with(std::to_string(child) + " server ")) << contents(path);
    // The other is sent once the first is no longer waiting to be taken:
    // were it not ignored, it would have ended the process by then.
    ::kill(child, ignored);
    ASSERT_TRUE(support::eventually([&] { return !support::signal_waits(child, ignored); }, std::chrono::seconds(60)));
    ::kill(child, other);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == other) << "ended by " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(contents(path), "");
  }
}

// The look at a lock sees it held or free as it is, and never takes it: a
// holder taking the lock while others look is never refused. A look that
// goes on into the processes' own records (a list read in parts, as beside
// others' locks) holds each open file it reads for that instant, this
// process's too, so a lock let go by closing it goes only once that look is
// done: the take right after waits for it.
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

  // Others' locks, more than half a page of them, none of this file's: a
  // list that is never read whole.
  const auto in_parts = dir / "locks";
  {
    std::ofstream list(in_parts, std::ios::binary);
    for (int i = 1; i <= 200; ++i) list << i << ": FLOCK  ADVISORY  WRITE 1 00:00:" << 1'000'000 + i << " 0 EOF\n";
  }
  // A tool that lists a process's open files reads the same records.
  const auto read_own_records = [] {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return;
    for (const dirent* entry; (entry = ::readdir(fds)) != nullptr;) {
      if (entry->d_name[0] == '.') continue;
      struct stat st {};
      (void)::fstatat(::dirfd(fds), entry->d_name, &st, 0);
      const int info = ::openat(::dirfd(fds), (std::string("../fdinfo/") + entry->d_name).c_str(), O_RDONLY | O_CLOEXEC);
      char text[512];
      if (info >= 0) (void)!::read(info, text, sizeof text);
      if (info >= 0) ::close(info);
    }
    ::closedir(fds);
  };
  const struct {
    const char* label;
    bool parts;        // the list read in parts
    bool own_records;  // the looker reads this process's records itself
  } lookers[] = {
      {"the look, with the system's list", false, false},
      {"the look, with a list read in parts", true, false},
      {"a reader of this process's own records", false, true},
  };
  for (const auto& l : lookers) {
    SCOPED_TRACE(l.label);
    if (l.parts) set_lock_list_path(in_parts.c_str());
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::thread looker([&] {
      while (!done) {
        if (l.own_records)
          read_own_records();
        else
          (void)lock_holder(path);
        ++looks;
      }
    });
    // As many takes as it needs for the looker to have looked 200 times
    // meanwhile, however busy the machine keeps it.
    int refused = 0;
    for (int i = 0; i < 20000 || looks < 200; ++i) {
      auto lock = lock_file_naming_holder(path, "backup");
      if (!lock) ++refused;
    }
    done = true;
    looker.join();
    set_lock_list_path(nullptr);
    EXPECT_EQ(refused, 0) << "taking the lock was refused while another only looked at it";
    EXPECT_GE(looks.load(), 200);
  }
}

// A holding handed on: a process takes the lock of `path` (writing
// nothing), forks a child that keeps the open file, and closes its own
// copy. The system's list still names the process that took it, whose own
// record holds nothing of the file, as of a holding being let go. The child
// keeps it until told to let go, or for a minute at most, so that a take
// that waits for the holding ends all the same.
class HandedOn {
 public:
  explicit HandedOn(const std::filesystem::path& path) {
    int ready[2], go[2], gone[2], end[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(gone) != 0 || ::pipe(end) != 0) return;
    taker_ = ::fork();
    if (taker_ == 0) {
      for (const int fd : {ready[0], go[1], gone[0], end[1]}) ::close(fd);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
      const pid_t keeper = ::fork();
      if (keeper == 0) {
        ::close(ready[1]);
        ::close(end[0]);
        pollfd told{go[0], POLLIN, 0};
        (void)::poll(&told, 1, 60'000);
        ::close(fd);
        (void)!::write(gone[1], "g", 1);
        ::_exit(0);
      }
      for (const int own : {fd, go[0], gone[1]}) ::close(own);
      if (keeper < 0) ::_exit(3);
      (void)!::write(ready[1], "h", 1);
      char byte;
      (void)!::read(end[0], &byte, 1);
      ::waitpid(keeper, nullptr, 0);
      ::_exit(0);
    }
    for (const int fd : {ready[1], go[0], gone[1], end[0]}) ::close(fd);
    go_ = go[1];
    gone_ = gone[0];
    end_ = end[1];
    if (taker_ > 0) holding_ = byte_from(ready[0]);
    ::close(ready[0]);
  }
  ~HandedOn() {
    for (const int fd : {go_, gone_, end_})
      if (fd >= 0) ::close(fd);
    if (taker_ > 0) ::waitpid(taker_, nullptr, 0);
  }
  HandedOn(const HandedOn&) = delete;
  HandedOn& operator=(const HandedOn&) = delete;

  // The process that took the lock, which the system's list names.
  pid_t taker() const { return taker_; }
  bool holding() const { return holding_; }
  // Whether the child has let go (or ended) by now.
  bool let_go_yet() const {
    pollfd told{gone_, POLLIN, 0};
    return ::poll(&told, 1, 0) == 1;
  }
  // Tells the child to let go; true once it has.
  bool let_go() {
    ::close(go_);
    go_ = -1;
    return byte_from(gone_);
  }

 private:
  pid_t taker_ = -1;
  int go_ = -1;
  int gone_ = -1;
  int end_ = -1;
  bool holding_ = false;
};

// A holding handed on is refused once the wait for a holding being let go
// is up, naming the process the system's list names: the take does not
// wait for as long as the child keeps it.
TEST(FileLocks, AHoldingHandedOnIsRefusedWhileTheChildKeepsIt) {
  support::TempDir dir("qv-lock");
  const auto path = dir / "server.lock";
  HandedOn handed(path);
  ASSERT_TRUE(handed.holding());
  const auto refused = lock_file_naming_holder(path, "backup");
  const bool kept = !handed.let_go_yet();
  ASSERT_FALSE(refused.has_value()) << "taken: the take waited until the child let go";
  EXPECT_TRUE(kept) << "refused only once the child had let go";
  EXPECT_EQ(refused.error().kind, LockError::Kind::held);
  EXPECT_EQ(refused.error().holder, std::optional<std::int64_t>(handed.taker()));
  EXPECT_EQ(refused.error().holder_kind, "");
}

// A holding let go while a take looks at it (its process's own record
// holding nothing of the file) is taken, by either take: the host's own
// lock too, so that a start beside a host that is ending is not told that
// another runs. The child lets go at the take's first read of the list,
// which is after its first try was refused.
namespace let_go_at_the_look {

HandedOn* handed = nullptr;  // let go at the next read of the list
bool looked = false;
bool let_go = false;

void at_read(std::string_view) {
  looked = true;
  if (handed == nullptr) return;
  let_go = handed->let_go();
  handed = nullptr;
}

}  // namespace let_go_at_the_look

TEST(FileLocks, AHoldingLetGoWhileTheTakeLooksAtItIsTaken) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no list of the system's locks to read";
  struct Restore {
    ~Restore() {
      set_lock_list_hook(nullptr);
      let_go_at_the_look::handed = nullptr;
    }
  } restore;
  for (const bool naming : {false, true}) {
    SCOPED_TRACE(naming ? "the take that names its holder" : "the take that writes nothing");
    support::TempDir dir("qv-lock");
    const auto path = dir / "host.lock";
    HandedOn handed(path);
    ASSERT_TRUE(handed.holding());
    let_go_at_the_look::handed = &handed;
    let_go_at_the_look::looked = let_go_at_the_look::let_go = false;
    set_lock_list_hook(let_go_at_the_look::at_read);
    const auto taken = naming ? lock_file_naming_holder(path, "server") : lock_file(path);
    set_lock_list_hook(nullptr);
    EXPECT_TRUE(taken.has_value()) << "refused while the holding was being let go";
    EXPECT_TRUE(let_go_at_the_look::looked) << "the take did not look at the holder";
    EXPECT_TRUE(let_go_at_the_look::let_go) << "the child did not let go";
  }
}

// A holder whose open files no look can read (another account's process, or
// one closed to looks) is refused at the first look, naming it: only a
// holder whose own record says it holds nothing of the file is waited for.
// Root may look into any process, so the take is an ordinary user's, or
// root's without that right (as root in a container often is).
namespace hidden_holder {

std::string id;  // the file as the list names it
int looks = 0;   // reads of the list that reached its line

void at_read(std::string_view text) {
  if (text.find(id) != std::string_view::npos) ++looks;
}

// A child that holds the lock of `path` as a server, closed to looks by
// anyone but a process with the right to look into any other.
support::LockHeldByChild holding(const std::filesystem::path& path) {
  { std::ofstream(path) << ""; }
  return support::LockHeldByChild([&] {
    auto* lock = new auto(lock_file_naming_holder(path, "server"));
    return lock->has_value() && ::prctl(PR_SET_DUMPABLE, 0) == 0;
  });
}

// Whether this process may see what any of `pid`'s open files is.
bool sees_files_of(pid_t pid) {
  DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return false;
  bool seen = false;
  for (const dirent* entry; !seen && (entry = ::readdir(fds)) != nullptr;) {
    struct stat st {};
    seen = entry->d_name[0] != '.' && ::fstatat(::dirfd(fds), entry->d_name, &st, 0) == 0;
  }
  ::closedir(fds);
  return seen;
}

// The take in this process beside `holder`: "<looks> <holder> <kind>" of
// its refusal, or, after a "-", why the holder is not hidden from it.
std::string take(const std::filesystem::path& path, pid_t holder) {
  if (sees_files_of(holder)) return "-this process may look into the holder's open files";
  id = listed_id(path);
  set_lock_list_hook(at_read);
  const auto refused = lock_file_naming_holder(path, "backup");
  set_lock_list_hook(nullptr);
  if (refused) return "taken while held";
  return std::to_string(looks) + " " + std::to_string(refused.error().holder.value_or(0)) + " " +
         refused.error().holder_kind;
}

// Root keeps every right but that of looking into others' processes.
std::optional<std::string> drop_the_right_to_look_into_others() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return std::string("capget: ") + std::strerror(errno);
  auto& rights = data[CAP_TO_INDEX(CAP_SYS_PTRACE)];
  rights.effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
  rights.permitted &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
  rights.inheritable &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
  if (::syscall(SYS_capset, &header, data) != 0) return std::string("capset: ") + std::strerror(errno);
  return std::nullopt;
}

const char* const kWhat = "looks, the holder and its kind; more than one look is a wait for the holder to let go";

}  // namespace hidden_holder

TEST(FileLocks, AHolderAnOrdinaryUserCannotSeeIntoIsRefusedAtTheFirstLook) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no list of the system's locks to read";
  support::TempDir dir("qv-lock");
  const auto path = dir / "server.lock";
  auto holder = hidden_holder::holding(path);
  ASSERT_TRUE(holder.holding());
  const auto said = support::as_ordinary_user(dir.path(), [&] { return hidden_holder::take(path, holder.pid()); });
  if (!said) GTEST_SKIP() << "no ordinary user to take the lock as: " << said.error();
  if (said->starts_with("-")) GTEST_SKIP() << "no holder hidden from the take: " << said->substr(1);
  EXPECT_EQ(*said, "1 " + std::to_string(holder.pid()) + " server") << hidden_holder::kWhat;
}

TEST(FileLocks, AHolderRootMayNotLookIntoIsRefusedAtTheFirstLook) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to take the lock as root without the right to look";
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no list of the system's locks to read";
  support::TempDir dir("qv-lock");
  const auto path = dir / "server.lock";
  auto holder = hidden_holder::holding(path);
  ASSERT_TRUE(holder.holding());
  const std::string said = support::in_child([&] {
    if (const auto refused = hidden_holder::drop_the_right_to_look_into_others()) return "-" + *refused;
    return hidden_holder::take(path, holder.pid());
  });
  if (said.starts_with("-")) GTEST_SKIP() << "no holder hidden from root's take: " << said.substr(1);
  EXPECT_EQ(said, "1 " + std::to_string(holder.pid()) + " server") << hidden_holder::kWhat;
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

// The look that checks a folder's lock holds the folder of that name, when
// the system refuses it, is told as what it is (the system's reason), never
// as a folder gone.
TEST(FileLocks, AFolderLockWhoseLookIsRefusedSaysWhy) {
  support::TempDir dir("qv-lock");
  const auto folder = dir / "backup";
  std::filesystem::create_directory(folder);
  for (const int err : {EACCES, EIO, ELOOP}) {
    SCOPED_TRACE(std::strerror(err));
    const auto looked = support::with_look_refused({folder, 1, err}, [&] {
      const auto lock = lock_folder(folder, false, true);
      return lock ? std::string("taken") : lock.error().text;
    });
    if (looked.unavailable) GTEST_SKIP() << "no look can be refused here: " << *looked.unavailable;
    EXPECT_EQ(looked.looks, 1);
    EXPECT_EQ(looked.said, std::strerror(err));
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
