#include "common/fs.hpp"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "support/failing_random.hpp"
#include "support/refused_looks.hpp"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-fs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FsTest, WriteAtomicReplacesAndLeavesNoTemp) {
  const auto target = dir_ / "server.json";
  ASSERT_TRUE(common::write_atomic(target, "first").has_value());
  ASSERT_TRUE(common::write_atomic(target, "second").has_value());
  EXPECT_EQ(common::read_file(target).value(), "second");
  EXPECT_FALSE(fs::exists(dir_ / "server.json.tmp"));
}

TEST_F(FsTest, SecretFilesAreOwnerOnly) {
  const auto target = dir_ / "identity.key";
  ASSERT_TRUE(common::write_atomic(target, std::string("\0\x01", 2), {.secret = true}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(common::read_file(target).value().size(), 2u);
}

// Where the system makes files without a name, and as on a file system
// without them (the staged file linked, or renamed without replacing, into
// place): the same.
struct NewFileWays {
  explicit NewFileWays(common::NewFileWay way, std::function<void(const fs::path&)> after = {}) {
    common::set_write_new_way(way, std::move(after));
  }
  ~NewFileWays() { common::set_write_new_way(common::NewFileWay::unnamed); }
  NewFileWays(const NewFileWays&) = delete;
  NewFileWays& operator=(const NewFileWays&) = delete;
};

constexpr struct {
  const char* name;
  common::NewFileWay way;
} kNewFileWays[] = {
    {"a file without a name", common::NewFileWay::unnamed},
    {"a staged file linked", common::NewFileWay::staged_link},
    {"a staged file renamed", common::NewFileWay::staged_rename},
};

// A new file takes its name only where nothing is there: of many writers at
// once exactly one puts its bytes there whole, the others are told the name
// is taken, and no staged file is left beside it.
TEST_F(FsTest, WriteNewPutsExactlyOneWriterWholeAndNeverReplaces) {
  for (const auto& way : kNewFileWays) {
    SCOPED_TRACE(way.name);
    const NewFileWays seam(way.way);
    const auto target = dir_ / way.name / "data-folder-id";
    fs::create_directories(target.parent_path());
    const unsigned writers = 2 * std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::future<std::expected<bool, common::NewFileError>>> put;
    for (unsigned i = 0; i < writers; ++i)
      put.push_back(std::async(std::launch::async, [&, i] {
        return common::write_new(target, std::string(4096, static_cast<char>('a' + i % 26)) + std::to_string(i),
                                 {.secret = true});
      }));
    std::vector<unsigned> won;
    for (unsigned i = 0; i < writers; ++i) {
      const auto r = put[i].get();
      ASSERT_TRUE(r.has_value()) << r.error().text;
      if (*r) won.push_back(i);
    }
    ASSERT_EQ(won.size(), 1u);
    EXPECT_EQ(common::read_file(target).value(),
              std::string(4096, static_cast<char>('a' + won[0] % 26)) + std::to_string(won[0]));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(common::write_new(target, "later").value(), false);
    EXPECT_EQ(common::read_file(target).value().size(), 4096u + std::to_string(won[0]).size());
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(target.parent_path())) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"data-folder-id"});
  }
}

// Where no random bytes can be had, a staged file has no name of its own:
// the write fails saying so, and nothing is left in the folder.
TEST_F(FsTest, WriteNewFailsWithoutRandomBytesForAStagedName) {
  for (const auto& way : {common::NewFileWay::staged_link, common::NewFileWay::staged_rename}) {
    const fs::path target = dir_ / (way == common::NewFileWay::staged_link ? "linked" : "renamed") / "data-folder-id";
    fs::create_directories(target.parent_path());
    const NewFileWays seam(way);
    const support::FailingRandom failing;
    const auto put = common::write_new(target, "mine\n");
    ASSERT_FALSE(put.has_value());
    EXPECT_TRUE(put.error().text.starts_with("no random bytes could be had from the system (")) << put.error().text;
    EXPECT_FALSE(put.error().placed);
    EXPECT_TRUE(fs::is_empty(target.parent_path()));
  }
}

// A staged file that whoever looks after the folder removes before it takes
// its name is written again; the staged names are known for what they are.
TEST_F(FsTest, WriteNewWritesAStagedFileRemovedUnderItAgain) {
  for (const auto& way : {common::NewFileWay::staged_link, common::NewFileWay::staged_rename}) {
    const fs::path target = dir_ / (way == common::NewFileWay::staged_link ? "linked" : "renamed") / ".owner";
    fs::create_directories(target.parent_path());
    std::vector<std::string> staged;
    const NewFileWays seam(way, [&](const fs::path& path) {
      staged.push_back(path.filename().string());
      if (staged.size() < 3) fs::remove(path);
    });
    const auto put = common::write_new(target, "mine\n");
    ASSERT_TRUE(put.has_value()) << put.error().text;
    EXPECT_TRUE(*put);
    EXPECT_EQ(common::read_file(target).value(), "mine\n");
    ASSERT_EQ(staged.size(), 3u);
    for (const auto& name : staged) EXPECT_TRUE(common::is_staged_new(name, ".owner")) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }
  const struct {
    const char* name;
    bool staged;
  } names[] = {
      {".data-folder-id-0123456789ab", true}, {".data-folder-id-0123456789a", false},
      {".data-folder-id-0123456789abc", false}, {".data-folder-id-0123456789aB", false},
      {"data-folder-id-0123456789ab", false}, {".data-folder-idx0123456789ab", false},
      {".data-folder-ix-0123456789ab", false},
  };
  for (const auto& n : names) EXPECT_EQ(common::is_staged_new(n.name, "data-folder-id"), n.staged) << n.name;
}

TEST_F(FsTest, ErrorsCarryTheSystemReason) {
  auto missing = common::read_file(dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  auto bad = common::write_atomic(dir_ / "no-such-dir" / "f", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
}

// While it lives, a write past `bytes` into any file fails with EFBIG, as
// one on a full disk would fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool set_ = false;
};

// A write that does not finish (its rename refused, a write refused, the
// file dropped before its commit) leaves the target as it was and no
// "<name>.tmp" beside it.
TEST_F(FsTest, AWriteThatDoesNotFinishLeavesTheTargetAndNoTemp) {
  const auto target = dir_ / "server.json";
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* what;
    bool target_is_directory;  // a rename of a file over it must fail
    std::function<void()> write;
  };
  const Case cases[] = {
      {"the rename over a directory fails", true,
       [&] { EXPECT_FALSE(common::write_atomic(target, "new").has_value()); }},
      {"the rename of a file written in parts fails", true,
       [&] {
         auto file = common::AtomicFile::create(target);
         ASSERT_TRUE(file.has_value()) << file.error();
         ASSERT_TRUE(file->append("new").has_value());
         EXPECT_FALSE(file->commit().has_value());
       }},
      {"a write fails past the file size limit", false,
       [&] {
         const FileSizeLimit limit(1024);
         ASSERT_TRUE(limit.set());
         EXPECT_FALSE(common::write_atomic(target, big).has_value());
       }},
      {"a part's write fails and the commit after it is refused", false,
       [&] {
         auto file = common::AtomicFile::create(target);
         ASSERT_TRUE(file.has_value()) << file.error();
         ASSERT_TRUE(file->append("first part").has_value());
         {
           const FileSizeLimit limit(1024);
           ASSERT_TRUE(limit.set());
           EXPECT_FALSE(file->append(big).has_value());
         }
         EXPECT_FALSE(file->commit().has_value());
       }},
      {"a file written in parts is dropped before its commit", false,
       [&] {
         auto file = common::AtomicFile::create(target);
         ASSERT_TRUE(file.has_value()) << file.error();
         ASSERT_TRUE(file->append("new").has_value());
         ASSERT_TRUE(fs::exists(dir_ / "server.json.tmp"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target);
    if (c.target_is_directory) {
      fs::create_directories(target);
      ASSERT_TRUE(common::write_atomic(target / "inside", "old").has_value());
    } else {
      ASSERT_TRUE(common::write_atomic(target, "old").has_value());
    }
    c.write();
    EXPECT_FALSE(fs::exists(dir_ / "server.json.tmp"));
    if (c.target_is_directory)
      EXPECT_EQ(common::read_file(target / "inside").value_or("unreadable"), "old");
    else
      EXPECT_EQ(common::read_file(target).value_or("unreadable"), "old");
  }
}

}  // namespace

namespace {

// A file, or a link to one, is read; anything else there is named as what
// it is, at once (a named pipe with no writer is never waited on), and only
// nothing there is ENOENT: a link to nothing is no missing file.
TEST_F(FsTest, APlainFileIsReadAndAnythingElseIsNamedAsWhatItIs) {
  const auto file = dir_ / "file";
  ASSERT_TRUE(common::write_atomic(file, "text").has_value());
  const struct {
    const char* label;
    std::function<void(const fs::path& at)> put;
    std::string said;  // {p}: the path; empty: read as "text"
    int code = 0;
  } cases[] = {
      {"a file", [&](const fs::path& at) { fs::copy_file(file, at); }, ""},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(file, at); }, ""},
      {"nothing", [](const fs::path&) {}, "{p}: No such file or directory", ENOENT},
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "{p} is a named pipe, not a file"},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, "{p} is a folder, not a file"},
      {"a link to a named pipe",
       [&](const fs::path& at) {
         ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
         fs::create_symlink(dir_ / "pipe", at);
       },
       "{p} is a link to " + (dir_ / "pipe").string() + ", which is a named pipe, not a file"},
      {"a link to nothing", [&](const fs::path& at) { fs::create_symlink(dir_ / "gone", at); },
       "{p} is a link to " + (dir_ / "gone").string() + ": No such file or directory"},
      {"a link to itself", [](const fs::path& at) { fs::create_symlink(at, at); },
       "{p} is a link to {p}: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto at = dir_ / "at";
    fs::remove(at);
    fs::remove(dir_ / "pipe");
    c.put(at);
    if (HasFatalFailure()) return;
    const auto read = common::read_plain_file(at);
    if (c.said.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, "text");
      continue;
    }
    ASSERT_FALSE(read) << "read as a file";
    std::string said = c.said;
    for (auto p = said.find("{p}"); p != std::string::npos; p = said.find("{p}"))
      said.replace(p, 3, at.string());
    EXPECT_EQ(read.error().message, said);
    EXPECT_EQ(read.error().code, c.code);
    std::error_code ec;
    fs::remove_all(at, ec);
  }
}

// A look at the file that the system refuses is said as that look, with
// its errno, as a refused open is: never as nothing there, and never in the
// words of what is there (code 0), which another look would find the same.
TEST_F(FsTest, ALookRefusedBeforeAPlainReadCarriesItsErrno) {
  const auto file = dir_ / "file";
  ASSERT_TRUE(common::write_atomic(file, "text").has_value());
  for (const int err : {EACCES, EIO}) {
    SCOPED_TRACE(std::strerror(err));
    const auto run = [&](int n) {
      return support::with_look_refused({file, n, err}, [&] {
        const auto read = common::read_plain_file(file);
        return read ? "read " + *read : std::to_string(read.error().code) + " " + read.error().message;
      });
    };
    const auto counted = run(0);
    if (counted.unavailable) GTEST_SKIP() << "no look can be refused here: " << *counted.unavailable;
    ASSERT_EQ(counted.said, "read text");
    ASSERT_GT(counted.looks, 0);
    for (int n = 1; n <= counted.looks; ++n) {
      SCOPED_TRACE(n);
      const auto looked = run(n);
      ASSERT_FALSE(looked.unavailable) << *looked.unavailable;
      EXPECT_EQ(looked.said, std::to_string(err) + " " + file.string() + ": " + std::strerror(err));
    }
  }
}

// Sets the seam between open_plain_file's look and its open while it lives.
struct PlainOpenHook {
  explicit PlainOpenHook(std::function<void(const fs::path&)> hook) { common::set_plain_open_hook(std::move(hook)); }
  ~PlainOpenHook() { common::set_plain_open_hook({}); }
};

// What is put in a file's place between the look at it and its open is
// what the open decides by: a named pipe is never waited on (for a writer
// when reading, for a reader when appending) and, like a folder, is named
// as what it is, never read as an empty file.
TEST_F(FsTest, WhatIsSwappedInBetweenTheLookAndTheOpenIsNamedAndNeverWaitedOn) {
  const auto at = dir_ / "at";
  const struct {
    const char* label;
    bool append;  // else read
    bool pipe;    // else a folder
    std::string said;
  } cases[] = {
      {"a named pipe, read", false, true, " is a named pipe, not a file"},
      {"a named pipe, appended to", true, true, " is a named pipe, not a file"},
      {"a folder, read", false, false, " is a folder, not a file"},
      {"a folder, appended to", true, false, " is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove_all(at, ec);
    ASSERT_TRUE(common::write_atomic(at, "text").has_value());
    PlainOpenHook swap([&](const fs::path& p) {
      fs::remove(p);
      if (c.pipe)
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      else
        fs::create_directory(p);
    });
    const auto call = [&]() -> std::expected<std::string, common::ReadError> {
      if (!c.append) return common::read_plain_file(at);
      const auto fd = common::open_plain_file(at, O_WRONLY | O_APPEND | O_CREAT);
      if (!fd) return std::unexpected(fd.error());
      ::close(*fd);
      return std::string("opened");
    };
    auto done = std::async(std::launch::async, call);
    // A guard only: an open held at the pipe is let go by opening its other
    // end, and fails the test instead of hanging it.
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      const int other = ::open(at.c_str(), (c.append ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
      done.wait();
      if (other >= 0) ::close(other);
      ADD_FAILURE() << "the open waited at the pipe";
    }
    const auto result = done.get();
    ASSERT_FALSE(result) << "taken as a file: \"" << *result << "\"";
    EXPECT_EQ(result.error().message, at.string() + c.said);
    EXPECT_EQ(result.error().code, 0);
  }
}

// A file bigger than the bound given is no file of its kind, refused unread
// with its size; one of the bound's size is read.
TEST_F(FsTest, AFileBiggerThanItsBoundIsRefusedUnread) {
  const auto at = dir_ / "mark";
  const common::SizeBound bound{.bytes = 1024, .what = "a mark"};
  ASSERT_TRUE(common::write_atomic(at, std::string(1024, 'm')).has_value());
  const auto whole = common::read_plain_file(at, bound);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), 1024u);
  for (const std::uintmax_t size : {std::uintmax_t{1025}, std::uintmax_t{1} << 40}) {
    SCOPED_TRACE(size);
    fs::resize_file(at, size);  // the rest all holes
    const auto read = common::read_plain_file(at, bound);
    ASSERT_FALSE(read) << "read " << read->size() << " bytes";
    EXPECT_EQ(read.error().code, EFBIG);
    EXPECT_EQ(read.error().message, at.string() + " is " + std::to_string(size) +
                                        " bytes, far more than a mark ever holds (at most 1024), so it is not read");
  }
}

struct PlainReadHook {
  explicit PlainReadHook(std::function<void(const fs::path&)> hook) { common::set_plain_read_hook(std::move(hook)); }
  ~PlainReadHook() { common::set_plain_read_hook({}); }
};

// A file of the bound's size at the look that grows before the read is
// refused as too big, with the size it grew to: never read up to the bound
// and taken as whole, nor read whole.
TEST_F(FsTest, AFileGrownPastItsBoundAfterTheLookIsRefused) {
  const auto at = dir_ / "mark";
  const common::SizeBound bound{.bytes = 1024, .what = "a mark"};
  for (const std::uintmax_t grown : {std::uintmax_t{1025}, std::uintmax_t{1} << 30}) {
    SCOPED_TRACE(grown);
    ASSERT_TRUE(common::write_atomic(at, std::string(1024, 'm')).has_value());
    int calls = 0;
    PlainReadHook grow([&](const fs::path& p) {
      ++calls;
      fs::resize_file(p, grown);  // the rest all holes
    });
    const auto read = common::read_plain_file(at, bound);
    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(read) << "read " << read->size() << " bytes";
    EXPECT_EQ(read.error().code, EFBIG);
    EXPECT_EQ(read.error().message, at.string() + " is " + std::to_string(grown) +
                                        " bytes, far more than a mark ever holds (at most 1024), so it is not read");
  }
}

// A read that runs out of memory part way (an allocation of it throws, as
// on a machine without the room) is refused in words naming the file and
// its size, and the file is closed: the failure never leaves the read as an
// exception, with or without a bound.
TEST_F(FsTest, AReadThatRunsOutOfMemoryIsRefusedNamingTheFileAndItsSize) {
  const auto at = dir_ / "export";
  ASSERT_TRUE(common::write_atomic(at, std::string(4096, 'x')).has_value());
  const auto open_files = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_files();
  PlainReadHook out_of_memory([](const fs::path&) { throw std::bad_alloc(); });
  const struct {
    const char* label;
    std::function<std::expected<std::string, common::ReadError>()> read;
  } cases[] = {
      {"read_plain_file", [&] { return common::read_plain_file(at); }},
      {"read_plain_file, bounded",
       [&] { return common::read_plain_file(at, common::SizeBound{.bytes = 1 << 20, .what = "an export"}); }},
      {"read_file", [&] { return common::read_file(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::expected<std::string, common::ReadError>> read;
    try {
      read = c.read();
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "the allocation failure left the read";
      continue;
    }
    ASSERT_FALSE(*read) << "read " << (*read)->size() << " bytes";
    EXPECT_EQ(read->error().code, ENOMEM);
    EXPECT_EQ(read->error().message,
              at.string() + " is 4096 bytes, more than this process can hold in memory, so it is not read");
  }
  EXPECT_EQ(open_files(), before) << "a file left open";
}

}  // namespace
