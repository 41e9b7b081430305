// The enrolled-device agent against the development server: it is admitted with its secret,
// reports its networks, runs a script sent through the admin API, and stops for good (status 3)
// when the device is revoked; a wrong secret is refused the same way.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { BUILD, missing, withEnv, within } from "./lib/env.mjs";

let why = missing({ browser: false });
if (!why && !existsSync(join(BUILD, "orvane-agent"))) why = `${join(BUILD, "orvane-agent")} is not built`;

const devices = { "e2e-dev": { secret: "e2e-secret-1" } };

test("device agent: netinfo, exec through the admin API, revoke ends it with status 3", { skip: why || false, timeout: 120000 }, async () => {
  await withEnv({ browser: false, agent: false, devices }, async (env) => {
    const agent = await env.startDeviceAgent({ device: "e2e-dev", secret: "e2e-secret-1" });
    const net = await env.deviceMessage("e2e-dev", (m) => m.type === "netinfo");
    assert.ok(Array.isArray(net.nets), JSON.stringify(net));
    assert.ok(net.nets.some((n) => n.ip === "10.77.0.1"), JSON.stringify(net));

    const r = await env.api("POST", "/api/devices/e2e-dev/exec", { id: "job1", shell: "sh", script: "echo hello from $((40+2))", timeout: 30 });
    assert.equal(r.status, 200, r.text);
    await env.deviceMessage("e2e-dev", (m) => m.type === "exec_started" && m.id === "job1");
    const res = await env.deviceMessage("e2e-dev", (m) => m.type === "exec_result" && m.id === "job1");
    assert.equal(res.exit, 0, JSON.stringify(res));
    assert.match(res.output, /hello from 42/);
    assert.ok(!agent.text().includes("e2e-secret-1"), "the secret appeared in the agent's output");
    assert.ok(!env.server.text().includes("e2e-secret-1"), "the secret appeared in the server's log");

    assert.equal((await env.api("POST", "/api/devices/e2e-dev/revoke")).status, 200);
    const ended = await within(agent.exited, 10000);
    assert.ok(ended, "the agent kept running after the revocation");
    assert.equal(ended.code, 3);
  });
});

test("device agent with a wrong secret is refused and stops with status 3", { skip: why || false, timeout: 60000 }, async () => {
  await withEnv({ browser: false, agent: false, devices }, async (env) => {
    const agent = await env.startDeviceAgent({ device: "e2e-dev", secret: "wrong" });
    const ended = await within(agent.exited, 10000);
    assert.ok(ended, "the agent kept running after HTTP 403");
    assert.equal(ended.code, 3);
  });
});
