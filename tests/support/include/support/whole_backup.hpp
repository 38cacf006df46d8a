#pragma once
// Data folders and backups that a test makes by hand, as the server and its
// backups make them: real stores, and a backup that lists what it holds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "admin/data_folder.hpp"
#include "admin/restore.hpp"
#include "admin/whole_backup.hpp"
#include "identity/server_key.hpp"
#include "migrate/migrate.hpp"
#include "support/temp_dir.hpp"

namespace support {

// An empty store of the server's at `path`, named as one (its migrations run).
inline void make_store(const std::filesystem::path& path) {
  const admin::StoreKind* kind = admin::store_kind_named(path.filename().string());
  ASSERT_NE(kind, nullptr) << path << " is no store of the server's";
  std::filesystem::create_directories(path.parent_path());
  const auto made = migrate::run(path, kind->migrations());
  ASSERT_TRUE(made) << made.error().text();
  // The runner's copy from before its steps: none was of any data.
  std::filesystem::remove(path.string() + ".bak");
}

// What the server makes in a data folder at its first start: its identity
// key and each store it makes then.
inline void make_server_files(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  const auto key = identity::ServerIdentityKey::load_or_create(data / admin::server_files[0]);
  ASSERT_TRUE(key) << key.error();
  for (const admin::StoreKind& kind : admin::store_kinds())
    if (kind.made_at_start) make_store(data / kind.name);
}

// What make_server_files makes, put in `data` as copies of one set made
// once in this test program: a fixture made for every round of a loop runs
// no store's migrations again. Files of those names already in `data` are
// an error, never overwritten.
// The test program's own process, taken as it starts: a child it forks
// ends without removing what it made to keep.
inline const pid_t test_program_pid = ::getpid();

inline void put_server_files(const std::filesystem::path& data) {
  namespace fs = std::filesystem;
  static std::mutex mu;
  const std::lock_guard lock(mu);
  static bool made = false;
  if (!made && ::getpid() != test_program_pid) {
    // Made for this once, in a forked child, and removed as it returns.
    const TempDir here("qv-server-files");
    make_server_files(here / "data");
    if (::testing::Test::HasFatalFailure()) return;
    fs::create_directories(data);
    fs::copy(here / "data", data, fs::copy_options::recursive);
    return;
  }
  static const TempDir made_once("qv-server-files");
  const fs::path from = made_once / "data";
  if (!made) {
    fs::remove_all(from);
    make_server_files(from);
    if (::testing::Test::HasFatalFailure()) return;
    made = true;
  }
  fs::create_directories(data);
  fs::copy(from, data, fs::copy_options::recursive);
}

// The bytes of the files put_server_files puts in a folder, as a backup's
// size counts them.
inline std::uintmax_t server_files_bytes() {
  namespace fs = std::filesystem;
  const TempDir dir("qv-server-files-size");
  put_server_files(dir / "data");
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "data"))
    if (e.is_regular_file()) bytes += e.file_size();
  return bytes;
}

// Identity keys the server's start refuses, made from the bytes of one it
// takes (`key`, a document of 83 or 85 bytes whose last bytes are its public
// key): other bytes, none, cut short, a bit changed, a key of another
// algorithm (X25519), and one past the 1 MiB a key file is read to.
struct RefusedKey {
  const char* label;
  std::string bytes;
};
inline std::vector<RefusedKey> keys_the_server_refuses(const std::string& key) {
  std::string flipped = key;
  if (!flipped.empty()) flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
  std::string other_algorithm = key;
  // The Ed25519 object identifier 1.3.101.112, made X25519's 1.3.101.110.
  if (const auto oid = other_algorithm.find("\x06\x03\x2b\x65\x70"); oid != std::string::npos)
    other_algorithm[oid + 4] = '\x6e';
  EXPECT_NE(other_algorithm, key) << "no Ed25519 identifier in the key";
  return {
      {"other bytes", "not a key"},
      {"empty", ""},
      {"cut short", key.substr(0, key.size() - 1)},
      {"a bit changed", flipped},
      {"a key of another algorithm", other_algorithm},
      {"over 1 MiB", key + std::string((1u << 20) + 1 - key.size(), '\0')},
  };
}

// A folder made by hand under a backup's name, or a backup changed by hand,
// listed as whole: its manifest written anew as a backup writes it.
inline void list_as_whole(const std::filesystem::path& folder) {
  std::filesystem::remove(folder / admin::backup_manifest_file);
  const auto written = admin::write_manifest(folder, folder.filename().string());
  ASSERT_TRUE(written) << written.error();
}

// What a data folder holds as data, by its path below it: a file by its
// bytes, a link by what it names, a folder as one; what is left alone at its
// top (its backups, lock, mark and id) left out, as no job's data.
inline std::map<std::string, std::string> data_held(const std::filesystem::path& data) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), data);
    if (rel == rel.filename() && admin::left_alone_at_top(rel.native())) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out[rel.string()] = "<link to " + fs::read_symlink(it->path()).string() + ">";
    } else if (fs::is_directory(status)) {
      out[rel.string()] = "<folder>";
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel.string()] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      out[rel.string()] = "<no file>";
    }
  }
  return out;
}

}  // namespace support
