// Wire formats and small pure helpers shared by the viewer's modules. Nothing here touches the
// DOM or WebRTC, so it runs unchanged under node for the unit tests.

// The largest data-channel message the agent receives whole. Its answer announces this size and
// the browser refuses to send more; every sender here stays at or below it (typed text and shell
// input go in pieces, uploads and pushed files in chunks well inside it, and a clipboard text
// that does not fit is not sent).
export const MAX_MESSAGE = 65536;

// The number of bytes `s` takes in UTF-8; an unpaired surrogate counts as U+FFFD (3 bytes), as
// the browser encodes it.
export function utf8Length(s) {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

// The JSON text of `obj` when it fits into one message, else null.
export function encodeMessage(obj) {
  const text = JSON.stringify(obj);
  return utf8Length(text) <= MAX_MESSAGE ? text : null;
}

// "screen" channel message types (first byte of every binary message).
export const SCREEN_GEOMETRY = 0;
export const SCREEN_TILE = 1;
export const SCREEN_FRAME_END = 2;
export const SCREEN_BATCH = 3;
export const SCREEN_CURSOR_POS = 4;
export const SCREEN_CURSOR_SHAPE = 5;
export const CURSOR_MAX = 128; // the largest cursor side the agent sends

const TILE_HEADER = 13;

function view(buf) {
  if (buf instanceof ArrayBuffer) return new DataView(buf);
  if (ArrayBuffer.isView(buf)) return new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  return null;
}

// One tile message (type 1) starting at `off` and `len` bytes long, or null when malformed.
function parseTile(dv, off, len) {
  if (len < TILE_HEADER || dv.getUint8(off) !== SCREEN_TILE) return null;
  const w = dv.getUint16(off + 9);
  const h = dv.getUint16(off + 11);
  if (w < 1 || h < 1) return null;
  return {
    seq: dv.getUint32(off + 1),
    x: dv.getUint16(off + 5),
    y: dv.getUint16(off + 7),
    w,
    h,
    jpeg: new Uint8Array(dv.buffer, dv.byteOffset + off + TILE_HEADER, len - TILE_HEADER),
  };
}

// Decodes one binary "screen" message. Returns
//   {type: "geometry", width, height, monitor, monitors}
//   {type: "batch", tiles: [{seq, x, y, w, h, jpeg}]}   (also for a lone tile message)
//   {type: "end", seq}
//   {type: "cursor", x, y, visible}       (the pointer's hot spot in picture pixels)
//   {type: "shape", width, height, hotX, hotY, rgba}   (straight alpha, rows top to bottom)
// or null for anything unusable. A batch whose tail is cut or garbled keeps the records before it.
export function parseScreenMessage(buf) {
  const dv = view(buf);
  if (!dv || dv.byteLength < 1) return null;
  const type = dv.getUint8(0);
  switch (type) {
    case SCREEN_GEOMETRY:
      if (dv.byteLength < 7) return null;
      return {
        type: "geometry",
        width: dv.getUint16(1),
        height: dv.getUint16(3),
        monitor: dv.getUint8(5),
        monitors: dv.getUint8(6),
      };
    case SCREEN_FRAME_END:
      if (dv.byteLength < 5) return null;
      return { type: "end", seq: dv.getUint32(1) };
    case SCREEN_TILE: {
      const t = parseTile(dv, 0, dv.byteLength);
      return t ? { type: "batch", tiles: [t] } : null;
    }
    case SCREEN_BATCH: {
      const tiles = [];
      let off = 1;
      while (off + 4 <= dv.byteLength) {
        const len = dv.getUint32(off);
        off += 4;
        if (len > dv.byteLength - off) break;
        const t = parseTile(dv, off, len);
        if (t) tiles.push(t);
        off += len;
      }
      return { type: "batch", tiles };
    }
    case SCREEN_CURSOR_POS:
      if (dv.byteLength < 6) return null;
      return { type: "cursor", x: dv.getInt16(1), y: dv.getInt16(3), visible: (dv.getUint8(5) & 1) === 1 };
    case SCREEN_CURSOR_SHAPE: {
      if (dv.byteLength < 9) return null;
      const width = dv.getUint16(1);
      const height = dv.getUint16(3);
      if (width < 1 || height < 1 || width > CURSOR_MAX || height > CURSOR_MAX) return null;
      if (dv.byteLength < 9 + width * height * 4) return null;
      return {
        type: "shape",
        width,
        height,
        hotX: Math.min(dv.getUint16(5), width - 1),
        hotY: Math.min(dv.getUint16(7), height - 1),
        rgba: new Uint8ClampedArray(dv.buffer.slice(dv.byteOffset + 9, dv.byteOffset + 9 + width * height * 4)),
      };
    }
    default:
      return null;
  }
}

// The rectangle (in element pixels) that a picture of iw x ih occupies inside a box of bw x bh
// when shown with object-fit: contain.
export function containRect(bw, bh, iw, ih) {
  if (!(iw > 0 && ih > 0 && bw > 0 && bh > 0)) return { left: 0, top: 0, width: bw, height: bh };
  const s = Math.min(bw / iw, bh / ih);
  const width = iw * s;
  const height = ih * s;
  return { left: (bw - width) / 2, top: (bh - height) / 2, width, height };
}

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

// Pointer position as fractions (0..1) of the shown picture. `px`, `py` are relative to the
// element's top-left corner; positions on the letterbox bars are pulled to the nearest edge.
export function pointerFraction(px, py, bw, bh, iw, ih) {
  const r = containRect(bw, bh, iw, ih);
  if (!(r.width > 0 && r.height > 0)) return { x: 0, y: 0 };
  return { x: clamp01((px - r.left) / r.width), y: clamp01((py - r.top) / r.height) };
}

// Wheel deltas in pixels whatever the event's deltaMode (0 pixels, 1 lines, 2 pages).
export function wheelPixels(dx, dy, mode) {
  const k = mode === 1 ? 40 : mode === 2 ? 800 : 1;
  return { dx: dx * k, dy: dy * k };
}

export const QUALITY_MIN = 20;
export const QUALITY_MAX = 95;
export const FPS_MIN = 2;
export const FPS_MAX = 60;

// Whole numbers within the agent's accepted ranges (it ignores values outside them and rejects
// fractions outright, so the viewer never sends either).
export function clampInt(v, lo, hi, fallback) {
  const n = Math.round(Number(v));
  if (!Number.isFinite(n)) return fallback;
  return n < lo ? lo : n > hi ? hi : n;
}

// Splits text into pieces of at most `max` UTF-16 units without cutting a surrogate pair, so
// long typed text fits into data-channel messages.
export function splitText(text, max) {
  const out = [];
  let i = 0;
  while (i < text.length) {
    let end = Math.min(i + max, text.length);
    if (end < text.length && end > i + 1) {
      const c = text.charCodeAt(end - 1);
      if (c >= 0xd800 && c <= 0xdbff) end--;
    }
    out.push(text.slice(i, end));
    i = end;
  }
  return out;
}

// Standard base64 with padding.
export function bytesToBase64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

export function base64ToBytes(b64) {
  const s = atob(b64);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

// Collects the base64 chunks of one download. `size` is what "fs.begin" announced.
export class ChunkAssembler {
  constructor(name, size) {
    this.name = name;
    this.size = size;
    this.received = 0;
    this.parts = [];
  }
  // Returns false (and keeps nothing) when the chunk is not valid base64.
  add(b64) {
    let bytes;
    try {
      bytes = base64ToBytes(b64);
    } catch {
      return false;
    }
    this.parts.push(bytes);
    this.received += bytes.length;
    return true;
  }
  progress() {
    if (this.size > 0) return Math.min(1, this.received / this.size);
    return this.received > 0 ? 1 : 0;
  }
  complete() {
    return this.received === this.size;
  }
  bytes() {
    const out = new Uint8Array(this.received);
    let off = 0;
    for (const p of this.parts) {
      out.set(p, off);
      off += p.length;
    }
    return out;
  }
}

// Paths on the remote computer. `sep` is the separator the agent's "info" reported ("\\" on
// Windows). An empty path stands for the list of drive roots.
export function joinPath(dir, name, sep) {
  if (!dir) return name;
  return dir.endsWith(sep) || dir.endsWith("/") ? dir + name : dir + sep + name;
}

export function parentPath(path, sep) {
  if (!path) return "";
  if (sep === "\\") {
    const p = path.replace(/\//g, "\\").replace(/\\+$/, "");
    if (/^[A-Za-z]:$/.test(p)) return ""; // a drive root goes up to the drive list
    const i = p.lastIndexOf("\\");
    if (i < 0) return "";
    const head = p.slice(0, i);
    return /^[A-Za-z]:$/.test(head) ? head + "\\" : head || "\\";
  }
  const p = path.replace(/\/+$/, "");
  if (p === "") return "/";
  const i = p.lastIndexOf("/");
  return i <= 0 ? "/" : p.slice(0, i);
}

export function formatBytes(n) {
  if (!(n >= 0)) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let u = 0;
  let v = n;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return (u === 0 ? String(v) : v.toFixed(v < 10 ? 1 : 0)) + " " + units[u];
}

// Sorts process rows by a column; numbers descending first, names ascending first.
export function sortRows(rows, key, desc) {
  const dir = desc ? -1 : 1;
  return rows.slice().sort((a, b) => {
    const x = a[key];
    const y = b[key];
    let c;
    if (typeof x === "number" || typeof y === "number") c = (Number(x) || 0) - (Number(y) || 0);
    else c = String(x ?? "").localeCompare(String(y ?? ""), undefined, { sensitivity: "base" });
    if (c === 0) c = (a.pid ?? 0) - (b.pid ?? 0) || String(a.name ?? "").localeCompare(String(b.name ?? ""));
    return c * dir;
  });
}

// Removes terminal control sequences that a console-less shell may still print.
export function stripAnsi(s) {
  return s.replace(/\x1b\[[0-9;?]*[ -\/]*[@-~]/g, "").replace(/\x1b\][^\x07\x1b]*(\x07|\x1b\\)/g, "");
}

// "OpenH264 (software)": the agent's name, with the kind added only when the name lacks it.
export function encoderLabel(name, hw) {
  const n = String(name || "?");
  const kind = hw ? "hardware" : "software";
  return /\((hardware|software)\)/i.test(n) ? n : `${n} (${kind})`;
}
