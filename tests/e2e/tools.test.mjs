// Remote tools, pushed files and the clipboard through the viewer page, against the real agent
// and server: files pushed into Downloads/Orvane, folder listing, download and upload in several
// chunks, files dropped on the file list and on the picture, a bash shell, the process list and
// its panel, the remote cursor and a program's own cursor shape, and clipboard text both ways through the X CLIPBOARD.
// One session serves every case; each case is a subtest of its own.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { userInfo } from "node:os";
import { test } from "node:test";

import { BUILD, missing, sleep, withEnv } from "./lib/env.mjs";
import {
  AGENT_ENV,
  bounded,
  collectToolEvents,
  connectViewer,
  downloadsDir,
  dropFiles,
  pushBytes,
  rawRequest,
  sameBytes,
  shellState,
  tool,
  waitForFile,
  xclipSet,
  xclipWait,
} from "./lib/e2etools.mjs";

let why = missing({ browser: true });
if (!why && spawnSync("sh", ["-c", "command -v xclip && command -v bash"]).status !== 0) why = "xclip or bash is not installed";

const b64 = (s) => Buffer.from(s, "base64");

// Pids of processes whose command line is exactly `cmd` (arguments joined by spaces).
function processesRunning(cmd) {
  const out = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const line = readFileSync(`/proc/${d}/cmdline`, "utf8").split("\0").filter(Boolean).join(" ");
      if (line === cmd) out.push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

async function waitFor(cond, timeout, what) {
  const deadline = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout} ms`);
    await sleep(50);
  }
}

test("tools, pushed files and the clipboard through the viewer", { skip: why || false, timeout: 180000 }, async (t) => {
  await withEnv({ agentEnv: AGENT_ENV }, async (env) => {
    const page = await connectViewer(env);
    await collectToolEvents(page);
    const failed = [];
    const sub = (name, fn) =>
      t.test(name, async () => {
        try {
          await fn();
        } catch (e) {
          failed.push(name);
          throw e;
        }
      });

    await sub("pushed files land in Downloads/Orvane byte for byte, never overwriting", async () => {
      const dir = downloadsDir(env);
      // More than one 32 KiB binary message.
      const data = randomBytes(100000);
      const r = await pushBytes(page, "report.bin", data);
      assert.deepEqual(r, { bytes: data.length, ok: true, saved: join(dir, "report.bin") });
      sameBytes(readFileSync(r.saved), data, "report.bin");

      const again = randomBytes(5000);
      const r2 = await pushBytes(page, "report.bin", again);
      assert.equal(r2.saved, join(dir, "report (2).bin"));
      sameBytes(readFileSync(r2.saved), again, "report (2).bin");
      sameBytes(readFileSync(r.saved), data, "the first report.bin after the second push");

      for (const [name, want] of [
        ["a<b>.txt", "a_b_.txt"],
        ["...", "file"],
        [" notes.txt. ", "notes.txt"],
      ]) {
        const rr = await pushBytes(page, name, Buffer.from("x"));
        assert.equal(rr.saved, join(dir, want), `pushed as ${JSON.stringify(name)}`);
        assert.equal(rr.ok, true);
      }
      const empty = await pushBytes(page, "empty.txt", Buffer.alloc(0));
      assert.deepEqual(empty, { bytes: 0, ok: true, saved: join(dir, "empty.txt") });
      assert.equal(readFileSync(empty.saved).length, 0);

      // The page's file picker goes the same way.
      const picked = randomBytes(70000);
      await page.setInputFiles("#file-input", { name: "picked.dat", mimeType: "application/octet-stream", buffer: picked });
      sameBytes(await waitForFile(join(dir, "picked.dat"), picked.length), picked, "picked.dat");
      await env.until(() => document.querySelector("#transfers li.push.ok .status")?.textContent.includes("picked.dat"), null, {
        what: "the picker's push reported as saved",
      });
    });

    // A folder of the agent's HOME with two files and two subfolders.
    const work = join(env.home, "work");
    mkdirSync(join(work, "z"), { recursive: true });
    mkdirSync(join(work, "Y"), { recursive: true });
    writeFileSync(join(work, "b.txt"), "bee");
    writeFileSync(join(work, "A.txt"), "a");
    const big = randomBytes(200000);
    writeFileSync(join(work, "big.bin"), big);

    await sub("fs.list shows the folder's entries, folders first", async () => {
      const r = await tool(page, "fs.list", { path: work });
      assert.equal(r.ok, true, JSON.stringify(r));
      assert.equal(r.path, work);
      assert.deepEqual(
        r.entries.map((e) => [e.name, e.dir, e.size]),
        [
          ["Y", true, 0],
          ["z", true, 0],
          ["A.txt", false, 1],
          ["b.txt", false, 3],
          ["big.bin", false, big.length],
        ],
      );
      const now = Date.now() / 1000;
      for (const e of r.entries) assert.ok(Math.abs(e.mtime - now) < 600, `mtime of ${e.name}: ${e.mtime}`);

      const gone = await tool(page, "fs.list", { path: join(work, "missing") });
      assert.equal(gone.entries, null);
      assert.equal(gone.ok, undefined);
      assert.equal(typeof gone.error, "string");
      assert.ok(gone.error.length > 0);
    });

    await sub("fs.get downloads a file of several 49152-byte chunks", async () => {
      const r = await tool(page, "fs.get", { path: join(work, "big.bin") });
      assert.equal(r.ok, true, JSON.stringify({ ...r, data: undefined }));
      assert.equal(r.name, "big.bin");
      sameBytes(b64(r.data), big, "downloaded big.bin");
      const evs = await page.evaluate(() => window.__toolEvents.filter((m) => m.ev === "fs.begin" || m.ev === "fs.chunk"));
      const begin = evs.find((m) => m.ev === "fs.begin" && m.name === "big.bin");
      assert.ok(begin, "no fs.begin event");
      assert.equal(begin.size, big.length);
      const sizes = evs.filter((m) => m.ev === "fs.chunk" && m.id === begin.id).map((m) => b64(m.data).length);
      assert.deepEqual(sizes, [49152, 49152, 49152, 49152, big.length - 4 * 49152]);

      assert.deepEqual(await tool(page, "fs.get", { path: work }), { error: "not a file" });
    });

    await sub("uploads in several chunks arrive byte for byte; a short one is refused", async () => {
      // Through the request protocol, 36864 bytes a chunk, onto an existing file.
      const dst = join(work, "A.txt");
      const data = randomBytes(150000);
      const begin = await tool(page, "fs.put", { id: "up1", path: dst, size: data.length });
      assert.deepEqual(begin, { id: "up1", ok: true });
      for (let at = 0; at < data.length; at += 36864) {
        const r = await tool(page, "fs.putchunk", { id: "up1", data: data.subarray(at, at + 36864).toString("base64") });
        assert.equal(r.ok, true);
      }
      const end = await tool(page, "fs.putend", { id: "up1" });
      assert.deepEqual(end, { id: "up1", ok: true, path: dst });
      sameBytes(readFileSync(dst), data, "uploaded A.txt");

      // Announced 10 bytes, sent 8: the destination keeps its old content.
      assert.equal((await tool(page, "fs.put", { id: "up2", path: join(work, "b.txt"), size: 10 })).ok, true);
      await tool(page, "fs.putchunk", { id: "up2", data: Buffer.from("12345678").toString("base64") });
      const short = await tool(page, "fs.putend", { id: "up2" });
      assert.equal(short.error, "upload incomplete (8 of 10 bytes)");
      assert.equal(readFileSync(join(work, "b.txt"), "utf8"), "bee");

      // Through the file browser's upload picker.
      await page.click('#tools .tabs button[data-tab="files"]');
      await page.fill("#fs-path", work);
      await page.press("#fs-path", "Enter");
      await env.until(() => /items$/.test(document.querySelector("#fs-msg").textContent), null, { what: "the folder listed in the browser" });
      const picked = randomBytes(120000);
      await page.setInputFiles("#upload-input", { name: "up.dat", mimeType: "application/octet-stream", buffer: picked });
      const status = await env.until(() => document.querySelector("#transfers li.upload.ok .status")?.textContent, null, {
        what: "the upload reported as saved",
      });
      assert.equal(status, `saved as ${join(work, "up.dat")}`);
      sameBytes(readFileSync(join(work, "up.dat")), picked, "up.dat");
      assert.deepEqual(
        readdirSync(work).filter((n) => n.endsWith(".orvane-part")),
        [],
        "temporary upload files left behind",
      );
    });

    await sub("files dropped on the file list go into the folder shown; dropped on the picture, to the person", async () => {
      await page.click('#tools .tabs button[data-tab="files"]');
      await page.fill("#fs-path", work);
      await page.press("#fs-path", "Enter");
      await env.until((w) => document.querySelector("#fs-path").value === w && /items$/.test(document.querySelector("#fs-msg").textContent), work, { what: "the folder listed" });
      const up = randomBytes(90000);
      assert.equal(await dropFiles(page, "#fs-body", [{ name: "dropped-here.bin", bytes: up }]), true, "the list takes the drop");
      sameBytes(await waitForFile(join(work, "dropped-here.bin"), up.length), up, "dropped-here.bin");
      const push = randomBytes(70000);
      assert.equal(await dropFiles(page, "#canvas, #video:not([hidden])", [{ name: "dropped-person.bin", bytes: push }]), true, "the picture takes the drop");
      sameBytes(await waitForFile(join(downloadsDir(env), "dropped-person.bin"), push.length), push, "dropped-person.bin");
      await env.until(() => document.querySelector("#transfers li.upload.ok[data-name='dropped-here.bin']") && document.querySelector("#transfers li.push.ok[data-name='dropped-person.bin']"), null, { what: "both drops reported as saved" });
      assert.ok(!existsSync(join(downloadsDir(env), "dropped-here.bin")) && !existsSync(join(work, "dropped-person.bin")), "a drop went to the wrong place");
    });

    await sub("a bash shell runs echo hi and reports its exit", async () => {
      const started = await tool(page, "shell.start", { sid: "t1", shell: "bash" });
      assert.equal(started.ok, true, JSON.stringify(started));
      assert.equal((await tool(page, "shell.in", { sid: "t1", data: "echo hi\n" })).ok, true);
      await env.until(
        () => window.__toolEvents.filter((m) => m.ev === "shell.out" && m.sid === "t1").map((m) => m.data).join("") === "hi\n",
        null,
        { what: 'the shell output "hi"', timeout: 10000 },
      ).catch(async (e) => {
        throw new Error(`${e.message}\nshell state: ${JSON.stringify(await shellState(page, "t1"))}`);
      });
      await tool(page, "shell.in", { sid: "t1", data: "exit 3\n" });
      await env.until(() => window.__toolEvents.some((m) => m.ev === "shell.exit" && m.sid === "t1"), null, { what: "shell.exit" });
      const st = await shellState(page, "t1");
      assert.equal(st.exit.code, 3);
      assert.equal(st.out, "hi\n");
      // The ended shell is gone: input for it is refused (the one case where "shell.in" answers).
      const late = await rawRequest(page, { op: "shell.in", id: "late1", sid: "t1", data: "x\n" });
      assert.deepEqual(late, { error: "shell not running", id: "late1" });

    });

    await sub("the viewer's terminal: a pseudo-terminal bash where Ctrl+C ends sleep 30 and tput cols follows a resize", async () => {
      await page.click('#tools .tabs button[data-tab="shell"]');
      await page.selectOption("#shell-kind", "bash");
      await page.click("#shell-open");
      const term = (sid) => page.evaluate((sid) => window.orvane.shell(sid), sid);
      await env.until(() => window.orvane.shell("s1")?.mode === "pty", null, { what: "a terminal shell", timeout: 15000 });
      const screenHas = (re, what, timeout = 10000) =>
        env.until(([src, flags]) => new RegExp(src, flags).test(window.orvane.shell("s1").text), [re.source, re.flags], { what, timeout }).catch(async (e) => {
          throw new Error(`${e.message}\nterminal: ${JSON.stringify(await term("s1"))}`);
        });
      await page.evaluate(() => document.querySelector(".term textarea").focus());
      await page.keyboard.type("sleep 30\r");
      await sleep(500);
      const t0 = Date.now();
      await page.keyboard.press("Control+C");
      await page.keyboard.type("echo done-$((6*7))\r");
      await screenHas(/^done-42$/m, "the prompt back after Ctrl+C");
      assert.ok(Date.now() - t0 < 10000, `Ctrl+C took ${Date.now() - t0} ms`);
      assert.equal(processesRunning("sleep 30").length, 0, "sleep 30 still runs");

      const before = await term("s1");
      await page.keyboard.type("tput cols\r");
      await screenHas(new RegExp(`^${before.cols}$`, "m"), `tput cols = ${before.cols}`);
      // Popping the pane out gives the terminal another width: the shell hears of it.
      await page.click("#shell-pop");
      await env.until((c) => window.orvane.shell("s1").cols !== c, before.cols, { what: "a new terminal width" });
      await sleep(500);
      const after = await term("s1");
      await page.keyboard.type("clear; tput cols\r");
      await screenHas(new RegExp(`^${after.cols}$`, "m"), `tput cols = ${after.cols} after the resize`);
      await page.click("#shell-pop");
    });

    await sub("the process list holds the agent itself", async () => {
      const r = await tool(page, "proc.list");
      assert.equal(r.ok, true, r.error);
      assert.ok(r.procs.length > 3, `only ${r.procs.length} processes`);
      // The agent runs under the pty runner whose pid the env knows.
      const me = r.procs.filter((p) => p.ppid === env.agent.pid);
      assert.deepEqual(
        me.map((p) => p.name),
        ["orvane-support"],
        JSON.stringify(me),
      );
      assert.ok(me[0].mem > 1 << 20, `agent memory ${me[0].mem}`);
      assert.ok(me[0].cpu >= 0);
      assert.equal((await tool(page, "proc.kill", { pid: 4 })).error, "that is a system process");
    });

    await sub("the process panel: End and Force in view with long command lines, the filter's count, user and command line, new processes by themselves", async () => {
      // Processes of this test only, with command lines far wider than the panel; one of them
      // ignores SIGTERM.
      const tag = `orvane-e2e-${process.pid}-${"long-command-line-".repeat(20)}`;
      const own = [];
      const start = (ignoreTerm) => {
        const code = `import signal, time; ${ignoreTerm ? "signal.signal(signal.SIGTERM, signal.SIG_IGN); " : ""}time.sleep(300)`;
        const p = spawn("python3", ["-c", code, tag], { stdio: "ignore" });
        p.ended = new Promise((res) => p.on("exit", (code, sig) => res(sig || code)));
        own.push(p);
        return p;
      };
      env.onClose(() => own.forEach((p) => p.exitCode === null && p.signalCode === null && process.kill(p.pid, "SIGKILL")));
      const rowOf = (pid) => env.until((pid) => document.querySelector(`#proc-body tr[data-pid="${pid}"]`) !== null, pid, { what: `process ${pid} listed`, timeout: 30000 });
      const polite = start(false);
      await page.setViewportSize({ width: 1920, height: 1080 });
      await page.click('#tools .tabs button[data-tab="procs"]');
      await rowOf(polite.pid);
      assert.equal(await page.evaluate(() => document.querySelector("#proc-auto").checked), true, "refreshing by itself");
      // Started after the list was shown: it appears without a click.
      const stubborn = start(true);
      await rowOf(stubborn.pid);

      await page.fill("#proc-filter", tag);
      const shown = await page.evaluate(() => ({
        count: document.querySelector("#proc-count").textContent,
        rows: [...document.querySelectorAll("#proc-body tr")].map((r) => [...r.cells].slice(0, 6).map((c) => c.textContent)),
        cpu: document.querySelector('#proc-table th[data-key="cpu"]').textContent,
      }));
      assert.match(shown.count, /^2 of \d+ processes$/);
      assert.deepEqual(
        shown.rows.map((r) => [r[0], r[1], r[2], r[5]]).sort(),
        [polite, stubborn].map((p) => [String(p.pid), "python3", userInfo().username, readFileSync(`/proc/${p.pid}/cmdline`, "utf8").split("\0").filter(Boolean).join(" ")]).sort(),
      );
      assert.match(shown.cpu, /per core/);

      // End and Force of every row are inside the list's box, nothing scrolls sideways, and
      // nothing covers them: at 1920 and at 1366 pixels.
      for (const [w, h] of [[1920, 1080], [1366, 768]]) {
        await page.setViewportSize({ width: w, height: h });
        await env.until(() => document.querySelector("#proc-body tr .actions").getBoundingClientRect().width > 0, null, { what: "the list laid out" });
        const bad = await page.evaluate(() => {
          const box = document.querySelector("#pane-procs .scroll");
          const b = box.getBoundingClientRect();
          const out = [];
          if (box.scrollWidth > box.clientWidth) out.push(`scrolls sideways: ${box.scrollWidth} in ${box.clientWidth}`);
          for (const btn of document.querySelectorAll("#proc-body button")) {
            const r = btn.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            if (r.left < b.left || r.right > b.right || r.right > innerWidth || hit !== btn) out.push(`${btn.textContent} at ${Math.round(r.left)}-${Math.round(r.right)} in ${Math.round(b.left)}-${Math.round(b.right)}, ${hit?.tagName}`);
          }
          return out;
        });
        assert.deepEqual(bad, [], `at ${w} px`);
      }

      // Both clicks at once: the first arms the button ("Sure?"), the second acts.
      const twice = (pid, label) =>
        page.evaluate(({ pid, label }) => {
          const b = [...document.querySelectorAll(`#proc-body tr[data-pid="${pid}"] button`)].find((x) => x.textContent === label);
          b.click();
          b.click();
        }, { pid, label });
      const said = (text) => env.until((t) => document.querySelector("#proc-msg").textContent === t, text, { what: JSON.stringify(text) });
      await twice(polite.pid, "End");
      await said(`python3 (${polite.pid}) was asked to close`);
      assert.equal(await bounded(polite.ended, 10000, "the politely ended process"), "SIGTERM");
      await twice(stubborn.pid, "End");
      await said(`python3 (${stubborn.pid}) was asked to close`);
      assert.equal(stubborn.exitCode, null, "the process that ignores SIGTERM ended on End");
      await twice(stubborn.pid, "Force");
      await said(`python3 (${stubborn.pid}) ended`);
      assert.equal(await bounded(stubborn.ended, 10000, "the forced process"), "SIGKILL");
      await page.fill("#proc-filter", "");
      await page.setViewportSize({ width: 1280, height: 720 });
    });

    await sub("the remote cursor is drawn where the X pointer is, in its shape", async () => {
      env.movePointer(300, 200);
      const c = await env.until(() => { const c = window.orvane.cursor; return c.visible && c.x === 300 && c.y === 200 && c.shape && c.drawn && c; }, null, { what: "the cursor at 300, 200" });
      const placed = await page.evaluate(() => {
        const pic = window.orvane.mode === "video" ? document.querySelector("#video") : document.querySelector("#canvas");
        const r = pic.getBoundingClientRect();
        const s = Math.min(r.width / 1920, r.height / 1080);
        const o = document.querySelector("#cursor").getBoundingClientRect();
        const sh = window.orvane.cursor.shape;
        return {
          dx: o.left - (r.left + (r.width - 1920 * s) / 2 + (300 - sh.hotX) * s),
          dy: o.top - (r.top + (r.height - 1080 * s) / 2 + (200 - sh.hotY) * s),
          w: o.width - sh.width * s,
          local: pic.style.cursor.startsWith('url("data:image/png'),
        };
      });
      assert.ok(Math.abs(placed.dx) < 1 && Math.abs(placed.dy) < 1 && Math.abs(placed.w) < 1, JSON.stringify(placed));
      assert.equal(placed.local, true, "the local pointer takes the remote shape");
      assert.ok(c.shape.width >= 1 && c.shape.width <= 128 && c.shape.height >= 1 && c.shape.height <= 128, JSON.stringify(c.shape));
    });

    await sub("a program's own cursor reaches the page: drawn in its shape, and the local pointer takes it", async () => {
      const now = () => page.evaluate(() => ({ ...window.orvane.cursor, css: (window.orvane.mode === "video" ? document.querySelector("#video") : document.querySelector("#canvas")).style.cursor }));
      const before = await now();
      // A window under the pointer with the hand cursor, as a program that keeps its cursor has.
      const hand = env.startXClient(join(BUILD, "orvane-e2e-xpaint"), ["cursor", "60", "0", "0", "1920", "1080"], "xpaint-cursor");
      env.movePointer(500, 400);
      const c = await env.until(
        (b) => { const c = window.orvane.cursor; const css = (window.orvane.mode === "video" ? document.querySelector("#video") : document.querySelector("#canvas")).style.cursor; return c.drawn && c.x === 500 && css !== b.css && JSON.stringify(c.shape) !== JSON.stringify(b.shape) && { ...c, css }; },
        before,
        { what: "the hand cursor", timeout: 20000 },
      );
      assert.match(c.css, new RegExp(`^url\\("data:image/png;base64,[^"]+"\\) ${c.shape.hotX} ${c.shape.hotY}, default$`));
      const drawn = await page.evaluate(() => ({ w: document.querySelector("#cursor").width, h: document.querySelector("#cursor").height }));
      assert.deepEqual(drawn, { w: c.shape.width, h: c.shape.height });
      // The program ends: the root window's cursor comes back.
      await hand.stop();
      await env.until((b) => JSON.stringify(window.orvane.cursor.shape) === JSON.stringify(b.shape), before, { what: "the first cursor again", timeout: 20000 });
    });

    await sub("clipboard text travels both ways through the X CLIPBOARD", async () => {
      // Copied on the X display: the viewer receives it, line breaks and all.
      // The Clipboard tab is not open: a short note on the toolbar tells of it.
      await page.click('#tools .tabs button[data-tab="session"]');
      const fromX = "copied on X\r\nline two ✓\n";
      await xclipSet(env, fromX, "x1");
      await env.until((want) => window.orvane.clip === want, fromX, { what: "the X clipboard in the viewer", timeout: 10000 });
      await env.until(() => document.querySelector("#tb-note").textContent === "Clipboard received from the remote computer (24 characters)", null, { what: "the clipboard note" });
      // The page came over plain http from a network address, not a secure page: the browser
      // keeps its clipboard from the page, and the Clipboard tab says why and what to do.
      assert.equal(await page.evaluate(() => window.isSecureContext), false);
      assert.equal(
        await page.evaluate(() => document.querySelector("#clip-msg").textContent),
        "Remote clipboard received; copy it from the box. Copying it to your clipboard by itself needs a secure page, and this one came over plain http. " +
          "Open the viewer over https, or on the server's own computer as http://localhost, and the browser allows it.",
      );

      // Sent by the viewer: X holds it, and it does not come back.
      const fromViewer = "from the viewer\nsecond line é\t";
      assert.equal(await page.evaluate((text) => window.orvane.send({ t: "clip", text }), fromViewer), true);
      assert.equal(await xclipWait(env, fromViewer), fromViewer);
      await sleep(2000); // a few polls of the agent's watcher
      assert.equal(await page.evaluate(() => window.orvane.clip), fromX, "the viewer's own text came back");

      // A later copy on X after the viewer's write still arrives.
      const later = "copied again";
      await xclipSet(env, later, "x2");
      await env.until((want) => window.orvane.clip === want, later, { what: "the second X copy in the viewer", timeout: 10000 });
    });

    await sub("the session's end kills its shells and drops unfinished uploads", async () => {
      const tag = `sleep ${1000 + Math.floor(Math.random() * 8000)}`;
      assert.equal((await tool(page, "shell.start", { sid: "t2", shell: "bash" })).ok, true);
      await tool(page, "shell.in", { sid: "t2", data: `${tag}\n` });
      const part = join(work, "unfinished.bin.orvane-part");
      assert.equal((await tool(page, "fs.put", { id: "up3", path: join(work, "unfinished.bin"), size: 100 })).ok, true);
      await tool(page, "fs.putchunk", { id: "up3", data: Buffer.from("half").toString("base64") });
      await waitFor(() => processesRunning(tag).length > 0, 10000, `${tag} started`);
      assert.ok(existsSync(part), "no temporary file for the upload in progress");

      const mark = env.agent.text().length;
      await page.evaluate(() => window.orvane.end());
      await env.agent.waitFor("  • Session ended. You can close this window.", { from: mark });
      await waitFor(() => processesRunning(tag).length === 0, 10000, `${tag} ended with the session`);
      await waitFor(() => !existsSync(part), 10000, "the unfinished upload's temporary file removed");
      assert.ok(!existsSync(join(work, "unfinished.bin")));
      assert.ok(env.agent.running, "the agent keeps running after the session");
    });

    if (failed.length) throw new Error(`failed: ${failed.join(", ")}`);
  });
});
