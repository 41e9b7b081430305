// Large data-channel messages between the real agent and Chromium. Agent to viewer: download
// chunks (~65.6 KB "fs.chunk" events) and clipboard texts whose "clip" message is exactly 128 KiB
// and 256 KiB arrive whole; one byte over the viewer's announced 256 KiB is reported to it, not sent.
// Viewer to agent: upload chunks and a clipboard text of exactly 65,536 bytes arrive intact
// (checked on disk and in the X CLIPBOARD); the agent's stack splits larger incoming messages,
// so a 128 KiB clipboard message is lost, and the viewer's clipboard panel refuses such a text.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { test } from "node:test";

import { missing, sleep, withEnv } from "./lib/env.mjs";
import {
  connectViewer,
  drained,
  plainText,
  recordChannel,
  recorded,
  sendRaw,
  xclipSet,
  xclipWait,
} from "./lib/bigmsg.mjs";

const LIMIT_IN = 65536; // what the agent receives whole
const ANNOUNCED = 262144; // what both ends announce (a=max-message-size)
const CLIP_ENVELOPE = JSON.stringify({ t: "clip", text: "" }).length;

let why = missing({ browser: true });
if (!why && spawnSync("sh", ["-c", "command -v xclip"]).status !== 0) why = "xclip is not installed";

test("large data-channel messages both ways with Chromium", { skip: why || false, timeout: 120000 }, async (t) => {
  await withEnv({ agentEnv: { XDG_DOWNLOAD_DIR: "", XDG_CONFIG_HOME: "" } }, async (env) => {
    const page = await connectViewer(env);
    await recordChannel(page, "tools");
    await recordChannel(page, "input");

    await t.test("both ends announce their sizes", async () => {
      const max = await page.evaluate(() => window.orvane.pc.sctp && window.orvane.pc.sctp.maxMessageSize);
      assert.equal(max, ANNOUNCED, "the viewer's view of what the agent accepts");
      const offer = await page.evaluate(() => window.orvane.pc.localDescription.sdp);
      assert.match(offer, new RegExp(`a=max-message-size:${ANNOUNCED}\\r\\n`));
    });

    await t.test("download chunks of 65.6 KB arrive whole", async () => {
      const data = randomBytes(3 * 49152 + 1000);
      const path = join(env.home, "big.bin");
      writeFileSync(path, data);
      const r = await page.evaluate((path) => window.orvane.tool("fs.get", { path }), path);
      assert.equal(r.ok, true, JSON.stringify({ ...r, data: undefined }));
      assert.ok(Buffer.from(r.data, "base64").equals(data), "downloaded bytes");
      const chunks = await recorded(page, "tools", (m) => m.ev === "fs.chunk");
      assert.equal(chunks.length, 4, JSON.stringify(chunks.map((c) => c.bytes)));
      for (const c of chunks.slice(0, 3)) {
        assert.ok(c.bytes > LIMIT_IN, `chunk of ${c.bytes} bytes`);
        assert.equal(Buffer.from(c.msg.data, "base64").length, 49152);
      }
      assert.equal((await recorded(page, "tools", () => false)).length, 0, "no message broke apart");
    });

    await t.test("clipboard messages of 128 KiB and 256 KiB arrive whole; one byte more is reported, not sent", async () => {
      for (const [size, seed] of [
        [128 * 1024, 2],
        [ANNOUNCED, 3],
      ]) {
        const text = plainText(size - CLIP_ENVELOPE, seed);
        await xclipSet(env, text, `c${size}`);
        await env.until((want) => window.orvane.clip === want, text, {
          what: `a clipboard text in a ${size}-byte message`,
          timeout: 15000,
        });
        const got = await recorded(page, "input", (m) => m.t === "clip");
        assert.equal(got.at(-1).bytes, size);
      }
      const before = (await recorded(page, "input", (m) => m.t === "clip")).length;
      await xclipSet(env, plainText(ANNOUNCED - CLIP_ENVELOPE + 1, 4), "over");
      await sleep(2000); // the agent polls every 700 ms
      const after = "small text after the big one";
      await xclipSet(env, after, "after");
      await env.until((want) => window.orvane.clip === want, after, { what: "the next clipboard text" });
      const clips = await recorded(page, "input", (m) => m.t === "clip");
      assert.equal(clips.length, before + 2, JSON.stringify(clips.map((c) => c.bytes)));
      assert.match(clips.at(-2).msg.error, /more than this viewer accepts \(262144\)/);
      assert.equal(clips.at(-2).msg.text, undefined);
      assert.equal((await recorded(page, "input", () => false)).length, 0, "no message broke apart");
    });

    await t.test("viewer to agent: 64 KiB upload chunks and clipboard text arrive intact", async () => {
      // Upload chunks of exactly 65,536 bytes: the id pads the envelope to a multiple of 4 left
      // for base64.
      let id = "big";
      while ((LIMIT_IN - JSON.stringify({ op: "fs.putchunk", id, data: "" }).length) % 4 !== 0) id += "x";
      const per = ((LIMIT_IN - JSON.stringify({ op: "fs.putchunk", id, data: "" }).length) / 4) * 3;
      const data = randomBytes(3 * per + 777);
      const path = join(env.home, "upload.bin");
      const put = await page.evaluate((a) => window.orvane.tool("fs.put", a), { id, path, size: data.length });
      assert.equal(put.ok, true, JSON.stringify(put));
      const sizes = [];
      for (let at = 0; at < data.length; at += per) {
        const msg = JSON.stringify({ op: "fs.putchunk", id, data: data.subarray(at, at + per).toString("base64") });
        sizes.push(Buffer.byteLength(msg));
        const r = await sendRaw(page, "tools", msg);
        assert.equal(r.ok, true, JSON.stringify(r));
      }
      assert.deepEqual(sizes.slice(0, 3), [LIMIT_IN, LIMIT_IN, LIMIT_IN]);
      await drained(env, "tools");
      const end = await page.evaluate((id) => window.orvane.tool("fs.putend", { id }), id);
      assert.equal(end.ok, true, JSON.stringify(end));
      assert.ok(readFileSync(path).equals(data), "uploaded bytes on disk");

      // A clipboard text in a message of exactly 65,536 bytes, with multi-byte characters.
      const text = "€ü".repeat(1000) + plainText(LIMIT_IN - CLIP_ENVELOPE - 5000, 5);
      assert.equal(Buffer.byteLength(JSON.stringify({ t: "clip", text })), LIMIT_IN);
      assert.equal(await page.evaluate((text) => window.orvane.send({ t: "clip", text }), text), true);
      assert.ok(await xclipWait(env, text), "the 64 KiB text in the X clipboard");

      // 128 KiB reaches the agent in pieces: none of them decodes, the clipboard stays as it was,
      // and the channel goes on working.
      const big = plainText(128 * 1024 - CLIP_ENVELOPE, 7);
      assert.equal((await sendRaw(page, "input", JSON.stringify({ t: "clip", text: big }))).ok, true);
      const next = "after the lost one";
      assert.equal(await page.evaluate((text) => window.orvane.send({ t: "clip", text }), next), true);
      assert.ok(await xclipWait(env, next), "the next clipboard text");
    });

    await t.test("the clipboard panel refuses a text that does not fit into one message", async () => {
      const text = plainText(LIMIT_IN - CLIP_ENVELOPE + 1, 6);
      await page.evaluate((text) => {
        document.querySelector("#clip-toggle").checked = true;
        document.querySelector("#clip-text").value = text;
        document.querySelector("#clip-send").click();
      }, text);
      const note = await page.evaluate(() => document.querySelector("#clip-msg").textContent);
      assert.match(note, /too long for the remote clipboard/);
      assert.equal(await page.evaluate((text) => window.orvane.send({ t: "clip", text }), text), false);
    });
  });
});
