// Rendering of the JPEG tile stream. A frame's tiles are painted together when its frame-end
// message comes, so the picture never shows half a frame. Tiles are decoded only when they are
// painted: frames that end while an earlier paint is still running are painted together, and a
// tile that a later frame replaced before then is never decoded. So a page that cannot keep up
// with a fast-changing screen shows fewer frames instead of falling ever further behind.
// Geometry changes and paints run strictly in message order through one promise chain.
import { parseScreenMessage } from "./protocol.js";

export class TileRenderer {
  // surface: { resize(w, h, monitor, monitors), draw(image, x, y, w, h) }
  // decode(jpegBytes) -> Promise<image with optional close()>; rejects or yields null on failure.
  constructor(surface, decode) {
    this.surface = surface;
    this.decode = decode;
    this.pending = new Map(); // frame sequence number -> [tile] of frames not yet ended
    this.ready = new Map(); // "x,y,w,h" -> tile of ended frames, not yet painted
    this.readyFrames = 0;
    this.chain = Promise.resolve();
    this.tilesDrawn = 0;
    this.framesDrawn = 0;
    this.geometry = null;
  }

  // Feeds one binary message from the "screen" channel. Returns the parsed message (or null).
  handle(buf) {
    const m = parseScreenMessage(buf);
    if (!m) return null;
    if (m.type === "geometry") {
      // Tiles not yet painted belong to the old picture.
      this.discardPending();
      this.geometry = m;
      this.enqueue(() => this.surface.resize(m.width, m.height, m.monitor, m.monitors));
    } else if (m.type === "batch") {
      for (const tile of m.tiles) {
        let list = this.pending.get(tile.seq);
        if (!list) this.pending.set(tile.seq, (list = []));
        // Copy the bytes: the message's buffer is not ours to keep alive piecemeal.
        list.push({ seq: tile.seq, x: tile.x, y: tile.y, w: tile.w, h: tile.h, jpeg: tile.jpeg.slice() });
      }
    } else if (m.type === "end") {
      // A frame-end also closes any older frame whose own end marker was lost.
      const seqs = [...this.pending.keys()].filter((seq) => seq === m.seq || seqBefore(seq, m.seq));
      seqs.sort((a, b) => (seqBefore(a, b) ? -1 : seqBefore(b, a) ? 1 : 0));
      for (const seq of seqs) {
        for (const t of this.pending.get(seq)) {
          const key = `${t.x},${t.y},${t.w},${t.h}`;
          this.ready.delete(key); // a later tile takes the earlier one's place, and its turn
          this.ready.set(key, t);
        }
        this.pending.delete(seq);
      }
      this.readyFrames++;
      this.enqueue(() => this.paintReady());
    }
    return m;
  }

  async paintReady() {
    if (this.readyFrames === 0) return;
    const tiles = [...this.ready.values()];
    const frames = this.readyFrames;
    this.ready.clear();
    this.readyFrames = 0;
    const done = await Promise.all(
      tiles.map((t) =>
        Promise.resolve()
          .then(() => this.decode(t.jpeg))
          .then(
            (img) => ({ t, img }),
            () => ({ t, img: null }),
          ),
      ),
    );
    for (const { t, img } of done) {
      if (!img) continue;
      this.surface.draw(img, t.x, t.y, t.w, t.h);
      if (typeof img.close === "function") img.close();
      this.tilesDrawn++;
    }
    this.framesDrawn += frames;
  }

  enqueue(fn) {
    this.chain = this.chain.then(fn).catch(() => {});
    return this.chain;
  }

  discardPending() {
    this.pending.clear();
    this.ready.clear();
    this.readyFrames = 0;
  }

  // Resolves when everything received so far has been painted (tests and stats use it).
  idle() {
    return this.chain;
  }
}

// Frame numbers are a wrapping 32-bit counter.
export function seqBefore(a, b) {
  const d = (b - a) >>> 0;
  return d !== 0 && d < 0x80000000;
}
