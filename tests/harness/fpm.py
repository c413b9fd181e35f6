"""Runs php-fpm with a private configuration and sends it requests.

    with FpmServer(ini={"lanternforge.enable": "1"}) as fpm:
        r = fpm.request(FIXTURES / "x.php", query="a=1")

The master runs in the foreground (-F) in a session of its own, without any
php.ini (-n); the extension and ini entries are given with -d, which the
master applies at module start-up, before it forks the workers, so the
workers see them too. Entries in `pool_ini` are instead written to the pool
as php_admin_value and applied by each worker after it is forked.

fpm's own stderr and its error log (which, with catch_workers_output, also
receives every line the workers write to stderr, undecorated) are kept in
files in the server's directory; output() returns both. The directory
survives stop() and restart() so logs can be read afterwards; it is removed
by close() (or leaving the `with` block) when the server created it, unless
LF_KEEP_TMP is set.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

from . import fastcgi, procs
from .fastcgi import Response
from .ini import define_args, ini_quote, ini_value
from .paths import EXTENSION, PHP_FPM

__all__ = ["FpmServer", "FpmError", "Response"]

POOL = "lf"
# fpm gives children process_control_timeout to finish after SIGQUIT, then
# SIGTERM, then SIGKILL one second later; the master exits after its last
# child. Allow for all of that before killing anything.
PROCESS_CONTROL_TIMEOUT = 5
STOP_TIMEOUT = PROCESS_CONTROL_TIMEOUT + 10


class FpmError(RuntimeError):
    """fpm did not start, did not stop cleanly, or left processes behind."""


def _free_tcp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FpmServer:
    def __init__(self, extension=EXTENSION, ini: dict | None = None, workers: int = 2,
                 load_as: str = "zend_extension", tmpdir=None, listen: str = "unix",
                 pool_ini: dict | None = None, env: dict | None = None,
                 extra_extensions=(), pool_config: dict | None = None,
                 start_timeout: float = 20, extra_pools: dict | None = None):
        """extension: path of the module to load, or None for the bare engine.
        ini: entries passed as -d key=value to the master.
        pool_ini: entries written to the pool as php_admin_value, each
             value taken literally.
        extra_extensions: further modules (names or paths) loaded with
             -d extension=.
        pool_config: further pool directives, e.g. {"pm.max_requests": 5}.
        extra_pools: more pools of the same master, name -> their directives
             (e.g. {"user": "nobody"}), each with `workers` static workers
             and a socket of its own; request(..., pool=name) reaches one.
        env: variables laid over the current environment for the master
             (None removes one); workers inherit them (clear_env = no).
        listen: "unix" (socket in tmpdir) or "tcp" (127.0.0.1, free port).
        """
        if load_as not in ("zend_extension", "extension"):
            raise ValueError("load_as must be 'zend_extension' or 'extension'")
        if listen not in ("unix", "tcp"):
            raise ValueError("listen must be 'unix' or 'tcp'")
        if workers < 1:
            raise ValueError("workers must be at least 1")
        self.extension = Path(extension) if extension is not None else None
        self.ini = dict(ini or {})
        self.pool_ini = dict(pool_ini or {})
        self.workers = workers
        self.load_as = load_as
        self.extra_extensions = tuple(extra_extensions)
        self.pool_config = dict(pool_config or {})
        self.extra_pools = {name: dict(d) for name, d in (extra_pools or {}).items()}
        self.listen = listen
        self.env = dict(env or {})
        self.start_timeout = start_timeout
        self._own_tmpdir = tmpdir is None
        self.tmpdir = Path(tmpdir) if tmpdir is not None else None
        self._port: int | None = None
        self._proc: procs.Tracked | None = None
        self.returncode: int | None = None
        self.forced_stop = False
        # (stderr offset, error log offset) at each start, to give output()
        # in the order it was written across restarts.
        self._starts: list[tuple[int, int]] = []

    # -- files --------------------------------------------------------------

    @property
    def config_path(self) -> Path:
        return self.tmpdir / "php-fpm.conf"

    @property
    def error_log_path(self) -> Path:
        return self.tmpdir / "error.log"

    @property
    def stderr_path(self) -> Path:
        return self.tmpdir / "fpm.stderr"

    @property
    def stdout_path(self) -> Path:
        return self.tmpdir / "fpm.stdout"

    @property
    def address(self):
        """What fastcgi.request() takes: a socket path or (host, port)."""
        if self.listen == "unix":
            return str(self.tmpdir / "fpm.sock")
        return ("127.0.0.1", self._port)

    def _write_config(self) -> None:
        listen = self.address if self.listen == "unix" else f"127.0.0.1:{self._port}"
        lines = [
            "[global]",
            f"pid = {self.tmpdir / 'php-fpm.pid'}",
            f"error_log = {self.error_log_path}",
            "log_level = notice",
            # Worker lines longer than this are split; keep them whole.
            "log_limit = 65536",
            f"process_control_timeout = {PROCESS_CONTROL_TIMEOUT}s",
            "daemonize = no",
            "",
            f"[{POOL}]",
            f"listen = {listen}",
            "pm = static",
            f"pm.max_children = {self.workers}",
            "clear_env = no",
            "catch_workers_output = yes",
            "decorate_workers_output = no",
        ]
        for key, value in self.pool_config.items():
            lines.append(f"{key} = {ini_value(value)}")
        for key, value in self.pool_ini.items():
            # The pool file is INI text: a value is quoted so that =, ; or
            # quotes in it reach the engine as they are.
            lines.append(f"php_admin_value[{key}] = {ini_quote(value)}")
        for name, directives in self.extra_pools.items():
            lines += ["", f"[{name}]", f"listen = {self.pool_address(name)}", "pm = static",
                      f"pm.max_children = {self.workers}", "clear_env = no",
                      "catch_workers_output = yes", "decorate_workers_output = no"]
            lines += [f"{key} = {ini_value(value)}" for key, value in directives.items()]
        self.config_path.write_text("\n".join(lines) + "\n")

    def pool_address(self, name: str) -> str:
        """The socket of an extra pool."""
        return str(self.tmpdir / f"{name}.sock")

    def command(self) -> list[str]:
        return [str(PHP_FPM), "-n", "-F", "-R", "-y", str(self.config_path),
                *define_args(self.extension, self.load_as, self.extra_extensions, self.ini)]

    # -- life cycle ---------------------------------------------------------

    @property
    def running(self) -> bool:
        return self._proc is not None and self._proc.popen.poll() is None

    @property
    def master_pid(self) -> int | None:
        return self._proc.pid if self._proc is not None else None

    def worker_pids(self) -> list[int]:
        """The master's live children (its workers)."""
        if not self.running:
            return []
        return procs.children_of(self._proc.pid)

    def start(self) -> "FpmServer":
        if self.running:
            raise FpmError("fpm is already running")
        # Fails early on an extension that is not built.
        define_args(self.extension, self.load_as, self.extra_extensions, self.ini)
        if self.tmpdir is None:
            self.tmpdir = Path(tempfile.mkdtemp(prefix="lf-fpm-"))
        self.tmpdir.mkdir(parents=True, exist_ok=True)
        if self.listen == "unix" and len(os.fsencode(self.address)) >= 108:
            # fpm would silently bind a truncated path.
            raise FpmError(f"socket path too long for AF_UNIX: {self.address}")
        # A port picked here may be taken before fpm binds it; try others.
        attempts = 3 if self.listen == "tcp" else 1
        for attempt in range(attempts):
            if self.listen == "tcp" and (self._port is None or attempt > 0):
                self._port = _free_tcp_port()
            try:
                self._start_once()
                return self
            except FpmError:
                if attempt + 1 < attempts and "Address already in use" in self.output(last_start=True):
                    continue
                raise
        raise AssertionError("unreachable")

    def _start_once(self) -> None:
        self._write_config()
        env = procs.environment(self.env)
        self.returncode = None
        self.forced_stop = False
        self._starts.append((self._size(self.stderr_path), self._size(self.error_log_path)))
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self._proc = procs.spawn(self.command(), f"php-fpm ({self.tmpdir})",
                                     stdout=out, stderr=err, env=env, cwd=self.tmpdir)
        deadline = time.monotonic() + self.start_timeout
        last_error = None
        while True:
            if self._proc.popen.poll() is not None:
                code = self._proc.popen.returncode
                self._reap_after_failure()
                raise FpmError(f"php-fpm exited with status {code} during start-up\n"
                               + self.output())
            try:
                # A management record: answered by a worker's FastCGI loop
                # without running a script, so no extension request hook runs.
                fastcgi.get_values(self.address, timeout=1)
                return
            except (OSError, fastcgi.FastCgiError) as e:
                last_error = e
            if time.monotonic() >= deadline:
                self._reap_after_failure()
                raise FpmError(f"php-fpm did not answer within {self.start_timeout}s "
                               f"(last error: {last_error!r})\n" + self.output())
            time.sleep(0.05)

    def _reap_after_failure(self) -> None:
        if self._proc is not None:
            self._proc.kill()
            self.returncode = self._proc.popen.returncode

    def stop(self) -> None:
        """Graceful stop (SIGQUIT to the master), SIGKILL of the group only
        as a last resort; raises FpmError if any process of it survives."""
        if self._proc is None:
            return
        proc = self._proc
        self._proc = None
        if proc.popen.poll() is None:
            # The master's signal handler only writes a byte to a
            # non-blocking socket that its event loop reads, and drops the
            # signal when that socket is full: while it replaces exiting
            # workers faster than it returns to the loop (pm.max_requests
            # under load, with slow forks as under the sanitizer runtime), a
            # SIGQUIT can be lost. So it is sent again every second until the
            # master exits; one that is already finishing ignores a repeat.
            deadline = time.monotonic() + STOP_TIMEOUT
            while True:
                try:
                    os.kill(proc.pid, signal.SIGQUIT)
                except ProcessLookupError:
                    pass
                try:
                    proc.popen.wait(timeout=max(0.0, min(1.0, deadline - time.monotonic())))
                    break
                except subprocess.TimeoutExpired:
                    if time.monotonic() < deadline:
                        continue
                self.forced_stop = True
                proc.signal_group(signal.SIGKILL)
                proc.popen.wait(timeout=10)
                break
        self.returncode = proc.popen.returncode
        # The master only exits after its last child; anything left in the
        # group now was orphaned.
        deadline = time.monotonic() + 2
        left = proc.members()
        while left and time.monotonic() < deadline:
            time.sleep(0.02)
            left = proc.members()
        if left:
            self.forced_stop = True
            still = proc.kill()
            raise FpmError(f"php-fpm left processes {left} behind after stopping"
                           + (f"; {still} survived SIGKILL" if still else "")
                           + "\n" + self.output())
        if self.forced_stop:
            raise FpmError("php-fpm did not stop within "
                           f"{STOP_TIMEOUT}s of SIGQUIT and was killed\n" + self.output())

    def kill(self) -> None:
        """Ends the whole server (master and workers) with SIGKILL, as a
        crash would: no module shutdown runs anywhere. start() may follow."""
        if self._proc is None:
            return
        proc = self._proc
        self._proc = None
        left = proc.kill()
        self.returncode = proc.popen.returncode
        if left:
            raise FpmError(f"php-fpm processes {left} survived SIGKILL")

    def restart(self) -> "FpmServer":
        """Stops and starts again with the same configuration and directory
        (and the same address when it is free)."""
        self.stop()
        return self.start()

    def close(self) -> None:
        try:
            self.stop()
        finally:
            if self._own_tmpdir and self.tmpdir is not None and not os.environ.get("LF_KEEP_TMP"):
                shutil.rmtree(self.tmpdir, ignore_errors=True)

    def __enter__(self) -> "FpmServer":
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc) -> None:
        self.close()

    # -- output -------------------------------------------------------------

    @staticmethod
    def _size(path: Path) -> int:
        try:
            return path.stat().st_size
        except FileNotFoundError:
            return 0

    def output(self, last_start: bool = False) -> str:
        """fpm's stderr and its error log (worker stderr included), run by
        run: for each start, what fpm wrote to stderr (start-up, before it
        opens the log) and then what went to the log. Accumulates over
        restarts; last_start=True gives only the latest run's."""
        if self.tmpdir is None:
            return ""
        texts = []
        for path in (self.stderr_path, self.error_log_path):
            try:
                texts.append(path.read_bytes())
            except FileNotFoundError:
                texts.append(b"")
        ends = self._starts[1:] + [(len(texts[0]), len(texts[1]))]
        runs = list(zip(self._starts, ends))
        if last_start:
            runs = runs[-1:]
        parts = []
        for begin, end in runs:
            for which in (0, 1):
                parts.append(texts[which][begin[which]:end[which]])
        return b"".join(parts).decode("utf-8", "replace")

    def wait_for_output(self, pattern: str, timeout: float = 5, since: int = 0) -> re.Match:
        """Waits until output()[since:] matches the regular expression pattern.
        Worker stderr reaches the log through the master asynchronously, so
        a line may land shortly after the response that caused it."""
        regex = re.compile(pattern, re.MULTILINE)
        deadline = time.monotonic() + timeout
        while True:
            text = self.output()[since:]
            match = regex.search(text)
            if match:
                return match
            if time.monotonic() >= deadline:
                raise AssertionError(f"fpm output did not match {pattern!r} within "
                                     f"{timeout}s:\n{text}")
            time.sleep(0.05)

    # -- requests -----------------------------------------------------------

    def params(self, script_path, query="", method: str = "GET", body: bytes = b"",
               env: dict | None = None) -> dict[str, str]:
        """The CGI environment a web server would send for script_path.
        env entries override these; an entry set to None is left out."""
        script = os.path.abspath(script_path)  # symlinks stay as given
        name = "/" + os.path.basename(script)
        if not isinstance(query, str):
            query = urlencode(query)
        params = {
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_SOFTWARE": "lanternforge-harness",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "SERVER_NAME": "localhost",
            "SERVER_ADDR": "127.0.0.1",
            "SERVER_PORT": "80",
            "REMOTE_ADDR": "127.0.0.1",
            "REMOTE_PORT": "50000",
            "HTTP_HOST": "localhost",
            "REQUEST_METHOD": method,
            "SCRIPT_FILENAME": script,
            "SCRIPT_NAME": name,
            "DOCUMENT_URI": name,
            "DOCUMENT_ROOT": os.path.dirname(script),
            "REQUEST_URI": name + ("?" + query if query else ""),
            "QUERY_STRING": query,
        }
        if body:
            params["CONTENT_LENGTH"] = str(len(body))
            params["CONTENT_TYPE"] = "application/x-www-form-urlencoded"
        for key, value in (env or {}).items():
            if value is None:
                params.pop(key, None)
            else:
                params[key] = str(value)
        return params

    def request(self, script_path, query="", method: str = "GET", body: bytes | str = b"",
                env: dict | None = None, timeout: float = 30, pool: str | None = None) -> Response:
        """Runs script_path through fpm. query may be a string or a mapping;
        body a str (sent as UTF-8) or bytes. Returns a Response with status,
        headers, body and the request's FCGI_STDERR bytes."""
        if not self.running:
            raise FpmError("php-fpm is not running\n" + self.output())
        if isinstance(body, str):
            body = body.encode()
        address = self.address if pool is None else self.pool_address(pool)
        return fastcgi.request(address, self.params(script_path, query, method, body, env),
                               stdin=body, timeout=timeout)
