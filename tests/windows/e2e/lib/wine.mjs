// The Windows programs in the Linux end-to-end environment (tests/e2e/lib/env.mjs): a fresh
// 64-bit Wine prefix on the environment's Xvfb, with the project's Wine settings, one idle Wine
// process that keeps the Wine desktop (clipboard, cursor) alive for the whole test, and the
// programs of the Windows build folder run in it. Every Wine process is ended with the prefix's
// wineserver when the environment closes.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { BUILD, Proc, REPO, missing, within } from "../../../e2e/lib/env.mjs";

export const WIN_BUILD = resolve(process.env.ORVANE_WIN_BUILD || join(REPO, "build-windows"));
export const SUPPORT_EXE = join(WIN_BUILD, "orvane-support.exe");
export const AGENT_EXE = join(WIN_BUILD, "orvane-agent.exe");
export const DIALOG_EXE = join(WIN_BUILD, "orvane-e2e-dialog.exe");
const WINE = "/usr/lib/wine/wine64";
const WINESERVER = "/usr/lib/wine/wineserver";
const VERBOSE = process.env.ORVANE_E2E_VERBOSE === "1";

// The title of the consent message box.
export const CONSENT_TITLE = "Orvane \u2014 connection request";

// Why this machine cannot run the Windows end-to-end tests, or "" when it can.
export function missingWine(opts = {}) {
  const why = missing(opts);
  if (why) return why;
  if (!existsSync(join(BUILD, "orvane-devserver"))) return `${BUILD}/orvane-devserver is not built`;
  for (const f of [WINE, WINESERVER, SUPPORT_EXE, AGENT_EXE, DIALOG_EXE]) if (!existsSync(f)) return `${f} is missing`;
  return "";
}

function cleanEnv(extra) {
  const env = { ...process.env };
  for (const k of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"]) delete env[k];
  env.NO_PROXY = env.no_proxy = "*";
  return { ...env, ...extra };
}

// Windows-side path of a Unix file (Wine maps / to Z:).
export const winPath = (p) => `Z:${p.replaceAll("/", "\\")}`;

export class Wine {
  constructor(env) {
    this.env = env;
    this.prefix = join(env.dir, "wine");
    this.home = join(env.dir, "wine-home");
    mkdirSync(this.home, { recursive: true });
    this.vars = {
      WINEPREFIX: this.prefix,
      WINEARCH: "win64",
      WINEDEBUG: process.env.ORVANE_WINEDEBUG || "-all",
      WINEDLLOVERRIDES: "mscoree,mshtml=;winemenubuilder.exe=d",
      DISPLAY: env.display,
      HOME: this.home,
      LANG: "C.UTF-8",
    };
    this.n = 0;
  }

  // A fresh prefix with the project's settings and the idle process; ends Wine on close.
  static async start(env) {
    const w = new Wine(env);
    env.onClose(() => w.stopAll());
    const t0 = Date.now();
    // The services the prefix starts keep wineboot's output: it goes on into wineboot.log.
    let boot = await w.run(["wineboot", "--init"], { timeout: 180000, log: "wineboot" });
    if (boot.code !== 0) {
      // On a loaded machine Wine's first boot of a prefix now and then gives up ("ShellExecuteEx
      // failed: Internal error.", exit code 1): once more, in a new prefix.
      const first = boot;
      await w.stopAll();
      rmSync(w.prefix, { recursive: true, force: true });
      boot = await w.run(["wineboot", "--init"], { timeout: 180000, log: "wineboot" });
      if (boot.code !== 0) boot.out = `${first.out}\n--- again ---\n${boot.out}`;
    }
    if (boot.code !== 0) throw new Error(`wineboot failed (${boot.code}):\n${boot.out}`);
    // The prefix's first Wine session ends with wineboot: the next program must not start while
    // its services shut down (the new session's boot-time services would time out, and the
    // service manager stay locked for tens of seconds).
    await w.serverWait();
    // Unmanaged windows (no window manager here), no crash dialog, the Windows version.
    const reg = join(env.dir, "setup.reg");
    writeFileSync(
      reg,
      [
        "REGEDIT4",
        "",
        "[HKEY_CURRENT_USER\\Software\\Wine]",
        '"Version"="win10"',
        "",
        "[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]",
        '"Managed"="N"',
        "",
        "[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]",
        '"ShowCrashDialog"=dword:00000000',
        "",
      ].join("\r\n"),
    );
    // The idle process: cmd.exe reading a pipe that stays open until the end.
    w.idle = w.spawn("wine-idle", ["cmd.exe", "/q"], { stdin: true });
    const r = await w.run(["regedit", "/S", winPath(reg)]);
    if (r.code !== 0) throw new Error(`regedit failed (${r.code}):\n${r.out}`);
    w.readyMs = Date.now() - t0;
    return w;
  }

  // Runs a Wine program to its end: {code, out}.
  run(args, { timeout = 60000, env = {}, log = "" } = {}) {
    const child = spawn(WINE, args, { env: cleanEnv({ ...this.vars, ...env }), stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    const take = (d) => {
      out += d;
      if (log) writeFileSync(join(this.env.dir, `${log}.log`), d, { flag: "a" });
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
    const done = new Promise((res) => {
      child.on("exit", (code, sig) => res({ code: code ?? sig, out }));
      child.on("error", (e) => res({ code: -1, out: `${out}\n${e.message}` }));
    });
    return within(done, timeout).then((r) => {
      if (r) return r;
      try {
        process.kill(child.pid, "SIGKILL");
      } catch {
        // already gone
      }
      return { code: "timeout", out };
    });
  }

  // Starts a Wine program that the environment ends on close; returns its Proc.
  spawn(name, args, { stdin = false, env = {} } = {}) {
    const child = spawn(WINE, args, { env: cleanEnv({ ...this.vars, ...env }), stdio: [stdin ? "pipe" : "ignore", "pipe", "pipe"] });
    const p = new Proc(name, child, join(this.env.dir, `${name}.log`));
    this.env.procs.push(p);
    return p;
  }

  // The support program, as a person starts it: its console output is the Proc's.
  startSupport(args = []) {
    const p = this.spawn("support", [SUPPORT_EXE, "-server", this.env.url, ...(VERBOSE ? ["-v"] : []), ...args]);
    this.env.agent = p;
    return p;
  }

  // Waits for the consent box, reports its text and answers it ("yes" or "no").
  answerConsent(how, timeout = 30000) {
    const hex = Buffer.from(CONSENT_TITLE, "utf8").toString("hex");
    return this.run([DIALOG_EXE, hex, how, String(timeout)], { timeout: timeout + 20000 });
  }

  // The Unix path of the Wine user's profile folder (C:\users\<name>).
  profile() {
    const users = join(this.prefix, "drive_c", "users");
    const name = readdirSync(users).find((d) => d !== "Public");
    return join(users, name);
  }

  // The Unix path the Wine user's Downloads\Orvane folder resolves to.
  downloads() {
    const d = join(this.profile(), "Downloads");
    return join(existsSync(d) ? realpathSync(d) : d, "Orvane");
  }

  #server(arg) {
    return new Promise((res) => {
      const c = spawn(WINESERVER, [arg], { env: cleanEnv(this.vars), stdio: "ignore" });
      c.on("exit", res);
      c.on("error", res);
    });
  }

  // Waits until the prefix's wineserver has ended (at most 30 s).
  serverWait() {
    return within(this.#server("-w"), 30000);
  }

  async stopAll() {
    await this.#server("-k");
    await within(this.#server("-w"), 10000);
  }
}

// Opens the viewer, asks for a session with `code` and answers the consent box with `how`
// ("yes" or "no") as the person at the Wine desktop; returns {page, box} (box: the helper's
// {code, out}, its output holding the box's text).
export async function requestSession(env, wine, code, how, { relay = false, name = "E2E Technician" } = {}) {
  const page = await env.openViewer();
  const answered = wine.answerConsent(how);
  await page.evaluate(({ code, name, relay }) => window.orvane.connect({ code, name, relay }), { code, name, relay });
  const box = await answered;
  if (box.code !== 0) throw new Error(`the consent box was not answered (${box.code}): ${box.out}`);
  return { page, box };
}
