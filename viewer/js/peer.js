// The viewer's side of the peer connection: it always offers, opens the four data channels and,
// unless tiles were chosen, asks for the screen as an H.264 video track.

export const CHANNELS = ["input", "screen", "tools", "file"];

// Codec list with H.264 first: packetization-mode 1 and constrained baseline before the rest.
export function preferH264(codecs) {
  const rank = (c) => {
    if (!/h264/i.test(c.mimeType)) return 9;
    const f = c.sdpFmtpLine || "";
    const pm1 = /packetization-mode=1/.test(f);
    const cb = /profile-level-id=42e0/i.test(f);
    return pm1 && cb ? 0 : pm1 ? 1 : 2;
  };
  const ranked = codecs.map((c, i) => ({ c, i, r: rank(c) }));
  const h264 = ranked.filter((x) => x.r < 9).sort((a, b) => a.r - b.r || a.i - b.i);
  return [...h264, ...ranked.filter((x) => x.r === 9)].map((x) => x.c);
}

export class Peer {
  // opts: {iceServers, relayOnly, tiles, onSignal(data), onState(state), onTrack(stream),
  //        onChannel(label, channel)}
  constructor(opts) {
    this.opts = opts;
    this.remoteSet = false;
    this.pendingCandidates = [];
    this.pc = new RTCPeerConnection({
      iceServers: Array.isArray(opts.iceServers) ? opts.iceServers : [],
      iceTransportPolicy: opts.relayOnly ? "relay" : "all",
      bundlePolicy: "max-bundle",
    });
    const pc = this.pc;
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) opts.onSignal({ candidate: e.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => opts.onState(pc.connectionState);
    pc.ontrack = (e) => {
      if (e.track.kind === "video") opts.onTrack(e.streams[0] || new MediaStream([e.track]));
    };
    this.channels = {};
    for (const label of CHANNELS) {
      const dc = pc.createDataChannel(label, { ordered: true });
      dc.binaryType = "arraybuffer";
      dc.bufferedAmountLowThreshold = 256 * 1024;
      this.channels[label] = dc;
      opts.onChannel(label, dc);
    }
    if (!opts.tiles) {
      const tr = pc.addTransceiver("video", { direction: "recvonly" });
      const caps = typeof RTCRtpReceiver.getCapabilities === "function"
        ? RTCRtpReceiver.getCapabilities("video")
        : null;
      if (caps && caps.codecs && typeof tr.setCodecPreferences === "function") {
        try {
          tr.setCodecPreferences(preferH264(caps.codecs));
        } catch (e) {
          console.warn("codec preferences", e);
        }
      }
    }
  }

  async offer() {
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    const d = this.pc.localDescription;
    this.opts.onSignal({ sdp: { type: d.type, sdp: d.sdp } });
  }

  // Applies a "signal" payload from the agent: its answer or one of its candidates.
  async apply(data) {
    if (!data || typeof data !== "object") return;
    const pc = this.pc;
    if (data.sdp && typeof data.sdp === "object") {
      if (data.sdp.type !== "answer" && data.sdp.type !== "pranswer") return;
      await pc.setRemoteDescription({ type: data.sdp.type, sdp: String(data.sdp.sdp || "") });
      this.remoteSet = true;
      const queued = this.pendingCandidates.splice(0);
      for (const c of queued) await this.addCandidate(c);
    } else if (data.candidate && typeof data.candidate === "object") {
      if (this.remoteSet) await this.addCandidate(data.candidate);
      else this.pendingCandidates.push(data.candidate);
    }
  }

  async addCandidate(c) {
    if (typeof c.candidate !== "string" || c.candidate === "") return;
    const init = { candidate: c.candidate };
    if (typeof c.sdpMid === "string") init.sdpMid = c.sdpMid;
    if (Number.isInteger(c.sdpMLineIndex)) init.sdpMLineIndex = c.sdpMLineIndex;
    if (typeof c.usernameFragment === "string" && c.usernameFragment) {
      init.usernameFragment = c.usernameFragment;
    }
    if (init.sdpMid === undefined && init.sdpMLineIndex === undefined) init.sdpMLineIndex = 0;
    try {
      await this.pc.addIceCandidate(init);
    } catch {
      // Everything is bundled on the first m-line; a candidate naming another one still belongs
      // to that transport.
      try {
        await this.pc.addIceCandidate({ candidate: c.candidate, sdpMLineIndex: 0 });
      } catch (e) {
        console.warn("remote candidate rejected", e && e.message);
      }
    }
  }

  // inbound-rtp video figures of the screen track.
  async videoStats() {
    const out = { framesDecoded: 0, frameWidth: 0, frameHeight: 0 };
    try {
      const stats = await this.pc.getStats();
      stats.forEach((r) => {
        if (r.type === "inbound-rtp" && (r.kind === "video" || r.mediaType === "video")) {
          out.framesDecoded = r.framesDecoded || 0;
          out.frameWidth = r.frameWidth || 0;
          out.frameHeight = r.frameHeight || 0;
          out.framesPerSecond = r.framesPerSecond || 0;
          out.bytesReceived = r.bytesReceived || 0;
        }
      });
    } catch {
      // closed connection: zeros
    }
    return out;
  }

  close() {
    try {
      this.pc.close();
    } catch {
      // already closed
    }
  }
}
