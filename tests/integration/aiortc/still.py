#!/usr/bin/python3
"""A still screen is shown: the usual case, the person waits with the mouse at rest.

    still.py --build BUILD_DIR

Runs inside a private network namespace like soak.py (and reuses its set-up: Xvfb, devserver,
the unattended agent, the aiortc viewer), with nothing on the screen changing. For an H.264
session the viewer decodes a picture within 1 s of "connected", and every "refresh" and every
picture-loss report (RTCP PLI) is answered by a key frame within 200 ms. For a tile session the
whole grid arrives within 1 s of "connected", and every "refresh" brings the whole grid again
within 200 ms. Exit status 0 when every check holds, 1 when one fails, 77 when the machine
cannot run it.
"""
import argparse
import asyncio
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import aiortc_session as base  # noqa: E402
import soak  # noqa: E402

REQUESTS = 3


def has_idr(payload):
    """True when an H.264 RTP payload (RFC 6184) starts or holds an IDR slice."""
    if not payload:
        return False
    kind = payload[0] & 0x1F
    if kind == 5:
        return True
    if kind == 24:  # STAP-A: 16-bit sizes, then NAL units
        off = 1
        while off + 2 < len(payload):
            n = int.from_bytes(payload[off:off + 2], "big")
            if payload[off + 2] & 0x1F == 5:
                return True
            off += 2 + n
        return False
    if kind == 28 and len(payload) > 1:  # FU-A: the start of a fragmented IDR slice
        return bool(payload[1] & 0x80) and payload[1] & 0x1F == 5
    return False


class Still(soak.Soak):
    animate_screen = False

    def __init__(self, build):
        super().__init__(build, 0, None)
        self.connected_at = None
        self.first_tile_frame = None
        self.tile_frames = []  # (time, tiles)
        self.keys = []  # arrival times of key frames
        self.frame_ends = []  # arrival times of frame-end messages

    def on_event(self, f):
        now = time.monotonic()
        if f.get("ev") == "state" and f.get("state") == "connected" and self.connected_at is None:
            self.connected_at = now
        elif f.get("ev") == "tile-frame":
            self.tile_frames.append((now, f.get("tiles")))

    def watch_tile_frames(self):
        """Notes when each frame-end message arrives (before the viewer decodes the frame)."""
        import aiortc_viewer
        original = aiortc_viewer.TileScreen.feed
        still = self

        def feed(screen, data):
            if data and data[0] == 2:
                still.frame_ends.append(time.monotonic())
            return original(screen, data)

        aiortc_viewer.TileScreen.feed = feed

    def watch_key_frames(self):
        from aiortc import rtcrtpreceiver
        original = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet
        seen = set()

        async def handle(receiver, packet, arrival_time_ms):
            if has_idr(packet.payload) and packet.timestamp not in seen:
                seen.add(packet.timestamp)
                self.keys.append(time.monotonic())
            return await original(receiver, packet, arrival_time_ms)

        rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = handle

    async def video(self):
        import aiortc_viewer
        v = aiortc_viewer.Viewer(self.viewer_args(True))
        self.connected_at = None
        try:
            await v.run([])
            await v.step("frames=1")
            took = time.monotonic() - self.connected_at
            self.check(took < 1.0, f"H.264: a picture decoded {took * 1000:.0f} ms after connected (within 1 s)")
            await asyncio.sleep(0.5)
            receiver = next(t.receiver for t in v.pc.getTransceivers() if t.kind == "video")
            for i in range(REQUESTS):
                for kind in ("refresh", "picture loss"):
                    n = len(self.keys)
                    asked = time.monotonic()
                    if kind == "refresh":
                        v.channels["input"].send(json.dumps({"t": "refresh"}))
                    else:
                        ssrc = next(iter(receiver._RTCRtpReceiver__remote_streams), None) \
                            if hasattr(receiver, "_RTCRtpReceiver__remote_streams") else None
                        await receiver._send_rtcp_pli(ssrc or 0)
                    await v.until("a key frame", lambda: len(self.keys) > n, timeout=2.0)
                    took = self.keys[n] - asked
                    self.check(took < 0.2, f"H.264: {kind} {i + 1} answered by a key frame in {took * 1000:.0f} ms")
                    await asyncio.sleep(0.3)
            await v.step("end")
        finally:
            await v.close()

    async def tiles(self):
        import aiortc_viewer
        v = aiortc_viewer.Viewer(self.viewer_args(False))
        self.connected_at = None
        self.tile_frames = []
        self.frame_ends = []
        try:
            await v.run([])
            await v.step("tiles=1")
            first, tiles = self.frame_ends[0], self.tile_frames[0][1]
            took = first - self.connected_at
            self.check(took < 1.0 and tiles == 20 * 12,
                       f"tiles: the whole grid ({tiles} tiles) {took * 1000:.0f} ms after connected (within 1 s)")
            for i in range(REQUESTS):
                await asyncio.sleep(0.3)
                n = len(self.tile_frames)
                asked = time.monotonic()
                v.channels["input"].send(json.dumps({"t": "refresh"}))
                await v.until("a tile frame", lambda: len(self.tile_frames) > n, timeout=2.0)
                at, tiles = self.frame_ends[n], self.tile_frames[n][1]
                self.check(at - asked < 0.2 and tiles == 20 * 12,
                           f"tiles: refresh {i + 1} answered by the whole grid ({tiles} tiles) in {(at - asked) * 1000:.0f} ms")
            await v.step("end")
        finally:
            await v.close()

    async def run_async(self):
        self.watch_key_frames()
        self.watch_tile_frames()
        await self.start_agent()
        await asyncio.sleep(0.5)
        await self.video()
        await self.tiles()


def main(check=None, script=__file__):
    """Runs `check` (a Still, by default) inside a network namespace of its own: `script` runs
    itself again there."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if os.environ.get("ORVANE_NETNS") != "1":
        base.precheck()
        os.execv(base.NETNS_RUN, [base.NETNS_RUN, sys.executable, os.path.abspath(script), "--build", build])
    sys.exit((check or Still)(build).run())


if __name__ == "__main__":
    main()
