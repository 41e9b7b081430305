// Helpers for the large-message tests: a connected viewer, the raw messages of a data channel
// as the page received them (byte sizes included), exact-size sends from the page, and the X
// CLIPBOARD through xclip.
import * as shared from "./viewer.mjs";

// Connects the viewer, allows it on the terminal and waits for every channel and "info".
export function connectViewer(env, name = "Big Message Technician") {
  return shared.connectViewer(env, { name });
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

export const xclipSet = shared.xclipSet;
export const xclipGet = shared.xclipGet;

// True when the CLIPBOARD holds `want` within `timeout` ms.
export async function xclipWait(env, want, timeout = 10000) {
  return (await shared.xclipWait(env, want, { timeout })) === want;
}
