#include "admin/whole_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "admin/restore.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "identity/server_key.hpp"

namespace admin {

namespace fs = std::filesystem;

namespace {

// The first form names no backup; the second names the one it was made for
// on its second line ("for <name>"), so that a list copied along into
// another folder (by a build that knew no list) is told from its own.
constexpr std::string_view kHeaderUnnamed = "quorvane backup manifest 1\n";
constexpr std::string_view kHeader = "quorvane backup manifest 2\n";
constexpr std::string_view kMadeFor = "for ";
// A manifest lists each file on a line of under 100 bytes and its path:
// one bigger than this lists no backup a data folder makes.
constexpr common::SizeBound kManifestBound{64ull << 20, "a backup's manifest"};

std::string sys_text(int err) { return std::strerror(err); }

// A file as the manifest lists it: its size, its digest, and the digest of
// its first bytes, which a listing reads to tell a file rewritten with as
// many bytes (a store's first page holds its header and schema).
struct Listed {
  std::uint64_t size = 0;
  std::string digest;
  std::string head;
};
constexpr std::size_t kHeadBytes = 4096;
using Listing = std::map<std::string, Listed>;

struct Manifest {
  Listing files;
  std::optional<std::string> made_for;  // none in a list of the first form
};

// A path below the backup on one line: bytes that would end or split the
// line, or read as this escape, written as "%XX".
std::string escaped(std::string_view rel) {
  std::string out;
  for (const char ch : rel) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte <= 0x20 || byte == 0x7f || ch == '%')
      out += fmt::format("%{:02X}", byte);
    else
      out += ch;
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// The size and digests of the file at `from`, read whole; without `whole`,
// only its head is read and digested (the size is then of what was read).
std::expected<Listed, std::string> digest_of(const fs::path& from, bool whole = true) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", common::shown(from), sys_text(errno)));
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
  common::Sha256 sha;
  common::Sha256 head;
  std::uint64_t size = 0;
  std::vector<char> buf(64 * 1024);
  while (err == 0) {
    // Only the head when that is all that is asked: a listing's look.
    std::size_t ask = buf.size();
    if (!whole) {
      if (size >= kHeadBytes) break;
      ask = kHeadBytes - static_cast<std::size_t>(size);
    }
    const ssize_t n = ::read(fd, buf.data(), ask);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    const std::string_view got(buf.data(), static_cast<std::size_t>(n));
    sha.update(got);
    if (size < kHeadBytes) head.update(got.substr(0, std::min<std::uint64_t>(got.size(), kHeadBytes - size)));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("{}: {}", common::shown(from), sys_text(err)));
  return Listed{size, whole ? sha.finish_hex() : std::string(), head.finish_hex()};
}

// Every file of the tree at `root` as its copies take it (what is left
// alone at a data folder's top left out), by its path below the root, with
// where its bytes are.
std::expected<std::map<std::string, fs::path>, std::string> files_of(const fs::path& root, bool* refused = nullptr) {
  std::map<std::string, fs::path> files;
  auto walked = walk_data_tree(
      root, TreeTop::data_folder_data, WalkMode::strict,
      [&](const WalkedEntry& entry) -> std::expected<void, std::string> {
        if (!entry.folder) files.emplace(entry.rel.generic_string(), entry.from);
        return {};
      },
      refused);
  if (!walked) return std::unexpected(walked.error());
  return files;
}

bool is_store_file(const std::string& rel) { return rel.ends_with(".db"); }

std::string store_name_of(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::expected<void, std::string> fold_and_check(const fs::path& file, const fs::path& shown_as,
                                                const std::string& rel, std::string_view where) {
  if (auto folded = fold_log(file); !folded)
    return std::unexpected(fmt::format("{}: its log could not be folded into {}: {}", common::shown(shown_as), where,
                                       folded.error()));
  return check_store_copy(file, shown_as, store_kind_named(store_name_of(rel)));
}

// Each store of the tree at `root` with its log folded in there, then
// checked; what is wrong is said of the file of `shown_root` it stands for.
std::expected<void, std::string> fold_and_check_stores(const fs::path& root, const fs::path& shown_root,
                                                       std::string_view where) {
  const auto files = files_of(root);
  if (!files) return std::unexpected(files.error());
  for (const auto& [rel, from] : *files) {
    if (!is_store_file(rel)) continue;
    if (auto checked = fold_and_check(root / rel, shown_root / rel, rel, where); !checked) return checked;
  }
  return {};
}

std::optional<Manifest> parse_manifest(std::string_view text) {
  Manifest manifest;
  std::size_t body_start = 0;
  if (text.starts_with(kHeaderUnnamed)) {
    body_start = kHeaderUnnamed.size();
  } else if (text.starts_with(kHeader) && text.substr(kHeader.size()).starts_with(kMadeFor)) {
    const std::size_t name_at = kHeader.size() + kMadeFor.size();
    const std::size_t nl = text.find('\n', name_at);
    if (nl == std::string_view::npos) return std::nullopt;
    manifest.made_for = unescaped(text.substr(name_at, nl - name_at));
    if (!manifest.made_for || manifest.made_for->empty()) return std::nullopt;
    body_start = nl + 1;
  } else {
    return std::nullopt;
  }
  const std::size_t end_line = text.rfind("\nend ");
  if (end_line == std::string_view::npos || end_line + 1 < body_start) return std::nullopt;
  const std::string_view signed_part = text.substr(0, end_line + 1);
  std::string_view trailer = text.substr(end_line + 1);
  if (!trailer.ends_with('\n')) return std::nullopt;
  trailer.remove_suffix(1);
  // "end <count> <digest of all before it>"
  const auto sp = trailer.find(' ', 4);
  if (sp == std::string_view::npos) return std::nullopt;
  std::uint64_t count = 0;
  const std::string_view count_text = trailer.substr(4, sp - 4);
  if (const auto [p, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
      ec != std::errc() || p != count_text.data() + count_text.size())
    return std::nullopt;
  if (trailer.substr(sp + 1) != common::sha256_hex(signed_part)) return std::nullopt;
  Listing& listing = manifest.files;
  std::string_view body = signed_part.substr(body_start);
  while (!body.empty()) {
    const auto nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    const auto a = line.find(' ');
    const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    const auto c = b == std::string_view::npos ? b : line.find(' ', b + 1);
    if (c == std::string_view::npos) return std::nullopt;
    Listed entry;
    if (const auto [p, ec] = std::from_chars(line.data(), line.data() + a, entry.size);
        ec != std::errc() || p != line.data() + a)
      return std::nullopt;
    entry.digest = std::string(line.substr(a + 1, b - a - 1));
    entry.head = std::string(line.substr(b + 1, c - b - 1));
    auto rel = unescaped(line.substr(c + 1));
    if (!rel || rel->empty() || entry.digest.size() != 64 || entry.head.size() != 64) return std::nullopt;
    if (!listing.emplace(std::move(*rel), std::move(entry)).second) return std::nullopt;
  }
  if (listing.size() != count) return std::nullopt;
  return manifest;
}

std::string summary(const std::vector<std::string>& problems) {
  std::string text;
  for (std::size_t i = 0; i < problems.size() && i < 3; ++i) text += (i == 0 ? "" : "; ") + problems[i];
  if (problems.size() > 3) text += fmt::format("; and {} more", problems.size() - 3);
  return text;
}

// Whether `rel`, found beside a store of the backup, is what a reader of
// the store leaves there and holds nothing of it: its log's index (rebuilt
// from the log), or an empty log. A log that holds anything would be read
// into the store.
bool holds_nothing(const std::string& rel, const fs::path& from) {
  const std::string name = store_name_of(rel);
  if (!is_store_place(name) || name.ends_with(".db")) return false;
  if (name.ends_with("-shm")) return true;
  struct stat st {};
  return ::stat(from.c_str(), &st) == 0 && st.st_size == 0;
}

// What a judgement of a backup met that says nothing of what it holds: a
// look or a read that the system refused. The backup is then not known to
// be whole, nor known to be damaged.
struct Judging {
  bool refused = false;
  std::string refusal(std::string text) {
    refused = true;
    return text;
  }
};

// The list that `folder` keeps of what it holds; none where it keeps none
// (a backup made before backups had one). One that cannot be read, or is
// cut short or damaged, is an error, never no list.
std::expected<std::optional<Manifest>, std::string> listing_of(const fs::path& folder, Judging& judging) {
  const fs::path manifest = folder / backup_manifest_file;
  const auto there = common::is_there(manifest);
  if (!there) return std::unexpected(judging.refusal(there.error()));
  if (!*there) return std::nullopt;
  const auto text = common::read_plain_file(manifest, kManifestBound, O_NOFOLLOW);
  if (!text) {
    std::string said = fmt::format("its manifest {} cannot be read: {}", common::shown(manifest), text.error().message);
    // A manifest too big, or no file, is no list any backup wrote.
    if (text.error().code != EFBIG && text.error().code != 0) said = judging.refusal(std::move(said));
    return std::unexpected(std::move(said));
  }
  auto listing = parse_manifest(*text);
  if (!listing) return std::unexpected(fmt::format("its manifest {} is cut short or damaged", common::shown(manifest)));
  return std::optional<Manifest>(std::move(*listing));
}

// Whether `manifest`, found in `folder`, is a list another backup was made
// with: one that names a backup names it by its folder's name.
bool made_for_another(const Manifest& manifest, const fs::path& folder) {
  return manifest.made_for && *manifest.made_for != folder.filename().native();
}

// What a whole backup must hold, missing from `listing`: the identity key
// and each store the server makes at every start. A copy of a few stores
// (the command line's backup) is restored store by store, never as a whole
// folder.
std::vector<std::string_view> held_by_whole_backup() {
  std::vector<std::string_view> names{server_files[0]};
  for (const StoreKind& kind : store_kinds())
    if (kind.made_at_start) names.push_back(kind.name);
  return names;
}

std::optional<std::string> lacking(const Listing& listing) {
  std::vector<std::string> missing;
  for (const std::string_view name : held_by_whole_backup())
    if (!listing.contains(std::string(name))) missing.emplace_back(name);
  if (missing.empty()) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < missing.size() && i < 3; ++i) names += (i == 0 ? "" : ", ") + missing[i];
  if (missing.size() > 3) names += fmt::format(" and {} more", missing.size() - 3);
  return fmt::format("it holds no {}, which a whole backup holds", names);
}

// What a file was found to be, by the file as it was then (its path,
// device, inode, size and times, the change time included, which no write
// leaves as it was): a listing asks every few seconds, and a check of a
// store, or of a file against its digest, reads it whole.
struct Verdicts {
  std::mutex mu;
  std::map<std::string, std::optional<std::string>> by_file;
};
Verdicts& verdicts() {
  static Verdicts v;
  return v;
}
// Enough for every file of a few dozen backups of a folder of many members.
constexpr std::size_t kVerdictsKept = 1u << 16;

std::string file_key(const fs::path& path, const struct stat& st) {
  return fmt::format("{}\n{}:{}:{}:{}.{}:{}.{}", path.native(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

std::optional<std::optional<std::string>> kept_verdict(const std::string& key) {
  std::lock_guard lock(verdicts().mu);
  const auto found = verdicts().by_file.find(key);
  if (found == verdicts().by_file.end()) return std::nullopt;
  return found->second;
}

void keep_verdict(const std::string& key, std::optional<std::string> verdict) {
  std::lock_guard lock(verdicts().mu);
  if (verdicts().by_file.size() >= kVerdictsKept) verdicts().by_file.clear();
  verdicts().by_file.insert_or_assign(key, std::move(verdict));
}

std::function<void(const fs::path&)>& whole_read_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// Whether the file at `path` (looked at as `st`) is what `listed` says,
// read as deep as `depth` asks: its head, or all of it. What a read found is
// kept for a check that may take it: a listing (every few seconds) takes a
// head's or a whole read's; pruning (WholeCheck::kept) a whole read's.
std::optional<std::string> file_against(const std::string& rel, const fs::path& path, const struct stat& st,
                                        const Listed& listed, WholeCheck depth, Judging& judging) {
  const bool whole = depth != WholeCheck::listed;
  const std::string identity = listed.digest + "\n" + file_key(path, st);
  const std::string key = "digest " + identity;
  const std::string head_key = "head " + identity;
  if (depth == WholeCheck::kept)
    if (const auto kept = kept_verdict(key)) return *kept;
  if (depth == WholeCheck::listed) {
    // A file read whole is what that read found: one it found changed past
    // its head is no more listed than restored.
    if (const auto kept = kept_verdict(key)) return *kept;
    if (const auto kept = kept_verdict(head_key)) return *kept;
  }
  // One that could not be read is asked again: its disk may answer later.
  if (whole)
    if (const auto& hook = whole_read_hook()) hook(path);
  const auto now = digest_of(path, whole);
  if (!now) return judging.refusal(now.error());
  std::optional<std::string> verdict;
  if (now->head != listed.head || (whole && (now->digest != listed.digest || now->size != listed.size)))
    verdict = fmt::format("{} is not what it was made with", common::shown(rel));
  keep_verdict(whole ? key : head_key, verdict);
  return verdict;
}

std::optional<std::string> against_manifest(const fs::path& folder, const Listing& listing, WholeCheck depth,
                                            Judging& judging) {
  bool refused = false;
  const auto files = files_of(folder, &refused);
  if (!files) return refused ? judging.refusal(files.error()) : files.error();
  std::vector<std::string> problems;
  for (const auto& [rel, listed] : listing) {
    const auto found = files->find(rel);
    if (found == files->end()) {
      problems.push_back(fmt::format("{} is missing", common::shown(rel)));
      continue;
    }
    struct stat st {};
    if (::stat(found->second.c_str(), &st) != 0) {
      // Gone since the walk listed it: missing, as one the walk never met.
      const int err = errno;
      problems.push_back(err == ENOENT || err == ENOTDIR
                             ? fmt::format("{} is missing", common::shown(rel))
                             : judging.refusal(fmt::format("{}: {}", common::shown(found->second), sys_text(err))));
      continue;
    }
    if (static_cast<std::uint64_t>(st.st_size) != listed.size) {
      problems.push_back(fmt::format("{} holds {} bytes, not the {} it was made with", common::shown(rel),
                                     st.st_size, listed.size));
      continue;
    }
    if (auto wrong = file_against(rel, found->second, st, listed, depth, judging))
      problems.push_back(std::move(*wrong));
  }
  for (const auto& [rel, from] : *files)
    if (!listing.contains(rel) && !holds_nothing(rel, from))
      problems.push_back(fmt::format("{} was not in it when it was made", common::shown(rel)));
  if (problems.empty()) return std::nullopt;
  return summary(problems);
}

// The logs beside the store at `path` that hold anything: the library reads
// them into it.
std::vector<fs::path> logs_held(const fs::path& path) {
  std::vector<fs::path> logs;
  for (const std::string_view suffix : {std::string_view("-wal"), std::string_view("-journal")}) {
    fs::path log = path;
    log += suffix;
    struct stat st {};
    // One that cannot be looked at may hold anything: its read then says why.
    if (::lstat(log.c_str(), &st) == 0 ? (st.st_size > 0 || !S_ISREG(st.st_mode)) : errno != ENOENT)
      logs.push_back(std::move(log));
  }
  return logs;
}

// The store at `path` read with its logs, as a restore reads the pair: copied
// into a private folder of its own, the logs folded in there, and checked.
std::expected<void, std::string> check_with_logs(const fs::path& path, const std::vector<fs::path>& logs,
                                                 const StoreKind& kind) {
  std::string pattern = (fs::temp_directory_path() / "qv-store-check-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(fmt::format("a folder to check {} in could not be made: {}", common::shown(path),
                                       sys_text(errno)));
  const fs::path scratch = pattern;
  const fs::path staged = scratch / kind.name;
  std::expected<void, std::string> checked = copy_file_no_follow(path, staged);
  for (const fs::path& log : logs) {
    if (!checked) break;
    if (auto odd = common::no_store_file(log)) checked = std::unexpected(std::move(*odd));
    else checked = copy_file_no_follow(log, staged.string() + log.native().substr(path.native().size()));
  }
  if (checked)
    if (auto folded = fold_log(staged); !folded)
      checked = std::unexpected(fmt::format("{}: its log cannot be read into it: {}", common::shown(path), folded.error()));
  if (checked) checked = check_store_copy(staged, path, &kind);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return checked;
}

// What the store at `path` of a backup without a list of its own is, checked
// as deep as `depth` asks: a listing looks at its header and migration
// record (a store whose log holds anything, at the files alone), every other
// job reads it whole with its logs, as its restore does.
std::optional<std::string> store_verdict(const fs::path& path, const StoreKind& kind, WholeCheck depth,
                                         Judging& judging) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return judging.refusal(fmt::format("{}: {}", common::shown(path), sys_text(errno)));
  const std::vector<fs::path> logs = logs_held(path);
  std::string key = file_key(path, st);
  for (const fs::path& log : logs) {
    struct stat log_st {};
    if (::lstat(log.c_str(), &log_st) == 0) key += "\n" + file_key(log, log_st);
  }
  // A store found sound read whole is sound to a look too.
  if (const auto full = kept_verdict("store full\n" + key); full && (depth == WholeCheck::listed || !*full)) return *full;
  const bool look = depth == WholeCheck::listed;
  const std::string kept_as = std::string(look ? "store look\n" : "store full\n") + key;
  if (const auto kept = kept_verdict(kept_as)) return *kept;
  std::optional<std::string> verdict;
  if (auto odd = common::no_store_file(path)) {
    verdict = std::move(*odd);
  } else if (look && !logs.empty()) {
    for (const fs::path& log : logs)
      if (auto odd_log = common::no_store_file(log); odd_log && !verdict) verdict = std::move(*odd_log);
  } else if (auto checked = logs.empty()
                                ? check_store_copy(path, path, &kind, look ? StoreCheck::look : StoreCheck::full)
                                : check_with_logs(path, logs, kind);
             !checked) {
    verdict = std::move(checked.error());
  }
  // One that could not be read is asked again: its disk may answer later.
  if (verdict && verdict->find("could not be read back") != std::string::npos) return judging.refusal(*verdict);
  keep_verdict(kept_as, verdict);
  return verdict;
}

// Why the identity key at `key` is none the server's start takes: one it
// refuses stops it, and none would be made anew, another server's identity.
std::optional<std::string> key_refused(const fs::path& key, std::string_view shown_as, Judging& judging) {
  const auto loaded = identity::ServerIdentityKey::load(key);
  if (!loaded && loaded.error().unread) return judging.refusal(loaded.error().message);
  if (!loaded) return fmt::format("{} is no key the server starts with: {}", shown_as, loaded.error().message);
  if (!*loaded) return fmt::format("{}: {}", common::shown(key), sys_text(ENOENT));
  return std::nullopt;
}

// A backup made before backups had a manifest: every build made one of a
// folder the server had run on, with its identity key and each store it
// makes at its start.
std::optional<std::string> without_manifest(const fs::path& folder, WholeCheck depth, Judging& judging) {
  const fs::path key = folder / server_files[0];
  const auto key_there = common::is_there(key);
  if (!key_there) return judging.refusal(key_there.error());
  if (!*key_there) return fmt::format("it has no manifest of its own, and no {}", server_files[0]);
  if (auto odd = common::no_plain_file(key)) return odd;
  if (auto refused = key_refused(key, fmt::format("its {}", server_files[0]), judging)) return refused;
  for (const StoreKind& kind : store_kinds()) {
    const fs::path store = folder / kind.name;
    const auto there = common::is_there(store);
    if (!there) return judging.refusal(there.error());
    if (!*there) {
      if (kind.made_at_start) return fmt::format("it has no manifest of its own, and no {}", kind.name);
      continue;
    }
    if (auto bad = store_verdict(store, kind, depth, judging)) return bad;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> copy_not_whole(const fs::path& copy, const fs::path& data_dir,
                                          std::span<const std::string_view> required) {
  std::vector<std::string_view> names = held_by_whole_backup();
  names.insert(names.end(), required.begin(), required.end());
  for (const std::string_view name : names) {
    // A look at the copy that fails is said as itself, never as a file missing.
    const auto there = common::is_there(copy / name);
    if (!there) return there.error();
    if (!*there)
      return fmt::format("{}: it is not in the data folder, so the backup would not be whole",
                         common::shown(data_dir / name));
  }
  // The key is read as the listing reads a backup's: from the copy. What its
  // bytes are is said of the data folder's key, which they are; a read the
  // system refused, of the copy.
  Judging judging;
  const fs::path key = copy / server_files[0];
  const std::string key_shown = common::shown(data_dir / server_files[0]);
  auto refused = key_refused(key, key_shown, judging);
  if (refused && !judging.refused) {
    const std::string copy_shown = common::shown(key);
    for (auto at = refused->find(copy_shown); at != std::string::npos;
         at = refused->find(copy_shown, at + key_shown.size()))
      refused->replace(at, copy_shown.size(), key_shown);
  }
  return refused;
}

std::expected<void, std::string> settle_stores(const fs::path& copy, const fs::path& data_dir) {
  return fold_and_check_stores(copy, data_dir, "the copy");
}

std::expected<void, std::string> write_manifest(const fs::path& folder, std::string_view made_for) {
  const auto files = files_of(folder);
  if (!files) return std::unexpected(files.error());
  std::string text(kHeader);
  text += fmt::format("{}{}\n", kMadeFor, escaped(made_for));
  for (const auto& [rel, from] : *files) {
    const auto listed = digest_of(from);
    if (!listed) return std::unexpected(listed.error());
    text += fmt::format("{} {} {} {}\n", listed->size, listed->digest, listed->head, escaped(rel));
  }
  text += fmt::format("end {} {}\n", files->size(), common::sha256_hex(text));
  const fs::path path = folder / backup_manifest_file;
  const auto failed = [&](int err) {
    return std::unexpected(fmt::format("{} could not be written: {}", common::shown(path), sys_text(err)));
  };
  // The list of a name tried before, which was taken.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failed(err);
  return {};
}

std::expected<std::uint64_t, PublishFailed> publish_backup(const fs::path& work, const fs::path& parent,
                                                           std::uint64_t first,
                                                           const std::function<std::string(std::uint64_t)>& name,
                                                           TreeOps& ops) {
  // A name seen taken is passed over before the copy is listed for it; the
  // rename decides the rest (one taken meanwhile, a look that failed).
  const auto seen_taken = [&](std::uint64_t n) {
    struct stat st {};
    return ::lstat((parent / name(n)).c_str(), &st) == 0;
  };
  for (std::uint64_t n = first;; ++n) {
    if (seen_taken(n)) continue;
    if (auto listed = write_manifest(work, name(n)); !listed)
      return std::unexpected(PublishFailed{PublishFailed::At::listed, std::move(listed.error())});
    if (auto flushed = ops.flush(work); !flushed)
      return std::unexpected(PublishFailed{PublishFailed::At::flushed, std::move(flushed.error())});
    const auto renamed = ops.rename_noreplace(work, parent / name(n));
    // Told by the folder it was to be named in: the name itself was never made.
    if (!renamed)
      return std::unexpected(PublishFailed{
          PublishFailed::At::named, fmt::format("the finished copy could not be given its name in {}: {}",
                                                common::shown(parent), renamed.error())});
    if (*renamed) return n;
  }
}

BackupVerdict judge_backup(const fs::path& folder, WholeCheck depth) {
  Judging judging;
  const auto judged = [&](std::optional<std::string> not_whole, bool own_list = false) {
    const bool refused = not_whole.has_value() && judging.refused;
    return BackupVerdict{std::move(not_whole), refused, own_list};
  };
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return judged(judging.refusal(fmt::format("{}: {}", common::shown(folder), sys_text(errno))));
  if (!S_ISDIR(st.st_mode)) return judged(std::string("it is not a folder"));
  const auto claim = name_claim_at(folder);
  if (!claim) return judged(judging.refusal(claim.error()));
  if (*claim) return judged(std::string("it is a name that a backup took and never filled"));
  const auto manifest = listing_of(folder, judging);
  if (!manifest) return judged(manifest.error());
  // Another backup's list, copied along, says nothing of this one.
  if (!*manifest || made_for_another(**manifest, folder)) return judged(without_manifest(folder, depth, judging));
  // A list of the first form names no backup, so one copied along is not
  // told from this backup's own: whatever does not match it is damage.
  if (auto problems = against_manifest(folder, (*manifest)->files, depth, judging)) return judged(std::move(problems));
  if (auto lacks = lacking((*manifest)->files)) return judged(std::move(lacks));
  if (auto refused = key_refused(folder / server_files[0], fmt::format("its {}", server_files[0]), judging))
    return judged(std::move(refused));
  return judged(std::nullopt, (*manifest)->made_for.has_value());
}

void set_whole_read_hook(std::function<void(const fs::path& file)> hook) { whole_read_hook() = std::move(hook); }

std::optional<std::string> not_whole_backup(const fs::path& folder, WholeCheck depth) {
  return judge_backup(folder, depth).not_whole;
}

BackupVerdict judge_as_listed(const fs::path& folder) {
  Judging judging;
  const auto manifest = listing_of(folder, judging);
  if (!manifest) return {manifest.error(), judging.refused};
  if (!*manifest || made_for_another(**manifest, folder)) return {};
  auto problems = against_manifest(folder, (*manifest)->files, WholeCheck::restored, judging);
  const bool refused = problems.has_value() && judging.refused;
  return {std::move(problems), refused, (*manifest)->made_for.has_value()};
}

namespace {

// Each store of the data folder `data_dir`, just restored from a backup
// without a list of its own: one of the top, without a log on either side,
// holding the bytes of the backup's, which its restore checked whole; every
// other one, its log folded in, checked as a backup's are.
std::expected<void, std::string> restored_unlisted(const fs::path& data_dir, const fs::path& backup) {
  const auto files = files_of(data_dir);
  if (!files) return std::unexpected(files.error());
  for (const auto& [rel, from] : *files) {
    if (!is_store_file(rel)) continue;
    const StoreKind* kind = rel.find('/') == std::string::npos ? store_kind_named(rel) : nullptr;
    if (kind != nullptr && logs_held(data_dir / rel).empty() && logs_held(backup / rel).empty()) {
      const auto same = common::same_bytes(data_dir / rel, backup / rel);
      if (!same) return std::unexpected(same.error());
      if (*same) continue;
    }
    if (auto checked = fold_and_check(data_dir / rel, data_dir / rel, rel, "it"); !checked) return checked;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> restored_stores_open(const fs::path& data_dir, const fs::path& backup) {
  // A backup that lists what it holds had each store checked as it was
  // made: the folder holding each of its files byte for byte holds those.
  Judging judging;
  const auto manifest = listing_of(backup, judging);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest || made_for_another(**manifest, backup)) {
    if (auto opened = restored_unlisted(data_dir, backup); !opened) return opened;
  } else {
    for (const auto& [rel, listed] : (*manifest)->files) {
      const fs::path file = data_dir / rel;
      const auto now = digest_of(file);
      if (!now) return std::unexpected(now.error());
      if (now->digest != listed.digest || now->size != listed.size)
        return std::unexpected(fmt::format("{} is not the backup's {}", common::shown(file), common::shown(rel)));
    }
  }
  // The key put back is the one the server starts with.
  const fs::path key = data_dir / server_files[0];
  if (auto refused = key_refused(key, common::shown(key), judging)) return std::unexpected(std::move(*refused));
  return {};
}

}  // namespace admin
