#include "actions/snapshot_cache.hpp"

#include <utility>

#include "operations/ops_op.hpp"
#include "operations/store.hpp"

namespace actions {

std::expected<SnapshotCache::Picture, operations::OpsError> SnapshotCache::kept_if_current(
    operations::OpsStore& store) const {
  Picture kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (!kept) return Picture{};
  auto head = store.journal_head();
  if (!head) return std::unexpected(head.error());
  return *head == kept->seq ? kept : Picture{};
}

std::expected<SnapshotCache::Picture, operations::OpsError> SnapshotCache::current(operations::OpsStore& store) {
  auto kept = kept_if_current(store);
  if (!kept || *kept) return kept;
  // Callers that find the picture old at once wait for one read instead of
  // each making their own.
  std::lock_guard refreshing(refresh_);
  kept = kept_if_current(store);
  if (!kept || *kept) return kept;
  auto fresh = store.snapshot();
  if (!fresh) return std::unexpected(fresh.error());
  auto picture = std::make_shared<const operations::OpsSnapshot>(std::move(*fresh));
  std::lock_guard lock(mu_);
  if (!kept_ || kept_->seq <= picture->seq) kept_ = picture;
  return picture;
}

}  // namespace actions
