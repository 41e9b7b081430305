#!/usr/bin/python3
"""Many sessions in a row against one agent, and nothing of them stays behind.

    soak.py --build BUILD_DIR [--sessions N] [--report FILE]

Like aiortc_session.py it runs itself inside a private network namespace (tests/e2e/netns-run)
with its own Xvfb and devserver. The unattended agent (orvane-agent, so that no consent prompt
is needed) serves one aiortc viewer session after another, H.264 and JPEG tiles in turn, and each
session ends a different way: the viewer's "end" on the input channel, the server's "ended", the
viewer's peer connection closing, the server link dropping (a relay between the agent and the
devserver cuts it), and the viewer's own server connection going away. Every session must show
the screen before it ends. A last session is ended by stopping the agent (SIGTERM): it must exit
at once and cleanly.

After each session (once the agent has reported it ended) the agent's open descriptors
(/proc/PID/fd), threads (/proc/PID/task) and resident memory are read. The descriptors and
threads after the last session must equal those after the first, and the resident memory must
grow by less than 10 MB (not checked with --sanitized: the address sanitizer holds freed memory
back in its quarantine, so resident memory says nothing there). With --report the figures go to FILE as JSON (the benchmark uses it).
Exit status 0 when every check holds, 1 when one fails, 77 when the machine cannot run it.
"""
import argparse
import asyncio
import json
import os
import subprocess
import sys
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import aiortc_session as base  # noqa: E402

ADDR = base.ADDR
DEVICE, SECRET = "soak1", "soak-secret"
ONLINE = "  • Online — ready for remote access"
# Time for the threads and descriptors of an ended session to go (teardown runs on its own).
SETTLE = 5.0


def proc_figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    mem = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                mem[key] = int(value.split()[0]) * 1024
    # Resident memory, and of it the heap and stacks (anonymous) and the mapped files (code).
    return {"fds": fds, "threads": threads, "rss": mem.get("VmRSS", 0), "anon": mem.get("RssAnon", 0),
            "file": mem.get("RssFile", 0)}


class Relay:
    """A TCP relay between the agent and the devserver whose connections can be cut."""

    def __init__(self, port):
        self.port = port
        self.pairs = []
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self.accept, ADDR, 0)
        return self.server.sockets[0].getsockname()[1]

    async def accept(self, r, w):
        try:
            ur, uw = await asyncio.open_connection(ADDR, self.port)
        except OSError:
            w.close()
            return
        pair = (w, uw)
        self.pairs.append(pair)

        async def pipe(src, dst):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                dst.close()

        await asyncio.gather(pipe(r, uw), pipe(ur, w))
        if pair in self.pairs:
            self.pairs.remove(pair)

    def cut(self):
        for a, b in self.pairs:
            for w in (a, b):
                w.transport.abort()
        self.pairs = []


class Soak:
    def __init__(self, build, sessions, report, sanitized=False):
        self.sanitized = sanitized
        self.build = build
        self.sessions = sessions
        self.report = report
        self.env = base.Env(build)
        self.check = base.Checks()
        self.figures = []
        self.timings = []

    def online_count(self):
        return self.agent.text().count(ONLINE)

    async def wait_text(self, what, cond, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not cond():
            if self.agent.p.poll() is not None:
                raise AssertionError(f"the agent ended ({self.agent.p.returncode}) waiting for {what}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            await asyncio.sleep(0.02)

    def viewer_args(self, video):
        return types.SimpleNamespace(server=self.url, code=None, device=DEVICE, name="Soak Tech",
                                     video=video, block_files=False, timeout=20.0, debug=False)

    async def one(self, n, video, way):
        import aiortc_viewer
        v = aiortc_viewer.Viewer(self.viewer_args(video))
        online = self.online_count()
        lost = self.agent.text().count("Connection lost")
        t0 = time.monotonic()
        try:
            # The session is up once the screen shows: a decoded frame, or a whole tile frame.
            await v.run(["info", "frames=1" if video else "tiles=1"])
            t_up = time.monotonic()
            if way == "end":
                await v.step("end")
            elif way == "ended":
                v.ws.send({"type": "end"})
            elif way == "close":
                await v.pc.close()
            elif way == "link":
                self.relay.cut()
            elif way == "viewer-gone":
                v.ws.w.close()
            await self.wait_text(f"session {n} ({way}) to end", lambda: self.online_count() > online)
            if way == "link":
                # Back on line: a new link says hello, which reports the same status again.
                await self.wait_text("the link to come back",
                                     lambda: self.agent.text().count("Connection lost") > lost
                                     and self.online_count() > online + 1, timeout=40.0)
            t_down = time.monotonic()
        finally:
            await v.close()
        self.timings.append({"setup": t_up - t0, "teardown": t_down - t_up, "way": way, "video": video})

    async def settle(self, want=None):
        """The agent's figures once its ended sessions had time to go: when they are back at
        `want`, or have not changed for a second (at most SETTLE s)."""
        deadline = time.monotonic() + SETTLE
        fig = proc_figures(self.agent.p.pid)
        since, last = time.monotonic(), fig
        while time.monotonic() < deadline:
            if want and fig["fds"] <= want["fds"] and fig["threads"] <= want["threads"]:
                break
            if not want and time.monotonic() - since >= 1.0:
                break
            await asyncio.sleep(0.1)
            fig = proc_figures(self.agent.p.pid)
            if (fig["fds"], fig["threads"]) != (last["fds"], last["threads"]):
                since, last = time.monotonic(), fig
        return fig

    def on_event(self, fields):
        """Every event a viewer reports (also written to the viewers' log)."""

    async def start_agent(self):
        """The devserver, the relay and the unattended agent, on line."""
        import aiortc_viewer
        # What the viewers see goes to a log of its own, not to this program's output.
        vlog = open(os.path.join(self.env.dir, "viewers.log"), "w")

        def emit(**fields):
            vlog.write(json.dumps(fields, sort_keys=True) + "\n")
            self.on_event(fields)

        aiortc_viewer.emit = emit
        devices = os.path.join(self.env.dir, "devices.json")
        with open(devices, "w") as f:
            json.dump({DEVICE: {"secret": SECRET}}, f)
        server = self.env.start("devserver", [os.path.join(self.build, "orvane-devserver"), "-listen", f"{ADDR}:0",
                                              "-devices", devices, "-v"], env=self.env.env())
        port = int(server.wait_for(r"listening on http://[\d.]+:(\d+)")[1])
        self.url = f"http://{ADDR}:{port}"
        self.relay = Relay(port)
        relay_port = await self.relay.start()
        home = os.path.join(self.env.dir, "home")
        os.makedirs(home)
        # ORVANE_SOAK_WRAP runs the agent under a tool (a heap profiler, say: debugging).
        wrap = os.environ.get("ORVANE_SOAK_WRAP", "").split()
        self.agent = self.env.start("agent", wrap + [os.path.join(self.build, "orvane-agent"), "-server",
                                                     f"http://{ADDR}:{relay_port}"],
                                    env=self.env.env(DISPLAY=self.env.display, HOME=home, LANG="C.UTF-8",
                                                     ORVANE_DEVICE_ID=DEVICE, ORVANE_DEVICE_SECRET=SECRET))
        await self.wait_text("the agent to come on line", lambda: self.online_count() >= 1)

    async def run_async(self):
        await self.start_agent()

        # Each way ends an H.264 session and a tile session in turn. Link drops are few: the
        # agent's back-off grows with each one (1, 2, 4 s).
        ways = ["end", "ended", "close", "viewer-gone"]
        links = (5, self.sessions // 2 + 1, self.sessions - 4)
        if os.environ.get("ORVANE_SOAK_WAYS"):  # only these ways (debugging)
            ways, links = os.environ["ORVANE_SOAK_WAYS"].split(","), ()
        first = None
        for n in range(self.sessions):
            video = n % 2 == 0
            way = "link" if n in links else ways[(n // 2) % len(ways)]
            await self.one(n + 1, video, way)
            fig = await self.settle(first)
            fig.update(n=n + 1, way=way, video=video)
            self.figures.append(fig)
            print(f"  session {n + 1:2d} {'h264 ' if video else 'tiles'} {way:11s} fds {fig['fds']:4d} "
                  f"threads {fig['threads']:3d} rss {fig['rss'] / 1e6:6.1f} MB (anon {fig['anon'] / 1e6:5.1f}, "
                  f"files {fig['file'] / 1e6:5.1f})", flush=True)
            if first is None:
                first = fig

        if os.environ.get("ORVANE_SOAK_HOLD"):  # time to look at the agent (debugging)
            print(f"  agent pid {self.agent.p.pid}", flush=True)
            await asyncio.sleep(float(os.environ["ORVANE_SOAK_HOLD"]))
        last = self.figures[-1]
        self.check(last["fds"] == first["fds"], f"open descriptors after the last session ({last['fds']}) "
                   f"equal those after the first ({first['fds']})")
        self.check(last["threads"] == first["threads"], f"threads after the last session ({last['threads']}) "
                   f"equal those after the first ({first['threads']})")
        grew = last["rss"] - first["rss"]
        if self.sanitized:
            print(f"resident memory grew by {grew / 1e6:.1f} MB (not checked: sanitizer build)")
        else:
            self.check(grew < 10e6, f"resident memory grew by {grew / 1e6:.1f} MB (less than 10 MB)")
        self.check(self.agent.p.poll() is None, "the agent keeps running")
        if os.environ.get("ORVANE_SOAK_WRAP"):
            # Stop the agent itself, not the tool, and give the tool time to write its report.
            for child in subprocess.run(["pgrep", "-x", "orvane-agent", "-P", str(self.agent.p.pid)], capture_output=True,
                                        text=True).stdout.split():
                os.kill(int(child), 15)
            await asyncio.to_thread(self.agent.p.wait, 120)
            return
        await self.stop_during_session()

    async def stop_during_session(self):
        """Stop with a session on: the agent tears it down and exits, 0, within a few seconds."""
        import aiortc_viewer
        v = aiortc_viewer.Viewer(self.viewer_args(True))
        try:
            await v.run(["info", "frames=1"])
            t0 = time.monotonic()
            self.agent.p.terminate()
            try:
                rc = await asyncio.wait_for(asyncio.to_thread(self.agent.p.wait), 10.0)
            except asyncio.TimeoutError:
                rc = None
            took = time.monotonic() - t0
            self.timings.append({"setup": 0.0, "teardown": took, "way": "stop", "video": True})
            self.check(rc == 0, f"stopped with a session on, the agent exits 0 (got {rc})")
            self.check(took < 5.0, f"stopped with a session on, the agent exits within 5 s ({took:.1f} s)")
        finally:
            await v.close()

    animate_screen = True

    def run(self):
        ok = False
        try:
            self.env.start_xvfb()
            self.env.x("xsetroot", "-solid", "#336699")
            # The screen keeps changing a little, so that each session has pictures to send.
            animating = threading.Event()
            if self.animate_screen:
                animating.set()

            def animate():
                i = 0
                while animating.is_set():
                    self.env.x("xsetroot", "-solid", ("#336699", "#386b9e")[i % 2])
                    i += 1
                    time.sleep(0.2)

            threading.Thread(target=animate, daemon=True).start()
            try:
                asyncio.run(self.run_async())
            finally:
                animating.clear()
            ok = not self.check.fails
        except Exception as e:  # a step failed: report it with the logs
            print(f"  FAIL {type(e).__name__}: {e}")
        finally:
            self.env.close(dump=not ok)
        if self.report:
            with open(self.report, "w") as f:
                json.dump({"figures": self.figures, "timings": self.timings, "ok": ok}, f)
        print("PASS" if ok else f"FAILED: {self.check.fails}")
        return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--sessions", type=int, default=40)
    ap.add_argument("--report")
    ap.add_argument("--sanitized", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if os.environ.get("ORVANE_NETNS") != "1":
        base.precheck()
        argv = [sys.executable, os.path.abspath(__file__), "--build", build, "--sessions", str(args.sessions)]
        if args.report:
            argv += ["--report", os.path.abspath(args.report)]
        if args.sanitized:
            argv += ["--sanitized"]
        os.execv(base.NETNS_RUN, [base.NETNS_RUN] + argv)
    sys.exit(Soak(build, args.sessions, args.report, args.sanitized).run())


if __name__ == "__main__":
    main()
