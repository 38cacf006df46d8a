#pragma once
// Keeping the host's secrets to the current user: private folders and files,
// and whether a folder's entries can be replaced.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Creates the folder and its missing parents; the folders created here are
// readable by the current user only. An existing folder is left as it is.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Whether files in `dir` can be created, replaced and deleted by the current
// user; the error is the system's text.
std::expected<void, std::string> can_replace_entries(const std::filesystem::path& dir);

// Files and folders this process creates from now on are the current user's
// alone, whatever mode their creator asks for.
void make_new_files_private();

// Narrows `dir` and everything below it to the current user (group and other
// bits cleared); links are neither followed nor changed. Returns how many
// entries were wider; the error is the system's text for the first entry that
// could not be narrowed.
std::expected<std::size_t, std::string> narrow_to_owner(const std::filesystem::path& dir);

// What a credential's folder or file is narrowed to.
enum class ProtectedKind { Folder, File };

// Keeps a credential's folder and files to this service's account. Every
// failure is a text for the operator; links and special files are never
// followed, changed or accepted.
class FileProtection {
 public:
  virtual ~FileProtection() = default;
  // Narrows the folder or file to this service's account alone.
  virtual std::expected<void, std::string> restrict(const std::filesystem::path& path, ProtectedKind kind) const = 0;
  // Whether the path is exactly as narrowed: owned by this account, open to no one else.
  virtual std::expected<void, std::string> verify(const std::filesystem::path& path) const = 0;
  // Whether an existing file may be narrowed at all; a missing file may.
  virtual std::expected<void, std::string> check_before_narrowing(const std::filesystem::path& path) const = 0;
  // One line on how the path is protected, for a status report; never fails.
  // `account` is the one the path should belong to (a root shell's look at a
  // service user's file); none: this process's.
  virtual std::string describe(const std::filesystem::path& path,
                               std::optional<uid_t> account = std::nullopt) const = 0;
};

// This platform's protection.
const FileProtection& file_protection();

// The steps of storing a credential. Errors are the system's text; none of
// them follows a link at the path itself.
//   create_empty_private: creates the file exclusively, empty, owner-only.
//   overwrite_existing:   truncates an existing file, writes and flushes it.
//   remove_entry:         removes the entry itself (a link, not its target);
//                         a missing entry is fine.
//   sync_folder:          flushes the folder's entries (a rename into it).
std::expected<void, std::string> create_empty_private(const std::filesystem::path& path);
std::expected<void, std::string> overwrite_existing(const std::filesystem::path& path, std::string_view bytes);
std::expected<void, std::string> remove_entry(const std::filesystem::path& path);
std::expected<void, std::string> sync_folder(const std::filesystem::path& dir);

}  // namespace platform
