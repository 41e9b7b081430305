// Glass-to-glass latency of the H.264 track: orvane-support.exe under Wine against the Linux
// orvane-support, each in an environment of its own, measured the way bench/e2e measures it (a
// Gray-code marker stepping on the X screen, read back from every decoded frame in the page).
//   tests/windows/e2e/run LINUX_BUILD WINDOWS_BUILD tests/windows/e2e/latency.mjs
// (node --test runs it as a plain script; it prints the figures and fails only when too few
// marker steps were seen.)
import { sleep, withEnv } from "../../e2e/lib/env.mjs";
import {
  connectViewer,
  inboundVideo,
  markerSamples,
  matchLatencies,
  missingVideo,
  percentile,
  poll,
  startMarker,
  startMarkerSampler,
} from "../../e2e/lib/e2evideo.mjs";
import { Wine, missingWine, requestSession } from "./lib/wine.mjs";

const LATENCY_MS = Number(process.env.BENCH_LATENCY_MS || 12000);
const MARKER = { x: 1536, y: 64, size: 32, periodMs: 150 };

async function measure(underWine) {
  let out;
  await withEnv({ agent: !underWine }, async (env) => {
    env.draw("#204060");
    if (underWine) {
      // The Windows program asks in a message box, not on its console.
      const wine = await Wine.start(env);
      wine.startSupport();
      const code = await env.sessionCode({ timeout: 90000 });
      await env.agent.waitFor("  • Waiting for your technician");
      const { page } = await requestSession(env, wine, code, "yes");
      const info = await env.until(() => window.orvane.info, null, { what: 'the "info" message', timeout: 60000 });
      out = await sample(env, page, info);
    } else {
      const { page, info } = await connectViewer(env);
      out = await sample(env, page, info);
    }
  });
  return out;
}

async function sample(env, page, info) {
  await poll(() => inboundVideo(page), (s) => s.framesDecoded > 0, { timeout: 30000 });
  await sleep(2000);
  const marker = startMarker(env, MARKER);
  await sleep(300);
  const source = await startMarkerSampler(page, MARKER);
  await sleep(LATENCY_MS);
  const seen = await markerSamples(page);
  await marker.stop();
  const lat = matchLatencies(marker.marks(), seen.samples);
  return {
    codec: info.codec,
    encoder: info.encoder,
    source,
    steps: marker.marks().length,
    frames: seen.frames,
    unclear: seen.unclear,
    n: lat.length,
    median: percentile(lat, 50),
    p95: percentile(lat, 95),
  };
}

const why = missingVideo({ browser: true }) || missingWine({ browser: true });
if (why) {
  console.log(`latency comparison skipped: ${why}`);
  process.exit(0);
}
const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : "n/a");
const rows = [];
for (const [name, wine] of [
  ["linux", false],
  ["wine", true],
]) {
  const r = await measure(wine);
  rows.push(r);
  console.log(
    `${name.padEnd(5)} ${r.codec} (${r.encoder ?? "?"}) glass-to-glass: median ${f(r.median)} ms, p95 ${f(r.p95)} ms ` +
      `(${r.n} of ${r.steps} marker steps seen, ${r.frames} ${r.source} frames, ${r.unclear} unclear)`,
  );
}
console.log(`wine/linux median latency: ${(rows[1].median / rows[0].median).toFixed(2)}`);
if (!rows.every((r) => r.n > 10)) {
  console.log("too few marker sightings to measure latency");
  process.exit(1);
}
