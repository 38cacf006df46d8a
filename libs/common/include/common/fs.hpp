#pragma once
// Files that must not tear: written beside the target as "<name>.tmp", flushed,
// then renamed over it.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/staged_name.hpp"

namespace common {

// A path as lines and replies show it: its bytes, each sequence that is not
// UTF-8 as U+FFFD (a file name need not be text, a line must be), a line
// break or another control character, or a character a terminal takes for
// a line break or that turns the text around, as its escape (one_line: a
// line stays one).
std::string shown(const std::filesystem::path& path);

struct WriteOptions {
  bool secret = false;  // create with mode 0600 (keys, tokens, credentials)
};

// Writes `bytes` to `target` atomically; the error is the system's text.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              WriteOptions options = {});

// Why write_new failed: the system's text, and whether the file is in
// place all the same, whole (only its folder could not be flushed after).
struct NewFileError {
  std::string text;
  bool placed = false;
};

// `bytes` put at `target` only where nothing is there yet: written whole and
// flushed before it takes the name, so that no reader meets it half written,
// and of two writers at once exactly one puts its own. False where the name
// was taken (the file there is left as it is). Where the system makes no
// file without a name, it is written under a staged name of its own
// (is_staged_new) and linked into place; a writer cut short there leaves
// the staged file, which whoever looks after the folder may remove at any
// time: a writer whose staged file goes writes it again.
std::expected<bool, NewFileError> write_new(const std::filesystem::path& target, std::string_view bytes,
                                            WriteOptions options = {});

// Test seam: how write_new puts its file. `unnamed` (the default): a file
// without a name where the system makes one; `staged_link` and
// `staged_rename`: as on a file system without such files, the staged file
// linked into place, or renamed there without replacing (a file system
// without links). `after_staged`, where set, is called with the staged
// path once it is written, before it takes the name. `folder_flush_error`,
// where not 0, is the errno the flush of the folder fails with once the
// file has taken its name: of every file, or of those named `flush_fails_for`
// where that is given.
enum class NewFileWay { unnamed, staged_link, staged_rename };
void set_write_new_way(NewFileWay way, std::function<void(const std::filesystem::path& staged)> after_staged = {},
                       int folder_flush_error = 0, std::string flush_fails_for = {});

// The same written in parts, for a file too large to hold whole: the parts
// go to "<target>.tmp", and commit() flushes it and renames it over the
// target. Dropped uncommitted (or after a failure), the ".tmp" is removed
// and the target is left as it was. Errors are the system's text.
class AtomicFile {
 public:
  static std::expected<AtomicFile, std::string> create(const std::filesystem::path& target, WriteOptions options = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  std::expected<void, std::string> append(std::string_view bytes);
  std::expected<void, std::string> commit();
  // Where the parts go until commit(), so that what will be put in place can
  // be read and checked first.
  const std::filesystem::path& staged_path() const { return tmp_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path tmp, int fd);
  void discard();
  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;
};

// How big a file of a kind ever is: one bigger is no such file, and is not
// read. `what` names the kind in the refusal ("a mark").
struct SizeBound {
  std::uint64_t bytes = 0;
  std::string_view what;
};

// Reads the whole file; the error carries the system's text and its errno value.
struct ReadError {
  int code = 0;  // errno; ENOENT when the file does not exist
  std::string message;
};
// With a bound, as read_plain_file refuses a file bigger than it (EFBIG).
// A file this process cannot hold in memory is not read (ENOMEM), as in
// read_plain_file; no allocation failure leaves it as an exception.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                std::optional<SizeBound> bound = std::nullopt);

// A file of ours, opened with `flags` (O_RDONLY; O_WRONLY | O_APPEND |
// O_CREAT, `mode` for one made) without waiting: the open of a named pipe
// waits for a writer (or a reader). Only a file or a link to one; anything
// else is refused without being waited on, the error's text in
// no_store_file's words ("<path> is a named pipe, not a file", "<path> is a
// link to <target>: <why>"), its code then 0; otherwise "<path>: <why>", with
// the errno of the look or the open the system refused. ENOENT only when
// nothing is there: a link to nothing is an error of its own. The descriptor
// is the caller's to close.
std::expected<int, ReadError> open_plain_file(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// Test seam: called in open_plain_file between its look at what is there and
// its open, with the path. None set: nothing happens.
void set_plain_open_hook(std::function<void(const std::filesystem::path& path)> hook);

// Reads the whole file as read_file does, but only what open_plain_file
// opens, its errors in its words. With a bound, a file bigger than it is
// refused unread, code EFBIG: "<path> is <n> bytes, far more than <what> ever
// holds (at most <bytes>), so it is not read". One that grows past it after
// the look is read to one byte past it at most, and refused the same. One
// that this process cannot hold in memory is refused, code ENOMEM, in its
// own words: "<path> is <n> bytes, more than this process can hold in
// memory, so it is not read" (one that shows no size, as the system's own
// files do: "<path> gave more than this process can hold in memory (it ran
// out after <n> bytes), so it is not read"). `open_flags` go with O_RDONLY to
// the open (O_NOFOLLOW: a link put in the file's place is not followed).
std::expected<std::string, ReadError> read_plain_file(const std::filesystem::path& path,
                                                      std::optional<SizeBound> bound = std::nullopt,
                                                      int open_flags = 0);

// Test seam: called in read_plain_file and read_file between the look at
// the file's size and its read, with the path. None set: nothing happens.
void set_plain_read_hook(std::function<void(const std::filesystem::path& path)> hook);

// Test seam: while `file` exists, says `line` once on standard error and waits
// for the file to go, or for its text to make `holds` false.
void hold_while_exists(const std::filesystem::path& file, std::string_view line,
                       const std::function<bool(const std::string& text)>& holds = {});
// The most of such a file read: a number or a name.
inline constexpr SizeBound hold_file_bound{.bytes = 64 << 10, .what = "a hold file"};

// Why what is at `path` is no store file, naming it and what is there:
// "<path> is a folder, not a store file" (a named pipe, a socket, a
// device), "<path> is a link to <target>: <why>", "<path> is a link to
// <target>, which is a folder, not a store file"; a look that failed is
// "<path>: <why>". Nothing for a file, a link to one, or nothing there.
// Nothing is opened: the open of a named pipe waits for a writer.
std::optional<std::string> no_store_file(const std::filesystem::path& path);

// The same for a file of ours that is no store, in open_plain_file's words:
// "<path> is a named pipe, not a file", "<path> is a link to <target>: <why>".
std::optional<std::string> no_plain_file(const std::filesystem::path& path);

// What no_store_file or no_plain_file finds (`noun` "a store file" or "a
// file"), with the errno of a look at the path itself that the system
// refused (0 otherwise: what is there, or a link that cannot be followed).
struct NoFile {
  std::string text;
  int code = 0;
};
std::optional<NoFile> no_file_at(const std::filesystem::path& path, std::string_view noun);

// The suffixes of a store's logs, as the storage library names them.
inline constexpr std::string_view store_log_suffixes[] = {"-wal", "-shm", "-journal"};

// Where the storage library keeps the logs ("-wal", "-shm", "-journal") of
// the store at `path`: beside it, or beside the file a link in its place
// names. The error names a link that cannot be followed.
std::expected<std::vector<std::filesystem::path>, std::string> store_log_places(const std::filesystem::path& path);

// Why the store at `path` cannot be taken whole: the first of it and its
// logs, where the storage library keeps them (beside the file a link names),
// that is anything but a file or a link to one (no_store_file).
std::optional<std::string> store_not_whole(const std::filesystem::path& path);
// The same, with the errno of a look the system refused (no_file_at).
std::optional<NoFile> store_not_whole_at(const std::filesystem::path& path);

// Whether the files at `a` and `b` (links followed) hold the same bytes,
// each read to its end; the error names the one that could not be read.
std::expected<bool, std::string> same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// A log of the store at `path`, where the storage library keeps them, that
// is a link: the library opens no log that is a link, so such a store can
// be neither read nor served. "<log> is a link to <target>, and SQLite opens
// no log that is a link (nor does the server): put the file it names in its
// place, then <again>"; the error of store_log_places as it is.
std::optional<std::string> linked_store_log(const std::filesystem::path& path, std::string_view again);

// Why the library cannot open the store at `path` as it is, before anything
// opens it: store_not_whole, then linked_store_log.
std::optional<std::string> store_not_openable(const std::filesystem::path& path, std::string_view again);

// The store at `path`, or a log of it that is there, that this process may
// not both read and write, as a writer of it (the server) must: "<path>:
// Permission denied, and the server reads and writes each store and its
// logs: let it do both, then <again>". Nothing is opened or made. Not part
// of store_not_openable: a job that only reads (an export, a backup) reads
// a store it may not write.
std::optional<std::string> store_not_writable(const std::filesystem::path& path, std::string_view again);

// The folder the storage library makes the logs of the store at `path` in
// (store_log_places), when this process may not make files there, as a
// writer of the store must: "<folder>: Permission denied, and the server
// makes each store's logs in the folder that holds it: let it write there,
// then <again>". Nothing is opened or made; a link that cannot be followed
// says nothing here (store_not_openable names it).
std::optional<std::string> store_folder_not_writable(const std::filesystem::path& path, std::string_view again);

// The same for a job that only reads the store (a backup): the library reads
// a store in write-ahead mode only with its log and its shared-memory file
// ("-wal", "-shm") there, and makes them where they are not, so such a store
// missing one in a folder this process may not make files in is named in
// the same words. A store in the older mode, or with both there, reads
// without making any.
std::optional<std::string> store_logs_not_makeable(const std::filesystem::path& path, std::string_view again);

// The mode of what is at `path`, a link taken as a link; none when nothing
// is there (ENOENT, ENOTDIR). A look the system refuses is an error naming
// the path ("<path>: <why>"), never nothing there.
std::expected<std::optional<unsigned>, std::string> mode_at(const std::filesystem::path& path);
// Whether anything is at `path` (mode_at).
std::expected<bool, std::string> is_there(const std::filesystem::path& path);

// What is at `path`, in words: "a file", "a folder", "a named pipe", "a
// socket", "a device", "a link to <target>"; nothing when nothing is there.
// Nothing is opened.
std::optional<std::string> what_is_at(const std::filesystem::path& path);

// The clock the system stamps file times from (coarser than the real-time
// clock on some kernels), in nanoseconds since the epoch: the start of its
// current tick.
std::int64_t file_clock_now();

// Waits, a few ticks at most, until that clock is past `t`: from then on a
// change to a file stamps it later than `t`, so a record of times no later
// than `t` sees every later change.
void wait_for_file_clock_past(std::int64_t t);

// A file time in nanoseconds since the epoch.
inline std::int64_t file_time_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// `look()` (an expected) taken once the file clock has passed every change
// time in what it saw (`newest_change` of it): a rewrite within the tick of
// a file's last change would keep that change time, and pass for the file
// seen. Files still being changed after a few looks are seen as they are:
// a change in a later tick still shows.
template <class Look, class Newest>
auto look_when_settled(const Look& look, const Newest& newest_change) -> decltype(look()) {
  for (int turn = 0;; ++turn) {
    const std::int64_t started = file_clock_now();
    auto seen = look();
    if (!seen) return seen;
    const std::int64_t newest = newest_change(*seen);
    if (newest < started || turn == 4) return seen;
    wait_for_file_clock_past(newest);
  }
}

}  // namespace common
