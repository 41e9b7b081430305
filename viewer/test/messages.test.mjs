// What the page says and where it draws: the session code's check, errors as sentences, the
// status line, the end summary, and the remote cursor's place over the picture.
import test from "node:test";
import assert from "node:assert/strict";
import { checkCode, cursorBox, explainServerError, explainToolError, sessionSummary, statusLine } from "../js/messages.js";

test("the session code is checked for six digits before it is sent", () => {
  const cases = [
    ["123456", { code: "123456" }],
    [" 123 456 ", { code: "123456" }],
    ["123-456", { code: "123456" }],
    ["", /Enter the session code/],
    ["12", /six digits, this one has 2/],
    ["1234567", /six digits, this one has 7/],
    ["12a456", /digits only/],
  ];
  for (const [text, want] of cases) {
    const got = checkCode(text);
    if (want instanceof RegExp) assert.match(got.error, want, text);
    else assert.deepEqual(got, want, text);
  }
});

test("errors are sentences with the cause, the remedy and the agent's own words", () => {
  assert.equal(
    explainToolError("Cannot open /tmp/gone", "No such file or directory"),
    "Cannot open /tmp/gone: it does not exist (No such file or directory). Check the path, or reload the folder.",
  );
  assert.match(explainToolError("Cannot delete C:\\x", "Access is denied."), /^Cannot delete C:\\x: the agent's account is not allowed to \(Access is denied\.\)\. Ask/);
  assert.match(explainToolError("Cannot download /d", "not a file"), /it is a folder, not a file \(not a file\)\. Open it instead\./);
  // Unknown causes keep the text as it came; nothing is dropped.
  assert.equal(explainToolError("Cannot end p (12)", "weird thing"), "Cannot end p (12): weird thing.");
  assert.match(explainServerError("unknown code"), /^No computer is waiting with this code\. Check the six digits/);
  assert.match(explainServerError("device offline"), /not connected to the server now/);
  assert.equal(explainServerError("over capacity"), "The server refused the request (over capacity). Try again; if it keeps happening, reload the page.");
});

test("the status line: route, round trip, frames, and a still screen said as such", () => {
  const cases = [
    [null, false, "Not connected", ""],
    [null, true, "Connecting…", "fair"],
    [{ route: "direct", rtt: 12.4, fps: 19.6 }, true, "Direct · 12 ms · 20 fps", "good"],
    [{ route: "direct", rtt: 12, fps: 0 }, true, "Direct · 12 ms · still", "good"],
    [{ route: "relayed", rtt: 180, fps: NaN }, true, "Relayed · 180 ms", "fair"],
    [{ route: "relayed", rtt: 450, fps: 3 }, true, "Relayed · 450 ms · 3 fps", "poor"],
  ];
  for (const [fig, connected, text, level] of cases) {
    const s = statusLine(fig, connected);
    assert.deepEqual([s.text, s.level], [text, level], JSON.stringify(fig));
  }
  assert.match(statusLine({ route: "direct", rtt: 5, fps: 0 }, true).title, /not changing/);
});

test("the end summary counts the time and the files", () => {
  assert.equal(sessionSummary(4200, 0), "lasted 4 s, no files moved");
  assert.equal(sessionSummary(125000, 1), "lasted 2 min 05 s, 1 file moved");
  assert.equal(sessionSummary(-5, 3), "lasted 0 s, 3 files moved");
});

test("the remote cursor sits at its hot spot, scaled and letterboxed as the picture", () => {
  const shape = { width: 16, height: 16, hotX: 4, hotY: 2 };
  // A 1920 × 1080 picture in a 960 × 700 box: half size, bars above and below.
  assert.deepEqual(cursorBox(960, 700, 1920, 1080, 100, 200, shape), { left: 48, top: 80 + 99, scale: 0.5 });
  // At one picture pixel per CSS pixel the hot spot is the pointer's position.
  assert.deepEqual(cursorBox(1920, 1080, 1920, 1080, 0, 0, shape), { left: -4, top: -2, scale: 1 });
  assert.equal(cursorBox(0, 0, 1920, 1080, 5, 5, shape), null);
  assert.equal(cursorBox(800, 600, 0, 0, 5, 5, shape), null);
});
