// Debian's Firefox ESR for the e2e tests, driven by puppeteer-core over WebDriver BiDi (never a
// downloaded browser). Host candidates are not hidden behind mDNS names: the agent has to reach
// them inside the test's network namespace.
import { existsSync } from "node:fs";
import { join } from "node:path";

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
