#pragma once
// A data folder with both stores, a backup of them and a document to
// import, and the commands of the server binary that hold the folder's lock
// (backup, restore, import), each held mid-way by the read seam.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_seam.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// auth.db and messaging.db of a server that has stopped, made once per test
// program: a member and a channel.
inline const fs::path& kept_stores() {
  static const support::TempDir dir("qv-held-stores");
  static const bool made = [] {
    support::TestServer server;
    server.register_member("keeper");
    server.stop();
    const fs::path doc = dir / "kept.json";
    std::ofstream(doc) << R"({"channels":[{"id":"chn_kept","workspaceId":"w","name":"kept",
        "createdAt":"2024-01-01T00:00:00Z"}],"messages":[],"reads":[],"version":1})";
    const auto i = support::run_server_command(server.dir() / "data", {"import", doc.string()});
    EXPECT_EQ(i.code, 0) << i.err;
    // Both stores whole, as a backup holds them.
    const auto b = support::run_server_command(server.dir() / "data", {"backup"});
    EXPECT_EQ(b.code, 0) << b.err;
    const std::string said = "backup written to ";
    EXPECT_TRUE(b.out.starts_with(said)) << b.out;
    const fs::path written = b.out.substr(said.size(), b.out.size() - said.size() - 1);
    for (const char* name : {"auth.db", "messaging.db"}) fs::copy_file(written / name, dir / name);
    return true;
  }();
  (void)made;
  return dir.path();
}

// A data folder with both stores, and beside it a backup of them and a
// workspace document to import.
struct Folder {
  support::TempDir dir{"qv-held"};
  fs::path data = dir / "data";
  fs::path backup = dir / "bk";
  fs::path document = dir / "ws.json";
  fs::path lock = data / "quorvane-server.lock";

  Folder() {
    for (const fs::path& to : {data, backup}) {
      fs::create_directories(to);
      for (const char* name : {"auth.db", "messaging.db"}) fs::copy_file(kept_stores() / name, to / name);
    }
    std::ofstream(document) << R"({"channels":[{"id":"chn_1","workspaceId":"w","name":"imported",
        "createdAt":"2024-01-01T00:00:00Z"}],"messages":[],"reads":[],"version":1})";
  }
};

// A command of the server binary that holds the folder's lock, held
// mid-way by the read seam, and what it prints once it has run to its end.
struct Command {
  const char* name;  // as its line names it
  std::vector<std::string> (*args)(const Folder&);
  const char* read;  // the read it is held at
  const char* done;  // the start of its line once done
};

inline const Command kCommands[] = {
    {"backup", [](const Folder&) { return std::vector<std::string>{"backup"}; }, "backup", "backup written to "},
    {"restore", [](const Folder& f) { return std::vector<std::string>{"restore", f.backup.string()}; },
     "restore flushed", "restored 2 database(s) from "},
    {"import", [](const Folder& f) { return std::vector<std::string>{"import", f.document.string()}; }, "import",
     "imported workspace data from "},
};

inline support::ProcessOptions held_command(const Folder& f, const Command& c, const e2e::ReadSeam& seam) {
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.args = c.args(f);
  for (const auto& [key, value] : seam.env()) o.env[key] = value;
  o.env["QUORVANE_DATA"] = f.data.string();
  return o;
}

}  // namespace e2e
