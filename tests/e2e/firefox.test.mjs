// The viewer in Debian's Firefox ESR (puppeteer-core over WebDriver BiDi). Firefox offers no
// H.264, so the agent sends the JPEG tile stream: the page must show it on its canvas and say
// what it uses instead of a video encoder. One session serves every case: input reaches the X
// server, a pushed file lands in Downloads/Orvane, downloads come back whole (one, and several
// picked in the sorted file list), the scroll bars are dark, the remote cursor is drawn where
// the X pointer is and in its shape, the terminal is a pseudo-terminal shell, the toolbar
// confirms what it sends and waits at the top edge in full screen, the picture fills a
// 1366 × 768 window with the panel collapsed, and after the end the panels are reset; asking
// again shows the waiting note, which can be cancelled. Screenshots of the main states are
// compared with Firefox's own references.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import pngjs from "pngjs";

import { missing, sleep, withEnv } from "./lib/env.mjs";
import { AGENT_ENV, bounded, downloadsDir, endedPageLeftovers, sameBytes } from "./lib/e2etools.mjs";
import { XPAINT } from "./lib/e2evideo.mjs";
import { ffShot, ffUntil, missingFirefox, startFirefox } from "./lib/firefox.mjs";

const why = missing({ browser: false }) || missingFirefox();
const RED = "#cc3322";
// What differs from run to run in the screenshots: codes, paths, figures, and the bar of a
// transfer that did not finish (a cancel stops it wherever the transfer had got to).
const SHOT_MASK = ["#code", "#tools-host", "#fs-path", "#fs-crumbs", "#fs-msg", "#fs-body", "#transfers .status", "#transfers li:not(.ok) progress", "#conn-facts dd", "#video-stats"];

// Pids of the processes under `root` (at any depth) whose command line is exactly `cmd`.
function descendantsRunning(root, cmd) {
  const parent = new Map();
  const line = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
      line.set(Number(d), readFileSync(`/proc/${d}/cmdline`, "utf8").split("\0").filter(Boolean).join(" "));
    } catch {
      // gone meanwhile
    }
  }
  const under = (pid) => {
    for (let p = parent.get(pid); p && p > 1; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  return [...line].filter(([pid, l]) => l === cmd && under(pid)).map(([pid]) => pid);
}

async function waitFor(cond, timeout, what) {
  const deadline = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout} ms`);
    await sleep(50);
  }
}

// The toolbar's confirmations go after a few seconds: none in the pictures.
const noNote = (page) => page.evaluate(() => (document.querySelector("#tb-note").textContent = ""));

const text = (page, sel) => page.evaluate((sel) => document.querySelector(sel).textContent, sel);

// Colour distance: the largest channel difference.
const far = (a, b) => Math.max(...[0, 1, 2].map((i) => Math.abs(a[i] - b[i])));

test("Firefox: tile picture, input, transfers, file list, scroll bars, cursor, terminal, toolbar, full screen, panels, screenshots", { skip: why || false, timeout: 240000 }, async (t) => {
  await withEnv({ browser: false, agentEnv: AGENT_ENV }, async (env) => {
    env.draw(RED);
    const agent = env.agent;
    const page = await startFirefox(env);
    await page.setViewport({ width: 1280, height: 720 });
    const failed = [];
    const sub = (name, fn, opts = {}) =>
      t.test(name, opts, async () => {
        try {
          await fn();
        } catch (e) {
          if (!opts.todo) failed.push(name);
          throw e;
        }
      });

    const code = await env.sessionCode();
    await agent.waitFor("  • Waiting for your technician");
    // The arrow as the screen's cursor from the start.
    env.x("xsetroot", ["-cursor_name", "left_ptr"]);
    await page.goto(`${env.url}/`);
    await ffUntil(env, page, () => !!window.orvane, null, { what: "the viewer page" });

    await sub("start page: the code field has the focus; screenshot", async () => {
      assert.equal(await page.evaluate(() => document.activeElement?.id), "code");
      await ffShot(env, page, "firefox-start", { mask: ["#code"] });
    });

    // Connecting as a technician does: code, name, Connect.
    await page.type("#code", code);
    await page.type("#name", "Firefox Technician");
    const mark = agent.text().length;
    await page.click("#connect");
    await agent.waitFor("Allow access? [y/N] ", { from: mark });
    env.answer("y");
    await ffUntil(
      env,
      page,
      () => ["input", "screen", "tools", "file"].every((n) => window.orvane.channels[n]?.readyState === "open"),
      null,
      { what: "all data channels open", timeout: 30000 },
    );
    const info = await ffUntil(env, page, () => window.orvane.info, null, { what: 'the "info" message' });
    assert.equal(info.codec, "jpeg", "Firefox offers no H.264: the agent answers with tiles");

    await sub("the tile stream on the canvas, in the screen's colour; Encoder and Capture say what it uses", async () => {
      await ffUntil(env, page, () => window.orvane.mode === "tiles" && window.orvane.tilesDrawn >= 510, null, { what: "tiles drawn on the canvas" });
      const shown = await page.evaluate(() => {
        const c = document.querySelector("#canvas");
        const r = c.getBoundingClientRect();
        const px = c.getContext("2d").getImageData(960, 540, 1, 1).data;
        return { hidden: c.hidden, w: c.width, h: c.height, boxW: r.width, video: !document.querySelector("#video").hidden, px: [...px.slice(0, 3)] };
      });
      assert.deepEqual([shown.hidden, shown.video, shown.w, shown.h], [false, false, 1920, 1080], JSON.stringify(shown));
      assert.ok(shown.boxW > 100, `canvas laid out ${shown.boxW} px wide`);
      assert.ok(far(shown.px, [0xcc, 0x33, 0x22]) < 16, `centre shown as ${shown.px}`);
      const facts = await page.evaluate(() => ["#info-codec", "#enc-name", "#enc-capture"].map((id) => document.querySelector(id).textContent));
      assert.deepEqual(facts, ["JPEG tiles", "JPEG tiles (no video encoder)", "Screen capture; only the changed tiles are sent"]);
    });

    await sub("a click on the picture moves the X pointer there", async () => {
      const box = await page.evaluate(() => {
        const r = document.querySelector("#canvas").getBoundingClientRect();
        const s = Math.min(r.width / 1920, r.height / 1080);
        return { x: r.left + r.width / 2, y: r.top + r.height / 2, s };
      });
      await page.mouse.move(box.x + 100 * box.s, box.y + 50 * box.s);
      await page.mouse.down();
      await page.mouse.up();
      const want = { x: 960 + 100, y: 540 + 50 };
      let at;
      const near = () => {
        at = env.pointer();
        return Math.abs(at.x - want.x) <= 3 && Math.abs(at.y - want.y) <= 3;
      };
      await waitFor(near, 5000, "the click").catch(() => assert.fail(`pointer at ${JSON.stringify(at)}, want ${JSON.stringify(want)}`));
    });

    await sub("a push lands in Downloads/Orvane; a download comes back whole under its name", async () => {
      const data = randomBytes(90000);
      const pushed = await bounded(
        page.evaluate((b64) => {
          const bin = atob(b64);
          const a = new Uint8Array(bin.length);
          for (let i = 0; i < bin.length; i++) a[i] = bin.charCodeAt(i);
          return window.orvane.push("from-firefox.bin", a);
        }, data.toString("base64")),
        20000,
        "push",
      );
      assert.equal(pushed.ok, true, JSON.stringify(pushed));
      sameBytes(readFileSync(join(downloadsDir(env), "from-firefox.bin")), data, "pushed file");

      const src = join(env.home, "fetch-me.dat");
      const content = randomBytes(150000);
      writeFileSync(src, content);
      const got = await bounded(page.evaluate((path) => window.orvane.tool("fs.get", { path }), src), 20000, "download");
      assert.equal(got.ok, true, JSON.stringify(got).slice(0, 200));
      sameBytes(Buffer.from(got.data, "base64"), content, "downloaded file");
      await page.evaluate((dir) => {
        document.querySelector('#tools .tabs button[data-tab="files"]').click();
        document.querySelector("#fs-path").value = dir;
        document.querySelector("#fs-go").click();
      }, env.home);
      await ffUntil(env, page, () => document.querySelector('#fs-body tr[data-name="fetch-me.dat"]'), null, { what: "the folder listed" });
      await page.evaluate(() => document.querySelector('#fs-body tr[data-name="fetch-me.dat"] td.actions button').click());
      const saved = await ffUntil(env, page, () => window.orvane.saved.find((s) => s.name === "fetch-me.dat"), null, { what: "the download saved" });
      assert.equal(saved.size, content.length);
      await ffUntil(env, page, () => document.querySelector("#transfers li.download.ok"), null, { what: "the download's row finished" });
    });

    const work = join(env.home, "work");
    mkdirSync(join(work, "sub"), { recursive: true });

    await sub("the file list sorts by its columns and downloads several at once; screenshot", async () => {
      writeFileSync(join(work, "b-mid.txt"), "22");
      writeFileSync(join(work, "a-big.txt"), "333");
      writeFileSync(join(work, "c-small.txt"), "1");
      await page.evaluate((dir) => {
        document.querySelector("#fs-path").value = dir;
        document.querySelector("#fs-go").click();
      }, work);
      const order = () => page.evaluate(() => [...document.querySelectorAll("#fs-body tr")].map((r) => r.dataset.name).join());
      await ffUntil(env, page, () => document.querySelectorAll("#fs-body tr").length === 4, null, { what: "the folder listed" });
      assert.equal(await order(), "sub,a-big.txt,b-mid.txt,c-small.txt", "by name, folders first");
      await page.click('#fs-table th[data-key="size"]');
      assert.equal(await order(), "sub,a-big.txt,b-mid.txt,c-small.txt", "largest first");
      await page.click('#fs-table th[data-key="size"]');
      assert.equal(await order(), "sub,c-small.txt,b-mid.txt,a-big.txt", "smallest first");
      assert.equal(await page.evaluate(() => document.querySelector('#fs-table th[data-key="size"]').dataset.sort), "asc");
      await page.click('#fs-table th[data-key="name"]');
      await page.click('#fs-body tr[data-name="a-big.txt"] input[type="checkbox"]');
      await page.click('#fs-body tr[data-name="c-small.txt"] input[type="checkbox"]');
      assert.equal(await text(page, "#fs-dl-sel"), "Download 2 selected");
      const before = (await page.evaluate(() => window.orvane.saved)).length;
      await page.click("#fs-dl-sel");
      await ffUntil(env, page, (n) => window.orvane.saved.length >= n + 2, before, { what: "both downloads saved" });
      const saved = (await page.evaluate(() => window.orvane.saved)).slice(before);
      assert.deepEqual(saved.sort((x, y) => x.name.localeCompare(y.name)), [{ name: "a-big.txt", size: 3 }, { name: "c-small.txt", size: 1 }]);
      await ffUntil(env, page, () => document.querySelectorAll("#transfers li.download.running").length === 0, null, { what: "the downloads' rows finished" });
      await ffShot(env, page, "firefox-files", { mask: SHOT_MASK });
    });

    await sub("the scroll bars follow the dark theme", async () => {
      // A folder long enough for the list to scroll.
      const many = join(work, "many");
      mkdirSync(many, { recursive: true });
      for (let i = 0; i < 60; i++) writeFileSync(join(many, `file-${String(i).padStart(2, "0")}.txt`), "x");
      await page.evaluate((dir) => {
        document.querySelector("#fs-path").value = dir;
        document.querySelector("#fs-go").click();
      }, many);
      await ffUntil(env, page, () => document.querySelectorAll("#fs-body tr").length === 60, null, { what: "60 files listed" });
      const bar = await ffUntil(
        env,
        page,
        () => {
          const el = document.querySelector("#fs-drop");
          const r = el.getBoundingClientRect();
          const cs = getComputedStyle(el);
          const width = el.offsetWidth - el.clientWidth - parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth);
          return width > 4 && el.scrollHeight > el.clientHeight && { x: Math.floor(r.right - parseFloat(cs.borderRightWidth) - width / 2), top: Math.ceil(r.top + parseFloat(cs.borderTopWidth)), h: el.clientHeight, width };
        },
        null,
        { what: "a scroll bar on the file list" },
      );
      // The scroll bar as drawn: thumb and track in the page's colours (thumb #3a4858 on the
      // page's background #0f1419), nothing of a light theme.
      const shot = pngjs.PNG.sync.read(Buffer.from(await page.screenshot({ type: "png" })));
      const column = [];
      for (let y = bar.top + 1; y < bar.top + bar.h - 1; y++) {
        const i = (y * shot.width + bar.x) * 4;
        column.push([shot.data[i], shot.data[i + 1], shot.data[i + 2]]);
      }
      const thumb = column.filter((c) => far(c, [0x3a, 0x48, 0x58]) <= 10).length;
      const track = column.filter((c) => far(c, [0x0f, 0x14, 0x19]) <= 10).length;
      const light = column.filter((c) => Math.max(...c) > 120).length;
      assert.ok(thumb >= 10 && track >= 10 && light === 0, `scroll bar ${bar.width} px wide: ${thumb} thumb, ${track} track, ${light} light pixels of ${column.length}`);
    });

    await sub("the remote cursor is drawn where the X pointer is, in its shape", async () => {
      // The technician's own pointer off the picture, so the drawn cursor shows.
      await page.mouse.move(5, 5);
      env.movePointer(300, 200);
      const c = await ffUntil(env, page, () => { const c = window.orvane.cursor; return c.visible && c.x === 300 && c.y === 200 && c.shape && c.drawn && c; }, null, { what: "the cursor at 300, 200" });
      const p = await page.evaluate(() => {
        const r = document.querySelector("#canvas").getBoundingClientRect();
        const s = Math.min(r.width / 1920, r.height / 1080);
        const el = document.querySelector("#cursor");
        const o = el.getBoundingClientRect();
        const c = window.orvane.cursor;
        const px = el.getContext("2d").getImageData(0, 0, el.width, el.height).data;
        let opaque = 0;
        for (let i = 3; i < px.length; i += 4) if (px[i] > 0) opaque++;
        return {
          dx: o.left - (r.left + (r.width - 1920 * s) / 2 + (c.x - c.shape.hotX) * s),
          dy: o.top - (r.top + (r.height - 1080 * s) / 2 + (c.y - c.shape.hotY) * s),
          dw: o.width - c.shape.width * s,
          opaque,
          local: document.querySelector("#canvas").style.cursor,
        };
      });
      assert.ok(Math.abs(p.dx) < 1 && Math.abs(p.dy) < 1 && Math.abs(p.dw) < 1, JSON.stringify(p));
      assert.ok(p.opaque > 10, `${p.opaque} pixels of the cursor drawn`);
      assert.match(p.local, /^url\("data:image\/png/, "the local pointer takes the remote shape");
      // The screen's cursor was set to the arrow before the session: it points with its tip,
      // where X's default cross points with its middle.
      const sh = c.shape;
      assert.ok(sh.width >= 8 && sh.width <= 128 && sh.height >= 8 && sh.height <= 128, JSON.stringify(sh));
      assert.ok(sh.hotX < sh.width / 3 && sh.hotY < sh.height / 3, `arrow ${JSON.stringify(sh)}`);
    });

    await sub("a program's own cursor reaches the page, and the first comes back when it ends", async () => {
      const shapeNow = () => page.evaluate(() => window.orvane.cursor.shape);
      const before = await shapeNow();
      // A window under the pointer with the crosshair, as a program that keeps its cursor has.
      // (Xvfb stops handing out the root window's picture once the client that set it has gone,
      // so the root window's cursor is not changed here.)
      const cross = env.startXClient(XPAINT, ["cursor", "34", "0", "0", "1920", "1080"], "xpaint-cursor");
      env.movePointer(310, 210);
      await ffUntil(env, page, () => { const s = window.orvane.cursor.shape; return s && Math.abs(s.hotX - s.width / 2) <= 3 && Math.abs(s.hotY - s.height / 2) <= 3; }, null, { what: "the crosshair's shape", timeout: 20000 });
      assert.match(await page.evaluate(() => document.querySelector("#canvas").style.cursor), /^url\("data:image\/png/);
      await cross.stop();
      await ffUntil(env, page, (b) => JSON.stringify(window.orvane.cursor.shape) === JSON.stringify(b), before, { what: "the arrow again", timeout: 20000 });
    });

    await sub("the terminal: a pseudo-terminal bash where Ctrl+C ends sleep 30 and tput cols follows a resize", async () => {
      await page.click('#tools .tabs button[data-tab="shell"]');
      await page.select("#shell-kind", "bash");
      await page.click("#shell-open");
      const term = () => page.evaluate(() => window.orvane.shell("s1"));
      await ffUntil(env, page, () => window.orvane.shell("s1")?.mode === "pty", null, { what: "a terminal shell", timeout: 15000 });
      const screenHas = (re, what, timeout = 10000) =>
        ffUntil(env, page, ([src, flags]) => new RegExp(src, flags).test(window.orvane.shell("s1").text), [re.source, re.flags], { what, timeout }).catch(async (e) => {
          throw new Error(`${e.message}\nterminal: ${JSON.stringify(await term())}`);
        });
      await page.evaluate(() => document.querySelector(".term textarea").focus());
      await page.keyboard.type("sleep 30\r");
      await waitFor(() => descendantsRunning(env.agent.pid, "sleep 30").length > 0, 10000, "sleep 30 started");
      const t0 = Date.now();
      await page.keyboard.down("Control");
      await page.keyboard.press("c");
      await page.keyboard.up("Control");
      await page.keyboard.type("echo done-$((6*7))\r");
      await screenHas(/^done-42$/m, "the prompt back after Ctrl+C");
      assert.ok(Date.now() - t0 < 10000, `Ctrl+C took ${Date.now() - t0} ms`);
      assert.deepEqual(descendantsRunning(env.agent.pid, "sleep 30"), [], "sleep 30 still runs");

      // Docked, the terminal takes the panel's width and no more.
      const fits = await page.evaluate(() => {
        const t = document.querySelector(".term").getBoundingClientRect();
        const p = document.querySelector("#pane-shell").getBoundingClientRect();
        return { term: [t.left, t.right], pane: [p.left, p.right], scrolls: document.querySelector("#pane-shell").scrollWidth > document.querySelector("#pane-shell").clientWidth };
      });
      assert.ok(fits.term[0] >= fits.pane[0] && fits.term[1] <= fits.pane[1] && !fits.scrolls, JSON.stringify(fits));
      const before = await term();
      await page.keyboard.type("tput cols\r");
      await screenHas(new RegExp(`^${before.cols}$`, "m"), `tput cols = ${before.cols}`);
      // Popping the pane out gives the terminal another width: the shell hears of it.
      await page.click("#shell-pop");
      try {
        await ffUntil(env, page, (c) => window.orvane.shell("s1").cols !== c, before.cols, { what: "a new terminal width" });
        const after = await term();
        await page.evaluate(() => document.querySelector(".term textarea").focus());
        await page.keyboard.type("clear; tput cols\r");
        await screenHas(new RegExp(`^${after.cols}$`, "m"), `tput cols = ${after.cols} after the resize`);
      } finally {
        await page.evaluate(() => document.querySelector("#shell-pop").click());
        await page.evaluate(() => document.querySelector('#tools .tabs button[data-tab="session"]').click());
      }
    });

    await sub("the toolbar confirms what it sends; in full screen it waits at the top edge", async () => {
      await page.evaluate(() => {
        window.__sent = [];
        const dc = window.orvane.channels.input;
        const send = dc.send.bind(dc);
        dc.send = (d) => {
          window.__sent.push(JSON.parse(d));
          send(d);
        };
      });
      await page.click("#cad");
      assert.equal(await text(page, "#tb-note"), "Ctrl+Alt+Del sent");
      await page.select("#combo", "win-r");
      await page.click("#combo-send");
      assert.equal(await text(page, "#tb-note"), "Win+R sent");
      const sent = await page.evaluate(() => window.__sent.filter((m) => m.t === "cad" || m.t === "combo"));
      assert.deepEqual(sent, [{ t: "cad" }, { t: "combo", keys: ["MetaLeft", "KeyR"] }]);

      // Headless Firefox grants full screen to a click of the page's button (while the page
      // has the focus).
      await page.click("#fullscreen");
      try {
        await ffUntil(env, page, () => document.fullscreenElement?.id === "view", null, { what: "full screen" }).catch(async (e) => {
          throw new Error(`${e.message}\nnote: ${await text(page, "#kbd-lock")}`);
        });
        assert.equal(await text(page, "#fullscreen"), "Leave full screen");
        // Firefox has no keyboard lock: the note says so and how to send those keys instead.
        assert.equal(await page.evaluate(() => window.orvane.keyboardLocked), false);
        assert.equal(await text(page, "#kbd-lock"), "This browser keeps Alt+Tab, the Windows key and Escape; send them with the key combinations on the toolbar");
        await page.mouse.move(600, 400);
        await page.evaluate(() => document.querySelector("#screen").focus());
        await ffUntil(env, page, () => document.querySelector("#toolbar").getBoundingClientRect().bottom <= 1, null, { what: "the toolbar hidden", timeout: 8000 });
        await page.mouse.move(600, 2);
        await ffUntil(env, page, () => document.querySelector("#toolbar").getBoundingClientRect().top >= -1, null, { what: "the toolbar shown at the top edge" });
        assert.ok((await page.evaluate(() => document.querySelector("#toolbar").getBoundingClientRect().bottom)) > 20);
        await page.click("#cad");
        assert.equal(await text(page, "#tb-note"), "Ctrl+Alt+Del sent");
        await page.click("#fullscreen");
      } finally {
        await page.evaluate(() => document.fullscreenElement && document.exitFullscreen().catch(() => {}));
      }
      await ffUntil(env, page, () => !document.fullscreenElement, null, { what: "full screen left" });
      assert.equal(await text(page, "#fullscreen"), "Full screen");
    });

    await sub("at 1366 × 768 with the panel collapsed the picture fills the window; the choice is kept; screenshot", async () => {
      await page.setViewport({ width: 1366, height: 768 });
      try {
        await page.click("#panel-toggle");
        const r = await ffUntil(
          env,
          page,
          () => {
            const s = document.querySelector("#screen").getBoundingClientRect();
            const c = document.querySelector("#canvas").getBoundingClientRect();
            return innerWidth === 1366 && s.width === 1366 && { panel: document.body.dataset.panel, stored: localStorage.getItem("orvane.panel"), sw: s.width, sh: s.height, top: s.top, pw: Math.min(c.width / 1920, c.height / 1080) * 1920 };
          },
          null,
          { what: "the picture area as wide as the window" },
        );
        assert.deepEqual([r.panel, r.stored], ["hidden", "hidden"]);
        assert.ok(r.top <= 40 && r.sh >= 728, `picture area at ${r.top}, ${r.sw} × ${r.sh}`);
        // The picture itself, 1920 × 1080 fitted into the area: 69 % of the remote screen's width
        // (48 % with the panel beside it).
        assert.ok(r.pw >= 1290, `picture ${r.pw} px wide`);
        await noNote(page);
        await ffShot(env, page, "firefox-collapsed");
        await page.click("#panel-toggle");
        assert.equal(await page.evaluate(() => [document.body.dataset.panel, localStorage.getItem("orvane.panel")].join()), "docked,docked");
      } finally {
        await page.evaluate(() => document.body.dataset.panel === "hidden" && document.querySelector("#panel-toggle").click());
        await page.setViewport({ width: 1280, height: 720 });
      }
    });

    await sub("the technician ends the session: the page says so and keeps nothing of it; screenshot", async () => {
      const endMark = agent.text().length;
      await page.click("#end");
      await agent.waitFor("  • Session ended. You can close this window.", { from: endMark });
      await ffUntil(env, page, () => window.orvane.endReason === "technician", null, { what: "the end" });
      assert.equal(await text(page, "#ended-reason"), "Session ended by the technician");
      assert.deepEqual(await endedPageLeftovers(page), { summary: true, facts: ["–", "–", "–", "–", "–", "–"], files: 0, form: true });
      await noNote(page);
      await ffShot(env, page, "firefox-ended", { mask: SHOT_MASK });
    });

    await sub("a wrong code is caught before sending; waiting for the person shows the time and can be cancelled; screenshot", async () => {
      await page.evaluate(() => (document.querySelector("#code").value = ""));
      await page.type("#code", "12 34");
      await page.click("#connect");
      assert.match(await text(page, "#phase"), /six digits, this one has 4/);
      const again = await env.sessionCode();
      await page.evaluate(() => (document.querySelector("#code").value = ""));
      await page.type("#code", again);
      const askMark = agent.text().length;
      await page.click("#connect");
      await agent.waitFor("Allow access? [y/N] ", { from: askMark });
      await ffUntil(env, page, () => !document.querySelector("#waiting").hidden && /^[1-9]\d* s$/.test(document.querySelector("#waiting-time").textContent), null, { what: "the waiting note with the time" });
      assert.equal(await text(page, "#waiting-text"), "Waiting for the person to allow…");
      await noNote(page);
      await ffShot(env, page, "firefox-waiting", { mask: SHOT_MASK });
      await page.click("#cancel-request");
      const st = await page.evaluate(() => ({ waiting: document.querySelector("#waiting").hidden, phase: document.querySelector("#phase").textContent, connect: document.querySelector("#connect").disabled }));
      assert.deepEqual(st, { waiting: true, phase: "Request cancelled", connect: false });
      env.answer("n");
    });

    if (failed.length) throw new Error(`failed: ${failed.join(", ")}`);
  });
});
