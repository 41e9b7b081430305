// A technician's session to orvane-support.exe under Wine, through the viewer page in headless
// Chromium, in the Linux end-to-end environment: the banner and code on the program's console,
// the consent message box answered on the Wine desktop (Yes, and No in a case of its own), the
// peer connection with its four channels, H.264 of the Wine screen from the GDI copy, a key frame
// on "refresh", pointer moves, clipboard text both ways, a pushed file in Downloads\Orvane, a cmd
// shell, and "end" on both sides. Once directly, once relayed through TURN only.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { test } from "node:test";

import { sleep, withEnv } from "../../e2e/lib/env.mjs";
import { inboundVideo, poll } from "../../e2e/lib/e2evideo.mjs";
import {
  CHANNELS,
  collectToolEvents,
  pushBytes,
  sameBytes,
  shellState,
  tool,
  xclipSet,
  xclipWait,
} from "../../e2e/lib/e2etools.mjs";
import { checkPointerMapping } from "../../e2e/lib/viewer.mjs";
import { Wine, missingWine, requestSession } from "./lib/wine.mjs";

const TECH = "E2E Technician";

// The program under Wine up to its code; returns {wine, support, code}.
async function startSupport(env) {
  const wine = await Wine.start(env);
  const support = wine.startSupport();
  const code = await env.sessionCode({ timeout: 90000 });
  await support.waitFor("  • Waiting for your technician");
  return { wine, support, code };
}

async function pairTypes(page) {
  return page.evaluate(async () => {
    const stats = await window.orvane.pc.getStats();
    let pair;
    stats.forEach((s) => {
      if (s.type === "transport" && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
    });
    if (!pair) stats.forEach((s) => s.type === "candidate-pair" && s.nominated && s.state === "succeeded" && (pair = s));
    return pair ? [stats.get(pair.localCandidateId)?.candidateType, stats.get(pair.remoteCandidateId)?.candidateType] : [];
  });
}

// What the page's peer connection shows of the path, for a failed video check: the selected
// candidate pair with its consent checks and answers, the data channels' traffic and the video
// receiver's counts. A path that carries nothing reads apart from a sender that stopped.
async function pathFigures(page) {
  return page.evaluate(async () => {
    const stats = await window.orvane.pc.getStats();
    const out = { at: Math.round(performance.now()), pair: null, channels: {}, video: null };
    let pairId;
    stats.forEach((s) => {
      if (s.type === "transport") pairId = s.selectedCandidatePairId;
    });
    stats.forEach((s) => {
      if (s.type === "candidate-pair" && s.id === pairId) {
        const ends = [stats.get(s.localCandidateId), stats.get(s.remoteCandidateId)].map((c) => c && `${c.candidateType} ${c.address}:${c.port}`);
        out.pair = {
          ends,
          state: s.state,
          bytesSent: s.bytesSent,
          bytesReceived: s.bytesReceived,
          lastPacketReceivedTimestamp: s.lastPacketReceivedTimestamp,
          requestsSent: s.requestsSent,
          responsesReceived: s.responsesReceived,
          requestsReceived: s.requestsReceived,
        };
      }
      if (s.type === "data-channel") out.channels[s.label] = [s.state, s.messagesReceived];
      if (s.type === "inbound-rtp" && s.kind === "video") {
        const keys = ["packetsReceived", "packetsLost", "nackCount", "pliCount", "framesReceived", "framesDecoded", "framesDropped", "lastPacketReceivedTimestamp"];
        out.video = Object.fromEntries(keys.map((k) => [k, s[k]]));
      }
    });
    return out;
  });
}

async function runSession(env, { relay = false, full = true }) {
  const { wine, support, code } = await startSupport(env);
  // The banner and the code block on the console.
  const out = support.text();
  assert.ok(out.includes("ORVANE  ·  SUPPORT"), out);
  assert.ok(out.includes("Read this code to your technician:"), out);
  assert.match(code, /^\d{6,}$/);
  env.draw("#336699");

  const mark = support.text().length;
  const { page, box } = await requestSession(env, wine, code, "yes", { relay, name: TECH });
  assert.ok(box.out.includes(`text: ${TECH} wants to view and control this computer.`), box.out);
  assert.ok(box.out.includes("answered: yes"), box.out);
  await support.waitFor(`  • Connected: ${TECH} is viewing this computer`, { from: mark, timeout: 30000 });

  await env.until(() => window.orvane.state === "connected", null, { what: 'peer connection "connected"', timeout: 60000 });
  await env.until(
    (names) => names.every((n) => window.orvane.channels[n] && window.orvane.channels[n].readyState === "open"),
    CHANNELS,
    { what: "all data channels open", timeout: 30000 },
  );
  const info = await env.until(() => window.orvane.info, null, { what: 'the "info" message' });
  assert.equal(info.mode, "attended");
  assert.equal(info.monitors, 1);
  assert.equal(info.codec, "h264");

  if (relay) assert.deepEqual(await pairTypes(page), ["relay", "relay"]);

  // The Wine screen (the X screen's size) arrives as H.264 from the GDI copy.
  const first = await poll(() => inboundVideo(page), (s) => s.framesDecoded > 0, { timeout: 30000 });
  assert.ok(first.framesDecoded > 0, `no frames decoded: ${JSON.stringify(first)}`);
  assert.deepEqual([first.frameWidth, first.frameHeight], [1920, 1080]);

  // "refresh" gives a key frame.
  await sleep(1500);
  const before = await inboundVideo(page);
  await page.evaluate(() => window.orvane.send({ t: "refresh" }));
  const after = await poll(() => inboundVideo(page), (s) => s.keyFramesDecoded > before.keyFramesDecoded, { timeout: 10000, every: 100 });
  if (!(after.keyFramesDecoded > before.keyFramesDecoded)) {
    // Still a failure; whether the key frame comes later tells a passing stall from a stream
    // that stopped for good.
    const path = await pathFigures(page);
    const later = await poll(() => inboundVideo(page), (s) => s.keyFramesDecoded > before.keyFramesDecoded, { timeout: 15000, every: 500 });
    assert.fail(
      `no key frame after "refresh": ${JSON.stringify([before, after])}\n` +
        `path: ${JSON.stringify(path)}\n` +
        `15 s later: ${JSON.stringify(later)} (${later.keyFramesDecoded > before.keyFramesDecoded ? "it came late" : "still none"})`,
    );
  }

  // Pointer moves from the page land where the monitor's fractions say.
  await checkPointerMapping(env, page);

  if (full) {
    // Clipboard text both ways: Wine's clipboard is the X CLIPBOARD.
    const fromX = `from X ${randomBytes(4).toString("hex")} · ünïcode`;
    await xclipSet(env, fromX, "x1");
    await env.until((want) => window.orvane.clip === want, fromX, { what: "the X clipboard in the viewer", timeout: 15000 });
    const fromViewer = `from the viewer ${randomBytes(4).toString("hex")} — ok`;
    assert.equal(await page.evaluate((text) => window.orvane.send({ t: "clip", text }), fromViewer), true);
    assert.equal(await xclipWait(env, fromViewer, { timeout: 15000 }), fromViewer);

    // A pushed file lands in the Wine user's Downloads\Orvane.
    const data = randomBytes(100000);
    const r = await pushBytes(page, "report.bin", data, 30000);
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.bytes, data.length);
    assert.match(r.saved, /^C:\\users\\[^\\]+\\Downloads\\Orvane\\report\.bin$/i, r.saved);
    sameBytes(readFileSync(join(wine.downloads(), "report.bin")), data, "report.bin");

    // A cmd shell answers.
    await collectToolEvents(page);
    const started = await tool(page, "shell.start", { sid: "c1", shell: "cmd" });
    assert.equal(started.ok, true, JSON.stringify(started));
    await tool(page, "shell.in", { sid: "c1", data: "echo hi\r\n" });
    try {
      await env.until(
        () =>
          /(^|\n)hi\r?\n/.test(
            window.__toolEvents.filter((m) => m.ev === "shell.out" && m.sid === "c1").map((m) => m.data).join(""),
          ),
        null,
        { what: 'the cmd shell\'s "hi"', timeout: 20000 },
      );
    } catch (e) {
      throw new Error(`${e.message}\nshell state: ${JSON.stringify(await shellState(page, "c1"))}`);
    }
    await tool(page, "shell.in", { sid: "c1", data: "exit 3\r\n" });
    await env.until(() => window.__toolEvents.some((m) => m.ev === "shell.exit" && m.sid === "c1"), null, { what: "shell.exit", timeout: 20000 });
    const st = await shellState(page, "c1");
    assert.equal(st.exit.code, 3, JSON.stringify(st.exit));
  }

  // "end" ends the session on both sides; the program keeps running.
  const endMark = support.text().length;
  await page.evaluate(() => window.orvane.end());
  await support.waitFor("  • Session ended. You can close this window.", { from: endMark, timeout: 20000 });
  await env.until(() => window.orvane.state === "closed" && window.orvane.endReason === "technician", null, { what: "the page's end" });
  assert.ok(support.running, "the program keeps running after the session");
}

let why = missingWine({ browser: true });
if (!why && spawnSync("sh", ["-c", "command -v xclip && command -v xsetroot"]).status !== 0) why = "xclip or xsetroot is not installed";

test("Windows program under Wine: a whole session through the viewer", { skip: why || false, timeout: 300000 }, async () => {
  await withEnv({ agent: false }, (env) => runSession(env, { relay: false, full: true }));
});

test("Windows program under Wine: No in the consent box rejects the request", { skip: why || false, timeout: 240000 }, async () => {
  await withEnv({ agent: false }, async (env) => {
    const { wine, support, code } = await startSupport(env);
    const mark = support.text().length;
    const { box } = await requestSession(env, wine, code, "no", { name: TECH });
    assert.ok(box.out.includes("answered: no"), box.out);
    await support.waitFor("  • You declined the connection.", { from: mark, timeout: 20000 });
    await env.until(() => document.querySelector("#phase").textContent.startsWith("The person declined the connection."), null, {
      what: "the page's rejection",
    });
    assert.equal(await env.page.evaluate(() => window.orvane.pc), null);
    assert.ok(support.running);
  });
});

const whyTurn = why || missingWine({ browser: true, turn: true });

test("Windows program under Wine: a session relayed through TURN only", { skip: whyTurn || false, timeout: 300000 }, async () => {
  await withEnv({ agent: false, turn: true }, (env) => runSession(env, { relay: true, full: false }));
});
