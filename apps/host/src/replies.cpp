#include "host/replies.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "host/guarded.hpp"
#include "wire/writer.hpp"

namespace host {

DataPaths data_paths(const std::filesystem::path& backups_dir, const std::filesystem::path& config_path,
                     const std::filesystem::path& data_dir) {
  return {common::lossy_utf8(backups_dir.native()), common::lossy_utf8(config_path.native()),
          common::lossy_utf8(data_dir.native())};
}

namespace detail {

Reply finish_reply(std::string text) {
  // Every text a record holds is UTF-8 except a path taken from the system.
  if (!common::is_valid_utf8(text)) return std::unexpected(std::string(invalid_path_text));
  return text;
}

Reply finish_value(const nlohmann::json& value) { return finish_reply(wire::to_text(value)); }

Reply writer_failure() { return std::unexpected(current_fault_text()); }

}  // namespace detail

Reply value_reply(const nlohmann::json& value) {
  try {
    return detail::finish_value(value);
  } catch (...) {
    return detail::writer_failure();
  }
}

Reply null_reply() { return std::string("null"); }

}  // namespace host
