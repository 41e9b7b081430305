#!/usr/bin/python3
"""Prints the per-session figures of a soak report (soak.py --report FILE)."""
import json
import statistics
import sys


def main():
    with open(sys.argv[1]) as f:
        r = json.load(f)
    figs, times = r["figures"], r["timings"]
    if len(figs) < 2:
        print("too few sessions measured")
        return 1
    first, last = figs[0], figs[-1]
    n = len(figs) - 1
    print(f"sessions                      {len(figs)} ({'all checks held' if r['ok'] else 'a check FAILED'})")
    print(f"after the first session       fds {first['fds']}  threads {first['threads']}  "
          f"rss {first['rss'] / 1e6:.1f} MB")
    print(f"after the last session        fds {last['fds']}  threads {last['threads']}  "
          f"rss {last['rss'] / 1e6:.1f} MB")
    per_rss = (last["rss"] - first["rss"]) / n
    print(f"left behind per session       fds {(last['fds'] - first['fds']) / n:+.2f}  "
          f"threads {(last['threads'] - first['threads']) / n:+.2f}  rss {per_rss / 1e3:+.1f} KB "
          f"({per_rss / first['rss'] * 100:+.3f} % of the reference)")
    if len(figs) > 2:
        # The first session of each kind loads what the process keeps (code, the screen copy's
        # shared memory): from the second session on, what each one leaves behind.
        warm = figs[1]
        per_warm = (last["rss"] - warm["rss"]) / (len(figs) - 2)
        print(f"  after both kinds ran once   rss {per_warm / 1e3:+.1f} KB per session "
              f"({per_warm / first['rss'] * 100:+.3f} % of the reference)")
    peak = max(f["rss"] for f in figs)
    print(f"peak rss between sessions     {peak / 1e6:.1f} MB ({peak / first['rss']:.2f} x the reference)")
    for video in (True, False):
        sel = [t for t in times if t["video"] == video and t["way"] != "stop"]
        if not sel:
            continue
        setup = statistics.median(t["setup"] for t in sel)
        down = statistics.median(t["teardown"] for t in sel if t["way"] != "link")
        print(f"{'h264' if video else 'tiles':5s} median set-up to first picture {setup * 1e3:6.0f} ms, "
              f"median end to ended {down * 1e3:6.0f} ms")
    for t in times:
        if t["way"] == "stop":
            print(f"stop with a session on, to exit {t['teardown'] * 1e3:6.0f} ms")
    ways = {}
    for f in figs[1:]:
        ways.setdefault(f["way"], []).append(f)
    for way, fs in sorted(ways.items()):
        print(f"  ended by {way:12s} {len(fs):3d} sessions, rss after them "
              f"{statistics.median(x['rss'] for x in fs) / 1e6:.1f} MB (median)")
    return 0 if r["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
