#include "veltrane/mcp/protocol.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "veltrane/base/error.h"

namespace veltrane::mcp {
namespace {

McpServer test_server() {
  McpServer server("srv", "1.2.3");
  server.add_tool({.name = "echo",
                   .description = "Says it back.",
                   .params = {{.name = "word"}, {.name = "suffix", .default_value = "!"}},
                   .fn = [](const Value& a) -> Value {
                     return a.at("word").get<std::string>() + a.at("suffix").get<std::string>();
                   }});
  server.add_tool(
      {.name = "listy", .description = "A list.", .params = {}, .fn = [](const Value&) -> Value {
         return Value::array({1, "\xc3\xa9"});
       }});
  server.add_tool(
      {.name = "mappy", .description = "A map.", .params = {}, .fn = [](const Value&) -> Value {
         return {{"b", 1}, {"a", nullptr}};
       }});
  server.add_tool(
      {.name = "boom", .description = "Fails.", .params = {}, .fn = [](const Value&) -> Value {
         throw ValueError("bad 'slug'");
       }});
  server.add_tool({.name = "stdboom",
                   .description = "Fails otherwise.",
                   .params = {},
                   .fn = [](const Value&) -> Value { throw std::runtime_error("odd"); }});
  return server;
}

constexpr const char* kNone = "<none>";

TEST(McpDispatch, AnswersEveryKindOfLine) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Lifecycle: a known version is echoed, anything else gets the newest.
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {"listChanged": false}}, "serverInfo": {"name": "srv", "version": "1.2.3"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"jsonrpc": "2.0", "id": 2, "result": {"protocolVersion": "2025-11-25", "capabilities": {"tools": {"listChanged": false}}, "serverInfo": {"name": "srv", "version": "1.2.3"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize"})",
       R"({"jsonrpc": "2.0", "id": 3, "result": {"protocolVersion": "2025-11-25", "capabilities": {"tools": {"listChanged": false}}, "serverInfo": {"name": "srv", "version": "1.2.3"}}})"},
      {R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})",
       R"({"jsonrpc": "2.0", "id": "p-1", "result": {}})"},
      // Never answered: notifications (known, unknown or failing), responses, blank lines.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kNone},
      {R"({"jsonrpc":"2.0","method":"no/such","params":[1]})", kNone},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", kNone},
      {"   ", kNone},
      // Malformed input.
      {R"({"jsonrpc":"2.0","id":1,"method":)",
       R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}",
       R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})"},
      {R"({"id":4,"method":"ping"})",
       R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32600, "message": "Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":7})",
       R"({"jsonrpc": "2.0", "id": 5, "error": {"code": -32600, "message": "Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})",
       R"({"jsonrpc": "2.0", "id": 6, "error": {"code": -32601, "message": "Method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[1]})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32602, "message": "Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc": "2.0", "id": 8, "error": {"code": -32602, "message": "Unknown tool: nope"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})",
       R"({"jsonrpc": "2.0", "id": 8, "error": {"code": -32602, "message": "Invalid params: a tool name is required"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":"x"}})",
       R"({"jsonrpc": "2.0", "id": 8, "error": {"code": -32602, "message": "Invalid params: arguments must be an object"}})"},
      // Tool calls: a text as it is, defaults filled in, extra arguments ignored.
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"echo","arguments":{"word":"hi","other":1}}})",
       R"({"jsonrpc": "2.0", "id": 10, "result": {"content": [{"type": "text", "text": "hi!"}], "isError": false}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":{"word":"hi","suffix":""}}})",
       R"({"jsonrpc": "2.0", "id": 11, "result": {"content": [{"type": "text", "text": "hi"}], "isError": false}})"},
      // A list or map: its JSON text, and structured content that is always an object.
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"listy"}})",
       R"({"jsonrpc": "2.0", "id": 12, "result": {"content": [{"type": "text", "text": "[\n  1,\n  \"\u00e9\"\n]"}], "structuredContent": {"result": [1, "\u00e9"]}, "isError": false}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"mappy","arguments":null}})",
       R"({"jsonrpc": "2.0", "id": 13, "result": {"content": [{"type": "text", "text": "{\n  \"b\": 1,\n  \"a\": null\n}"}], "structuredContent": {"b": 1, "a": null}, "isError": false}})"},
      // Failures of the tool or of its arguments are results with isError.
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"boom"}})",
       R"({"jsonrpc": "2.0", "id": 14, "result": {"content": [{"type": "text", "text": "ValueError: bad 'slug'"}], "isError": true}})"},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"stdboom"}})",
       R"({"jsonrpc": "2.0", "id": 15, "result": {"content": [{"type": "text", "text": "Error: odd"}], "isError": true}})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"echo","arguments":{}}})",
       R"({"jsonrpc": "2.0", "id": 16, "result": {"content": [{"type": "text", "text": "TypeError: missing required argument 'word'"}], "isError": true}})"},
      {R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"echo","arguments":{"word":5}}})",
       R"({"jsonrpc": "2.0", "id": 17, "result": {"content": [{"type": "text", "text": "TypeError: argument 'word' must be a string"}], "isError": true}})"},
  };
  const McpServer server = test_server();
  for (const auto& c : cases) {
    const auto out = server.handle_line(c.in);
    EXPECT_EQ(out.value_or(kNone), c.out) << c.in;
  }
}

TEST(McpDispatch, ListsToolsWithSchemasInOrder) {
  McpServer server("srv", "1");
  server.add_tool({.name = "echo",
                   .description = "Says it back.",
                   .params = {{.name = "word"}, {.name = "suffix", .default_value = "!"}},
                   .fn = {}});
  server.add_tool({.name = "none", .description = "No parameters.", .params = {}, .fn = {}});
  EXPECT_EQ(
      server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"),
      R"({"jsonrpc": "2.0", "id": 1, "result": {"tools": [)"
      R"({"name": "echo", "description": "Says it back.", "inputSchema": {"type": "object", )"
      R"("properties": {"word": {"type": "string"}, "suffix": {"type": "string", "default": "!"}}, )"
      R"("required": ["word"]}}, )"
      R"({"name": "none", "description": "No parameters.", "inputSchema": {"type": "object", )"
      R"("properties": {}}}]}})");
}

TEST(McpServe, KeepsServingPastBadLinesAndStopsAtEndOfInput) {
  std::istringstream in(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "not json\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\","
      "\"arguments\":{\"word\":\"a\"}}}");
  std::ostringstream out;
  test_server().serve(in, out);
  EXPECT_EQ(out.str(),
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": "
            "\"Parse error\"}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {\"content\": [{\"type\": \"text\", "
            "\"text\": \"a!\"}], \"isError\": false}}\n");
}

}  // namespace
}  // namespace veltrane::mcp
