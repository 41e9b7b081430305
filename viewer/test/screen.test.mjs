// The "screen" channel's binary messages and the order in which tiles reach the canvas.
import test from "node:test";
import assert from "node:assert/strict";
import { parseScreenMessage } from "../js/protocol.js";
import { TileRenderer, seqBefore } from "../js/tiles.js";

function geometry(w, h, mon, mons) {
  const b = new Uint8Array(7);
  const dv = new DataView(b.buffer);
  dv.setUint8(0, 0);
  dv.setUint16(1, w);
  dv.setUint16(3, h);
  dv.setUint8(5, mon);
  dv.setUint8(6, mons);
  return b.buffer;
}

function tileMsg(seq, x, y, w, h, payload) {
  const b = new Uint8Array(13 + payload.length);
  const dv = new DataView(b.buffer);
  dv.setUint8(0, 1);
  dv.setUint32(1, seq);
  dv.setUint16(5, x);
  dv.setUint16(7, y);
  dv.setUint16(9, w);
  dv.setUint16(11, h);
  b.set(payload, 13);
  return b;
}

function batch(...tiles) {
  const len = 1 + tiles.reduce((n, t) => n + 4 + t.length, 0);
  const b = new Uint8Array(len);
  const dv = new DataView(b.buffer);
  b[0] = 3;
  let off = 1;
  for (const t of tiles) {
    dv.setUint32(off, t.length);
    b.set(t, off + 4);
    off += 4 + t.length;
  }
  return b.buffer;
}

function frameEnd(seq) {
  const b = new Uint8Array(5);
  b[0] = 2;
  new DataView(b.buffer).setUint32(1, seq);
  return b.buffer;
}

test("parses geometry, batches and frame ends; big-endian fields", () => {
  assert.deepEqual(parseScreenMessage(geometry(1920, 1080, 1, 2)), {
    type: "geometry", width: 1920, height: 1080, monitor: 1, monitors: 2,
  });
  assert.deepEqual(parseScreenMessage(frameEnd(0xfffffffe)), { type: "end", seq: 0xfffffffe });
  const m = parseScreenMessage(batch(tileMsg(7, 1856, 1024, 64, 56, [0xff, 0xd8]), tileMsg(7, 0, 64, 22, 64, [9])));
  assert.equal(m.type, "batch");
  assert.equal(m.tiles.length, 2);
  assert.deepEqual({ ...m.tiles[0], jpeg: [...m.tiles[0].jpeg] }, { seq: 7, x: 1856, y: 1024, w: 64, h: 56, jpeg: [0xff, 0xd8] });
  assert.deepEqual([...m.tiles[1].jpeg], [9]);
});

test("malformed screen messages are rejected or cut short, never thrown", () => {
  for (const bad of [new ArrayBuffer(0), geometry(1, 1, 0, 1).slice(0, 6), frameEnd(1).slice(0, 4), new Uint8Array([9]).buffer, "text"]) {
    assert.equal(parseScreenMessage(bad), null);
  }
  // A record whose length runs past the end: the records before it survive.
  const good = tileMsg(1, 0, 0, 64, 64, [1, 2, 3]);
  const whole = new Uint8Array(batch(good, tileMsg(1, 64, 0, 64, 64, [4, 5, 6])));
  const cut = whole.slice(0, whole.length - 2).buffer;
  assert.equal(parseScreenMessage(cut).tiles.length, 1);
  // A record too short for a tile header, and a tile of width 0, are skipped.
  const junk = parseScreenMessage(batch(new Uint8Array([1, 2, 3]), tileMsg(1, 0, 0, 0, 8, [1]), good));
  assert.equal(junk.tiles.length, 1);
  // A batch inside a Uint8Array view with an offset parses from the view, not the buffer start.
  const padded = new Uint8Array(whole.length + 5);
  padded.set(whole, 5);
  assert.equal(parseScreenMessage(padded.subarray(5)).tiles.length, 2);
});

function fakeSurface() {
  const log = [];
  return {
    log,
    resize: (w, h) => log.push(["resize", w, h]),
    draw: (img, x, y) => log.push(["draw", img.id, x, y]),
  };
}

test("tiles are painted only at frame end, in message order, whatever order decoding finishes", async () => {
  const s = fakeSurface();
  const closed = [];
  // The first tile decodes last.
  const decode = (bytes) =>
    new Promise((resolve) => setTimeout(() => resolve({ id: bytes[0], close: () => closed.push(bytes[0]) }), bytes[0] === 1 ? 30 : 1));
  const r = new TileRenderer(s, decode);
  r.handle(geometry(128, 64, 0, 1));
  r.handle(batch(tileMsg(1, 0, 0, 64, 64, [1])));
  r.handle(batch(tileMsg(1, 64, 0, 64, 64, [2])));
  await new Promise((res) => setTimeout(res, 40));
  assert.deepEqual(s.log, [["resize", 128, 64]], "nothing drawn before the frame-end message");
  r.handle(frameEnd(1));
  await r.idle();
  r.handle(batch(tileMsg(2, 0, 0, 64, 64, [3])));
  r.handle(frameEnd(2));
  await r.idle();
  assert.deepEqual(s.log.slice(1), [["draw", 1, 0, 0], ["draw", 2, 64, 0], ["draw", 3, 0, 0]]);
  assert.equal(r.tilesDrawn, 3);
  assert.deepEqual(closed.sort(), [1, 2, 3]);
});

test("frames that end before the page paints are painted together; replaced tiles are never decoded", async () => {
  const s = fakeSurface();
  const decoded = [];
  const r = new TileRenderer(s, async (b) => (decoded.push(b[0]), { id: b[0] }));
  r.handle(geometry(128, 64, 0, 1));
  for (let seq = 1; seq <= 50; seq++) {
    r.handle(batch(tileMsg(seq, 0, 0, 64, 64, [seq]), ...(seq === 3 ? [tileMsg(seq, 64, 0, 64, 64, [200])] : [])));
    r.handle(frameEnd(seq));
  }
  await r.idle();
  assert.deepEqual(decoded, [200, 50]);
  assert.deepEqual(s.log.slice(1), [["draw", 200, 64, 0], ["draw", 50, 0, 0]]);
  assert.equal(r.framesDrawn, 50);
});

test("a tile that fails to decode is skipped; the rest of the frame is drawn", async () => {
  const s = fakeSurface();
  const r = new TileRenderer(s, async (b) => {
    if (b[0] === 0) throw new Error("bad jpeg");
    return { id: b[0] };
  });
  r.handle(geometry(128, 64, 0, 1));
  r.handle(batch(tileMsg(5, 0, 0, 64, 64, [0]), tileMsg(5, 64, 0, 64, 64, [4])));
  r.handle(frameEnd(5));
  await r.idle();
  assert.deepEqual(s.log, [["resize", 128, 64], ["draw", 4, 64, 0]]);
});

test("a new geometry drops tiles of the unfinished frame; a lost frame end is closed by the next", async () => {
  const s = fakeSurface();
  const r = new TileRenderer(s, async (b) => ({ id: b[0] }));
  r.handle(geometry(64, 64, 0, 1));
  r.handle(batch(tileMsg(1, 0, 0, 64, 64, [1])));
  r.handle(geometry(64, 64, 1, 2)); // frame 1 never ended: its tile belongs to the old picture
  r.handle(frameEnd(1));
  r.handle(batch(tileMsg(0xffffffff, 0, 0, 64, 64, [2])));
  r.handle(batch(tileMsg(0, 0, 0, 64, 64, [3]))); // wrapped counter
  r.handle(frameEnd(0));
  await r.idle();
  // Both tiles are of one place, and the wrapped counter's 0 comes after 0xffffffff.
  assert.deepEqual(s.log.filter((e) => e[0] === "draw").map((e) => e[1]), [3]);
  assert.ok(seqBefore(0xffffffff, 0) && !seqBefore(0, 0xffffffff) && !seqBefore(3, 3));
});

function cursorPos(x, y, flags) {
  const b = new Uint8Array(6);
  const dv = new DataView(b.buffer);
  dv.setUint8(0, 4);
  dv.setInt16(1, x);
  dv.setInt16(3, y);
  dv.setUint8(5, flags);
  return b.buffer;
}

function cursorShape(w, h, hx, hy, pixels = w * h, extra = 0) {
  const b = new Uint8Array(9 + pixels * 4 + extra);
  const dv = new DataView(b.buffer);
  dv.setUint8(0, 5);
  dv.setUint16(1, w);
  dv.setUint16(3, h);
  dv.setUint16(5, hx);
  dv.setUint16(7, hy);
  for (let i = 0; i < pixels * 4; i++) b[9 + i] = i & 0xff;
  return b.buffer;
}

test("cursor position and shape messages decode; malformed ones are dropped", () => {
  assert.deepEqual(parseScreenMessage(cursorPos(1919, 1079, 1)), { type: "cursor", x: 1919, y: 1079, visible: true });
  // Signed: a pointer left of or above the monitor; only bit 0 says visible.
  assert.deepEqual(parseScreenMessage(cursorPos(-3, -40, 0xfe)), { type: "cursor", x: -3, y: -40, visible: false });
  assert.equal(parseScreenMessage(cursorPos(1, 1, 1).slice(0, 5)), null);

  const m = parseScreenMessage(cursorShape(2, 3, 1, 2));
  assert.deepEqual({ ...m, rgba: [...m.rgba] }, { type: "shape", width: 2, height: 3, hotX: 1, hotY: 2, rgba: [...Array(24).keys()] });
  // The pixels are a copy: the channel's buffer is not kept.
  assert.equal(m.rgba.buffer.byteLength, 24);
  // A hot spot outside the shape is held at its edge.
  assert.deepEqual([parseScreenMessage(cursorShape(4, 4, 9, 9)).hotX, parseScreenMessage(cursorShape(4, 4, 9, 9)).hotY], [3, 3]);
  for (const [what, buf] of [
    ["pixels cut short", cursorShape(4, 4, 0, 0, 15)],
    ["no width", cursorShape(0, 4, 0, 0, 0)],
    ["wider than 128", cursorShape(129, 1, 0, 0)],
    ["header cut", cursorShape(1, 1, 0, 0).slice(0, 8)],
  ]) {
    assert.equal(parseScreenMessage(buf), null, what);
  }
  // Bytes after the pixels are ignored.
  assert.equal(parseScreenMessage(cursorShape(1, 1, 0, 0, 1, 3)).rgba.length, 4);
});

test("cursor messages leave the tile renderer's picture alone", async () => {
  const drawn = [];
  const r = new TileRenderer({ resize: () => {}, draw: (...a) => drawn.push(a) }, async () => ({}));
  r.handle(geometry(100, 100, 0, 1));
  assert.equal(r.handle(cursorPos(5, 5, 1)).type, "cursor");
  assert.equal(r.handle(cursorShape(1, 1, 0, 0)).type, "shape");
  await r.idle();
  assert.deepEqual([drawn.length, r.framesDrawn], [0, 0]);
});
