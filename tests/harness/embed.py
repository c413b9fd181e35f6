"""Runs the embed host (tests/embed_host), our own program hosting the engine
through its embed SAPI: one module start-up, then the script as several
requests, optionally in forked workers."""

import re
from typing import NamedTuple

from . import procs
from .ini import define_args
from .paths import EMBED_HOST, EXTENSION

_DELIMITER = re.compile(r"^--- request (\d+) pid (\d+) ---\n", re.MULTILINE)


class EmbedRequest(NamedTuple):
    index: int  # 1-based, within its process
    pid: int
    output: str


class EmbedResult(NamedTuple):
    returncode: int
    stdout: str
    stderr: str

    def requests(self) -> list[EmbedRequest]:
        """stdout split at the host's delimiter lines, in the order printed
        (with workers: all of worker 1's requests, then worker 2's, ...)."""
        found = []
        matches = list(_DELIMITER.finditer(self.stdout))
        for i, m in enumerate(matches):
            end = matches[i + 1].start() if i + 1 < len(matches) else len(self.stdout)
            found.append(EmbedRequest(int(m.group(1)), int(m.group(2)),
                                      self.stdout[m.end():end]))
        return found

    def outputs(self) -> list[str]:
        return [r.output for r in self.requests()]

    @property
    def preamble(self) -> str:
        """Whatever was printed before the first request (start-up output)."""
        m = _DELIMITER.search(self.stdout)
        return self.stdout[:m.start()] if m else self.stdout


def embed_command(script, requests: int = 1, workers: int = 0, ini: dict | None = None,
                  extension=EXTENSION, load_as: str = "zend_extension",
                  extra_extensions=()) -> list[str]:
    if not EMBED_HOST.is_file():
        raise FileNotFoundError(f"embed host not built: {EMBED_HOST}")
    cmd = [str(EMBED_HOST), *define_args(extension, load_as, extra_extensions, ini)]
    cmd += ["-r", str(requests), "-w", str(workers), str(script)]
    return cmd


def run_embed(script, requests: int = 1, workers: int = 0, ini: dict | None = None,
              extension=EXTENSION, load_as: str = "zend_extension", timeout: float = 60,
              extra_extensions=(), env: dict | None = None) -> EmbedResult:
    """Runs script as `requests` requests (in each of `workers` forked
    workers when workers > 0). Returns EmbedResult(returncode, stdout,
    stderr), unpackable as a triple; .requests() separates the outputs.
    env: variables laid over the current environment (None removes one).
    Raises subprocess.TimeoutExpired (after killing the host and its
    workers) when it takes longer than timeout."""
    cmd = embed_command(script, requests, workers, ini, extension, load_as, extra_extensions)
    done = procs.run(cmd, f"embed host ({script})", timeout, env=env)
    return EmbedResult(done.returncode, done.stdout, done.stderr)
