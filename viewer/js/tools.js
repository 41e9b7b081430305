// The remote tools panels: file browser with downloads and uploads, shell consoles, the process
// table and the services table, all over the "tools" channel (see toolsclient.js).
import { ask, confirmReplace } from "./dialog.js";
import { $, confirmButton, el, saveBytes } from "./dom.js";
import { explainToolError } from "./messages.js";
import { formatBytes, joinPath, parentPath, sortRows, stripAnsi } from "./protocol.js";
import { TermView, loadTerminal } from "./terminal.js";

const MAX_CONSOLE = 400000; // characters of output kept per shell console
const PROC_REFRESH_MS = 5000; // the process list's automatic refresh

function fmtTime(sec) {
  if (!sec) return "";
  const d = new Date(sec * 1000);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export class ToolsPanel {
  // transfers: the page's transfer list (transfers.js).
  constructor(transfers) {
    this.transfers = transfers;
    this.client = null;
    this.sep = "\\";
    this.os = "";
    this.cwd = "";
    this.shellSeq = 0;
    this.shells = new Map(); // sid -> {tab, view, out, input, alive}
    this.entries = [];
    this.selected = new Set();
    this.fsSort = { key: "name", desc: false };
    this.procTimer = 0;
    this.procBusy = false;
    this.procs = [];
    this.procSort = { key: "cpu", desc: true };
    this.services = [];
    this.bindFiles();
    this.bindShells();
    this.bindProcs();
    this.bindServices();
    this.setEnabled(false);
  }

  setEnabled(on) {
    for (const e of document.querySelectorAll("#tools [data-needs-tools]")) e.disabled = !on;
  }

  async attach(client) {
    for (const sh of [...this.shells.values()]) if (!sh.alive) this.closeShell(sh.sid);
    this.client = client;
    this.setEnabled(true);
    const info = await client.request("info");
    if (info.error !== undefined) {
      this.setEnabled(false);
      const msg = String(info.error);
      for (const id of ["#fs-msg", "#shell-msg", "#proc-msg", "#svc-msg"]) $(id).textContent = msg;
      return info;
    }
    this.sep = typeof info.sep === "string" && info.sep ? info.sep : "\\";
    this.os = String(info.os || "");
    $("#tools-host").textContent = [info.user, info.host].filter(Boolean).join(" @ ");
    const places = $("#fs-places");
    places.replaceChildren(el("option", { value: "", text: "This computer (drives)" }));
    for (const p of Array.isArray(info.places) ? info.places : []) {
      if (p && typeof p.path === "string") {
        places.append(el("option", { value: p.path, text: String(p.label || p.path) }));
      }
    }
    const kinds = $("#shell-kind");
    kinds.replaceChildren();
    for (const s of Array.isArray(info.shells) ? info.shells : []) {
      kinds.append(el("option", { value: String(s), text: String(s) }));
    }
    this.list("");
    return info;
  }

  // The session ended: nothing of the computer stays on show but the shells' last words.
  detach() {
    this.client = null;
    this.setEnabled(false);
    for (const sh of this.shells.values()) this.shellEnded(sh, "connection closed");
    this.cwd = "";
    this.entries = [];
    this.selected = new Set();
    this.procs = [];
    this.services = [];
    $("#fs-body").replaceChildren();
    $("#fs-crumbs").replaceChildren();
    $("#fs-path").value = "";
    $("#proc-body").replaceChildren();
    $("#svc-body").replaceChildren();
    $("#tools-host").textContent = "";
    for (const id of ["#fs-msg", "#proc-msg", "#proc-count", "#svc-msg", "#shell-msg"]) $(id).textContent = "";
    this.selectionChanged();
  }

  // ---- files -------------------------------------------------------------------------------

  bindFiles() {
    $("#fs-go").addEventListener("click", () => this.list($("#fs-path").value.trim()));
    $("#fs-path").addEventListener("keydown", (e) => {
      if (e.key === "Enter") this.list($("#fs-path").value.trim());
    });
    $("#fs-up").addEventListener("click", () => this.list(parentPath(this.cwd, this.sep)));
    $("#fs-refresh").addEventListener("click", () => this.list(this.cwd));
    $("#fs-places").addEventListener("change", (e) => e.target.value !== "*" && this.list(e.target.value));
    $("#fs-mkdir").addEventListener("click", () => this.mkdir());
    $("#upload").addEventListener("click", () => $("#upload-input").click());
    $("#upload-input").addEventListener("change", (e) => {
      const files = [...e.target.files];
      e.target.value = "";
      this.uploadAll(files);
    });
    $("#fs-all").addEventListener("change", (e) => {
      this.selected = new Set(e.target.checked ? this.entries.filter((x) => !x.dir).map((x) => x.name) : []);
      this.renderEntries();
    });
    $("#fs-dl-sel").addEventListener("click", () => this.downloadSelected());
    $("#fs-del-sel").addEventListener("click", () => this.deleteSelected());
    for (const th of document.querySelectorAll("#fs-table th[data-key]")) {
      th.addEventListener("click", () => {
        const key = th.dataset.key;
        if (this.fsSort.key === key) this.fsSort.desc = !this.fsSort.desc;
        else this.fsSort = { key, desc: key !== "name" };
        this.renderEntries();
      });
    }
    // Files dropped on the list are uploaded into the folder shown.
    const zone = $("#fs-drop");
    const has = (e) => [...(e.dataTransfer?.types || [])].includes("Files");
    zone.addEventListener("dragover", (e) => {
      if (!has(e)) return;
      e.preventDefault();
      e.stopPropagation();
      zone.classList.add("dragging");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("dragging"));
    zone.addEventListener("drop", (e) => {
      if (!has(e)) return;
      e.preventDefault();
      e.stopPropagation();
      zone.classList.remove("dragging");
      this.uploadAll([...e.dataTransfer.files]);
    });
  }

  fsMsg(text, bad = false) {
    const m = $("#fs-msg");
    m.textContent = text;
    m.classList.toggle("bad", bad);
  }

  async list(path) {
    if (!this.client) return;
    this.fsMsg("Loading…");
    const r = await this.client.request("fs.list", { path });
    const where = typeof r.path === "string" ? r.path : path;
    if (r.error !== undefined) {
      this.fsMsg(explainToolError(`Cannot open ${path || "the drives"}`, r.error), true);
      return r;
    }
    if (where !== this.cwd) this.selected = new Set();
    this.cwd = where;
    $("#fs-path").value = where;
    this.entries = (Array.isArray(r.entries) ? r.entries : []).map((e) => ({
      name: String(e.name ?? ""),
      dir: !!e.dir,
      size: Number(e.size) || 0,
      mtime: Number(e.mtime) || 0,
    }));
    const names = new Set(this.entries.map((e) => e.name));
    for (const n of this.selected) if (!names.has(n)) this.selected.delete(n);
    this.renderCrumbs();
    this.syncPlaces();
    this.renderEntries();
    this.fsMsg(where === "" ? "Drives" : `${this.entries.length} items`);
    return r;
  }

  // The Places list shows the place the folder is, or "Other folder".
  syncPlaces() {
    const sel = $("#fs-places");
    let other = sel.querySelector('option[value="*"]');
    const match = [...sel.options].find((o) => o.value !== "*" && o.value === this.cwd);
    if (match) {
      if (other) other.remove();
      sel.value = match.value;
      return;
    }
    if (!other) sel.append((other = el("option", { value: "*", text: "Other folder" })));
    sel.value = "*";
  }

  // The path as buttons, each opening that folder.
  renderCrumbs() {
    const parts = [];
    let p = this.cwd;
    for (let guard = 0; p !== "" && guard < 64; guard++) {
      const up = parentPath(p, this.sep);
      const name = p.slice(up === "" ? 0 : up.length).replace(/^[\\/]+/, "") || p;
      parts.unshift({ path: p, name });
      if (up === p) break;
      p = up;
    }
    const items = [el("button", { type: "button", text: "This computer", onclick: () => this.list("") })];
    for (const c of parts) items.push(el("span", { class: "sep", text: "›" }), el("button", { type: "button", text: c.name, onclick: () => this.list(c.path) }));
    $("#fs-crumbs").replaceChildren(...items);
  }

  renderEntries() {
    const rows = [
      ...sortRows(this.entries.filter((e) => e.dir), this.fsSort.key === "size" ? "name" : this.fsSort.key, this.fsSort.key === "size" ? false : this.fsSort.desc),
      ...sortRows(this.entries.filter((e) => !e.dir), this.fsSort.key, this.fsSort.desc),
    ];
    for (const th of document.querySelectorAll("#fs-table th[data-key]")) {
      th.dataset.sort = th.dataset.key === this.fsSort.key ? (this.fsSort.desc ? "desc" : "asc") : "";
    }
    const body = $("#fs-body");
    body.replaceChildren(
      ...rows.map((e) => {
        const name = e.name;
        const full = this.cwd === "" ? name : joinPath(this.cwd, name, this.sep);
        const open = () => (e.dir ? this.list(full) : this.download(full, name));
        const actions = el("td", { class: "actions" });
        if (!e.dir) actions.append(el("button", { type: "button", text: "Download", onclick: open }));
        if (this.cwd !== "") {
          actions.append(
            el("button", { type: "button", text: "Rename", onclick: () => this.rename(full, name) }),
            confirmButton("Delete", () => this.remove(full), "danger"),
          );
        }
        const pick = e.dir || this.cwd === "" ? "" : el("input", {
          type: "checkbox",
          "aria-label": `Select ${name}`,
          checked: this.selected.has(name),
          onchange: (ev) => {
            if (ev.target.checked) this.selected.add(name);
            else this.selected.delete(name);
            this.selectionChanged();
          },
        });
        return el(
          "tr",
          { class: e.dir ? "dir" : "file", dataset: { name } },
          el("td", { class: "pick" }, pick),
          el("td", { class: "name" }, el("a", { href: "#", onclick: (ev) => (ev.preventDefault(), open()) }, name)),
          el("td", { class: "num", text: e.dir ? "" : formatBytes(e.size) }),
          el("td", { class: "when", text: fmtTime(e.mtime) }),
          actions,
        );
      }),
    );
    this.selectionChanged();
  }

  selectionChanged() {
    const n = this.selected.size;
    const files = this.entries.filter((e) => !e.dir).length;
    $("#fs-dl-sel").disabled = !this.client || n === 0;
    $("#fs-del-sel").disabled = !this.client || n === 0;
    $("#fs-dl-sel").textContent = n ? `Download ${n} selected` : "Download selected";
    $("#fs-del-sel").textContent = n ? `Delete ${n} selected` : "Delete selected";
    $("#fs-all").checked = files > 0 && n === files;
    $("#fs-all").indeterminate = n > 0 && n < files;
  }

  async downloadSelected() {
    const dir = this.cwd;
    const names = [...this.selected];
    await Promise.all(names.map((n) => this.download(joinPath(dir, n, this.sep), n)));
  }

  async deleteSelected() {
    if (!this.client || this.cwd === "") return;
    const names = [...this.selected];
    if (!names.length) return;
    const a = await ask({
      title: names.length === 1 ? `Delete ${names[0]}?` : `Delete ${names.length} files?`,
      message: `${names.join(", ")} will be deleted on the remote computer; this cannot be undone.`,
      answers: [
        { label: "Delete", value: "delete", cls: "danger" },
        { label: "Cancel", value: "cancel", cls: "primary" },
      ],
    });
    if (a !== "delete" || !this.client) return;
    const dir = this.cwd;
    const failed = [];
    for (const n of names) {
      const r = await this.client.request("fs.delete", { path: joinPath(dir, n, this.sep) });
      if (r.error !== undefined) failed.push(explainToolError(`Cannot delete ${n}`, r.error));
    }
    this.selected = new Set();
    await this.list(dir);
    if (failed.length) this.fsMsg(failed.join(" "), true);
  }

  async mkdir() {
    if (!this.client || this.cwd === "") return this.fsMsg("Open a folder first: a new folder goes into the folder shown.", true);
    const name = await ask({
      title: "New folder",
      field: { label: "Name", value: "" },
      answers: [
        { label: "Create", value: "ok", cls: "primary" },
        { label: "Cancel", value: "cancel" },
      ],
    });
    if (name === null || name === "cancel" || !name.trim() || !this.client) return;
    const path = joinPath(this.cwd, name.trim(), this.sep);
    const r = await this.client.request("fs.mkdir", { path });
    if (r.error !== undefined) this.fsMsg(explainToolError(`Cannot create ${path}`, r.error), true);
    else this.list(this.cwd);
  }

  // Whether `name` exists in the remote folder `dir`, from a fresh listing (names compare
  // without case on Windows, as its file system does).
  async exists(dir, name) {
    if (!this.client) return false;
    const r = await this.client.request("fs.list", { path: dir });
    if (r.error !== undefined || !Array.isArray(r.entries)) return false;
    const norm = (n) => (this.sep === "\\" ? String(n).toLowerCase() : String(n));
    return r.entries.some((e) => norm(e.name) === norm(name));
  }

  // Splits a remote path into its folder and its last name.
  splitPath(path) {
    const p = path.replace(/[\\/]+$/, "");
    const i = Math.max(p.lastIndexOf("/"), this.sep === "\\" ? p.lastIndexOf("\\") : -1);
    return i < 0 ? { dir: "", name: p } : { dir: parentPath(p, this.sep), name: p.slice(i + 1) };
  }

  async rename(full, name) {
    if (!this.client) return;
    const to = await ask({
      title: `Rename ${name}`,
      field: { label: "New name", value: name },
      answers: [
        { label: "Rename", value: "ok", cls: "primary" },
        { label: "Cancel", value: "cancel" },
      ],
    });
    if (to === null || to === "cancel" || !to.trim() || to === name || !this.client) return;
    const dest = /[\\/]/.test(to) ? to : joinPath(parentPath(full, this.sep), to.trim(), this.sep);
    const target = this.splitPath(dest);
    const sameFile = this.sep === "\\" && dest.toLowerCase() === full.toLowerCase();
    if (!sameFile && (await this.exists(target.dir, target.name)) && !(await confirmReplace(dest))) {
      this.fsMsg(`${name} was not renamed`);
      return;
    }
    const r = await this.client.request("fs.rename", { path: full, to: dest });
    if (r.error !== undefined) this.fsMsg(explainToolError(`Cannot rename ${full}`, r.error), true);
    else this.list(this.cwd);
  }

  async remove(full) {
    if (!this.client) return;
    const r = await this.client.request("fs.delete", { path: full });
    if (r.error !== undefined) this.fsMsg(explainToolError(`Cannot delete ${full}`, r.error), true);
    else this.list(this.cwd);
  }

  async download(full, name) {
    if (!this.client) return;
    const row = this.transfers.add("download", name);
    const r = await this.client.download(
      full,
      (got, size) => row.progress(got, size),
      row.signal,
    );
    if (r.cancelled) return row.cancelled("cancelled"), r;
    if (r.error !== undefined) return row.done(explainToolError(`Cannot download ${full}`, r.error), false), r;
    row.done(`saved as ${r.name || name} (${formatBytes(r.bytes.length)})`, true);
    saveBytes(r.name || name, r.bytes);
    return r;
  }

  // Uploads files into the folder shown. A file that already exists there is replaced only
  // when the technician says so; the uploads then run side by side.
  async uploadAll(files) {
    if (!this.client || this.cwd === "") return this.fsMsg("Open a folder to upload into: uploads go into the folder shown.", true);
    const dir = this.cwd;
    const go = [];
    const skipped = [];
    for (const f of files) {
      const dest = joinPath(dir, f.name, this.sep);
      if ((await this.exists(dir, f.name)) && !(await confirmReplace(dest))) skipped.push(f.name);
      else go.push(f);
    }
    if (skipped.length) this.fsMsg(`Not uploaded: ${skipped.join(", ")}`);
    const client = this.client;
    if (!client) return;
    await Promise.all(
      go.map(async (f) => {
        const row = this.transfers.add("upload", f.name, f.size);
        const r = await client.upload(joinPath(dir, f.name, this.sep), f, (sent, size) => row.progress(sent, size), undefined, row.signal);
        if (r.cancelled) row.cancelled(r.confirmed ? "cancelled; nothing was left on the remote computer" : "cancelled");
        else if (r.error !== undefined) row.done(explainToolError(`Cannot upload to ${joinPath(dir, f.name, this.sep)}`, r.error), false);
        else row.done(`saved as ${r.path}`, true);
      }),
    );
    if (this.cwd === dir && go.length) this.list(dir);
  }

  // ---- shells ------------------------------------------------------------------------------

  bindShells() {
    $("#shell-open").addEventListener("click", () => this.openShell($("#shell-kind").value));
    $("#shell-pop").addEventListener("click", () => this.popShells(!$("#shell-box").classList.contains("popped")));
    // The popped-out pane moves by its head.
    const head = $("#shell-head");
    head.addEventListener("pointerdown", (e) => {
      const box = $("#shell-box");
      if (!box.classList.contains("popped") || e.target.closest("button")) return;
      e.preventDefault();
      head.setPointerCapture(e.pointerId);
      const start = { x: e.clientX, y: e.clientY, left: box.offsetLeft, top: box.offsetTop };
      const move = (ev) => {
        box.style.left = `${Math.max(0, start.left + ev.clientX - start.x)}px`;
        box.style.top = `${Math.max(0, start.top + ev.clientY - start.y)}px`;
      };
      head.addEventListener("pointermove", move);
      head.addEventListener("pointerup", () => head.removeEventListener("pointermove", move), { once: true });
    });
  }

  // Shows the terminals over the picture (on) or back in the panel.
  popShells(on) {
    const box = $("#shell-box");
    box.classList.toggle("popped", on);
    (on ? $("#stage") : $("#shell-dock")).append(box);
    $("#shell-pop").setAttribute("aria-pressed", String(on));
    $("#shell-pop").textContent = on ? "Back into the panel" : "Pop out";
    // Moving the pane takes the keyboard focus from the terminal: give it back.
    for (const sh of this.shells.values()) {
      if (!sh.term) continue;
      sh.term.refit();
      if (!sh.view.hidden) sh.term.focus();
    }
  }

  async openShell(kind) {
    if (!this.client) return;
    const sid = "s" + ++this.shellSeq;
    const view = el("div", { class: "console", dataset: { sid } });
    const label = el("button", { type: "button", class: "shell-tab", text: `${kind || "shell"} ${this.shellSeq}` });
    const tab = el("span", { class: "shell-tab-group" }, label, confirmButton("Close", () => this.closeShell(sid), "danger small"));
    label.addEventListener("click", () => this.showShell(sid));
    $("#shell-tabs").append(tab);
    $("#shell-views").append(view);
    const sh = { sid, tab, label, view, out: null, input: null, term: null, alive: true, history: [], hpos: 0, early: [], mode: "" };
    this.shells.set(sid, sh);
    this.showShell(sid);
    const client = this.client;
    const mod = await loadTerminal();
    if (mod && this.client === client) {
      const host = el("div", { class: "term" });
      view.append(host);
      sh.term = new TermView(mod, host, {
        onData: (d) => sh.alive && sh.mode === "pty" && client.shellInput(sid, d, (m) => sh.term.write(`\r\n[${m.error}]\r\n`)),
        onResize: (cols, rows) => sh.alive && sh.mode === "pty" && client.resizeShell(sid, cols, rows),
      });
    }
    const out = (text) => {
      if (sh.mode === "pty") sh.term.write(text);
      else if (sh.mode === "pipe") this.append(sh, stripAnsi(text));
      else sh.early.push(text);
    };
    const pty = sh.term ? { cols: sh.term.cols, rows: sh.term.rows } : null;
    const r = await client.startShell(sid, kind, out, (code) => this.shellEnded(sh, `exited with code ${code}`), pty);
    if (r.error !== undefined) {
      this.useConsole(sh, client);
      this.shellEnded(sh, String(r.error));
      return r;
    }
    // A terminal answers a resize; a pipe shell (or an agent without terminals) does not.
    const probe = pty ? await client.resizeShell(sid, sh.term.cols, sh.term.rows) : { error: "no terminal" };
    if (probe.error === undefined) {
      sh.mode = "pty";
      for (const t of sh.early.splice(0)) sh.term.write(t);
      sh.term.focus();
    } else {
      this.useConsole(sh, client);
    }
    return r;
  }

  // The line console of a pipe shell: a line box, a history, and the output as text.
  useConsole(sh, client) {
    if (sh.term) {
      sh.term.dispose();
      sh.term = null;
      sh.view.replaceChildren();
    }
    sh.mode = "pipe";
    sh.out = el("pre", { class: "console-out" });
    sh.input = el("input", { type: "text", class: "console-in", placeholder: "Type a command and press Enter", "aria-label": "Shell command" });
    sh.view.append(sh.out, el("div", { class: "console-line" }, sh.input));
    for (const t of sh.early.splice(0)) this.append(sh, stripAnsi(t));
    const input = sh.input;
    input.focus();
    const eol = this.os === "windows" ? "\r\n" : "\n";
    input.addEventListener("keydown", (e) => {
      if (!sh.alive) return;
      if (e.key === "Enter") {
        const line = input.value;
        input.value = "";
        if (line) sh.history.push(line);
        sh.hpos = sh.history.length;
        this.append(sh, line + "\n", "echo");
        client.shellInput(sh.sid, line + eol, (m) => this.append(sh, `[${m.error}]\n`, "err"));
      } else if (e.key === "ArrowUp" && sh.hpos > 0) {
        input.value = sh.history[--sh.hpos];
        e.preventDefault();
      } else if (e.key === "ArrowDown" && sh.hpos < sh.history.length) {
        input.value = sh.history[++sh.hpos] ?? "";
        e.preventDefault();
      }
    });
  }

  append(sh, text, cls) {
    const out = sh.out;
    if (!out) return;
    const stick = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
    if (cls) out.append(el("span", { class: cls, text }));
    else out.append(document.createTextNode(text));
    // Keep the console bounded: drop the oldest pieces.
    while (out.textContent.length > MAX_CONSOLE && out.firstChild) out.firstChild.remove();
    if (stick) out.scrollTop = out.scrollHeight;
  }

  shellEnded(sh, why) {
    if (!sh.alive) return;
    sh.alive = false;
    if (sh.input) sh.input.disabled = true;
    sh.label.classList.add("ended");
    if (sh.term) sh.term.write(`\r\n\x1b[33m[${why}]\x1b[0m\r\n`);
    else this.append(sh, `\n[${why}]\n`, "err");
    if (this.client) this.client.forgetShell(sh.sid);
  }

  async closeShell(sid) {
    const sh = this.shells.get(sid);
    if (!sh) return;
    if (sh.alive && this.client) await this.client.killShell(sid);
    this.shells.delete(sid);
    if (sh.term) sh.term.dispose();
    sh.tab.remove();
    sh.view.remove();
    const next = [...this.shells.keys()].pop();
    if (next) this.showShell(next);
  }

  showShell(sid) {
    for (const [id, sh] of this.shells) {
      const on = id === sid;
      sh.view.hidden = !on;
      sh.label.classList.toggle("active", on);
      if (on && sh.term) sh.term.refit();
    }
  }

  // The terminal of shell `sid`, for the tests: its screen text and size.
  termState(sid) {
    const sh = this.shells.get(sid);
    if (!sh) return null;
    return { mode: sh.mode, alive: sh.alive, cols: sh.term ? sh.term.cols : 0, rows: sh.term ? sh.term.rows : 0, text: sh.term ? sh.term.text() : sh.out ? sh.out.textContent : "" };
  }

  // ---- processes ---------------------------------------------------------------------------

  bindProcs() {
    $("#proc-refresh").addEventListener("click", () => this.refreshProcs());
    $("#proc-filter").addEventListener("input", () => this.renderProcs());
    $("#proc-auto").addEventListener("change", () => this.autoProcs());
    this.autoProcs();
    for (const th of document.querySelectorAll("#proc-table th[data-key]")) {
      th.addEventListener("click", () => {
        const key = th.dataset.key;
        if (this.procSort.key === key) this.procSort.desc = !this.procSort.desc;
        else this.procSort = { key, desc: key === "cpu" || key === "mem" };
        this.renderProcs();
      });
    }
  }

  // Refreshes the list every few seconds while asked to and the panel shows it.
  autoProcs() {
    clearInterval(this.procTimer);
    this.procTimer = 0;
    if (!$("#proc-auto").checked) return;
    // A row whose End or Force waits for its "Sure?" click is not redrawn under the pointer.
    this.procTimer = setInterval(() => {
      if (this.client && !$("#pane-procs").hidden && !this.procBusy && !$("#proc-body .armed")) this.refreshProcs();
    }, PROC_REFRESH_MS);
  }

  async refreshProcs() {
    if (!this.client) return;
    this.procBusy = true;
    if (!this.procs.length) $("#proc-msg").textContent = "Measuring…";
    const r = await this.client.request("proc.list");
    this.procBusy = false;
    if (r.error !== undefined) {
      $("#proc-msg").textContent = explainToolError("Cannot list the processes", r.error);
      return r;
    }
    this.procs = Array.isArray(r.procs) ? r.procs : [];
    if ($("#proc-msg").textContent === "Measuring…" || /^Cannot list/.test($("#proc-msg").textContent)) $("#proc-msg").textContent = "";
    if (!$("#proc-body .armed")) this.renderProcs();
    return r;
  }

  renderProcs() {
    const f = $("#proc-filter").value.trim().toLowerCase();
    const shown = this.procs.filter(
      (p) => !f || String(p.pid) === f || [p.name, p.user, p.cmd].some((v) => String(v ?? "").toLowerCase().includes(f)),
    );
    const rows = sortRows(shown, this.procSort.key, this.procSort.desc);
    $("#proc-count").textContent = f ? `${shown.length} of ${this.procs.length} processes` : `${this.procs.length} processes`;
    for (const th of document.querySelectorAll("#proc-table th[data-key]")) {
      th.dataset.sort = th.dataset.key === this.procSort.key ? (this.procSort.desc ? "desc" : "asc") : "";
    }
    $("#proc-body").replaceChildren(
      ...rows.map((p) => {
        const name = String(p.name ?? "");
        const cmd = String(p.cmd ?? "");
        return el(
          "tr",
          { dataset: { pid: String(p.pid) } },
          el("td", { class: "num", text: String(p.pid) }),
          el("td", { text: name, title: name }),
          el("td", { text: String(p.user ?? ""), title: String(p.user ?? "") }),
          el("td", { class: "num", text: (Number(p.cpu) || 0).toFixed(1) }),
          el("td", { class: "num", text: formatBytes(Number(p.mem) || 0) }),
          el("td", { class: "cmd", text: cmd, title: cmd }),
          el(
            "td",
            { class: "actions" },
            confirmButton("End", () => this.endProc(p, "proc.end"), "", "Ask the program to close (it may save its work first)"),
            confirmButton("Force", () => this.endProc(p, "proc.kill"), "danger", "End it at once, without letting it save"),
          ),
        );
      }),
    );
  }

  // "proc.end" asks the program to close; "proc.kill" ends it at once.
  async endProc(p, op) {
    if (!this.client) return;
    const r = await this.client.request(op, { pid: p.pid });
    const who = `${p.name} (${p.pid})`;
    if (r.error !== undefined) {
      $("#proc-msg").textContent = explainToolError(`Cannot end ${who}`, r.error);
      return r;
    }
    $("#proc-msg").textContent = op === "proc.end" ? `${who} was asked to close` : `${who} ended`;
    if (op === "proc.kill") {
      this.procs = this.procs.filter((x) => x !== p);
      this.renderProcs();
      $("#proc-msg").textContent = `${who} ended`;
    }
    return r;
  }

  // ---- services ----------------------------------------------------------------------------

  bindServices() {
    $("#svc-refresh").addEventListener("click", () => this.refreshServices());
    $("#svc-filter").addEventListener("input", () => this.renderServices());
  }

  async refreshServices() {
    if (!this.client) return;
    $("#svc-msg").textContent = "Loading…";
    const r = await this.client.request("svc.list");
    if (r.error !== undefined) {
      $("#svc-msg").textContent = explainToolError(
        "Cannot list the services",
        /no such file/i.test(String(r.error)) ? `${r.error}: this computer has no service manager the agent can read` : r.error,
      );
      return r;
    }
    this.services = Array.isArray(r.services) ? r.services : [];
    $("#svc-msg").textContent = `${this.services.length} services`;
    this.renderServices();
    return r;
  }

  renderServices() {
    const f = $("#svc-filter").value.trim().toLowerCase();
    const rows = sortRows(
      this.services.filter(
        (s) => !f || `${s.name} ${s.display}`.toLowerCase().includes(f),
      ),
      "display",
      false,
    );
    $("#svc-body").replaceChildren(
      ...rows.map((s) => {
        const start = el(
          "select",
          { title: "Start type" },
          ...["auto", "manual", "disabled"].map((v) => el("option", { value: v, text: v })),
        );
        if (s.start) start.value = s.start;
        else start.prepend(el("option", { value: "", text: "?", selected: true }));
        start.addEventListener("change", () => this.control(s, start.value));
        return el(
          "tr",
          { dataset: { state: String(s.state ?? "") } },
          el("td", {}, el("div", { class: "svc-display", text: String(s.display || s.name) }),
            el("div", { class: "svc-name", text: String(s.name ?? "") })),
          el("td", { class: "state", text: String(s.state || "?") }),
          el("td", {}, start),
          el(
            "td",
            { class: "actions" },
            el("button", { type: "button", text: "Start", onclick: () => this.control(s, "start") }),
            confirmButton("Stop", () => this.control(s, "stop"), "danger"),
            confirmButton("Restart", () => this.control(s, "restart")),
          ),
        );
      }),
    );
  }

  async control(s, action) {
    if (!this.client) return;
    $("#svc-msg").textContent = `${s.name}: ${action}…`;
    const r = await this.client.request("svc.ctl", { name: s.name, action });
    $("#svc-msg").textContent = r.error !== undefined ? `${s.name}: ${r.error}` : `${s.name}: ${action} done`;
    this.refreshServices().then(() => {
      if (r.error !== undefined) $("#svc-msg").textContent = `${s.name}: ${r.error}`;
    });
    return r;
  }
}
