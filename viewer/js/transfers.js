// The list of transfers (files pushed to the person, downloads and uploads of the file browser):
// one row each with its name, bytes, percentage, speed and time left, and a Cancel button
// while it runs. Several run at once; finished rows stay until the list is cleared.
import { el } from "./dom.js";
import { TransferMeter } from "./metrics.js";

const KIND = { push: "Push", download: "Download", upload: "Upload" };

export class Transfers {
  constructor(list, clearButton) {
    this.moved = 0;
    this.list = list;
    this.rows = new Set();
    if (clearButton) {
      clearButton.addEventListener("click", () => {
        for (const r of [...this.rows]) if (!r.running) r.remove();
      });
    }
  }

  // Adds a running transfer. Returns its row: progress(done, total), done(text, ok),
  // cancelled(text) and the AbortSignal that its Cancel button fires.
  add(kind, name, total = 0) {
    const abort = new AbortController();
    const meter = new TransferMeter(total, performance.now());
    const bar = el("progress", { max: 1, value: 0, "aria-label": `${KIND[kind]} of ${name}` });
    const status = el("span", { class: "status", role: "status", text: "waiting…" });
    const cancel = el("button", {
      type: "button",
      class: "cancel",
      text: "Cancel",
      "aria-label": `Cancel ${KIND[kind].toLowerCase()} of ${name}`,
    });
    const li = el(
      "li",
      { class: `transfer running ${kind}`, dataset: { kind, name } },
      el("span", { class: "kind", text: KIND[kind] }),
      el("span", { class: "name", text: name, title: name }),
      cancel,
      bar,
      status,
    );
    this.list.prepend(li);
    const row = {
      li,
      signal: abort.signal,
      running: true,
      meter,
      progress: (done, size) => {
        if (!row.running) return;
        if (size !== undefined) meter.total = size;
        meter.update(done, performance.now());
        bar.value = meter.fraction();
        status.textContent = meter.text();
      },
      finish: (text, cls) => {
        if (!row.running) return;
        row.running = false;
        li.classList.remove("running");
        li.classList.add(cls);
        status.textContent = text;
        if (cls === "ok") bar.value = 1;
        if (cls === "ok") this.moved++;
        cancel.remove();
      },
      done: (text, ok) => row.finish(text, ok ? "ok" : "failed"),
      cancelled: (text = "cancelled") => row.finish(text, "cancelled"),
      remove: () => {
        li.remove();
        this.rows.delete(row);
      },
    };
    cancel.addEventListener("click", () => {
      if (!row.running) return;
      status.textContent = "cancelling…";
      cancel.disabled = true;
      abort.abort();
    });
    this.rows.add(row);
    return row;
  }

  // Files moved (finished transfers) since the count was last reset.
  resetMoved() {
    this.moved = 0;
  }

  get running() {
    return [...this.rows].filter((r) => r.running).length;
  }
}
