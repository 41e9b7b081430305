// Wiring of the viewer: the connection form, the session's life (server → consent → ICE list →
// offer/answer → data channels), and the state that end-to-end tests read through window.orvane.
import { $ } from "./dom.js";
import { Clipboard } from "./clipboard.js";
import { FilePusher } from "./filepush.js";
import { FilesPanel } from "./files.js";
import { COMBOS, Input } from "./input.js";
import { connectionFigures, formatBitrate, statsSample } from "./metrics.js";
import { Peer } from "./peer.js";
import { bytesToBase64, clampInt, encodeMessage, encoderLabel } from "./protocol.js";
import { Screen } from "./screen.js";
import { Signaling } from "./signaling.js";
import { ToolsClient } from "./toolsclient.js";
import { ToolsPanel } from "./tools.js";
import { Transfers } from "./transfers.js";

const S = {
  sig: null,
  peer: null,
  session: "",
  info: null,
  encoder: null,
  state: "",
  active: false,
  tools: null,
  pusher: null,
  statsTimer: 0,
  stats: null, // the last statistics sample
  tileFrames: 0, // tile frames painted at that sample
  connection: null, // the figures the connection panel shows
  endReason: "",
  endedByUs: false,
  saved: [], // files handed to the browser as downloads: {name, size}
  keyboardLocked: false,
};

// Why a session ended, as the page says it.
const ENDED = {
  person: "Session ended by the person",
  technician: "Session ended by the technician",
  lost: "Session ended: the connection was lost",
};

// ---- page parts ------------------------------------------------------------------------------

const screen = new Screen({
  area: $("#screen"),
  video: $("#video"),
  canvas: $("#canvas"),
  onGeometry: (g) => {
    setMonitors(g.monitors, g.monitor);
    if (!S.encoder) $("#enc-size").textContent = `${g.width} × ${g.height}`;
  },
});
const transfers = new Transfers($("#transfers"), $("#transfers-clear"));
window.addEventListener("orvane-saved", (e) => S.saved.push(e.detail));

function sendInput(obj) {
  const dc = S.peer && S.peer.channels.input;
  if (!dc || dc.readyState !== "open") return false;
  const text = encodeMessage(obj);
  if (text === null) return false;
  try {
    dc.send(text);
    return true;
  } catch (e) {
    console.warn("input send", e && e.message);
    return false;
  }
}

const input = new Input({ area: $("#screen"), screen, send: sendInput });
const clipboard = new Clipboard({
  toggle: $("#clip-toggle"),
  text: $("#clip-text"),
  sendButton: $("#clip-send"),
  pasteButton: $("#clip-paste"),
  note: $("#clip-msg"),
  send: sendInput,
});
const toolsPanel = new ToolsPanel(transfers);
// Deletes a remote file through the tools channel, when there is one that works.
async function removeRemote(path) {
  if (!S.tools) return false;
  const r = await S.tools.request("fs.delete", { path });
  return r.ok === true;
}
const filesPanel = new FilesPanel({ transfers, removeRemote });

function phase(text, bad = false) {
  const p = $("#phase");
  p.textContent = text;
  p.classList.toggle("bad", bad);
}

function setState(st) {
  S.state = st;
  $("#state").textContent = st;
  document.body.dataset.state = st;
}

function setInputEnabled(on) {
  for (const e of document.querySelectorAll("[data-needs-input]")) e.disabled = !on;
}

function setMonitors(count, current) {
  const sel = $("#monitor");
  const n = Math.max(1, Number(count) || 1);
  if (sel.options.length !== n) {
    sel.replaceChildren();
    for (let i = 0; i < n; i++) sel.append(new Option(`Monitor ${i + 1}`, String(i)));
  }
  if (current !== undefined && current < n) sel.value = String(current);
}

function showInfo(m) {
  $("#info-host").textContent = String(m.host || "–");
  $("#info-os").textContent = String(m.os || "–");
  $("#info-mode").textContent = [m.mode, m.level].filter(Boolean).join(" · ") || "–";
  $("#info-monitors").textContent = String(m.monitors ?? "–");
  $("#info-codec").textContent = m.codec === "h264" ? "H.264 video" : m.codec === "jpeg" ? "JPEG tiles" : String(m.codec || "–");
  setMonitors(m.monitors);
  screen.setCodec(m.codec);
}

function showEncoder(m) {
  $("#enc-name").textContent = encoderLabel(m.name, m.hw);
  $("#enc-capture").textContent = String(m.capture || "–");
  $("#enc-size").textContent = `${m.w} × ${m.h} @ ${m.fps} fps`;
  if (Number.isInteger(m.fps)) $("#fps").value = String(m.fps);
}

// ---- the channels ----------------------------------------------------------------------------

function onInputMessage(e) {
  if (typeof e.data !== "string") return;
  let m;
  try {
    m = JSON.parse(e.data);
  } catch {
    return;
  }
  if (!m || typeof m !== "object") return;
  if (m.t === "info") {
    S.info = m;
    showInfo(m);
  } else if (m.t === "enc") {
    S.encoder = m;
    showEncoder(m);
  } else if (m.t === "clip" && typeof m.error === "string") {
    clipboard.say(m.error);
  } else if (m.t === "clip") {
    clipboard.receive(m.text);
  }
}

function wireChannel(label, dc) {
  if (label === "input") {
    dc.onopen = () => {
      setInputEnabled(true);
      phase("Connected");
      $("#screen").focus({ preventScroll: true });
    };
    dc.onmessage = onInputMessage;
    dc.onclose = () => {
      setInputEnabled(false);
      // The agent closes its channels when the person ends the session.
      if (S.active && S.peer && S.peer.channels.input === dc && !S.endedByUs) {
        sessionEnded(S.state === "failed" || S.state === "disconnected" ? "lost" : "person");
      }
    };
  } else if (label === "screen") {
    dc.onmessage = (e) => {
      if (e.data instanceof ArrayBuffer) screen.handle(e.data);
    };
  } else if (label === "tools") {
    const client = new ToolsClient(dc);
    S.tools = client;
    dc.onopen = () => toolsPanel.attach(client);
    dc.onmessage = (e) => typeof e.data === "string" && client.receive(e.data);
    dc.onclose = () => {
      client.close();
      if (S.tools === client) toolsPanel.detach();
    };
  } else if (label === "file") {
    const pusher = new FilePusher(dc);
    S.pusher = pusher;
    pusher.onRefusal = (text) => filesPanel.refused(text);
    dc.onopen = () => !pusher.refusal && filesPanel.attach(pusher);
    dc.onmessage = (e) => typeof e.data === "string" && pusher.receive(e.data);
    dc.onclose = () => {
      pusher.close();
      if (S.pusher === pusher) filesPanel.detach();
    };
  }
}

// ---- the session -----------------------------------------------------------------------------

function formValues() {
  return {
    code: $("#code").value.replace(/\s+/g, ""),
    from: $("#name").value.trim(),
    email: $("#email").value.trim(),
    org: $("#org").value.trim(),
    purpose: $("#purpose").value === "tools" ? "tools" : "support",
    relay_only: $("#relay").checked,
    tiles: $("#tiles").checked,
    block_tools: $("#block-tools").checked,
    block_files: $("#block-files").checked,
  };
}

function setFormBusy(busy) {
  for (const e of document.querySelectorAll("#connect-form input, #connect-form select, #connect")) {
    e.disabled = busy;
  }
  $("#end").disabled = !busy;
}

async function connect() {
  if (S.active) return;
  const f = formValues();
  if (!f.code) {
    phase("Enter the session code", true);
    $("#code").focus();
    return;
  }
  S.active = true;
  S.endedByUs = false;
  S.endReason = "";
  $("#ended").hidden = true;
  setFormBusy(true);
  phase("Connecting to the server…");
  const sig = new Signaling();
  S.sig = sig;
  sig
    .on("error", (m) => {
      phase(String(m.error || "The server refused the request"), true);
      teardown();
    })
    .on("accepted", (m) => {
      S.session = String(m.session || "");
      phase("Accepted · setting up the connection…");
    })
    .on("rejected", () => {
      phase("The person declined the connection", true);
      teardown();
    })
    .on("ice", (m) => startPeer(m.ice, f))
    .on("signal", (m) => {
      if (!S.peer) return;
      S.peer.apply(m.data).catch((e) => console.warn("signal", e && e.message));
    })
    .on("ended", () => {
      const peer = S.peer;
      if (!peer) {
        phase("The session has ended");
        teardown();
        return;
      }
      // The person's end closes the agent's channels first; an agent that vanished (or whose
      // connection failed) leaves them open, so the server's word comes alone.
      const dc = peer.channels.input;
      if (S.state === "failed") return sessionEnded("lost");
      if (!dc || dc.readyState !== "open") return sessionEnded("person");
      setTimeout(() => S.peer === peer && sessionEnded(dc.readyState === "open" ? "lost" : "person"), 300);
    });
  sig.onclose = () => {
    if (S.sig !== sig) return;
    if (S.peer) return sessionEnded("lost");
    phase("Connection to the server was lost", true);
    teardown();
  };
  try {
    await sig.open();
  } catch (e) {
    if (S.sig === sig) {
      phase(e.message, true);
      teardown();
    }
    return;
  }
  if (S.sig !== sig) return;
  sig.send({
    type: "connect",
    code: f.code,
    from: f.from,
    email: f.email,
    org: f.org,
    purpose: f.purpose,
    relay_only: f.relay_only,
    policy: { block_tools: f.block_tools, block_files: f.block_files },
  });
  phase("Waiting for the person to allow the connection…");
}

async function startPeer(ice, f) {
  if (S.peer || !S.sig) return; // only the first ICE list counts
  const sig = S.sig;
  let peer;
  try {
    peer = new Peer({
      iceServers: ice,
      relayOnly: f.relay_only,
      tiles: f.tiles,
      onSignal: (data) => sig.send({ type: "signal", data }),
      onState: (st) => {
        if (S.peer !== peer) return;
        setState(st);
        if (st === "connected") phase("Connected");
        else if (st === "disconnected") phase("Connection interrupted · trying to recover…", true);
        else if (st === "failed") sessionEnded("lost");
      },
      onTrack: (stream) => screen.showStream(stream),
      onChannel: wireChannel,
    });
  } catch (e) {
    phase(`Cannot create the connection: ${e.message}`, true);
    endSession();
    return;
  }
  S.peer = peer;
  setState(peer.pc.connectionState);
  screen.begin();
  phase("Connecting to the computer…");
  try {
    await peer.offer();
  } catch (e) {
    phase(`Cannot create the offer: ${e.message}`, true);
    endSession();
    return;
  }
  S.statsTimer = setInterval(updateStats, 1000);
}

async function updateStats() {
  const peer = S.peer;
  if (!peer) return;
  let report;
  try {
    report = await peer.pc.getStats();
  } catch {
    return;
  }
  if (S.peer !== peer) return;
  const cur = statsSample(report, performance.now());
  const frames = screen.framesDrawn;
  const fig = connectionFigures(S.stats, cur, screen.mode === "tiles" ? [S.tileFrames, frames] : null);
  S.stats = cur;
  S.tileFrames = frames;
  S.connection = fig;
  showConnection(fig);
  if (screen.mode === "tiles") {
    $("#video-stats").textContent = `${screen.tilesDrawn} tiles drawn`;
  } else if (cur.video) {
    const v = await peer.videoStats();
    $("#video-stats").textContent = v.framesDecoded
      ? `${v.frameWidth} × ${v.frameHeight}, ${v.framesDecoded} frames`
      : "–";
  }
}

function showConnection(fig) {
  const n = (v, unit, digits = 0) => (Number.isFinite(v) ? `${v.toFixed(digits)} ${unit}` : "–");
  $("#conn-route").textContent = fig ? (fig.route === "relayed" ? "Relayed (TURN)" : fig.route === "direct" ? "Direct" : "–") : "–";
  $("#conn-rtt").textContent = fig ? n(fig.rtt, "ms") : "–";
  $("#conn-fps").textContent = fig ? n(fig.fps, "fps") : "–";
  $("#conn-rate").textContent = fig && Number.isFinite(fig.bitrate) ? formatBitrate(fig.bitrate) : "–";
  $("#conn-lost").textContent = fig && fig.route ? String(fig.lost) : "–";
}

// The session is over for `why` ("person", "technician", "lost"): say so and clean up.
function sessionEnded(why) {
  if (!S.active) return;
  S.endReason = why;
  const text = ENDED[why];
  phase(text, why === "lost");
  const box = $("#ended");
  box.textContent = text;
  box.hidden = false;
  teardown();
}

// The technician ends the session: tell the agent on the input channel and the server.
function endSession() {
  if (!S.active) return;
  S.endedByUs = true;
  sendInput({ t: "end" });
  if (S.sig) S.sig.send({ type: "end" });
  // Give the "end" message a moment to leave before the connection goes.
  const dc = S.peer && S.peer.channels.input;
  const started = Date.now();
  const finish = () => {
    if (dc && dc.readyState === "open" && dc.bufferedAmount > 0 && Date.now() - started < 1000) {
      setTimeout(finish, 50);
    } else {
      sessionEnded("technician");
    }
  };
  finish();
}

function teardown() {
  clearInterval(S.statsTimer);
  S.stats = null;
  S.tileFrames = 0;
  const { peer, sig, tools, pusher } = S;
  S.peer = null;
  S.sig = null;
  S.tools = null;
  S.pusher = null;
  S.active = false;
  S.session = "";
  if (tools) tools.close();
  if (pusher) pusher.close();
  toolsPanel.detach();
  filesPanel.detach();
  setInputEnabled(false);
  if (peer) peer.close();
  if (sig) sig.close();
  screen.reset();
  showConnection(null);
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  setState(peer ? "closed" : S.state);
  setFormBusy(false);
}

// ---- controls --------------------------------------------------------------------------------

$("#connect-form").addEventListener("submit", (e) => {
  e.preventDefault();
  connect();
});
$("#end").addEventListener("click", endSession);
$("#refresh").addEventListener("click", () => input.refresh());
$("#cad").addEventListener("click", () => input.ctrlAltDel());
$("#combo-send").addEventListener("click", () => {
  const keys = COMBOS[$("#combo").value];
  if (keys) input.combo(keys);
});
$("#type-send").addEventListener("click", () => {
  const t = $("#type-text").value;
  if (t && input.typeText(t)) $("#type-text").value = "";
});
$("#monitor").addEventListener("change", (e) => input.monitor(Number(e.target.value)));
const sendQuality = () => input.quality($("#quality").value, $("#fps").value);
$("#quality").addEventListener("input", () => ($("#quality-out").value = $("#quality").value));
$("#quality").addEventListener("change", sendQuality);
$("#fps").addEventListener("change", () => {
  $("#fps").value = String(clampInt($("#fps").value, 2, 60, 20));
  sendQuality();
});

function showTab(b) {
  for (const x of document.querySelectorAll("#tools .tabs button")) {
    x.classList.toggle("active", x === b);
    x.setAttribute("aria-selected", String(x === b));
    x.tabIndex = x === b ? 0 : -1;
  }
  for (const p of document.querySelectorAll("#tools .tab")) p.hidden = p.dataset.pane !== b.dataset.tab;
  if (b.dataset.tab === "procs" && S.tools && !toolsPanel.procs.length) toolsPanel.refreshProcs();
  if (b.dataset.tab === "services" && S.tools && !toolsPanel.services.length) toolsPanel.refreshServices();
}
const tabButtons = [...document.querySelectorAll("#tools .tabs button")];
for (const b of tabButtons) {
  b.tabIndex = b.classList.contains("active") ? 0 : -1;
  b.addEventListener("click", () => showTab(b));
  // Arrow keys move between the tabs, as in every tab list.
  b.addEventListener("keydown", (e) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    e.preventDefault();
    const next = tabButtons[(tabButtons.indexOf(b) + step + tabButtons.length) % tabButtons.length];
    showTab(next);
    next.focus();
  });
}

// ---- picture size and full screen ------------------------------------------------------------

function setScale(scale) {
  screen.setScale(scale);
  $("#scale-fit").setAttribute("aria-pressed", String(scale !== "1:1"));
  $("#scale-1").setAttribute("aria-pressed", String(scale === "1:1"));
}
$("#scale-fit").addEventListener("click", () => setScale("fit"));
$("#scale-1").addEventListener("click", () => setScale("1:1"));

async function toggleFullScreen() {
  if (document.fullscreenElement) {
    await document.exitFullscreen().catch(() => {});
    return;
  }
  try {
    await $("#view").requestFullscreen({ navigationUI: "hide" });
  } catch (e) {
    $("#kbd-lock").textContent = `Full screen is not available: ${e.message}`;
    return;
  }
  // With the keyboard locked, system keys (Alt+Tab, the Windows key, Escape) reach the page and
  // so the remote computer; holding Escape still leaves full screen.
  S.keyboardLocked = false;
  if (navigator.keyboard && typeof navigator.keyboard.lock === "function") {
    try {
      await navigator.keyboard.lock();
      S.keyboardLocked = true;
    } catch {
      // refused: the keys stay with the browser
    }
  }
  $("#kbd-lock").textContent = S.keyboardLocked
    ? "Alt+Tab, the Windows key and Escape go to the remote computer; hold Escape to leave full screen"
    : "This browser keeps Alt+Tab, the Windows key and Escape; use Send keys for them";
  $("#screen").focus({ preventScroll: true });
}
$("#fullscreen").addEventListener("click", toggleFullScreen);
document.addEventListener("fullscreenchange", () => {
  const on = !!document.fullscreenElement;
  $("#fullscreen").setAttribute("aria-pressed", String(on));
  $("#fullscreen").textContent = on ? "Leave full screen" : "Full screen";
  if (!on) {
    if (S.keyboardLocked && navigator.keyboard) navigator.keyboard.unlock();
    S.keyboardLocked = false;
    $("#kbd-lock").textContent = "";
  }
  screen.layout();
});

window.addEventListener("pagehide", () => {
  if (S.active) {
    sendInput({ t: "end" });
    if (S.sig) S.sig.send({ type: "end" });
  }
});

// A session code in the address (#code=123456) fills the form.
const hashCode = new URLSearchParams(location.hash.slice(1)).get("code");
if (hashCode) $("#code").value = hashCode;

setInputEnabled(false);
setState("");

// ---- what end-to-end tests read and drive --------------------------------------------------

window.orvane = {
  get pc() {
    return S.peer ? S.peer.pc : null;
  },
  get channels() {
    const c = S.peer ? S.peer.channels : {};
    return { input: c.input || null, screen: c.screen || null, tools: c.tools || null, file: c.file || null };
  },
  get info() {
    return S.info;
  },
  get state() {
    return S.state;
  },
  get encoder() {
    return S.encoder;
  },
  get session() {
    return S.session;
  },
  // The last clipboard text received from the agent, exactly as it came.
  get clip() {
    return clipboard.lastReceived;
  },
  get tilesDrawn() {
    return screen.tilesDrawn;
  },
  get geometry() {
    return screen.geometry;
  },
  // "video", "tiles", "wait" (nothing known yet) or "none".
  get mode() {
    return screen.mode;
  },
  get scale() {
    return screen.scale;
  },
  // The connection panel's figures: {route, rtt, fps, bitrate, lost}.
  get connection() {
    return S.connection;
  },
  get endReason() {
    return S.endReason;
  },
  get keyboardLocked() {
    return S.keyboardLocked;
  },
  get saved() {
    return S.saved.slice();
  },
  stats() {
    return S.peer ? S.peer.videoStats() : Promise.resolve({ framesDecoded: 0, frameWidth: 0, frameHeight: 0 });
  },
  // One tools request; "fs.get" resolves with the whole file ({ok, done, name, size, data} with
  // data in base64) instead of the bare final reply.
  async tool(op, args = {}) {
    const c = S.tools;
    if (!c) return { error: "not connected" };
    if (op === "fs.get") {
      const r = await c.download(String(args.path ?? ""));
      if (r.error !== undefined) return r;
      return { ok: true, done: true, name: r.name, size: r.bytes.length, data: bytesToBase64(r.bytes) };
    }
    return c.request(op, args);
  },
  // Pushes a file to the person's Downloads folder; data is a string or bytes.
  push(name, data) {
    if (!S.pusher) return Promise.resolve({ error: "not connected" });
    return S.pusher.push(new File([data], name));
  },
  send: sendInput,
  connect(opts = {}) {
    if (opts.code !== undefined) $("#code").value = String(opts.code);
    if (opts.name !== undefined) $("#name").value = String(opts.name);
    if (opts.tiles !== undefined) $("#tiles").checked = !!opts.tiles;
    if (opts.relay !== undefined) $("#relay").checked = !!opts.relay;
    return connect();
  },
  end: endSession,
};
