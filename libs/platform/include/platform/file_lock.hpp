#pragma once
// An exclusive lock on a file or a folder, held by an open file: one holder
// per file among all processes, released when the holder drops it or ends.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

struct LockError {
  enum class Kind : std::uint8_t { open, held };
  Kind kind = Kind::open;
  std::string text;  // the system's text
  // Held: the holder's process id, when the file names one.
  std::optional<std::int64_t> holder;
};

// Opens (creating it with mode 0600, never truncating) and locks the file
// without waiting; "held" when another open file holds the lock.
std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path);

// lock_file, then the file holds this process's id as decimal text and a line
// break; a refusal reads the holder's id from it. The file is emptied before
// the id goes in and again when the lock is let go, so a reader sees the
// current holder's id or none, never that of a holder that let go.
std::expected<FileLock, LockError> lock_file_naming_holder(const std::filesystem::path& path);

// An exclusive lock on the folder itself (nothing is created in it), taken
// at once or, with `wait`, once the holder lets go; without it, "held" when
// another open of the folder holds it. A link in the folder's place is not
// followed (an open error).
std::expected<FileLock, LockError> lock_folder(const std::filesystem::path& path, bool wait);

}  // namespace platform
