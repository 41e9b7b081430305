#!/usr/bin/env python3
"""Browser smoke check of the viewer against a scripted agent.

Run through smoke.sh, which puts everything in a private network namespace. It starts the
development server, plays the agent with aiortc (answers the offer, sends the info message, a
tile frame or an H.264 track, answers tools requests, takes pushed files) and drives headless
Chromium over the DevTools protocol through window.orvane. Exit status 0 when every check holds.
"""
import asyncio
import base64
import fractions
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

import av
import numpy as np
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/support"))
from wsclient import WS  # noqa: E402

HOST = "10.77.0.1"
PORT = 8090
CDP_PORT = 9339


# ---- the scripted agent -----------------------------------------------------------------------

def jpeg_tile(w, h, rgb):
    c = av.CodecContext.create("mjpeg", "w")
    c.width, c.height, c.pix_fmt = w, h, "yuvj420p"
    c.thread_count = 1
    c.time_base = fractions.Fraction(1, 25)
    img = np.zeros((h, w, 3), dtype=np.uint8)
    img[:, :] = rgb
    f = av.VideoFrame.from_ndarray(img, format="rgb24").reformat(format="yuvj420p")
    return b"".join(bytes(p) for p in c.encode(f) + c.encode(None))


def tile_frame(width, height, seq):
    geometry = struct.pack(">BHHBB", 0, width, height, 0, 2)
    batch = bytearray([3])
    for y in range(0, height, 64):
        for x in range(0, width, 64):
            w, h = min(64, width - x), min(64, height - y)
            msg = struct.pack(">BIHHHH", 1, seq, x, y, w, h) + jpeg_tile(w, h, ((x * 3) % 256, (y * 5) % 256, 128))
            batch += struct.pack(">I", len(msg)) + msg
    return geometry, bytes(batch), struct.pack(">BI", 2, seq)


class Moving(VideoStreamTrack):
    async def recv(self):
        pts, tb = await self.next_timestamp()
        img = np.zeros((240, 320, 3), dtype=np.uint8)
        img[:, :, 1] = (pts // 3000) % 256
        f = av.VideoFrame.from_ndarray(img, format="rgb24")
        f.pts, f.time_base = pts, tb
        return f


class Agent:
    def __init__(self, download_bytes):
        self.code = None
        self.got = {"input": [], "tools": [], "file": [], "offer": None}
        self.download_bytes = download_bytes
        self.pc = None

    async def run(self):
        self.ws = await WS.connect(HOST, PORT, "/ws?role=agent&mode=attended")
        while True:
            m = json.loads(await self.ws.recv())
            t = m.get("type")
            if t == "hello":
                self.code = m.get("code")
            elif t == "request":
                self.session = m["session"]
                self.got["request"] = m
                self.ws.send_text(json.dumps({"type": "accept", "session": self.session}))
            elif t == "ice":
                self.pc = RTCPeerConnection()
                self.pc.on("datachannel", self.channel)
            elif t == "signal":
                d = m.get("data") or {}
                if "sdp" in d and d["sdp"]["type"] == "offer":
                    sdp = d["sdp"]["sdp"]
                    self.got["offer"] = sdp
                    await self.pc.setRemoteDescription(RTCSessionDescription(sdp, "offer"))
                    if "m=video" in sdp and "H264/90000" in sdp.upper():
                        for tr in self.pc.getTransceivers():
                            if tr.kind == "video":
                                tr.sender.replaceTrack(Moving())
                                tr.direction = "sendonly"
                    await self.pc.setLocalDescription(await self.pc.createAnswer())
                    ld = self.pc.localDescription
                    self.ws.send_text(json.dumps({"type": "signal", "session": self.session,
                                             "data": {"sdp": {"type": ld.type, "sdp": ld.sdp}}}))
            elif t == "ended":
                return

    def channel(self, ch):
        label = ch.label
        video = self.got["offer"] and "m=video" in self.got["offer"]

        def opened():
            if label == "input":
                ch.send(json.dumps({"codec": "h264" if video else "jpeg", "host": "smokehost", "level": "",
                                    "mode": "attended", "monitors": 2, "os": "windows", "t": "info"}))
                ch.send(json.dumps({"capture": "standard screen copy", "fps": 30, "h": 240, "hw": False,
                                    "name": "OpenH264", "t": "enc", "w": 320}))
                ch.send(json.dumps({"t": "clip", "text": "from remote\r\nline 2"}))
            elif label == "screen" and not video:
                for part in tile_frame(200, 130, 1):
                    ch.send(part)

        if ch.readyState == "open":
            opened()
        else:
            ch.on("open", opened)

        @ch.on("message")
        def on_message(msg):
            if label == "file":
                self.got["file"].append(msg if isinstance(msg, str) else len(msg))
                if isinstance(msg, str) and json.loads(msg).get("done"):
                    total = sum(x for x in self.got["file"] if isinstance(x, int))
                    ch.send(json.dumps({"bytes": total, "ok": total == 70000, "saved": "C:\\Users\\p\\Downloads\\Orvane\\push.bin"}))
                return
            if not isinstance(msg, str):
                return
            self.got[label].append(json.loads(msg))
            if label == "tools":
                self.tools(ch, json.loads(msg))

    def tools(self, ch, req):
        op, rid = req.get("op"), req.get("id", "")
        if op == "info":
            ch.send(json.dumps({"host": "smokehost", "id": rid, "ok": True, "os": "windows",
                                "places": [{"label": "Temp", "path": "C:\\Windows\\Temp"}],
                                "sep": "\\", "shells": ["powershell", "cmd"], "user": "person"}))
        elif op == "fs.list":
            ch.send(json.dumps({"entries": [{"dir": True, "mtime": 0, "name": "<b>x</b>", "size": 0},
                                            {"dir": False, "mtime": 1700000000, "name": "a.txt", "size": 5}],
                                "id": rid, "ok": True, "path": req.get("path") or "C:\\"}))
        elif op == "fs.get":
            data = self.download_bytes
            ch.send(json.dumps({"ev": "fs.begin", "id": rid, "name": "big.bin", "size": len(data)}))
            for off in range(0, len(data), 49152):
                ch.send(json.dumps({"data": base64.b64encode(data[off:off + 49152]).decode(), "ev": "fs.chunk", "id": rid}))
            ch.send(json.dumps({"done": True, "id": rid, "ok": True}))
        elif op == "shell.start":
            ch.send(json.dumps({"data": "PS C:\\> ", "ev": "shell.out", "sid": req["sid"]}))
            ch.send(json.dumps({"id": rid, "ok": True}))
        elif op == "shell.in":
            if req.get("data") == "exit\r\n":
                ch.send(json.dumps({"code": 3, "ev": "shell.exit", "sid": req["sid"]}))
            else:
                ch.send(json.dumps({"data": "ran " + req.get("data", ""), "ev": "shell.out", "sid": req["sid"]}))
        elif op == "proc.list":
            ch.send(json.dumps({"id": rid, "ok": True, "procs": [
                {"cpu": 1.5, "mem": 1000, "name": "idle.exe", "pid": 10, "ppid": 1},
                {"cpu": 99.0, "mem": 50, "name": "busy.exe", "pid": 11, "ppid": 1},
                {"cpu": 0, "mem": 900000, "name": "big.exe", "pid": 12, "ppid": 1}]}))
        elif op == "proc.kill":
            ch.send(json.dumps({"error": "that is a system process", "id": rid} if req.get("pid", 0) <= 4 else {"id": rid, "ok": True}))
        elif op == "svc.list":
            ch.send(json.dumps({"id": rid, "ok": True, "services": [
                {"display": "Print Spooler", "name": "Spooler", "start": "auto", "state": "running"},
                {"display": "Orvane Agent", "name": "OrvaneAgent", "start": "auto", "state": "running"}]}))
        elif op == "svc.ctl":
            ok = not (req.get("name", "").lower() == "orvaneagent" and req.get("action") != "start")
            ch.send(json.dumps({"id": rid, "ok": True} if ok else {"error": "stopping the Orvane service would end this connection", "id": rid}))
        else:
            ch.send(json.dumps({"error": f'unknown operation "{op}"', "id": rid}))


# ---- the browser ------------------------------------------------------------------------------

class Browser:
    async def start(self, url):
        self.profile = tempfile.mkdtemp(prefix="viewer-smoke-")
        self.proc = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={self.profile}",
             f"--remote-debugging-port={CDP_PORT}", "--remote-debugging-address=127.0.0.1", "--window-size=1280,800",
             "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                tabs = json.load(urllib.request.urlopen(f"http://127.0.0.1:{CDP_PORT}/json"))
                page = next(t for t in tabs if t["type"] == "page")
                break
            except Exception:
                await asyncio.sleep(0.1)
        path = page["webSocketDebuggerUrl"].split(str(CDP_PORT), 1)[1]
        self.ws = await WS.connect("127.0.0.1", CDP_PORT, path)
        self.next, self.waiting, self.console = 1, {}, []
        asyncio.ensure_future(self.reader())
        await self.call("Runtime.enable")
        await self.call("Page.enable")
        await self.call("Page.navigate", url=url)
        await asyncio.sleep(1.0)

    async def reader(self):
        while True:
            try:
                m = json.loads(await self.ws.recv())
            except (ConnectionError, asyncio.IncompleteReadError):
                return
            if "id" in m and m["id"] in self.waiting:
                self.waiting.pop(m["id"]).set_result(m)
            elif m.get("method") == "Runtime.consoleAPICalled" and m["params"]["type"] in ("error", "assert"):
                self.console.append(json.dumps(m["params"]["args"])[:300])
            elif m.get("method") == "Runtime.exceptionThrown":
                self.console.append(json.dumps(m["params"]["exceptionDetails"])[:400])

    async def call(self, method, **params):
        i = self.next
        self.next += 1
        fut = asyncio.get_event_loop().create_future()
        self.waiting[i] = fut
        self.ws.send_text(json.dumps({"id": i, "method": method, "params": params}))
        return await asyncio.wait_for(fut, 30)

    async def eval(self, expr):
        r = await self.call("Runtime.evaluate", expression=expr, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r.get("result", {}):
            raise RuntimeError(json.dumps(r["result"]["exceptionDetails"])[:500])
        return r["result"]["result"].get("value")

    async def until(self, expr, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            v = await self.eval(expr)
            if v:
                return v
            await asyncio.sleep(0.2)
        raise AssertionError(f"timed out waiting for {expr}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


async def scenario(tiles):
    data = bytes((i * 7) % 256 for i in range(100000))
    agent = Agent(data)
    task = asyncio.ensure_future(agent.run())
    while agent.code is None:
        await asyncio.sleep(0.05)
    b = Browser()
    await b.start(f"http://{HOST}:{PORT}/")
    fails = []

    def check(ok, what):
        print(("  ok   " if ok else "  FAIL ") + what)
        if not ok:
            fails.append(what)

    try:
        await b.eval(f"orvane.connect({{code: '{agent.code}', name: 'Tess Tech', tiles: {json.dumps(tiles)}}})")
        await b.until("orvane.state === 'connected'")
        check(True, "peer connection connected")
        check(agent.got["request"]["from"] == "Tess Tech", "request names the technician")
        offer = agent.got["offer"]
        check(("m=video" in offer) == (not tiles), "offer has video only without the tiles option")
        if not tiles:
            check("H264/90000" in offer.upper().split("M=VIDEO", 1)[1], "offer's video section carries H.264")
        await b.until("orvane.info && orvane.info.host === 'smokehost'")
        check(await b.eval("document.querySelector('#monitor').options.length") == 2, "monitor list from info")
        check(await b.eval("orvane.encoder && orvane.encoder.name") == "OpenH264", "encoder report kept")
        check(await b.until("document.querySelector('#clip-text').value") == "from remote\nline 2", "remote clipboard shown")
        check(await b.eval("orvane.clip") == "from remote\r\nline 2", "remote clipboard kept exactly")
        await b.eval("document.querySelector('#clip-send').click()")
        await asyncio.sleep(0.3)
        check({"t": "clip", "text": "from remote\r\nline 2"} in agent.got["input"], "clipboard sent back with its line breaks")
        if tiles:
            await b.until("orvane.tilesDrawn >= 12")
            check(await b.eval("[canvas.width, canvas.height].join('x')") == "200x130", "canvas sized by geometry")
            px = await b.eval("Array.from(canvas.getContext('2d').getImageData(70, 70, 1, 1).data).slice(0, 3)")
            check(abs(px[0] - 192) < 24 and abs(px[2] - 128) < 24, f"tile drawn at its place ({px})")
        else:
            st = await b.until("orvane.stats().then(s => s.framesDecoded > 5 && s)")
            check(st["frameWidth"] == 320 and st["frameHeight"] == 240, f"video decoded ({st})")
        # Input: a click in the middle of the picture, keys, text and controls.
        box = await b.eval("(() => { const r = document.querySelector('#screen').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        for t in ("mousePressed", "mouseReleased"):
            await b.call("Input.dispatchMouseEvent", type=t, x=box[0], y=box[1], button="left", clickCount=1)
        await b.call("Input.dispatchKeyEvent", type="keyDown", code="KeyA", key="a", windowsVirtualKeyCode=65)
        await b.call("Input.dispatchKeyEvent", type="keyUp", code="KeyA", key="a", windowsVirtualKeyCode=65)
        await b.eval("document.querySelector('#quality').value = 90; document.querySelector('#quality').dispatchEvent(new Event('change'))")
        await b.eval("document.querySelector('#cad').click(); document.querySelector('#refresh').click()")
        await b.eval("document.querySelector('#type-text').value = 'héllo'; document.querySelector('#type-send').click()")
        await asyncio.sleep(0.5)
        got = agent.got["input"]
        kinds = [m["t"] for m in got]
        md = next((m for m in got if m["t"] == "md"), None)
        check(md is not None and abs(md["x"] - 0.5) < 0.02 and abs(md["y"] - 0.5) < 0.02 and md["b"] == 0, f"click at the centre ({md})")
        check("mu" in kinds, "button released")
        check({"t": "kd", "code": "KeyA"} in got and {"t": "ku", "code": "KeyA"} in got, "key down and up by code")
        check({"t": "quality", "q": 90, "fps": 30} in got, "quality message with whole numbers")
        check({"t": "cad"} in got and {"t": "refresh"} in got, "Ctrl+Alt+Del and refresh")
        check({"t": "type", "text": "héllo"} in got, "typed text")
        # Tools.
        info = await b.eval("orvane.tool('info')")
        check(info.get("ok") and info.get("sep") == "\\", "tools info")
        ls = await b.eval("orvane.tool('fs.list', {path: 'C:\\\\'})")
        check(len(ls.get("entries", [])) == 2, "fs.list through tool()")
        await b.until("document.querySelectorAll('#fs-body tr').length === 2")
        check(await b.eval("document.querySelector('#fs-body b') === null"), "remote names shown as text, not markup")
        if os.environ.get("SMOKE_SHOT"):
            await b.eval("document.querySelector('[data-tab=files]').click()")
            await asyncio.sleep(0.3)
            shot = await b.call("Page.captureScreenshot", format="png")
            with open(os.environ["SMOKE_SHOT"] + ("-tiles" if tiles else "-video") + ".png", "wb") as f:
                f.write(base64.b64decode(shot["result"]["data"]))
        # Shell console: output before and after the start reply, input with a Windows line end.
        await b.eval("document.querySelector('[data-tab=shell]').click(); document.querySelector('#shell-open').click()")
        await b.until("document.querySelector('.console-out') && document.querySelector('.console-out').textContent.includes('PS C:')")
        await b.until("!document.querySelector('.console-in').disabled")
        await b.eval("(() => { const i = document.querySelector('.console-in'); i.value = 'dir'; i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); })()")
        await b.until("document.querySelector('.console-out').textContent.includes('ran dir')")
        check({"op": "shell.in", "sid": "s1", "data": "dir\r\n"} in [{k: m.get(k) for k in ("op", "sid", "data")} for m in agent.got["tools"]], "shell input with CRLF")
        await b.eval("(() => { const i = document.querySelector('.console-in'); i.value = 'exit'; i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); })()")
        await b.until("document.querySelector('.console-out').textContent.includes('exited with code 3')")
        check(True, "shell console shows output and exit")
        # Process table sorted by CPU, then by memory.
        await b.eval("document.querySelector('[data-tab=procs]').click()")
        await b.until("document.querySelectorAll('#proc-body tr').length === 3")
        names = await b.eval("[...document.querySelectorAll('#proc-body tr td:nth-child(2)')].map(t => t.textContent)")
        check(names == ["busy.exe", "idle.exe", "big.exe"], f"processes by CPU ({names})")
        await b.eval("document.querySelector('#proc-table th[data-key=mem]').click()")
        names = await b.eval("[...document.querySelectorAll('#proc-body tr td:nth-child(2)')].map(t => t.textContent)")
        check(names == ["big.exe", "idle.exe", "busy.exe"], f"processes by memory ({names})")
        k = await b.eval("orvane.tool('proc.kill', {pid: 4})")
        check(k.get("error") == "that is a system process", "proc.kill reply")
        await b.eval("document.querySelector('[data-tab=services]').click()")
        await b.until("document.querySelectorAll('#svc-body tr').length === 2")
        await b.eval("(() => { const b = [...document.querySelectorAll('#svc-body tr')].find(r => r.textContent.includes('OrvaneAgent')).querySelector('.actions button:nth-child(2)'); b.click(); b.click(); })()")
        await b.until("document.querySelector('#svc-msg').textContent.includes('would end this connection')")
        check(True, "service control error shown")
        got_file = await b.eval("orvane.tool('fs.get', {path: 'C:\\\\big.bin'})")
        check(got_file.get("done") and base64.b64decode(got_file["data"]) == data, "download reassembled")
        push = await b.eval("orvane.push('push.bin', new Uint8Array(70000))")
        check(push.get("ok") and push.get("bytes") == 70000, f"file pushed ({push})")
        hdr = json.loads(agent.got["file"][0])
        check(hdr == {"name": "push.bin", "size": 70000}, "file header")
        await b.eval("orvane.end()")
        await asyncio.sleep(0.5)
        check({"t": "end"} in agent.got["input"], "end sent on the input channel")
        check(not b.console, "no console errors: " + "; ".join(b.console))
    finally:
        b.stop()
        task.cancel()
        if agent.pc:
            await agent.pc.close()
    return fails


async def main():
    server = subprocess.Popen([sys.argv[1], "-listen", f"{HOST}:{PORT}", "-viewer", sys.argv[2]],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            try:
                socket.create_connection((HOST, PORT), 0.2).close()
                break
            except OSError:
                await asyncio.sleep(0.1)
        fails = []
        for tiles in (True, False):
            print("tiles" if tiles else "video")
            fails += await scenario(tiles)
    finally:
        server.terminate()
        server.wait(5)
    print("PASS" if not fails else f"{len(fails)} FAILED")
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
