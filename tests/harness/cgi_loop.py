"""Runs a script many times in one php-cgi process (php-cgi -T), the
engine's own repeat loop: module start-up once, then WARMUP + COUNT requests
of the same script."""

import re
from typing import NamedTuple

from . import procs
from .ini import define_args
from .paths import EXTENSION, PHP_CGI

_ELAPSED = re.compile(r"^Elapsed time: (\d+(?:\.\d+)?) sec$", re.MULTILINE)


class CgiLoopResult(NamedTuple):
    returncode: int
    stdout: str
    stderr: str

    @property
    def elapsed(self) -> float | None:
        """The COUNT runs' wall time as php-cgi reports it on stderr."""
        m = _ELAPSED.search(self.stderr)
        return float(m.group(1)) if m else None


def run_cgi_loop(script, warmup: int, count: int, ini: dict | None = None,
                 extension=EXTENSION, load_as: str = "zend_extension", headers: bool = True,
                 timeout: float = 120, env: dict | None = None) -> CgiLoopResult:
    """php-cgi8.2 -n -T WARMUP,COUNT [-d ...] script. Every run's output,
    CGI headers included unless headers=False (-q), goes to stdout in turn.
    env: variables laid over the current environment (None removes one).
    Returns CgiLoopResult(returncode, stdout, stderr)."""
    if warmup < 0 or count < 1:
        raise ValueError("warmup must be >= 0 and count >= 1")
    cmd = [str(PHP_CGI), "-n"]
    if not headers:
        cmd.append("-q")
    cmd += ["-T", f"{warmup},{count}", *define_args(extension, load_as, (), ini)]
    cmd.append(str(script))
    done = procs.run(cmd, f"php-cgi loop ({script})", timeout, env=env)
    return CgiLoopResult(done.returncode, done.stdout, done.stderr)
