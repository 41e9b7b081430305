// Debian's Firefox ESR for the e2e tests, driven by puppeteer-core over WebDriver BiDi (never a
// downloaded browser). Host candidates are not hidden behind mDNS names: the agent has to reach
// them inside the test's network namespace.
import { existsSync } from "node:fs";
import { join } from "node:path";

import { blankDynamicTexts, restoreDynamicTexts, settledShot } from "./shots.mjs";

export const FIREFOX = "/usr/bin/firefox-esr";

export function missingFirefox() {
  if (!existsSync(FIREFOX)) return `${FIREFOX} is not installed`;
  try {
    import.meta.resolve("puppeteer-core");
  } catch {
    return "puppeteer-core is not installed (scripts/setup)";
  }
  return "";
}

// Starts Firefox for `env` (its close() ends it) and returns a page.
export async function startFirefox(env) {
  const { default: puppeteer } = await import("puppeteer-core");
  const browser = await puppeteer.launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath: FIREFOX,
    headless: true,
    userDataDir: join(env.dir, "firefox-profile"),
    env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: "1", http_proxy: "", https_proxy: "", HTTP_PROXY: "", HTTPS_PROXY: "" },
    extraPrefsFirefox: {
      "media.peerconnection.ice.obfuscate_host_addresses": false,
      "network.proxy.type": 0,
      "browser.shell.checkDefaultBrowser": false,
      "datareporting.policy.dataSubmissionEnabled": false,
      "toolkit.telemetry.reportingpolicy.firstRun": false,
      // Classic scroll bars that stay on screen, so their colours can be seen; full screen
      // without its animation.
      "widget.gtk.overlay-scrollbars.enabled": false,
      // The downloads panel that opens with each download takes the focus from the page,
      // and a page without the focus is refused full screen.
      "browser.download.alwaysOpenPanel": false,
      "full-screen-api.transition-duration.enter": "0 0",
      "full-screen-api.transition-duration.leave": "0 0",
    },
  });
  env.onClose(async () => {
    const pid = browser.process()?.pid;
    await Promise.race([browser.close().catch(() => {}), new Promise((r) => setTimeout(r, 3000))]);
    if (pid) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
  });
  const page = await browser.newPage();
  page.on("console", (msg) => env.pageLog.push(`firefox ${msg.type()}: ${msg.text()}`));
  page.on("pageerror", (e) => env.pageLog.push(`firefox pageerror: ${e.message}`));
  return page;
}

// Waits until fn (run in the page) returns a truthy value; returns it.
export async function ffUntil(env, page, fn, arg, { timeout = 20000, what = "condition" } = {}) {
  try {
    const h = await page.waitForFunction(fn, { timeout, polling: 100 }, arg);
    return await h.jsonValue();
  } catch (e) {
    throw new Error(`${what} not reached within ${timeout} ms in Firefox: ${e.message}\npage log:\n${env.pageLog.slice(-20).join("\n")}`);
  }
}

// Takes a screenshot of the page and compares it with the reference `name`, like checkShot of
// the Chromium tests: elements marked data-dynamic and those of `mask` are painted over in
// magenta, the text caret and transitions are off while it is taken. The texts of the
// data-dynamic elements read "–" meanwhile, so that a figure's width (a round trip of 2 or
// 12 ms) moves nothing around them.
export async function ffShot(env, page, name, { mask = [] } = {}) {
  const cover = (sels) => {
    const style = document.createElement("style");
    style.id = "__shot-style";
    style.textContent = "*, *::before, *::after { caret-color: transparent !important; transition: none !important; animation: none !important; }";
    document.head.append(style);
    const layer = document.createElement("div");
    layer.id = "__shot-mask";
    for (const el of document.querySelectorAll(sels.join(","))) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || el.closest("[hidden]")) continue;
      const box = document.createElement("div");
      box.style.cssText = `position:fixed;z-index:2147483647;background:#ff00ff;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px`;
      layer.append(box);
    }
    document.body.append(layer);
  };
  const uncover = () => ["#__shot-style", "#__shot-mask"].forEach((s) => document.querySelector(s)?.remove());
  // The masks are laid anew for each screenshot, so that they follow a page that settles.
  await settledShot(env, name, async () => {
    await page.evaluate(blankDynamicTexts);
    await page.evaluate(cover, ["[data-dynamic]", ...mask]);
    try {
      // Two frames, so the page is painted with the masks before it is taken.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      return Buffer.from(await page.screenshot({ type: "png" }));
    } finally {
      await page.evaluate(uncover);
      await page.evaluate(restoreDynamicTexts);
    }
  });
}
