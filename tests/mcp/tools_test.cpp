#include "veltrane/mcp/tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/text.h"
#include "veltrane/ledger.h"
#include "veltrane/mcp/queries.h"
#include "veltrane/mcp/server.h"

namespace veltrane::mcp {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::TempDir;

const fs::path kFixtures = VELTRANE_FIXTURES_DIR "/mcp";

struct Fixture {
  TempDir dir;
  config::VeltraneConfig cfg;
  fs::path ledger;

  Fixture() {
    fs::copy(kFixtures / "repo", dir / "repo", fs::copy_options::recursive);
    cfg = config::load(
        dir.write("veltrane.toml", "repo_root = " + json::dumps((dir / "repo").string()) + "\n"));
    ledger = ledger::ledger_path(data_dir(cfg));
  }
  std::string ledger_text() const { return file::read_bytes(ledger); }
};

TEST(McpTools, DecisionsGoThroughTheLedgerGates) {
  // The fixture's newest report: feed_gap P0, edge_decay P2, thin_book P3.
  struct Case {
    const char* tool;
    DecisionArgs args;
    const char* error;  // type name, or "" when the decision is recorded
  } cases[] = {
      {"acknowledge", {.slug = "edge_decay"}, ""},
      {"acknowledge", {.slug = "feed_gap", .reason = "on it"}, "P0NotDismissableError"},
      {"accept_risk", {.slug = "feed_gap", .reason = ""}, "LedgerValidationError"},
      {"accept_risk", {.slug = "thin_book", .reason = ""}, ""},
      {"resolve", {.slug = "never_listed", .reason = "done"}, "UnknownSlugError"},
      {"resolve", {.slug = "", .reason = "done"}, "UnknownSlugError"},
      {"resolve", {.slug = " feed_gap ", .reason = "fixed", .operator_name = ""}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string before = f.ledger_text();
    const std::string tool = c.tool;
    auto call = [&] {
      if (tool == "acknowledge") return veltrane_acknowledge(f.cfg, c.args);
      if (tool == "accept_risk") return veltrane_accept_risk(f.cfg, c.args);
      return veltrane_resolve(f.cfg, c.args);
    };
    const std::string label = tool + " " + c.args.slug;
    if (*c.error) {
      try {
        call();
        ADD_FAILURE() << label << " did not fail";
      } catch (const Error& e) {
        EXPECT_STREQ(e.type_name(), c.error) << label;
      }
      EXPECT_EQ(f.ledger_text(), before) << label;  // nothing appended
      continue;
    }
    const Value entry = call();
    EXPECT_EQ(f.ledger_text(), before + ledger::format_entry(entry) + "\n") << label;
    EXPECT_EQ(entry["slug"], std::string(text::strip(c.args.slug))) << label;
    EXPECT_EQ(entry["reason"], c.args.reason) << label;
    EXPECT_EQ(entry["operator"], c.args.operator_name) << label;
  }
}

TEST(McpTools, DecisionsDefaultToTheOperatorMcp) {
  Fixture f;
  const Value entry = veltrane_acknowledge(f.cfg, {.slug = "edge_decay"});
  EXPECT_EQ(entry["action"], "ACKNOWLEDGE");
  EXPECT_EQ(entry["operator"], "mcp");
  EXPECT_EQ(entry["reason"], "");
  EXPECT_EQ(veltrane_accept_risk(f.cfg, {.slug = "thin_book"})["action"], "ACCEPT_RISK");
  EXPECT_EQ(veltrane_resolve(f.cfg, {.slug = "thin_book"})["action"], "RESOLVE");
}

TEST(McpTools, ReadToolsReturnTheQueries) {
  Fixture f;
  EXPECT_EQ(veltrane_brief(f.cfg), "# Delta brief 2026-01-07 daily\n\nNothing new.\n");
  EXPECT_EQ(veltrane_status(f.cfg), status_snapshot(f.cfg));
  EXPECT_EQ(veltrane_open_items(f.cfg), open_items(f.cfg));
  EXPECT_EQ(veltrane_open_items(f.cfg, {.as_of = "2026-01-17"}),
            open_items(f.cfg, {.as_of = "2026-01-17"}));
  EXPECT_EQ(veltrane_digest(f.cfg), digest(f.cfg));
}

std::string call(const McpServer& server, const std::string& name, const Value& args) {
  const Value request = {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "tools/call"},
                         {"params", {{"name", name}, {"arguments", args}}}};
  return json::loads(*server.handle_line(json::dumps(request)))["result"]["content"][0]["text"];
}

TEST(McpServer, ListsTheSevenToolsExactly) {
  Fixture f;
  const McpServer server = build_server(f.cfg);
  EXPECT_EQ(server.name(), "veltrane");
  const auto answer = server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::dumps(json::loads(*answer)["result"], {.indent = 2}) + "\n",
            file::read_bytes(kFixtures / "tools_list.json"));
}

TEST(McpServer, ToolsForwardTheirArguments) {
  Fixture f;
  const McpServer server = build_server(f.cfg);
  // An empty as_of counts as absent; a given one is handed on unchanged.
  EXPECT_EQ(call(server, "veltrane_digest", {{"as_of", ""}}), digest(f.cfg));
  EXPECT_EQ(call(server, "veltrane_open_items", {{"as_of", "2026-01-17"}}),
            json::dumps(open_items(f.cfg, {.as_of = "2026-01-17"}),
                        {.indent = 2, .ensure_ascii = false}));
  EXPECT_EQ(call(server, "veltrane_acknowledge", {{"slug", "feed_gap"}}).substr(0, 23),
            "P0NotDismissableError: ");
  EXPECT_EQ(call(server, "veltrane_accept_risk", {{"slug", "thin_book"}}),
            "TypeError: missing required argument 'reason'");
  const Value entry = json::loads(call(server, "veltrane_resolve",
                                       {{"slug", "edge_decay"}, {"reason", "x"}, {"operator", ""}}));
  EXPECT_EQ(entry["operator"], "");
  EXPECT_EQ(entry["action"], "RESOLVE");
}

}  // namespace
}  // namespace veltrane::mcp
