// Wiring of the viewer: the connection form, the session's life (server → consent → ICE list →
// offer/answer → data channels), and the state that end-to-end tests read through window.orvane.
import { $ } from "./dom.js";
import { Clipboard } from "./clipboard.js";
import { FilePusher } from "./filepush.js";
import { FilesPanel } from "./files.js";
import { COMBOS, Input } from "./input.js";
import { ask } from "./dialog.js";
import { checkCode, explainServerError, insecureNote, sessionSummary, statusLine } from "./messages.js";
import { connectionFigures, formatBitrate, formatDuration, statsSample } from "./metrics.js";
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
  started: 0, // when the session's channels opened (performance.now())
  waitTimer: 0,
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
  cursor: $("#cursor"),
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

// The key that gives the keyboard back to the page while the picture has it.
const RELEASE_KEY = "Ctrl+Alt+Home";
const input = new Input({
  area: $("#screen"),
  screen,
  send: sendInput,
  onRelease: () => {
    $("#cad").focus();
    note("Keyboard given back to the page; click the picture to control it again");
  },
});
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

// A short confirmation on the toolbar ("Ctrl+Alt+Del sent"), gone after a few seconds.
let noteTimer = 0;
function note(text) {
  const n = $("#tb-note");
  n.textContent = text;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(() => (n.textContent = ""), 3000);
}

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

// Off (no session), wait (asking and setting up) or on (the channels are open): the page's
// layout follows it.
function setSession(st) {
  document.body.dataset.session = st;
}

function showInfo(m) {
  if (!m) {
    for (const id of ["#info-host", "#info-os", "#info-mode", "#info-monitors", "#info-codec"]) $(id).textContent = "–";
    setMonitors(1, 0);
    return;
  }
  $("#info-host").textContent = String(m.host || "–");
  $("#info-os").textContent = String(m.os || "–");
  $("#info-mode").textContent = [m.mode, m.level].filter(Boolean).join(" · ") || "–";
  $("#info-monitors").textContent = String(m.monitors ?? "–");
  $("#info-codec").textContent = m.codec === "h264" ? "H.264 video" : m.codec === "jpeg" ? "JPEG tiles" : String(m.codec || "–");
  setMonitors(m.monitors);
  screen.setCodec(m.codec);
  if (m.codec === "jpeg" && !S.encoder) {
    // The tile stream has no video encoder: say what it uses instead.
    $("#enc-name").textContent = "JPEG tiles (no video encoder)";
    $("#enc-capture").textContent = "Screen capture; only the changed tiles are sent";
  }
}

function showEncoder(m) {
  if (!m) {
    for (const id of ["#enc-name", "#enc-capture", "#enc-size", "#video-stats"]) $(id).textContent = "–";
    return;
  }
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
    if (typeof m.text === "string" && clipboard.enabled && m.text !== clipboard.lastReceived) {
      note(`Clipboard received from the remote computer (${[...m.text].length} characters)`);
    }
    clipboard.receive(m.text);
  }
}

function wireChannel(label, dc) {
  if (label === "input") {
    dc.onopen = () => {
      setInputEnabled(true);
      setSession("on");
      S.started = performance.now();
      transfers.resetMoved();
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
  const checked = checkCode(f.code);
  if (checked.error) {
    phase(checked.error, true);
    $("#code").focus();
    return;
  }
  f.code = checked.code;
  S.active = true;
  S.endedByUs = false;
  S.endReason = "";
  $("#ended").hidden = true;
  setSession("wait");
  showInfo(null);
  showEncoder(null);
  setFormBusy(true);
  phase("Connecting to the server…");
  const sig = new Signaling();
  S.sig = sig;
  sig
    .on("error", (m) => {
      phase(explainServerError(m.error), true);
      teardown();
    })
    .on("accepted", (m) => {
      S.session = String(m.session || "");
      showWaiting(false);
      phase("Accepted · setting up the connection…");
    })
    .on("rejected", () => {
      phase("The person declined the connection. Ask them to choose Allow when the question appears, then connect again.", true);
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
    phase("The connection to the server was lost. Check your network, then connect again.", true);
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
  showWaiting(true);
}

// The question is on the person's screen: say so, count the time, offer to take it back.
function showWaiting(on) {
  clearInterval(S.waitTimer);
  S.waitTimer = 0;
  $("#waiting").hidden = !on;
  if (!on) return;
  const since = performance.now();
  const tick = () => ($("#waiting-time").textContent = formatDuration((performance.now() - since) / 1000) || "0 s");
  tick();
  S.waitTimer = setInterval(tick, 1000);
  $("#cancel-request").focus({ preventScroll: true });
}

// The technician takes the request back before the person answered.
function cancelRequest() {
  if (!S.active) return;
  S.endedByUs = true;
  if (S.sig) S.sig.send({ type: "end" });
  phase("Request cancelled");
  teardown();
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
  showStatus();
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

function showStatus() {
  const st = statusLine(S.connection, S.state === "connected");
  const el = $("#status");
  $("#status-text").textContent = st.text;
  el.dataset.level = st.level;
  el.title = st.title;
}

// The session is over for `why` ("person", "technician", "lost"): say so and clean up.
function sessionEnded(why) {
  if (!S.active) return;
  S.endReason = why;
  const text = ENDED[why];
  phase(text, why === "lost");
  $("#ended-reason").textContent = text;
  $("#ended-summary").textContent = S.started ? `The session ${sessionSummary(performance.now() - S.started, transfers.moved)}.` : "";
  $("#ended").hidden = false;
  teardown();
}

// The End session button: asks first while transfers are still running.
async function endClicked() {
  if (!S.active) return;
  const running = transfers.running;
  if (running > 0) {
    const a = await ask({
      title: "End the session?",
      message: `${running === 1 ? "A transfer is" : `${running} transfers are`} still running; ending the session stops ${running === 1 ? "it" : "them"}.`,
      answers: [
        { label: "End session", value: "end", cls: "danger" },
        { label: "Keep the session", value: "keep", cls: "primary" },
      ],
    });
    if (a !== "end") return;
  }
  endSession();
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
  S.started = 0;
  S.info = null;
  S.encoder = null;
  S.connection = null;
  showWaiting(false);
  setSession("off");
  showInfo(null);
  showEncoder(null);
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
  showStatus();
  setFormBusy(false);
}

// ---- controls --------------------------------------------------------------------------------

$("#connect-form").addEventListener("submit", (e) => {
  e.preventDefault();
  connect();
});
$("#end").addEventListener("click", endClicked);
$("#cancel-request").addEventListener("click", cancelRequest);
$("#refresh").addEventListener("click", () => input.refresh());
const sent = (ok, what) => note(ok ? `${what} sent` : `${what} not sent: not connected`);
$("#cad").addEventListener("click", () => sent(input.ctrlAltDel(), "Ctrl+Alt+Del"));
$("#combo-send").addEventListener("click", () => {
  const keys = COMBOS[$("#combo").value];
  if (keys) sent(input.combo(keys), $("#combo").selectedOptions[0].textContent);
});
$("#type-send").addEventListener("click", () => {
  const t = $("#type-text").value;
  if (t && input.typeText(t)) $("#type-text").value = "";
});
$("#monitor").addEventListener("change", (e) => input.monitor(Number(e.target.value)));
const sendQuality = () => input.quality($("#quality").value, $("#fps").value);
$("#quality").addEventListener("input", () => ($("#quality-out").value = $("#quality").value));
$("#quality").addEventListener("change", sendQuality);
$("#quality-preset").addEventListener("change", () => {
  $("#quality").value = $("#quality-preset").value;
  $("#quality-out").value = $("#quality").value;
  sendQuality();
  note(`${$("#quality-preset").selectedOptions[0].textContent} chosen`);
});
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

// The keyboard lock is offered on secure pages only, so a plain http page cannot tell whether
// the browser has one; Firefox (known by its own window property) has none on any page, and
// there the insecure page is not what keeps the keys.
const NO_KEYBOARD_LOCK = "mozInnerScreenX" in window;

async function toggleFullScreen() {
  if (document.fullscreenElement) {
    await document.exitFullscreen().catch(() => {});
    return;
  }
  try {
    await $("#view").requestFullscreen({ navigationUI: "hide" });
    revealToolbar(2000);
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
    : window.isSecureContext === false && !NO_KEYBOARD_LOCK
      ? insecureNote("Passing Alt+Tab, the Windows key and Escape to the remote computer")
      : "This browser keeps Alt+Tab, the Windows key and Escape; send them with the key combinations on the toolbar";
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

// In full screen the toolbar shows while the pointer is at the top edge or on it.
let revealTimer = 0;
function revealToolbar(ms) {
  const bar = $("#toolbar");
  bar.classList.add("reveal");
  clearTimeout(revealTimer);
  revealTimer = setTimeout(() => bar.classList.remove("reveal"), ms);
}
document.addEventListener("pointermove", (e) => {
  if (!document.fullscreenElement) return;
  const bar = $("#toolbar");
  if (e.clientY <= 4 || bar.contains(e.target)) revealToolbar(1200);
});

// ---- the tools panel: docked beside the picture, or hidden -----------------------------------

const PANEL_KEY = "orvane.panel";
const WIDTH_KEY = "orvane.panelWidth";
function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null; // storage refused (private mode, file page)
  }
}
function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // not kept: the page still works
  }
}
function setPanel(mode) {
  const m = mode === "hidden" ? mode : "docked";
  document.body.dataset.panel = m;
  $("#panel-toggle").setAttribute("aria-pressed", String(m !== "hidden"));
  store(PANEL_KEY, m);
  screen.layout();
}
$("#panel-toggle").addEventListener("click", () => setPanel(document.body.dataset.panel === "hidden" ? "docked" : "hidden"));
function setPanelWidth(px) {
  const w = Math.round(Math.min(Math.max(px, 300), Math.max(320, innerWidth * 0.7)));
  document.documentElement.style.setProperty("--panel-width", `${w}px`);
  return w;
}
{
  const w = Number(stored(WIDTH_KEY));
  if (w > 0) setPanelWidth(w);
  setPanel(stored(PANEL_KEY) === "hidden" ? "hidden" : "docked");
  const handle = $("#panel-resize");
  handle.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    handle.setPointerCapture(e.pointerId);
    const move = (ev) => setPanelWidth(innerWidth - ev.clientX);
    const up = () => {
      handle.removeEventListener("pointermove", move);
      store(WIDTH_KEY, String($("#tools").getBoundingClientRect().width));
      screen.layout();
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up, { once: true });
  });
  handle.addEventListener("keydown", (e) => {
    const step = e.key === "ArrowLeft" ? 20 : e.key === "ArrowRight" ? -20 : 0;
    if (!step) return;
    e.preventDefault();
    store(WIDTH_KEY, String(setPanelWidth($("#tools").getBoundingClientRect().width + step)));
    screen.layout();
  });
}

// A session code in the address (#code=123456) fills the form.
const hashCode = new URLSearchParams(location.hash.slice(1)).get("code");
if (hashCode) $("#code").value = hashCode;

setInputEnabled(false);
setState("");
setSession("off");
showStatus();
$("#screen").title = `Click the picture to control it. ${RELEASE_KEY} gives the keyboard back to this page.`;
$("#cad").title = `Send Ctrl+Alt+Del to the remote computer. ${RELEASE_KEY} gives the keyboard back from the picture.`;
if (!hashCode) $("#code").focus();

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
  // Shell `sid` of the Shell panel: {mode ("pty" or "pipe"), alive, cols, rows, text}.
  shell(sid) {
    return toolsPanel.termState(sid);
  },
  // The remote cursor as last received: {x, y, visible, shape: {width, height, hotX, hotY}}.
  get cursor() {
    return screen.cursorState();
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
