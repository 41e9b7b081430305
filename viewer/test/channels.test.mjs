// The tools and file channel clients against a fake data channel that plays the agent.
import test from "node:test";
import assert from "node:assert/strict";
import { ToolsClient } from "../js/toolsclient.js";
import { FilePusher } from "../js/filepush.js";
import { MAX_MESSAGE, base64ToBytes, bytesToBase64 } from "../js/protocol.js";

class FakeChannel {
  constructor() {
    this.readyState = "open";
    this.bufferedAmount = 0;
    this.sent = [];
    this.onsend = () => {};
  }
  send(data) {
    if (this.readyState !== "open") throw new Error("InvalidStateError");
    this.sent.push(data);
    this.onsend(data);
  }
  addEventListener() {}
  removeEventListener() {}
}

const tick = () => new Promise((r) => setImmediate(r));

test("replies are matched by id even when they arrive out of order", async () => {
  const dc = new FakeChannel();
  const c = new ToolsClient(dc);
  const a = c.request("proc.list");
  const b = c.request("fs.list", { path: "C:\\" });
  const [ra, rb] = dc.sent.map((s) => JSON.parse(s));
  assert.equal(ra.op, "proc.list");
  assert.deepEqual(rb, { path: "C:\\", op: "fs.list", id: rb.id });
  c.receive(JSON.stringify({ entries: [], id: rb.id, ok: true, path: "C:\\" }));
  c.receive("not json");
  c.receive(JSON.stringify({ error: "access denied", id: ra.id, procs: null }));
  assert.deepEqual(await b, { entries: [], id: rb.id, ok: true, path: "C:\\" });
  assert.equal((await a).error, "access denied");
});

test("requests that answer only on failure resolve once sent; a later error is reported", async () => {
  const dc = new FakeChannel();
  const c = new ToolsClient(dc);
  const late = [];
  const r = await c.request("shell.in", { sid: "s1", data: "dir\r\n" }, (m) => late.push(m.error));
  assert.equal(r.ok, true);
  c.receive(JSON.stringify({ error: "shell not running", id: r.id }));
  assert.deepEqual(late, ["shell not running"]);
  // A closed channel fails at once instead of waiting forever.
  dc.readyState = "closed";
  assert.match((await c.request("info")).error, /not open/);
});

test("long shell input goes in ordered pieces that fit; an oversized request fails unsent", async () => {
  const dc = new FakeChannel();
  const c = new ToolsClient(dc);
  const line = "é".repeat(20000) + "😀".repeat(3000) + "\n";
  const r = await c.shellInput("s1", line);
  assert.equal(r.ok, true);
  const msgs = dc.sent.map((m) => JSON.parse(m));
  assert.ok(msgs.length > 1);
  assert.equal(msgs.map((m) => m.data).join(""), line);
  for (const [i, m] of msgs.entries()) {
    assert.equal(m.op, "shell.in");
    assert.equal(m.sid, "s1");
    assert.ok(Buffer.byteLength(dc.sent[i]) <= MAX_MESSAGE, `piece ${i}: ${Buffer.byteLength(dc.sent[i])} bytes`);
  }

  dc.sent.length = 0;
  const big = await c.request("fs.putchunk", { id: "u1", data: "A".repeat(MAX_MESSAGE) });
  assert.match(big.error, /too large/);
  const big2 = await c.request("fs.mkdir", { path: "x".repeat(MAX_MESSAGE) });
  assert.match(big2.error, /too large/);
  assert.equal(dc.sent.length, 0);
});

test("shell events go to their console by sid, also before the start reply", async () => {
  const dc = new FakeChannel();
  const c = new ToolsClient(dc);
  const out = [];
  const p = c.startShell("s1", "cmd", (t) => out.push(t), (code) => out.push(`exit ${code}`));
  const req = JSON.parse(dc.sent[0]);
  c.receive(JSON.stringify({ data: "Microsoft Windows", ev: "shell.out", sid: "s1" }));
  c.receive(JSON.stringify({ data: "ignored", ev: "shell.out", sid: "other" }));
  c.receive(JSON.stringify({ id: req.id, ok: true }));
  assert.equal((await p).ok, true);
  c.receive(JSON.stringify({ code: 0, ev: "shell.exit", sid: "s1" }));
  assert.deepEqual(out, ["Microsoft Windows", "exit 0"]);
});

function agentDownload(dc, c, data, { cut = 0, badChunk = false } = {}) {
  dc.onsend = (s) => {
    const req = JSON.parse(s);
    queueMicrotask(() => {
      c.receive(JSON.stringify({ ev: "fs.begin", id: req.id, name: "big.bin", size: data.length }));
      const end = data.length - cut;
      for (let off = 0; off < end; off += 49152) {
        const d = badChunk && off > 0 ? "%%%" : bytesToBase64(data.subarray(off, Math.min(end, off + 49152)));
        c.receive(JSON.stringify({ data: d, ev: "fs.chunk", id: req.id }));
      }
      c.receive(JSON.stringify({ done: true, id: req.id, ok: true }));
    });
  };
}

test("a download is reassembled from its chunks with progress; damage and short files fail", async () => {
  const data = new Uint8Array(100000).map((_, i) => i % 251);
  {
    const dc = new FakeChannel();
    const c = new ToolsClient(dc);
    agentDownload(dc, c, data);
    const seen = [];
    const r = await c.download("C:\\big.bin", (got, size) => seen.push([got, size]));
    assert.equal(r.name, "big.bin");
    assert.deepEqual(r.bytes, data);
    assert.deepEqual(seen, [[0, 100000], [49152, 100000], [98304, 100000], [100000, 100000]]);
  }
  for (const [opts, re] of [[{ cut: 1696 }, /incomplete download \(98304 of 100000 bytes\)/], [{ badChunk: true }, /damaged/]]) {
    const dc = new FakeChannel();
    const c = new ToolsClient(dc);
    agentDownload(dc, c, data, opts);
    assert.match((await c.download("x")).error, re);
  }
  // An error reply ("not a file") ends it at once.
  const dc = new FakeChannel();
  const c = new ToolsClient(dc);
  dc.onsend = (s) => queueMicrotask(() => c.receive(JSON.stringify({ error: "not a file", id: JSON.parse(s).id })));
  assert.equal((await c.download("C:\\Windows")).error, "not a file");
});

// The agent's side of an upload: replies to fs.put and fs.putend, collects the chunks.
function agentUpload(dc, c, { failChunk = -1 } = {}) {
  const st = { chunks: [], ops: [] };
  dc.onsend = (s) => {
    const m = JSON.parse(s);
    st.ops.push(m.op);
    queueMicrotask(() => {
      if (m.op === "fs.put") {
        st.size = m.size;
        c.receive(JSON.stringify({ id: m.id, ok: true }));
      } else if (m.op === "fs.putchunk") {
        if (st.failed) return;
        if (st.chunks.length === failChunk) {
          st.failed = true;
          return c.receive(JSON.stringify({ error: "illegal base64 data at input byte 4", id: m.id }));
        }
        st.chunks.push(base64ToBytes(m.data));
      } else if (m.op === "fs.putend") {
        if (st.failed) return c.receive(JSON.stringify({ error: "upload was cancelled", id: m.id, path: "C:\\t\\a.bin" }));
        c.receive(JSON.stringify({ id: m.id, ok: true, path: "C:\\t\\a.bin" }));
      }
    });
  };
  return st;
}

test("an upload is sent in base64 chunks after fs.put's reply, then fs.putend", async () => {
  const data = new Uint8Array(100001).map((_, i) => (i * 13) % 256);
  const dc = new FakeChannel();
  const c = new ToolsClient(dc);
  const st = agentUpload(dc, c);
  const prog = [];
  const r = await c.upload("C:\\t\\a.bin", new Blob([data]), (s) => prog.push(s), 36864);
  assert.deepEqual(r, { id: r.id, ok: true, path: "C:\\t\\a.bin" });
  assert.equal(st.size, 100001);
  assert.deepEqual(st.ops, ["fs.put", "fs.putchunk", "fs.putchunk", "fs.putchunk", "fs.putend"]);
  const joined = new Uint8Array(st.chunks.reduce((n, x) => n + x.length, 0));
  let off = 0;
  for (const ch of st.chunks) joined.set(ch, (off += ch.length) - ch.length);
  assert.deepEqual(joined, data);
  assert.deepEqual(prog, [36864, 73728, 100001]);
  // Every chunk message fits a 64 KiB data-channel message.
  for (const s of dc.sent) assert.ok(s.length < 65536);
});

test("a rejected chunk stops the upload and its own error is reported", async () => {
  const dc = new FakeChannel();
  const c = new ToolsClient(dc);
  const st = agentUpload(dc, c, { failChunk: 0 });
  // Let the failure reply arrive before the next chunk is read.
  const slow = new Blob([new Uint8Array(200000)]);
  const r = await c.upload("C:\\t\\a.bin", { size: slow.size, slice: (a, b) => ({ arrayBuffer: async () => { await tick(); return slow.slice(a, b).arrayBuffer(); } }) }, () => {}, 36864);
  assert.equal(r.error, "illegal base64 data at input byte 4");
  assert.ok(st.ops.filter((o) => o === "fs.putchunk").length < 6, "stops sending after the failure");
  assert.equal(st.ops.at(-1), "fs.putend");
});

test("files are pushed one after another: header, bytes, end marker, one reply each", async () => {
  const dc = new FakeChannel();
  const p = new FilePusher(dc);
  let open = null;
  let count = 0;
  dc.onsend = (d) => {
    if (typeof d !== "string") return (count += d.byteLength);
    const m = JSON.parse(d);
    if (m.done) {
      const name = open;
      queueMicrotask(() => p.receive(JSON.stringify({ bytes: count, ok: true, saved: "C:\\Users\\p\\Downloads\\Orvane\\" + name })));
      open = null;
    } else {
      assert.equal(open, null, "a header only after the previous file ended");
      open = m.name;
      count = 0;
      if (m.name === "locked.txt") {
        open = null;
        queueMicrotask(() => p.receive(JSON.stringify({ error: "Access is denied." })));
      }
    }
  };
  const big = new File([new Uint8Array(70000)], "report.pdf");
  const [a, b, e] = await Promise.all([p.push(big), p.push(new File([], "empty")), p.push(new File(["x".repeat(100000)], "locked.txt"))]);
  assert.deepEqual(a, { bytes: 70000, ok: true, saved: "C:\\Users\\p\\Downloads\\Orvane\\report.pdf" });
  assert.equal(b.bytes, 0);
  assert.equal(e.error, "Access is denied.");
  const bin = dc.sent.filter((d) => typeof d !== "string");
  assert.ok(bin.every((d) => d.byteLength <= 32768));
  assert.equal(JSON.parse(dc.sent[0]).size, 70000);
});

test("a refusal when the channel opens fails every push", async () => {
  const dc = new FakeChannel();
  const p = new FilePusher(dc);
  let refused = null;
  p.onRefusal = (t) => (refused = t);
  p.receive('{"error":"File transfer is turned off for this account"}');
  assert.equal(refused, "File transfer is turned off for this account");
  assert.equal((await p.push(new File(["a"], "a"))).error, refused);
  assert.equal(dc.sent.length, 0);
});
