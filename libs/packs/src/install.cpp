// Installation with roll-back.

#include "packs/install.hpp"

#include "packs/install_lock.hpp"

namespace packs {

Result<InstallOutcome> install_pack(const PackStore& store, const PackStores& stores, const InstallRequest& request) {
  (void)store;
  (void)stores;
  (void)request;
  const std::scoped_lock guard(install_lock());
  return std::unexpected(PackError::invalid("installation is not built yet"));
}

}  // namespace packs
