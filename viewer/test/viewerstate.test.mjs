// What the page works out for itself: the picture mode from what the agent sends, the encoder's
// label, transfer speed and time left, the connection figures from getStats() reports, and
// cancelling downloads, uploads and pushes on the tools and file channels.
import test from "node:test";
import assert from "node:assert/strict";
import { ToolsClient, CANCEL_CHUNK } from "../js/toolsclient.js";
import { FilePusher } from "../js/filepush.js";
import { bytesToBase64, encoderLabel } from "../js/protocol.js";
import { TransferMeter, connectionFigures, formatDuration, statsSample } from "../js/metrics.js";
import { pictureMode } from "../js/screen.js";

test("the picture mode follows the codec, else a playing track, else tile messages", () => {
  const cases = [
    [{ codec: null, trackPlaying: false, tilesSeen: false }, "wait"],
    // Firefox: a video transceiver was offered, the agent answers with tiles.
    [{ codec: "jpeg", trackPlaying: false, tilesSeen: false }, "tiles"],
    [{ codec: "jpeg", trackPlaying: true, tilesSeen: false }, "tiles"],
    [{ codec: "h264", trackPlaying: false, tilesSeen: false }, "video"],
    [{ codec: null, trackPlaying: true, tilesSeen: false }, "video"],
    [{ codec: null, trackPlaying: false, tilesSeen: true }, "tiles"],
  ];
  for (const [facts, want] of cases) assert.equal(pictureMode(facts), want, JSON.stringify(facts));
});

test("the encoder's kind is added only to a name that lacks it", () => {
  assert.equal(encoderLabel("OpenH264 (software)", false), "OpenH264 (software)");
  assert.equal(encoderLabel("Media Foundation H.264 (hardware)", true), "Media Foundation H.264 (hardware)");
  assert.equal(encoderLabel("x264", false), "x264 (software)");
  assert.equal(encoderLabel("", true), "? (hardware)");
});

test("transfer meter: percentage, speed over the recent window, time left", () => {
  const m = new TransferMeter(10_000_000, 0);
  assert.equal(m.text(), "0 B of 9.5 MB · 0 %");
  m.update(1_000_000, 1000);
  m.update(2_000_000, 2000);
  assert.equal(m.speed(), 1_000_000);
  assert.equal(m.secondsLeft(), 8);
  assert.equal(m.text(), "1.9 MB of 9.5 MB · 20 % · 977 KB/s · 8 s left");
  // A stall: the window forgets the fast start, and the speed falls.
  m.update(2_000_000, 6000);
  m.update(2_100_000, 9000);
  assert.ok(m.speed() < 100_000, String(m.speed()));
  m.update(10_000_000, 10000);
  assert.equal(m.fraction(), 1);
  assert.doesNotMatch(m.text(), /left/);
  assert.equal(formatDuration(125), "2 min 05 s");
  assert.equal(formatDuration(3725), "1 h 02 min");
  assert.equal(formatDuration(NaN), "");
});

// A getStats() report as the browsers give it (a Map of stats objects).
function report(list) {
  return new Map(list.map((r) => [r.id, r]));
}

test("connection figures: route, round trip, frame and bit rate, loss", () => {
  const base = (bytes, frames, lost, remoteType = "host") => [
    { id: "T", type: "transport", selectedCandidatePairId: "P" },
    { id: "P", type: "candidate-pair", localCandidateId: "L", remoteCandidateId: "R", currentRoundTripTime: 0.0123, bytesReceived: bytes },
    { id: "L", type: "local-candidate", candidateType: "host" },
    { id: "R", type: "remote-candidate", candidateType: remoteType },
    { id: "V", type: "inbound-rtp", kind: "video", framesDecoded: frames, packetsLost: lost },
  ];
  const a = statsSample(report(base(1000, 10, 0)), 1000);
  const b = statsSample(report(base(501000, 40, 3)), 2000);
  const f = connectionFigures(a, b);
  assert.deepEqual(f, { route: "direct", rtt: 12.3, fps: 30, bitrate: 4_000_000, lost: 3 });
  // The first sample has no rates yet.
  assert.ok(Number.isNaN(connectionFigures(null, a).fps));
  // A relay on either end is a relayed route.
  assert.equal(statsSample(report(base(0, 0, 0, "relay")), 0).route, "relayed");
  // Firefox marks the pair itself and has no transport entry; tiles count painted frames.
  const ff = (bytes) => [
    { id: "P", type: "candidate-pair", selected: true, localCandidateId: "L", remoteCandidateId: "R", totalRoundTripTime: 0.08, responsesReceived: 4, bytesReceived: bytes },
    { id: "L", type: "local-candidate", candidateType: "relay" },
    { id: "R", type: "remote-candidate", candidateType: "host" },
  ];
  const t = connectionFigures(statsSample(report(ff(0)), 0), statsSample(report(ff(125000)), 500), [4, 9]);
  assert.deepEqual(t, { route: "relayed", rtt: 20, fps: 10, bitrate: 2_000_000, lost: 0 });
});

class FakeChannel {
  constructor() {
    this.readyState = "open";
    this.bufferedAmount = 0;
    this.sent = [];
    this.onsend = () => {};
  }
  send(data) {
    this.sent.push(data);
    this.onsend(data);
  }
  addEventListener() {}
  removeEventListener() {}
}

const tick = () => new Promise((r) => setImmediate(r));

test("a cancelled download forgets its pieces and drops the ones still coming", async () => {
  const dc = new FakeChannel();
  const c = new ToolsClient(dc);
  const ac = new AbortController();
  const seen = [];
  const p = c.download("/big", (got) => seen.push(got), ac.signal);
  const { id } = JSON.parse(dc.sent[0]);
  c.receive(JSON.stringify({ ev: "fs.begin", id, name: "big", size: 6 }));
  c.receive(JSON.stringify({ ev: "fs.chunk", id, data: bytesToBase64(new Uint8Array([1, 2, 3])) }));
  ac.abort();
  assert.deepEqual(await p, { cancelled: true, error: "cancelled" });
  assert.equal(c.byId.size, 0, "no handler kept for the cancelled id");
  const stray = [];
  c.onStray = (m) => stray.push(m.ev || "reply");
  c.receive(JSON.stringify({ ev: "fs.chunk", id, data: bytesToBase64(new Uint8Array([4, 5, 6])) }));
  c.receive(JSON.stringify({ done: true, id, ok: true }));
  assert.deepEqual(seen, [0, 3]);
  assert.deepEqual(stray, ["fs.chunk", "reply"]);
});

test("a cancelled upload sends a chunk the agent refuses, then the end that confirms it", async () => {
  const dc = new FakeChannel();
  const c = new ToolsClient(dc);
  const ac = new AbortController();
  // The agent: ok for "fs.put", and after the refused chunk "upload was cancelled" for the end.
  dc.onsend = (text) => {
    const m = JSON.parse(text);
    queueMicrotask(() => {
      if (m.op === "fs.put") c.receive(JSON.stringify({ id: m.id, ok: true }));
      if (m.op === "fs.putchunk" && m.data === CANCEL_CHUNK) c.receive(JSON.stringify({ id: m.id, error: "illegal base64 data at input byte 0" }));
      if (m.op === "fs.putend") c.receive(JSON.stringify({ id: m.id, error: "upload was cancelled", path: "/x" }));
    });
  };
  let chunks = 0;
  const blob = new Blob([new Uint8Array(10 * 1024)]);
  const r = await c.upload("/x", blob, () => ++chunks === 2 && ac.abort(), 1024, ac.signal);
  assert.deepEqual(r, { cancelled: true, error: "cancelled", confirmed: true });
  const ops = dc.sent.map((s) => JSON.parse(s)).map((m) => (m.op === "fs.putchunk" ? (m.data === CANCEL_CHUNK ? "bad" : "chunk") : m.op));
  assert.deepEqual(ops, ["fs.put", "chunk", "chunk", "bad", "fs.putend"]);
});

test("a cancelled push ends its file at once; one still queued is never sent", async () => {
  const dc = new FakeChannel();
  const p = new FilePusher(dc);
  const ac = new AbortController();
  const queued = new AbortController();
  dc.onsend = (data) => {
    if (typeof data === "string" && JSON.parse(data).done) {
      setImmediate(() => p.receive(JSON.stringify({ bytes: 65536, ok: false, saved: "/d/big.bin" })));
    }
  };
  const big = p.push(new File([new Uint8Array(1 << 20)], "big.bin"), (sent) => sent >= 65536 && ac.abort(), ac.signal);
  const next = p.push(new File([new Uint8Array(10)], "next.bin"), () => {}, queued.signal);
  queued.abort();
  assert.deepEqual(await big, { bytes: 65536, ok: false, saved: "/d/big.bin", cancelled: true, error: "cancelled" });
  assert.deepEqual(await next, { cancelled: true, error: "cancelled" });
  await tick();
  const texts = dc.sent.filter((d) => typeof d === "string");
  assert.deepEqual(texts, [JSON.stringify({ name: "big.bin", size: 1 << 20 }), JSON.stringify({ done: true })]);
  assert.equal(dc.sent.length - texts.length, 2, "binary pieces sent before the cancel");
});
