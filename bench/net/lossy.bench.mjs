// The H.264 track to Chromium while a share of the UDP packets is lost, both directions: a
// 1080p screen with a Gray-code marker in one corner and a change at 30 fps, either a
// window-sized one (a 640x480 rectangle) or one over the whole screen below the marker's row.
// For each content and loss rate, in an environment of its own: the frames Chromium decoded per
// second, its freezes, key frames and picture-loss requests, and the glass-to-glass latency of
// the marker (median, p95). Each figure is printed against the loss-free run of the same content
// in the same run of the bench.
//
// The loss is an nftables rule in the test's own network namespace: every UDP packet that
// leaves a socket there (agent to browser and browser to agent alike) is dropped with the
// given probability, set only once the session is up.
import { spawnSync } from "node:child_process";

import { sleep, withEnv } from "../../tests/e2e/lib/env.mjs";
import {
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

const RUN_MS = Number(process.env.BENCH_LOSS_MS || 15000);
const RATES = (process.env.BENCH_LOSS_RATES || "0,5,10,20").split(",").map(Number);
const MARKER = { x: 1800, y: 16, size: 24, periodMs: 200 };
const CONTENTS = (process.env.BENCH_LOSS_CONTENTS || "window,full").split(",");
// The window's size (BENCH_LOSS_WINDOW, "WxH"), centred: 640x480 changes about as many bits a
// second as the window-sized change of the capped-path figures (560 kbit/s).
const [WW, WH] = (process.env.BENCH_LOSS_WINDOW || "640x480").split("x").map(Number);
const AREAS = { window: [(1920 - WW) >> 1, (1080 - WH) >> 1, WW, WH], full: [0, 64, 1920, 1016] };

function nft(args) {
  const r = spawnSync("nft", args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`nft ${args.join(" ")}: ${r.stderr || r.error}`);
}

function setLoss(percent) {
  spawnSync("nft", ["delete", "table", "inet", "orvane_loss"], { encoding: "utf8" });
  if (!percent) return;
  nft(["add", "table", "inet", "orvane_loss"]);
  nft(["add", "chain", "inet", "orvane_loss", "out", "{ type filter hook output priority 0 ; }"]);
  nft(["add", "rule", "inet", "orvane_loss", "out", "meta", "l4proto", "udp", "numgen", "random", "mod", "100", "<", String(percent), "drop"]);
}

function videoStats(page) {
  return page.evaluate(async () => {
    const out = { framesDecoded: 0, framesReceived: 0, framesDropped: 0, keyFramesDecoded: 0, pliCount: 0, nackCount: 0, freezeCount: 0, totalFreezesDuration: 0, packetsLost: 0, packetsReceived: 0, fecPacketsReceived: 0, fecPacketsDiscarded: 0, retransmittedPacketsReceived: 0, bytesReceived: 0, jitterBufferDelay: 0, jitterBufferEmittedCount: 0, qpSum: 0 };
    const stats = await window.orvane.pc.getStats();
    stats.forEach((r) => {
      if (r.type === "inbound-rtp" && r.kind === "video") for (const k of Object.keys(out)) out[k] = r[k] || 0;
    });
    return out;
  });
}

async function measure(content, loss, fec) {
  let out;
  await withEnv({ agentEnv: { ORVANE_RTC_FEC: String(fec) } }, async (env) => {
    env.draw("#204060");
    await env.sessionCode();
    await env.agent.waitFor("  • Waiting for your technician");
    const { page } = await connectViewer(env, { tiles: false });
    await poll(() => inboundVideo(page), (s) => s.framesDecoded > 0, { timeout: 20000 });
    if (process.env.BENCH_LOSS_SDP) {
      const sdp = await page.evaluate(() => window.orvane.pc.remoteDescription.sdp);
      console.log(sdp.split("\r\n").filter((l) => /^(m=video|a=rtpmap|a=fmtp|a=ssrc-group)/.test(l)).join("\n"));
    }
    const anim = startAnim(env, 30, AREAS[content]);
    const marker = startMarker(env, MARKER);
    await sleep(2000);
    setLoss(loss);
    try {
      await sleep(1000); // the rate rule's first reaction is part of the figure, the step is not
      const a = await videoStats(page);
      const t0 = Date.now();
      await startMarkerSampler(page, MARKER);
      await sleep(RUN_MS);
      const seen = await markerSamples(page);
      const b = await videoStats(page);
      const secs = (Date.now() - t0) / 1000;
      const lat = matchLatencies(marker.marks(), seen.samples);
      const d = (k) => b[k] - a[k];
      out = {
        content,
        loss,
        fec,
        fps: d("framesDecoded") / secs,
        receivedFps: d("framesReceived") / secs,
        keyFrames: d("keyFramesDecoded"),
        plis: d("pliCount"),
        nacks: d("nackCount"),
        freezes: d("freezeCount"),
        frozenS: d("totalFreezesDuration"),
        lostPct: (100 * d("packetsLost")) / Math.max(1, d("packetsLost") + d("packetsReceived")),
        fecPackets: d("fecPacketsReceived"),
        rtx: d("retransmittedPacketsReceived"),
        kbps: (8 * d("bytesReceived")) / secs / 1000,
        jbMs: d("jitterBufferEmittedCount") ? (1000 * d("jitterBufferDelay")) / d("jitterBufferEmittedCount") : NaN,
        qp: d("framesDecoded") ? d("qpSum") / d("framesDecoded") : NaN,
        n: lat.length,
        steps: seen.samples.length,
        median: percentile(lat, 50),
        p95: percentile(lat, 95),
      };
    } finally {
      setLoss(0);
      await marker.stop();
      await anim.stop();
    }
  });
  return out;
}

const why = missingVideo({ browser: true });
if (why || spawnSync("nft", ["--version"]).status !== 0) {
  console.log(`lossy bench skipped: ${why || "nft is not installed"}`);
  process.exit(0);
}

// Each content and loss rate without forward error correction (the agent's default) and, with
// BENCH_LOSS_FEC set to a share of recovery packets (ORVANE_RTC_FEC), with it right after: the
// same machine state for both. BENCH_LOSS_ROUNDS repeats the whole set, so that the clean
// reference is measured again between the lossy runs on a machine whose load changes.
const FEC = Number(process.env.BENCH_LOSS_FEC || 0);
const FECS = FEC ? [0, FEC] : [0];
const ROUNDS = Number(process.env.BENCH_LOSS_ROUNDS || 1);
const rows = [];
for (let round = 0; round < ROUNDS; round++)
  for (const content of CONTENTS)
    for (const loss of RATES)
      for (const fec of FECS) rows.push({ round, ...(await measure(content, loss, fec)) });
const f = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : "n/a");
for (const content of CONTENTS) for (let round = 0; round < ROUNDS; round++) for (const fec of FECS) {
  const mine = rows.filter((x) => x.content === content && x.round === round);
  const clean = mine.find((r) => r.loss === 0 && r.fec === fec) || mine.find((r) => r.fec === fec);
  for (const r of mine.filter((x) => x.fec === fec)) {
    const other = mine.find((x) => x.loss === r.loss && x.fec !== fec);
    console.log(
      `${content.padEnd(6)} FEC ${String(fec).padStart(2)} %, loss ${String(r.loss).padStart(2)} %: ${f(r.fps)} fps decoded (${f(r.fps / clean.fps, 2)} of clean), ` +
        `glass-to-glass median ${f(r.median)} ms, p95 ${f(r.p95)} ms (${r.n} marker steps; ${f(r.median / clean.median, 2)} of clean); ` +
        `${f(r.receivedFps)} fps received, ${r.keyFrames} key frames, ${r.plis} PLI, ${r.nacks} NACK, ${r.freezes} freezes (${f(r.frozenS)} s), ` +
        `packets lost ${f(r.lostPct)} %, ${r.rtx} retransmitted, ${r.fecPackets} FEC packets counted, ${f(r.kbps, 0)} kbit/s, mean QP ${f(r.qp)}, jitter buffer ${f(r.jbMs)} ms` +
        (fec && other ? `; against no FEC: fps ${f(r.fps / other.fps, 2)}, median latency ${f(r.median / other.median, 2)}` : ""),
    );
  }
}
