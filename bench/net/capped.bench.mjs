// The H.264 track to Chromium over a path whose rate is capped, with a deep queue in front of
// the cap (a home uplink with a modem buffer): a token bucket on lo inside the bench's own
// network namespace, `tc qdisc add dev lo root tbf rate R burst 16kb latency 400ms`. For each
// cap and each content (a full-screen change at 30 fps, a scrolling page of text), in an
// environment of its own, capped from the viewer's first picture on: the glass-to-glass latency of a Gray-code marker (median, p95) and
// the frames Chromium decoded per second, after the first 5 s under the cap; then the cap is
// lifted, and the time until the picture is as sharp as in the clean run of the same content
// (its mean quantiser within 3 of the clean run's) is measured. Each figure is printed against
// the clean run of the same content, and checked against its goal.
import { spawnSync } from "node:child_process";

import { sleep, withEnv } from "../../tests/e2e/lib/env.mjs";
import {
  XPAINT,
  connectViewer,
  inboundVideo,
  markerSamples,
  matchLatencies,
  missingVideo,
  percentile,
  poll,
  startAnim,
  startMarker,
  startMarkerSampler,
} from "../../tests/e2e/lib/e2evideo.mjs";

const RUN_MS = Number(process.env.BENCH_CAP_MS || 15000);
const SETTLE_MS = 5000; // the start under the cap is not part of the figures
const LIFT_MS = 8000; // how long to watch for a sharp picture once the cap is lifted
const CAPS = (process.env.BENCH_CAPS || "0,800kbit,3mbit").split(",");
const CONTENTS = (process.env.BENCH_CAP_CONTENTS || "full,text").split(",");
const MARKER = { x: 1800, y: 16, size: 24, periodMs: 200 };
const AREA = [0, 64, 1920, 1016];
const GOAL = { median: 150, p95: 300, fullFps800: 10, sharpS: 3, qpSlack: 3 };

function tc(args, { must = true } = {}) {
  const r = spawnSync("tc", args, { encoding: "utf8" });
  if (must && r.status !== 0) throw new Error(`tc ${args.join(" ")}: ${r.stderr || r.error}`);
}

function setCap(cap) {
  tc(["qdisc", "del", "dev", "lo", "root"], { must: false });
  if (cap !== "0") tc(["qdisc", "add", "dev", "lo", "root", "tbf", "rate", cap, "burst", "16kb", "latency", "400ms"]);
}

function stats(page) {
  return page.evaluate(async () => {
    const out = { framesDecoded: 0, qpSum: 0, nackCount: 0, pliCount: 0, packetsLost: 0, packetsReceived: 0, retransmittedPacketsReceived: 0, bytesReceived: 0, jitterBufferDelay: 0, jitterBufferEmittedCount: 0, estimate: 0 };
    const st = await window.orvane.pc.getStats();
    st.forEach((r) => {
      if (r.type === "inbound-rtp" && r.kind === "video") for (const k of Object.keys(out)) if (k in r) out[k] = r[k] || 0;
      if (r.type === "candidate-pair" && r.nominated && r.availableIncomingBitrate) out.estimate = r.availableIncomingBitrate;
    });
    return out;
  });
}

function startContent(env, content) {
  if (content === "full") return startAnim(env, 30, AREA);
  return env.startXClient(XPAINT, ["scroll", "30", ...AREA.map(String)], "xpaint-scroll");
}

const meanQp = (a, b) => (b.framesDecoded > a.framesDecoded ? (b.qpSum - a.qpSum) / (b.framesDecoded - a.framesDecoded) : NaN);

async function measure(content, cap, cleanQp) {
  let out;
  await withEnv({}, async (env) => {
    env.draw("#204060");
    await env.sessionCode();
    await env.agent.waitFor("  • Waiting for your technician");
    try {
      const { page } = await connectViewer(env, { tiles: false });
      await poll(() => inboundVideo(page), (s) => s.framesDecoded > 0, { timeout: 30000 });
      // The cap from the first picture on (the viewer page itself loads over the same lo).
      setCap(cap);
      const anim = startContent(env, content);
      const marker = startMarker(env, MARKER);
      try {
        await sleep(SETTLE_MS);
        const a = await stats(page);
        const t0 = Date.now();
        await startMarkerSampler(page, MARKER);
        await sleep(RUN_MS);
        const seen = await markerSamples(page);
        const b = await stats(page);
        const secs = (Date.now() - t0) / 1000;
        const lat = matchLatencies(marker.marks(), seen.samples);
        const d = (k) => b[k] - a[k];
        out = {
          content,
          cap,
          fps: d("framesDecoded") / secs,
          qp: meanQp(a, b),
          median: percentile(lat, 50),
          p95: percentile(lat, 95),
          n: lat.length,
          kbps: (8 * d("bytesReceived")) / secs / 1000,
          estimateKbps: b.estimate / 1000,
          nacks: d("nackCount"),
          plis: d("pliCount"),
          rtx: d("retransmittedPacketsReceived"),
          lostPct: (100 * d("packetsLost")) / Math.max(1, d("packetsLost") + d("packetsReceived")),
          jbMs: d("jitterBufferEmittedCount") ? (1000 * d("jitterBufferDelay")) / d("jitterBufferEmittedCount") : NaN,
          sharpS: NaN,
        };
        if (cap !== "0" && Number.isFinite(cleanQp)) {
          // Lift the cap; sharp again once the quantiser of a half-second window is back.
          setCap("0");
          const lifted = Date.now();
          let prev = await stats(page);
          while (Date.now() - lifted < LIFT_MS) {
            await sleep(500);
            const now = await stats(page);
            if (meanQp(prev, now) <= cleanQp + GOAL.qpSlack) {
              out.sharpS = (Date.now() - lifted) / 1000;
              break;
            }
            prev = now;
          }
        }
      } finally {
        await marker.stop();
        await anim.stop();
      }
    } finally {
      setCap("0");
    }
  });
  return out;
}

const why = missingVideo({ browser: true });
if (why || spawnSync("tc", ["-V"]).status !== 0) {
  console.log(`capped bench skipped: ${why || "tc is not installed"}`);
  process.exit(0);
}

const f = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : "n/a");
let missed = 0;
for (const content of CONTENTS) {
  const clean = await measure(content, "0", NaN);
  for (const cap of CAPS) {
    const r = cap === "0" ? clean : await measure(content, cap, clean.qp);
    const goals = [
      r.median <= GOAL.median,
      r.p95 <= GOAL.p95,
      !(content === "full" && cap === "800kbit") || r.fps >= GOAL.fullFps800,
      cap === "0" || r.sharpS <= GOAL.sharpS,
    ];
    const ok = goals.every(Boolean);
    if (!ok) missed++;
    console.log(
      `${content.padEnd(4)} cap ${cap.padStart(7)}: glass-to-glass median ${f(r.median)} ms, p95 ${f(r.p95)} ms (${r.n} marker steps), ` +
        `${f(r.fps)} fps decoded (${f(r.fps / clean.fps, 2)} of clean), mean QP ${f(r.qp)} (clean ${f(clean.qp)}), ` +
        (cap === "0" ? "" : `sharp ${f(r.sharpS)} s after the cap is lifted, `) +
        `${f(r.kbps, 0)} kbit/s, viewer's estimate ${f(r.estimateKbps, 0)} kbit/s, packets lost ${f(r.lostPct)} %, ` +
        `${r.nacks} NACK, ${r.rtx} retransmitted, ${r.plis} PLI, jitter buffer ${f(r.jbMs)} ms${ok ? "" : "  [goal missed]"}`,
    );
  }
}
console.log(missed ? `capped bench: ${missed} run(s) missed a goal` : "capped bench: every goal met");
