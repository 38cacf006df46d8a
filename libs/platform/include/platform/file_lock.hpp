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

// Who holds a lock, as its file names the holder.
struct LockHolder {
  std::int64_t pid = 0;
  std::string kind;   // what the holder does there, in its own word ("server", ...)
  std::string token;  // one holding's own: the same pid and kind later is another holding
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

struct LockError {
  enum class Kind : std::uint8_t { open, held };
  Kind kind = Kind::open;
  std::string text;  // the system's text
  // Held: the holder's process id, when the file names one.
  std::optional<std::int64_t> holder;
  // Held: what the holder does, when the file says (empty otherwise).
  std::string holder_kind;
};

// Opens (creating it with mode 0600, never truncating) and locks the file
// without waiting; "held" when another open file holds the lock.
std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path);

// lock_file, then the file names this holding: "<pid> <kind> <token>" and a
// line break (`kind` a word of letters and "-"; the token sixteen hex digits
// of the system's random source). A refusal reads the holder from it. The
// file is emptied before the name goes in and again when the lock is let go,
// so a reader sees the current holder or none, never one that let go.
std::expected<FileLock, LockError> lock_file_naming_holder(const std::filesystem::path& path, std::string_view kind);

// Whether the lock of `path` is held, looked at in the system's list of
// locks without taking it, so that no one taking it meanwhile is refused
// (only where there is no such list is it tried and let go at once; a
// holder the file names that still runs counts as holding it, as the list,
// read while others' locks come and go, may pass an entry over): none when
// it is free (or the file is missing); else the holder the file names (a
// pid of 0 when it names none). The error is the system's text.
std::expected<std::optional<LockHolder>, std::string> lock_holder(const std::filesystem::path& path);

// An exclusive lock on the folder itself (nothing is created in it), taken
// at once or, with `wait`, once the holder lets go; without it, "held" when
// another open of the folder holds it. A link in the folder's place is not
// followed (an open error). A `shared` lock is held beside other shared ones
// and refuses, or waits for, an exclusive one only.
std::expected<FileLock, LockError> lock_folder(const std::filesystem::path& path, bool wait, bool shared = false);

}  // namespace platform
