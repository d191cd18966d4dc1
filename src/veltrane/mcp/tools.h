#pragma once
// The seven tool functions of the console: the four read tools answer from the queries, the
// three decision tools record one decision each through the ledger. They check no argument and
// catch no error.
#include <optional>
#include <string>

#include "veltrane/base/value.h"
#include "veltrane/config.h"

namespace veltrane::mcp {

std::string veltrane_brief(const config::VeltraneConfig& cfg);
std::string veltrane_status(const config::VeltraneConfig& cfg);

struct ReadArgs {
  std::optional<std::string> as_of = std::nullopt;
};
std::string veltrane_digest(const config::VeltraneConfig& cfg, const ReadArgs& args = {});
Value veltrane_open_items(const config::VeltraneConfig& cfg, const ReadArgs& args = {});

// `slug` is required by the caller; `reason` too, except for an acknowledge.
struct DecisionArgs {
  std::string slug;
  std::string reason = "";
  std::string scope_note = "";
  std::string operator_name = "mcp";
};
// Each returns the ledger entry it has just appended.
Value veltrane_acknowledge(const config::VeltraneConfig& cfg, const DecisionArgs& args);
Value veltrane_accept_risk(const config::VeltraneConfig& cfg, const DecisionArgs& args);
Value veltrane_resolve(const config::VeltraneConfig& cfg, const DecisionArgs& args);

}  // namespace veltrane::mcp
