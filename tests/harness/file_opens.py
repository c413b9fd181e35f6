"""Which of some files any process opened while a block ran, from the
kernel's inotify events (IN_OPEN): every open of a watched file queues one
before the open returns, so the events of a request are all there once its
response has come."""
import ctypes
import errno
import os
import struct

_libc = ctypes.CDLL(None, use_errno=True)
_IN_OPEN = 0x20
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = os.O_CLOEXEC
_EVENT = struct.Struct("iIII")  # wd, mask, cookie, len


class OpenWatch:
    """with OpenWatch(paths) as watch: ...; watch.opened() lists the
    watched paths opened since the watch began, in the order of their first
    open."""

    def __init__(self, paths):
        self.paths = [str(p) for p in paths]
        self._fd = -1
        self._by_wd = {}
        self._seen = []

    def __enter__(self):
        self._fd = _libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        for path in self.paths:
            wd = _libc.inotify_add_watch(self._fd, os.fsencode(path), _IN_OPEN)
            if wd < 0:
                raise OSError(ctypes.get_errno(), f"inotify_add_watch {path}")
            self._by_wd[wd] = path
        return self

    def __exit__(self, *exc):
        os.close(self._fd)
        self._fd = -1

    def opened(self):
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                break
            except OSError as e:
                if e.errno == errno.EINTR:
                    continue
                raise
            at = 0
            while at + _EVENT.size <= len(data):
                wd, mask, _, length = _EVENT.unpack_from(data, at)
                at += _EVENT.size + length
                path = self._by_wd.get(wd)
                if mask & _IN_OPEN and path is not None and path not in self._seen:
                    self._seen.append(path)
        return list(self._seen)
