#pragma once
// The pack store over packs.db: one record per installation attempt, with
// the manifest text that was installed. The handle keeps only the path;
// every operation opens its own connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <common/sqlite.hpp>
#include <migrate/migrate.hpp>
#include <wire/schema.hpp>

#include "packs/error.hpp"
#include "packs/records.hpp"

namespace packs {

inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusRolledBack = "rolledBack";
inline constexpr std::string_view kStatusUninstalled = "uninstalled";

struct PackInstall {
  std::string id;  // "pki_…", time-ordered with installed_at
  std::string pack_id;
  std::string name;
  std::string version;
  std::string integrity;
  std::string publisher;  // the publisher's name
  bool is_signed = false;
  std::string status;  // "installed", "rolledBack" or "uninstalled"
  std::string installed_by;
  std::string installed_at;
  std::string updated_at;
  std::vector<PackObjectRef> created;
  std::vector<PackObjectRef> reused;
  std::vector<PackObjectRef> local_overrides;  // never stored; filled per listing
  std::string failure;
  std::vector<PackObjectRef> detached;
  friend bool operator==(const PackInstall&, const PackInstall&) = default;
};

// A record with the manifest text it was installed from, as an uninstall
// reads it and writes it back.
struct StoredInstall {
  PackInstall install;
  std::string manifest_text;
};

// "packs-baseline" then "packs-detached".
std::span<const migrate::Migration> migrations();

class PackStore {
 public:
  // Creates the folder (a failure is left to the migration), migrates the
  // file and makes the handle.
  static std::expected<std::shared_ptr<PackStore>, migrate::MigrateError> open(const std::filesystem::path& path);

  explicit PackStore(std::filesystem::path path) : path_(std::move(path)) {}
  PackStore(const PackStore&) = delete;
  PackStore& operator=(const PackStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes the record whole (INSERT OR REPLACE) with the manifest text.
  static Result<void> save_install(common::sqlite::Connection& db, const PackInstall& install,
                                   std::string_view manifest_text);
  // Every record, newest installation first (by the time-ordered id), with
  // empty local overrides.
  Result<std::vector<PackInstall>> list_installs() const;
  // One record with its manifest text; none for an unknown id.
  Result<std::optional<StoredInstall>> get_install_with_manifest(std::string_view id) const;

 private:
  std::filesystem::path path_;
};

// Read-write, create, URI names, no library mutex, 3 s busy time-out.
Result<common::sqlite::Connection> connect(const PackStore& store);

// One row selecting every column of pk_installs, read by column name. A
// missing column or one of another type is a storage error; a list whose
// text does not read is empty.
Result<PackInstall> read_install_row(const common::sqlite::Statement& row);

}  // namespace packs

template <>
struct wire::Schema<packs::PackInstall> {
  using R = packs::PackInstall;
  static constexpr std::string_view name = "PackInstall";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id, wire::defaulted),
                                            wire::field("packId", &R::pack_id, wire::defaulted),
                                            wire::field("name", &R::name, wire::defaulted),
                                            wire::field("version", &R::version, wire::defaulted),
                                            wire::field("integrity", &R::integrity, wire::defaulted),
                                            wire::field("publisher", &R::publisher, wire::defaulted),
                                            wire::field("signed", &R::is_signed, wire::defaulted),
                                            wire::field("status", &R::status, wire::defaulted),
                                            wire::field("installedBy", &R::installed_by, wire::defaulted),
                                            wire::field("installedAt", &R::installed_at, wire::defaulted),
                                            wire::field("updatedAt", &R::updated_at, wire::defaulted),
                                            wire::field("created", &R::created, wire::defaulted),
                                            wire::field("reused", &R::reused, wire::defaulted),
                                            wire::field("localOverrides", &R::local_overrides, wire::defaulted),
                                            wire::field("failure", &R::failure, wire::defaulted),
                                            wire::field("detached", &R::detached, wire::defaulted)};
};
