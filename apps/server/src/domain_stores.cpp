/*
 * Brings a domain's database file up to date and hands back its shared path handle only when that
 * succeeded.
 */
#include "domain_stores.hpp"

namespace server {

std::expected<std::shared_ptr<DomainStore>, migrate::MigrateError> open_store(
    const std::filesystem::path& path, std::span<const migrate::Migration> migrations) {
  auto version = migrate::run(path, migrations);
  if (!version) return std::unexpected(version.error());
  return std::make_shared<DomainStore>(DomainStore{path});
}

}  // namespace server
