// orvane-agent.exe under Wine, enrolled at the development server: it reports the adapters, runs
// a cmd script sent through the admin API with its output and exit code, and keeps the secret
// out of every log; `install` makes it the service "OrvaneAgent" of Wine's service manager,
// which then comes online as the same device and runs scripts, and `uninstall` removes it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { within, withEnv } from "../../e2e/lib/env.mjs";
import { execCmd as execOn, until } from "./lib/device.mjs";
import { AGENT_EXE, Wine, missingWine } from "./lib/wine.mjs";

const why = missingWine({ browser: false });
const SECRET = "e2e-win-secret-7";
const devices = { "win-dev": { secret: SECRET } };
const SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\OrvaneAgent";
const execCmd = (env, id, script, opts) => execOn(env, "win-dev", id, script, opts);

test("Windows agent under Wine: netinfo, a cmd script, install and uninstall as a service", { skip: why || false, timeout: 300000 }, async () => {
  await withEnv({ browser: false, agent: false, devices }, async (env) => {
    const wine = await Wine.start(env);
    const identity = { ORVANE_DEVICE_ID: "win-dev", ORVANE_DEVICE_SECRET: SECRET };
    const agent = wine.spawn("device-agent", [AGENT_EXE, "-server", env.url], { env: identity });

    // The adapters: Wine mirrors the namespace's interfaces.
    const net = await env.deviceMessage("win-dev", (m) => m.type === "netinfo", { timeout: 90000 });
    assert.ok(Array.isArray(net.nets) && net.nets.some((n) => n.ip === "10.77.0.1"), JSON.stringify(net));

    const res = await execCmd(env, "job1", "echo hello from cmd\nset /a n=40+2\necho n=%n%\nexit /b 7");
    assert.equal(res.exit, 7, JSON.stringify(res));
    assert.match(res.output, /hello from cmd/);
    assert.match(res.output, /n=42/);

    // Ctrl+C ends the console agent with status 0.
    agent.kill("SIGINT");
    const ended = await within(agent.exited, 20000);
    assert.ok(ended, "the agent kept running after Ctrl+C");
    assert.equal(ended.code, 0);

    // install: the service, started by the service manager, comes online as the device.
    // The identity is given the way an administrator's shell would: in the environment.
    const inst = await wine.run([AGENT_EXE, "install", "-server", env.url], { timeout: 90000, env: identity });
    assert.equal(inst.code, 0, inst.out);
    assert.match(inst.out, /The service was installed and started\./);
    const key = await wine.run(["reg", "query", SERVICE_KEY]);
    assert.equal(key.code, 0, key.out);
    assert.match(key.out, /Start\s+REG_DWORD\s+0x2/i, key.out);
    assert.match(key.out, /ObjectName\s+REG_SZ\s+LocalSystem/i, key.out);
    assert.ok(!key.out.includes(SECRET), "the secret is on the service's command line");
    const viaService = await execCmd(env, "job2", "echo from the service\nexit /b 0", { online: 90000 });
    assert.equal(viaService.exit, 0, JSON.stringify(viaService));
    assert.match(viaService.output, /from the service/);

    const un = await wine.run([AGENT_EXE, "uninstall"], { timeout: 90000 });
    assert.equal(un.code, 0, un.out);
    assert.match(un.out, /The service was removed\./);
    const gone = await until(wine, ["reg", "query", SERVICE_KEY], (r) => r.code !== 0);
    assert.notEqual(gone.code, 0, `the service key is still there:\n${gone.out}`);
    const again = await wine.run([AGENT_EXE, "uninstall"], { timeout: 60000 });
    assert.equal(again.code, 0, again.out);
    assert.match(again.out, /The service was not installed\./);

    for (const p of env.procs) assert.ok(!p.text().includes(SECRET), `the secret appeared in the output of ${p.name}`);
    assert.ok(!inst.out.includes(SECRET), "the secret appeared in install's output");
  });
});
