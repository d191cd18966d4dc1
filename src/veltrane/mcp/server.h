#pragma once
// The console's top layer: the command line, logging, the configuration, and the MCP server
// named "veltrane" with its seven tools, served over standard input and output.
#include <string_view>

#include "veltrane/config.h"
#include "veltrane/mcp/protocol.h"

namespace veltrane::mcp {

inline constexpr std::string_view SERVER_NAME = "veltrane";
inline constexpr std::string_view PROGRAM = "veltrane.mcp";
inline constexpr std::string_view DESCRIPTION = "Veltrane MCP console (stdio transport).";

// The project's version, as the server reports it to clients.
std::string_view version();

// The server with the seven tools registered in order, each bound to `cfg` (which must outlive
// it). Not started.
McpServer build_server(const config::VeltraneConfig& cfg);

// Parses the options (usage errors return 2, --help 0), sets the log level, loads the
// configuration, serves standard input until it ends, and returns 0. Errors pass to the caller.
int main(int argc, char** argv);

}  // namespace veltrane::mcp
