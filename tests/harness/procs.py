"""Starts and tracks every process the harness runs.

Each program is started in a session (and so a process group) of its own. Its
forked children (fpm workers, embed host workers) share that group, so "is
anything it started still running" is a question about the group, answered
from /proc, and holds even for children whose parent has died.
"""

import atexit
import os
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

from . import sanitizer

_lock = threading.Lock()
_tracked: list["Tracked"] = []
_serial = 0


def _process_state(pid: int) -> tuple[int, str] | None:
    """(process group, state letter) of pid, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read().decode("ascii", "replace")
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    # The command name may hold spaces or parentheses; fields follow the last ')'.
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[2]), fields[0]


def alive(pid: int) -> bool:
    """Whether pid is a live (non-zombie) process."""
    state = _process_state(pid)
    return state is not None and state[1] not in ("Z", "X")


def group_members(pgid: int) -> list[int]:
    """Live processes in process group pgid. Zombies are not counted: they
    run nothing and hold no resources but their table entry."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        state = _process_state(int(name))
        if state is not None and state[0] == pgid and state[1] not in ("Z", "X"):
            members.append(int(name))
    return sorted(members)


def children_of(pid: int) -> list[int]:
    """Live direct children of pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read().decode("ascii", "replace")
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] not in ("Z", "X"):
            found.append(int(name))
    return sorted(found)


@dataclass(eq=False)
class Tracked:
    """One program started by the harness, with everything it forked."""

    serial: int
    description: str
    popen: subprocess.Popen

    @property
    def pid(self) -> int:
        return self.popen.pid

    @property
    def pgid(self) -> int:
        # start_new_session makes the program its group's leader.
        return self.popen.pid

    def members(self) -> list[int]:
        """Processes of this program still alive (the leader included until
        it has exited)."""
        self.popen.poll()  # reap the leader if it has exited
        return group_members(self.pgid)

    def signal_group(self, sig: int) -> None:
        try:
            os.killpg(self.pgid, sig)
        except ProcessLookupError:
            pass

    def kill(self, wait: float = 5.0) -> list[int]:
        """SIGKILLs the whole group; returns pids still alive after `wait`."""
        self.signal_group(signal.SIGKILL)
        deadline = time.monotonic() + wait
        # Reap the leader: until then it stays a zombie whose pid still
        # answers kill(pid, 0), and nothing may treat it as gone.
        try:
            self.popen.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            pass
        while True:
            left = self.members()
            if not left or time.monotonic() >= deadline:
                return left
            time.sleep(0.02)


def spawn(cmd, description: str, **popen_kwargs) -> Tracked:
    """Starts cmd in a new session and tracks it. stdin defaults to
    /dev/null so a program never reads the test runner's terminal. The
    environment (popen's env, or the current one) gets the sanitizer
    runtimes and options when LF_PRELOAD / LF_SANITIZER_LOG_DIR ask for
    them (see sanitizer.py)."""
    global _serial
    popen_kwargs.setdefault("stdin", subprocess.DEVNULL)
    env = popen_kwargs.get("env")
    popen_kwargs["env"] = sanitizer.apply(os.environ if env is None else env)
    popen_kwargs["start_new_session"] = True
    popen = subprocess.Popen([str(c) for c in cmd], **popen_kwargs)
    with _lock:
        _serial += 1
        tracked = Tracked(_serial, description, popen)
        _tracked.append(tracked)
    return tracked


def mark() -> int:
    """A point in time for started_since()/leftovers()."""
    with _lock:
        return _serial


def started_since(point: int) -> list[Tracked]:
    with _lock:
        return [t for t in _tracked if t.serial > point]


def leftovers(point: int = 0) -> list[tuple[Tracked, list[int]]]:
    """Programs started after `point` that still have live processes."""
    found = []
    for t in started_since(point):
        members = t.members()
        if members:
            found.append((t, members))
    return found


def environment(extra: dict | None) -> dict[str, str]:
    """The current environment with `extra` laid over it; an entry set to
    None removes that variable.

    PHP_INI_SCAN_DIR is emptied unless extra sets it: every program is run
    without php.ini (-n, or the embed host's own equivalent), and should that
    ever break, the system's conf.d (which enables modules we must not load)
    is still not scanned.
    """
    env = dict(os.environ)
    env["PHP_INI_SCAN_DIR"] = ""
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


def _decode(data: bytes | None) -> str:
    return (data or b"").decode("utf-8", "replace")


def run(cmd, description: str, timeout: float, input: bytes | str | None = None,
        env: dict | None = None, cwd=None) -> subprocess.CompletedProcess:
    """Runs cmd to completion and returns a text CompletedProcess. env holds
    variables laid over the current environment (see environment()).

    On timeout the whole process group is killed and
    subprocess.TimeoutExpired is raised with what was read so far. A forked
    child that outlives the program and keeps its stdout open makes this wait
    for the timeout too: that is a leak the caller should hear about.
    """
    if isinstance(input, str):
        input = input.encode()
    tracked = spawn(cmd, description,
                    stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=environment(env), cwd=cwd)
    try:
        out, err = tracked.popen.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        tracked.kill()
        out, err = tracked.popen.communicate()
        raise subprocess.TimeoutExpired(tracked.popen.args, timeout, _decode(out), _decode(err))
    return subprocess.CompletedProcess(tracked.popen.args, tracked.popen.returncode,
                                       _decode(out), _decode(err))


@atexit.register
def _kill_everything_left() -> None:
    # Last resort so an aborted test run leaves nothing behind.
    for t, _ in leftovers(0):
        t.kill(wait=1.0)
