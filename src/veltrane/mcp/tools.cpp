#include "veltrane/mcp/tools.h"

#include "veltrane/base/error.h"
#include "veltrane/mcp/queries.h"

namespace veltrane::mcp {

std::string veltrane_brief(const config::VeltraneConfig& cfg) { return latest_brief(cfg); }

std::string veltrane_status(const config::VeltraneConfig& cfg) { return status_snapshot(cfg); }

std::string veltrane_digest(const config::VeltraneConfig& cfg, const ReadArgs& args) {
  return digest(cfg, {.as_of = args.as_of});
}

Value veltrane_open_items(const config::VeltraneConfig& cfg, const ReadArgs& args) {
  return open_items(cfg, {.as_of = args.as_of});
}

// PENDING-LEDGER
Value veltrane_acknowledge(const config::VeltraneConfig&, const DecisionArgs&) {
  throw Error("pending");
}
Value veltrane_accept_risk(const config::VeltraneConfig&, const DecisionArgs&) {
  throw Error("pending");
}
Value veltrane_resolve(const config::VeltraneConfig&, const DecisionArgs&) {
  throw Error("pending");
}

}  // namespace veltrane::mcp
