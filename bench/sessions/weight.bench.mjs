// The agent's own weight with one H.264 session on a changing 1080p screen, against the idle
// agent of the same run: resident memory (and of it the heap and stacks, and the mapped files)
// and threads, sampled every 500 ms; with the picture's frame rate in the viewer (Chromium's
// decoded frames) and the glass-to-glass latency of a Gray-code marker (the method of
// bench/e2e/screen.bench.mjs), so that a lighter agent shows it did not slow the picture.
// Where the memory sits is printed too: resident memory by kind of mapping, the threads by name
// and the largest anonymous mappings; and what stays once the session has ended.
//   BENCH_SESSION_MS (20000) how long the session is measured, after its first 5 s
import { readFileSync, readdirSync } from "node:fs";

import { sleep, withEnv } from "../../tests/e2e/lib/env.mjs";
import {
  agentPid,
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

const SESSION_MS = Number(process.env.BENCH_SESSION_MS || 20000);
const WARM_MS = 5000;
const MARKER = { x: 1536, y: 32, size: 32, periodMs: 150 };
// Everything below the marker's strip changes 30 times a second.
const ANIM = [0, 96, 1920, 984];

function status(pid) {
  const out = {};
  for (const line of readFileSync(`/proc/${pid}/status`, "utf8").split("\n")) {
    const m = /^(VmRSS|RssAnon|RssFile|Threads):\s+(\d+)/.exec(line);
    if (m) out[m[1]] = Number(m[2]) * (m[1] === "Threads" ? 1 : 1024);
  }
  return { rss: out.VmRSS, anon: out.RssAnon, file: out.RssFile, threads: out.Threads };
}

// Threads grouped by name ("orvane-support" x 3, "gst-nice" ...), largest groups first.
function threadNames(pid) {
  const n = new Map();
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    let name = "?";
    try {
      name = readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8").trim();
    } catch {
      continue;
    }
    n.set(name, (n.get(name) || 0) + 1);
  }
  return [...n.entries()].sort((a, b) => b[1] - a[1]);
}

// Resident anonymous memory by mapping, largest first: [{range, kb}].
function anonMappings(pid) {
  const out = [];
  let cur = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^([0-9a-f]+-[0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      cur = { range: head[1], name: head[2] || "[anon]", kb: 0, anon: 0 };
      out.push(cur);
      continue;
    }
    const m = /^(Rss|Anonymous):\s+(\d+) kB/.exec(line);
    if (m && cur) cur[m[1] === "Rss" ? "kb" : "anon"] = Number(m[2]);
  }
  return out.filter((e) => e.anon > 0).sort((a, b) => b.anon - a.anon);
}

// Resident memory by kind, from the mappings: the allocator's arenas (64 MB aligned, with the
// main heap), thread stacks (8 MB mappings), the X shared-memory segment, the program's code and
// the libraries, and the rest of the anonymous mappings: blocks of 1 MB and more, which the
// allocator maps one by one (the encoder's buffers, the pictures). In bytes.
function residentByKind(pid) {
  const out = { blocks: 0, arenas: 0, stacks: 0, shm: 0, files: 0, other: 0 };
  let cur = null;
  const add = () => {
    if (!cur) return;
    const size = cur.end - cur.start;
    let kind = "other";
    if (cur.name.startsWith("/SYSV")) kind = "shm";
    else if (cur.name.startsWith("/")) kind = "files";
    else if (cur.name === "[heap]") kind = "arenas";
    else if (cur.name === "") {
      if (size === 8 * 2 ** 20) kind = "stacks";
      else if (cur.start % 2 ** 26 === 0) kind = "arenas";
      else kind = "blocks";
    }
    out[kind] += cur.rss * 1024;
  };
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      add();
      cur = { start: parseInt(head[1], 16), end: parseInt(head[2], 16), name: head[3], rss: 0 };
      continue;
    }
    const m = /^Rss:\s+(\d+) kB/.exec(line);
    if (m && cur) cur.rss = Number(m[1]);
  }
  add();
  return out;
}

// Samples the process every 500 ms for ms milliseconds.
async function sample(pid, ms) {
  const out = [];
  const end = Date.now() + ms;
  while (Date.now() < end) {
    out.push(status(pid));
    await sleep(500);
  }
  return out;
}

const med = (xs, k) => percentile(xs.map((x) => x[k]), 50);
const peak = (xs, k) => Math.max(...xs.map((x) => x[k]));
const mb = (v) => (v / 1e6).toFixed(1);

async function measure() {
  let out;
  await withEnv({}, async (env) => {
    env.draw("#204060");
    await env.sessionCode();
    await env.agent.waitFor("  • Waiting for your technician");
    const pid = agentPid(env);
    if (!pid) throw new Error("agent process not found");
    await sleep(2000);
    const idle = await sample(pid, 3000);

    const anim = startAnim(env, 30, ANIM);
    const marker = startMarker(env, MARKER);
    const { page } = await connectViewer(env);
    await poll(() => inboundVideo(page), (s) => s.framesDecoded > 0, { timeout: 20000 });
    await sleep(WARM_MS);
    const v0 = await inboundVideo(page);
    const t0 = performance.now();
    await startMarkerSampler(page, MARKER);
    const during = await sample(pid, SESSION_MS);
    const v1 = await inboundVideo(page);
    const t1 = performance.now();
    const seen = await markerSamples(page);
    const names = threadNames(pid);
    const maps = anonMappings(pid);
    const kinds = residentByKind(pid);
    await marker.stop();
    await anim.stop();
    // What the ended session leaves in the process (code loaded, pools started, freed memory
    // the allocator keeps).
    const endMark = env.agent.text().length;
    await page.evaluate(() => window.orvane.end());
    await env.agent.waitFor("  • Session ended. You can close this window.", { from: endMark });
    await sleep(3000);
    const after = await sample(pid, 2000);
    const lat = matchLatencies(marker.marks(), seen.samples);
    out = {
      idle,
      during,
      after,
      names,
      maps,
      kinds,
      fps: ((v1.framesDecoded - v0.framesDecoded) * 1000) / (t1 - t0),
      size: `${v1.frameWidth}x${v1.frameHeight}`,
      n: lat.length,
      steps: marker.marks().length,
      median: percentile(lat, 50),
      p95: percentile(lat, 95),
    };
  });
  return out;
}

const why = missingVideo({ browser: true });
if (why) {
  console.log(`weight bench skipped: ${why}`);
  process.exit(0);
}

const r = await measure();
const idleRss = med(r.idle, "rss");
const idleThreads = med(r.idle, "threads");
console.log(
  `idle agent            rss ${mb(idleRss)} MB (heap and stacks ${mb(med(r.idle, "anon"))}, files ` +
    `${mb(med(r.idle, "file"))})  threads ${idleThreads}`,
);
console.log(
  `one 1080p h264 session rss ${mb(med(r.during, "rss"))} MB median, ${mb(peak(r.during, "rss"))} MB peak ` +
    `(heap and stacks ${mb(med(r.during, "anon"))}, files ${mb(med(r.during, "file"))})  threads ` +
    `${med(r.during, "threads")} (peak ${peak(r.during, "threads")})`,
);
console.log(
  `after the session     rss ${mb(med(r.after, "rss"))} MB (heap and stacks ${mb(med(r.after, "anon"))}, files ` +
    `${mb(med(r.after, "file"))})  threads ${med(r.after, "threads")}`,
);
console.log(
  `session against idle  rss ${(med(r.during, "rss") / idleRss).toFixed(2)} x (+${mb(med(r.during, "rss") - idleRss)} MB), ` +
    `threads ${(med(r.during, "threads") / idleThreads).toFixed(2)} x (+${med(r.during, "threads") - idleThreads})`,
);
console.log(
  `picture               ${r.size} at ${r.fps.toFixed(1)} frames/s decoded; glass-to-glass median ` +
    `${r.median.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms (${r.n} of ${r.steps} marker steps seen)`,
);
const k = r.kinds;
console.log(
  `resident by kind      blocks of 1 MB and more ${mb(k.blocks)} MB (encoder, pictures), X shared ` +
    `memory ${mb(k.shm)}, arenas and heap ${mb(k.arenas)}, thread stacks ${mb(k.stacks)}, code and ` +
    `files ${mb(k.files)}, other ${mb(k.other)}`,
);
console.log(`threads by name       ${r.names.map(([n, c]) => `${n} ${c}`).join(", ")}`);
console.log(
  `largest heap mappings ${r.maps
    .slice(0, 8)
    .map((m) => `${(m.anon / 1024).toFixed(1)} MB${m.name === "[anon]" ? "" : " " + m.name}`)
    .join(", ")}`,
);
