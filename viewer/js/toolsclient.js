// Request/reply layer of the "tools" channel, independent of the page. Replies and download
// events are routed by the request's `id`, shell events by their `sid`.
import { ChunkAssembler, bytesToBase64, encodeMessage, splitText } from "./protocol.js";

// Operations that answer only when they fail.
const NO_REPLY = new Set(["fs.putchunk", "shell.in"]);

// UTF-16 units of shell input per message: even at 6 bytes a unit in JSON well inside one message.
const INPUT_PIECE = 8000;

// Not base64: the agent's decoder refuses it at once, which ends the upload it names.
export const CANCEL_CHUNK = "!";

export class ToolsClient {
  // channel: an RTCDataChannel-like object (send, readyState, bufferedAmount, and the
  // bufferedamountlow event through addEventListener).
  constructor(channel) {
    this.dc = channel;
    this.next = 1;
    this.byId = new Map(); // id -> handler(msg)
    this.shells = new Map(); // sid -> { out(text), exit(code) }
    this.onStray = () => {};
    this.closed = false;
  }

  newId() {
    return "r" + this.next++;
  }

  // Feeds one text message received on the channel.
  receive(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    if (msg.ev === "shell.out" || msg.ev === "shell.exit") {
      const sh = this.shells.get(msg.sid);
      if (!sh) return;
      if (msg.ev === "shell.out") sh.out(typeof msg.data === "string" ? msg.data : "");
      else sh.exit(msg.code);
      return;
    }
    const h = this.byId.get(typeof msg.id === "string" ? msg.id : "");
    if (h) h(msg);
    else this.onStray(msg);
  }

  send(obj) {
    if (this.closed || this.dc.readyState !== "open") throw new Error("tools channel is not open");
    const text = encodeMessage(obj);
    if (text === null) throw new Error("request too large for one message");
    this.dc.send(text);
  }

  // Sends one request and resolves with its reply (an object with `ok` or `error`). Requests
  // that only answer on failure resolve once sent, with {id, ok: true}; a later failure reply
  // goes to `onLateError` when given.
  request(op, args = {}, onLateError) {
    const id = typeof args.id === "string" && args.id ? args.id : this.newId();
    const req = { ...args, op, id };
    if (NO_REPLY.has(op)) {
      if (onLateError) {
        // Failures come back quickly; stop listening after a while so ids do not pile up.
        const timer = setTimeout(() => this.byId.delete(id), 30000);
        this.byId.set(id, (m) => {
          clearTimeout(timer);
          this.byId.delete(id);
          if (m.error !== undefined) onLateError(m);
        });
      }
      try {
        this.send(req);
      } catch (e) {
        this.byId.delete(id);
        return Promise.resolve({ id, error: String(e.message || e) });
      }
      return Promise.resolve({ id, ok: true });
    }
    return new Promise((resolve) => {
      this.byId.set(id, (m) => {
        if (m.ev) return;
        this.byId.delete(id);
        resolve(m);
      });
      try {
        this.send(req);
      } catch (e) {
        this.byId.delete(id);
        resolve({ id, error: String(e.message || e) });
      }
    });
  }

  // Waits until the channel's send buffer is below `limit` bytes.
  async drain(limit = 1 << 20) {
    const dc = this.dc;
    while (!this.closed && dc.readyState === "open" && dc.bufferedAmount > limit) {
      await new Promise((resolve) => {
        const t = setTimeout(done, 200);
        function done() {
          clearTimeout(t);
          dc.removeEventListener("bufferedamountlow", done);
          resolve();
        }
        dc.addEventListener("bufferedamountlow", done);
      });
    }
  }

  // Downloads a remote file. progress(received, size, name). Resolves with
  // {name, bytes: Uint8Array} or {error} ({cancelled: true, error} after `signal` aborts). The
  // channel has no request to stop a download: a cancelled one forgets its id and every piece
  // received so far, and the pieces still coming are dropped as they arrive.
  download(path, progress = () => {}, signal = null) {
    const id = this.newId();
    let asm = null;
    let bad = false;
    return new Promise((resolve) => {
      const onAbort = () => {
        this.byId.delete(id);
        asm = null;
        resolve({ cancelled: true, error: "cancelled" });
      };
      if (signal) {
        if (signal.aborted) return onAbort();
        signal.addEventListener("abort", onAbort, { once: true });
      }
      const finish = (r) => {
        if (signal) signal.removeEventListener("abort", onAbort);
        resolve(r);
      };
      this.byId.set(id, (m) => {
        if (m.ev === "fs.begin") {
          asm = new ChunkAssembler(typeof m.name === "string" ? m.name : "download", Number(m.size) || 0);
          progress(0, asm.size, asm.name);
          return;
        }
        if (m.ev === "fs.chunk") {
          if (!asm || typeof m.data !== "string" || !asm.add(m.data)) bad = true;
          else progress(asm.received, asm.size, asm.name);
          return;
        }
        if (m.ev) return;
        this.byId.delete(id);
        if (m.error !== undefined) return finish({ error: String(m.error) });
        if (!asm) return finish({ error: "the download did not start" });
        if (bad) return finish({ error: "a piece of the file arrived damaged" });
        if (!asm.complete()) {
          return finish({ error: `incomplete download (${asm.received} of ${asm.size} bytes)` });
        }
        finish({ name: asm.name, bytes: asm.bytes() });
      });
      try {
        this.send({ op: "fs.get", id, path });
      } catch (e) {
        this.byId.delete(id);
        finish({ error: String(e.message || e) });
      }
    });
  }

  // Uploads `blob` (a Blob or File) to the remote `path` in base64 chunks of `chunk` bytes.
  // progress(sent, size). Resolves with the final reply ({path, ok} or {error}), or with
  // {cancelled: true, error} once `signal` aborts it. To cancel, the upload is sent a chunk that
  // is not base64: the agent then ends the upload and deletes its temporary file, and the final
  // "fs.putend" confirms that nothing of it is left.
  async upload(path, blob, progress = () => {}, chunk = 36864, signal = null) {
    const id = this.newId();
    const size = blob.size;
    const begin = await this.request("fs.put", { id, path, size });
    if (begin.error !== undefined) return begin;
    let failure = null;
    this.byId.set(id, (m) => {
      if (m.error !== undefined && !failure) failure = m;
    });
    let sent = 0;
    try {
      while (sent < size && !failure && !(signal && signal.aborted)) {
        const part = new Uint8Array(await blob.slice(sent, sent + chunk).arrayBuffer());
        await this.drain();
        if (signal && signal.aborted) break;
        this.send({ op: "fs.putchunk", id, data: bytesToBase64(part) });
        sent += part.length;
        progress(sent, size);
      }
      if (signal && signal.aborted && !failure) {
        this.byId.delete(id);
        this.send({ op: "fs.putchunk", id, data: CANCEL_CHUNK });
        const end = await this.request("fs.putend", { id });
        return { cancelled: true, error: "cancelled", confirmed: end.error !== undefined };
      }
    } catch (e) {
      this.byId.delete(id);
      return { id, error: String(e.message || e) };
    }
    const end = await this.request("fs.putend", { id });
    // A failed chunk cancels the upload; its own error says more than "upload was cancelled".
    return failure ? { ...end, error: String(failure.error) } : end;
  }

  // Starts a shell; out(text) and exit(code) receive its events, which can come before the reply.
  // With pty ({cols, rows}) the agent runs it on a terminal of that size.
  async startShell(sid, shell, out, exit, pty = null) {
    this.shells.set(sid, { out, exit });
    const r = await this.request("shell.start", pty ? { sid, shell, pty } : { sid, shell });
    if (r.error !== undefined) this.shells.delete(sid);
    return r;
  }

  // Long input goes in several "shell.in" messages, sent in order at once.
  shellInput(sid, data, onError) {
    let last = Promise.resolve({ ok: true });
    for (const piece of splitText(data, INPUT_PIECE)) last = this.request("shell.in", { sid, data: piece }, onError);
    return last;
  }

  resizeShell(sid, cols, rows) {
    return this.request("shell.resize", { sid, cols, rows });
  }

  async killShell(sid) {
    return this.request("shell.kill", { sid });
  }

  forgetShell(sid) {
    this.shells.delete(sid);
  }

  // Fails every outstanding request; called when the channel closes.
  close() {
    this.closed = true;
    const handlers = [...this.byId.values()];
    this.byId.clear();
    for (const h of handlers) h({ error: "tools channel closed" });
  }
}
