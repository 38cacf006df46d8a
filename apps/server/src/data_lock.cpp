/*
 * Takes the lock on a data folder and, when that fails, builds the complete fatal line for the
 * caller to print, with holder_of wording who has it.
 */
#include "data_lock.hpp"

#include "common/fs.hpp"
#include "platform/file_protection.hpp"

namespace server {

// The older-build hint needs both a named holder and an empty kind; a pid is added whenever one is
// known.
std::string holder_of(std::string_view kind, std::optional<std::int64_t> pid, bool named) {
  std::string text(admin::holder_words(kind));
  if (pid) text += " (pid " + std::to_string(*pid) + ")";
  if (named && kind.empty()) text += ", perhaps a server of an older build";
  return text;
}

std::expected<platform::FileLock, std::string> lock_data_folder(const std::filesystem::path& data,
                                                                std::string_view refused, std::string_view holder) {
  const std::string prefix = "quorvane-server: FATAL: ";
  // The lock file lives inside the folder, so the folder must exist first.
  if (auto made = platform::create_private_dirs(data); !made)
    return std::unexpected(prefix + "could not create the data folder " + common::shown(data) + ": " + made.error());
  const auto path = data / data_lock_file;
  auto lock = platform::lock_file_naming_holder(path, holder, platform::OnStop::empty_line);
  if (lock) return std::move(*lock);
  const auto& e = lock.error();
  // Failing to open the file says nothing about a holder, so it gets its own message.
  if (e.kind == platform::LockError::Kind::open)
    return std::unexpected(prefix + "could not lock the data folder " + common::shown(data) + " (" + common::shown(path) +
                           "): " + e.text);
  return std::unexpected(prefix + "data folder " + common::shown(data) + " is in use by " +
                         holder_of(e.holder_kind, e.holder, e.holder_named) + " \xE2\x80\x94 refusing to " + std::string(refused));
}

}  // namespace server
