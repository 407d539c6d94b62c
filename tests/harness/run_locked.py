#!/usr/bin/env python3
"""run_locked.py LOCK_FILE WAIT_SECONDS CMD ARGS...

Runs CMD while holding an exclusive flock on LOCK_FILE, like `flock -o`: the
lock stays with this process, which waits for CMD, so a process that CMD
leaves behind does not keep holding it. Unlike flock(1), it passes on the
signals that would otherwise end only itself: SIGTERM and SIGHUP (a `kill`, a
closed terminal) always, SIGINT and SIGQUIT unless the terminal sent them to
the whole foreground group, CMD included. So CMD runs its own cleanup whatever
stops the run. Exit status: CMD's (128 + N when signal N ended it), or 75 when
the lock was not free within WAIT_SECONDS.
"""
import fcntl
import os
import signal
import subprocess
import sys
import time


def from_terminal():
    """True when this process's group has the terminal, so a key press
    signalled every process of the group."""
    for stream in (sys.stdin, sys.stderr, sys.stdout):
        try:
            return os.tcgetpgrp(stream.fileno()) == os.getpgrp()
        except (OSError, ValueError):
            continue
    return False


def main():
    if len(sys.argv) < 4:
        sys.stderr.write("usage: run_locked.py LOCK_FILE WAIT_SECONDS CMD ARGS...\n")
        return 2
    lock_file, wait, cmd = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    # Not inherited by CMD (Python's descriptors are close-on-exec).
    fd = os.open(lock_file, os.O_RDWR | os.O_CREAT, 0o644)
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() >= deadline:
                return 75
            time.sleep(0.5)

    child = None
    pending = []

    def forward(signum, _frame):
        if signum in (signal.SIGINT, signal.SIGQUIT) and from_terminal():
            return
        if child is None:
            pending.append(signum)  # passed on once CMD has started
        elif child.poll() is None:
            child.send_signal(signum)

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
        signal.signal(signum, forward)
    child = subprocess.Popen(cmd)
    for signum in pending:
        child.send_signal(signum)
    status = child.wait()
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
