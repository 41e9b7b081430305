// Helpers for the large-message tests: a connected viewer, the raw messages of a data channel
// as the page received them (byte sizes included), exact-size sends from the page, and the X
// CLIPBOARD through xclip.
import { writeFileSync } from "node:fs";
import { join } from "node:path";

import { sleep } from "./env.mjs";

const CHANNELS = ["input", "screen", "tools", "file"];

// Connects the viewer, allows it on the terminal and waits for every channel and "info".
export async function connectViewer(env, name = "Big Message Technician") {
  const agent = env.agent;
  const code = await env.sessionCode();
  await agent.waitFor("  • Waiting for your technician");
  const page = await env.openViewer();
  const mark = agent.text().length;
  await page.evaluate(({ code, name }) => window.orvane.connect({ code, name }), { code, name });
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

// Starts recording every text message of channel `label` in window.__raw[label] as
// {bytes, text}, next to the viewer's own handler.
export async function recordChannel(page, label) {
  await page.evaluate((label) => {
    window.__raw = window.__raw || {};
    window.__raw[label] = [];
    const enc = new TextEncoder();
    window.orvane.channels[label].addEventListener("message", (e) => {
      if (typeof e.data === "string") window.__raw[label].push({ bytes: enc.encode(e.data).length, text: e.data });
    });
  }, label);
}

// The recorded messages of `label` that parse as JSON and satisfy `pred` (a function source
// taking the parsed message), as {bytes, msg}; the texts stay in the page.
export function recorded(page, label, pred) {
  return page.evaluate(
    ({ label, pred }) => {
      const f = new Function("m", `return (${pred})(m);`);
      const out = [];
      for (const r of window.__raw[label]) {
        let m;
        try {
          m = JSON.parse(r.text);
        } catch {
          out.push({ bytes: r.bytes, broken: true });
          continue;
        }
        if (f(m)) out.push({ bytes: r.bytes, msg: m });
      }
      return out;
    },
    { label, pred: pred.toString() },
  );
}

// Sends `text` as it stands on channel `label`; {ok} or {error} with the browser's exception.
export function sendRaw(page, label, text) {
  return page.evaluate(
    ({ label, text }) => {
      try {
        window.orvane.channels[label].send(text);
        return { ok: true };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    },
    { label, text },
  );
}

// Waits until the page's tools channel has sent everything it queued.
export async function drained(env, label) {
  await env.until((label) => window.orvane.channels[label].bufferedAmount === 0, label, {
    what: `the ${label} channel drained`,
  });
}

// ASCII text of `n` characters that JSON carries unescaped (base64 letters of random bytes).
export function plainText(n, seed = 1) {
  let s = "";
  let x = seed >>> 0 || 1;
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    s += abc[(x >>> 0) & 63];
  }
  return s;
}

// Makes an xclip process own the CLIPBOARD with `text`; resolves once xclip serves it.
export async function xclipSet(env, text, tag) {
  const file = join(env.dir, `${tag}.txt`);
  writeFileSync(file, text);
  const p = env.startXClient("xclip", ["-selection", "clipboard", "-quiet", "-i", file], `xclip-${tag}`);
  const deadline = Date.now() + 5000;
  for (;;) {
    if (!p.running) throw new Error(`xclip ended early:\n${p.tail()}`);
    if (xclipGet(env) === text) return p;
    if (Date.now() > deadline) throw new Error("xclip did not take the clipboard");
    await sleep(50);
  }
}

export function xclipGet(env) {
  try {
    return env.x("xclip", ["-o", "-selection", "clipboard"]);
  } catch {
    return null;
  }
}

// Polls the CLIPBOARD until it holds `want`; true when it did within `timeout` ms.
export async function xclipWait(env, want, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (xclipGet(env) === want) return true;
    await sleep(100);
  }
  return false;
}
