#include "actions/snapshot_cache.hpp"

#include <utility>

#include "operations/ops_op.hpp"
#include "operations/store.hpp"

namespace actions {

namespace {

SnapshotCache::Picture picture_of(std::shared_ptr<const operations::KeptSnapshot> kept) {
  if (!kept) return {};
  const operations::OpsSnapshot* snapshot = &kept->snapshot;
  return SnapshotCache::Picture(std::move(kept), snapshot);
}

}  // namespace

std::expected<SnapshotCache::Picture, operations::OpsError> SnapshotCache::kept_if_current(
    operations::OpsStore& store) const {
  std::shared_ptr<const operations::KeptSnapshot> kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (!kept) return Picture{};
  auto head = store.journal_head();
  if (!head) return std::unexpected(head.error());
  return *head == kept->snapshot.seq ? picture_of(std::move(kept)) : Picture{};
}

std::expected<SnapshotCache::Picture, operations::OpsError> SnapshotCache::current(operations::OpsStore& store) {
  auto kept = kept_if_current(store);
  if (!kept || *kept) return kept;
  // Callers that find the picture old at once wait for one read instead of
  // each making their own.
  std::lock_guard refreshing(refresh_);
  kept = kept_if_current(store);
  if (!kept || *kept) return kept;
  std::shared_ptr<const operations::KeptSnapshot> base;
  {
    std::lock_guard lock(mu_);
    base = kept_;
  }
  auto fresh = store.snapshot_after(base.get());
  if (!fresh) return std::unexpected(fresh.error());
  auto made = std::make_shared<const operations::KeptSnapshot>(std::move(*fresh));
  std::lock_guard lock(mu_);
  if (!kept_ || kept_->snapshot.seq <= made->snapshot.seq) kept_ = made;
  return picture_of(std::move(made));
}

}  // namespace actions
