// What the page says: errors as sentences with their cause and what to do, the session code's
// check, the status line of the connection, the summary of a session that ended, and where
// the remote cursor sits over the picture. Pure functions, tested under node.
import { containRect } from "./protocol.js";
import { formatDuration } from "./metrics.js";

// The session code as the person reads it: six digits, spaces allowed between them. Returns
// {code} or {error}.
export function checkCode(text) {
  const code = String(text ?? "").replace(/[\s-]+/g, "");
  if (code === "") return { error: "Enter the session code: the six digits the person reads to you from their screen." };
  if (!/^\d+$/.test(code)) return { error: "The session code has digits only: check what the person reads to you." };
  if (code.length !== 6) {
    return { error: `The session code has six digits, this one has ${code.length}: ask the person to read it again.` };
  }
  return { code };
}

// The server's refusals of a connect request.
const SERVER_ERRORS = {
  "unknown code": "No computer is waiting with this code. Check the six digits with the person; the code changes each time the program starts.",
  "unknown device": "The server does not know this computer. Check the device in your list.",
  "device offline": "That computer is not connected to the server now. Ask the person to start the program, or try again later.",
};

export function explainServerError(text) {
  const t = String(text ?? "").trim();
  if (SERVER_ERRORS[t]) return SERVER_ERRORS[t];
  if (!t) return "The server refused the request. Try again; if it keeps happening, reload the page.";
  return `The server refused the request (${t}). Try again; if it keeps happening, reload the page.`;
}

// Causes of the agent's errors, by what their text says, with the remedy. The agent's own
// words follow in parentheses so nothing is lost.
const CAUSES = [
  [/no such file|cannot find|not found|does not exist/i, "it does not exist", "Check the path, or reload the folder."],
  [/permission denied|access is denied|not permitted|operation not permitted/i, "the agent's account is not allowed to", "Ask the person to run the program with more rights, or choose another place."],
  [/not a file/i, "it is a folder, not a file", "Open it instead."],
  [/not a directory|not a folder/i, "it is not a folder", "Check the path."],
  [/exists/i, "something with that name is there already", "Choose another name."],
  [/not empty/i, "the folder is not empty", "Delete what it holds first."],
  [/read-only/i, "the place is read-only", "Choose another place."],
  [/busy|in use|being used|sharing violation/i, "it is in use by a program", "Close the program that uses it and try again."],
  [/no space|disk full|not enough space/i, "the disk is full", "Free some space on the remote computer."],
  [/channel closed|not connected|not open/i, "the connection is closed", "Connect again."],
];

// What `what` (a sentence start such as "Cannot open /tmp/x") failed of, from the agent's
// error `error`.
export function explainToolError(what, error) {
  const raw = String(error ?? "").trim();
  for (const [re, cause, remedy] of CAUSES) {
    if (re.test(raw)) return `${what}: ${cause} (${raw}). ${remedy}`;
  }
  return raw ? `${what}: ${raw}.` : `${what}.`;
}

// The always-visible status: route, round trip and frame rate, "still" when nothing changed on
// the remote screen (no frames while the connection is fine). Returns {text, level, title}.
export function statusLine(fig, connected) {
  if (!connected) return { text: "Not connected", level: "", title: "No session" };
  if (!fig || !fig.route) return { text: "Connecting…", level: "fair", title: "Setting up the connection" };
  const route = fig.route === "relayed" ? "Relayed" : "Direct";
  const rtt = Number.isFinite(fig.rtt) ? Math.round(fig.rtt) : NaN;
  const picture = !Number.isFinite(fig.fps) ? "" : fig.fps < 0.5 ? "still" : `${Math.round(fig.fps)} fps`;
  const parts = [route];
  if (Number.isFinite(rtt)) parts.push(`${rtt} ms`);
  if (picture) parts.push(picture);
  const level = !Number.isFinite(rtt) ? "fair" : rtt > 300 ? "poor" : rtt > 120 ? "fair" : "good";
  const title =
    `${fig.route === "relayed" ? "Relayed through the TURN server" : "Direct connection"}` +
    (Number.isFinite(rtt) ? `, round trip ${rtt} ms` : "") +
    (picture === "still" ? "; the remote screen is not changing, so no frames are sent" : picture ? `, ${picture}` : "");
  return { text: parts.join(" · "), level, title };
}

// A session's summary: how long it lasted and what was moved.
export function sessionSummary(ms, files) {
  const parts = [`lasted ${formatDuration(Math.max(0, Math.round(ms / 1000)))}`];
  const n = Math.max(0, files | 0);
  parts.push(n === 0 ? "no files moved" : n === 1 ? "1 file moved" : `${n} files moved`);
  return parts.join(", ");
}

// Where the cursor image goes: the box (w × h CSS pixels) of the picture element, the picture's
// size in pixels (pw × ph), the pointer's hot spot (x, y) in those pixels and the shape's size
// and hot spot. Returns {left, top, scale} relative to the element's box, or null when the
// picture has no size.
export function cursorBox(w, h, pw, ph, x, y, shape) {
  if (!(pw > 0 && ph > 0 && w > 0 && h > 0)) return null;
  const c = containRect(w, h, pw, ph);
  const scale = c.width / pw;
  const hx = shape ? shape.hotX : 0;
  const hy = shape ? shape.hotY : 0;
  return { left: c.left + (x - hx) * scale, top: c.top + (y - hy) * scale, scale };
}

// Why a browser feature is missing on a plain-http page, and how to get a secure one.
export function insecureNote(feature) {
  return (
    `${feature} needs a secure page, and this one came over plain http. ` +
    "Open the viewer over https, or on the server's own computer as http://localhost, and the browser allows it."
  );
}
