// The screen area: the H.264 track in a <video>, or the JPEG tile stream painted on a <canvas>.
// Which of the two shows the picture follows what the agent sends: the "info" message's codec,
// else a video track that starts playing, else the tile stream's messages. The picture is
// fitted into the area (the default) or shown at one remote pixel per screen pixel with
// scrolling.
import { cursorBox } from "./messages.js";
import { TileRenderer } from "./tiles.js";

// While the technician moves the pointer over the picture, the local pointer (shaped like the
// remote one) shows where it is; the drawn remote cursor comes back this long after the last move.
const LOCAL_POINTER_MS = 800;

async function decodeJPEG(bytes) {
  return createImageBitmap(new Blob([bytes], { type: "image/jpeg" }));
}

// What to show, from what is known so far: the agent's codec ("h264", "jpeg" or null), whether
// the video track plays, whether tile-stream messages came. "wait" until one of them tells.
export function pictureMode({ codec, trackPlaying, tilesSeen }) {
  if (codec === "jpeg") return "tiles";
  if (codec === "h264") return "video";
  if (trackPlaying) return "video";
  if (tilesSeen) return "tiles";
  return "wait";
}

export class Screen {
  // onGeometry({width, height, monitor, monitors}) is called for every geometry message;
  // onPictureSize() whenever the shown picture changes size.
  constructor({ area, video, canvas, cursor, onGeometry, onPictureSize }) {
    this.area = area;
    this.cursorEl = cursor || null;
    this.cursor = { x: 0, y: 0, visible: false, shape: null, url: "" };
    this.localMove = 0;
    this.localTimer = 0;
    this.video = video;
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d", { alpha: false });
    this.onGeometry = onGeometry || (() => {});
    this.onPictureSize = onPictureSize || (() => {});
    this.mode = "none";
    this.scale = "fit";
    this.facts = { codec: null, trackPlaying: false, tilesSeen: false };
    this.geometry = null;
    this.renderer = this.newRenderer();
    video.addEventListener("resize", () => this.videoStarted());
    video.addEventListener("loadeddata", () => this.videoStarted());
    window.addEventListener("resize", () => this.layout());
    area.addEventListener("pointermove", () => {
      this.localMove = performance.now();
      this.placeCursor();
      clearTimeout(this.localTimer);
      this.localTimer = setTimeout(() => this.placeCursor(), LOCAL_POINTER_MS + 20);
    });
    area.addEventListener("pointerleave", () => {
      this.localMove = 0;
      this.placeCursor();
    });
    if (typeof ResizeObserver === "function") new ResizeObserver(() => this.placeCursor()).observe(area);
    area.addEventListener("scroll", () => this.placeCursor());
  }

  newRenderer() {
    return new TileRenderer(
      {
        resize: (w, h) => {
          // Setting the size clears the canvas; only do it when the size really changes.
          if (this.canvas.width !== w || this.canvas.height !== h) {
            this.canvas.width = w;
            this.canvas.height = h;
            this.layout();
            this.onPictureSize();
          }
        },
        draw: (img, x, y, w, h) => this.ctx.drawImage(img, x, y, w, h),
      },
      decodeJPEG,
    );
  }

  // A session starts: nothing is known about its picture yet.
  begin() {
    this.facts = { codec: null, trackPlaying: false, tilesSeen: false };
    this.decide();
  }

  setCodec(codec) {
    this.facts.codec = codec === "h264" || codec === "jpeg" ? codec : null;
    this.decide();
  }

  decide() {
    this.setMode(pictureMode(this.facts));
  }

  // "video", "tiles", "wait" or "none": which element shows the picture.
  setMode(mode) {
    if (this.mode === mode) return;
    this.mode = mode;
    this.area.dataset.mode = mode;
    this.video.hidden = mode !== "video";
    this.canvas.hidden = mode !== "tiles";
    this.layout();
  }

  // "fit" (the whole picture inside the area) or "1:1" (one picture pixel per device pixel,
  // scrolled when larger than the area).
  setScale(scale) {
    this.scale = scale === "1:1" ? "1:1" : "fit";
    this.area.dataset.scale = this.scale;
    this.layout();
  }

  layout() {
    for (const e of [this.video, this.canvas]) {
      e.style.width = "";
      e.style.height = "";
    }
    const pic = this.picture();
    if (this.scale === "1:1" && pic && pic.w > 0 && pic.h > 0) {
      const dpr = window.devicePixelRatio || 1;
      pic.el.style.width = `${pic.w / dpr}px`;
      pic.el.style.height = `${pic.h / dpr}px`;
    }
    this.placeCursor();
  }

  // ---- the remote cursor ---------------------------------------------------------------------

  // A new shape: drawn into the overlay and made the local pointer's shape over the picture.
  setCursorShape(m) {
    const c = this.cursor;
    c.shape = { width: m.width, height: m.height, hotX: m.hotX, hotY: m.hotY };
    const el = this.cursorEl;
    if (!el) return;
    el.width = m.width;
    el.height = m.height;
    el.getContext("2d").putImageData(new ImageData(m.rgba, m.width, m.height), 0, 0);
    try {
      c.url = el.toDataURL("image/png");
    } catch {
      c.url = "";
    }
    const css = c.url ? `url("${c.url}") ${m.hotX} ${m.hotY}, default` : "";
    for (const e of [this.video, this.canvas]) e.style.cursor = css;
    this.placeCursor();
  }

  setCursorPos(m) {
    Object.assign(this.cursor, { x: m.x, y: m.y, visible: m.visible });
    this.placeCursor();
  }

  // Puts the overlay where the remote hot spot is, at the picture's scale; hidden while there
  // is no picture, no shape, the remote pointer is hidden, or the technician's own pointer moves
  // over the picture.
  placeCursor() {
    const el = this.cursorEl;
    if (!el) return;
    const c = this.cursor;
    const pic = this.picture();
    const local = this.localMove && performance.now() - this.localMove < LOCAL_POINTER_MS;
    const g = this.geometry;
    const pw = g ? g.width : pic && pic.w;
    const ph = g ? g.height : pic && pic.h;
    const r = pic && pic.el.getBoundingClientRect();
    const box = r && c.shape && c.visible && !local ? cursorBox(r.width, r.height, pw, ph, c.x, c.y, c.shape) : null;
    el.hidden = !box;
    if (!box) return;
    const a = this.area.getBoundingClientRect();
    const left = r.left - a.left + this.area.scrollLeft + box.left;
    const top = r.top - a.top + this.area.scrollTop + box.top;
    el.style.transform = `translate(${left}px, ${top}px)`;
    el.style.width = `${c.shape.width * box.scale}px`;
    el.style.height = `${c.shape.height * box.scale}px`;
  }

  cursorState() {
    const c = this.cursor;
    return { x: c.x, y: c.y, visible: c.visible, shape: c.shape ? { ...c.shape } : null, drawn: !!this.cursorEl && !this.cursorEl.hidden };
  }

  showStream(stream) {
    this.video.srcObject = stream;
    const p = this.video.play();
    if (p && p.catch) p.catch(() => {});
  }

  videoStarted() {
    if (!(this.video.videoWidth > 0)) return;
    const first = !this.facts.trackPlaying;
    this.facts.trackPlaying = true;
    if (first) this.decide();
    this.layout();
    this.onPictureSize();
  }

  // A binary message from the "screen" channel.
  handle(data) {
    const m = this.renderer.handle(data);
    if (!m) return;
    if (m.type === "geometry") {
      this.geometry = m;
      this.onGeometry(m);
      this.placeCursor();
    } else if (m.type === "cursor") {
      this.setCursorPos(m);
    } else if (m.type === "shape") {
      this.setCursorShape(m);
    } else if (!this.facts.tilesSeen) {
      // Tiles and frame ends come only from the tile stream.
      this.facts.tilesSeen = true;
      this.decide();
    }
  }

  get tilesDrawn() {
    return this.renderer.tilesDrawn;
  }

  get framesDrawn() {
    return this.renderer.framesDrawn;
  }

  // The element under the pointer and the intrinsic size of what it shows.
  picture() {
    if (this.mode === "video") {
      return { el: this.video, w: this.video.videoWidth, h: this.video.videoHeight };
    }
    if (this.mode === "tiles") return { el: this.canvas, w: this.canvas.width, h: this.canvas.height };
    return null;
  }

  reset() {
    this.video.srcObject = null;
    this.renderer.discardPending();
    this.renderer = this.newRenderer();
    this.geometry = null;
    this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    this.facts = { codec: null, trackPlaying: false, tilesSeen: false };
    this.cursor = { x: 0, y: 0, visible: false, shape: null, url: "" };
    for (const e of [this.video, this.canvas]) e.style.cursor = "";
    this.setMode("none");
  }
}
