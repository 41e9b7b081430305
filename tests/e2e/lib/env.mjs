// The end-to-end environment: inside the private network namespace of tests/e2e/netns-run it
// starts a private Xvfb, the development server on 10.77.0.1, the agent on a pseudo-terminal,
// optionally a TURN server, and headless Chromium driven through playwright-core. Every process
// it starts is ended by its pid in close().
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { networkInterfaces, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const ADDR = "10.77.0.1";
const HERE = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(HERE, "../../..");
export const BUILD = resolve(process.env.ORVANE_BUILD || join(REPO, "build"));
const VERBOSE = process.env.ORVANE_E2E_VERBOSE === "1";
// The one font family the browsers get (fonts-dejavu-core).
export const DEJAVU = "/usr/share/fonts/truetype/dejavu";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The promise's value, or null when it takes longer than ms (the timer does not keep node alive).
export function within(promise, ms) {
  let timer;
  const late = new Promise((r) => {
    timer = setTimeout(() => r(null), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
// Console output without colour and cursor sequences.
export const plain = (s) => s.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "").replace(/\r/g, "");

// Why this machine cannot run the environment, or "" when it can.
export function missing({ browser = true, turn = false } = {}) {
  const inNs = Object.values(networkInterfaces())
    .flat()
    .some((a) => a && a.address === ADDR);
  if (!inNs) return `not inside the test network namespace (run through tests/e2e/netns-run)`;
  const need = [join(BUILD, "orvane-devserver"), join(BUILD, "orvane-support")];
  for (const f of need) if (!existsSync(f)) return `${f} is not built`;
  const tools = ["Xvfb", "xdotool", "python3"];
  if (browser) tools.push("chromium");
  if (turn) tools.push("turnserver");
  for (const t of tools) {
    if (spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0) return `${t} is not installed`;
  }
  if (browser && !existsSync(join(DEJAVU, "DejaVuSans.ttf"))) return "fonts-dejavu-core is not installed (scripts/setup)";
  if (browser && !existsSync(join(HERE, "..", "node_modules", "playwright-core")))
    return "playwright-core is not installed (scripts/setup)";
  return "";
}

// Children get no proxy: nothing outside the namespace is reachable anyway.
function childEnv(extra = {}) {
  const env = { ...process.env };
  for (const k of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"])
    delete env[k];
  env.NO_PROXY = env.no_proxy = "*";
  return { ...env, ...extra };
}

// One started process with its collected output.
export class Proc {
  constructor(name, child, logFile) {
    this.name = name;
    this.child = child;
    this.pid = child.pid;
    this.logFile = logFile;
    this.output = "";
    this.exitCode = undefined;
    this.signal = undefined;
    this.waiters = new Set();
    this.exited = new Promise((res) => {
      child.on("exit", (code, sig) => {
        this.exitCode = code;
        this.signal = sig;
        this.poke();
        res({ code, signal: sig });
      });
    });
    child.on("error", (e) => {
      this.output += `\n[${name}: ${e.message}]\n`;
      this.poke();
    });
    const take = (d) => {
      const s = d.toString("utf8");
      this.output += s;
      if (logFile) writeFileSync(logFile, s, { flag: "a" });
      if (VERBOSE) process.stderr.write(`[${name}] ${s}`);
      this.poke();
    };
    child.stdout?.on("data", take);
    child.stderr?.on("data", take);
  }

  get running() {
    return this.exitCode === undefined && this.signal === undefined;
  }

  poke() {
    for (const w of this.waiters) w();
  }

  // Output without terminal sequences.
  text() {
    return plain(this.output);
  }

  // Waits until the output (from `from` on) matches; returns the match (a string or RegExp match).
  async waitFor(pattern, { timeout = 15000, from = 0 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const t = this.text().slice(from);
      if (typeof pattern === "string") {
        const i = t.indexOf(pattern);
        if (i >= 0) return pattern;
      } else {
        const m = t.match(pattern);
        if (m) return m;
      }
      if (!this.running) throw new Error(`${this.name} ended (${this.exitCode ?? this.signal}) before printing ${pattern}:\n${this.tail()}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${this.name} did not print ${pattern} within ${timeout} ms:\n${this.tail()}`);
      await new Promise((res) => {
        const done = () => {
          this.waiters.delete(done);
          clearTimeout(timer);
          res();
        };
        const timer = setTimeout(done, Math.min(left, 250));
        this.waiters.add(done);
      });
    }
  }

  tail(lines = 40) {
    return this.text().split("\n").slice(-lines).join("\n");
  }

  kill(sig) {
    if (!this.running) return;
    try {
      process.kill(this.pid, sig);
    } catch {
      // already gone
    }
  }

  // Ends the process: the signal, then SIGKILL if it is still there after the grace time.
  async stop(sig = "SIGTERM", grace = 3000) {
    if (!this.running) return this.exited;
    this.kill(sig);
    const t = await within(this.exited, grace);
    if (t) return t;
    this.kill("SIGKILL");
    return this.exited;
  }
}

const live = new Set();
process.on("exit", () => {
  for (const p of live) p.kill("SIGKILL");
});

export class Env {
  // opts: xvfb (true), server (true), agent (true), browser (true), turn (false), ice (list),
  // devices (object), brands (object), serverArgs, agentArgs, agentEnv, size ("1920x1080x24").
  static async start(opts = {}) {
    const env = new Env(opts);
    try {
      await env.#startAll();
    } catch (e) {
      await env.close({ dump: true });
      throw e;
    }
    return env;
  }

  constructor(opts) {
    this.opts = { xvfb: true, server: true, agent: true, browser: true, turn: false, ...opts };
    this.dir = mkdtempSync(join(tmpdir(), "orvane-e2e-"));
    this.procs = [];
    this.display = "";
    this.port = 0;
    this.url = "";
    this.agent = null;
    this.browser = null;
    this.page = null;
    this.pageLog = [];
    this.turn = null;
    this.closers = [];
  }

  // Runs fn (which may be async) first thing in close(): for what a test starts on its own.
  onClose(fn) {
    this.closers.push(fn);
  }

  async #startAll() {
    if (this.opts.xvfb) await this.startXvfb();
    if (this.opts.turn) await this.startTurn();
    if (this.opts.server) await this.startServer();
    if (this.opts.agent) await this.startAgent();
    if (this.opts.browser) await this.startBrowser();
  }

  #spawn(name, cmd, args, options = {}) {
    const child = spawn(cmd, args, { env: childEnv(options.env), stdio: options.stdio || ["ignore", "pipe", "pipe"] });
    const p = new Proc(name, child, join(this.dir, `${name}.log`));
    this.procs.push(p);
    live.add(p);
    p.exited.then(() => live.delete(p));
    return p;
  }

  async startXvfb() {
    const [w, h, d] = (this.opts.size || "1920x1080x24").split("x");
    const p = this.#spawn("xvfb", "Xvfb", ["-displayfd", "3", "-screen", "0", `${w}x${h}x${d}`, "-nolisten", "tcp", "-noreset", "+extension", "RANDR", "+extension", "XTEST", "+extension", "DAMAGE"], {
      stdio: ["ignore", "pipe", "pipe", "pipe"],
    });
    const display = await new Promise((res, rej) => {
      let got = "";
      const timer = setTimeout(() => rej(new Error(`Xvfb reported no display:\n${p.tail()}`)), 10000);
      p.child.stdio[3].on("data", (d) => {
        got += d.toString();
        const m = got.match(/^(\d+)\n/);
        if (m) {
          clearTimeout(timer);
          res(`:${m[1]}`);
        }
      });
      p.exited.then(() => rej(new Error(`Xvfb ended:\n${p.tail()}`)));
    });
    this.display = display;
    this.xvfb = p;
  }

  // coturn on 10.77.0.1:3478 with one static user; the ICE list then names it.
  async startTurn() {
    const user = "orvane";
    const pass = randomBytes(12).toString("hex");
    const p = this.#spawn("turn", "turnserver", [
      "-n", "--no-cli", "--no-tls", "--no-dtls", "--simple-log", "--log-file=stdout",
      `--listening-ip=${ADDR}`, "--listening-port=3478", `--relay-ip=${ADDR}`,
      "--min-port=49160", "--max-port=49400", "--lt-cred-mech", `--user=${user}:${pass}`,
      "--realm=orvane.test", "--no-multicast-peers", "--fingerprint",
    ]);
    await p.waitFor(/listener opened on|Total (General|UDP) servers/i, { timeout: 10000 });
    await sleep(200);
    this.turn = { proc: p, user, pass, url: `turn:${ADDR}:3478?transport=udp` };
    this.opts.ice = [{ urls: [this.turn.url], username: user, credential: pass }];
  }

  async startServer() {
    const args = ["-listen", `${ADDR}:0`, "-v"];
    const put = (name, value) => {
      const f = join(this.dir, name);
      writeFileSync(f, JSON.stringify(value));
      return f;
    };
    if (this.opts.ice) args.push("-ice", put("ice.json", this.opts.ice));
    if (this.opts.devices) args.push("-devices", put("devices.json", this.opts.devices));
    if (this.opts.brands) args.push("-brands", put("brands.json", this.opts.brands));
    args.push(...(this.opts.serverArgs || []));
    const p = this.#spawn("devserver", join(BUILD, "orvane-devserver"), args);
    const m = await p.waitFor(/listening on http:\/\/[\d.]+:(\d+)/, { timeout: 10000 });
    this.port = Number(m[1]);
    this.url = `http://${ADDR}:${this.port}`;
    this.server = p;
  }

  // The support program on a pseudo-terminal, as a person runs it.
  async startAgent({ args = this.opts.agentArgs || [], env = this.opts.agentEnv || {} } = {}) {
    const home = join(this.dir, "home");
    spawnSync("mkdir", ["-p", home]);
    const agentArgs = ["-server", this.url, ...(VERBOSE ? ["-v"] : []), ...args];
    const p = this.#spawn(
      "agent",
      "python3",
      [join(HERE, "pty_run.py"), "--", join(BUILD, "orvane-support"), ...agentArgs],
      { env: { DISPLAY: this.display, ORVANE_CONSENT: "console", HOME: home, LANG: "C.UTF-8", ...env }, stdio: ["pipe", "pipe", "pipe"] },
    );
    this.agent = p;
    this.home = home;
    return p;
  }

  // The enrolled-device agent (unattended, no console banner), given its identity through the
  // environment as a service manager would.
  async startDeviceAgent({ device, secret, args = [], env = {} } = {}) {
    const home = join(this.dir, "home");
    spawnSync("mkdir", ["-p", home]);
    const p = this.#spawn("device-agent", join(BUILD, "orvane-agent"), ["-server", this.url, ...(VERBOSE ? ["-v"] : []), ...args], {
      env: { DISPLAY: this.display, HOME: home, ORVANE_DEVICE_ID: device, ORVANE_DEVICE_SECRET: secret, ...env },
    });
    this.deviceAgent = p;
    return p;
  }

  // One request to the devserver's API: api("POST", "/api/devices/dev1/exec", {...}).
  async api(method, path, body) {
    const res = await fetch(`${this.url}${path}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: res.status, json, text };
  }

  // Polls a device's reports until one satisfies pred; returns it.
  async deviceMessage(device, pred, { timeout = 20000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const r = await this.api("GET", `/api/devices/${encodeURIComponent(device)}/messages`);
      const hit = (r.json || []).find(pred);
      if (hit) return hit;
      if (Date.now() > deadline) throw new Error(`no matching report from ${device} within ${timeout} ms: ${r.text}`);
      await sleep(100);
    }
  }

  // Types a line on the agent's terminal (for example "y" at "Allow access? [y/N] ").
  answer(line) {
    this.agent.child.stdin.write(`${line}\n`);
  }

  // The code from the agent's code block ("        ▶  123 456  ◀"); waits for it.
  async sessionCode({ timeout = 15000, from = 0 } = {}) {
    const m = await this.agent.waitFor(/▶  (\S+) (\S+)  ◀/, { timeout, from });
    return m[1] + m[2];
  }

  async startBrowser() {
    const { chromium } = await import("playwright-core");
    const profile = join(this.dir, "chromium-profile");
    const args = [
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-proxy-server", `--user-data-dir=${profile}`, "--remote-debugging-port=0",
    ];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    const p = this.#spawn("chromium", "chromium", [...args, "about:blank"], { env: { FONTCONFIG_FILE: this.fontConfig() } });
    const m = await p.waitFor(/DevTools listening on (ws:\/\/\S+)/, { timeout: 30000 });
    this.chromium = p;
    this.browser = await chromium.connectOverCDP(m[1]);
    const context = this.browser.contexts()[0] || (await this.browser.newContext());
    this.page = await context.newPage();
    this.page.on("console", (msg) => this.pageLog.push(`${msg.type()}: ${msg.text()}`));
    this.page.on("pageerror", (e) => this.pageLog.push(`pageerror: ${e.message}`));
  }

  // A fontconfig file that offers the browser DejaVu only (scripts/setup installs it): the
  // screenshots then show the same letters on every machine, whatever other fonts it has. The
  // system's settings (hinting, anti-aliasing, aliases) still apply. A rejected folder is not
  // even scanned, so the folders above DejaVu's are accepted too.
  fontConfig() {
    const file = join(this.dir, "fonts.conf");
    writeFileSync(
      file,
      `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont>
    <acceptfont>${["/usr/share/fonts", "/usr/share/fonts/truetype", DEJAVU, `${DEJAVU}/*`].map((g) => `<glob>${g}</glob>`).join("")}</acceptfont>
    <rejectfont><glob>*</glob></rejectfont>
  </selectfont>
</fontconfig>
`,
    );
    return file;
  }

  // Opens the viewer page served by the devserver.
  async openViewer(hash = "") {
    await this.page.goto(`${this.url}/${hash}`);
    await this.page.waitForFunction(() => !!window.orvane, null, { timeout: 10000 });
    return this.page;
  }

  // Waits until fn (run in the page) returns a truthy value; returns it.
  async until(fn, arg, { timeout = 20000, what = "condition" } = {}) {
    try {
      const h = await this.page.waitForFunction(fn, arg, { timeout, polling: 100 });
      return await h.jsonValue();
    } catch (e) {
      throw new Error(`${what} not reached within ${timeout} ms: ${e.message}\npage log:\n${this.pageLog.slice(-20).join("\n")}`);
    }
  }

  // ---- X helpers ----------------------------------------------------------------------------

  x(cmd, args) {
    const r = spawnSync(cmd, args, { env: childEnv({ DISPLAY: this.display }), encoding: "utf8", timeout: 10000 });
    if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stderr || r.error}`);
    return r.stdout;
  }

  // The X pointer position.
  pointer() {
    const out = this.x("xdotool", ["getmouselocation", "--shell"]);
    const x = Number(/X=(\d+)/.exec(out)?.[1]);
    const y = Number(/Y=(\d+)/.exec(out)?.[1]);
    return { x, y };
  }

  movePointer(x, y) {
    this.x("xdotool", ["mousemove", String(x), String(y)]);
  }

  // Draws on the screen: paints the root window in a colour (any X colour name or #rrggbb).
  draw(color = "#3366cc") {
    this.x("xsetroot", ["-solid", color]);
  }

  // Starts an X client (ended in close()); e.g. startXClient("zenity", ["--info", "--text", "hi"]).
  startXClient(cmd, args = [], name = cmd) {
    return this.#spawn(name, cmd, args, { env: { DISPLAY: this.display } });
  }

  // ---- the end --------------------------------------------------------------------------------

  dump() {
    const parts = [`e2e logs in ${this.dir}`];
    for (const p of this.procs) parts.push(`--- ${p.name} (pid ${p.pid}) ---\n${p.tail(60)}`);
    if (this.pageLog.length) parts.push(`--- page ---\n${this.pageLog.slice(-40).join("\n")}`);
    process.stderr.write(parts.join("\n") + "\n");
  }

  async close({ dump = false } = {}) {
    if (dump) this.dump();
    for (const fn of this.closers.splice(0).reverse()) await within(Promise.resolve().then(fn).catch(() => {}), 5000);
    if (this.browser) {
      await within(this.browser.close().catch(() => {}), 3000);
      this.browser = null;
    }
    // Newest first: the agent before the server, the server before X.
    for (const p of [...this.procs].reverse()) await p.stop("SIGTERM");
    if (!dump && process.env.ORVANE_E2E_KEEP !== "1") {
      // Chromium's helper processes can still write to the profile after the browser ended; a
      // folder left in the temporary directory is no failure of the test.
      try {
        rmSync(this.dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch (e) {
        process.stderr.write(`e2e: ${this.dir} not removed: ${e.message}\n`);
      }
    }
  }
}

// Runs fn with a started environment and always closes it; on failure the logs are shown.
export async function withEnv(opts, fn) {
  const env = await Env.start(opts);
  let failed = true;
  try {
    await fn(env);
    failed = false;
  } finally {
    await env.close({ dump: failed });
  }
}

export { sleep };
