// The screen as the technician's browser sees it: the H.264 track (frame size, frame rate with a
// changing and a still screen, key frames on "refresh" and on the browser's picture-loss
// request) and the JPEG tile stream for an offer without video (the canvas shows the screen's
// colours, and a still screen sends nothing).
import assert from "node:assert/strict";
import { test } from "node:test";

import { sleep, withEnv } from "./lib/env.mjs";
import { channelBytes, connectViewer, fillRect, inboundVideo, missingVideo, poll, shownColour, startAnim } from "./lib/e2evideo.mjs";

const BACKGROUND = "204060";
const rgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
const near = (got, want, tol) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

// framesDecoded per second over ms.
async function decodeRate(page, ms) {
  const a = await inboundVideo(page);
  const t0 = performance.now();
  await sleep(ms);
  const b = await inboundVideo(page);
  return { rate: ((b.framesDecoded - a.framesDecoded) * 1000) / (performance.now() - t0), last: b };
}

// Waits until keyFramesDecoded passes `above`; returns the figures.
function keyFrameAfter(page, above, timeout = 5000) {
  return poll(() => inboundVideo(page), (s) => s.keyFramesDecoded > above, { timeout, every: 100 });
}

const why = missingVideo({ browser: true });

test("H.264 track: picture size, frame rate changing and still, key frames on refresh and PLI", { skip: why || false, timeout: 120000 }, async () => {
  await withEnv({}, async (env) => {
    env.draw(`#${BACKGROUND}`);
    const { page, info } = await connectViewer(env);
    assert.equal(info.codec, "h264");
    const first = await poll(() => inboundVideo(page), (s) => s.framesDecoded > 0, { timeout: 20000 });
    assert.ok(first.framesDecoded > 0, `no frames decoded: ${JSON.stringify(first)}`);
    assert.deepEqual([first.frameWidth, first.frameHeight], [1920, 1080]);
    // Chromium offers the playout-delay extension: the answer takes it up with the offer's id.
    const sdp = await page.evaluate(() => ({ offer: window.orvane.pc.localDescription.sdp, answer: window.orvane.pc.remoteDescription.sdp }));
    const delay = /a=extmap:(\d+) http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay/;
    const offered = sdp.offer.match(delay);
    if (offered) assert.equal(sdp.answer.match(delay)?.[1], offered[1], "playout-delay extension in the answer");

    // A screen that changes 60 times a second: the track runs at up to the session's 30 fps,
    // as fast as this machine encodes (13-15 fps when it ran at a quarter of its usual speed;
    // the figure itself is the latency bench's). Far above the still screen's rate below.
    const anim = startAnim(env, 60, [256, 256, 640, 360]);
    await sleep(1000);
    const moving = await decodeRate(page, 3000);
    assert.ok(moving.rate >= 8, `${moving.rate.toFixed(1)} frames/s decoded on a changing screen`);
    assert.deepEqual([moving.last.frameWidth, moving.last.frameHeight], [1920, 1080]);

    // Still: next to nothing is sent, and the picture shows the screen.
    await anim.stop();
    await sleep(1000);
    const still = await decodeRate(page, 3000);
    assert.ok(still.rate <= 3, `${still.rate.toFixed(1)} frames/s decoded on a still screen`);
    const bg = await shownColour(page, { x: 1500, y: 800, w: 64, h: 64 });
    assert.ok(near(bg, rgb(BACKGROUND), 12), `background shown as ${bg}, drawn as ${rgb(BACKGROUND)}`);

    // Key frames: none come by themselves while the screen changes slowly; "refresh" and a
    // picture-loss request from the browser each bring one.
    const slow = startAnim(env, 10, [256, 256, 640, 360]);
    await sleep(1500);
    const base = await inboundVideo(page);
    await sleep(1500);
    const calm = await inboundVideo(page);
    assert.ok(calm.framesDecoded > base.framesDecoded, "frames flow while the screen changes");
    assert.equal(calm.keyFramesDecoded, base.keyFramesDecoded, "no key frame without a request");

    await page.evaluate(() => window.orvane.send({ t: "refresh" }));
    const afterRefresh = await keyFrameAfter(page, calm.keyFramesDecoded);
    assert.equal(afterRefresh.keyFramesDecoded, calm.keyFramesDecoded + 1, `key frames after "refresh": ${JSON.stringify(afterRefresh)}`);

    // The browser's own key-frame request (an RTCP PLI) from an encoded-frame transform on the
    // video receiver.
    await sleep(500);
    const beforePli = await inboundVideo(page);
    const sent = await page.evaluate(async () => {
      const src = `onrtctransform = (e) => {
        const t = e.transformer;
        self.onmessage = () => t.sendKeyFrameRequest().then(() => self.postMessage("sent"), (err) => self.postMessage(String(err)));
        t.readable.pipeTo(t.writable);
        self.postMessage("ready");
      };`;
      const w = new Worker(URL.createObjectURL(new Blob([src], { type: "text/javascript" })));
      const next = () => new Promise((r) => (w.onmessage = (m) => r(m.data)));
      const rx = window.orvane.pc.getReceivers().find((r) => r.track && r.track.kind === "video");
      let msg = next();
      rx.transform = new RTCRtpScriptTransform(w, {});
      if ((await msg) !== "ready") return "no transform";
      // Let frames pass through the transform before asking.
      await new Promise((r) => setTimeout(r, 500));
      msg = next();
      w.postMessage("ask");
      return msg;
    });
    assert.equal(sent, "sent");
    const afterPli = await poll(
      () => inboundVideo(page),
      (s) => s.pliCount > beforePli.pliCount && s.keyFramesDecoded > beforePli.keyFramesDecoded,
      { timeout: 5000, every: 100 },
    );
    assert.ok(afterPli.pliCount > beforePli.pliCount, `no PLI counted: ${JSON.stringify(afterPli)}`);
    assert.ok(afterPli.keyFramesDecoded > beforePli.keyFramesDecoded, `no key frame after the PLI: ${JSON.stringify(afterPli)}`);
    await slow.stop();
  });
});

test("JPEG tiles: the canvas shows the screen, a still screen sends nothing, a change sends its tiles", { skip: why || false, timeout: 120000 }, async () => {
  await withEnv({}, async (env) => {
    env.draw(`#${BACKGROUND}`);
    // Tile-aligned rectangles (64 × 64 grid) in colours of their own.
    const rects = [
      { x: 0, y: 0, w: 128, h: 128, c: "e02020" },
      { x: 640, y: 320, w: 128, h: 128, c: "20c040" },
      { x: 1792, y: 1024, w: 128, h: 56, c: "f0f0f0" },
      { x: 1024, y: 512, w: 64, h: 64, c: "101010" },
    ];
    for (const r of rects) fillRect(env, r.x, r.y, r.w, r.h, r.c);

    const { page, info } = await connectViewer(env, { tiles: true });
    assert.equal(info.codec, "jpeg");
    // The first frame is the whole grid: 30 × 17 tiles.
    await env.until(() => window.orvane.tilesDrawn >= 510, null, { what: "the first full frame of tiles" });
    const g = await page.evaluate(() => window.orvane.geometry);
    assert.deepEqual([g.width, g.height, g.monitor, g.monitors], [1920, 1080, 0, 1]);
    const canvas = await page.evaluate(() => [document.querySelector("#canvas").width, document.querySelector("#canvas").height]);
    assert.deepEqual(canvas, [1920, 1080]);

    const checkColours = async (list) => {
      for (const r of list) {
        // The middle of the rectangle, away from its edges.
        const box = { x: r.x + 8, y: r.y + 8, w: r.w - 16, h: r.h - 16 };
        const got = await poll(() => shownColour(page, box), (c) => near(c, rgb(r.c), 12), { timeout: 5000 });
        assert.ok(near(got, rgb(r.c), 12), `rectangle at ${r.x},${r.y} shown as ${got}, drawn as ${rgb(r.c)}`);
      }
    };
    await checkColours([...rects, { x: 1280, y: 128, w: 128, h: 128, c: BACKGROUND }]);

    // Still: neither tiles nor bytes arrive on "screen".
    await sleep(500);
    const tiles0 = await page.evaluate(() => window.orvane.tilesDrawn);
    const bytes0 = await channelBytes(page, "screen");
    await sleep(2000);
    const tiles1 = await page.evaluate(() => window.orvane.tilesDrawn);
    const bytes1 = await channelBytes(page, "screen");
    assert.equal(tiles1, tiles0, "tiles drawn while the screen is still");
    assert.equal(bytes1, bytes0, "bytes received on the screen channel while the screen is still");
    assert.ok(bytes0 > 0, "the screen channel's byte count is reported");

    // A change of one 128 × 128 square sends exactly its 4 tiles, and the canvas follows.
    const changed = { x: 640, y: 320, w: 128, h: 128, c: "2040f0" };
    fillRect(env, changed.x, changed.y, changed.w, changed.h, changed.c);
    const tiles2 = await poll(() => page.evaluate(() => window.orvane.tilesDrawn), (n) => n >= tiles1 + 4, { timeout: 5000 });
    await checkColours([changed]);
    await sleep(500);
    assert.equal(await page.evaluate(() => window.orvane.tilesDrawn), tiles1 + 4, `tiles drawn after one square changed (was ${tiles1}, then ${tiles2})`);
  });
});
