#pragma once
// The operations picture a request reads: the one the actions cache keeps
// while the journal head stands, else a fresh snapshot.

#include <expected>
#include <memory>

#include "operations/error.hpp"

namespace server {
struct AppState;
}  // namespace server

namespace operations {
struct OpsSnapshot;
}  // namespace operations

namespace ops_rpc {

using OpsPicture = std::shared_ptr<const operations::OpsSnapshot>;

std::expected<OpsPicture, operations::OpsError> current_ops_picture(const server::AppState& state);

}  // namespace ops_rpc
