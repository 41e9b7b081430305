// The viewer's WebSocket to the support server: one JSON object per message.

export function serverURL(loc = window.location) {
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}/ws?role=viewer`;
}

export class Signaling {
  constructor(url = serverURL()) {
    this.url = url;
    this.ws = null;
    this.handlers = new Map();
    this.onclose = () => {};
  }

  // handler(msg) for one server message type ("accepted", "ice", "signal", ...).
  on(type, handler) {
    this.handlers.set(type, handler);
    return this;
  }

  open() {
    return new Promise((resolve, reject) => {
      let opened = false;
      const ws = new WebSocket(this.url);
      this.ws = ws;
      ws.onopen = () => {
        opened = true;
        resolve();
      };
      ws.onerror = () => {
        if (!opened) reject(new Error("Cannot reach the support server"));
      };
      ws.onclose = (e) => {
        if (!opened) reject(new Error("Cannot reach the support server"));
        else if (this.ws === ws) this.onclose(e);
      };
      ws.onmessage = (e) => {
        if (typeof e.data !== "string") return;
        let msg;
        try {
          msg = JSON.parse(e.data);
        } catch {
          return;
        }
        if (!msg || typeof msg.type !== "string") return;
        const h = this.handlers.get(msg.type);
        if (h) {
          try {
            h(msg);
          } catch (err) {
            console.warn("signal handler", msg.type, err);
          }
        }
      };
    });
  }

  send(obj) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) {
      this.ws.send(JSON.stringify(obj));
      return true;
    }
    return false;
  }

  close() {
    const ws = this.ws;
    this.ws = null;
    if (ws) ws.close();
  }
}
