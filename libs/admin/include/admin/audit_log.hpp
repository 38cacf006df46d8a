#pragma once
// The admin audit log: an append-only JSON Lines file ("admin-audit.jsonl") of
// administrative changes, rotated once to "<name>.jsonl.1" when it grows past
// the rotation size. Appends never fail the operation that asks for them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace admin {

class AuditLog {
 public:
  // A file that has grown past this many bytes is rotated before the next line.
  static constexpr std::uint64_t rotate_bytes = 1'048'576;
  static constexpr std::string_view file_name = "admin-audit.jsonl";

  // An empty path disables the log: appends are dropped, reads are empty.
  explicit AuditLog(std::filesystem::path path);

  // The log of a data directory: <data_dir>/admin-audit.jsonl.
  static AuditLog in_data_dir(const std::filesystem::path& data_dir);

  // Appends {"action","atMs","detail"} as one line. Never throws, never fails:
  // a line that cannot be written is lost, and the first loss of a run of
  // failures prints one "[admin] audit log append failed: ..." line.
  void append(std::string_view action, nlohmann::json detail) noexcept;

  // Up to `limit` of the newest lines of the current file, newest first.
  // Lines that do not parse (a torn last line, blank lines) are skipped but
  // count towards the limit. Only the tail of the file is read, without the
  // append lock. A missing or unreadable file gives an empty list.
  std::vector<nlohmann::json> read_recent(std::size_t limit) const;

  const std::filesystem::path& path() const { return path_; }
  // The one rotated generation: the path with its extension replaced by "jsonl.1".
  std::filesystem::path rotated_path() const;

 private:
  std::filesystem::path path_;
  std::mutex mu_;          // orders writers; guards failing_
  bool failing_ = false;   // inside a run of failed appends
};

// How many entries GET "/admin/audit" reads: 100 when no limit is given,
// otherwise the limit capped at 1000.
std::size_t audit_read_count(std::optional<std::uint64_t> limit);

}  // namespace admin
