// Helpers for the screen tests and benchmarks: painting on the X screen with the xpaint client,
// a connected viewer, inbound video and data-channel figures from the page, a marker sampler
// that runs on decoded frames in the page, and the agent's CPU time from /proc.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { BUILD, missing, sleep } from "./env.mjs";
import * as shared from "./viewer.mjs";

export const XPAINT = join(BUILD, "orvane-e2e-xpaint");

// Why this machine cannot run the screen tests, or "" when it can.
export function missingVideo(opts = {}) {
  const why = missing(opts);
  if (why) return why;
  if (!existsSync(XPAINT)) return `${XPAINT} is not built`;
  return "";
}

// ---- painting -------------------------------------------------------------------------------

// One filled rectangle; rgb as "rrggbb".
export function fillRect(env, x, y, w, h, rgb) {
  env.x(XPAINT, ["fill", String(x), String(y), String(w), String(h), rgb]);
}

// A client that keeps repainting a rectangle fps times a second; stop() it to leave a still screen.
export function startAnim(env, fps, [x, y, w, h] = [0, 0, 1920, 1080]) {
  return env.startXClient(XPAINT, ["anim", String(fps), String(x), String(y), String(w), String(h)], "xpaint-anim");
}

// A client that steps a 4-square Gray-code marker every periodMs; marks() gives what it drew:
// [{n, code, t}] with t in wall-clock milliseconds.
export function startMarker(env, { x, y, size, periodMs }) {
  const p = env.startXClient(XPAINT, ["marker", String(x), String(y), String(size), String(periodMs)], "xpaint-marker");
  p.marks = () => {
    const out = [];
    for (const m of p.output.matchAll(/^mark (\d+) ([\d.]+)$/gm)) {
      const n = Number(m[1]);
      const k = n & 15;
      out.push({ n, code: k ^ (k >> 1), t: Number(m[2]) });
    }
    return out;
  };
  return p;
}

// ---- the viewer -----------------------------------------------------------------------------

// A viewer connected to the agent (consent answered) with its "info" message; tiles: true makes
// an offer without video.
export async function connectViewer(env, { tiles = false, name = "E2E Technician" } = {}) {
  const page = await shared.connectViewer(env, { tiles, name });
  const info = await page.evaluate(() => window.orvane.info);
  return { page, info };
}

// The inbound video figures of the page's peer connection (zeros before the track arrives).
export function inboundVideo(page) {
  return page.evaluate(async () => {
    const out = { framesDecoded: 0, keyFramesDecoded: 0, pliCount: 0, firCount: 0, frameWidth: 0, frameHeight: 0, bytesReceived: 0 };
    const pc = window.orvane.pc;
    if (!pc) return out;
    const stats = await pc.getStats();
    stats.forEach((r) => {
      if (r.type === "inbound-rtp" && r.kind === "video") {
        for (const k of Object.keys(out)) out[k] = r[k] || 0;
      }
    });
    return out;
  });
}

// Bytes received on a data channel, from the peer connection's statistics.
export function channelBytes(page, label) {
  return page.evaluate(async (label) => {
    const pc = window.orvane.pc;
    if (!pc) return 0;
    const stats = await pc.getStats();
    let n = 0;
    stats.forEach((r) => {
      if (r.type === "data-channel" && r.label === label) n += r.bytesReceived || 0;
    });
    return n;
  }, label);
}

// Waits until fn() (a node-side async function) satisfies ok, polling; returns the last value.
export async function poll(fn, ok, { timeout = 10000, every = 200 } = {}) {
  const deadline = Date.now() + timeout;
  let v;
  for (;;) {
    v = await fn();
    if (ok(v) || Date.now() > deadline) return v;
    await sleep(every);
  }
}

// The mean colour of a w×h region of what the page shows (the canvas of the tile stream, or the
// video drawn into a canvas), as [r, g, b].
export function shownColour(page, { x, y, w, h }) {
  return page.evaluate(
    ({ x, y, w, h }) => {
      const v = document.querySelector("#video");
      const c = document.querySelector("#canvas");
      const src = v && !v.hidden && v.videoWidth ? v : c;
      const tmp = document.createElement("canvas");
      tmp.width = w;
      tmp.height = h;
      const ctx = tmp.getContext("2d", { willReadFrequently: true });
      ctx.drawImage(src, x, y, w, h, 0, 0, w, h);
      const d = ctx.getImageData(0, 0, w, h).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) sum[k] += d[i + k];
      return sum.map((s) => Math.round(s / (w * h)));
    },
    { x, y, w, h },
  );
}

// Starts sampling the marker in the page: on every decoded video frame (requestVideoFrameCallback)
// or every animation frame for the tile canvas, the 4 squares are read back; each change of the
// code is recorded as {code, t} with t in wall-clock milliseconds. markerSamples() collects them.
export function startMarkerSampler(page, { x, y, size }) {
  return page.evaluate(
    ({ x, y, size }) => {
      const v = document.querySelector("#video");
      const c = document.querySelector("#canvas");
      const useVideo = v && !v.hidden && !!v.srcObject;
      const tmp = document.createElement("canvas");
      tmp.width = 4 * size;
      tmp.height = size;
      const ctx = tmp.getContext("2d", { willReadFrequently: true });
      const st = { samples: [], last: -1, frames: 0, unclear: 0, stop: false };
      window.__marker = st;
      const wall = () => performance.timeOrigin + performance.now();
      const read = (src) => {
        ctx.drawImage(src, x, y, 4 * size, size, 0, 0, 4 * size, size);
        const d = ctx.getImageData(0, size >> 1, 4 * size, 1).data;
        let code = 0;
        for (let b = 0; b < 4; b++) {
          const i = (b * size + (size >> 1)) * 4;
          const lum = (d[i] + d[i + 1] + d[i + 2]) / 3;
          if (lum > 80 && lum < 175) return -1;
          if (lum >= 175) code |= 1 << b;
        }
        return code;
      };
      // meta: the video frame's metadata, whose receiveTime (the frame's last packet in) splits
      // the latency into the sender's and network's part and the page's.
      const take = (src, t, meta) => {
        st.frames++;
        const code = read(src);
        if (code < 0) {
          st.unclear++;
          return;
        }
        if (code !== st.last) {
          const recv = meta && meta.receiveTime > 0 ? performance.timeOrigin + meta.receiveTime : null;
          st.samples.push({ code, t, recv });
          st.last = code;
        }
      };
      if (useVideo) {
        const step = (_now, meta) => {
          if (st.stop) return;
          take(v, wall(), meta);
          v.requestVideoFrameCallback(step);
        };
        v.requestVideoFrameCallback(step);
      } else {
        const step = () => {
          if (st.stop) return;
          take(c, wall());
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }
      return useVideo ? "video" : "canvas";
    },
    { x, y, size },
  );
}

export function markerSamples(page) {
  return page.evaluate(() => {
    const st = window.__marker;
    st.stop = true;
    return { samples: st.samples, frames: st.frames, unclear: st.unclear };
  });
}

// Latencies (ms) from marker draws to their first sight in the page: each seen code is matched
// with the latest draw of that code at or before the sighting. The first sighting is the code
// already on screen and is left out.
// With { split: true }, each entry is { total, toReceive } where toReceive is the part up to the
// arrival of the frame's last packet (null where the page does not tell).
export function matchLatencies(marks, samples, { split = false } = {}) {
  const out = [];
  for (const s of samples.slice(1)) {
    let best = null;
    for (const m of marks) if (m.code === s.code && m.t <= s.t + 1) best = m;
    if (!best) continue;
    const total = Math.max(0, s.t - best.t);
    out.push(split ? { total, toReceive: s.recv == null ? null : Math.max(0, s.recv - best.t) } : total);
  }
  return out;
}

export function percentile(values, p) {
  if (!values.length) return NaN;
  const v = [...values].sort((a, b) => a - b);
  const i = Math.min(v.length - 1, Math.max(0, Math.ceil((p / 100) * v.length) - 1));
  return v[i];
}

// ---- the agent process ----------------------------------------------------------------------

// The pid of the support program itself (the agent runs as a child of the pty runner).
export function agentPid(env) {
  const seen = [env.agent.pid];
  while (seen.length) {
    const pid = seen.shift();
    let comm = "";
    try {
      comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    } catch {
      continue;
    }
    if (comm.startsWith("orvane-support")) return pid;
    try {
      const kids = readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim();
      if (kids) seen.push(...kids.split(/\s+/).map(Number));
    } catch {
      // gone
    }
  }
  return 0;
}

// The process's user + system CPU time in seconds.
export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  // Fields after the command: state is field 3 of the file, utime 14 and stime 15.
  return (Number(f[11]) + Number(f[12])) / 100;
}

// CPU use of the process over ms milliseconds, as % of one core.
export async function cpuPercent(pid, ms) {
  const c0 = cpuSeconds(pid);
  const t0 = performance.now();
  await sleep(ms);
  const c1 = cpuSeconds(pid);
  const t1 = performance.now();
  return ((c1 - c0) / ((t1 - t0) / 1000)) * 100;
}
