/*
 * Builds the stdio MCP server for one loaded configuration and runs it. build_server registers
 * seven tools whose functions capture the configuration's address, so the configuration must
 * outlive the server. Each function turns the already-checked argument map into ReadArgs or
 * DecisionArgs and passes it on. main parses the command line, sets the log level, loads the
 * configuration, builds the server and serves standard input until it ends.
 */
#include "veltrane/mcp/server.h"

#include <iostream>
#include <optional>
#include <string>

#include "veltrane/base/cli.h"
#include "veltrane/base/log.h"
#include "veltrane/mcp/tools.h"

#ifndef VELTRANE_VERSION
// Used when the build defines no version; version() and the serverInfo of the initialize reply
// report it.
#define VELTRANE_VERSION "0.0.0"
#endif

namespace veltrane::mcp {

namespace {

// These descriptions go out unchanged as each tool's description in tools/list.
const char* const kBriefDescription =
    "Latest Veltrane delta brief: what changed since the prior cycle (new diagnoses, priority "
    "escalations, reopens, resolutions).";
const char* const kStatusDescription =
    "Current Veltrane STATUS SNAPSHOT: active book, honest performance windows, bear count, cycle "
    "cadence, system health.";
const char* const kDigestDescription =
    "Veltrane digest rendered from current state: open items with age + recurrence, the "
    "Accepted-Risk Register, fixes shipped this week, and tracked deadlines. `as_of` (ISO "
    "date/time) defaults to the latest persisted report's timestamp.";
const char* const kOpenItemsDescription =
    "Every open Veltrane diagnosis: slug, title, priority, evidence basis, age in days, "
    "recurrence count, ledger state.";
const char* const kAcknowledgeDescription =
    "Acknowledge a diagnosis. Severity gates are enforced server-side by "
    "veltrane.ledger.record_decision: P0 items cannot be acknowledged (raises "
    "P0NotDismissableError -- use veltrane_resolve or veltrane_accept_risk instead); P1 "
    "acknowledge requires a reason.";
const char* const kAcceptRiskDescription =
    "Pin a diagnosis in the Accepted-Risk Register. A non-empty reason is always required "
    "(enforced server-side).";
const char* const kResolveDescription =
    "Assert a diagnosis is resolved. Inference-audited against the changelog on the next cycle "
    "(RESOLUTION-UNVERIFIED reopens it if the changelog does not corroborate the claim). A "
    "non-empty reason is always required (enforced server-side).";

// An empty as_of means "not given", so the query falls back to the newest report's stamp.
ReadArgs read_args(const Value& args) {
  // at() cannot miss here, because call_tool fills every declared parameter and uses the default
  // "" when as_of is left out.
  std::string as_of = args.at("as_of").get<std::string>();
  if (as_of.empty()) return {};
  return {.as_of = std::move(as_of)};
}

// Relies on the same filling: all four keys exist and hold strings by the time a tool function
// runs.
DecisionArgs decision_args(const Value& args) {
  return {.slug = args.at("slug").get<std::string>(),
          .reason = args.at("reason").get<std::string>(),
          .scope_note = args.at("scope_note").get<std::string>(),
          .operator_name = args.at("operator").get<std::string>()};
}

// slug is always required, and reason only when reason_required is true; otherwise it defaults to
// "". scope_note defaults to "" and operator to "mcp", so a call giving only slug records operator
// "mcp".
std::vector<ToolParam> decision_params(bool reason_required) {
  return {{.name = "slug"},
          {.name = "reason",
           .default_value = reason_required ? std::nullopt : std::optional<std::string>("")},
          {.name = "scope_note", .default_value = ""},
          {.name = "operator", .default_value = "mcp"}};
}

}  // namespace

std::string_view version() { return VELTRANE_VERSION; }

McpServer build_server(const config::VeltraneConfig& cfg) {
  McpServer server{std::string(SERVER_NAME), std::string(version())};
  // Each lambda copies this pointer, not the configuration, so cfg must outlive the returned
  // server.
  const config::VeltraneConfig* c = &cfg;
  server.add_tool({.name = "veltrane_brief",
                   .description = kBriefDescription,
                   .params = {},
                   .fn = [c](const Value&) -> Value { return veltrane_brief(*c); }});
  server.add_tool({.name = "veltrane_status",
                   .description = kStatusDescription,
                   .params = {},
                   .fn = [c](const Value&) -> Value { return veltrane_status(*c); }});
  server.add_tool(
      {.name = "veltrane_digest",
       .description = kDigestDescription,
       .params = {{.name = "as_of", .default_value = ""}},
       .fn = [c](const Value& a) -> Value { return veltrane_digest(*c, read_args(a)); }});
  server.add_tool(
      {.name = "veltrane_open_items",
       .description = kOpenItemsDescription,
       .params = {{.name = "as_of", .default_value = ""}},
       .fn = [c](const Value& a) -> Value { return veltrane_open_items(*c, read_args(a)); }});
  // Acknowledge passes false, so reason may be omitted. accept-risk and resolve pass true, which
  // makes reason required in their schemas.
  server.add_tool(
      {.name = "veltrane_acknowledge",
       .description = kAcknowledgeDescription,
       .params = decision_params(false),
       .fn = [c](const Value& a) { return veltrane_acknowledge(*c, decision_args(a)); }});
  server.add_tool(
      {.name = "veltrane_accept_risk",
       .description = kAcceptRiskDescription,
       .params = decision_params(true),
       .fn = [c](const Value& a) { return veltrane_accept_risk(*c, decision_args(a)); }});
  server.add_tool({.name = "veltrane_resolve",
                   .description = kResolveDescription,
                   .params = decision_params(true),
                   .fn = [c](const Value& a) { return veltrane_resolve(*c, decision_args(a)); }});
  return server;
}

int main(int argc, char** argv) {
  const auto parsed = cli::parse(argc, argv, std::string(PROGRAM), std::string(DESCRIPTION));
  // Without options, the parser's exit status is returned at once, before any configuration is
  // loaded.
  if (!parsed.options) return parsed.exit_status;
  // Standard output is the protocol channel; the logger writes to standard error only.
  log::set_level(log::parse_level(parsed.options->log_level));
  const config::VeltraneConfig cfg = config::load(parsed.options->config);
  const McpServer server = build_server(cfg);
  // Unties the C++ standard streams from C stdio. Answers still reach the client at once because
  // serve flushes after each line.
  std::ios::sync_with_stdio(false);
  // Returns when standard input ends or standard output fails, and the exit status is then 0.
  server.serve(std::cin, std::cout);
  return 0;
}

}  // namespace veltrane::mcp
