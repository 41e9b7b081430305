// A technician's session through the viewer page: consent on the agent's terminal, the peer
// connection, the data channels, the info message, pointer moves reaching the X server, and the
// end of the session from the page. Once directly, once relayed through TURN only.
import assert from "node:assert/strict";
import { test } from "node:test";

import { missing, withEnv } from "./lib/env.mjs";
import { CHANNELS, checkPointerMapping } from "./lib/viewer.mjs";

async function runSession(env, { relay = false, tiles = false }) {
  const agent = env.agent;
  const code = await env.sessionCode();
  await agent.waitFor("  • Waiting for your technician");
  env.draw("#336699");

  const page = await env.openViewer();
  const mark = agent.text().length;
  await page.evaluate(({ code, relay, tiles }) => window.orvane.connect({ code, name: "E2E Technician", relay, tiles }), {
    code,
    relay,
    tiles,
  });

  // Consent is asked on the terminal and names the technician.
  await agent.waitFor("Allow access? [y/N] ", { from: mark });
  assert.ok(agent.text().slice(mark).includes("E2E Technician wants to view and control this computer."), agent.tail());
  env.answer("y");
  await agent.waitFor("  • Connected: E2E Technician is viewing this computer", { from: mark });

  await env.until(() => window.orvane.state === "connected", null, { what: 'peer connection "connected"', timeout: 30000 });
  await env.until(
    (names) => names.every((n) => window.orvane.channels[n] && window.orvane.channels[n].readyState === "open"),
    CHANNELS,
    { what: "all data channels open" },
  );
  const info = await env.until(() => window.orvane.info, null, { what: 'the "info" message' });
  assert.equal(info.t, "info");
  assert.equal(info.mode, "attended");
  assert.equal(info.monitors, 1);
  // An offer without video gets the JPEG tile stream.
  assert.equal(info.codec, tiles ? "jpeg" : "h264");

  if (relay) {
    // The pair in use runs through the TURN server on both ends.
    const types = await page.evaluate(async () => {
      const stats = await window.orvane.pc.getStats();
      let pair;
      stats.forEach((s) => {
        if (s.type === "transport" && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
      });
      if (!pair) stats.forEach((s) => s.type === "candidate-pair" && s.nominated && s.state === "succeeded" && (pair = s));
      return pair ? [stats.get(pair.localCandidateId)?.candidateType, stats.get(pair.remoteCandidateId)?.candidateType] : [];
    });
    assert.deepEqual(types, ["relay", "relay"], `candidate types of the pair in use: ${types}`);
    // The connection panel says so.
    await env.until(() => window.orvane.connection?.route === "relayed", null, { what: "the panel showing a relayed route" });
    assert.equal(await page.evaluate(() => document.querySelector("#conn-route").textContent), "Relayed (TURN)");
  }

  // Pointer moves from the page move the X pointer (fractions of the shown monitor).
  await checkPointerMapping(env, page);

  if (info.codec === "h264") {
    // The screen arrives: the browser decodes frames of the monitor's size.
    const deadline = Date.now() + 20000;
    let st;
    do {
      st = await page.evaluate(() => window.orvane.stats());
      if (st.framesDecoded > 0) break;
      await new Promise((r) => setTimeout(r, 200));
    } while (Date.now() < deadline);
    assert.ok(st.framesDecoded > 0, `no frames decoded: ${JSON.stringify(st)}`);
    assert.equal(st.frameWidth, 1920);
    assert.equal(st.frameHeight, 1080);
  }

  if (info.codec === "jpeg") {
    await env.until(() => window.orvane.tilesDrawn > 0, null, { what: "tiles drawn" });
    const g = await page.evaluate(() => window.orvane.geometry);
    assert.ok(g, "no geometry message");
    assert.deepEqual([g.width, g.height], [1920, 1080]);
  }

  const endMark = agent.text().length;
  await page.evaluate(() => window.orvane.end());
  await agent.waitFor("  • Session ended. You can close this window.", { from: endMark });
  assert.ok(agent.running, "the agent keeps running after the session");
}

const why = missing({ browser: true });

test("viewer session: consent, connected, channels, info, pointer, end", { skip: why || false, timeout: 180000 }, async () => {
  await withEnv({}, (env) => runSession(env, { relay: false }));
});

test("viewer session with the JPEG tile stream", { skip: why || false, timeout: 180000 }, async () => {
  await withEnv({}, (env) => runSession(env, { tiles: true }));
});

const whyTurn = missing({ browser: true, turn: true });

test("viewer session relayed through TURN only", { skip: whyTurn || false, timeout: 180000 }, async () => {
  await withEnv({ turn: true }, (env) => runSession(env, { relay: true }));
});
