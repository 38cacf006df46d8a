#include "json_impl.hpp"

using namespace operations;

QV_OPS_INSTANTIATE(LogisticsLocation)
QV_OPS_INSTANTIATE(LogisticsItem)
QV_OPS_INSTANTIATE(InventoryPosition)
QV_OPS_INSTANTIATE(LogisticsRequirement)
QV_OPS_INSTANTIATE(LogisticsRequest)
QV_OPS_INSTANTIATE(Reservation)
QV_OPS_INSTANTIATE(TransferLine)
QV_OPS_INSTANTIATE(Transfer)
QV_OPS_INSTANTIATE(LedgerEntry)
QV_OPS_INSTANTIATE(LedgerPage)
QV_OPS_INSTANTIATE(RequirementStatus)
QV_OPS_INSTANTIATE(LogisticsCoverage)
