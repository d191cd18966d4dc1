#pragma once
// The Model Context Protocol over standard input and output: JSON-RPC 2.0, one message per line.
// Serves the lifecycle (initialize, ping) and tools (tools/list, tools/call); nothing else.
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/value.h"

namespace veltrane::mcp {

// Protocol versions the official SDK clients speak, oldest first. A client asking for one of them
// gets it back; any other request gets the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2024-10-07", "2024-11-05", "2025-03-26",
                                                         "2025-06-18", "2025-11-25"};

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// One text parameter of a tool; without a default it is required.
struct ToolParam {
  std::string name;
  std::optional<std::string> default_value = std::nullopt;
};

// A tool's function receives a map holding every declared parameter (defaults filled in) and
// returns a text, a list or a map. Whatever it throws becomes a failed tool result.
using ToolFn = std::function<Value(const Value& args)>;

struct Tool {
  std::string name;
  std::string description;
  std::vector<ToolParam> params;
  ToolFn fn;
};

class McpServer {
 public:
  McpServer(std::string name, std::string version)
      : name_(std::move(name)), version_(std::move(version)) {}

  void add_tool(Tool tool) { tools_.push_back(std::move(tool)); }
  const std::string& name() const { return name_; }
  const std::vector<Tool>& tools() const { return tools_; }

  // The answer to one input line (without its line feed), or nullopt when the line needs none: a
  // notification, a response, or a blank line.
  std::optional<std::string> handle_line(std::string_view line) const;

  // Answers line after line until the end of `in`; each answer is one line, flushed at once.
  void serve(std::istream& in, std::ostream& out) const;

 private:
  Value dispatch(const std::string& method, const Value& params) const;
  Value call_tool(const Value& params) const;

  std::string name_;
  std::string version_;
  std::vector<Tool> tools_;
};

// The tools/list entry of a tool: name, description and an object schema with the parameters as
// strings, their defaults, and the required ones.
Value tool_listing(const Tool& tool);

}  // namespace veltrane::mcp
