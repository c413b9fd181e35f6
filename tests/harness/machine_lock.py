"""A lock that serialises engine tests across every run on the machine.

Engine tests check machine-wide state (/dev/shm entries, sanitizer logs), so
two test runs at once (two build trees, say) would see each other's segments
as leaks. Every engine test class and the conformance runner hold this lock
while they run; a second run waits for it. Within one process it nests.
"""

import contextlib
import fcntl
import os
import threading

LOCK_PATH = os.environ.get("LF_MACHINE_LOCK", "/tmp/lanternforge-engine-tests.lock")

_mutex = threading.Lock()
_depth = 0
_fd = -1


def acquire() -> None:
    global _depth, _fd
    with _mutex:
        if _depth == 0:
            fd = os.open(LOCK_PATH, os.O_RDWR | os.O_CREAT, 0o666)
            fcntl.flock(fd, fcntl.LOCK_EX)
            _fd = fd
        _depth += 1


def release() -> None:
    global _depth, _fd
    with _mutex:
        if _depth == 0:
            return
        _depth -= 1
        if _depth == 0:
            fcntl.flock(_fd, fcntl.LOCK_UN)
            os.close(_fd)
            _fd = -1


@contextlib.contextmanager
def held():
    acquire()
    try:
        yield
    finally:
        release()
