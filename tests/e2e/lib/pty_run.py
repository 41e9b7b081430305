#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal, as a person would run it in a console window.

    pty_run.py [--log FILE] [--pid-file FILE] [--cols N] [--rows N] -- COMMAND [ARGS...]

Everything the command writes goes to this program's standard output and, when given, to the
log file. Every line read from this program's standard input is typed into the terminal.
SIGINT, SIGTERM and SIGHUP received here are passed on to the command; the exit status is the
command's (128 + N when signal N ended it). If this program ends first, the command is killed.
"""
import argparse
import errno
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios


def reap(pid: int) -> int:
    """Waits briefly for the command to end, then kills it."""
    for _ in range(50):
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            return st
        select.select([], [], [], 0.1)
    os.kill(pid, signal.SIGKILL)
    return os.waitpid(pid, 0)[1]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    ap.add_argument("--pid-file")
    ap.add_argument("--cols", type=int, default=120)
    ap.add_argument("--rows", type=int, default=40)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not cmd:
        ap.error("no command")

    pid, master = pty.fork()
    if pid == 0:
        # A console program starts with the usual signal actions, whatever ours were.
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
            signal.signal(s, signal.SIG_DFL)
        try:
            os.execvp(cmd[0], cmd)
        except OSError as e:
            os.write(2, f"pty_run: {cmd[0]}: {e.strerror}\n".encode())
        os._exit(127)

    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", args.rows, args.cols, 0, 0))
    if args.pid_file:
        with open(args.pid_file, "w") as f:
            f.write(f"{pid}\n")

    def forward(signum, _frame):
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            pass

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, forward)

    log = open(args.log, "ab", buffering=0) if args.log else None
    out = sys.stdout.buffer
    stdin_fd = sys.stdin.fileno()
    watch = [master, stdin_fd]
    pending = b""
    status = None
    try:
        while True:
            try:
                ready, _, _ = select.select(watch, [], [], 0.2)
            except InterruptedError:
                continue
            if master in ready:
                try:
                    data = os.read(master, 65536)
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    data = b""
                if not data:
                    break  # the command closed the terminal: it has ended
                out.write(data)
                out.flush()
                if log:
                    log.write(data)
            if stdin_fd in ready:
                chunk = os.read(stdin_fd, 65536)
                if not chunk:
                    watch.remove(stdin_fd)
                else:
                    pending += chunk
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        # The terminal turns CR into the line feed the program reads.
                        os.write(master, line + b"\r")
            if status is None:
                done, st = os.waitpid(pid, os.WNOHANG)
                if done:
                    status = st
            elif not ready:
                break  # ended, and its output has been drained
    finally:
        if status is None:
            status = reap(pid)
        if log:
            log.close()
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
