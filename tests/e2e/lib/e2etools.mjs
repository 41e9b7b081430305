// Helpers for the tests of remote tools, pushed files and the clipboard: one connected viewer
// session, bytes between node and the page, collected tools-channel events, files appearing on
// disk, and the X CLIPBOARD of the environment's Xvfb through xclip.
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

import { sleep } from "./env.mjs";

export { CHANNELS, connectViewer, xclipGet, xclipSet, xclipWait } from "./viewer.mjs";


// Where the agent saves pushed files: the env gives it a private HOME, and the test clears the
// XDG variables so that nothing of the runner's own desktop settings leaks in.
export const AGENT_ENV = { XDG_DOWNLOAD_DIR: "", XDG_CONFIG_HOME: "" };
export const downloadsDir = (env) => join(env.home, "Downloads", "Orvane");

// What the viewer page still shows of a session that ended: whether the summary is there, the
// computer's and the encoder's facts, the rows of the file list, and whether the connect form is.
export function endedPageLeftovers(page) {
  return page.evaluate(() => ({
    summary: /^The session lasted .+, \d+ files? moved\.$/.test(document.querySelector("#ended-summary").textContent),
    facts: ["#info-host", "#info-os", "#info-codec", "#enc-name", "#enc-capture", "#enc-size"].map((id) => document.querySelector(id).textContent),
    files: document.querySelectorAll("#fs-body tr").length,
    form: getComputedStyle(document.querySelector("header.bar")).display !== "none",
  }));
}

// The promise's value; an error naming `what` when it takes longer than ms (a reply that never
// comes fails the case at once instead of hanging the test until its time-out).
export async function bounded(promise, ms, what) {
  const late = Symbol("late");
  let timer;
  const timeout = new Promise((r) => {
    timer = setTimeout(() => r(late), ms);
  });
  const v = await Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
  if (v === late) throw new Error(`${what}: no answer within ${ms} ms`);
  return v;
}

// One tools request through the page; the reply object.
export function tool(page, op, args = {}, ms = 20000) {
  return bounded(page.evaluate(({ op, args }) => window.orvane.tool(op, args), { op, args }), ms, `tools request ${op}`);
}

// Records every event ("ev") that arrives on the tools channel in window.__toolEvents, next to
// the viewer's own handler.
export async function collectToolEvents(page) {
  await page.evaluate(() => {
    window.__toolEvents = [];
    window.orvane.channels.tools.addEventListener("message", (e) => {
      if (typeof e.data !== "string") return;
      try {
        const m = JSON.parse(e.data);
        if (m && typeof m.ev === "string") window.__toolEvents.push(m);
      } catch {
        // not ours to judge
      }
    });
  });
}

// The collected output of one shell (the "shell.out" texts joined), and its exit event if any.
export async function shellState(page, sid) {
  return page.evaluate((sid) => {
    const evs = window.__toolEvents.filter((m) => m.sid === sid);
    return {
      out: evs.filter((m) => m.ev === "shell.out").map((m) => m.data).join(""),
      exit: evs.find((m) => m.ev === "shell.exit") || null,
    };
  }, sid);
}

// Pushes bytes as a file named `name` through window.orvane.push; the agent's reply.
export function pushBytes(page, name, bytes, ms = 20000) {
  const run = page.evaluate(
    ({ name, b64 }) => {
      const bin = atob(b64);
      const a = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) a[i] = bin.charCodeAt(i);
      return window.orvane.push(name, a);
    },
    { name, b64: Buffer.from(bytes).toString("base64") },
  );
  return bounded(run, ms, `push of ${name}`);
}

// Waits until `path` exists with `size` bytes; returns its content.
export async function waitForFile(path, size, { timeout = 15000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (existsSync(path) && statSync(path).size === size) return readFileSync(path);
    if (Date.now() > deadline) {
      const now = existsSync(path) ? `${statSync(path).size} bytes` : "missing";
      throw new Error(`${path} did not reach ${size} bytes within ${timeout} ms (${now})`);
    }
    await sleep(50);
  }
}

// Byte-for-byte comparison with a short message instead of a dump of both buffers.
export function sameBytes(got, want, what) {
  assert.equal(got.length, want.length, `${what}: ${got.length} bytes, want ${want.length}`);
  const i = got.findIndex((b, k) => b !== want[k]);
  assert.equal(i, -1, `${what}: first difference at byte ${i}`);
}

// ---- the X CLIPBOARD ------------------------------------------------------------------------

// Sends one request object as it stands on the tools channel and resolves with the reply that
// carries its id (null after `timeout` ms); for requests the page's client treats as fire-and-forget.
export function rawRequest(page, req, timeout = 5000) {
  return page.evaluate(
    ({ req, timeout }) =>
      new Promise((res) => {
        const dc = window.orvane.channels.tools;
        const done = (m) => {
          dc.removeEventListener("message", on);
          clearTimeout(timer);
          res(m);
        };
        const on = (e) => {
          let m;
          try {
            m = JSON.parse(e.data);
          } catch {
            return;
          }
          if (m && !m.ev && m.id === req.id) done(m);
        };
        const timer = setTimeout(() => done(null), timeout);
        dc.addEventListener("message", on);
        dc.send(JSON.stringify(req));
      }),
    { req, timeout },
  );
}

// Drops files on the page element `sel` as a drag from the desktop would: dragenter, dragover
// and drop with a DataTransfer that holds them. files: [{name, bytes}].
export function dropFiles(page, sel, files) {
  return page.evaluate(
    ({ sel, files }) => {
      const dt = new DataTransfer();
      for (const f of files) {
        const bin = atob(f.b64);
        const a = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) a[i] = bin.charCodeAt(i);
        dt.items.add(new File([a], f.name, { type: "application/octet-stream" }));
      }
      const target = document.querySelector(sel);
      const r = target.getBoundingClientRect();
      const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 };
      let accepted = true;
      for (const type of ["dragenter", "dragover", "drop"]) {
        const ev = new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true, ...at });
        target.dispatchEvent(ev);
        if (type !== "dragenter") accepted = accepted && ev.defaultPrevented;
      }
      return accepted;
    },
    { sel, files: files.map((f) => ({ name: f.name, b64: Buffer.from(f.bytes).toString("base64") })) },
  );
}
