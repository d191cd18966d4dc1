// Entry point of `veltrane.mcp`: the MCP console on standard input and output.
#include <cstdio>
#include <exception>

#include "veltrane/base/error.h"
#include "veltrane/mcp/server.h"

int main(int argc, char** argv) {
  try {
    return veltrane::mcp::main(argc, argv);
  } catch (const veltrane::Error& e) {
    // Standard output stays the protocol channel even when start-up fails.
    std::fprintf(stderr, "veltrane.mcp: %s: %s\n", e.type_name(), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrane.mcp: %s\n", e.what());
  }
  return 1;
}
