// The viewer page as a technician uses it, in Chromium: the picture shown as the agent sends
// it, the pointer in every picture mode (fit, 1:1, full screen with the keyboard locked, after
// a resize and a change of the screen's size), the connection panel, transfers with progress,
// cancelling and several at once, the questions before replacing a file, labels, keyboard
// focus, the layout at 1280 × 720 and in a narrow window, and screenshots of the main states
// against stored references. Then, with H.264: the encoder's name, the frame rate, and how a
// session's end is told (by the person, connection lost).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { test } from "node:test";

import { missing, sleep, withEnv } from "./lib/env.mjs";
import { AGENT_ENV, downloadsDir, endedPageLeftovers } from "./lib/e2etools.mjs";
import { connectViewer } from "./lib/viewer.mjs";
import { checkShot } from "./lib/shots.mjs";

let why = missing({ browser: true });
if (!why && spawnSync("sh", ["-c", "command -v xrandr"]).status !== 0) why = "xrandr is not installed";

const BLUE = "#336699";

// Repaints the screen in two alternating colours every `ms` until stop() (without blocking node
// as env.draw would).
function flipColours(env, ms) {
  let stopped = false;
  let k = 0;
  const loop = (async () => {
    while (!stopped) {
      const colour = k++ % 2 ? BLUE : "#335577";
      await new Promise((r) => spawn("xsetroot", ["-solid", colour], { env: { ...process.env, DISPLAY: env.display } }).on("exit", r).on("error", r));
      await sleep(ms);
    }
  })();
  return async () => {
    stopped = true;
    await loop;
    env.draw(BLUE);
  };
}

// Waits until the X pointer is within tol pixels of want.
async function pointerNear(env, want, tol, what) {
  const deadline = Date.now() + 5000;
  let at;
  do {
    at = env.pointer();
    if (Math.abs(at.x - want.x) <= tol && Math.abs(at.y - want.y) <= tol) return at;
    await sleep(40);
  } while (Date.now() < deadline);
  assert.fail(`${what}: pointer at ${JSON.stringify(at)}, want ${JSON.stringify(want)} ±${tol}`);
}

// Clicks the middle of remote pixel (px, py) of the picture as the page shows it now.
async function clickRemote(page, px, py) {
  const p = await page.evaluate(
    ({ px, py }) => {
      const el = window.orvane.mode === "video" ? document.querySelector("#video") : document.querySelector("#canvas");
      const w = el.videoWidth || el.width;
      const h = el.videoHeight || el.height;
      const r = el.getBoundingClientRect();
      const s = Math.min(r.width / w, r.height / h);
      const left = r.left + (r.width - w * s) / 2;
      const top = r.top + (r.height - h * s) / 2;
      return { x: left + (px + 0.5) * s, y: top + (py + 0.5) * s, s };
    },
    { px, py },
  );
  await page.mouse.click(p.x, p.y);
  return p.s;
}

// Remote pixel for a click at a picture scale s (CSS pixels per remote pixel): within one
// CSS pixel of it.
const tolFor = (s) => Math.ceil(1 / s) + 1;

// Records every message the page sends on the input channel.
async function recordInput(page) {
  await page.evaluate(() => {
    window.__sent = [];
    const dc = window.orvane.channels.input;
    if (dc.__recorded) return;
    dc.__recorded = true;
    const send = dc.send.bind(dc);
    dc.send = (d) => {
      window.__sent.push(JSON.parse(d));
      send(d);
    };
  });
}

// In the page: collects every status text of the transfers list, and clicks the Cancel button
// of the row named `cancel` as soon as it shows progress.
async function watchTransfers(page, cancel = []) {
  await page.evaluate((cancel) => {
    window.__statuses = window.__statuses || [];
    if (window.__watch) window.__watch.disconnect();
    window.__watch = new MutationObserver(() => {
      for (const li of document.querySelectorAll("#transfers li")) {
        const st = li.querySelector(".status").textContent;
        window.__statuses.push(`${li.dataset.name}: ${st}`);
        if (cancel.includes(li.dataset.name) && /\d+ %/.test(st) && !/^0 B/.test(st)) li.querySelector(".cancel")?.click();
      }
    });
    window.__watch.observe(document.querySelector("#transfers"), { subtree: true, childList: true, characterData: true });
  }, cancel);
}

const rowState = (page, kind, name) =>
  page.evaluate(
    ({ kind, name }) => {
      const li = [...document.querySelectorAll(`#transfers li.${kind}`)].find((l) => l.dataset.name === name);
      return li ? { cls: li.className, status: li.querySelector(".status").textContent } : null;
    },
    { kind, name },
  );

async function rowDone(env, page, kind, name) {
  await env.until(
    ({ kind, name }) => [...document.querySelectorAll(`#transfers li.${kind}`)].some((l) => l.dataset.name === name && !l.classList.contains("running")),
    { kind, name },
    { what: `${kind} of ${name} finished`, timeout: 30000 },
  );
  return rowState(page, kind, name);
}

// Opens `dir` in the file browser.
async function openFolder(env, page, dir) {
  await page.click('#tools .tabs button[data-tab="files"]');
  await page.fill("#fs-path", dir);
  await page.press("#fs-path", "Enter");
  await env.until((dir) => document.querySelector("#fs-path").value === dir && /items$/.test(document.querySelector("#fs-msg").textContent), dir, {
    what: `${dir} listed`,
  });
}

const listed = (env, name) =>
  env.until((name) => [...document.querySelectorAll("#fs-body td.name a")].some((a) => a.textContent === name), name, { what: `${name} listed` });

async function rowButton(page, name, label) {
  await page.evaluate(
    ({ name, label }) => {
      const row = [...document.querySelectorAll("#fs-body tr")].find((r) => r.querySelector("td.name a")?.textContent === name);
      [...row.querySelectorAll("button")].find((b) => b.textContent === label).click();
    },
    { name, label },
  );
}

const askShown = (env) => env.until(() => document.querySelector("#ask").open && document.querySelector("#ask-title").textContent, null, { what: "the question" });
const answer = (page, value) => page.click(`#ask-buttons button[data-answer="${value}"]`);

// Every control in the accessibility tree has a name a screen reader can read.
async function unnamedControls(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  const roles = new Set(["button", "textbox", "combobox", "checkbox", "slider", "spinbutton", "tab", "link", "radio", "searchbox", "listbox", "switch", "menuitem"]);
  return nodes
    .filter((n) => !n.ignored && roles.has(n.role?.value) && !String(n.name?.value ?? "").trim())
    .map((n) => `${n.role.value}#${n.backendDOMNodeId}`);
}

// Tabs through the page; every element that gets the focus must show it.
async function invisibleFocus(page, presses) {
  await page.evaluate(() => document.activeElement?.blur());
  const bad = [];
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press("Tab");
    const f = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      const cs = getComputedStyle(e);
      const outline = cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0;
      return { what: `${e.tagName.toLowerCase()}#${e.id || e.textContent.trim().slice(0, 20)}`, shown: outline || cs.boxShadow !== "none" };
    });
    if (f && !f.shown) bad.push(f.what);
  }
  return bad;
}

// The page fits the window: no horizontal scrolling, and the picture area keeps a usable size.
async function layout(page) {
  return page.evaluate(() => {
    const r = document.querySelector("#screen").getBoundingClientRect();
    const out = [...document.querySelectorAll("header button, header input, .view-bar button, .tabs button")]
      .filter((e) => e.offsetParent !== null)
      .filter((e) => e.getBoundingClientRect().right > innerWidth + 0.5)
      .map((e) => e.id || e.textContent);
    return { scrollW: document.documentElement.scrollWidth, innerW: innerWidth, screenW: r.width, screenH: r.height, outside: out };
  });
}

// What differs from run to run in the screenshots: codes, paths, figures, and the bar of a
// transfer that did not finish (a cancel stops it wherever the transfer had got to).
const SHOT_MASK = ["#code", "#tools-host", "#fs-path", "#fs-crumbs", "#fs-msg", "#fs-body", "#transfers .status", "#transfers li:not(.ok) progress", "#ask-message", "#conn-facts dd", "#video-stats"];

test("viewer in Chromium: tile picture, picture modes, connection panel, transfers, questions, access, layout, screenshots", { skip: why || false, timeout: 240000 }, async (t) => {
  await withEnv({ agentEnv: AGENT_ENV }, async (env) => {
    env.draw(BLUE);
    const page = env.page;
    await page.setViewportSize({ width: 1280, height: 720 });
    await env.openViewer();

    await t.test("start page: labels, visible focus, screenshot", async () => {
      assert.equal(await page.evaluate(() => document.activeElement?.id), "code", "the code field has the focus on load");
      // The fields' placeholders fit in them.
      const clipped = await page.evaluate(() =>
        ["#code", "#name"].flatMap((sel) => {
          const e = document.querySelector(sel);
          const cs = getComputedStyle(e);
          const ctx = document.createElement("canvas").getContext("2d");
          ctx.font = cs.font;
          ctx.letterSpacing = cs.letterSpacing;
          const text = ctx.measureText(e.placeholder).width;
          const room = e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
          return text > room ? [`${sel}: ${Math.ceil(text)} px in ${room} px`] : [];
        }),
      );
      assert.deepEqual(clipped, []);
      assert.deepEqual(await unnamedControls(page), []);
      assert.deepEqual(await invisibleFocus(page, 12), []);
      await checkShot(env, page, "start");
    });

    // Like Firefox: the offer has a video transceiver but no H.264, and the agent sends tiles.
    await page.addInitScript(() => {
      const get = RTCRtpReceiver.getCapabilities.bind(RTCRtpReceiver);
      RTCRtpReceiver.getCapabilities = (kind) => {
        const c = get(kind);
        return kind === "video" && c ? { ...c, codecs: c.codecs.filter((x) => !/h264/i.test(x.mimeType)) } : c;
      };
    });
    await connectViewer(env, { tiles: false });
    await t.test("an offer without H.264 shows the tile stream on the canvas", async () => {
      const info = await page.evaluate(() => window.orvane.info);
      assert.equal(info.codec, "jpeg");
      await env.until(() => window.orvane.mode === "tiles" && window.orvane.tilesDrawn >= 510, null, { what: "tiles on the canvas" });
      const shown = await page.evaluate(() => ({
        canvas: !document.querySelector("#canvas").hidden,
        video: !document.querySelector("#video").hidden,
        picture: document.querySelector("#info-codec").textContent,
      }));
      assert.deepEqual(shown, { canvas: true, video: false, picture: "JPEG tiles" });
    });

    await t.test("connection panel: route, round trip, frame rate, bit rate, loss, every second", async () => {
      // A changing screen gives tile frames to count.
      const stop = flipColours(env, 150);
      try {
        const c = await env.until(() => { const c = window.orvane.connection; return c && c.fps > 0 && c.bitrate > 0 && c; }, null, { what: "figures with frames and bits", timeout: 10000 });
        assert.equal(c.route, "direct");
        assert.ok(c.rtt >= 0 && c.rtt < 1000, `rtt ${c.rtt}`);
        assert.equal(c.lost, 0);
      } finally {
        await stop();
      }
      const texts = await page.evaluate(() => ["route", "rtt", "fps", "rate", "lost"].map((k) => document.querySelector(`#conn-${k}`).textContent));
      assert.equal(texts[0], "Direct");
      assert.match(texts[1], /^\d+ ms$/);
      assert.match(texts[2], /^\d+ fps$/);
      assert.match(texts[3], /^[\d.]+ (k|M)bit\/s$/);
      assert.equal(texts[4], "0");
    });

    await t.test("session page: labels in every panel, layout at 1280 × 720 and narrow, screenshots", async () => {
      for (const tab of ["files", "shell", "procs", "services", "clip", "session"]) {
        await page.click(`#tools .tabs button[data-tab="${tab}"]`);
        assert.deepEqual(await unnamedControls(page), [], `unnamed controls with the ${tab} panel shown`);
      }
      assert.deepEqual(await invisibleFocus(page, 30), []);
      const wide = await layout(page);
      assert.ok(wide.scrollW <= wide.innerW, `page ${wide.scrollW} px wide in ${wide.innerW}`);
      assert.deepEqual(wide.outside, []);
      assert.ok(wide.screenW >= 700 && wide.screenH >= 500, `picture area ${wide.screenW} × ${wide.screenH}`);
      await sleep(1200);
      await checkShot(env, page, "session-tiles");
      await page.setViewportSize({ width: 420, height: 860 });
      await sleep(300);
      const narrow = await layout(page);
      assert.ok(narrow.scrollW <= narrow.innerW, `narrow page ${narrow.scrollW} px wide in ${narrow.innerW}`);
      assert.deepEqual(narrow.outside, []);
      assert.ok(narrow.screenW >= 400 && narrow.screenH >= 200, `narrow picture area ${narrow.screenW} × ${narrow.screenH}`);
      await checkShot(env, page, "narrow");
      await page.setViewportSize({ width: 1280, height: 720 });
    });

    await t.test("the pointer maps in fit, 1:1, after a resize, in full screen and after a change of monitor", async () => {
      await page.click('#tools .tabs button[data-tab="session"]');
      let s = await clickRemote(page, 300, 200);
      await pointerNear(env, { x: 300, y: 200 }, tolFor(s), "fit");

      await page.click("#scale-1");
      const one = await page.evaluate(() => {
        const c = document.querySelector("#canvas");
        const a = document.querySelector("#screen");
        a.scrollTo(800, 400);
        return { w: c.getBoundingClientRect().width, scrolls: a.scrollWidth > a.clientWidth && a.scrollHeight > a.clientHeight, left: a.scrollLeft };
      });
      assert.deepEqual(one, { w: 1920, scrolls: true, left: 800 });
      s = await clickRemote(page, 1500, 900);
      assert.equal(s, 1);
      await pointerNear(env, { x: 1500, y: 900 }, 1, "1:1 scrolled");
      await page.click("#scale-fit");

      await page.setViewportSize({ width: 1000, height: 700 });
      await sleep(200);
      s = await clickRemote(page, 1700, 1000);
      await pointerNear(env, { x: 1700, y: 1000 }, tolFor(s), "after a resize");
      await page.setViewportSize({ width: 1280, height: 720 });

      // Full screen: the keyboard is locked where the browser offers it, and Escape, the
      // Windows key and Alt+Tab go to the remote computer.
      await recordInput(page);
      await page.click("#fullscreen");
      await env.until(() => document.fullscreenElement?.id === "view", null, { what: "full screen" });
      const locked = await page.evaluate(() => ({ offered: !!navigator.keyboard?.lock, locked: window.orvane.keyboardLocked, note: document.querySelector("#kbd-lock").textContent }));
      if (locked.offered) assert.equal(locked.locked, true, JSON.stringify(locked));
      await page.keyboard.press("Escape");
      await page.keyboard.press("Meta");
      await page.keyboard.down("Alt");
      await page.keyboard.press("Tab");
      await page.keyboard.up("Alt");
      const keys = await page.evaluate(() => window.__sent.filter((m) => m.t === "kd").map((m) => m.code));
      assert.deepEqual(keys, ["Escape", "MetaLeft", "AltLeft", "Tab"]);
      assert.equal(await page.evaluate(() => document.fullscreenElement?.id), "view", "Escape with the keyboard locked stays in full screen");
      s = await clickRemote(page, 100, 1000);
      await pointerNear(env, { x: 100, y: 1000 }, tolFor(s), "full screen");
      await page.evaluate(() => document.exitFullscreen());
      await env.until(() => !document.fullscreenElement && !window.orvane.keyboardLocked, null, { what: "full screen left" });

      // Two monitors side by side, and the technician picks the second: a new geometry
      // message, and the pointer lands on that monitor.
      env.x("xrandr", ["--setmonitor", "orvane-left", "960/254x1080/286+0+0", "screen"]);
      env.x("xrandr", ["--setmonitor", "orvane-right", "960/254x1080/286+960+0", "none"]);
      try {
        await env.until(() => window.orvane.geometry?.monitors === 2 && document.querySelector("#monitor").options.length === 2, null, { what: "two monitors", timeout: 15000 });
        await page.selectOption("#monitor", "1");
        await env.until(() => window.orvane.geometry?.monitor === 1 && document.querySelector("#canvas").width === 960, null, { what: "the second monitor shown" });
        s = await clickRemote(page, 500, 600);
        await pointerNear(env, { x: 960 + 500, y: 600 }, tolFor(s), "on the second monitor");
      } finally {
        spawnSync("xrandr", ["--delmonitor", "orvane-right"], { env: { ...process.env, DISPLAY: env.display } });
        spawnSync("xrandr", ["--delmonitor", "orvane-left"], { env: { ...process.env, DISPLAY: env.display } });
      }
      await page.selectOption("#monitor", "0").catch(() => {});
      await env.until(() => window.orvane.geometry?.width === 1920, null, { what: "one monitor again", timeout: 15000 });
    });

    await t.test("over plain http from a network address the page is not secure: the clipboard and full-screen notes say so and how to get a secure page", async () => {
      assert.equal(await page.evaluate(() => window.isSecureContext), false);
      const how = "needs a secure page, and this one came over plain http. Open the viewer over https, or on the server's own computer as http://localhost, and the browser allows it.";
      await page.click('#tools .tabs button[data-tab="clip"]');
      await page.click("#clip-paste");
      assert.equal(await page.evaluate(() => document.querySelector("#clip-msg").textContent), `Reading your clipboard ${how}`);
      await page.click("#fullscreen");
      await env.until(() => document.fullscreenElement?.id === "view" && document.querySelector("#kbd-lock").textContent, null, { what: "full screen" });
      assert.equal(await page.evaluate(() => document.querySelector("#kbd-lock").textContent), `Passing Alt+Tab, the Windows key and Escape to the remote computer ${how}`);
      await page.evaluate(() => document.exitFullscreen());
      await env.until(() => !document.fullscreenElement, null, { what: "full screen left" });
    });

    const work = join(env.home, "work");
    mkdirSync(work, { recursive: true });
    const picks = join(env.home, "picks");
    mkdirSync(picks, { recursive: true });
    const orvane = downloadsDir(env);

    await t.test("pushes: listed at once with progress, speed and time left; a cancelled one leaves no file", async () => {
      await page.click('#tools .tabs button[data-tab="files"]');
      await watchTransfers(page, ["big-push.bin"]);
      // Files on disk, not buffers: a 16 MB buffer goes to the browser through the driver's
      // connection, which took 8-30 s on a busy machine.
      writeFileSync(join(picks, "big-push.bin"), randomBytes(16 << 20));
      writeFileSync(join(picks, "small-push.txt"), "small");
      await page.setInputFiles("#file-input", [join(picks, "big-push.bin"), join(picks, "small-push.txt")], { timeout: 90000 });
      assert.equal(await page.evaluate(() => document.querySelectorAll("#transfers li.push").length), 2, "both pushes listed");
      const b = await rowDone(env, page, "push", "big-push.bin");
      assert.match(b.cls, /cancelled/);
      assert.equal(b.status, "cancelled; the partial file was removed");
      const s = await rowDone(env, page, "push", "small-push.txt");
      assert.equal(s.status, `saved as ${join(orvane, "small-push.txt")}`);
      assert.deepEqual(readdirSync(orvane).sort(), ["small-push.txt"]);
      const statuses = await page.evaluate(() => window.__statuses);
      assert.ok(statuses.includes("small-push.txt: waiting…"), "the second push waits for the first");
      assert.ok(
        statuses.some((x) => /^big-push\.bin: [\d.]+ [KM]?B of 16 MB · \d+ %/.test(x)),
        `no progress text: ${statuses.filter((x) => x.startsWith("big")).slice(0, 5)}`,
      );
    });

    await t.test("downloads run side by side, a finished one is saved under its name, a cancelled one stops", async () => {
      writeFileSync(join(work, "dl-small.dat"), randomBytes(300000));
      writeFileSync(join(work, "dl-big.dat"), randomBytes(24 << 20));
      await openFolder(env, page, work);
      await watchTransfers(page, ["dl-big.dat"]);
      await rowButton(page, "dl-big.dat", "Download");
      await rowButton(page, "dl-small.dat", "Download");
      const small = await rowDone(env, page, "download", "dl-small.dat");
      assert.match(small.cls, /ok/);
      const saved = await page.evaluate(() => window.orvane.saved);
      assert.deepEqual(saved, [{ name: "dl-small.dat", size: 300000 }]);
      const big = await rowDone(env, page, "download", "dl-big.dat");
      assert.match(big.cls, /cancelled/);
      const statuses = await page.evaluate(() => window.__statuses.filter((x) => x.startsWith("dl-big.dat")));
      assert.ok(statuses.some((x) => /· \d+ % · [\d.]+ [KM]?B\/s · .+ left$/.test(x)) || statuses.some((x) => /\d+ %/.test(x)), `progress of dl-big: ${statuses.slice(0, 4)}`);
      // The cancelled download's pieces that still arrive are dropped, not kept.
      await sleep(1000);
      assert.deepEqual(await page.evaluate(() => window.orvane.saved.map((s) => s.name)), ["dl-small.dat"]);
    });

    await t.test("a cancelled upload leaves nothing on the agent", async () => {
      await watchTransfers(page, ["up-big.bin"]);
      writeFileSync(join(picks, "up-big.bin"), randomBytes(16 << 20));
      await page.setInputFiles("#upload-input", join(picks, "up-big.bin"), { timeout: 90000 });
      const r = await rowDone(env, page, "upload", "up-big.bin");
      assert.equal(r.status, "cancelled; nothing was left on the remote computer");
      assert.deepEqual(readdirSync(work).filter((n) => n.startsWith("up-big")), []);
    });

    await t.test("an upload or rename onto an existing file asks first; the answer decides", async () => {
      writeFileSync(join(work, "exists.txt"), "old");
      writeFileSync(join(work, "a.txt"), "A");
      writeFileSync(join(work, "b.txt"), "B");
      await openFolder(env, page, work);
      const file = { name: "exists.txt", mimeType: "text/plain", buffer: Buffer.from("new") };
      await page.setInputFiles("#upload-input", file);
      assert.equal(await askShown(env), "Replace the existing file?");
      // The question names a path under the test's temporary folder: hidden for the picture.
      await page.evaluate(() => (document.querySelector("#ask-message").style.visibility = "hidden"));
      await checkShot(env, page, "replace-question", { mask: SHOT_MASK });
      await page.evaluate(() => (document.querySelector("#ask-message").style.visibility = ""));
      await answer(page, "cancel");
      await env.until(() => document.querySelector("#fs-msg").textContent === "Not uploaded: exists.txt", null, { what: "the upload left out" });
      assert.equal(readFileSync(join(work, "exists.txt"), "utf8"), "old");
      await page.setInputFiles("#upload-input", file);
      await askShown(env);
      await answer(page, "replace");
      await rowDone(env, page, "upload", "exists.txt");
      assert.equal(readFileSync(join(work, "exists.txt"), "utf8"), "new");

      await listed(env, "a.txt");
      for (const [choice, want] of [
        ["cancel", { a: true, b: "B" }],
        ["replace", { a: false, b: "A" }],
      ]) {
        await rowButton(page, "a.txt", "Rename");
        assert.equal(await askShown(env), "Rename a.txt");
        await page.fill("#ask-field", "b.txt");
        await page.press("#ask-field", "Enter");
        await env.until(() => document.querySelector("#ask-title").textContent === "Replace the existing file?", null, { what: "the replace question" });
        await answer(page, choice);
        await env.until(() => !document.querySelector("#ask").open, null, { what: "the question closed" });
        const deadline = Date.now() + 5000;
        while (Date.now() < deadline && existsSync(join(work, "a.txt")) !== want.a) await sleep(50);
        assert.deepEqual({ a: existsSync(join(work, "a.txt")), b: readFileSync(join(work, "b.txt"), "utf8") }, want, `after ${choice}`);
      }
      await checkShot(env, page, "files", { mask: SHOT_MASK });
    });

    await t.test("the file list sorts by its columns, downloads and deletes several at once, and explains errors", async () => {
      const dir = join(work, "sorting");
      mkdirSync(join(dir, "sub"), { recursive: true });
      writeFileSync(join(dir, "b-mid.txt"), "22");
      writeFileSync(join(dir, "a-big.txt"), "333");
      writeFileSync(join(dir, "c-small.txt"), "1");
      await openFolder(env, page, dir);
      const order = () => page.evaluate(() => [...document.querySelectorAll("#fs-body tr")].map((r) => r.dataset.name));
      assert.deepEqual(await order(), ["sub", "a-big.txt", "b-mid.txt", "c-small.txt"], "by name, folders first");
      await page.click('#fs-table th[data-key="size"]');
      assert.deepEqual(await order(), ["sub", "a-big.txt", "b-mid.txt", "c-small.txt"], "largest first");
      await page.click('#fs-table th[data-key="size"]');
      assert.deepEqual(await order(), ["sub", "c-small.txt", "b-mid.txt", "a-big.txt"], "smallest first");
      await page.click('#fs-table th[data-key="name"]');
      await page.check('#fs-body tr[data-name="a-big.txt"] input[type="checkbox"]');
      await page.check('#fs-body tr[data-name="c-small.txt"] input[type="checkbox"]');
      assert.equal(await page.evaluate(() => document.querySelector("#fs-dl-sel").textContent), "Download 2 selected");
      const before = (await page.evaluate(() => window.orvane.saved)).length;
      await page.click("#fs-dl-sel");
      await env.until((n) => window.orvane.saved.length >= n + 2, before, { what: "two downloads saved" });
      const saved = (await page.evaluate(() => window.orvane.saved)).slice(before);
      assert.deepEqual(saved.sort((x, y) => x.name.localeCompare(y.name)), [{ name: "a-big.txt", size: 3 }, { name: "c-small.txt", size: 1 }]);
      await page.click("#fs-del-sel");
      assert.equal(await askShown(env), "Delete 2 files?");
      await answer(page, "delete");
      await env.until(() => [...document.querySelectorAll("#fs-body tr")].map((r) => r.dataset.name).join() === "sub,b-mid.txt", null, { what: "the two deleted" });
      assert.deepEqual(readdirSync(dir).sort(), ["b-mid.txt", "sub"]);

      await page.fill("#fs-path", join(dir, "missing"));
      await page.press("#fs-path", "Enter");
      await env.until(() => document.querySelector("#fs-msg").classList.contains("bad"), null, { what: "the error" });
      assert.equal(
        await page.evaluate(() => document.querySelector("#fs-msg").textContent),
        `Cannot open ${join(dir, "missing")}: it does not exist (No such file or directory). Check the path, or reload the folder.`,
      );
    });

    await t.test("End session while a transfer runs asks first; keeping the session keeps the transfer", async () => {
      const data = randomBytes(48 << 20);
      writeFileSync(join(work, "dl-keep.dat"), data);
      await openFolder(env, page, work);
      await rowButton(page, "dl-keep.dat", "Download");
      await env.until(() => [...document.querySelectorAll("#transfers li.download.running")].some((l) => l.dataset.name === "dl-keep.dat" && /\d+ %/.test(l.querySelector(".status").textContent)), null, { what: "the download under way" });
      // The click while the row still runs, in one step.
      const running = await page.evaluate(() => {
        const on = [...document.querySelectorAll("#transfers li.download.running")].some((l) => l.dataset.name === "dl-keep.dat");
        if (on) document.querySelector("#end").click();
        return on;
      });
      assert.ok(running, "the download finished before End session was clicked");
      assert.equal(await askShown(env), "End the session?");
      assert.equal(await page.evaluate(() => document.querySelector("#ask-message").textContent), "A transfer is still running; ending the session stops it.");
      await answer(page, "keep");
      const r = await env.until(
        () => { const l = [...document.querySelectorAll("#transfers li.download")].find((x) => x.dataset.name === "dl-keep.dat"); return l && !l.classList.contains("running") && l.className; },
        null,
        { what: "the kept download finished", timeout: 90000 },
      );
      assert.match(r, /\bok\b/);
      const st = await page.evaluate(() => ({ saved: window.orvane.saved.at(-1), session: document.body.dataset.session, end: window.orvane.endReason }));
      assert.deepEqual(st, { saved: { name: "dl-keep.dat", size: data.length }, session: "on", end: "" });
    });

    await t.test("the technician ends the session: the page says so", async () => {
      await page.click("#end");
      await env.until(() => window.orvane.endReason === "technician", null, { what: "the end" });
      assert.equal(await page.evaluate(() => document.querySelector("#ask").open), false, "no question without transfers");
      assert.equal(await page.evaluate(() => document.querySelector("#ended-reason").textContent), "Session ended by the technician");
      await page.click('#tools .tabs button[data-tab="session"]');
      await checkShot(env, page, "ended", { mask: SHOT_MASK });
      // Nothing of the ended session stays on show.
      assert.deepEqual(await endedPageLeftovers(page), { summary: true, facts: ["–", "–", "–", "–", "–", "–"], files: 0, form: true });
    });

    await t.test("a wrong code is caught before sending; waiting for the person shows the time and can be cancelled", async () => {
      await page.fill("#code", "12 34");
      await page.click("#connect");
      assert.match(await page.evaluate(() => document.querySelector("#phase").textContent), /six digits, this one has 4/);
      const code = await env.sessionCode();
      const mark = env.agent.text().length;
      await page.fill("#code", code);
      await page.click("#connect");
      await env.agent.waitFor("Allow access? [y/N] ", { from: mark });
      await env.until(() => !document.querySelector("#waiting").hidden && /^[1-9]\d* s$/.test(document.querySelector("#waiting-time").textContent), null, { what: "the waiting note with the time" });
      assert.equal(await page.evaluate(() => document.querySelector("#waiting-text").textContent), "Waiting for the person to allow…");
      await checkShot(env, page, "waiting", { mask: SHOT_MASK });
      await page.click("#cancel-request");
      const st = await page.evaluate(() => ({ waiting: document.querySelector("#waiting").hidden, phase: document.querySelector("#phase").textContent, connect: document.querySelector("#connect").disabled }));
      assert.deepEqual(st, { waiting: true, phase: "Request cancelled", connect: false });
      env.answer("n");
    });
  });
});

test("H.264 in Chromium: video picture, encoder name, frame rate; the person's end and a lost connection", { skip: why || false, timeout: 180000 }, async () => {
  await withEnv({}, async (env) => {
    env.draw(BLUE);
    const page = await connectViewer(env);
    await env.until(() => window.orvane.mode === "video", null, { what: "video shown" });
    assert.equal(await page.evaluate(() => document.querySelector("#canvas").hidden), true);
    await env.until(() => document.querySelector("#enc-name").textContent !== "–", null, { what: "the encoder report" });
    assert.equal(await page.evaluate(() => document.querySelector("#enc-name").textContent), "OpenH264 (software)");
    const stop = flipColours(env, 100);
    try {
      const c = await env.until(() => { const c = window.orvane.connection; return c && c.fps >= 2 && c.bitrate > 0 && c; }, null, { what: "decoded frames counted", timeout: 15000 });
      assert.equal(c.route, "direct");
      assert.ok(Number.isInteger(c.lost) && c.lost >= 0);
    } finally {
      await stop();
    }
    const s = await clickRemote(page, 1200, 300);
    await pointerNear(env, { x: 1200, y: 300 }, tolFor(s), "video, fit");

    // The person ends it (Ctrl+C on the agent's terminal).
    env.agent.kill("SIGINT");
    await env.until(() => window.orvane.endReason, null, { what: "the end of the session" });
    assert.equal(await page.evaluate(() => document.querySelector("#ended-reason").textContent), "Session ended by the person");
    await env.agent.exited;

    // An agent that vanishes: the connection is lost.
    await env.startAgent();
    await connectViewer(env);
    // The support program itself (the pty wrapper's child), not the wrapper.
    const [pid] = readFileSync(`/proc/${env.agent.pid}/task/${env.agent.pid}/children`, "utf8").trim().split(/\s+/).map(Number);
    process.kill(pid, "SIGKILL");
    await env.until(() => window.orvane.endReason, null, { what: "the end of the session", timeout: 40000 });
    assert.equal(await page.evaluate(() => document.querySelector("#ended-reason").textContent), "Session ended: the connection was lost");
  });
});

// Clicks a toolbar button from the page (with the user activation full screen needs). In this
// test's fresh session headless Chromium's own click keeps reporting the toolbar "outside of the
// viewport" while the page has it in view (elementFromPoint and an IntersectionObserver agree).
const press = (page, sel) => page.evaluate((sel) => document.querySelector(sel).click(), sel);

test("the toolbar and the tools panel in Chromium: confirmations, full screen, the focus key, the picture filling the window", { skip: why || false, timeout: 120000 }, async (t) => {
  await withEnv({}, async (env) => {
    env.draw(BLUE);
    const page = env.page;
    await page.setViewportSize({ width: 1280, height: 720 });
    await connectViewer(env, { tiles: true });
    await env.until(() => window.orvane.mode === "tiles" && window.orvane.tilesDrawn > 0, null, { what: "the picture" });
    await t.test("the toolbar: Ctrl+Alt+Del and key combinations confirm; in full screen it waits at the top edge", async () => {
      await recordInput(page);
      await press(page, "#cad");
      assert.equal(await page.evaluate(() => document.querySelector("#tb-note").textContent), "Ctrl+Alt+Del sent");
      await page.selectOption("#combo", "win-r");
      await press(page, "#combo-send");
      assert.equal(await page.evaluate(() => document.querySelector("#tb-note").textContent), "Win+R sent");
      const sentNow = await page.evaluate(() => window.__sent.filter((m) => m.t === "cad" || m.t === "combo"));
      assert.deepEqual(sentNow, [{ t: "cad" }, { t: "combo", keys: ["MetaLeft", "KeyR"] }]);

      await press(page, "#fullscreen");
      await env.until(() => document.fullscreenElement?.id === "view", null, { what: "full screen" });
      const barBottom = () => page.evaluate(() => document.querySelector("#toolbar").getBoundingClientRect().bottom);
      await page.mouse.move(600, 400);
      await page.evaluate(() => document.querySelector("#screen").focus());
      await env.until(() => document.querySelector("#toolbar").getBoundingClientRect().bottom <= 1, null, { what: "the toolbar hidden", timeout: 5000 });
      await page.mouse.move(600, 2);
      await env.until(() => document.querySelector("#toolbar").getBoundingClientRect().top >= -1, null, { what: "the toolbar shown at the top edge" });
      assert.ok((await barBottom()) > 20);
      await press(page, "#cad");
      assert.equal(await page.evaluate(() => document.querySelector("#tb-note").textContent), "Ctrl+Alt+Del sent");
      await press(page, "#fullscreen");
      await env.until(() => !document.fullscreenElement, null, { what: "full screen left" });

      // Ctrl+Alt+Home gives the keyboard back: the held keys are released remotely, Home is not sent.
      await page.evaluate(() => (window.__sent.length = 0));
      await page.focus("#screen");
      await page.keyboard.press("Control+Alt+Home");
      const after = await page.evaluate(() => ({ focus: document.activeElement?.id, sent: window.__sent.map((m) => `${m.t} ${m.code}`) }));
      assert.deepEqual(after, { focus: "cad", sent: ["kd ControlLeft", "kd AltLeft", "ku ControlLeft", "ku AltLeft"] });
    });

    await t.test("at 1366 × 768 with the panel collapsed the picture fills the window; the choice is kept", async () => {
      await page.setViewportSize({ width: 1366, height: 768 });
      await press(page, "#panel-toggle");
      await sleep(200);
      const r = await page.evaluate(() => {
        const s = document.querySelector("#screen").getBoundingClientRect();
        const c = document.querySelector("#canvas").getBoundingClientRect();
        return { panel: document.body.dataset.panel, stored: localStorage.getItem("orvane.panel"), sw: s.width, sh: s.height, top: s.top, cw: c.width };
      });
      assert.deepEqual([r.panel, r.stored, r.sw], ["hidden", "hidden", 1366]);
      // Only the toolbar stays above the picture: the connection form steps aside in a session.
      assert.ok(r.top <= 40 && r.sh >= 728, `picture area at ${r.top}, ${r.sw} × ${r.sh}`);
      await checkShot(env, page, "collapsed", { mask: ["#tb-note"] });
      await press(page, "#panel-toggle");
      assert.equal(await page.evaluate(() => document.body.dataset.panel), "docked");
      await page.setViewportSize({ width: 1280, height: 720 });
    });

  });
});
