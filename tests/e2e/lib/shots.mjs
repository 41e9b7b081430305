// Screenshots of the viewer compared with references stored in tests/e2e/shots/. A reference is
// the page at half size; the comparison averages 8 × 8 blocks of it and counts the blocks whose
// colour moved by more than a tolerance, so font anti-aliasing and JPEG noise pass while a panel
// that moves, grows or vanishes fails. Parts that differ from run to run (host names, codes,
// figures, paths) are masked. ORVANE_UPDATE_SHOTS=1 writes the references anew.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import pngjs from "pngjs";

const { PNG } = pngjs;
const HERE = dirname(fileURLToPath(import.meta.url));
export const SHOTS = join(HERE, "..", "shots");
const UPDATE = process.env.ORVANE_UPDATE_SHOTS === "1";

const BLOCK = 8; // pixels of the half-size image per compared block
const TOLERANCE = 28; // largest mean channel change of a block that still counts as equal
const MAX_CHANGED = 0.006; // share of blocks that may differ

// Halves an RGBA image by averaging 2 × 2 pixels.
export function halve(img) {
  const w = img.width >> 1;
  const h = img.height >> 1;
  const out = new PNG({ width: w, height: h });
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      for (let c = 0; c < 4; c++) {
        let sum = 0;
        for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) sum += img.data[((2 * y + dy) * img.width + 2 * x + dx) * 4 + c];
        out.data[(y * w + x) * 4 + c] = Math.round(sum / 4);
      }
    }
  }
  return out;
}

// Mean colour of every BLOCK × BLOCK block.
function blocks(img) {
  const bw = Math.ceil(img.width / BLOCK);
  const bh = Math.ceil(img.height / BLOCK);
  const out = new Float64Array(bw * bh * 3);
  const count = new Float64Array(bw * bh);
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const b = Math.floor(y / BLOCK) * bw + Math.floor(x / BLOCK);
      const i = (y * img.width + x) * 4;
      for (let c = 0; c < 3; c++) out[b * 3 + c] += img.data[i + c];
      count[b]++;
    }
  }
  for (let b = 0; b < count.length; b++) for (let c = 0; c < 3; c++) out[b * 3 + c] /= count[b];
  return { bw, bh, out };
}

// Share of blocks that differ between two images of one size, and an image marking them.
export function compareImages(a, b) {
  if (a.width !== b.width || a.height !== b.height) return { changed: 1, size: `${b.width}x${b.height} against ${a.width}x${a.height}` };
  const A = blocks(a);
  const B = blocks(b);
  const mark = PNG.sync.read(PNG.sync.write(b));
  let changed = 0;
  const box = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
  for (let k = 0; k < A.bw * A.bh; k++) {
    let d = 0;
    for (let c = 0; c < 3; c++) d = Math.max(d, Math.abs(A.out[k * 3 + c] - B.out[k * 3 + c]));
    if (d <= TOLERANCE) continue;
    changed++;
    const bx = (k % A.bw) * BLOCK;
    const by = Math.floor(k / A.bw) * BLOCK;
    box.left = Math.min(box.left, bx);
    box.top = Math.min(box.top, by);
    box.right = Math.max(box.right, bx + BLOCK);
    box.bottom = Math.max(box.bottom, by + BLOCK);
    for (let y = by; y < Math.min(by + BLOCK, b.height); y++) {
      for (let x = bx; x < Math.min(bx + BLOCK, b.width); x++) {
        const i = (y * b.width + x) * 4;
        mark.data[i] = 255;
        mark.data[i + 1] >>= 2;
        mark.data[i + 2] >>= 2;
      }
    }
  }
  // Where the differences lie, in pixels of the full-size page.
  const where = changed ? `x ${2 * box.left}–${2 * box.right}, y ${2 * box.top}–${2 * box.bottom}` : "";
  return { changed: changed / (A.bw * A.bh), mark, where };
}

const SETTLE_MS = 3000; // how long a page that differs may take to settle before it fails

// Takes a screenshot of the page and compares it with the reference `name`. A page still drawing
// what the test's last step changed gets a few more screenshots; one that still differs throws,
// and the screenshot and the marked differences are left in the env's folder.
export async function checkShot(env, page, name, { mask = [] } = {}) {
  const locators = ["[data-dynamic]", ...mask].map((m) => page.locator(m));
  await settledShot(env, name, async () => {
    await page.evaluate(blankDynamicTexts);
    try {
      return await page.screenshot({ mask: locators, maskColor: "#ff00ff", animations: "disabled", caret: "hide" });
    } finally {
      await page.evaluate(restoreDynamicTexts);
    }
  });
}

// Run in the page around a screenshot: the texts of the data-dynamic elements read "–"
// meanwhile, so that a figure's width (a round trip of 2 or 12 ms, a session of 9 s or of
// 1 min 2 s) moves nothing around them, their masks included.
export function blankDynamicTexts() {
  window.__shotTexts = [];
  for (const el of document.querySelectorAll("[data-dynamic]")) {
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (!n.data.trim()) continue;
      window.__shotTexts.push([n, n.data]);
      n.data = "–";
    }
  }
}

export function restoreDynamicTexts() {
  for (const [n, data] of (window.__shotTexts ?? []).splice(0)) if (n.data === "–") n.data = data;
}

// Calls take() for PNG screenshots until one matches the reference `name` or SETTLE_MS have
// passed. The last one is left in the env's folder; when it still differs, the marked
// differences too, and it throws.
export async function settledShot(env, name, take) {
  const refPath = join(SHOTS, `${name}.png`);
  const ref = !UPDATE && existsSync(refPath) ? PNG.sync.read(readFileSync(refPath)) : null;
  const deadline = Date.now() + SETTLE_MS;
  for (;;) {
    const shot = halve(PNG.sync.read(await take()));
    if (UPDATE) {
      mkdirSync(SHOTS, { recursive: true });
      writeFileSync(refPath, PNG.sync.write(shot, { colorType: 2 }));
      return;
    }
    const r = ref ? compareImages(ref, shot) : null;
    if (r && r.changed > MAX_CHANGED && Date.now() < deadline) {
      await new Promise((res) => setTimeout(res, 250));
      continue;
    }
    const actual = join(env.dir, `${name}.actual.png`);
    writeFileSync(actual, PNG.sync.write(shot));
    if (!r) throw new Error(`no reference ${refPath} (ORVANE_UPDATE_SHOTS=1 writes it); screenshot in ${actual}`);
    if (r.changed > MAX_CHANGED) {
      if (r.mark) writeFileSync(join(env.dir, `${name}.diff.png`), PNG.sync.write(r.mark));
      throw new Error(`screenshot ${name} differs from its reference in ${(r.changed * 100).toFixed(2)} % of the picture${r.size ? ` (${r.size})` : ""}${r.where ? ` (${r.where})` : ""}; see ${env.dir}`);
    }
    return;
  }
}
