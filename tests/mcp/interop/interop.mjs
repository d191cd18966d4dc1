// Drives veltrane.mcp with the official MCP TypeScript SDK client over stdio: connect, list the
// seven tools, call each, see a P0 acknowledge come back as a failed call, close.
// Usage: node interop.mjs <veltrane.mcp binary> <tests/fixtures/mcp folder>
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, fixtures] = process.argv.slice(2);
if (!binary || !fixtures) {
  console.error("usage: node interop.mjs <veltrane.mcp> <fixtures/mcp>");
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), "veltrane-interop-"));
const repo = join(work, "repo");
cpSync(join(fixtures, "repo"), repo, { recursive: true });
const config = join(work, "veltrane.toml");
writeFileSync(
  config,
  `repo_root = ${JSON.stringify(repo)}\n` +
    `[[deadlines]]\nkey = "license"\nlabel = "Exchange license"\nkind = "fixed"\n` +
    `due = 2026-01-20\naction = "Renew the exchange license"\n`,
);
const ledger = join(repo, "data/veltrane/korvo/decisions.jsonl");
const golden = (name) => readFileSync(join(fixtures, name), "utf8");
const lines = (path) => readFileSync(path, "utf8").split("\n").filter((l) => l !== "");

const client = new Client({ name: "veltrane-interop", version: "1.0.0" });
const transport = new StdioClientTransport({
  command: binary,
  args: ["--config", config, "--log-level", "WARNING"],
  stderr: "inherit",
});

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

try {
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "veltrane");
  assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools, JSON.parse(golden("tools_list.json")).tools);

  const call = (name, args = {}) => client.callTool({ name, arguments: args });

  let r = await call("veltrane_brief");
  assert.equal(r.isError, false);
  assert.equal(textOf(r), "# Delta brief 2026-01-07 daily\n\nNothing new.\n");

  r = await call("veltrane_status");
  assert.equal(
    textOf(r),
    "## STATUS SNAPSHOT\n- Book: 3 active positions\n" +
      "- Performance: honest P&L basis UNAVAILABLE this run (dashboard layer not reachable)\n" +
      "- Bear count: 2 (raw)\n- Pipeline: 11 cycles in 24h\n- System: degraded (feed gap)",
  );

  r = await call("veltrane_digest");
  assert.equal(textOf(r), golden("digest.md"));
  r = await call("veltrane_digest", { as_of: "" });
  assert.equal(textOf(r), golden("digest.md"));

  r = await call("veltrane_open_items");
  const items = JSON.parse(golden("open_items.json"));
  assert.deepEqual(JSON.parse(textOf(r)), items);
  assert.deepEqual(r.structuredContent, { result: items });

  r = await call("veltrane_open_items", { as_of: "2026-01-17" });
  assert.equal(r.structuredContent.result[0].slug, "feed_gap");
  assert.equal(r.structuredContent.result[0].age_days, 18);

  const before = lines(ledger).length;
  r = await call("veltrane_acknowledge", { slug: "feed_gap", reason: "looking" });
  assert.equal(r.isError, true);
  assert.match(textOf(r), /^P0NotDismissableError: /);
  assert.equal(lines(ledger).length, before);

  r = await call("veltrane_acknowledge", { slug: "edge_decay" });
  assert.equal(r.isError, false);
  assert.equal(r.structuredContent.action, "ACKNOWLEDGE");
  assert.equal(r.structuredContent.operator, "mcp");
  assert.deepEqual(JSON.parse(textOf(r)), r.structuredContent);

  r = await call("veltrane_accept_risk", { slug: "thin_book", reason: "", operator: "ops" });
  assert.equal(r.isError, false);
  assert.equal(r.structuredContent.operator, "ops");

  r = await call("veltrane_accept_risk", { slug: "feed_gap", reason: "" });
  assert.equal(r.isError, true);
  assert.match(textOf(r), /^LedgerValidationError: /);

  r = await call("veltrane_resolve", { slug: "feed_gap", reason: "reconnect fixed", scope_note: "all feeds" });
  assert.equal(r.isError, false);
  assert.equal(r.structuredContent.scope_note, "all feeds");

  const added = lines(ledger).slice(before).map((l) => JSON.parse(l));
  assert.deepEqual(
    added.map((e) => [e.slug, e.action]),
    [["edge_decay", "ACKNOWLEDGE"], ["thin_book", "ACCEPT_RISK"], ["feed_gap", "RESOLVE"]],
  );

  // An unknown tool is a protocol error, and the server keeps serving afterwards. The changelog
  // corroborates the resolution, so the item has left the open items.
  await assert.rejects(call("veltrane_nope"), (e) => e.code === -32602);
  r = await call("veltrane_open_items");
  assert.deepEqual(
    r.structuredContent.result.map((i) => i.slug),
    items.map((i) => i.slug).filter((s) => s !== "feed_gap"),
  );

  await client.close();
  console.log("interop: all checks passed");
} finally {
  rmSync(work, { recursive: true, force: true });
}
