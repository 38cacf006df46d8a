/*
 * Returns the current operations picture: the shared cache answers when the state has one,
 * otherwise each call takes a new snapshot from the store and wraps it.
 */
#include "rpc/seams/ops_picture.hpp"

#include <utility>

#include "actions/snapshot_cache.hpp"
#include "app_state.hpp"
#include "operations/store.hpp"

namespace ops_rpc {

std::expected<OpsPicture, operations::OpsError> current_ops_picture(const server::AppState& state) {
  if (state.action_pictures) return state.action_pictures->current(*state.ops);
  auto fresh = state.ops->snapshot();
  if (!fresh) return std::unexpected(fresh.error());
  return std::make_shared<const operations::OpsSnapshot>(std::move(*fresh));
}

}  // namespace ops_rpc
