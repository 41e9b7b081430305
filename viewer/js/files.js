// Pushing files into the person's Downloads folder over the "file" channel: drag-and-drop onto
// the drop zone or the screen, or the file picker.
import { $, progressRow } from "./dom.js";
import { formatBytes } from "./protocol.js";

export class FilesPanel {
  constructor() {
    this.pusher = null;
    $("#file-input").addEventListener("change", (e) => {
      const files = [...e.target.files];
      e.target.value = "";
      this.pushAll(files);
    });
    for (const zone of [$("#drop"), $("#screen")]) {
      zone.addEventListener("dragover", (e) => {
        if (!e.dataTransfer || ![...e.dataTransfer.types].includes("Files")) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = this.pusher ? "copy" : "none";
        zone.classList.add("dragging");
      });
      zone.addEventListener("dragleave", () => zone.classList.remove("dragging"));
      zone.addEventListener("drop", (e) => {
        zone.classList.remove("dragging");
        if (!e.dataTransfer || !e.dataTransfer.files.length) return;
        e.preventDefault();
        this.pushAll([...e.dataTransfer.files]);
      });
    }
    this.setEnabled(false);
  }

  setEnabled(on) {
    $("#file-input").disabled = !on;
    $("#drop").classList.toggle("disabled", !on);
  }

  attach(pusher) {
    this.pusher = pusher;
    this.setEnabled(true);
    $("#push-msg").textContent = "";
  }

  // The agent refused file transfer when the channel opened.
  refused(text) {
    this.setEnabled(false);
    $("#push-msg").textContent = text;
  }

  detach() {
    this.pusher = null;
    this.setEnabled(false);
  }

  async pushAll(files) {
    if (!this.pusher) {
      $("#push-msg").textContent = "Connect to a session first";
      return [];
    }
    const pusher = this.pusher;
    const results = [];
    for (const f of files) {
      const p = progressRow($("#push-list"), f.name);
      const r = await pusher.push(f, (sent, size) =>
        p.set(size > 0 ? sent / size : 1, `${formatBytes(sent)} of ${formatBytes(size)}`),
      );
      if (r.error !== undefined) p.done(String(r.error), false);
      else if (r.ok) p.done(`saved as ${r.saved}`, true);
      else p.done(`only ${formatBytes(Number(r.bytes) || 0)} arrived (${r.saved})`, false);
      results.push(r);
    }
    return results;
  }
}
