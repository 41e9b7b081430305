// Figures the page shows while things run: the speed and time left of a transfer, and the
// connection's quality from the peer connection's statistics. Pure functions and small classes,
// so node runs them in the unit tests.

import { formatBytes } from "./protocol.js";

// "4 s", "2 min 05 s", "1 h 03 min"; "" when unknown.
export function formatDuration(sec) {
  if (!(sec >= 0) || !Number.isFinite(sec)) return "";
  const s = Math.ceil(sec);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, "0")} s`;
  return `${Math.floor(s / 3600)} h ${String(Math.floor((s % 3600) / 60)).padStart(2, "0")} min`;
}

// Bits per second as "850 kbit/s" or "4.2 Mbit/s".
export function formatBitrate(bps) {
  if (!(bps >= 0)) return "–";
  if (bps < 1e6) return `${Math.round(bps / 1000)} kbit/s`;
  return `${(bps / 1e6).toFixed(bps < 1e7 ? 1 : 0)} Mbit/s`;
}

// Progress of one transfer: bytes done out of a total, the speed over the last few seconds and
// the time left at that speed. Times are in milliseconds.
export class TransferMeter {
  constructor(total, now, window = 3000) {
    this.total = total;
    this.done = 0;
    this.window = window;
    this.samples = [{ t: now, done: 0 }];
  }

  update(done, now) {
    this.done = done;
    this.samples.push({ t: now, done });
    // Keep one sample older than the window, so that the speed spans the whole window.
    while (this.samples.length > 2 && now - this.samples[1].t >= this.window) this.samples.shift();
  }

  fraction() {
    if (this.total > 0) return Math.min(1, this.done / this.total);
    return this.done > 0 ? 1 : 0;
  }

  // Bytes per second, or 0 before two samples at different times.
  speed() {
    const a = this.samples[0];
    const b = this.samples[this.samples.length - 1];
    const dt = (b.t - a.t) / 1000;
    return dt > 0 ? Math.max(0, (b.done - a.done) / dt) : 0;
  }

  // Seconds left, or NaN when the speed is not known yet.
  secondsLeft() {
    const v = this.speed();
    if (!(v > 0)) return NaN;
    return Math.max(0, this.total - this.done) / v;
  }

  // "1.2 MB of 5.0 MB · 24 % · 3.1 MB/s · 2 s left"
  text() {
    const parts = [`${formatBytes(this.done)} of ${formatBytes(this.total)}`, `${Math.floor(this.fraction() * 100)} %`];
    const v = this.speed();
    if (v > 0) parts.push(`${formatBytes(Math.round(v))}/s`);
    const left = formatDuration(this.secondsLeft());
    if (left && this.done < this.total) parts.push(`${left} left`);
    return parts.join(" · ");
  }
}

// One look at the statistics: cumulative counters and the selected route. `report` is what
// RTCPeerConnection.getStats() resolves to (a Map-like of stats objects) or an array of them.
export function statsSample(report, now) {
  const all = [];
  if (report && typeof report.forEach === "function") report.forEach((r) => all.push(r));
  const byId = new Map(all.map((r) => [r.id, r]));
  let pair = null;
  for (const r of all) {
    if (r.type === "transport" && r.selectedCandidatePairId && byId.has(r.selectedCandidatePairId)) {
      pair = byId.get(r.selectedCandidatePairId);
    }
  }
  // Browsers without the transport's selected pair (Firefox) mark the pair itself.
  if (!pair) pair = all.find((r) => r.type === "candidate-pair" && r.selected) || null;
  if (!pair) pair = all.find((r) => r.type === "candidate-pair" && r.nominated && r.state === "succeeded") || null;
  const out = { t: now, route: "", rtt: NaN, bytes: 0, frames: 0, lost: 0, video: false };
  if (pair) {
    const local = byId.get(pair.localCandidateId);
    const remote = byId.get(pair.remoteCandidateId);
    const types = [local && local.candidateType, remote && remote.candidateType];
    if (types[0] || types[1]) out.route = types.includes("relay") ? "relayed" : "direct";
    if (typeof pair.currentRoundTripTime === "number") out.rtt = pair.currentRoundTripTime * 1000;
    else if (pair.responsesReceived > 0 && typeof pair.totalRoundTripTime === "number") {
      out.rtt = (pair.totalRoundTripTime / pair.responsesReceived) * 1000;
    }
    out.bytes = Number(pair.bytesReceived) || 0;
  }
  for (const r of all) {
    if (r.type === "inbound-rtp" && (r.kind === "video" || r.mediaType === "video")) {
      out.video = true;
      out.frames = Number(r.framesDecoded) || 0;
      out.lost = Number(r.packetsLost) || 0;
    }
  }
  return out;
}

// The panel's figures from two samples a second or so apart. `tileFrames` is the count of
// tile frames painted at each sample, for a session without video.
export function connectionFigures(prev, cur, tileFrames = null) {
  const dt = prev ? (cur.t - prev.t) / 1000 : 0;
  const rate = (a, b) => (dt > 0 && b >= a ? (b - a) / dt : NaN);
  let fps = NaN;
  if (cur.video) fps = prev ? rate(prev.frames, cur.frames) : NaN;
  else if (tileFrames) fps = rate(tileFrames[0], tileFrames[1]);
  return {
    route: cur.route,
    rtt: cur.rtt,
    fps,
    bitrate: prev ? rate(prev.bytes, cur.bytes) * 8 : NaN,
    lost: cur.lost,
  };
}
