// Pointer mapping, value ranges, text splitting, base64 and remote path helpers.
import test from "node:test";
import assert from "node:assert/strict";
import {
  ChunkAssembler, MAX_MESSAGE, base64ToBytes, bytesToBase64, clampInt, containRect, encodeMessage, joinPath,
  parentPath, pointerFraction, sortRows, splitText, stripAnsi, utf8Length, wheelPixels,
} from "../js/protocol.js";
import { preferH264 } from "../js/peer.js";

test("pointer fractions refer to the shown picture, not its letterbox", () => {
  // 1920x1080 picture in a 1000x1000 box: bars above and below.
  const r = containRect(1000, 1000, 1920, 1080);
  assert.ok(Math.abs(r.left) < 1e-9);
  assert.ok(Math.abs(r.top - 218.75) < 1e-9 && Math.abs(r.height - 562.5) < 1e-9);
  const cases = [
    [500, 500, 0.5, 0.5],
    [0, 218.75, 0, 0],
    [1000, 781.25, 1, 1],
    [250, 10, 0.25, 0], // on the top bar: pulled to the top edge
    [-5, 900, 0, 1],
  ];
  for (const [px, py, x, y] of cases) {
    const f = pointerFraction(px, py, 1000, 1000, 1920, 1080);
    assert.ok(Math.abs(f.x - x) < 1e-9 && Math.abs(f.y - y) < 1e-9, `${px},${py} -> ${f.x},${f.y}`);
  }
  assert.deepEqual(pointerFraction(5, 5, 100, 100, 0, 0), { x: 0.05, y: 0.05 }); // no size yet: whole box
});

test("quality and frame rate are sent as whole numbers inside the accepted ranges", () => {
  const cases = [[70, 20, 95, 70], [19, 20, 95, 20], [96, 20, 95, 95], [45.6, 20, 95, 46], ["abc", 2, 60, 20], [61, 2, 60, 60]];
  for (const [v, lo, hi, want] of cases) assert.equal(clampInt(v, lo, hi, 20), want, String(v));
  // JSON of a whole number carries no fraction, which the agent would reject.
  assert.equal(JSON.stringify({ q: clampInt(70.0, 20, 95, 70) }), '{"q":70}');
});

test("wheel deltas are pixels whatever the event's mode", () => {
  assert.deepEqual(wheelPixels(0, 100, 0), { dx: 0, dy: 100 });
  assert.deepEqual(wheelPixels(1, -3, 1), { dx: 40, dy: -120 });
  assert.deepEqual(wheelPixels(0, 1, 2), { dx: 0, dy: 800 });
});

test("typed text is split without cutting surrogate pairs", () => {
  const s = "ab😀cd";
  const parts = splitText(s, 3);
  assert.equal(parts.join(""), s);
  for (const p of parts) assert.ok(p.length <= 3 && !/[\ud800-\udbff]$/.test(p), JSON.stringify(parts));
  assert.deepEqual(splitText("", 5), []);
  // A piece size of one unit cannot keep a pair together; nothing is lost either way.
  assert.equal(splitText("😀x", 1).join(""), "😀x");
});

test("base64 round trip and download reassembly", () => {
  const data = new Uint8Array(100000);
  for (let i = 0; i < data.length; i++) data[i] = (i * 7) & 255;
  // The agent sends 49152-byte pieces: 49152, 49152 and 1696 bytes.
  const a = new ChunkAssembler("f.bin", data.length);
  for (let off = 0; off < data.length; off += 49152) {
    const b64 = bytesToBase64(data.subarray(off, off + 49152));
    if (off === 0) assert.equal(b64.length, 65536);
    assert.ok(a.add(b64));
  }
  assert.ok(a.complete());
  assert.deepEqual(a.bytes(), data);
  assert.equal(a.progress(), 1);
  assert.equal(a.add("@@not base64@@"), false);
  assert.equal(a.received, data.length);
  const empty = new ChunkAssembler("e", 0);
  assert.ok(empty.complete() && empty.bytes().length === 0);
  assert.deepEqual([...base64ToBytes("AAEC")], [0, 1, 2]);
});

test("remote paths: Windows and POSIX parents and joins", () => {
  const win = [
    ["C:\\Users\\bob", "C:\\Users"],
    ["C:\\Users", "C:\\"],
    ["C:\\", ""],
    ["C:", ""],
    ["C:/Windows/System32/", "C:\\Windows"],
    ["\\\\srv\\share\\dir", "\\\\srv\\share"],
    ["", ""],
  ];
  for (const [p, want] of win) assert.equal(parentPath(p, "\\"), want, p);
  for (const [p, want] of [["/home/bob", "/home"], ["/home", "/"], ["/", "/"], ["", ""]]) {
    assert.equal(parentPath(p, "/"), want, p);
  }
  assert.equal(joinPath("C:\\", "Users", "\\"), "C:\\Users");
  assert.equal(joinPath("C:\\Users", "bob", "\\"), "C:\\Users\\bob");
  assert.equal(joinPath("/", "etc", "/"), "/etc");
  assert.equal(joinPath("", "D:\\", "\\"), "D:\\");
});

test("process rows sort by CPU or memory, ties by pid", () => {
  const rows = [
    { pid: 3, name: "b", cpu: 5, mem: 10 },
    { pid: 1, name: "a", cpu: 50.5, mem: 5 },
    { pid: 2, name: "C", cpu: 5, mem: 99 },
  ];
  assert.deepEqual(sortRows(rows, "cpu", true).map((r) => r.pid), [1, 3, 2]);
  assert.deepEqual(sortRows(rows, "mem", true).map((r) => r.pid), [2, 3, 1]);
  assert.deepEqual(sortRows(rows, "name", false).map((r) => r.pid), [1, 3, 2]);
  assert.equal(rows[0].pid, 3, "the input is left as it was");
});

test("H.264 codecs go first, packetization-mode 1 constrained baseline before others", () => {
  const codecs = [
    { mimeType: "video/VP8" },
    { mimeType: "video/rtx" },
    { mimeType: "video/H264", sdpFmtpLine: "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f" },
    { mimeType: "video/H264", sdpFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f" },
    { mimeType: "video/H264", sdpFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f" },
  ];
  const out = preferH264(codecs);
  assert.deepEqual(out.map((c) => codecs.indexOf(c)), [4, 3, 2, 0, 1]);
});

test("terminal escapes are removed from shell output", () => {
  assert.equal(stripAnsi("\x1b[32mok\x1b[0m \x1b]0;title\x07done"), "ok done");
});

test("message sizes count UTF-8 bytes; one byte over the limit is refused", () => {
  const cases = ["", "abc", "é", "€", "😀", "a\ud800b", "\udc00", "\ud83d", "x".repeat(1000) + "Ω😀\u0000"];
  for (const s of cases) assert.equal(utf8Length(s), Buffer.byteLength(s, "utf8"), JSON.stringify(s));

  const envelope = JSON.stringify({ t: "clip", text: "" }).length;
  const fits = "a".repeat(MAX_MESSAGE - envelope);
  const size = (text) => {
    const m = encodeMessage({ t: "clip", text });
    return m === null ? null : Buffer.byteLength(m);
  };
  assert.equal(size(fits), MAX_MESSAGE);
  assert.equal(size(fits + "b"), null);
  // Multi-byte text counts its bytes, not its characters, and escapes count as written.
  assert.equal(size("€".repeat(21838)), 65536); // 3 bytes each
  assert.equal(size("€".repeat(21839)), null);
  assert.equal(size("\u0001".repeat(10919)), 65536); // 6 bytes each
  assert.equal(size("\u0001".repeat(10920)), null);
});
