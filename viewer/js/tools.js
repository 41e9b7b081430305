// The remote tools panels: file browser with downloads and uploads, shell consoles, the process
// table and the services table, all over the "tools" channel (see toolsclient.js).
import { ask, confirmReplace } from "./dialog.js";
import { $, confirmButton, el, saveBytes } from "./dom.js";
import { formatBytes, joinPath, parentPath, sortRows, stripAnsi } from "./protocol.js";

const MAX_CONSOLE = 400000; // characters of output kept per shell console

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
    places.replaceChildren(el("option", { value: "", text: "Drives" }));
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

  detach() {
    this.client = null;
    this.setEnabled(false);
    for (const sh of this.shells.values()) this.shellEnded(sh, "connection closed");
  }

  // ---- files -------------------------------------------------------------------------------

  bindFiles() {
    $("#fs-go").addEventListener("click", () => this.list($("#fs-path").value.trim()));
    $("#fs-path").addEventListener("keydown", (e) => {
      if (e.key === "Enter") this.list($("#fs-path").value.trim());
    });
    $("#fs-up").addEventListener("click", () => this.list(parentPath(this.cwd, this.sep)));
    $("#fs-refresh").addEventListener("click", () => this.list(this.cwd));
    $("#fs-places").addEventListener("change", (e) => this.list(e.target.value));
    $("#fs-mkdir").addEventListener("click", () => this.mkdir());
    $("#upload").addEventListener("click", () => $("#upload-input").click());
    $("#upload-input").addEventListener("change", (e) => {
      const files = [...e.target.files];
      e.target.value = "";
      this.uploadAll(files);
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
      this.fsMsg(String(r.error), true);
      return r;
    }
    this.cwd = where;
    $("#fs-path").value = where;
    this.renderEntries(Array.isArray(r.entries) ? r.entries : []);
    this.fsMsg(where === "" ? "Drives" : `${(r.entries || []).length} items`);
    return r;
  }

  renderEntries(entries) {
    const body = $("#fs-body");
    const rows = entries.map((e) => {
      const name = String(e.name ?? "");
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
      return el(
        "tr",
        { class: e.dir ? "dir" : "file" },
        el("td", { class: "name" }, el("a", { href: "#", onclick: (ev) => (ev.preventDefault(), open()) },
          name)),
        el("td", { class: "num", text: e.dir ? "" : formatBytes(Number(e.size) || 0) }),
        el("td", { class: "when", text: fmtTime(Number(e.mtime) || 0) }),
        actions,
      );
    });
    body.replaceChildren(...rows);
  }

  async mkdir() {
    if (!this.client || this.cwd === "") return this.fsMsg("Open a folder first", true);
    const name = $("#fs-newname").value.trim();
    if (!name) return this.fsMsg("Type the new folder's name first", true);
    $("#fs-newname").value = "";
    const r = await this.client.request("fs.mkdir", { path: joinPath(this.cwd, name, this.sep) });
    if (r.error !== undefined) this.fsMsg(String(r.error), true);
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
    if (r.error !== undefined) this.fsMsg(String(r.error), true);
    else this.list(this.cwd);
  }

  async remove(full) {
    if (!this.client) return;
    const r = await this.client.request("fs.delete", { path: full });
    if (r.error !== undefined) this.fsMsg(String(r.error), true);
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
    if (r.error !== undefined) return row.done(r.error, false), r;
    row.done(`saved as ${r.name || name} (${formatBytes(r.bytes.length)})`, true);
    saveBytes(r.name || name, r.bytes);
    return r;
  }

  // Uploads files into the folder shown. A file that already exists there is replaced only
  // when the technician says so; the uploads then run side by side.
  async uploadAll(files) {
    if (!this.client || this.cwd === "") return this.fsMsg("Open a folder to upload into", true);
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
        else if (r.error !== undefined) row.done(String(r.error), false);
        else row.done(`saved as ${r.path}`, true);
      }),
    );
    if (this.cwd === dir && go.length) this.list(dir);
  }

  // ---- shells ------------------------------------------------------------------------------

  bindShells() {
    $("#shell-open").addEventListener("click", () => this.openShell($("#shell-kind").value));
  }

  async openShell(kind) {
    if (!this.client) return;
    const sid = "s" + ++this.shellSeq;
    const out = el("pre", { class: "console-out" });
    const input = el("input", { type: "text", class: "console-in", placeholder: "Type a command and press Enter", disabled: true });
    const kill = confirmButton("Close", () => this.closeShell(sid), "danger");
    const view = el("div", { class: "console", dataset: { sid } }, out, el("div", { class: "console-line" }, input, kill));
    const tab = el("button", { type: "button", class: "shell-tab", text: `${kind || "shell"} ${this.shellSeq}` });
    tab.addEventListener("click", () => this.showShell(sid));
    $("#shell-tabs").append(tab);
    $("#shell-views").append(view);
    const sh = { sid, tab, view, out, input, alive: true, history: [], hpos: 0 };
    this.shells.set(sid, sh);
    this.showShell(sid);
    const client = this.client;
    const r = await client.startShell(
      sid,
      kind,
      (text) => this.append(sh, stripAnsi(text)),
      (code) => this.shellEnded(sh, `exited with code ${code}`),
    );
    if (r.error !== undefined) {
      this.shellEnded(sh, String(r.error));
      return r;
    }
    input.disabled = false;
    input.focus();
    const eol = this.os === "windows" ? "\r\n" : "\n";
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        const line = input.value;
        input.value = "";
        if (line) sh.history.push(line);
        sh.hpos = sh.history.length;
        this.append(sh, line + "\n", "echo");
        client.shellInput(sid, line + eol, (m) => this.append(sh, `[${m.error}]\n`, "err"));
      } else if (e.key === "ArrowUp" && sh.hpos > 0) {
        input.value = sh.history[--sh.hpos];
        e.preventDefault();
      } else if (e.key === "ArrowDown" && sh.hpos < sh.history.length) {
        input.value = sh.history[++sh.hpos] ?? "";
        e.preventDefault();
      }
    });
    return r;
  }

  append(sh, text, cls) {
    const out = sh.out;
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
    sh.input.disabled = true;
    sh.tab.classList.add("ended");
    this.append(sh, `\n[${why}]\n`, "err");
    if (this.client) this.client.forgetShell(sh.sid);
  }

  async closeShell(sid) {
    const sh = this.shells.get(sid);
    if (!sh) return;
    if (sh.alive && this.client) await this.client.killShell(sid);
    this.shells.delete(sid);
    sh.tab.remove();
    sh.view.remove();
    const next = [...this.shells.keys()].pop();
    if (next) this.showShell(next);
  }

  showShell(sid) {
    for (const [id, sh] of this.shells) {
      const on = id === sid;
      sh.view.hidden = !on;
      sh.tab.classList.toggle("active", on);
    }
  }

  // ---- processes ---------------------------------------------------------------------------

  bindProcs() {
    $("#proc-refresh").addEventListener("click", () => this.refreshProcs());
    $("#proc-filter").addEventListener("input", () => this.renderProcs());
    for (const th of document.querySelectorAll("#proc-table th[data-key]")) {
      th.addEventListener("click", () => {
        const key = th.dataset.key;
        if (this.procSort.key === key) this.procSort.desc = !this.procSort.desc;
        else this.procSort = { key, desc: key === "cpu" || key === "mem" };
        this.renderProcs();
      });
    }
  }

  async refreshProcs() {
    if (!this.client) return;
    $("#proc-msg").textContent = "Measuring…";
    const r = await this.client.request("proc.list");
    if (r.error !== undefined) {
      $("#proc-msg").textContent = String(r.error);
      return r;
    }
    this.procs = Array.isArray(r.procs) ? r.procs : [];
    $("#proc-msg").textContent = `${this.procs.length} processes`;
    this.renderProcs();
    return r;
  }

  renderProcs() {
    const f = $("#proc-filter").value.trim().toLowerCase();
    const rows = sortRows(
      this.procs.filter((p) => !f || String(p.name ?? "").toLowerCase().includes(f) || String(p.pid) === f),
      this.procSort.key,
      this.procSort.desc,
    );
    for (const th of document.querySelectorAll("#proc-table th[data-key]")) {
      th.dataset.sort = th.dataset.key === this.procSort.key ? (this.procSort.desc ? "desc" : "asc") : "";
    }
    $("#proc-body").replaceChildren(
      ...rows.map((p) =>
        el(
          "tr",
          {},
          el("td", { class: "num", text: String(p.pid) }),
          el("td", { text: String(p.name ?? "") }),
          el("td", { class: "num", text: (Number(p.cpu) || 0).toFixed(1) }),
          el("td", { class: "num", text: formatBytes(Number(p.mem) || 0) }),
          el("td", { class: "actions" }, confirmButton("Kill", () => this.killProc(p), "danger")),
        ),
      ),
    );
  }

  async killProc(p) {
    if (!this.client) return;
    const r = await this.client.request("proc.kill", { pid: p.pid });
    $("#proc-msg").textContent =
      r.error !== undefined ? `${p.name} (${p.pid}): ${r.error}` : `${p.name} (${p.pid}) ended`;
    if (r.error === undefined) {
      this.procs = this.procs.filter((x) => x !== p);
      this.renderProcs();
    }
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
      $("#svc-msg").textContent = String(r.error);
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
