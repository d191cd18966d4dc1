/*
 * Answers one JSON-RPC line at a time. handle_line checks the envelope, dispatch routes by method,
 * and call_tool checks a tools/call against the tool's declared parameters before running it.
 * Protocol faults are thrown inside as RpcError and become JSON-RPC errors in handle_line. A
 * tool's own failure instead returns as an ordinary result marked isError. serve feeds handle_line
 * from a stream and writes each answer as one flushed line, and nothing is kept between lines.
 */
#include "veltrane/mcp/protocol.h"

#include <exception>
#include <string>

#include "veltrane/base/error.h"
#include "veltrane/base/json.h"
#include "veltrane/base/text.h"

namespace veltrane::mcp {

namespace {

// A request that gets a JSON-RPC error instead of a result.
struct RpcError {
  int code;
  std::string message;
};

std::string encode(const Value& message) { return json::dumps(message); }

std::string error_response(const Value& id, int code, const std::string& message) {
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = {{"code", code}, {"message", message}};
  return encode(out);
}

std::string result_response(const Value& id, Value result) {
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return encode(out);
}

bool valid_id(const Value& id) { return id.is_string() || id.is_number_integer(); }

Value text_content(std::string text) {
  return Value::array({{{"type", "text"}, {"text", std::move(text)}}});
}

// A failed call is still a result, so that the assistant sees what went wrong.
Value tool_error(const std::string& type_name, const std::string& message) {
  Value out = Value::object();
  out["content"] = text_content(type_name + ": " + message);
  out["isError"] = true;
  return out;
}

// A string result is sent as its text alone, with no structured copy. A map or list is
// pretty-printed with indent 2 and non-ASCII kept, and other scalars get only the text. For
// example, [1,2] gives structuredContent {"result":[1,2]}.
Value tool_success(const Value& result) {
  Value out = Value::object();
  if (result.is_string()) {
    out["content"] = text_content(result.get<std::string>());
  } else {
    out["content"] = text_content(json::dumps(result, {.indent = 2, .ensure_ascii = false}));
    // Structured content is always an object: a list travels under "result".
    if (result.is_object()) {
      out["structuredContent"] = result;
    } else if (result.is_array()) {
      out["structuredContent"] = {{"result", result}};
    }
  }
  out["isError"] = false;
  return out;
}

}  // namespace

// Every parameter is typed string. One with a default lists it and stays optional, and the rest go
// to required, which is omitted when empty. For example, params slug and reason="" give required
// ["slug"].
Value tool_listing(const Tool& tool) {
  Value properties = Value::object();
  Value required = Value::array();
  for (const auto& p : tool.params) {
    Value schema = {{"type", "string"}};
    if (p.default_value) {
      schema["default"] = *p.default_value;
    } else {
      required.push_back(p.name);
    }
    properties[p.name] = std::move(schema);
  }
  Value input = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) input["required"] = std::move(required);
  Value out = Value::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["inputSchema"] = std::move(input);
  return out;
}

std::optional<std::string> McpServer::handle_line(std::string_view line) const {
  if (text::strip(line).empty()) return std::nullopt;
  Value msg;
  try {
    msg = json::loads(line);
  } catch (const Error&) {
    // Text that is not JSON carries no readable id, so the reply's id is null.
    return error_response(nullptr, kParseError, "Parse error");
  }
  if (!msg.is_object()) return error_response(nullptr, kInvalidRequest, "Invalid Request");
  // A response to a request of ours; the server sends none, so there is nothing to match.
  if (!msg.contains("method") && (msg.contains("result") || msg.contains("error"))) {
    return std::nullopt;
  }
  const bool has_id = msg.contains("id");
  if (has_id && !valid_id(msg["id"])) {
    return error_response(nullptr, kInvalidRequest, "Invalid Request");
  }
  const Value id = has_id ? msg["id"] : Value(nullptr);
  const auto method = msg.find("method");
  const auto version = msg.find("jsonrpc");
  // This check comes before the notification test, so a malformed message without an id still gets
  // an error reply with a null id.
  if (method == msg.end() || !method->is_string() || version == msg.end() || *version != "2.0") {
    return error_response(id, kInvalidRequest, "Invalid Request");
  }
  // Notifications are never answered, not even when they are unknown or fail.
  if (!has_id) return std::nullopt;
  Value params = Value::object();
  // A null params counts as absent and leaves an empty map; any other non-object, a list included,
  // gets Invalid params.
  if (const auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
    if (!p->is_object()) return error_response(id, kInvalidParams, "Invalid params");
    params = *p;
  }
  try {
    return result_response(id, dispatch(method->get<std::string>(), params));
  } catch (const RpcError& e) {
    return error_response(id, e.code, e.message);
  } catch (const std::exception& e) {
    return error_response(id, kInternalError, std::string("Internal error: ") + e.what());
  }
}

Value McpServer::dispatch(const std::string& method, const Value& params) const {
  if (method == "initialize") {
    // Starts from the newest version, the last array entry. The client's protocolVersion is echoed
    // only when it matches an entry exactly; an unknown or non-string request keeps the newest.
    std::string version(kProtocolVersions[std::size(kProtocolVersions) - 1]);
    if (const auto asked = params.find("protocolVersion");
        asked != params.end() && asked->is_string()) {
      for (const auto known : kProtocolVersions) {
        if (*asked == known) version = std::string(known);
      }
    }
    Value out = Value::object();
    out["protocolVersion"] = version;
    out["capabilities"] = {{"tools", {{"listChanged", false}}}};
    out["serverInfo"] = {{"name", name_}, {"version", version_}};
    return out;
  }
  if (method == "ping") return Value::object();
  if (method == "tools/list") {
    Value listed = Value::array();
    for (const auto& tool : tools_) listed.push_back(tool_listing(tool));
    return {{"tools", std::move(listed)}};
  }
  if (method == "tools/call") return call_tool(params);
  throw RpcError{kMethodNotFound, "Method not found: " + method};
}

Value McpServer::call_tool(const Value& params) const {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    throw RpcError{kInvalidParams, "Invalid params: a tool name is required"};
  }
  // A full scan that keeps the last match, so when two tools share a name the one added later is
  // called.
  const Tool* tool = nullptr;
  for (const auto& t : tools_) {
    if (*name == t.name) tool = &t;
  }
  if (!tool) throw RpcError{kInvalidParams, "Unknown tool: " + name->get<std::string>()};
  Value given = Value::object();
  if (const auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object())
      throw RpcError{kInvalidParams, "Invalid params: arguments must be an object"};
    given = *a;
  }
  // Arguments the tool does not declare are ignored; declared ones must be texts.
  Value args = Value::object();
  // Every declared parameter ends up in args, from the call or from its default, so tool functions
  // need not check for it. The first missing or non-string argument returns a TypeError result
  // without running the tool.
  for (const auto& p : tool->params) {
    const auto v = given.find(p.name);
    if (v == given.end()) {
      if (!p.default_value)
        return tool_error("TypeError", "missing required argument '" + p.name + "'");
      args[p.name] = *p.default_value;
    } else if (!v->is_string()) {
      return tool_error("TypeError", "argument '" + p.name + "' must be a string");
    } else {
      args[p.name] = *v;
    }
  }
  try {
    return tool_success(tool->fn(args));
  } catch (const Error& e) {
    return tool_error(e.type_name(), e.what());
  } catch (const std::exception& e) {
    return tool_error("Error", e.what());
  }
}

void McpServer::serve(std::istream& in, std::ostream& out) const {
  std::string line;
  while (std::getline(in, line)) {
    // Drops a trailing carriage return so that lines ending in CRLF parse the same as LF ones.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const auto answer = handle_line(line)) {
      out << *answer << '\n';
      out.flush();
      if (!out) return;  // the client has gone away
    }
  }
}

}  // namespace veltrane::mcp
