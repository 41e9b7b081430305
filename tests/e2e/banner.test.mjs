// The support program against the development server: banner, code block, waiting status, and
// Ctrl+C ends it at once with status 0.
import assert from "node:assert/strict";
import { test } from "node:test";

import { missing, withEnv, within } from "./lib/env.mjs";

const why = missing({ browser: false });

test("banner, code block and waiting status; SIGINT ends the agent with status 0", { skip: why || false, timeout: 120000 }, async () => {
  await withEnv({ browser: false }, async (env) => {
    const agent = env.agent;
    await agent.waitFor("  Connecting…");
    const code = await env.sessionCode();
    assert.match(code, /^\d{6}$/);
    await agent.waitFor("  • Waiting for your technician");

    const lines = agent.text().split("\n");
    const at = (line) => {
      const i = lines.indexOf(line);
      assert.ok(i >= 0, `missing line ${JSON.stringify(line)} in:\n${agent.text()}`);
      return i;
    };
    const top = at("  ┌" + "─".repeat(47) + "┐");
    assert.equal(lines[top + 1], "  │" + " ".repeat(14) + "ORVANE  ·  SUPPORT" + " ".repeat(15) + "│");
    assert.equal(lines[top + 2], "  └" + "─".repeat(47) + "┘");
    const connecting = at("  Connecting…");
    const read = at("  Read this code to your technician:");
    const block = at(`        ▶  ${code.slice(0, 3)} ${code.slice(3)}  ◀`);
    const approve = at("  You'll be asked to approve before anyone can see your screen.");
    const close = at("  Close this window at any time to end support.");
    const waiting = at("  • Waiting for your technician");
    assert.ok(top < connecting && connecting < read && read < block && block < approve);
    assert.ok(approve < close && close < waiting);
    assert.equal(lines[read + 1], "");

    const t0 = Date.now();
    agent.kill("SIGINT");
    const ended = await within(agent.exited, 5000);
    const took = Date.now() - t0;
    assert.ok(ended, "the agent did not end after SIGINT");
    assert.equal(ended.code, 0, `exit status ${ended.code} (signal ${ended.signal})`);
    assert.ok(took < 1000, `SIGINT took ${took} ms to end the agent`);
  });
});
