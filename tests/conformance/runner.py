"""Runs the engine's own .phpt corpus through php-fpm, without Lanternforge
and with it, and reports the tests that pass without it but fail with it.

    /usr/bin/python3 -m tests.conformance.runner --source DIR \\
        --dirs Zend/tests tests/lang tests/classes \\
        --modes none,cold,warm,disk --extension build/lanternforge.so \\
        --jobs N [--json results.json]

Modes:
  none  php-fpm without Lanternforge.
  cold  php-fpm with Lanternforge as a Zend extension; the first request for
        each test file.
  warm  the second request for the same file on that same php-fpm.
  disk  that php-fpm stopped and started again with the same
        lanternforge.cache_dir; the first request for each file since. A
        test whose script warm took from the cache must be served from its
        cache file then (logged as a hit, not compiled).

A test whose INI turns the engine's bundled cache off runs its cached modes
with lanternforge.enable=0; the report lists those tests.

Each test runs as run-tests.php runs it, in a copy of the test directories
(one copy for `none`, one for the Lanternforge modes), so a FILE that
includes files next to it finds them: the FILE is written as NAME.php next
to NAME.phpt, SKIPIF as NAME.skip.php, CLEAN as NAME.clean.php, all before
the first request so no file is new when it is first compiled. Requests go
to php-fpm from a thread pool, as many at once as fpm has workers.

Exit status: 0 when no test regressed, 1 when one did, 2 when the run
itself broke.
"""

from __future__ import annotations

import argparse
import base64
import concurrent.futures
import json
import math
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path

from tests.conformance import expect, phpt
from tests.harness.ini import ini_quote

MODES = ("none", "cold", "warm", "disk")
LF_MODES = ("cold", "warm", "disk")
PHP_CLI = "/usr/bin/php8.2"

# The PHP CLI's built-in ini (sapi/cli/php_cli.c: HARDCODED_INI and the
# display_errors default), which run-tests.php's tests are written against,
# then run-tests.php's own $ini_overwrites in its order, without the entries
# for the bundled opcode cache. Given to php-fpm with -d, like the CLI's.
BASE_INI: dict[str, str] = {
    "html_errors": "0",
    "register_argc_argv": "1",
    "implicit_flush": "1",
    "output_buffering": "0",
    "max_execution_time": "0",
    "max_input_time": "-1",
    "display_errors": "1",
}
RUN_TESTS_OVERWRITES = [
    ("output_handler", ""),
    ("open_basedir", ""),
    ("disable_functions", ""),
    ("output_buffering", "Off"),
    ("error_reporting", "32767"),  # E_ALL
    ("display_errors", "1"),
    ("display_startup_errors", "1"),
    ("log_errors", "0"),
    ("html_errors", "0"),
    ("track_errors", "0"),
    ("report_memleaks", "1"),
    ("report_zend_debug", "0"),
    ("docref_root", ""),
    ("docref_ext", ".html"),
    ("error_prepend_string", ""),
    ("error_append_string", ""),
    ("auto_prepend_file", ""),
    ("auto_append_file", ""),
    ("ignore_repeated_errors", "0"),
    ("precision", "14"),
    ("serialize_precision", "-1"),
    ("memory_limit", "128M"),
    ("zend.assertions", "1"),
    ("zend.exception_ignore_args", "0"),
    ("zend.exception_string_param_max_len", "15"),
    ("short_open_tag", "0"),
]
for _k, _v in RUN_TESTS_OVERWRITES:
    BASE_INI.pop(_k, None)
    BASE_INI[_k] = _v

# Settings that php-fpm applies for the rest of the worker's life whatever is
# sent later (fpm_php_apply_defines_ex: disable_functions and
# disable_classes remove entries from the engine's tables, extension loads a
# module). A test needing one of them cannot run per request.
LASTING_INI = ("extension", "zend_extension", "disable_functions", "disable_classes")

# Plain string entries that cannot refuse a value, and whose value would make
# the read-back request itself run another file; sent but not read back.
UNPROBED_INI = ("auto_prepend_file", "auto_append_file")

# Restricts which files php-fpm opens, the script it runs included: the
# read-back of a test setting it runs from next to the test (where the test
# itself must be opened), not from the runner's own probe directory.
BASEDIR_INI = "open_basedir"

# The engine's bundled cache's own switches. A test whose INI turns one off
# asks for an engine without a shared cache; its cached modes run with
# lanternforge.enable=0.
CACHE_SWITCH_INI = ("opcache.enable", "opcache.enable_cli")

MAX_KEPT_OUTPUT = 64 * 1024


def log(msg: str) -> None:
    print(f"[conformance] {msg}", file=sys.stderr, flush=True)


# --- test discovery ---------------------------------------------------------

@dataclass
class Case:
    rel: str                      # relative to the source root, e.g. Zend/tests/x.phpt
    group: str                    # the --dirs entry it was found under
    test: phpt.PhptTest | None = None
    bork: str = ""
    unsupported: list[str] = field(default_factory=list)
    ini_skip: str = ""            # why its INI cannot be applied, if it cannot
    cache_off: str = ""           # the INI entry that turns the engine's cache off, if any
    ini: dict[str, list[tuple[str, str]]] = field(default_factory=dict)  # per tree
    results: dict[str, dict] = field(default_factory=dict)
    none_seconds: float = 0.0

    @property
    def stem(self) -> str:
        return self.rel[:-len(".phpt")]

    @property
    def runnable(self) -> bool:
        return not self.bork and not self.unsupported and not self.ini_skip


def discover(source: Path, dirs: list[str]) -> list[Case]:
    cases = []
    for group in dirs:
        base = source / group
        if not base.is_dir():
            raise SystemExit(f"no directory {base}")
        for path in sorted(base.rglob("*.phpt")):
            case = Case(str(path.relative_to(source)), group)
            try:
                case.test = phpt.parse(path)
                case.unsupported = case.test.unsupported_sections()
            except phpt.Borked as exc:
                case.bork = str(exc)
            cases.append(case)
    return cases


# --- work trees -------------------------------------------------------------

# Written scripts get a modification time this far in the past, so a cache
# that holds back files modified moments ago treats them like any deployed
# file from the first request on.
BACKDATE_SECONDS = 600


def prepare_tree(source: Path, dirs: list[str], root: Path, cases: list[Case]) -> None:
    """Copies the test directories under root and writes each runnable
    test's FILE, SKIPIF and CLEAN next to it, as run-tests.php names them."""
    for group in dirs:
        shutil.copytree(source / group, root / group, symlinks=True, dirs_exist_ok=True)
    past = time.time() - BACKDATE_SECONDS
    for case in cases:
        if case.test is None or case.bork or case.unsupported:
            continue
        stem = root / case.stem
        s = case.test.sections
        written = [(stem.parent / (stem.name + ".php"), s["FILE"])]
        if case.test.not_empty("SKIPIF"):
            written.append((stem.parent / (stem.name + ".skip.php"), s["SKIPIF"]))
        if case.test.not_empty("CLEAN"):
            written.append((stem.parent / (stem.name + ".clean.php"), expect.php_trim(s["CLEAN"])))
        for path, data in written:
            path.write_bytes(data)
            os.utime(path, (past, past))


def worker_cwd(tree: Path) -> dict[str, str]:
    """php-fpm pool settings that start each worker in the tree's root, as
    run-tests.php runs every test from the source root: a relative
    open_basedir (".") counts from there when php-fpm opens the script."""
    return {"chdir": str(tree)}


def write_cli_wrapper(path: Path) -> None:
    """What tests find in TEST_PHP_EXECUTABLE: the PHP CLI, always without
    any php.ini so no system-wide extension is loaded."""
    path.write_text(f'#!/bin/sh\nexec {PHP_CLI} -n "$@"\n')
    path.chmod(0o755)


# --- php-fpm ----------------------------------------------------------------

def fpm_class():
    from tests.harness.fpm import FpmServer

    class ConformanceFpm(FpmServer):
        """FpmServer whose pool also ends a request that runs longer than
        request_terminate_timeout, so a hung test frees its worker, and
        replaces each worker after max_requests requests.

        Replacing workers matters: a worker keeps engine state from one
        request to the next that a test process of run-tests.php never
        sees (the garbage collector's adapted threshold, and after some
        fatal errors broken class and constant names), so tests would pass
        or fail depending on which tests ran before them on the same
        worker."""

        def __init__(self, *args, terminate_after: int = 0, max_requests: int = 0, **kwargs):
            super().__init__(*args, **kwargs)
            self.terminate_after = terminate_after
            self.max_requests = max_requests

        def _write_config(self) -> None:
            super()._write_config()
            # The pool section is the last one in the file.
            with open(self.config_path, "a") as f:
                if self.terminate_after:
                    f.write(f"request_terminate_timeout = {self.terminate_after}s\n")
                if self.max_requests:
                    f.write(f"pm.max_requests = {self.max_requests}\n")

    return ConformanceFpm


class RequestFailed(Exception):
    pass


# How much longer than php-fpm's request_terminate_timeout the runner itself
# waits for an answer before it gives up on a request.
CLIENT_GRACE = 10


def fpm_request(server, script: Path, env: dict, timeout: float):
    """One request; `timeout` is php-fpm's request_terminate_timeout of the
    server: a request still running then is ended by php-fpm (its worker
    killed and replaced), and only if no answer comes even after
    CLIENT_GRACE more seconds does the runner give up waiting."""
    from tests.harness.fastcgi import CgiHeaderError, FastCgiError
    started = time.monotonic()
    try:
        return server.request(script, env=env, timeout=timeout + CLIENT_GRACE)
    except TimeoutError as exc:
        raise RequestFailed(f"no response within {timeout + CLIENT_GRACE:g}s (hung test)") from exc
    except CgiHeaderError as exc:
        # The worker answered in full; the script sent a header line that is
        # none (run-tests.php's CLI has no headers to send).
        raise RequestFailed(f"the answer's CGI headers do not parse: {exc}") from exc
    except (FastCgiError, ConnectionResetError) as exc:
        elapsed = time.monotonic() - started
        if elapsed >= timeout - 0.5:
            raise RequestFailed(f"still running after {timeout:g}s: ended by php-fpm's "
                                f"request_terminate_timeout (hung test)") from exc
        raise RequestFailed(f"worker crashed or was killed after {elapsed:.1f}s: {exc}") from exc
    except OSError as exc:
        raise RequestFailed(f"could not reach php-fpm: {exc}") from exc


# --- INI through FastCGI ----------------------------------------------------

_READBACK = r'''<?php
$spec = json_decode(base64_decode('%s'), true);
$parsed = $spec['text'] === '' ? [] : @parse_ini_string($spec['text'], false, INI_SCANNER_NORMAL);
if ($parsed === false) {
    $error = error_get_last();
    echo "\x01", json_encode(["error" => base64_encode($error ? $error['message'] : 'does not parse')]), "\x01";
    return;
}
$out = [];
foreach ($spec['keys'] as $k) {
    $got = ini_get($k);
    $want = array_key_exists($k, $parsed) ? $parsed[$k] : null;
    $out[$k] = [$got === false ? null : base64_encode($got),
                $want === null ? null : base64_encode((string)$want)];
}
echo "\x01", json_encode(["values" => (object)$out]), "\x01";
'''


class IniTextError(Exception):
    """The INI text sent does not parse."""


class ScriptNotOpened(Exception):
    """php-fpm did not open the read-back script (its open_basedir excludes it)."""


class IniPlan:
    """Which INI sections can be applied per request and how.

    php-fpm takes per-request ini entries in the PHP_VALUE parameter and
    applies them to the worker's master values (fpm_php_zend_ini_alter_master,
    at the activate stage, without checking PHP_INI_* modifiability). They
    are never restored: a value set for one request stays for every later
    request of that worker. So each request sends, besides the test's own
    entries, every entry any test of the run sets, at its default value.
    PHP_ADMIN_VALUE is not used: it also makes an entry system-only for the
    rest of the worker's life, so later ini_set() calls would fail.

    The plan is worked out on a one-worker php-fpm (every request lands on
    the same worker): the defaults are read back with ini_get(); each test's
    entries are sent and read back against parse_ini_string() of the same
    text (an entry whose on-modify handler refuses the value at that stage,
    such as zend.assertions=-1, keeps its old value); then the defaults are
    sent and read back, so an entry that cannot be put back is found too.
    The defaults go as exact strings (ini_get() values such as "form=" are
    no INI syntax); a test's entries go as the INI text it wrote. Entries
    php-fpm does not know (no such directive is registered, e.g. another
    extension's) are left out: the PHP CLI run by run-tests.php ignores
    them too, except for get_cfg_var().
    """

    def __init__(self):
        self.defaults: dict[str, str] = {}
        self.reset_keys: list[str] = []

    def reset_pairs(self, exclude=(), defaults: dict[str, str] | None = None) -> list[tuple[str, str]]:
        defaults = self.defaults if defaults is None else defaults
        return [(k, defaults[k]) for k in self.reset_keys if k not in exclude]

    def php_value(self, test_pairs: list[tuple[str, str]],
                  defaults: dict[str, str] | None = None,
                  extra_resets: dict[str, str] | None = None) -> str:
        """PHP_VALUE for a request: every entry some test sets (and those of
        extra_resets, which the runner itself sets for some tests), at the
        server's default unless this test sets it, then the test's own. The
        defaults are values read back with ini_get() and go as exact
        strings; the test's entries are INI text, as in its INI section."""
        names = {n for n, _ in test_pairs}
        resets = self.reset_pairs(names, defaults)
        resets += [(k, v) for k, v in (extra_resets or {}).items() if k not in names]
        return phpt.ini_text(test_pairs, literal=resets)

    def server_defaults(self, server, work: Path, timeout: float) -> dict[str, str]:
        """The defaults of the entries to reset on `server`, read back from
        it before it ran any test (they differ from the probe's when the
        server was started with other ini entries)."""
        if not self.reset_keys:
            return {}
        probe_dir = work / "ini-defaults"
        probe_dir.mkdir(parents=True, exist_ok=True)
        got = _readback(server, probe_dir / "readback.php", "", self.reset_keys, "", timeout)
        missing = [k for k in self.reset_keys if got[k][0] is None]
        if missing:
            raise RuntimeError(f"php-fpm does not know ini entries {missing} it knew before")
        return {k: got[k][0] for k in self.reset_keys}


def _readback(server, script: Path, text: str, keys: list[str],
              php_value: str, timeout: float) -> dict[str, tuple[str | None, str | None]]:
    """Runs a read-back script at `script` (removed afterwards) with
    PHP_VALUE `php_value`: for each key, (ini_get(), what parse_ini_string()
    makes of `text` for it). Raises IniTextError when `text` does not parse
    and ScriptNotOpened when php-fpm refuses to open the script."""
    spec = base64.b64encode(json.dumps({"text": text, "keys": keys}).encode()).decode()
    script.write_text(_READBACK % spec)
    env = {"PHP_VALUE": php_value} if php_value else {}
    try:
        resp = fpm_request(server, script, env, timeout)
    finally:
        script.unlink(missing_ok=True)
    body = resp.body
    start = body.find(b"\x01")
    end = body.rfind(b"\x01")
    if start < 0 or end <= start:
        if b"Unable to open primary script" in resp.stderr:
            raise ScriptNotOpened(resp.stderr.decode("utf-8", "replace").strip())
        raise RuntimeError(f"ini read-back gave no answer: {body[:500]!r} {resp.stderr[:500]!r}")
    raw = json.loads(body[start + 1:end])

    def dec(v):
        return None if v is None else base64.b64decode(v).decode("utf-8", "surrogateescape")

    if "error" in raw:
        raise IniTextError(dec(raw["error"]))
    return {k: (dec(v[0]), dec(v[1])) for k, v in raw["values"].items()}


def cache_switch_off(pairs: list[tuple[str, str]]) -> str:
    """The first entry of the pairs that turns the engine's bundled cache
    off, as name=value, or ""."""
    for name, value in pairs:
        if name in CACHE_SWITCH_INI and not phpt.ini_bool(value):
            return f"{name}={value}"
    return ""


def plan_ini(cases: list[Case], tree_of: dict[str, Path], probe_dir: Path, timeout: float) -> IniPlan:
    """Fills case.ini (per tree) or case.ini_skip, and case.cache_off, for
    every case with INI. The trees must be written already: the read-back
    of a test that sets open_basedir runs from next to the test in the
    first tree, on a php-fpm whose workers start in that tree's root, as the
    test runs later (a relative open_basedir such as "." counts from there)."""
    plan = IniPlan()
    with_ini = [c for c in cases if c.test is not None and not c.bork and not c.unsupported
                and c.test.has("INI")]
    if not with_ini:
        return plan
    tmp = tempfile.gettempdir()
    first_tree = next(iter(tree_of.values()))
    raw_pairs = {c.rel: phpt.ini_pairs(c.test, str((first_tree / c.rel).parent), tmp)
                 for c in with_ini}
    keys = []
    for pairs in raw_pairs.values():
        for name, _ in pairs:
            if name not in keys and name not in LASTING_INI:
                keys.append(name)

    probe_dir.mkdir(parents=True, exist_ok=True)
    probe = probe_dir / "readback.php"
    FpmServer = fpm_class()
    server = FpmServer(extension=None, ini=BASE_INI, workers=1, tmpdir=probe_dir / "fpm",
                       terminate_after=math.ceil(timeout),
                       pool_config=worker_cwd(first_tree))
    with server:
        base = _readback(server, probe, "", keys, "", timeout)
        registered = [k for k in keys if base[k][0] is not None]
        plan.defaults = {k: base[k][0] for k in registered}
        default_text = phpt.ini_text([], literal=[(k, plan.defaults[k]) for k in registered])
        check = _readback(server, probe, default_text, registered, default_text, timeout)
        plan.reset_keys = [k for k in registered if check[k][0] == check[k][1] == plan.defaults[k]]
        unsettable = set(registered) - set(plan.reset_keys)
        for case in with_ini:
            pairs = raw_pairs[case.rel]
            lasting = [f"{n}={v}" for n, v in pairs
                       if n in LASTING_INI and (v or n in ("extension", "zend_extension"))]
            if lasting:
                case.ini_skip = ("INI would outlast the request in php-fpm: "
                                 + ", ".join(lasting))
                continue
            bad_default = [n for n, _ in pairs if n in unsettable]
            if bad_default:
                case.ini_skip = "INI entry cannot be put back to its default: " + ", ".join(bad_default)
                continue
            used = [(n, v) for n, v in pairs if n in plan.defaults and n not in UNPROBED_INI]
            if not used:
                continue
            text = phpt.ini_text(used)
            names = [n for n, _ in used]
            script = probe
            if BASEDIR_INI in names:
                # The test's open_basedir applies to the script php-fpm
                # runs: read back from where the test's own script is.
                stem = first_tree / case.stem
                script = stem.parent / (stem.name + ".ini-probe.php")
            try:
                got = _readback(server, script, text, names, plan.php_value(used), timeout)
            except IniTextError as exc:
                case.ini_skip = f"INI does not parse: {exc}"
                continue
            except ScriptNotOpened as exc:
                if script == probe:
                    raise RuntimeError(f"php-fpm did not open the ini read-back: {exc}") from exc
                basedir = dict(used)[BASEDIR_INI]
                case.ini_skip = (f"php-fpm does not open the test's own script under its "
                                 f"{BASEDIR_INI}={basedir} (php-fpm checks the script it runs "
                                 f"against it, the CLI does not)")
                continue
            refused = [f"{n}={v}" for n, v in used if got[n][0] != got[n][1]]
            if refused:
                case.ini_skip = "INI not applied through FastCGI: " + ", ".join(refused)
                continue
            back = _readback(server, probe, "", names, plan.php_value([]), timeout)
            stuck = [n for n in names if back[n][0] != plan.defaults[n]]
            if stuck:
                case.ini_skip = "INI entry does not go back to its default: " + ", ".join(stuck)
                continue
    for case in with_ini:
        if case.ini_skip:
            continue
        case.cache_off = cache_switch_off(raw_pairs[case.rel])
        for tree_name, tree in tree_of.items():
            pairs = phpt.ini_pairs(case.test, str((tree / case.rel).parent), tmp)
            case.ini[tree_name] = [(n, v) for n, v in pairs if n in plan.defaults]
    used_keys = {n for c in with_ini if not c.ini_skip for pairs in c.ini.values() for n, _ in pairs}
    plan.reset_keys = [k for k in plan.reset_keys if k in used_keys]
    return plan


# --- running one test -------------------------------------------------------

_FLAKY_FUNCTIONS = expect.re.compile(rb"(\b(disk_free_space|hrtime|microtime|sleep|usleep)\()", expect.re.I)
_FLAKY_OUTPUT = expect.re.compile(
    rb"(\b(404: page not found|address already in use|connection refused|deadlock|"
    rb"mailbox already exists|timed out)\b)", expect.re.I)


def is_flaky(test: phpt.PhptTest, output: bytes, skip_flaky: bool) -> bool:
    """run-tests.php's error_may_be_retried()."""
    if skip_flaky or _FLAKY_OUTPUT.search(output):
        return True
    if b"SKIP_PERF_SENSITIVE" in test.sections.get("SKIPIF", b""):
        return True
    return bool(_FLAKY_FUNCTIONS.search(test.sections.get("FILE", b"")))


@dataclass
class Context:
    server: object
    tree: Path
    tree_name: str
    plan: IniPlan
    timeout: float
    cli_wrapper: Path
    ini_defaults: dict[str, str] = field(default_factory=dict)
    # Entries the runner itself sets for some tests, with the server's
    # defaults that every other request puts back.
    extra_resets: dict[str, str] = field(default_factory=dict)


# What a test whose INI turns the engine's bundled cache off gets in the
# cached modes.
CACHE_OFF_PAIR = ("lanternforge.enable", "0")


def _base_env(ctx: Context, test_pairs: list[tuple[str, str]]) -> dict[str, str]:
    extra = " -n" + "".join(" " + phpt.shell_define(n, v)
                            for n, v in list(BASE_INI.items()) + test_pairs)
    env = {
        "TEST_PHP_EXECUTABLE": str(ctx.cli_wrapper),
        "TEST_PHP_EXECUTABLE_ESCAPED": "'" + str(ctx.cli_wrapper) + "'",
        "TEST_PHP_EXTRA_ARGS": extra,
        "REDIRECT_STATUS": "1",
    }
    value = ctx.plan.php_value(test_pairs, ctx.ini_defaults, ctx.extra_resets)
    if value:
        env["PHP_VALUE"] = value
    return env


def _keep(data: bytes) -> str:
    if len(data) > MAX_KEPT_OUTPUT:
        data = data[:MAX_KEPT_OUTPUT] + b"\n... (output cut)"
    return data.decode("utf-8", "backslashreplace")


def run_case(ctx: Context, case: Case) -> dict:
    """Runs one test once as run-tests.php would and returns its result:
    {"status": pass|fail|skip|xfail, "reason": ..., ...}."""
    test = case.test
    stem = ctx.tree / case.stem
    php_file = stem.parent / (stem.name + ".php")
    skip_file = stem.parent / (stem.name + ".skip.php")
    clean_file = stem.parent / (stem.name + ".clean.php")
    pairs = case.ini.get(ctx.tree_name, [])
    plain_env = _base_env(ctx, [])
    env = _base_env(ctx, pairs)
    # The runner's own entry goes to php-fpm only, not to the CLI a test
    # may start (TEST_PHP_EXTRA_ARGS): that one has no shared cache anyway.
    if case.cache_off and CACHE_OFF_PAIR[0] in ctx.extra_resets:
        env["PHP_VALUE"] = ctx.plan.php_value(pairs + [CACHE_OFF_PAIR], ctx.ini_defaults,
                                              ctx.extra_resets)
    started = time.monotonic()
    xfail = False
    skip_flaky = False
    retried = False
    while True:
        if test.not_empty("SKIPIF"):
            try:
                resp = fpm_request(ctx.server, skip_file, plain_env, ctx.timeout)
            except RequestFailed as exc:
                return {"status": "fail", "reason": f"SKIPIF: {exc}"}
            out = expect.php_trim(resp.body)
            if out.startswith(b"nocache"):
                # run-tests.php: do not cache this verdict, and run the test.
                out = b""
            # The verdicts run-tests.php reads from SKIPIF output, in its order.
            low = out.lower()
            if low.startswith(b"skip"):
                m = expect.re.match(rb"skip\s*(.+)", out, expect.re.I)
                return {"status": "skip",
                        "reason": m.group(1).decode("utf-8", "replace") if m else ""}
            if low.startswith(b"info") and expect.re.match(rb"info\s*(.+)", out, expect.re.I):
                pass
            elif low.startswith(b"warn") and expect.re.match(rb"warn\s+(.+)", out, expect.re.I):
                pass
            elif low.startswith(b"xfail"):
                xfail = True
            elif low.startswith(b"flaky"):
                skip_flaky = True
            elif out:
                return {"status": "fail", "reason": "borked: invalid output from SKIPIF",
                        "output": _keep(out)}
        try:
            resp = fpm_request(ctx.server, php_file, env, ctx.timeout)
            body, stderr, http_status = resp.body, resp.stderr, resp.status
            failure = ""
        except RequestFailed as exc:
            body, stderr, http_status = b"", b"", 0
            failure = str(exc)
        clean_output = b""
        if test.not_empty("CLEAN"):
            try:
                clean_output = fpm_request(ctx.server, clean_file, plain_env, ctx.timeout).body
            except RequestFailed as exc:
                clean_output = f"CLEAN: {exc}".encode()
        cmp = expect.compare(test.expect_kind, test.sections[test.expect_kind], body)
        if failure:
            cmp.passed = False
        if not cmp.passed and not retried and not failure and is_flaky(test, cmp.output, skip_flaky):
            retried = True
            continue
        break
    seconds = time.monotonic() - started
    result = {"seconds": round(seconds, 3)}
    if retried:
        result["retried"] = True
    if cmp.passed:
        if clean_output:
            result.update(status="fail", reason="borked: CLEAN produced output",
                          output=_keep(clean_output))
        else:
            result.update(status="pass")
        return result
    if xfail and not failure:
        result.update(status="xfail", reason="SKIPIF said xfail")
        return result
    result.update(status="fail", reason=failure or "output differs", http_status=http_status,
                  output=_keep(body), diff=expect.unified_diff(cmp))
    if stderr:
        result["stderr"] = _keep(stderr)
    if cmp.error:
        result["pattern_error"] = cmp.error
    return result


# --- scheduling -------------------------------------------------------------

class Progress:
    def __init__(self, interval: float):
        self.interval = interval
        self.lock = threading.Lock()
        self.done: dict[str, int] = {}
        self.total: dict[str, int] = {}
        self.failed: dict[str, int] = {}
        self._stop = threading.Event()
        self._thread = None
        self.started = time.monotonic()

    def expect(self, mode: str, total: int) -> None:
        with self.lock:
            self.total[mode] = total
            self.done.setdefault(mode, 0)
            self.failed.setdefault(mode, 0)

    def tick(self, mode: str, status: str) -> None:
        with self.lock:
            self.done[mode] += 1
            if status == "fail":
                self.failed[mode] += 1

    def line(self) -> str:
        with self.lock:
            parts = [f"{m} {self.done[m]}/{self.total[m]} ({self.failed[m]} failed)"
                     for m in self.total]
        return f"{time.monotonic() - self.started:6.0f}s  " + "  ".join(parts)

    def start(self) -> None:
        def loop():
            while not self._stop.wait(self.interval):
                log(self.line())
        self._thread = threading.Thread(target=loop, daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread:
            self._thread.join()


def run_pool(jobs: int, cases: list[Case], work) -> None:
    """Runs work(case) for every case on `jobs` threads. A test's own
    failures are results; an exception here is a fault of the run itself,
    which stops it: pending work is cancelled and the exception raised."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(work, case) for case in cases]
        for fut in concurrent.futures.as_completed(futures):
            exc = fut.exception()
            if exc is not None:
                pool.shutdown(wait=True, cancel_futures=True)
                raise exc


def run_none(args, cases, trees, plan, progress, wrapper) -> None:
    FpmServer = fpm_class()
    runnable = [c for c in cases if c.runnable]
    progress.expect("none", len(runnable))
    server = FpmServer(extension=None, ini=BASE_INI, workers=args.jobs,
                       tmpdir=args.work / "fpm-none", terminate_after=math.ceil(args.timeout),
                       max_requests=args.requests_per_worker, pool_config=worker_cwd(trees["none"]))
    ctx = Context(server, trees["none"], "none", plan, args.timeout, wrapper)

    def work(case: Case):
        t0 = time.monotonic()
        res = run_case(ctx, case)
        case.none_seconds = time.monotonic() - t0
        case.results["none"] = res
        progress.tick("none", res["status"])

    with server:
        ctx.ini_defaults = plan.server_defaults(server, args.work, args.timeout)
        run_pool(args.jobs, runnable, work)
        note_fpm_log("none", server)


def run_lanternforge(args, cases, trees, plan, progress, wrapper, modes) -> None:
    FpmServer = fpm_class()
    runnable = [c for c in cases if c.runnable]
    # Longest first (as measured without the extension) packs the pool better.
    runnable.sort(key=lambda c: -c.none_seconds)
    first = [m for m in ("cold", "warm") if m in modes]
    for m in modes:
        progress.expect(m, len(runnable))
    cache_dir = args.work / "lanternforge-cache"
    cache_dir.mkdir(parents=True, exist_ok=True)
    ini = dict(BASE_INI)
    ini.update(args.lf_ini)
    ini["lanternforge.cache_dir"] = ini_quote(str(cache_dir))
    # The whole corpus fits in the segment, so every stored script stays
    # there for its warm request.
    ini.setdefault("lanternforge.shm_size", "256")
    # The log tells which scripts were stored (cold) and served from the
    # cache (warm).
    log_path = Path(args.lf_ini.get("lanternforge.log_file", args.work / "lanternforge.log"))
    ini.setdefault("lanternforge.log_file", ini_quote(str(log_path)))
    ini["lanternforge.debug"] = "1"
    server = FpmServer(extension=args.extension, ini=ini, workers=args.jobs, load_as="zend_extension",
                       tmpdir=args.work / "fpm-lanternforge", terminate_after=math.ceil(args.timeout),
                       max_requests=args.requests_per_worker, pool_config=worker_cwd(trees["lf"]))
    ctx = Context(server, trees["lf"], "lf", plan, args.timeout, wrapper)
    cache_off = [c for c in runnable if c.cache_off]

    def first_pass(case: Case):
        # cold is the first request for the file, warm the second; when
        # only warm (or only disk) is asked for, the earlier request is
        # still made, just not reported.
        res = run_case(ctx, case)
        if "cold" in modes:
            case.results["cold"] = res
            progress.tick("cold", res["status"])
        if "warm" in modes:
            res = run_case(ctx, case)
            case.results["warm"] = res
            progress.tick("warm", res["status"])

    def disk_pass(case: Case):
        res = run_case(ctx, case)
        case.results["disk"] = res
        progress.tick("disk", res["status"])

    shm_before = shm_entries()
    with server:
        info = check_loaded(server, args.work, args.timeout)
        ctx.ini_defaults = plan.server_defaults(server, args.work, args.timeout)
        if cache_off:
            ctx.extra_resets = {CACHE_OFF_PAIR[0]: info["enable"]}
            RUN_NOTES.append(
                f"Run with {'='.join(CACHE_OFF_PAIR)} in {', '.join(modes)}, as their INI turns "
                f"the engine's bundled cache off: {len(cache_off)}\n"
                + "\n".join(f"  {c.rel}: {c.cache_off}" for c in cache_off))
        run_pool(args.jobs, runnable, first_pass)
        note_fpm_log("/".join(first) or "cold (unreported)", server)
        # The tests a restart must serve from disk: those whose script the
        # warm request took from the cache, or (without cold and warm) those
        # the first pass stored.
        served_warm = (note_hits(runnable, ctx.tree, log_path)
                       if "cold" in modes and "warm" in modes
                       else stored_tests(runnable, ctx.tree, log_path))
        HIT_SUMMARY.append(optimizer_summary(log_path))
        RUN_NOTES.append(f"lanternforge.cache_dir {cache_dir} holds {count_files(cache_dir)} "
                         f"files after the {'/'.join(first) or 'first'} pass")
        if "disk" in modes:
            mark = len(server.output())
            log_mark = log_path.stat().st_size if log_path.exists() else 0
            server.restart()
            check_loaded(server, args.work, args.timeout)
            run_pool(args.jobs, runnable, disk_pass)
            note_fpm_log("disk", server, since=mark)
            note_disk_hits(runnable, ctx.tree, log_path, log_mark, served_warm)
            RUN_NOTES.append(f"lanternforge.cache_dir holds {count_files(cache_dir)} "
                             f"files after the disk pass")
        note_cache_off(cache_off, ctx.tree, log_path)
    left = sorted(shm_entries() - shm_before)
    if left:
        RUN_NOTES.append(f"/dev/shm entries left after php-fpm with Lanternforge stopped: {left}")


CANT_CACHE = "can't cache"
_LOG_LINE = re.compile(r'^LANTERNFORGE (cached|hit|re-cached|can\'t cache): "(.*)"$')

# Tests whose script was stored by its first request but not served from the
# cache by its second: a miss on an unchanged file, counted as a failure.
MISSED_HITS: list[str] = []
# Tests whose script a warm request took from the cache but whose first
# request after the restart did not load it from disk (it was compiled).
MISSED_DISK_HITS: list[str] = []
HIT_SUMMARY: list[str] = []
# Tests run with lanternforge.enable=0 whose script was stored or served all
# the same.
CACHED_DESPITE_OFF: list[str] = []


def log_events(log_file: Path, since: int = 0) -> dict[str, list[str]]:
    """The kinds of cache log line (cached, hit, ...) for each script, in
    order, from byte `since` of the log on."""
    try:
        with log_file.open("rb") as f:
            f.seek(since)
            lines = f.read().decode("utf-8", "replace").splitlines()
    except FileNotFoundError:
        lines = []
    events: dict[str, list[str]] = {}
    for line in lines:
        m = _LOG_LINE.match(line)
        if m:
            events.setdefault(m.group(2), []).append(m.group(1))
    return events


def note_cache_off(cases, tree: Path, log_file: Path) -> None:
    """The tests run with the cache off must have had no script stored or
    served: any cache log line for one is a fault of the run."""
    events = log_events(log_file)
    for case in cases:
        kinds = events.get(str(tree / (case.stem + ".php")), [])
        if any(k != CANT_CACHE for k in kinds):
            CACHED_DESPITE_OFF.append(f"{case.rel}: {', '.join(kinds)}")


def stored_tests(cases, tree: Path, log_file: Path) -> set[str]:
    events = log_events(log_file)
    return {c.rel for c in cases if "cached" in events.get(str(tree / (c.stem + ".php")), [])}


def note_hits(cases, tree: Path, log_file: Path) -> set[str]:
    """Counts, from the log, the tests whose script the cold request stored
    and the warm request took from the cache; returns those tests."""
    events = log_events(log_file)
    seen: dict[str, set[str]] = {"cached": set(), "hit": set(), "re-cached": set(), "can't cache": set()}
    for script, kinds in events.items():
        for kind in kinds:
            seen[kind].add(script)
    stored = hit = 0
    served = set()
    for case in cases:
        script = str(tree / (case.stem + ".php"))
        if script in seen["cached"]:
            stored += 1
            if script in seen["hit"]:
                hit += 1
                served.add(case.rel)
            else:
                MISSED_HITS.append(case.rel)
    HIT_SUMMARY.append(f"warm: {hit} of {len(cases)} tests served by a hit from the cache; "
                       f"{stored} stored by their cold request; "
                       f"{len(seen[CANT_CACHE])} scripts could not be stored")
    return served


_OPTIMISED_LINE = re.compile(r'^LANTERNFORGE optimised (\d+) of (\d+) op arrays, ops (\d+) to (\d+), '
                             r'temporaries (\d+) to (\d+), dead results (\d+)'
                             r'(?:, rewrites: (.*?))?(?:, left alone: (.*))?: "')


def _add_counts(into: dict[str, int], text: str | None) -> None:
    """Adds "name n; name n" to `into`."""
    for part in (text or "").split("; "):
        if part:
            name, _, count = part.rpartition(" ")
            into[name] = into.get(name, 0) + int(count)


def optimizer_summary(log_file: Path) -> str:
    """What the optimizer's log lines (one per compiled script) say over the
    run: the op arrays it optimised, their ops and temporaries before and
    after, its rewrites by rule, and the op arrays it left alone, by reason."""
    try:
        lines = log_file.read_text("utf-8", "replace").splitlines()
    except FileNotFoundError:
        lines = []
    totals = [0] * 7
    left: dict[str, int] = {}
    rewrites: dict[str, int] = {}
    for line in lines:
        m = _OPTIMISED_LINE.match(line)
        if not m:
            continue
        totals = [t + int(v) for t, v in zip(totals, m.groups()[:7])]
        _add_counts(rewrites, m.group(8))
        _add_counts(left, m.group(9))
    optimised, op_arrays, ops_before, ops_after, temps_before, temps_after, dead = totals
    reasons = ", ".join(f"{reason} {n}" for reason, n in sorted(left.items())) or "none"
    rules = ", ".join(f"{rule} {n}" for rule, n in sorted(rewrites.items())) or "none"
    return (f"optimizer: {optimised} of {op_arrays} op arrays optimised; left alone by reason: "
            f"{reasons}; ops {ops_before} -> {ops_after}, temporaries {temps_before} -> "
            f"{temps_after}, dead results {dead}; rewrites by rule: {rules}")


def note_disk_hits(cases, tree: Path, log_file: Path, since: int, expected: set[str]) -> None:
    """After the restart, every test in `expected` must have been served
    without a compile: its script's log lines since the restart (from byte
    `since` on) are hits only, the first of them a load from disk (shared
    memory started empty)."""
    events = log_events(log_file, since)
    served = 0
    for case in cases:
        if case.rel not in expected:
            continue
        kinds = events.get(str(tree / (case.stem + ".php")), [])
        if kinds and all(k == "hit" for k in kinds):
            served += 1
        else:
            MISSED_DISK_HITS.append(f"{case.rel}: {', '.join(kinds) or 'no cache log line'}")
    HIT_SUMMARY.append(f"disk: {served} of {len(expected)} tests served by a hit in warm were "
                       f"loaded from disk, without a compile, on their first request after the "
                       f"restart")


def shm_entries() -> set[str]:
    try:
        return set(os.listdir("/dev/shm"))
    except FileNotFoundError:
        return set()


RUN_NOTES: list[str] = []

_LOADED_PROBE = r'''<?php
echo "\x01", json_encode([
    "zend_extensions" => get_loaded_extensions(true),
    "modules" => get_loaded_extensions(false),
    "enable" => ini_get("lanternforge.enable"),
    "cache_dir" => ini_get("lanternforge.cache_dir"),
]), "\x01";
'''


def check_loaded(server, work: Path, timeout: float) -> dict:
    """Makes sure php-fpm really runs with Lanternforge as a Zend extension;
    otherwise the cached modes would only repeat `none`. Returns what the
    server said: its extensions and lanternforge.enable and .cache_dir."""
    script = work / "lanternforge-loaded.php"
    script.write_text(_LOADED_PROBE)
    body = fpm_request(server, script, {}, timeout).body
    start, end = body.find(b"\x01"), body.rfind(b"\x01")
    if start < 0 or end <= start:
        raise RuntimeError(f"could not ask php-fpm which extensions it loaded: {body[:500]!r}")
    info = json.loads(body[start + 1:end])
    zend = [z for z in info["zend_extensions"] if z.lower() == "lanternforge"]
    if not zend:
        raise RuntimeError("php-fpm started with the extension but it is not among its "
                           f"Zend extensions: {info['zend_extensions']}")
    note = (f"Lanternforge loaded as Zend extension {zend[0]!r}; Zend extensions "
            f"{info['zend_extensions']}; lanternforge.enable={info['enable']!r}, "
            f"cache_dir={info['cache_dir']!r}")
    if note not in RUN_NOTES:
        RUN_NOTES.append(note)
    return info


def count_files(root: Path) -> int:
    return sum(len(files) for _, _, files in os.walk(root))


FPM_NOTES: list[str] = []


def note_fpm_log(label: str, server, since: int = 0) -> None:
    """Keeps php-fpm's lines about workers that died (crashes, timeouts)."""
    text = server.output()[since:]
    for line in text.splitlines():
        if ("exited on signal" in line or "execution timed out" in line
                or "terminating" in line
                or ("exited with code" in line and "exited with code 0 " not in line)):
            FPM_NOTES.append(f"{label}: {line.strip()}")


# --- reporting --------------------------------------------------------------

COLUMNS = ("passed", "failed", "skipped", "unsupported", "xfail")


def status_of(case: Case, mode: str) -> str:
    if case.bork:
        return "failed"
    if case.unsupported:
        return "unsupported"
    if case.ini_skip:
        return "skipped"
    res = case.results.get(mode)
    if res is None:
        return "failed"
    return {"pass": "passed", "fail": "failed", "skip": "skipped", "xfail": "xfail"}[res["status"]]


def summarize(cases: list[Case], dirs: list[str], modes: list[str]) -> dict:
    table: dict[str, dict[str, dict[str, int]]] = {}
    for group in dirs + ["all"]:
        table[group] = {m: {c: 0 for c in COLUMNS} for m in modes}
    for case in cases:
        for m in modes:
            s = status_of(case, m)
            table[case.group][m][s] += 1
            table["all"][m][s] += 1
    return table


def regressions(cases: list[Case], modes: list[str]) -> list[tuple[str, Case]]:
    found = []
    for case in cases:
        if status_of(case, "none") != "passed":
            continue
        for m in modes:
            if m != "none" and status_of(case, m) == "failed":
                found.append((m, case))
    return found


def print_report(cases, dirs, modes, table, regs, wall, out=None) -> None:
    out = sys.stdout if out is None else out
    w = max(len(d) for d in dirs + ["all"])
    print(file=out)
    print("Engine .phpt corpus through php-fpm" +
          (" (none = without Lanternforge)" if "none" in modes else ""), file=out)
    header = f"{'directory':<{w}}  {'mode':<5} " + " ".join(f"{c:>11}" for c in COLUMNS)
    print(header, file=out)
    print("-" * len(header), file=out)
    for group in dirs + ["all"]:
        for m in modes:
            row = table[group][m]
            print(f"{group:<{w}}  {m:<5} " + " ".join(f"{row[c]:>11}" for c in COLUMNS), file=out)
    sections: dict[str, int] = {}
    for c in cases:
        for name in c.unsupported:
            sections[name] = sections.get(name, 0) + 1
    if sections:
        print("\nUnsupported tests by section (a test may count under several): "
              + ", ".join(f"{k} {v}" for k, v in sorted(sections.items(), key=lambda kv: -kv[1])),
              file=out)
    borked = [c for c in cases if c.bork]
    ini_skipped = [c for c in cases if c.ini_skip]
    retried = [(m, c) for c in cases for m, r in c.results.items() if r.get("retried")]
    if borked:
        print(f"\nBorked test files (counted as failed in every mode): {len(borked)}", file=out)
        for c in borked:
            print(f"  {c.rel}: {c.bork}", file=out)
    if ini_skipped:
        print(f"\nSkipped because their INI cannot be applied per request: {len(ini_skipped)}",
              file=out)
        for c in ini_skipped:
            print(f"  {c.rel}: {c.ini_skip}", file=out)
    if retried:
        print(f"\nPassed or failed only after run-tests.php's one retry of a flaky test: "
              f"{len(retried)}", file=out)
        for m, c in retried:
            print(f"  {m} {c.rel}: {c.results[m]['status']}", file=out)
    for note in RUN_NOTES:
        print(f"\n{note}", file=out)
    if FPM_NOTES:
        print(f"\nphp-fpm reported: {len(FPM_NOTES)} worker terminations", file=out)
        for line in FPM_NOTES[:50]:
            print(f"  {line}", file=out)
    changed = [(m, c) for c in cases if status_of(c, "none") == "passed"
               for m in modes if m != "none" and status_of(c, m) in ("skipped", "xfail")]
    if changed:
        print(f"\nPass in none but skipped/xfail in another mode (not counted as regressions): "
              f"{len(changed)}", file=out)
        for m, c in changed:
            print(f"  {m} {c.rel}: {c.results.get(m, {}).get('reason', '')}", file=out)
    if "none" in modes:
        none_failed = [c for c in cases if status_of(c, "none") == "failed"]
        print(f"\nFailing without Lanternforge (none): {len(none_failed)}", file=out)
        for c in none_failed:
            reason = c.bork and f"borked: {c.bork}" or c.results.get("none", {}).get("reason", "")
            print(f"  {c.rel}: {reason}", file=out)
    for line in HIT_SUMMARY:
        print(f"\n{line}", file=out)
    if MISSED_HITS:
        print(f"\nStored in cold but not served by a hit in warm: {len(MISSED_HITS)}", file=out)
        for rel in MISSED_HITS:
            print(f"  {rel}", file=out)
    if MISSED_DISK_HITS:
        print(f"\nServed by a hit in warm but compiled after the restart: {len(MISSED_DISK_HITS)}",
              file=out)
        for line in MISSED_DISK_HITS:
            print(f"  {line}", file=out)
    if CACHED_DESPITE_OFF:
        print(f"\nStored or served although run with {'='.join(CACHE_OFF_PAIR)}: "
              f"{len(CACHED_DESPITE_OFF)}", file=out)
        for line in CACHED_DESPITE_OFF:
            print(f"  {line}", file=out)
    print(f"\nRegressions (pass in none, fail in another mode): {len(regs)}", file=out)
    for m, c in regs:
        r = c.results.get(m, {})
        print(f"\n=== {m}: {c.rel} -- {c.test.name if c.test else ''}", file=out)
        print(f"    reason: {r.get('reason', 'no result')}", file=out)
        if r.get("diff"):
            for line in r["diff"].splitlines():
                print("    " + line, file=out)
    if "none" in modes:
        row = table["all"]["none"]
        print(f"\nnone mode: {row['passed']} passed, {row['failed']} failed, "
              f"{row['skipped']} skipped, {row['unsupported']} unsupported", file=out)
    print(f"Wall time: {wall:.1f}s", file=out)


def write_json(path: Path, args, cases, table, regs, plan, wall) -> None:
    data = {
        "source": str(args.source),
        "dirs": args.dirs,
        "modes": args.modes,
        "extension": str(args.extension) if args.extension else None,
        "jobs": args.jobs,
        "wall_seconds": round(wall, 1),
        "per_request_ini_defaults": {k: plan.defaults[k] for k in plan.reset_keys},
        "summary": table,
        "regressions": [{"mode": m, "test": c.rel, "name": c.test.name if c.test else "",
                         "reason": c.results.get(m, {}).get("reason", ""),
                         "diff": c.results.get(m, {}).get("diff", "")} for m, c in regs],
        "fpm_notes": FPM_NOTES,
        "run_notes": RUN_NOTES,
        "cached_despite_off": CACHED_DESPITE_OFF,
        "tests": {},
    }
    for c in cases:
        entry: dict = {"dir": c.group, "name": c.test.name if c.test else ""}
        if c.bork:
            entry["borked"] = c.bork
        if c.unsupported:
            entry["unsupported_sections"] = c.unsupported
        if c.ini_skip:
            entry["ini_skip"] = c.ini_skip
        if c.cache_off:
            entry["cache_off"] = c.cache_off
        if c.results:
            entry["modes"] = c.results
        data["tests"][c.rel] = entry
    path.write_text(json.dumps(data, indent=1))


# --- main -------------------------------------------------------------------

def usable_cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 2


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python3 -m tests.conformance.runner", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--source", required=True, type=Path, help="engine source root")
    p.add_argument("--dirs", nargs="+", default=["Zend/tests", "tests/lang", "tests/classes"],
                   help="test directories, relative to the source root")
    p.add_argument("--modes", default="none,cold,warm,disk",
                   help="comma-separated subset of none,cold,warm,disk")
    p.add_argument("--extension", type=Path, default=None,
                   help="Lanternforge module (needed for cold, warm, disk)")
    p.add_argument("--jobs", type=int, default=usable_cpus(),
                   help="php-fpm workers and concurrent requests (default: the CPUs "
                        "this process may run on)")
    p.add_argument("--timeout", type=int, default=60,
                   help="seconds one request may run before php-fpm ends it "
                        "(request_terminate_timeout; default 60, as run-tests.php)")
    p.add_argument("--requests-per-worker", type=int, default=1, metavar="N",
                   help="php-fpm replaces a worker after N requests (pm.max_requests; "
                        "0 = never). Default 1: every request, like every run-tests.php "
                        "test, starts from a fresh engine")
    p.add_argument("--json", type=Path, default=None, help="write the results here as JSON")
    p.add_argument("--work", type=Path, default=None,
                   help="work directory (default: a new temporary one, removed afterwards)")
    p.add_argument("--keep-work", action="store_true", help="keep the work directory")
    p.add_argument("--filter", default="",
                   help="only tests whose path contains this text")
    p.add_argument("--lf-ini", action="append", default=[], metavar="KEY=VALUE",
                   help="extra ini entry for the Lanternforge modes (repeatable)")
    p.add_argument("--progress", type=float, default=5.0,
                   help="seconds between progress lines on stderr")
    args = p.parse_args(argv)
    args.modes = [m.strip() for m in args.modes.split(",") if m.strip()]
    bad = [m for m in args.modes if m not in MODES]
    if bad or not args.modes:
        p.error(f"unknown mode(s) {bad}; choose from {','.join(MODES)}")
    args.modes = [m for m in MODES if m in args.modes]
    lf_ini = {}
    for item in args.lf_ini:
        if "=" not in item:
            p.error(f"--lf-ini needs KEY=VALUE, got {item!r}")
        k, v = item.split("=", 1)
        lf_ini[k] = v
    args.lf_ini = lf_ini
    if any(m in LF_MODES for m in args.modes):
        if args.extension is None:
            p.error("--extension is needed for the cold, warm and disk modes")
        args.extension = args.extension.resolve()
        if not args.extension.is_file():
            p.error(f"extension not found: {args.extension}")
    if args.jobs < 1:
        p.error("--jobs must be at least 1")
    args.source = args.source.resolve()
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    from tests.harness import machine_lock
    with machine_lock.held():
        return run(args)


def run(args) -> int:
    t0 = time.monotonic()
    # What an earlier run in the same process noted is not this run's.
    for notes in (RUN_NOTES, FPM_NOTES, HIT_SUMMARY, MISSED_HITS, MISSED_DISK_HITS,
                  CACHED_DESPITE_OFF):
        notes.clear()
    own_work = args.work is None
    args.work = Path(tempfile.mkdtemp(prefix="lf-conformance-")) if own_work else args.work.resolve()
    args.work.mkdir(parents=True, exist_ok=True)
    progress = Progress(args.progress)
    try:
        cases = discover(args.source, args.dirs)
        if args.filter:
            cases = [c for c in cases if args.filter in c.rel]
        lf = any(m in LF_MODES for m in args.modes)
        log(f"{len(cases)} tests in {', '.join(args.dirs)}; modes {','.join(args.modes)}; "
            f"{args.jobs} jobs; work directory {args.work}")
        trees = {}
        if "none" in args.modes:
            trees["none"] = args.work / "tree-none"
        if lf:
            trees["lf"] = args.work / "tree-lanternforge"
        wrapper = args.work / "php-cli"
        write_cli_wrapper(wrapper)
        for tree in trees.values():
            prepare_tree(args.source, args.dirs, tree, cases)
        plan = plan_ini(cases, trees, args.work / "ini-probe", args.timeout)
        progress.start()
        broke = False
        try:
            if "none" in args.modes:
                run_none(args, cases, trees, plan, progress, wrapper)
            if lf:
                run_lanternforge(args, cases, trees, plan, progress, wrapper,
                                 [m for m in args.modes if m in LF_MODES])
        except Exception:
            broke = True
            traceback.print_exc()
        progress.stop()
        # Only modes every runnable test ran in are reported; a mode cut
        # short by a broken run would otherwise count its missing tests as
        # failures.
        runnable = [c for c in cases if c.runnable]
        modes = [m for m in args.modes if all(m in c.results for c in runnable)]
        if broke:
            dropped = [m for m in args.modes if m not in modes]
            RUN_NOTES.append("THE RUN BROKE (see the traceback above); modes not reported: "
                             + (", ".join(dropped) or "none"))
        wall = time.monotonic() - t0
        table = summarize(cases, args.dirs, modes)
        regs = regressions(cases, modes)
        if modes:
            print_report(cases, args.dirs, modes, table, regs, wall)
        else:
            for note in RUN_NOTES:
                print(note)
        if args.json:
            write_json(args.json, args, cases, table, regs, plan, wall)
            log(f"results written to {args.json}")
        if broke:
            log("the run broke")
            return 2
        return 1 if regs or MISSED_HITS or MISSED_DISK_HITS or CACHED_DESPITE_OFF else 0
    except Exception:
        progress.stop()
        traceback.print_exc()
        log("the run broke")
        return 2
    finally:
        if own_work and not args.keep_work:
            shutil.rmtree(args.work, ignore_errors=True)
        elif args.keep_work or not own_work:
            log(f"work directory kept: {args.work}")


if __name__ == "__main__":
    sys.exit(main())
