#pragma once
// The file calls of a backup's work folder, made as the system makes them
// and written down in order, with what a flush found on disk: a test sees
// whether anything was copied after the flush, or published before it. Only
// for test programs that link the admin library.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "admin/backup.hpp"
#include "common/fs.hpp"

namespace support {

// Every file under `folder` by its path inside it, with its bytes; a folder
// as "<folder>".
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().lexically_relative(folder).string();
    if (it->is_directory()) {
      out[name] = "<folder>";
    } else {
      auto bytes = common::read_file(it->path());
      out[name] = bytes ? *bytes : "<unreadable>";
    }
  }
  return out;
}

struct TreeCall {
  std::string kind;  // "copy_file", "make_folder", "rename_noreplace", "remove_tree" or "flush"
  std::filesystem::path path;  // the source of a copy or a rename
  std::filesystem::path to;    // the target of a copy or a rename
  std::map<std::string, std::string> flushed;  // for a flush: tree_of(path) as it was flushed
};

class TracedTreeOps : public admin::TreeOps {
 public:
  std::vector<TreeCall> calls;
  bool fail_flush = false;  // a flush that fails, after it is written down
  static constexpr std::string_view flush_failure = "Input/output error";

  std::expected<void, std::string> copy_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to) override {
    calls.push_back({"copy_file", from, to, {}});
    return TreeOps::copy_file(from, to);
  }
  std::expected<bool, std::string> make_folder(const std::filesystem::path& path) override {
    calls.push_back({"make_folder", path, {}, {}});
    return TreeOps::make_folder(path);
  }
  std::expected<bool, std::string> rename_noreplace(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) override {
    calls.push_back({"rename_noreplace", from, to, {}});
    return TreeOps::rename_noreplace(from, to);
  }
  std::expected<void, std::string> remove_tree(const std::filesystem::path& path) override {
    calls.push_back({"remove_tree", path, {}, {}});
    return TreeOps::remove_tree(path);
  }
  std::expected<void, std::string> flush(const std::filesystem::path& path) override {
    calls.push_back({"flush", path, {}, tree_of(path)});
    if (fail_flush) return std::unexpected(std::string(flush_failure));
    return TreeOps::flush(path);
  }

  // The first call of `kind` from `from` on that `match` takes; calls.size() when none.
  std::size_t find(std::string_view kind, const std::function<bool(const TreeCall&)>& match,
                   std::size_t from = 0) const {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].kind == kind && match(calls[i])) return i;
    return calls.size();
  }
};

}  // namespace support
