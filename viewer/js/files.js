// Pushing files into the person's Downloads folder over the "file" channel: drag-and-drop onto
// the drop zone or the screen, or the file picker.
import { $ } from "./dom.js";
import { formatBytes } from "./protocol.js";

export class FilesPanel {
  // transfers: the page's transfer list; removeRemote(path) -> Promise<bool> deletes a file on
  // the remote computer through the tools channel (false when that is not possible).
  constructor({ transfers, removeRemote }) {
    this.transfers = transfers;
    this.removeRemote = removeRemote;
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

  // Files go one after another on the channel; all of them are listed at once, the ones not
  // yet on their way as waiting.
  async pushAll(files) {
    if (!this.pusher) {
      $("#push-msg").textContent = "Connect to a session first";
      return [];
    }
    const pusher = this.pusher;
    const rows = files.map((f) => this.transfers.add("push", f.name, f.size));
    return Promise.all(files.map((f, i) => this.pushOne(pusher, f, rows[i])));
  }

  async pushOne(pusher, f, row) {
    const r = await pusher.push(f, (sent, size) => row.progress(sent, size), row.signal);
    if (r.cancelled) {
      // The agent keeps what arrived of a file; a cancelled push should leave nothing.
      if (typeof r.saved === "string" && r.saved) {
        const gone = await this.removeRemote(r.saved);
        row.cancelled(gone ? "cancelled; the partial file was removed" : `cancelled; the partial file stays at ${r.saved}`);
      } else {
        row.cancelled("cancelled");
      }
    } else if (r.error !== undefined) row.done(String(r.error), false);
    else if (r.ok) row.done(`saved as ${r.saved}`, true);
    else row.done(`only ${formatBytes(Number(r.bytes) || 0)} arrived (${r.saved})`, false);
    return r;
  }
}
