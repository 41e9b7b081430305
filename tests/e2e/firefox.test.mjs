// The viewer in Debian's Firefox ESR (puppeteer-core over WebDriver BiDi). Firefox offers no
// H.264, so the agent sends the JPEG tile stream: the page must show it on its canvas. Input
// reaches the X server, a pushed file lands in Downloads/Orvane, and a download comes back
// whole under its name.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { missing, withEnv } from "./lib/env.mjs";
import { AGENT_ENV, bounded, downloadsDir, sameBytes } from "./lib/e2etools.mjs";
import { ffUntil, missingFirefox, startFirefox } from "./lib/firefox.mjs";

const why = missing({ browser: false }) || missingFirefox();

test("Firefox: tile picture, input, push and download", { skip: why || false, timeout: 180000 }, async () => {
  await withEnv({ browser: false, agentEnv: AGENT_ENV }, async (env) => {
    env.draw("#cc3322");
    const agent = env.agent;
    const code = await env.sessionCode();
    await agent.waitFor("  • Waiting for your technician");
    const page = await startFirefox(env);
    await page.goto(`${env.url}/`);
    await ffUntil(env, page, () => !!window.orvane, null, { what: "the viewer page" });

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

    // The canvas shows the tiles, and the picture is the screen's colour.
    await ffUntil(env, page, () => window.orvane.mode === "tiles" && window.orvane.tilesDrawn >= 510, null, { what: "tiles drawn on the canvas" });
    const shown = await page.evaluate(() => {
      const c = document.querySelector("#canvas");
      const r = c.getBoundingClientRect();
      const px = c.getContext("2d").getImageData(960, 540, 1, 1).data;
      return { hidden: c.hidden, w: c.width, h: c.height, boxW: r.width, video: !document.querySelector("#video").hidden, px: [...px.slice(0, 3)] };
    });
    assert.deepEqual([shown.hidden, shown.video, shown.w, shown.h], [false, false, 1920, 1080], JSON.stringify(shown));
    assert.ok(shown.boxW > 100, `canvas laid out ${shown.boxW} px wide`);
    assert.ok(Math.abs(shown.px[0] - 0xcc) < 16 && Math.abs(shown.px[1] - 0x33) < 16 && Math.abs(shown.px[2] - 0x22) < 16, `centre shown as ${shown.px}`);

    // A click in the middle of the picture moves the X pointer to the middle of the screen.
    const box = await page.evaluate(() => {
      const r = document.querySelector("#canvas").getBoundingClientRect();
      const s = Math.min(r.width / 1920, r.height / 1080);
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, s };
    });
    await page.mouse.move(box.x + 100 * box.s, box.y + 50 * box.s);
    await page.mouse.down();
    await page.mouse.up();
    const want = { x: 960 + 100, y: 540 + 50 };
    const deadline = Date.now() + 5000;
    let at;
    do {
      at = env.pointer();
      if (Math.abs(at.x - want.x) <= 3 && Math.abs(at.y - want.y) <= 3) break;
      await new Promise((r) => setTimeout(r, 50));
    } while (Date.now() < deadline);
    assert.ok(Math.abs(at.x - want.x) <= 3 && Math.abs(at.y - want.y) <= 3, `pointer at ${JSON.stringify(at)}, want ${JSON.stringify(want)}`);

    // A push through the page's own file channel.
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

    // A download from the file browser: the row reports it, and the browser gets it by its name.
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
    await ffUntil(env, page, () => [...document.querySelectorAll("#fs-body td.name a")].some((a) => a.textContent === "fetch-me.dat"), null, { what: "the folder listed" });
    await page.evaluate(() => {
      const row = [...document.querySelectorAll("#fs-body tr")].find((r) => r.querySelector("td.name a")?.textContent === "fetch-me.dat");
      row.querySelector("td.actions button").click();
    });
    const saved = await ffUntil(env, page, () => window.orvane.saved.find((s) => s.name === "fetch-me.dat"), null, { what: "the download saved" });
    assert.equal(saved.size, content.length);
    await ffUntil(env, page, () => document.querySelector("#transfers li.download.ok"), null, { what: "the download's row finished" });

    // The file list sorts and downloads several files at once.
    writeFileSync(join(env.home, "fetch-small.dat"), "x");
    await page.evaluate(() => document.querySelector("#fs-refresh").click());
    await ffUntil(env, page, () => document.querySelector('#fs-body tr[data-name="fetch-small.dat"]'), null, { what: "the new file listed" });
    await page.evaluate(() => document.querySelector('#fs-table th[data-key="size"]').click());
    const bySize = await page.evaluate(() => [...document.querySelectorAll("#fs-body tr.file")].map((r) => r.dataset.name).filter((n) => n.startsWith("fetch")));
    assert.deepEqual(bySize, ["fetch-me.dat", "fetch-small.dat"], "largest first");
    const before = await page.evaluate(() => window.orvane.saved.length);
    await page.evaluate(() => {
      for (const n of ["fetch-me.dat", "fetch-small.dat"]) document.querySelector(`#fs-body tr[data-name="${n}"] input[type="checkbox"]`).click();
      document.querySelector("#fs-dl-sel").click();
    });
    await ffUntil(env, page, (n) => window.orvane.saved.length >= n + 2, before, { what: "both downloads saved" });

    // The tile stream says what it uses instead of a video encoder; with the panel collapsed
    // the picture area takes the window's width.
    assert.equal(await page.evaluate(() => document.querySelector("#enc-name").textContent), "JPEG tiles (no video encoder)");
    await page.evaluate(() => document.querySelector("#panel-toggle").click());
    const wide = await page.evaluate(() => ({ panel: document.body.dataset.panel, w: document.querySelector("#screen").getBoundingClientRect().width, iw: innerWidth }));
    assert.deepEqual([wide.panel, Math.round(wide.w)], ["hidden", wide.iw]);
    await page.evaluate(() => document.querySelector("#panel-toggle").click());

    const endMark = agent.text().length;
    await page.click("#end");
    await agent.waitFor("  • Session ended. You can close this window.", { from: endMark });
    const reason = await page.evaluate(() => document.querySelector("#ended-reason").textContent);
    assert.equal(reason, "Session ended by the technician");
    const facts = await page.evaluate(() => ["#info-host", "#enc-name", "#enc-size"].map((id) => document.querySelector(id).textContent));
    assert.deepEqual(facts, ["–", "–", "–"], "no figures of the ended session");

    // Asking again: the waiting note, then the request taken back.
    const askMark = agent.text().length;
    await page.evaluate(() => document.querySelector("#connect").click());
    await agent.waitFor("Allow access? [y/N] ", { from: askMark });
    await ffUntil(env, page, () => !document.querySelector("#waiting").hidden && document.querySelector("#waiting-text").textContent === "Waiting for the person to allow…", null, { what: "the waiting note" });
    await page.evaluate(() => document.querySelector("#cancel-request").click());
    assert.equal(await page.evaluate(() => document.querySelector("#phase").textContent), "Request cancelled");
    env.answer("n");
  });
});
