// Rendering of the JPEG tile stream. Tiles start decoding as soon as they arrive; a frame's
// tiles are painted together when its frame-end message comes, so the picture never shows half
// a frame. Geometry changes and paints run strictly in message order through one promise chain.
import { parseScreenMessage } from "./protocol.js";

export class TileRenderer {
  // surface: { resize(w, h, monitor, monitors), draw(image, x, y, w, h) }
  // decode(jpegBytes) -> Promise<image with optional close()>; rejects or yields null on failure.
  constructor(surface, decode) {
    this.surface = surface;
    this.decode = decode;
    this.pending = new Map(); // frame sequence number -> [Promise<{tile, img}>]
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
      // Tiles of frames not yet closed belong to the old picture.
      this.discardPending();
      this.geometry = m;
      this.enqueue(() => this.surface.resize(m.width, m.height, m.monitor, m.monitors));
    } else if (m.type === "batch") {
      for (const tile of m.tiles) {
        let list = this.pending.get(tile.seq);
        if (!list) this.pending.set(tile.seq, (list = []));
        // Copy the bytes: the message's buffer is not ours to keep alive piecemeal.
        const jpeg = tile.jpeg.slice();
        const meta = { seq: tile.seq, x: tile.x, y: tile.y, w: tile.w, h: tile.h };
        list.push(
          Promise.resolve()
            .then(() => this.decode(jpeg))
            .then(
              (img) => ({ tile: meta, img }),
              () => ({ tile: meta, img: null }),
            ),
        );
      }
    } else if (m.type === "end") {
      const list = this.pending.get(m.seq) || [];
      this.pending.delete(m.seq);
      // A frame-end also closes any older frame whose own end marker was lost.
      for (const [seq, older] of this.pending) {
        if (seqBefore(seq, m.seq)) {
          list.unshift(...older);
          this.pending.delete(seq);
        }
      }
      this.enqueue(async () => {
        const done = await Promise.all(list);
        for (const { tile, img } of done) {
          if (!img) continue;
          this.surface.draw(img, tile.x, tile.y, tile.w, tile.h);
          if (typeof img.close === "function") img.close();
          this.tilesDrawn++;
        }
        this.framesDrawn++;
      });
    }
    return m;
  }

  enqueue(fn) {
    this.chain = this.chain.then(fn).catch(() => {});
    return this.chain;
  }

  discardPending() {
    for (const list of this.pending.values()) {
      for (const p of list) p.then(({ img }) => img && img.close && img.close());
    }
    this.pending.clear();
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
