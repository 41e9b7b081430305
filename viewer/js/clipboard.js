// Clipboard sharing: text copied on the remote computer arrives as {"t":"clip"} on the input
// channel; the technician's text goes the other way in the same shape.

import { MAX_MESSAGE, encodeMessage } from "./protocol.js";
import { insecureNote } from "./messages.js";

export class Clipboard {
  // send(obj) -> bool writes to the "input" channel; note(text) shows a short status line.
  constructor({ toggle, text, sendButton, pasteButton, note, send }) {
    this.toggle = toggle;
    this.text = text;
    this.note = note;
    this.send = send;
    this.last = null; // the text last exchanged in either direction
    this.lastReceived = null;
    sendButton.addEventListener("click", () => this.sendText(this.boxText()));
    pasteButton.addEventListener("click", () => this.pasteLocal(true));
    // Coming back to this window after copying something elsewhere offers it to the remote side.
    window.addEventListener("focus", () => this.enabled && this.pasteLocal(false));
  }

  get enabled() {
    return this.toggle.checked;
  }

  // The text box turns every line break into "\n"; while it still shows the received text
  // unchanged, the original (with its "\r\n") is what goes back.
  boxText() {
    const v = this.text.value;
    const r = this.lastReceived;
    return r !== null && v === r.replace(/\r\n?/g, "\n") ? r : v;
  }

  say(msg) {
    this.note.textContent = msg;
  }

  sendText(text) {
    if (!this.enabled) return this.say("Clipboard sharing is off");
    if (text === "") return this.say("Nothing to send");
    // One message carries the whole text, and the agent takes messages of 64 KiB at most.
    if (encodeMessage({ t: "clip", text }) === null) {
      return this.say(`Not sent: the text is too long for the remote clipboard (at most ${MAX_MESSAGE / 1024} KiB)`);
    }
    if (!this.send({ t: "clip", text })) {
      return this.say("Could not send: not connected, or the text is too long for one message");
    }
    this.last = text;
    this.say(`Sent ${text.length} characters to the remote clipboard`);
  }

  async pasteLocal(explicit) {
    if (!navigator.clipboard || !navigator.clipboard.readText) {
      if (explicit) {
        this.say(globalThis.isSecureContext === false ? insecureNote("Reading your clipboard") : "This browser does not let the page read your clipboard; paste into the box");
      }
      return;
    }
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      if (explicit) this.say("Reading your clipboard was not allowed; paste into the box");
      return;
    }
    if (!text || (!explicit && (text === this.last || text === this.lastReceived))) return;
    this.text.value = text;
    this.sendText(text);
  }

  // A "clip" message from the agent.
  async receive(text) {
    if (!this.enabled || typeof text !== "string") return;
    this.last = text;
    this.lastReceived = text;
    this.text.value = text;
    try {
      await navigator.clipboard.writeText(text);
      this.say("Remote clipboard copied to your clipboard");
    } catch {
      this.say(
        globalThis.isSecureContext === false
          ? `Remote clipboard received; copy it from the box. ${insecureNote("Copying it to your clipboard by itself")}`
          : "Remote clipboard received; copy it from the box",
      );
    }
  }
}
