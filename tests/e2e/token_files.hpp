#pragma once
// What can be at a keyed provider's token file (<data>/secrets/uex.json),
// and the token status the server gives of each: the same through the
// catalogue RPC, the admin plane's GET and the command line. None of them
// fails; what is wrong with a file that gives no token is named in the
// status's protection.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/no_file.hpp"

namespace e2e {

namespace token_files {

namespace fs = std::filesystem;

inline void token_file_at(const fs::path& at, const std::string& text) {
  std::ofstream(at, std::ios::binary) << text;
  fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write);
}

inline const std::string kSoundText =
    R"({"token":"tok_ABCDEFGH1234","client_version":"2.0","set_at":"2026-01-02T03:04:05Z"})";

struct Kind {
  const char* label;
  // Puts it at `at`, where nothing is, in a folder open to its owner;
  // anything it needs beside goes to aside(at), or it changes that folder.
  // Why it could not be made, when it could not.
  std::function<std::optional<std::string>(const fs::path& at)> put;
  bool configured = false;
  std::string clientVersion, setAt, hint;
  // {file}: the token file's path, {aside}: aside(at), {uid}: the account
  // the reader runs as.
  std::string protection;
  // Refused by its mode alone, which root reads through: read by an
  // ordinary user only.
  bool by_mode = false;
  // A device, which only root makes: a case of its own.
  bool device = false;
};

// Beside the token file, never read as one.
inline fs::path aside(const fs::path& at) { return at.parent_path() / "aside"; }

inline std::optional<std::string> nothing(const fs::path&) { return std::nullopt; }

inline std::function<std::optional<std::string>(const fs::path&)> text(std::string t) {
  return [t](const fs::path& at) -> std::optional<std::string> {
    token_file_at(at, t);
    return std::nullopt;
  };
}

inline std::function<std::optional<std::string>(const fs::path&)> no_file(support::NoFile what) {
  return [what](const fs::path& at) { return support::make_no_file(what, at); };
}

inline std::function<std::optional<std::string>(const fs::path&)> link_to(
    std::function<fs::path(const fs::path&)> target) {
  return [target](const fs::path& at) -> std::optional<std::string> {
    fs::create_symlink(target(at), at);
    return std::nullopt;
  };
}

inline const std::string kMode0600 = "posix mode (protected, only this service's account): 0600 owner uid {uid}";
inline const std::string kUnreadable = "posix mode: could not be read; ";
inline const std::string kNeverLinked = ", and a token file is never read through a link";

inline const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"nothing there", nothing, false, "", "", "", ""},
      {"a sound token file", text(kSoundText), true, "2.0", "2026-01-02T03:04:05Z", "1234", kMode0600},
      {"an empty file", text(""), false, "", "", "", kMode0600 + "; {file} is there but holds no token"},
      {"a garbled file", text(R"({"token":"tok_ABCDEFGH1234")"), false, "", "", "",
       kMode0600 + "; {file} is there but holds no token"},
      {"a blank token", text(R"({"token":"   ","client_version":"2.0"})"), false, "", "", "",
       kMode0600 + "; {file} is there but holds no token"},
      {"a sound token file's values as an array", text(R"(["tok_ABCDEFGH1234","2.0","2026-01-02T03:04:05Z"])"),
       false, "", "", "", kMode0600 + "; {file} is there but holds no token"},
      {"a folder", no_file(support::NoFile::folder), false, "", "", "", kUnreadable + "{file} is a folder, not a file"},
      {"a named pipe", no_file(support::NoFile::named_pipe), false, "", "", "",
       kUnreadable + "{file} is a named pipe, not a file"},
      {"a socket", no_file(support::NoFile::socket), false, "", "", "", kUnreadable + "{file} is a socket, not a file"},
      {"a device", no_file(support::NoFile::device), false, "", "", "", kUnreadable + "{file} is a device, not a file",
       false, true},
      {"a link to nothing", link_to(aside), false, "", "", "", kUnreadable + "{file} is a link to {aside}" + kNeverLinked},
      {"a link to the null device", link_to([](const fs::path&) { return fs::path("/dev/null"); }), false, "", "", "",
       kUnreadable + "{file} is a link to /dev/null" + kNeverLinked},
      {"a link to a sound token file",
       [](const fs::path& at) -> std::optional<std::string> {
         token_file_at(aside(at), kSoundText);
         fs::create_symlink(aside(at), at);
         return std::nullopt;
       },
       false, "", "", "", kUnreadable + "{file} is a link to {aside}" + kNeverLinked},
      {"4 GiB",
       [](const fs::path& at) -> std::optional<std::string> {
         token_file_at(at, kSoundText);
         fs::resize_file(at, std::uintmax_t{4} << 30);  // the rest all holes
         return std::nullopt;
       },
       false, "", "", "",
       kMode0600 + "; {file} is 4294967296 bytes, far more than a token file ever holds (at most 65536), so it is not read"},
      {"of no rights",
       [](const fs::path& at) -> std::optional<std::string> {
         token_file_at(at, kSoundText);
         fs::permissions(at, fs::perms::none);
         return std::nullopt;
       },
       false, "", "", "", "posix mode (protected, only this service's account): 0000 owner uid {uid}; {file}: Permission denied",
       true},
      {"a file where its folder is",
       [](const fs::path& at) -> std::optional<std::string> {
         fs::remove(at.parent_path());
         std::ofstream(at.parent_path()) << kSoundText;
         return std::nullopt;
       },
       false, "", "", "", kUnreadable + "{file}: Not a directory"},
      {"a sound token file in a folder not searchable",
       [](const fs::path& at) -> std::optional<std::string> {
         token_file_at(at, kSoundText);
         fs::permissions(at.parent_path(), fs::perms::owner_read | fs::perms::owner_write);
         return std::nullopt;
       },
       false, "", "", "", kUnreadable + "{file}: Permission denied", true},
  };
  return all;
}

// The status the kind gives, for the token file `at` read by account `uid`.
inline nlohmann::json status_of(const Kind& k, const fs::path& at, unsigned uid) {
  const std::string protection = fmt::format(fmt::runtime(k.protection), fmt::arg("file", at.string()),
                                             fmt::arg("aside", aside(at).string()), fmt::arg("uid", uid));
  return {{"providerId", "uex"}, {"configured", k.configured}, {"clientVersion", k.clientVersion},
          {"setAt", k.setAt},    {"hint", k.hint},             {"protection", protection}};
}

// The same as one line of compact JSON, keys in the status's own order.
inline std::string status_text(const Kind& k, const fs::path& at, unsigned uid) {
  const nlohmann::json s = status_of(k, at, uid);
  std::string out = "{";
  for (const char* key : {"providerId", "configured", "clientVersion", "setAt", "hint", "protection"}) {
    if (out.size() > 1) out += ",";
    out += nlohmann::json(key).dump() + ":" + s[key].dump();
  }
  return out + "}";
}

// What the kind left at and beside `at` removed, and its folder a folder
// open to its owner again, so the next can be put.
inline void take_away(const fs::path& at) {
  const fs::path folder = at.parent_path();
  if (!fs::is_directory(fs::symlink_status(folder))) {
    fs::remove(folder);
    fs::create_directory(folder);
  }
  fs::permissions(folder, fs::perms::owner_all);
  fs::remove_all(at);
  fs::remove_all(aside(at));
}

// Why the kind cannot be read by mode alone here, when it cannot.
inline std::optional<std::string> mode_unheeded(const Kind& k) {
  if (k.by_mode && ::geteuid() == 0) return "root reads and searches whatever the mode";
  return std::nullopt;
}

// Each kind (the device's alone, or all the others) put at `at` in turn,
// `check` run on it by this process, and what it left taken away. A kind
// refused by its mode alone is passed over by root, who reads through it
// (the ordinary user's run has it).
inline void each_kind(bool devices, const fs::path& at, const std::function<void(const Kind&)>& check) {
  for (const auto& k : kinds()) {
    if (k.device != devices) continue;
    SCOPED_TRACE(k.label);
    if (const auto why = mode_unheeded(k)) {
      std::cout << "[ passed over ] " << k.label << ": " << *why << "\n";
      continue;
    }
    if (const auto why = k.put(at)) {
      ADD_FAILURE() << *why;
      continue;
    }
    check(k);
    take_away(at);
  }
}

}  // namespace token_files

}  // namespace e2e
