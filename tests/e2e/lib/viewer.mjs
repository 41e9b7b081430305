// Shared steps of the e2e tests: a viewer page connected to the agent, and the X CLIPBOARD of the
// environment's Xvfb through xclip.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

import { sleep } from "./env.mjs";

export const CHANNELS = ["input", "screen", "tools", "file"];

// Connects the viewer to the agent (tiles: true offers no video), allows it on the terminal and
// waits for every channel to open and for the "info" message. Returns the page.
export async function connectViewer(env, { name = "E2E Technician", tiles = false } = {}) {
  const agent = env.agent;
  const code = await env.sessionCode();
  await agent.waitFor("  • Waiting for your technician");
  const page = await env.openViewer();
  const mark = agent.text().length;
  await page.evaluate(({ code, name, tiles }) => window.orvane.connect({ code, name, tiles }), { code, name, tiles });
  await agent.waitFor("Allow access? [y/N] ", { from: mark });
  env.answer("y");
  await agent.waitFor(`  • Connected: ${name} is viewing this computer`, { from: mark });
  await env.until(
    (names) => names.every((n) => window.orvane.channels[n] && window.orvane.channels[n].readyState === "open"),
    CHANNELS,
    { what: "all data channels open", timeout: 30000 },
  );
  await env.until(() => window.orvane.info, null, { what: 'the "info" message' });
  return page;
}

// The CLIPBOARD's text, or null when it cannot be read.
export function xclipGet(env) {
  try {
    return env.x("xclip", ["-o", "-selection", "clipboard"]);
  } catch {
    return null;
  }
}

// Makes an xclip process own the CLIPBOARD selection with `text` (byte for byte, as UTF-8). It
// stays in the foreground serving the selection until another client takes it over, and is
// ended by env.close() otherwise.
export async function xclipSet(env, text, tag = "clip") {
  const file = join(env.dir, `${tag}.txt`);
  writeFileSync(file, text);
  const p = env.startXClient("xclip", ["-selection", "clipboard", "-quiet", "-i", file], `xclip-${tag}`);
  // Owned once xclip can read it back; a fresh owner each time, so the agent sees a change.
  const deadline = Date.now() + 5000;
  for (;;) {
    if (!p.running) throw new Error(`xclip ended early:\n${p.tail()}`);
    const r = xclipGet(env);
    if (r === text) return p;
    if (Date.now() > deadline) throw new Error(`xclip did not take the clipboard: ${JSON.stringify(r)}`);
    await sleep(50);
  }
}

// Polls the CLIPBOARD's text until it equals `want`; returns the last text read.
export async function xclipWait(env, want, { timeout = 10000 } = {}) {
  const deadline = Date.now() + timeout;
  let got = null;
  while (Date.now() < deadline) {
    got = xclipGet(env);
    if (got === want) return got;
    await sleep(100);
  }
  return got;
}

// Pointer moves sent from the page land where the fractions of the shown 1920 × 1080 monitor say.
export async function checkPointerMapping(env, page) {
  for (const [fx, fy] of [
    [0.25, 0.75],
    [0.5, 0.5],
    [1, 0],
  ]) {
    await page.evaluate(({ fx, fy }) => window.orvane.send({ t: "mm", x: fx, y: fy }), { fx, fy });
    const want = { x: Math.round(fx * 1919), y: Math.round(fy * 1079) };
    const deadline = Date.now() + 5000;
    let at;
    do {
      at = env.pointer();
      if (Math.abs(at.x - want.x) <= 1 && Math.abs(at.y - want.y) <= 1) break;
      await sleep(50);
    } while (Date.now() < deadline);
    assert.ok(Math.abs(at.x - want.x) <= 1 && Math.abs(at.y - want.y) <= 1, `pointer at ${JSON.stringify(at)}, want ${JSON.stringify(want)}`);
  }
}
