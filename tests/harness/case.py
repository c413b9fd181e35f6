"""EngineTestCase: a TestCase that fails when a test leaves shared memory or
processes behind.

setUp snapshots /dev/shm and the SysV shared memory segments and notes which
programs the harness has started so far; after the test (and after its own
tearDown and cleanups, whatever order they run in) the test fails if a new
/dev/shm entry or SysV segment is left, or if any program the harness started
during the test (fpm master or workers, embed host or its workers, php-cgi,
php) still has a live process. What is found is then removed or killed, so
one leak does not spill into the next test. With LF_SANITIZER_LOG_DIR set, a
test (or class) during which a sanitizer report was written there fails too,
with the report.

The snapshot sees the whole machine, so each class holds the machine-wide
engine-test lock (machine_lock) while it runs.
"""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

from . import machine_lock, procs, sanitizer
from .fpm import FpmServer

SHM_DIR = Path("/dev/shm")
SYSV_SHM = Path("/proc/sysvipc/shm")


def shm_entries() -> set[str]:
    try:
        return set(os.listdir(SHM_DIR))
    except FileNotFoundError:
        return set()


def sysv_segments() -> dict[int, str]:
    """SysV shared memory segments by shmid, each with its /proc line."""
    segments = {}
    try:
        lines = SYSV_SHM.read_text().splitlines()[1:]
    except FileNotFoundError:
        return segments
    for line in lines:
        fields = line.split()
        if len(fields) > 1:
            segments[int(fields[1])] = " ".join(fields)
    return segments


def _remove_shm_entry(name: str) -> None:
    path = SHM_DIR / name
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            path.unlink()
        except FileNotFoundError:
            pass


def _remove_sysv_segment(shmid: int) -> None:
    # Python's stdlib has no shmctl; ipcrm is in util-linux, on every Debian.
    procs.run(["ipcrm", "-m", str(shmid)], "ipcrm", timeout=10)


class EngineTestCase(unittest.TestCase):
    # Set False in a class whose shared server creates shared memory while
    # its tests run; the class-wide check still applies.
    check_shm_per_test = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        machine_lock.acquire()
        cls.addClassCleanup(machine_lock.release)
        cls._class_mark = procs.mark()
        cls._class_shm = shm_entries()
        cls._class_sysv = set(sysv_segments())
        cls._class_reports = sanitizer.report_files()
        cls.addClassCleanup(cls._check_class_leaks)

    def setUp(self):
        super().setUp()
        self._mark = procs.mark()
        self._shm_before = shm_entries()
        self._sysv_before = set(sysv_segments())
        self._reports_before = sanitizer.report_files()
        # Cleanups run last-in first-out, so this one runs after the test's
        # own tearDown and every cleanup registered later.
        self.addCleanup(self._check_leaks)

    # -- helpers ------------------------------------------------------------

    def start_fpm(self, **kwargs) -> FpmServer:
        """Starts an FpmServer for this test; it is stopped (and its
        directory removed) after the test, before the leak check."""
        server = FpmServer(**kwargs)
        self.addCleanup(server.close)
        server.start()
        return server

    @classmethod
    def start_class_fpm(cls, **kwargs) -> FpmServer:
        """An FpmServer shared by the class's tests, for use in setUpClass."""
        server = FpmServer(**kwargs)
        cls.addClassCleanup(server.close)
        server.start()
        return server

    def make_tmpdir(self) -> Path:
        path = Path(tempfile.mkdtemp(prefix="lf-test-"))
        self.addCleanup(shutil.rmtree, path, ignore_errors=True)
        return path

    # -- leak checks --------------------------------------------------------

    @staticmethod
    def _leaks(mark: int, shm_before: set[str] | None, sysv_before: set[int] | None,
               reports_before: dict[str, int]) -> list[str]:
        problems = []
        for tracked, pids in procs.leftovers(mark):
            survivors = tracked.kill()
            problems.append(f"{tracked.description} left processes {pids} running"
                            + (f" ({survivors} survived SIGKILL)" if survivors else ""))
        if shm_before is not None:
            for name in sorted(shm_entries() - shm_before):
                problems.append(f"/dev/shm/{name} left behind")
                _remove_shm_entry(name)
        if sysv_before is not None:
            segments = sysv_segments()
            for shmid in sorted(set(segments) - sysv_before):
                problems.append(f"SysV shared memory segment left behind: {segments[shmid]}")
                _remove_sysv_segment(shmid)
        # After the processes are gone: a dying one writes its report first.
        for report in sanitizer.new_reports(reports_before):
            problems.append("sanitizer report " + report)
        return problems

    def _check_leaks(self):
        check_shm = self.check_shm_per_test
        problems = self._leaks(self._mark,
                               self._shm_before if check_shm else None,
                               self._sysv_before if check_shm else None,
                               self._reports_before)
        # Reports told here are not told again by the class's check.
        type(self)._class_reports = sanitizer.report_files()
        if problems:
            self.fail("left behind by the test:\n  " + "\n  ".join(problems))

    @classmethod
    def _check_class_leaks(cls):
        problems = cls._leaks(cls._class_mark, cls._class_shm, cls._class_sysv,
                              cls._class_reports)
        if problems:
            raise AssertionError(f"left behind by {cls.__name__}:\n  " + "\n  ".join(problems))
