// Screen figures of one run, each path (H.264 track, JPEG tiles) in an environment of its own:
// - glass-to-glass latency: a 4-square Gray-code marker steps on the X screen; the page reads it
//   back from every decoded video frame (requestVideoFrameCallback) or every animation frame of
//   the tile canvas; latency = first sight in the page − the moment the X server had drawn it;
// - CPU of the agent process (utime + stime from /proc, % of one core): with no session, with a
//   session on a still screen, and with the same session while part of the screen changes.
// Ratios: H.264 latency against the tile path's and against one 30 fps frame interval; the still
// session's CPU against the changing one's, and its excess over the idle agent of the same
// environment (the idle agent uses next to nothing, so a ratio against it says little).
import { sleep, withEnv } from "../../tests/e2e/lib/env.mjs";
import {
  agentPid,
  connectViewer,
  cpuPercent,
  inboundVideo,
  markerSamples,
  matchLatencies,
  missingVideo,
  percentile,
  poll,
  startMarker,
  startAnim,
  startMarkerSampler,
} from "../../tests/e2e/lib/e2evideo.mjs";

const CPU_MS = Number(process.env.BENCH_CPU_MS || 5000);
const LATENCY_MS = Number(process.env.BENCH_LATENCY_MS || 12000);
const MARKER = { x: 1536, y: 64, size: 32, periodMs: 150 };

async function measure(tiles) {
  let out;
  await withEnv({}, async (env) => {
    env.draw("#204060");
    await env.sessionCode();
    await env.agent.waitFor("  • Waiting for your technician");
    const pid = agentPid(env);
    if (!pid) throw new Error("agent process not found");
    await sleep(1000);
    const idleCpu = await cpuPercent(pid, CPU_MS);

    const { page, info } = await connectViewer(env, { tiles });
    if (tiles) await env.until(() => window.orvane.tilesDrawn >= 510, null, { what: "first full frame of tiles" });
    else await poll(() => inboundVideo(page), (s) => s.framesDecoded > 0, { timeout: 20000 });
    await sleep(2000);
    const stillCpu = await cpuPercent(pid, CPU_MS);
    // Reference: the same session while a 640 × 360 region changes 30 times a second.
    const anim = startAnim(env, 30, [256, 256, 640, 360]);
    await sleep(500);
    const changingCpu = await cpuPercent(pid, CPU_MS);
    await anim.stop();
    await sleep(1000);

    const marker = startMarker(env, MARKER);
    await sleep(300);
    const source = await startMarkerSampler(page, MARKER);
    await sleep(LATENCY_MS);
    const seen = await markerSamples(page);
    await marker.stop();
    const split = matchLatencies(marker.marks(), seen.samples, { split: true });
    const lat = split.map((e) => e.total);
    // The video path's split at the arrival of a frame's last packet: agent + network, then the
    // page (jitter buffer, decode, the frame's paint).
    const toReceive = split.filter((e) => e.toReceive != null).map((e) => e.toReceive);
    const inPage = split.filter((e) => e.toReceive != null).map((e) => e.total - e.toReceive);
    out = {
      codec: info.codec,
      source,
      idleCpu,
      stillCpu,
      changingCpu,
      steps: marker.marks().length,
      frames: seen.frames,
      unclear: seen.unclear,
      n: lat.length,
      median: percentile(lat, 50),
      p95: percentile(lat, 95),
      max: Math.max(...lat),
      toReceive: toReceive.length ? [percentile(toReceive, 50), percentile(toReceive, 95)] : null,
      inPage: inPage.length ? [percentile(inPage, 50), percentile(inPage, 95)] : null,
    };
  });
  return out;
}

const why = missingVideo({ browser: true });
if (why) {
  console.log(`screen bench skipped: ${why}`);
  process.exit(0);
}

const h264 = await measure(false);
const jpeg = await measure(true);
const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : "n/a");
for (const r of [h264, jpeg]) {
  console.log(
    `${r.codec.padEnd(5)} glass-to-glass: median ${f(r.median)} ms, p95 ${f(r.p95)} ms, max ${f(r.max)} ms ` +
      `(${r.n} of ${r.steps} marker steps seen, ${r.frames} ${r.source} frames sampled, ${r.unclear} unclear)`,
  );
  if (r.toReceive) {
    console.log(
      `${r.codec.padEnd(5)} of which to the frame's last packet in the page (agent + network): median ` +
        `${f(r.toReceive[0])} ms, p95 ${f(r.toReceive[1])} ms; from there to its paint (jitter buffer, ` +
        `decode, compositing): median ${f(r.inPage[0])} ms, p95 ${f(r.inPage[1])} ms`,
    );
  }
  console.log(
    `${r.codec.padEnd(5)} agent CPU: idle ${f(r.idleCpu)} %, still session ${f(r.stillCpu)} % of one core ` +
      `(+${f(r.stillCpu - r.idleCpu)} points over idle), changing ${f(r.changingCpu)} % ` +
      `(still/changing ${(r.stillCpu / Math.max(r.changingCpu, 0.1)).toFixed(3)})`,
  );
}
console.log(`h264/jpeg median latency: ${(h264.median / jpeg.median).toFixed(2)}; h264 median / 33.3 ms frame interval: ${(h264.median / (1000 / 30)).toFixed(2)}`);
console.log("capture-to-sample latency per frame: not measured (no per-frame capture time is exposed; ORVANE_DEBUG lines carry whole seconds)");
if (!(h264.n > 10 && jpeg.n > 10)) {
  console.log("too few marker sightings to measure latency");
  process.exit(1);
}
