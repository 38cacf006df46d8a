#pragma once
// The store handles of the domains whose own stores are not built yet: each
// keeps only the path of its database, opened and migrated at start-up.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "migrate/migrate.hpp"

namespace server {

struct DomainStore {
  std::filesystem::path path;
};

// Creates missing folders, migrates the file and returns the handle.
std::expected<std::shared_ptr<DomainStore>, migrate::MigrateError> open_store(
    const std::filesystem::path& path, std::span<const migrate::Migration> migrations);

}  // namespace server
