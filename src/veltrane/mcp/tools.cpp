/*
 * Maps the console's seven tools onto the queries and the ledger. The read tools pass the
 * configuration, plus an optional as_of date for the digest and open items, straight to the query
 * functions. The three decision tools share one helper that adds a fixed action constant to the
 * caller's fields and hands the decision to the ledger.
 */
#include "veltrane/mcp/tools.h"

#include "veltrane/ledger.h"
#include "veltrane/mcp/queries.h"

namespace veltrane::mcp {

std::string veltrane_brief(const config::VeltraneConfig& cfg) { return latest_brief(cfg); }

std::string veltrane_status(const config::VeltraneConfig& cfg) { return status_snapshot(cfg); }

std::string veltrane_digest(const config::VeltraneConfig& cfg, const ReadArgs& args) {
  // Only as_of is forwarded, so a missing date reaches the query as nullopt.
  return digest(cfg, {.as_of = args.as_of});
}

Value veltrane_open_items(const config::VeltraneConfig& cfg, const ReadArgs& args) {
  return open_items(cfg, {.as_of = args.as_of});
}

namespace {

// Nothing is checked here, so an empty slug or reason reaches the ledger as it is; the data and
// reports directories both come from the same configuration.
Value record(const config::VeltraneConfig& cfg, std::string_view action, const DecisionArgs& args) {
  return ledger::record_decision(data_dir(cfg), reports_dir(cfg),
                                 {.slug = args.slug,
                                  .action = std::string(action),
                                  .reason = args.reason,
                                  .scope_note = args.scope_note,
                                  .operator_name = args.operator_name});
}

}  // namespace

Value veltrane_acknowledge(const config::VeltraneConfig& cfg, const DecisionArgs& args) {
  return record(cfg, ledger::ACTION_ACKNOWLEDGE, args);
}

Value veltrane_accept_risk(const config::VeltraneConfig& cfg, const DecisionArgs& args) {
  return record(cfg, ledger::ACTION_ACCEPT_RISK, args);
}

Value veltrane_resolve(const config::VeltraneConfig& cfg, const DecisionArgs& args) {
  return record(cfg, ledger::ACTION_RESOLVE, args);
}

}  // namespace veltrane::mcp
