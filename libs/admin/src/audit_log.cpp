#include "admin/audit_log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "admin/data_folder.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace admin {

namespace {

// Writes the whole line with one append; on a short or failed write the file
// is cut back to where it was, so a lost line never glues itself to the next.
// Anything but a file in its place (a named pipe, which would hold the
// request until something read it) is named and written nothing.
std::optional<std::string> append_line(const std::filesystem::path& path, const std::string& line) {
  const auto opened = common::open_plain_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return opened.error().message;
  const int fd = *opened;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  std::size_t done = 0;
  std::optional<std::string> failure;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
      break;
    }
    if (n == 0) {
      failure = "short write";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (failure && done > 0 && sized) (void)::ftruncate(fd, st.st_size);
  if (::close(fd) != 0 && !failure) failure = std::strerror(errno);
  return failure;
}

}  // namespace

AuditLog::AuditLog(std::filesystem::path path) : path_(std::move(path)) {}

// Every copy of the folder must find it a file.
static_assert(is_server_file(AuditLog::file_name));

AuditLog AuditLog::in_data_dir(const std::filesystem::path& data_dir) { return AuditLog(data_dir / file_name); }

std::filesystem::path AuditLog::rotated_path() const {
  auto p = path_;
  p.replace_extension("jsonl.1");
  return p;
}

void AuditLog::append(std::string_view action, nlohmann::json detail) noexcept {
  if (path_.empty()) return;
  try {
    std::string line;
    {
      nlohmann::json entry = nlohmann::json::object();
      entry["action"] = std::string(action);
      entry["atMs"] = common::now_unix_ms();
      entry["detail"] = std::move(detail);
      line = wire::to_text(entry);
      line += '\n';
    }
    std::lock_guard lock(mu_);
    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > rotate_bytes) {
      // A failed rotation only lets the file grow; the line is still written.
      (void)::rename(path_.c_str(), rotated_path().c_str());
    }
    const auto failure = append_line(path_, line);
    if (!failure) {
      failing_ = false;
    } else if (!failing_) {
      failing_ = true;
      std::fprintf(stderr, "[admin] audit log append failed: %s\n", common::lossy_utf8(*failure).c_str());
    }
  } catch (...) {
    // Out of memory while building the line: the line is lost, the caller is not.
  }
}

std::vector<nlohmann::json> AuditLog::read_recent(std::size_t limit) const {
  std::vector<nlohmann::json> out;
  if (limit == 0 || path_.empty()) return out;
  const auto opened = common::open_plain_file(path_, O_RDONLY);
  if (!opened) return out;
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  // Read backwards in blocks until the tail holds `limit` whole lines (one
  // more line break than that) or the start of the file is reached.
  constexpr off_t block = 64 * 1024;
  const off_t size = st.st_size;
  off_t start = size;
  std::string tail;
  bool failed = false;
  auto enough = [&] {
    // A final line break ends the last line; it does not start another.
    std::size_t breaks = static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n'));
    if (!tail.empty() && tail.back() == '\n') --breaks;
    return breaks >= limit;
  };
  while (start > 0 && !enough()) {
    const off_t from = std::max<off_t>(0, start - block);
    std::string chunk(static_cast<std::size_t>(start - from), '\0');
    std::size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != chunk.size()) {
      failed = true;
      break;
    }
    tail.insert(0, chunk);
    start = from;
  }
  ::close(fd);
  if (failed) return out;

  // Split into lines; when the read began inside the file, its first fragment is
  // the end of an older line and is dropped.
  std::string_view rest(tail);
  if (start > 0) rest.remove_prefix(rest.find('\n') + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::vector<std::string_view> lines;
  if (!tail.empty()) {
    for (;;) {
      const auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }

  // The file must be text: a tail that is not UTF-8 gives nothing.
  for (auto line : lines)
    if (!common::is_valid_utf8(line)) return out;

  std::size_t taken = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && taken < limit; ++it, ++taken) {
    auto parsed = wire::parse_json(*it);
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

std::size_t audit_read_count(std::optional<std::uint64_t> limit) {
  if (!limit) return 100;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 1000));
}

}  // namespace admin
