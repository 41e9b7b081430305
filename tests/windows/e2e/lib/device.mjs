// An enrolled device's side of the development server's admin API, for the Windows tests.
import assert from "node:assert/strict";

import { sleep } from "../../../e2e/lib/env.mjs";

// Runs a cmd script on `device` through the admin API (waiting up to `online` ms for the device
// to come online); its "exec_result".
export async function execCmd(env, device, id, script, { online = 60000 } = {}) {
  const deadline = Date.now() + online;
  let r;
  for (;;) {
    r = await env.api("POST", `/api/devices/${encodeURIComponent(device)}/exec`, { id, shell: "cmd", script, timeout: 60 });
    if (r.status !== 409 || Date.now() > deadline) break;
    await sleep(250);
  }
  assert.equal(r.status, 200, r.text);
  return env.deviceMessage(device, (m) => m.type === "exec_result" && m.id === id, { timeout: 60000 });
}

// Polls a Wine command until its output satisfies ok; the last {code, out}.
export async function until(wine, args, ok, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const r = await wine.run(args);
    if (ok(r) || Date.now() > deadline) return r;
    await sleep(500);
  }
}
