/*
 * Expands the JSON macros of json_impl.hpp for the logistics record types, and everything else
 * about the conversion comes from those macros. LogisticsRequest, Transfer and TransferLine get
 * QV_OPS_NAMED_VALUE as well as QV_OPS_NAMED, while LedgerPage, RequirementStatus and
 * LogisticsCoverage are instantiated without either named form.
 */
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

QV_OPS_NAMED(logistics_location, LogisticsLocation)
QV_OPS_NAMED(logistics_item, LogisticsItem)
QV_OPS_NAMED(inventory_position, InventoryPosition)
QV_OPS_NAMED(logistics_requirement, LogisticsRequirement)
QV_OPS_NAMED(logistics_request, LogisticsRequest)
QV_OPS_NAMED_VALUE(logistics_request, LogisticsRequest)
QV_OPS_NAMED(reservation, Reservation)
QV_OPS_NAMED(transfer, Transfer)
QV_OPS_NAMED_VALUE(transfer, Transfer)
QV_OPS_NAMED(transfer_line, TransferLine)
QV_OPS_NAMED_VALUE(transfer_line, TransferLine)
QV_OPS_NAMED(ledger_entry, LedgerEntry)
