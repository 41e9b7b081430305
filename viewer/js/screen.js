// The screen area: the H.264 track in a <video>, or the JPEG tile stream painted on a <canvas>.
import { TileRenderer } from "./tiles.js";

async function decodeJPEG(bytes) {
  return createImageBitmap(new Blob([bytes], { type: "image/jpeg" }));
}

export class Screen {
  // onGeometry({width, height, monitor, monitors}) is called for every geometry message.
  constructor({ area, video, canvas, onGeometry }) {
    this.area = area;
    this.video = video;
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d", { alpha: false });
    this.onGeometry = onGeometry || (() => {});
    this.mode = "none";
    this.geometry = null;
    this.renderer = this.newRenderer();
  }

  newRenderer() {
    return new TileRenderer(
      {
        resize: (w, h) => {
          // Setting the size clears the canvas; only do it when the size really changes.
          if (this.canvas.width !== w || this.canvas.height !== h) {
            this.canvas.width = w;
            this.canvas.height = h;
          }
        },
        draw: (img, x, y, w, h) => this.ctx.drawImage(img, x, y, w, h),
      },
      decodeJPEG,
    );
  }

  // "video" or "tiles": which element shows the picture.
  setMode(mode) {
    this.mode = mode;
    this.area.dataset.mode = mode;
    this.video.hidden = mode !== "video";
    this.canvas.hidden = mode !== "tiles";
  }

  showStream(stream) {
    this.setMode("video");
    this.video.srcObject = stream;
    const p = this.video.play();
    if (p && p.catch) p.catch(() => {});
  }

  // A binary message from the "screen" channel.
  handle(data) {
    const m = this.renderer.handle(data);
    if (!m) return;
    if (m.type === "geometry") {
      this.geometry = m;
      // Without a video track the tiles are the picture.
      if (this.mode !== "video") this.setMode("tiles");
      this.onGeometry(m);
    }
  }

  get tilesDrawn() {
    return this.renderer.tilesDrawn;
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
    this.setMode("none");
  }
}
