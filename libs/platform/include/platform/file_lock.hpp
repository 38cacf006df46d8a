#pragma once
// An exclusive lock on a file or a folder, held by an open file: one holder
// per file among all processes, released when the holder drops it or ends.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept : fd_(other.fd_), named_(other.named_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  friend struct FileLockAccess;
  explicit FileLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
  bool named_ = false;  // the file names this process: emptied on release
};

// Who holds a lock: the process the system's list of locks names, and what
// it does there as its file's line says, when that line names it.
struct LockHolder {
  std::int64_t pid = 0;  // 0: the system names no process
  std::string kind;      // what the holder does there, in its own word ("server", ...)
  std::string token;     // one holding's own: the same pid and kind later is another holding
  // Whether the file's line names this holder: a line naming any other
  // process was left by one that has gone (kind and token are then empty,
  // as they are for a line of its id alone).
  bool named = false;
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

struct LockError {
  enum class Kind : std::uint8_t { open, held };
  Kind kind = Kind::open;
  std::string text;  // the system's text
  // Held: the holder's process id, when the system names one.
  std::optional<std::int64_t> holder;
  // Held: what the holder does, when its file's line names it and says.
  std::string holder_kind;
  // Held: whether its file's line names the holder (by its id alone, as
  // older holders write it, when holder_kind is empty).
  bool holder_named = false;
};

// Opens (creating it with mode 0600, never truncating) and locks the file
// without waiting; "held" when another open file holds the lock. A holding
// that is being let go (its process, as its own record says, holds nothing
// of the file: a look into its open files holds the one it reads for that
// instant) is waited for, two seconds at most, so that no look refuses
// anyone; so is one that no look can see (of another account, passed over
// in the system's list as others' locks come and go).
std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path);

// What a stop by SIGTERM or SIGINT does to the line of a lock that names its
// holder: nothing, or it empties it, so that a line is then left only by a
// kill.
enum class OnStop : std::uint8_t { keep_line, empty_line };

// lock_file, then the file names this holding: "<pid> <kind> <token>" and a
// line break (`kind` a word of letters and "-"; the token sixteen hex digits
// of the system's random source). A refusal names the holder as lock_holder
// does. The file is emptied before the name goes in and again when the lock
// is let go, so a reader sees the current holder or none, never one that
// let go (but for one that was killed: see lock_holder).
//
// With OnStop::empty_line, SIGTERM and SIGINT still end the process at once
// (the first process of a pid namespace too, by an exit of 128 and the
// signal's number), once its file is emptied and its scratch folders
// removed; a signal that this process ignores stays ignored. The handler is
// in place before the line is written, so no stop falls between the two. One lock of a process: a later
// such lock takes the place of an earlier one.
std::expected<FileLock, LockError> lock_file_naming_holder(const std::filesystem::path& path, std::string_view kind,
                                                           OnStop on_stop = OnStop::keep_line);

// Who holds the lock of `path`, looked at without taking it, so that no one
// taking it meanwhile is refused: none when it is free (or the file is
// missing). Whether it is held, and by which process, is what the system's
// list of locks says; the file's line counts only when it names that
// process, so a line that a killed holder left is never taken for the
// holder, and a process it names that holds nothing (or is a zombie) holds
// nothing. Only flock's kind of lock is this lock: a record lock on the
// same file (fcntl, lockf, an open file description's) holds nothing of it.
// Where there is no such list to read the lock is tried and let go at once,
// and the holder is the process whose own record of its locks names it, or
// is not known (a pid of 0); the file's line alone names no one. The error
// is the system's text.
std::expected<std::optional<LockHolder>, std::string> lock_holder(const std::filesystem::path& path);

// From now on SIGTERM and SIGINT end the process at once, its scratch
// folders removed (platform/scratch_folder.hpp), the first process of a pid
// namespace too (by an exit of 128 and the signal's number, as the handler
// of a lock taken with OnStop::empty_line does, which takes them over), but
// for a signal this process ignores, which stays ignored. For the very
// start of a program: the system drops a signal of the default action sent
// to the first process of a pid namespace.
void end_on_stop_signals();

// Empties the file of the lock taken with OnStop::empty_line now, for a
// process about to end without unwinding.
void empty_name_now();

// Test seam: called with the text of each read of the system's list of
// locks (a page at most at a time), as it is read, so that a test can let
// locks go between two reads as other processes may. None: nothing happens.
using LockListHook = void (*)(std::string_view read);
void set_lock_list_hook(LockListHook hook);
// Test seam: the system's list of locks is read from `path` (a string that
// outlives its use) instead; none: from the system's own.
void set_lock_list_path(const char* path);
// Test seam: where there is no list of locks to read, the look's try of
// the lock fails with `err` (an errno value), as the system's may for want
// of room for locks (ENOLCK); 0: the try is the system's.
void set_lock_try_error(int err);
// Test seam: called at each step of lock_file_naming_holder's take once the
// lock is won ("locked", "handled", "emptied", "written", "taken"), so that
// a test can stop the process at each.
using LockTakeHook = void (*)(std::string_view step);
void set_lock_take_hook(LockTakeHook hook);

// An exclusive lock on the folder itself (nothing is created in it), taken
// at once or, with `wait`, once the holder lets go; without it, "held" when
// another open of the folder holds it. A link in the folder's place is not
// followed (an open error). A `shared` lock is held beside other shared ones
// and refuses, or waits for, an exclusive one only.
std::expected<FileLock, LockError> lock_folder(const std::filesystem::path& path, bool wait, bool shared = false);

}  // namespace platform
