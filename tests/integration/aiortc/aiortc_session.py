#!/usr/bin/python3
"""The real support program against a second, independent WebRTC peer: the scripted aiortc viewer.

    aiortc_session.py --build BUILD_DIR (video|tiles)

Outside a network namespace it checks what it needs (python3-aiortc; root or a user namespace)
and runs itself again through tests/e2e/netns-run. Inside, it starts a private Xvfb, the
development server on 10.77.0.1, orvane-support on a pseudo-terminal (consent answered there) and
tests/support/aiortc_viewer.py, and checks one session: connected, the four channels open, the
"info" message, pointer moves reaching the X server, the screen (decoded H.264 frames, or the
JPEG tile stream rebuilt and checked), and "end" ending the session on both sides.
Exit status 0 when every check holds, 1 when one fails, 77 when the machine cannot run it.
"""
import argparse
import hashlib
import json
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
VIEWER = os.path.join(REPO, "tests", "support", "aiortc_viewer.py")
PTY_RUN = os.path.join(REPO, "tests", "e2e", "lib", "pty_run.py")
NETNS_RUN = os.path.join(REPO, "tests", "e2e", "netns-run")
ADDR = "10.77.0.1"
W, H = 1280, 720
SKIP = 77
# ORVANE_AIORTC_VERBOSE=1: the agent with -v and ORVANE_DEBUG, aiortc's own log in the viewer's.
VERBOSE = os.environ.get("ORVANE_AIORTC_VERBOSE") == "1"


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIP)


class Proc:
    """One child process whose output is collected by a thread (lines also kept as a log)."""

    def __init__(self, name, argv, logdir, env=None, stdin=False, lines=False):
        self.name = name
        self.log = open(os.path.join(logdir, f"{name}.log"), "wb")
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.out = b""
        self.lock = threading.Lock()
        self.lines = queue.Queue() if lines else None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            data = self.p.stdout.read1(65536)
            if not data:
                break
            self.log.write(data)
            self.log.flush()
            with self.lock:
                self.out += data
            if self.lines is not None:
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    self.lines.put(line.decode(errors="replace"))
        if self.lines is not None:
            self.lines.put(None)

    def text(self):
        with self.lock:
            s = self.out.decode(errors="replace")
        return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", s).replace("\r", "")

    def wait_for(self, pattern, timeout=15.0, start=0):
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.text()[start:])
            if m:
                return m
            if self.p.poll() is not None:
                raise AssertionError(f"{self.name} ended ({self.p.returncode}) before printing {pattern!r}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name} did not print {pattern!r} within {timeout} s")
            time.sleep(0.05)

    def write(self, line):
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()

    def tail(self, n=30):
        return "\n".join(self.text().split("\n")[-n:])


class Env:
    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="orvane-aiortc-")
        self.procs = []
        self.display = None

    def env(self, **extra):
        e = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
        e["NO_PROXY"] = e["no_proxy"] = "*"
        e.update(extra)
        return e

    def start(self, name, argv, **kw):
        p = Proc(name, argv, self.dir, **kw)
        self.procs.append(p)
        return p

    def start_xvfb(self):
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{W}x{H}x24", "-nolisten", "tcp",
                              "-noreset", "+extension", "XTEST", "+extension", "DAMAGE", "+extension", "RANDR"],
                             pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        got = b""
        deadline = time.monotonic() + 10
        while not got.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([r], [], [], 0.2)[0]:
                chunk = os.read(r, 64)
                if not chunk:
                    break
                got += chunk
        os.close(r)
        if not got.strip().isdigit():
            p.kill()
            raise AssertionError("Xvfb reported no display")
        self.xvfb = p
        self.display = ":" + got.decode().strip()

    def x(self, *argv):
        return subprocess.run(argv, env=self.env(DISPLAY=self.display), capture_output=True, text=True,
                              timeout=10, check=True).stdout

    def pointer(self):
        out = self.x("xdotool", "getmouselocation", "--shell")
        return int(re.search(r"X=(\d+)", out)[1]), int(re.search(r"Y=(\d+)", out)[1])

    def close(self, dump):
        for p in reversed(self.procs):
            p.stop()
        if getattr(self, "xvfb", None):
            self.xvfb.terminate()
            self.xvfb.wait(5)
        if dump:
            for p in self.procs:
                print(f"--- {p.name} ---\n{p.tail()}")
            print(f"logs in {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class Checks:
    def __init__(self):
        self.fails = []

    def __call__(self, ok, what):
        print(("  ok   " if ok else "  FAIL ") + what, flush=True)
        if not ok:
            self.fails.append(what)
        return ok


def near(rgb, want, tol=16):
    return len(rgb) == 3 and all(abs(a - b) <= tol for a, b in zip(rgb, want))


def run(build, scenario):
    env = Env(build)
    check = Checks()
    ok = False
    try:
        env.start_xvfb()
        env.x("xsetroot", "-solid", "#336699")
        server = env.start("devserver", [os.path.join(build, "orvane-devserver"), "-listen", f"{ADDR}:0", "-v"],
                           env=env.env())
        port = int(server.wait_for(r"listening on http://[\d.]+:(\d+)")[1])
        url = f"http://{ADDR}:{port}"
        home = os.path.join(env.dir, "home")
        os.makedirs(home)
        agent = env.start("agent", [sys.executable, PTY_RUN, "--", os.path.join(build, "orvane-support"), "-server", url]
                          + (["-v"] if VERBOSE else []),
                          env=env.env(DISPLAY=env.display, ORVANE_CONSENT="console", HOME=home, LANG="C.UTF-8",
                                      **({"ORVANE_DEBUG": "1"} if VERBOSE else {})),
                          stdin=True)
        m = agent.wait_for(r"▶  (\S+) (\S+)  ◀")
        code = m[1] + m[2]
        agent.wait_for(r"  • Waiting for your technician")

        video = scenario == "video"
        download = os.path.join(home, "download.bin")
        blob = os.urandom(200000)
        with open(download, "wb") as f:
            f.write(blob)
        steps = ["info"]
        moves = [(0.25, 0.75), (0.5, 0.5), (1.0, 0.0)]
        for fx, fy in moves:
            steps += ["send=" + json.dumps({"t": "mm", "x": fx, "y": fy}), "pause=pointer"]
        if video:
            # The capture reports only changed screens, and aiortc hands a picture over only once
            # the next one starts: the screen keeps changing while frames are counted. A change
            # of quality and frame rate then rebuilds the encoder: a new report and geometry.
            steps += ["enc", "pause=animate", "frames=5",
                      "send=" + json.dumps({"t": "quality", "q": 90, "fps": 15}), "enc=2", "pause=still"]
        else:
            # A still screen sends nothing; a change sends a frame; "refresh", a monitor index
            # that names no monitor and a change of quality each resend the whole picture.
            # A fine pattern on the screen then lets the quality show in the size of the tiles.
            steps += ["tiles=1", "sleep=1", "pause=tiles-still", "pause=draw", "tiles=2", "pause=pattern", "tiles=3",
                      "send=" + json.dumps({"t": "refresh"}), "tiles=4",
                      "send=" + json.dumps({"t": "mon", "i": 5}), "tiles=5",
                      "send=" + json.dumps({"t": "quality", "q": 30, "fps": 5}), "tiles=6"]
        if not video:
            # aiortc accepts at most 65,536 bytes a message (a=max-message-size:65536): the
            # download comes in pieces that fit and arrives whole, and a clipboard text larger
            # than that is reported to the viewer instead of vanishing.
            steps += ["download=" + download, "pause=bigclip", "clip-error"]
        # Messages that do not decode are ignored and the channel goes on working.
        for bad in ('{"t":"mm","x":"left","y":0.2}', '{"t":"md","x":0.2,"y":0.2,"b":1.5}', 'not json', '[1,2]'):
            steps.append("send-raw=" + bad)
        steps += ["send=" + json.dumps({"t": "mm", "x": 0.75, "y": 0.25}), "pause=pointer"]
        moves.append((0.75, 0.25))
        # After "end" the agent's side is gone: a pointer message no longer moves the pointer.
        # (Its peer connection closes without telling aiortc, which would notice only when ICE
        # consent checks time out, so the viewer does not wait for that.)
        steps += ["end", "send=" + json.dumps({"t": "mm", "x": 0.1, "y": 0.1}), "sleep=1", "pause=after-end"]
        last = (round(0.75 * (W - 1)), round(0.25 * (H - 1)))
        mark = len(agent.text())
        viewer = env.start("viewer", [sys.executable, VIEWER, "--server", url, "--code", code, "--name", "Aio Tech"]
                           + (["--video", "--block-files"] if video else []) + (["--debug"] if VERBOSE else []) + steps, env=env.env(), stdin=True, lines=True)
        agent.wait_for(r"Allow access\? \[y/N\] ", start=mark)
        check("Aio Tech wants to view and control this computer." in agent.text()[mark:], "consent names the technician")
        agent.write("y")

        animating = threading.Event()

        def animate():
            # Two shades close to the screen's colour, alternating.
            i = 0
            while animating.is_set():
                env.x("xsetroot", "-solid", ("#336699", "#386b9e")[i % 2])
                i += 1
                time.sleep(0.1)

        seen = []
        moved = iter(moves)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            try:
                line = viewer.lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None:
                break
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            seen.append(ev)
            if ev.get("ev") == "pause" and ev.get("name") == "pointer":
                fx, fy = next(moved)
                want = (round(fx * (W - 1)), round(fy * (H - 1)))
                t_end = time.monotonic() + 5
                at = env.pointer()
                while (abs(at[0] - want[0]) > 1 or abs(at[1] - want[1]) > 1) and time.monotonic() < t_end:
                    time.sleep(0.05)
                    at = env.pointer()
                check(abs(at[0] - want[0]) <= 1 and abs(at[1] - want[1]) <= 1, f"pointer message moved the X pointer to {at} (want {want})")
                viewer.write("")
            elif ev.get("ev") == "pause" and ev.get("name") == "tiles-still":
                n = sum(e.get("ev") == "tile-frame" for e in seen)
                check(n == 1, f"a still screen sends no further tile frames ({n} frames in all)")
                viewer.write("")
            elif ev.get("ev") == "pause" and ev.get("name") == "after-end":
                at = env.pointer()
                check(abs(at[0] - last[0]) <= 1 and abs(at[1] - last[1]) <= 1, f"a pointer message after the end is not injected (pointer at {at})")
                viewer.write("")
            elif ev.get("ev") == "pause" and ev.get("name") == "animate":
                animating.set()
                threading.Thread(target=animate, daemon=True).start()
                viewer.write("")
            elif ev.get("ev") == "pause" and ev.get("name") == "still":
                animating.clear()
                viewer.write("")
            elif ev.get("ev") == "pause" and ev.get("name") == "pattern":
                env.x("xsetroot", "-mod", "3", "5", "-fg", "#ffffff", "-bg", "#203040")
                viewer.write("")
            elif ev.get("ev") == "pause" and ev.get("name") == "bigclip":
                xc = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env=env.env(DISPLAY=env.display))
                xc.communicate(b"x" * 70000)
                viewer.write("")
            elif ev.get("ev") == "download":
                check(ev.get("reply", {}).get("ok") is True and ev.get("got") == len(blob)
                      and ev.get("sha256") == hashlib.sha256(blob).hexdigest(),
                      f"a download to aiortc arrives whole and ends ok ({ev.get('got')} of {len(blob)} bytes, "
                      f"pieces {ev.get('pieces')}, reply {ev.get('reply')})")
            elif ev.get("ev") == "step" and ev.get("step") == "clip-error":
                note = next((e["msg"] for e in reversed(seen) if e.get("ev") == "input"
                             and e.get("msg", {}).get("t") == "clip" and "error" in e.get("msg", {})), {})
                check("more than this viewer accepts (65536)" in note.get("error", ""),
                      f"a clipboard text too large for aiortc is reported to it ({note})")
            elif ev.get("ev") == "pause" and ev.get("name") == "draw":
                env.x("xsetroot", "-solid", "#cc3311")
                viewer.write("")
        viewer.p.wait(10)

        evs = lambda kind: [e for e in seen if e.get("ev") == kind]
        check(not evs("fail"), f"viewer ran every step {[e['error'] for e in evs('fail')]}")
        check(viewer.p.returncode == 0, f"viewer exit status {viewer.p.returncode}")
        offer = (evs("offer") or [{}])[0]
        check(offer.get("video") == video, f"offer {'with' if video else 'without'} video ({offer})")
        check(any(e.get("state") == "connected" for e in evs("state")), "peer connection connected")
        check(sorted(e["label"] for e in evs("open")) == ["file", "input", "screen", "tools"], "the four channels opened")
        check(bool(evs("ready")), "connected with all channels open")
        agent.wait_for(r"  • Connected: Aio Tech is viewing this computer", start=mark, timeout=1)

        infos = [e["msg"] for e in evs("input") if e["msg"].get("t") == "info"]
        check(len(infos) == 1, f"one info message ({len(infos)})")
        if infos:
            info = infos[0]
            check(sorted(info) == ["codec", "host", "level", "mode", "monitors", "os", "t"], f"info keys {sorted(info)}")
            check(info.get("codec") == ("h264" if video else "jpeg"), f"info codec {info.get('codec')}")
            check(info.get("mode") == "attended" and info.get("monitors") == 1 and info.get("os") == "linux"
                  and info.get("level") == "" and isinstance(info.get("host"), str) and info["host"],
                  f"info values {info}")

        # The video session asks for files to be blocked: the "file" channel says so once.
        files = [e.get("text") for e in evs("message") if e.get("label") == "file"]
        want = ['{"error":"File transfer is turned off for this account"}'] if video else []
        check(files == want, f'"file" channel messages {files}')

        # The pointer beside the picture, in either kind of session: its shape, then where it is.
        pointer = [e for e in seen if e.get("ev") in ("cursor-shape", "cursor")]
        check(bool(pointer) and pointer[0]["ev"] == "cursor-shape" and 1 <= pointer[0]["w"] <= 128,
              f"the cursor's shape comes first {pointer[:1]}")
        pos = [e for e in pointer if e["ev"] == "cursor"]
        check(bool(pos) and pos[0]["visible"] and 0 <= pos[0]["x"] < W and 0 <= pos[0]["y"] < H,
              f"and the pointer's position on the picture {pos[:1]}")

        if video:
            geos = evs("geometry")
            check(bool(geos) and (geos[0]["w"], geos[0]["h"], geos[0]["mon"], geos[0]["mons"]) == (W, H, 0, 1),
                  f"geometry message on the screen channel {geos[:1]}")
            encs = [e["msg"] for e in evs("input") if e["msg"].get("t") == "enc"]
            check(bool(encs) and (encs[0].get("w"), encs[0].get("h")) == (W, H), f"encoder report {encs[:1]}")
            frames = evs("video-frame")
            check(bool(evs("track")) and len(frames) >= 3, f"H.264 frames decoded ({len(frames)} reported)")
            check(all((f["w"], f["h"]) == (W, H) for f in frames), f"decoded frames at {W}x{H}: {[(f['w'], f['h']) for f in frames]}")
            check(bool(frames) and near(frames[-1]["centre"], (0x33, 0x66, 0x99)), f"picture shows the screen's colour {frames[-1]['centre'] if frames else None}")
            check(max((e["n"] for e in evs("frames")), default=0) >= 5, "at least five frames")
            check(len(encs) >= 2 and encs[1].get("fps") == 15 and (encs[1].get("w"), encs[1].get("h")) == (W, H),
                  f"a change of quality and frame rate rebuilds the encoder {encs[1:2]}")
            check(len(geos) >= 2, f"and resends the geometry ({len(geos)} geometry messages)")
        else:
            geos = evs("geometry")
            check(bool(geos) and all((g["w"], g["h"], g["mon"], g["mons"]) == (W, H, 0, 1) for g in geos),
                  f"geometry messages {geos}")
            check(not evs("screen-error"), f"tile stream well formed {[e['error'] for e in evs('screen-error')][:5]}")
            tf = evs("tile-frame")
            cols, rows = -(-W // 64), -(-H // 64)
            check(len(tf) >= 2 and tf[0]["seq"] == 1 and tf[0]["tiles"] == cols * rows and tf[0]["covered"] == 1.0,
                  f"first tile frame: all {cols * rows} tiles, the whole {W}x{H} picture ({tf[:1]})")
            check(len(tf) >= 1 and near(tf[0]["centre"], (0x33, 0x66, 0x99)), f"tiles show the screen's colour {tf[0]['centre'] if tf else None}")
            check(len(tf) >= 2 and tf[1]["seq"] == 2 and tf[1]["tiles"] > 0 and near(tf[1]["centre"], (0xcc, 0x33, 0x11)),
                  f"a change of the screen arrives as a second frame {tf[1:2]}")
            # Geometry before frames 1, 4, 5 and 6: the order of events shows which frame followed.
            order = [e["ev"] for e in seen if e.get("ev") in ("geometry", "tile-frame")]
            check(order == ["geometry"] + ["tile-frame"] * 3 + ["geometry", "tile-frame"] * 3,
                  f"geometry, then every tile again, after refresh, mon and quality ({order})")
            check(len(tf) == 6 and all(t["tiles"] == cols * rows and t["covered"] == 1.0 for t in tf[3:]),
                  f"full frames carry all {cols * rows} tiles {[t['tiles'] for t in tf[3:]]}")
            check(len(tf) == 6 and tf[5]["bytes"] < tf[4]["bytes"] * 0.9,
                  f"quality 30 makes smaller tiles than 70 ({[t['bytes'] for t in tf[4:]]})")

        ended = [e for e in evs("server") if e["msg"].get("type") == "ended"]
        check(bool(ended), 'viewer\'s "end" on the input channel: the server tells the viewer "ended"')
        try:
            agent.wait_for(r"  • Session ended\. You can close this window\.", start=mark, timeout=10)
            check(True, "agent: Session ended. You can close this window.")
        except AssertionError as e:
            check(False, str(e))
        time.sleep(0.3)
        check(agent.p.poll() is None, "the agent keeps running after the session")
        ok = not check.fails
    except Exception as e:  # a step of the set-up failed: report it with the logs
        print(f"  FAIL {type(e).__name__}: {e}")
    finally:
        env.close(dump=not ok)
    print("PASS" if ok else f"FAILED: {check.fails}")
    return 0 if ok else 1


def precheck():
    """Skips (77) unless python3-aiortc, a private network namespace and the X tools are here."""
    try:
        import aiortc  # noqa: F401
        import av  # noqa: F401
        import numpy  # noqa: F401
    except ImportError:
        skip("python3-aiortc is not installed")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0 and \
            subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"], capture_output=True).returncode != 0:
        skip("cannot make a private network namespace (needs root)")
    for tool in ("Xvfb", "xdotool", "xsetroot"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("scenario", choices=["video", "tiles"])
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if os.environ.get("ORVANE_NETNS") != "1":
        precheck()
        os.execv(NETNS_RUN, [NETNS_RUN, sys.executable, os.path.abspath(__file__), "--build", build, args.scenario])
    sys.exit(run(build, args.scenario))


if __name__ == "__main__":
    main()
