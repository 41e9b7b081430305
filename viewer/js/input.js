// The technician's mouse and keyboard over the screen area, and the session controls that
// travel on the "input" channel (typed text, key combinations, Ctrl+Alt+Del, monitor, quality,
// frame rate, refresh).
import {
  FPS_MAX,
  FPS_MIN,
  QUALITY_MAX,
  QUALITY_MIN,
  clampInt,
  pointerFraction,
  splitText,
  wheelPixels,
} from "./protocol.js";

// Key combinations offered in the menu (codes as KeyboardEvent.code names them).
export const COMBOS = {
  "alt-tab": ["AltLeft", "Tab"],
  "ctrl-shift-esc": ["ControlLeft", "ShiftLeft", "Escape"],
  "win": ["MetaLeft"],
  "win-r": ["MetaLeft", "KeyR"],
  "win-e": ["MetaLeft", "KeyE"],
  "win-d": ["MetaLeft", "KeyD"],
  "win-l": ["MetaLeft", "KeyL"],
  "alt-f4": ["AltLeft", "F4"],
  "ctrl-esc": ["ControlLeft", "Escape"],
  "print": ["PrintScreen"],
};

// Ctrl+Alt+Home: the key that takes the keyboard back from the picture.
export function isReleaseKey(e) {
  return e.ctrlKey && e.altKey && !e.metaKey && e.code === "Home";
}

const TYPE_PIECE = 8000; // UTF-16 units per "type" message, well inside one data-channel message

export class Input {
  // send(obj) -> bool writes one message to the "input" channel.
  // onRelease() runs when the technician presses the key that gives the keyboard back to the
  // page (Ctrl+Alt+Home): the keys held are released remotely and the picture lets go of focus.
  constructor({ area, screen, send, onRelease = () => {} }) {
    this.area = area;
    this.onRelease = onRelease;
    this.screen = screen;
    this.send = send;
    this.keysDown = new Set();
    this.buttonsDown = new Set();
    this.pendingMove = null;
    this.lastPos = { x: 0.5, y: 0.5 };
    this.wheel = { dx: 0, dy: 0, queued: false };
    this.bind();
  }

  // Pointer position as fractions of the shown picture, or null when nothing is shown.
  fraction(e) {
    const pic = this.screen.picture();
    if (!pic || !(pic.w > 0 && pic.h > 0)) return null;
    const r = pic.el.getBoundingClientRect();
    const f = pointerFraction(e.clientX - r.left, e.clientY - r.top, r.width, r.height, pic.w, pic.h);
    this.lastPos = f;
    return f;
  }

  bind() {
    const a = this.area;
    a.addEventListener("pointermove", (e) => {
      const f = this.fraction(e);
      if (!f) return;
      // One move per animation frame is plenty; button events carry their own position.
      const first = this.pendingMove === null;
      this.pendingMove = f;
      if (first) requestAnimationFrame(() => this.flushMove());
    });
    a.addEventListener("pointerdown", (e) => {
      a.focus({ preventScroll: true });
      const f = this.fraction(e);
      if (!f) return;
      e.preventDefault();
      try {
        a.setPointerCapture(e.pointerId);
      } catch {
        // synthetic events have no capturable pointer
      }
      this.pendingMove = null;
      this.buttonsDown.add(e.button);
      this.send({ t: "md", x: f.x, y: f.y, b: e.button });
    });
    a.addEventListener("pointerup", (e) => {
      const f = this.fraction(e);
      if (!f || !this.buttonsDown.has(e.button)) return;
      e.preventDefault();
      this.pendingMove = null;
      this.buttonsDown.delete(e.button);
      this.send({ t: "mu", x: f.x, y: f.y, b: e.button });
    });
    a.addEventListener("contextmenu", (e) => e.preventDefault());
    // Back and forward buttons must not navigate this page.
    a.addEventListener("mouseup", (e) => e.button > 2 && e.preventDefault());
    a.addEventListener("auxclick", (e) => e.preventDefault());
    a.addEventListener(
      "wheel",
      (e) => {
        if (!this.screen.picture()) return;
        e.preventDefault();
        const p = wheelPixels(e.deltaX, e.deltaY, e.deltaMode);
        this.wheel.dx += p.dx;
        this.wheel.dy += p.dy;
        if (!this.wheel.queued) {
          this.wheel.queued = true;
          requestAnimationFrame(() => this.flushWheel());
        }
      },
      { passive: false },
    );
    a.addEventListener("keydown", (e) => this.key(e, true));
    a.addEventListener("keyup", (e) => this.key(e, false));
    // Keys and buttons held while focus leaves would stay pressed on the remote side.
    a.addEventListener("blur", () => this.releaseAll());
    window.addEventListener("blur", () => this.releaseAll());
  }

  flushMove() {
    const f = this.pendingMove;
    this.pendingMove = null;
    if (f) this.send({ t: "mm", x: f.x, y: f.y });
  }

  flushWheel() {
    const { dx, dy } = this.wheel;
    this.wheel = { dx: 0, dy: 0, queued: false };
    if (dx !== 0 || dy !== 0) this.send({ t: "wh", dx, dy });
  }

  key(e, down) {
    if (e.isComposing) return;
    e.preventDefault();
    e.stopPropagation();
    if (down && isReleaseKey(e)) {
      this.releaseAll();
      this.area.blur();
      this.onRelease();
      return;
    }
    if (e.code) {
      if (down) this.keysDown.add(e.code);
      else if (!this.keysDown.delete(e.code)) return;
      this.send({ t: down ? "kd" : "ku", code: e.code });
    } else if (down && e.key && [...e.key].length === 1) {
      // Keys without a physical code (on-screen keyboards) can still type their character.
      this.send({ t: "type", text: e.key });
    }
  }

  releaseAll() {
    for (const code of this.keysDown) this.send({ t: "ku", code });
    this.keysDown.clear();
    // Released where the pointer last was, so the release does not jump anywhere.
    const { x, y } = this.lastPos;
    for (const b of this.buttonsDown) this.send({ t: "mu", x, y, b });
    this.buttonsDown.clear();
  }

  typeText(text) {
    for (const piece of splitText(text, TYPE_PIECE)) {
      if (!this.send({ t: "type", text: piece })) return false;
    }
    return true;
  }

  combo(keys) {
    return this.send({ t: "combo", keys });
  }

  ctrlAltDel() {
    return this.send({ t: "cad" });
  }

  refresh() {
    return this.send({ t: "refresh" });
  }

  monitor(i) {
    return this.send({ t: "mon", i: clampInt(i, 0, 255, 0) });
  }

  quality(q, fps) {
    return this.send({
      t: "quality",
      q: clampInt(q, QUALITY_MIN, QUALITY_MAX, 70),
      fps: clampInt(fps, FPS_MIN, FPS_MAX, 20),
    });
  }
}
