#!/usr/bin/python3
"""A scripted technician's viewer built on aiortc: a second WebRTC peer, independent of the browser.

    aiortc_viewer.py --server http://HOST:PORT (--code 123456 | --device ID) [--name NAME] [--video]
                     [--block-files] [--timeout SECONDS] [STEP ...]

It joins the development server as a viewer (/ws?role=viewer), names the code, waits for
"accepted" and "ice", makes the offer (data channels "input", "screen", "tools", "file"; with
--video also a receive-only H.264 video transceiver), answers the agent's candidates, waits until
the peer connection is connected and the four channels are open, and then runs the steps:

    send=JSON     send one JSON message on the "input" channel
    send-raw=TEXT send TEXT as it stands on the "input" channel
    server=JSON   send one JSON message to the server
    sleep=SECONDS wait
    pause[=NAME]  print {"ev": "pause"} and wait for one line on standard input
    info          wait for the "info" message
    enc[=N]       wait until N encoder reports ("enc") have arrived (1)
    frames=N      wait until N video frames have been decoded
    tiles=N       wait until N tile frames (frame-end messages) have arrived
    download=PATH fetch PATH with "fs.get" on the "tools" channel; prints what arrived
    clip-error    wait for a "clip" message that reports an error instead of a text
    end           send "end" on the input channel, then wait for the server's "ended"
    closed        wait until the peer connection or the input channel is closed

Everything it sees is printed as one JSON object a line on standard output ("ev" names the
kind). Exit status 0 when every step held, 1 when one failed or timed out, 2 for a bad command
line. Must run with the system's python3 (Debian's python3-aiortc).
"""
import argparse
import asyncio
import base64
import hashlib
import json
import logging
import os
import struct
import sys
import time
import urllib.parse

import av
import numpy as np
from aiortc import (
    RTCConfiguration,
    RTCIceServer,
    RTCPeerConnection,
    RTCRtpReceiver,
    RTCSessionDescription,
)
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsclient import WS  # noqa: E402

CHANNELS = ("input", "screen", "tools", "file")


def emit(**fields):
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


# ---- WebSocket client (RFC 6455), text messages only -------------------------------------------

# ---- SDP ------------------------------------------------------------------------------------------

def bundle_fix(sdp):
    """Makes aiortc's BUNDLE offer consistent: every m-line gets m-line 0's ICE credentials and
    only m-line 0 keeps candidates (aiortc gathers one ICE transport per m-line although it
    declares BUNDLE, and answers to that are rejected)."""
    lines = sdp.replace("\r\n", "\n").rstrip("\n").split("\n")
    starts = [i for i, l in enumerate(lines) if l.startswith("m=")]
    if len(starts) < 2:
        return sdp
    first = lines[starts[0]:starts[1]]
    ufrag = next((l for l in first if l.startswith("a=ice-ufrag:")), None)
    pwd = next((l for l in first if l.startswith("a=ice-pwd:")), None)
    out = lines[:starts[1]]
    for i, l in enumerate(lines[starts[1]:]):
        if l.startswith("m="):
            pass
        elif l.startswith("a=candidate:") or l == "a=end-of-candidates":
            continue
        elif l.startswith("a=ice-ufrag:") and ufrag:
            l = ufrag
        elif l.startswith("a=ice-pwd:") and pwd:
            l = pwd
        out.append(l)
    return "\r\n".join(out) + "\r\n"


def first_mid(sdp):
    for l in sdp.replace("\r\n", "\n").split("\n"):
        if l.startswith("a=mid:"):
            return l[len("a=mid:"):].strip()
    return "0"


# ---- the "screen" channel's tile stream --------------------------------------------------------

class ScreenError(Exception):
    pass


def parse_screen_message(data):
    """One binary "screen" message: ("geometry", dict), ("batch", [tile dicts]) or
    ("frame-end", seq). Raises ScreenError for a malformed message."""
    if not data:
        raise ScreenError("empty message")
    kind = data[0]
    if kind == 0:
        if len(data) != 7:
            raise ScreenError(f"geometry message of {len(data)} bytes")
        _, w, h, mon, mons = struct.unpack(">BHHBB", data)
        return "geometry", {"w": w, "h": h, "mon": mon, "mons": mons}
    if kind == 2:
        if len(data) != 5:
            raise ScreenError(f"frame-end message of {len(data)} bytes")
        return "frame-end", struct.unpack(">I", data[1:])[0]
    if kind == 3:
        tiles, off = [], 1
        if len(data) == 1:
            raise ScreenError("batch without records")
        while off < len(data):
            if off + 4 > len(data):
                raise ScreenError("batch record length cut off")
            n = struct.unpack(">I", data[off:off + 4])[0]
            off += 4
            if n < 13 or off + n > len(data):
                raise ScreenError(f"batch record of {n} bytes at {off} in {len(data)}")
            rec = data[off:off + n]
            off += n
            if rec[0] != 1:
                raise ScreenError(f"batch record of type {rec[0]}")
            _, seq, x, y, w, h = struct.unpack(">BIHHHH", rec[:13])
            tiles.append({"seq": seq, "x": x, "y": y, "w": w, "h": h, "jpeg": bytes(rec[13:])})
        return "batch", tiles
    if kind == 4:
        if len(data) != 6:
            raise ScreenError(f"cursor position message of {len(data)} bytes")
        _, x, y, flags = struct.unpack(">BhhB", data)
        return "cursor", {"x": x, "y": y, "visible": bool(flags & 1)}
    if kind == 5:
        if len(data) < 9:
            raise ScreenError(f"cursor shape message of {len(data)} bytes")
        _, w, h, hx, hy = struct.unpack(">BHHHH", data[:9])
        if not (1 <= w <= 128 and 1 <= h <= 128) or len(data) != 9 + w * h * 4:
            raise ScreenError(f"cursor shape {w}x{h} in {len(data)} bytes")
        return "cursor-shape", {"w": w, "h": h, "hx": hx, "hy": hy}
    raise ScreenError(f"message type {kind}")


def decode_jpeg(data):
    codec = av.CodecContext.create("mjpeg", "r")
    frames = codec.decode(av.Packet(data))
    if not frames:
        frames = codec.decode(None)
    if not frames:
        raise ScreenError("JPEG does not decode")
    return frames[0].to_ndarray(format="rgb24")


class TileScreen:
    """The picture rebuilt from geometry, batch and frame-end messages, checked on the way."""

    def __init__(self):
        self.geometry = None
        self.canvas = None
        self.covered = None
        self.pending = []
        self.last_seq = 0
        self.frames = 0
        self.errors = []
        self.cursor = None
        self.cursor_shape = None

    def feed(self, data):
        try:
            kind, value = parse_screen_message(data)
        except ScreenError as e:
            self.error(str(e))
            return
        if kind in ("cursor", "cursor-shape"):
            # The pointer beside the picture: kept, not drawn into it.
            setattr(self, kind.replace("-", "_"), value)
            emit(ev=kind, **value)
            return
        if kind == "geometry":
            if self.pending:
                self.error("geometry message inside a frame")
            self.geometry = value
            self.canvas = np.zeros((value["h"], value["w"], 3), np.uint8)
            self.covered = np.zeros((value["h"], value["w"]), bool)
            emit(ev="geometry", **value)
        elif kind == "batch":
            if self.geometry is None:
                self.error("tiles before any geometry message")
                return
            self.pending.extend(value)
        else:
            self.frame_end(value)

    def error(self, text):
        self.errors.append(text)
        emit(ev="screen-error", error=text)

    def frame_end(self, seq):
        tiles, self.pending = self.pending, []
        if seq != (self.last_seq + 1) % (1 << 32):
            self.error(f"frame-end {seq} after frame {self.last_seq}")
        self.last_seq = seq
        g = self.geometry or {"w": 0, "h": 0}
        W, H = g["w"], g["h"]
        nbytes = 0
        for t in tiles:
            x, y, w, h = t["x"], t["y"], t["w"], t["h"]
            nbytes += 13 + len(t["jpeg"])
            if t["seq"] != seq:
                self.error(f"tile of frame {t['seq']} ended by frame-end {seq}")
            if x % 64 or y % 64 or x >= W or y >= H or w != min(64, W - x) or h != min(64, H - y):
                self.error(f"tile {x},{y} {w}x{h} off the 64-pixel grid of {W}x{H}")
                continue
            try:
                img = decode_jpeg(t["jpeg"])
            except (ScreenError, av.AVError) as e:
                self.error(f"tile {x},{y}: {e}")
                continue
            if img.shape[:2] != (h, w):
                self.error(f"tile {x},{y} of {w}x{h} holds a {img.shape[1]}x{img.shape[0]} JPEG")
                continue
            self.canvas[y:y + h, x:x + w] = img
            self.covered[y:y + h, x:x + w] = True
        self.frames += 1
        cover = float(self.covered.mean()) if self.covered is not None and self.covered.size else 0.0
        centre = self.canvas[H // 2, W // 2].tolist() if W and H else []
        emit(ev="tile-frame", seq=seq, tiles=len(tiles), bytes=nbytes, covered=round(cover, 4), centre=centre)


# ---- the viewer -----------------------------------------------------------------------------------

class Viewer:
    def __init__(self, args):
        self.args = args
        self.pc = None
        self.ws = None
        self.channels = {}
        self.opened = set()
        self.input_msgs = []
        self.tools_msgs = []
        self.downloads = 0
        self.video_frames = 0
        self.tiles = TileScreen()
        self.server_msgs = []
        self.ended = False
        self.changed = asyncio.Event()
        self.remote_set = False
        self.pending = []
        self.mid = "0"
        self.tasks = []

    def poke(self):
        self.changed.set()

    async def close(self):
        """Stops the viewer's tasks and closes its peer connection and server link."""
        for t in self.tasks:
            t.cancel()
        if self.pc:
            await self.pc.close()
        if self.ws:
            self.ws.w.close()

    async def until(self, what, cond, timeout=None):
        deadline = time.monotonic() + (timeout or self.args.timeout)
        while not cond():
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"timed out waiting for {what}")
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), min(left, 0.25))
            except asyncio.TimeoutError:
                pass

    # -- signalling

    async def server_reader(self):
        try:
            while True:
                text = await self.ws.recv()
                try:
                    await self.on_server(json.loads(text))
                except Exception as e:  # a bad message or an SDP aiortc refuses: report, go on
                    emit(ev="signal-error", error=f"{type(e).__name__}: {e}", text=text[:300])
                self.poke()
        except (ConnectionError, asyncio.IncompleteReadError) as e:
            emit(ev="server-closed", error=str(e))
            self.server_msgs.append({"type": "closed"})
            self.poke()

    async def on_server(self, m):
        t = m.get("type")
        if t == "signal":
            d = m.get("data") or {}
            if isinstance(d.get("sdp"), dict):
                emit(ev="signal", kind="sdp", type=d["sdp"].get("type"))
                if d["sdp"].get("type") == "answer":
                    await self.pc.setRemoteDescription(RTCSessionDescription(d["sdp"]["sdp"], "answer"))
                    self.remote_set = True
                    for c in self.pending:
                        await self.add_candidate(c)
                    self.pending = []
            elif isinstance(d.get("candidate"), dict):
                c = d["candidate"]
                emit(ev="signal", kind="candidate", candidate=c.get("candidate", ""))
                if self.remote_set:
                    await self.add_candidate(c)
                else:
                    self.pending.append(c)
            return
        self.server_msgs.append(m)
        emit(ev="server", msg=m)
        if t == "ice":
            await self.offer(m.get("ice") or [])
        elif t == "ended":
            self.ended = True

    async def add_candidate(self, c):
        text = c.get("candidate") or ""
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        if not text.strip():
            return
        try:
            cand = candidate_from_sdp(text)
        except (AssertionError, ValueError, IndexError) as e:
            emit(ev="bad-candidate", candidate=c, error=str(e))
            return
        # Under BUNDLE every candidate belongs to the first m-line's transport.
        cand.sdpMid = self.mid
        cand.sdpMLineIndex = 0
        await self.pc.addIceCandidate(cand)

    async def offer(self, ice):
        servers = []
        for s in ice:
            if isinstance(s, dict) and s.get("urls"):
                servers.append(RTCIceServer(urls=s["urls"], username=s.get("username"), credential=s.get("credential")))
        # An explicit list, even when empty: nothing outside the given servers is asked.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))

        @self.pc.on("connectionstatechange")
        def state():
            emit(ev="state", state=self.pc.connectionState)
            self.poke()

        @self.pc.on("track")
        def track(tr):
            emit(ev="track", kind=tr.kind)
            if tr.kind == "video":
                self.tasks.append(asyncio.ensure_future(self.read_video(tr)))

        for label in CHANNELS:
            self.channel(label)
        if self.args.video:
            tr = self.pc.addTransceiver("video", direction="recvonly")
            h264 = [c for c in RTCRtpReceiver.getCapabilities("video").codecs if c.mimeType.lower() in ("video/h264", "video/rtx")]
            tr.setCodecPreferences(h264)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        sdp = bundle_fix(self.pc.localDescription.sdp)
        self.mid = first_mid(sdp)
        emit(ev="offer", video="m=video" in sdp, mlines=sdp.count("\nm="), candidates=sdp.count("a=candidate:"))
        self.ws.send({"type": "signal", "data": {"sdp": {"type": "offer", "sdp": sdp}}})

    def channel(self, label):
        ch = self.pc.createDataChannel(label, ordered=True)
        self.channels[label] = ch

        @ch.on("open")
        def opened():
            self.opened.add(label)
            emit(ev="open", label=label)
            self.poke()

        @ch.on("close")
        def closed():
            emit(ev="channel-closed", label=label)
            self.poke()

        @ch.on("message")
        def message(msg):
            if label == "screen" and isinstance(msg, (bytes, bytearray)):
                self.tiles.feed(bytes(msg))
            elif label == "input" and isinstance(msg, str):
                try:
                    m = json.loads(msg)
                except ValueError:
                    emit(ev="bad-message", label=label, text=msg[:200])
                    return
                self.input_msgs.append(m)
                emit(ev="input", msg=m if len(msg) < 2000 else {"t": m.get("t"), "bytes": len(msg)})
            elif label == "tools" and isinstance(msg, str):
                try:
                    self.tools_msgs.append(json.loads(msg))
                except ValueError:
                    emit(ev="bad-message", label=label, size=len(msg))
            else:
                emit(ev="message", label=label, text=msg[:500] if isinstance(msg, str) else None,
                     size=len(msg))
            self.poke()

    async def read_video(self, tr):
        while True:
            try:
                frame = await tr.recv()
            except Exception as e:  # MediaStreamError once the track ends
                emit(ev="track-ended", error=type(e).__name__)
                return
            self.video_frames += 1
            n = self.video_frames
            if n <= 3 or n % 30 == 0:
                img = frame.to_ndarray(format="rgb24")
                h, w = img.shape[:2]
                emit(ev="video-frame", n=n, w=frame.width, h=frame.height, centre=img[h // 2, w // 2].tolist())
            self.poke()

    # -- run

    async def run(self, steps):
        u = urllib.parse.urlsplit(self.args.server)
        self.ws = await WS.connect(u.hostname, u.port or 80, "/ws?role=viewer")
        self.tasks.append(asyncio.ensure_future(self.server_reader()))
        who = {"device": self.args.device} if getattr(self.args, "device", None) else {"code": self.args.code}
        self.ws.send({"type": "connect", **who, "from": self.args.name, "email": "", "org": "",
                      "purpose": "support", "relay_only": False,
                      "policy": {"block_tools": False, "block_files": self.args.block_files}})

        def refused():
            return next((m for m in self.server_msgs if m.get("type") in ("error", "rejected", "closed")), None)

        await self.until("accepted", lambda: refused() or any(m.get("type") == "accepted" for m in self.server_msgs),
                         timeout=self.args.timeout * 2)
        if refused():
            raise RuntimeError(f"not accepted: {refused()}")
        await self.until("the peer connection", lambda: self.pc is not None)
        await self.until("connected and all channels open",
                         lambda: self.pc.connectionState in ("failed", "closed")
                         or (self.pc.connectionState == "connected" and len(self.opened) == len(CHANNELS)))
        if self.pc.connectionState != "connected":
            raise RuntimeError(f"peer connection {self.pc.connectionState}")
        emit(ev="ready")
        for step in steps:
            await self.step(step)
            emit(ev="step", step=step, ok=True)

    async def step(self, step):
        name, _, arg = step.partition("=")
        if name in ("send", "send-raw"):
            ch = self.channels["input"]
            if ch.readyState != "open":
                # The agent closed its side (after "end"): nothing can reach it any more.
                emit(ev="not-sent", label="input", state=ch.readyState)
                return
            ch.send(json.dumps(json.loads(arg)) if name == "send" else arg)
        elif name == "server":
            self.ws.send(json.loads(arg))
        elif name == "sleep":
            await asyncio.sleep(float(arg))
        elif name == "pause":
            emit(ev="pause", name=arg)
            line = await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
            if not line:
                raise RuntimeError("standard input closed at a pause")
        elif name == "info":
            await self.until("info", lambda: any(m.get("t") == "info" for m in self.input_msgs))
        elif name == "enc":
            n = int(arg or 1)
            await self.until(f"{n} encoder reports", lambda: sum(m.get("t") == "enc" for m in self.input_msgs) >= n)
        elif name == "frames":
            n = int(arg)
            await self.until(f"{n} video frames", lambda: self.video_frames >= n)
            emit(ev="frames", n=self.video_frames)
        elif name == "tiles":
            n = int(arg)
            await self.until(f"{n} tile frames", lambda: self.tiles.frames >= n)
        elif name == "download":
            self.downloads += 1
            rid = f"dl{self.downloads}"
            self.channels["tools"].send(json.dumps({"id": rid, "op": "fs.get", "path": arg}))
            mine = lambda: [m for m in self.tools_msgs if m.get("id") == rid]  # noqa: E731
            await self.until("the download's reply", lambda: any("ev" not in m for m in mine()), timeout=60)
            ms = mine()
            data = b"".join(base64.b64decode(m["data"]) for m in ms if m.get("ev") == "fs.chunk")
            begin = next((m for m in ms if m.get("ev") == "fs.begin"), {})
            reply = next(m for m in ms if "ev" not in m)
            emit(ev="download", path=arg, announced=begin.get("size"), got=len(data),
                 sha256=hashlib.sha256(data).hexdigest(), reply=reply,
                 pieces=[len(base64.b64decode(m["data"])) for m in ms if m.get("ev") == "fs.chunk"][:3])
        elif name == "clip-error":
            await self.until("a clipboard error note",
                             lambda: any(m.get("t") == "clip" and "error" in m for m in self.input_msgs))
        elif name == "end":
            self.channels["input"].send(json.dumps({"t": "end"}))
            await self.until('the server\'s "ended"', lambda: self.ended)
        elif name == "closed":
            await self.until("the peer connection or input channel closed",
                             lambda: self.pc.connectionState in ("closed", "failed")
                             or self.channels["input"].readyState == "closed")
            emit(ev="closed", state=self.pc.connectionState, input=self.channels["input"].readyState)
        else:
            raise ValueError(f"unknown step {step!r}")


async def main_async(args):
    v = Viewer(args)
    status = 0
    try:
        await v.run(args.steps)
        emit(ev="done")
    except Exception as e:
        emit(ev="fail", error=f"{type(e).__name__}: {e}")
        status = 1
    finally:
        await v.close()
    return status


def main():
    ap = argparse.ArgumentParser(description="scripted aiortc viewer")
    ap.add_argument("--server", required=True, help="http://HOST:PORT of the development server")
    ap.add_argument("--code", help="the session code of an attended agent")
    ap.add_argument("--device", help="the device identifier of an unattended agent (instead of --code)")
    ap.add_argument("--name", default="aiortc viewer")
    ap.add_argument("--video", action="store_true", help="offer a receive-only H.264 video transceiver")
    ap.add_argument("--block-files", action="store_true", help="ask for a session whose policy blocks files")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds for each waiting step")
    ap.add_argument("--debug", action="store_true", help="aiortc's own log on standard error")
    ap.add_argument("steps", nargs="*")
    args = ap.parse_args()
    if args.debug:
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    sys.exit(asyncio.run(main_async(args)))


if __name__ == "__main__":
    main()
