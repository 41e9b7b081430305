// The screen area: the H.264 track in a <video>, or the JPEG tile stream painted on a <canvas>.
// Which of the two shows the picture follows what the agent sends: the "info" message's codec,
// else a video track that starts playing, else the tile stream's messages. The picture is
// fitted into the area (the default) or shown at one remote pixel per screen pixel with
// scrolling.
import { TileRenderer } from "./tiles.js";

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
  constructor({ area, video, canvas, onGeometry, onPictureSize }) {
    this.area = area;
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
    if (this.scale !== "1:1" || !pic || !(pic.w > 0 && pic.h > 0)) return;
    const dpr = window.devicePixelRatio || 1;
    pic.el.style.width = `${pic.w / dpr}px`;
    pic.el.style.height = `${pic.h / dpr}px`;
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
    this.setMode("none");
  }
}
