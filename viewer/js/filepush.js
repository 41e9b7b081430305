// Protocol of the "file" channel: a JSON header, the file's bytes as binary messages, then an
// end marker; the agent answers each file with {bytes, ok, saved} or, when it cannot create
// the file, {error}. Files go one after another; replies come back in the same order.

export const FILE_CHUNK = 32768;

export class FilePusher {
  constructor(channel) {
    this.dc = channel;
    this.waiting = []; // resolvers for the next reply, in order
    this.queue = Promise.resolve();
    this.refusal = null; // set when the agent refuses file transfer for this session
    this.closed = false;
    this.onRefusal = () => {};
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
    const w = this.waiting.shift();
    if (w) w(msg);
    else if (msg.error !== undefined) {
      this.refusal = String(msg.error);
      this.onRefusal(this.refusal);
    }
  }

  close() {
    this.closed = true;
    const ws = this.waiting.splice(0);
    for (const w of ws) w({ error: "file channel closed" });
  }

  // Queues a file (Blob with a name). progress(sent, size). Resolves with the agent's reply.
  // Once `signal` aborts, a file still queued is not sent at all ({cancelled: true, error}); one
  // on its way gets its end marker at once, and the agent's reply (with `saved`, the partial
  // file that it keeps) comes back with `cancelled` set.
  push(file, progress = () => {}, signal = null) {
    const run = () => this.pushNow(file, progress, signal);
    const p = this.queue.then(run, run);
    this.queue = p.catch(() => {});
    return p;
  }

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

  async pushNow(file, progress, signal) {
    const aborted = () => !!(signal && signal.aborted);
    if (aborted()) return { cancelled: true, error: "cancelled" };
    if (this.refusal) return { error: this.refusal };
    if (this.closed || this.dc.readyState !== "open") return { error: "file channel is not open" };
    let answered = false;
    let slot;
    const reply = new Promise((resolve) => {
      slot = (m) => {
        answered = true;
        resolve(m);
      };
      this.waiting.push(slot);
    });
    const size = file.size;
    try {
      this.dc.send(JSON.stringify({ name: file.name || "file", size }));
    } catch (e) {
      this.waiting = this.waiting.filter((w) => w !== slot);
      return { error: String(e.message || e) };
    }
    try {
      let sent = 0;
      progress(0, size);
      // An early answer means the agent could not create the file: stop sending.
      while (sent < size && !answered && !aborted()) {
        const part = await file.slice(sent, sent + FILE_CHUNK).arrayBuffer();
        await this.drain();
        if (this.closed || aborted()) break;
        this.dc.send(part);
        sent += part.byteLength;
        progress(sent, size);
      }
      if (!this.closed && !answered) this.dc.send(JSON.stringify({ done: true }));
    } catch (e) {
      // The reply slot stays queued: the agent still answers the header it got, if any.
      return { error: String(e.message || e) };
    }
    if (aborted()) {
      const r = await reply;
      return { ...r, cancelled: true, error: r.error !== undefined ? r.error : "cancelled" };
    }
    return reply;
  }
}
