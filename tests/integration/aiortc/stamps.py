#!/usr/bin/python3
"""Every picture has its own time stamp, and the time stamps follow the wall clock.

    stamps.py --build BUILD_DIR

Runs inside a private network namespace with the set-up of still.py (Xvfb, devserver, the
unattended agent, the aiortc viewer). The viewer decodes the first picture, the screen then
stays still for 3 s, and a rectangle is drawn. The rectangle must be decoded within 1 s of
being drawn: a receiver that groups packets by RTP time stamp, as aiortc does, takes two
pictures that share one for a single picture and never shows the second. Between any two
decoded pictures the RTP time stamps (90 kHz) must differ by the time between the arrival of
their first packets, within 20 ms, and no two may be equal. Exit status 0 when every check holds, 1 when one fails,
77 when the machine cannot run it.
"""
import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import aiortc_session as base  # noqa: E402
import still  # noqa: E402

STILL_S = 3.0
RECT = (400, 200, 320, 240)  # x, y, w, h on the 1280 x 720 screen
RECT_RGB = (230, 40, 40)
TOLERANCE_S = 0.020


class Stamps(still.Still):
    def __init__(self, build):
        super().__init__(build)
        self.pictures = []  # (RTP time stamp, the rectangle shows), as decoded
        self.sent = []  # (RTP time stamp from the first one, arrival of the picture's first packet)
        self.first_stamp = None
        self.ended = True  # the last packet seen ended a picture (marker bit)

    def watch_packets(self):
        from aiortc import rtcrtpreceiver
        original = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet

        async def handle(receiver, packet, arrival_time_ms):
            if len(packet.payload) > 0 and packet.payload_type == self.payload_type(receiver):
                if self.first_stamp is None:
                    self.first_stamp = packet.timestamp
                stamp = (packet.timestamp - self.first_stamp) % (1 << 32)
                if self.ended or not self.sent or self.sent[-1][0] != stamp:
                    self.sent.append((stamp, arrival_time_ms / 1000.0))
                self.ended = packet.marker
            return await original(receiver, packet, arrival_time_ms)

        rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = handle

    @staticmethod
    def payload_type(receiver):
        """The H.264 payload type (retransmissions come with another one)."""
        codecs = getattr(receiver, "_RTCRtpReceiver__codecs", {})
        return next((pt for pt, c in codecs.items() if c.mimeType.lower() == "video/h264"), None)

    def watch_pictures(self):
        import aiortc_viewer
        stamps = self

        async def read_video(viewer, tr):
            while True:
                try:
                    frame = await tr.recv()
                except Exception:  # the track ended
                    return
                # Converted off the event loop: packets keep being taken in meanwhile, and
                # their arrival times stay true.
                img = await asyncio.get_running_loop().run_in_executor(None, lambda: frame.to_ndarray(format="rgb24"))
                x, y, w, h = RECT
                sy, sx = img.shape[0] / base.H, img.shape[1] / base.W
                inside = img[int((y + h // 2) * sy), int((x + w // 2) * sx)].tolist()
                stamps.pictures.append((frame.pts, base.near(inside, RECT_RGB, 40), time.monotonic()))
                viewer.video_frames += 1
                viewer.poke()

        aiortc_viewer.Viewer.read_video = read_video

    async def run_async(self):
        import aiortc_viewer
        self.watch_pictures()
        self.watch_packets()
        await self.start_agent()
        await asyncio.sleep(0.5)
        v = aiortc_viewer.Viewer(self.viewer_args(True))
        try:
            await v.run([])
            await v.step("frames=1")
            await asyncio.sleep(STILL_S)
            x, y, w, h = RECT
            drawn = time.monotonic()
            self.env.x(os.path.join(self.build, "orvane-e2e-xpaint"), "fill", str(x), str(y), str(w), str(h),
                       "%02x%02x%02x" % RECT_RGB)
            try:
                await v.until("the rectangle", lambda: any(p[1] for p in self.pictures), timeout=3.0)
            except Exception:
                pass
            shown = next((p[2] for p in self.pictures if p[1]), None)
            self.check(shown is not None and shown - drawn < 1.0,
                       "the rectangle drawn after a still screen of 3 s is decoded within 1 s ("
                       + (f"{(shown - drawn) * 1000:.0f} ms" if shown else "never") + ")")
            await asyncio.sleep(0.5)
            await v.step("end")
        finally:
            await v.close()

        pics = self.pictures
        self.check(len(pics) >= 3, f"{len(pics)} pictures decoded (at least 3: before, during and after the still screen)")
        stamps = [p[0] for p in pics]
        self.check(len(set(stamps)) == len(stamps), f"every decoded picture has its own time stamp ({stamps})")
        # Every picture that arrived (a picture begins after a packet with the marker bit), not
        # only those decoded: aiortc decodes a picture only once the next one begins.
        sent = self.sent
        self.check(len({p[0] for p in sent}) == len(sent),
                   f"every picture sent has its own time stamp ({[p[0] for p in sent]})")
        worst = 0.0
        for (s0, t0), (s1, t1) in zip(sent, sent[1:]):
            worst = max(worst, abs((s1 - s0) / 90000.0 - (t1 - t0)))
        span = (sent[-1][0] - sent[0][0]) / 90000.0 if sent else 0.0
        wall = sent[-1][1] - sent[0][1] if sent else 0.0
        self.check(len(sent) >= 3 and worst <= TOLERANCE_S,
                   f"time stamps follow the wall clock: {span * 1000:.0f} ms of time stamps for {wall * 1000:.0f} ms "
                   f"between the first picture's arrival and the last one's ({len(sent)} pictures); the largest "
                   f"difference between neighbours {worst * 1000:.1f} ms (at most {TOLERANCE_S * 1000:.0f} ms)")

def main():
    still.main(Stamps, __file__)


if __name__ == "__main__":
    main()
