"""A soak run of php-fpm with Lanternforge under faults; see bench/README.md.

One php-fpm master (-n, static workers) serves a small site of pages that
include versioned library files, to client processes that each open a new
FastCGI connection per request. Meanwhile threads of this process clear the
cache, purge it, SIGKILL a random worker and edit one of the site's files,
each at its own period. Every answer is judged afterwards against the
editor's record: status 200, nothing on FastCGI stderr, and exactly the body
of versions written within the request's lifetime. A request counts as lost
to a kill only when the worker holding its connection was killed while it
was in flight. At the end the directory's own consistency check runs in a
request, fpm stops, and /dev/shm and the logs are inspected.
"""
import argparse
import collections
import json
import multiprocessing
import os
import pickle
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if REPO not in sys.path:
    sys.path.insert(0, REPO)

from tests.harness import machine_lock, sanitizer  # noqa: E402
from tests.harness.fpm import FpmError, FpmServer  # noqa: E402

from . import fcgi, soak_site, unix_peers  # noqa: E402

_ctx = multiprocessing.get_context("fork")
REQUEST_TIMEOUT = 30.0
# The directory of shared-memory objects and the prefix of Lanternforge's
# (src/shm/segment_name.cpp, cleaned of '/' by src/shm/segment.cpp).
SHM_DIR = "/dev/shm"
SHM_PREFIX = "_tmp_lanternforge."
_NOT_STARTED = -1


def one_request(address, label, request_bytes):
    """Sends one request on a connection of its own. Returns a record with
    the monotonic times around it, the client socket's inode (how a kill is
    tied to it) and the answer or the error."""
    sent = time.monotonic_ns()
    rec = {"label": label, "sent": sent, "inode": None, "status": None, "error": None}
    conn = None
    try:
        conn = fcgi.Connection(address, timeout=REQUEST_TIMEOUT)
        rec["inode"] = os.fstat(conn.sock.fileno()).st_ino
        r = conn.roundtrip(request_bytes)
        rec.update(status=r.status, body=r.body.decode("utf-8", "replace"),
                   stderr=r.stderr.decode("utf-8", "replace"), worker=r.headers.get("x-soak-worker"))
    except (OSError, fcgi.ProtocolError) as e:
        rec["error"] = f"{type(e).__name__}: {e}"
    finally:
        rec["received"] = time.monotonic_ns()
        if conn is not None:
            conn.close()
    return rec


def _client(address, requests, counter, total, start, spacing_ns, deadline_ns, out_path):
    """Takes request numbers from `counter` until `total` or the deadline;
    request n is not sent before start + n * spacing_ns."""
    pages = sorted(requests)
    results = []
    while start.value == _NOT_STARTED:
        time.sleep(0.001)
    while time.monotonic_ns() < deadline_ns:
        with counter.get_lock():
            n = counter.value
            if n >= total:
                break
            counter.value = n + 1
        page = pages[n % len(pages)]
        due = min(start.value + n * spacing_ns, deadline_ns)
        while True:
            now = time.monotonic_ns()
            if now >= due:
                break
            time.sleep((due - now) / 1e9)
        if now >= deadline_ns:
            break
        results.append(one_request(address, page, requests[page]))
    with open(out_path, "wb") as f:
        pickle.dump(results, f)


class Ticker(threading.Thread):
    """Calls `action` every `period` seconds until `stop` is set; an action
    that overruns its period delays the next one, never overlaps it."""

    def __init__(self, name, period, action, stop):
        super().__init__(name=name, daemon=True)
        self.period, self.action, self.stop = period, action, stop
        self.error = None

    def run(self):
        due = time.monotonic()
        try:
            while not self.stop.is_set():
                self.action()
                due += self.period
                wait = due - time.monotonic()
                if wait > 0:
                    self.stop.wait(wait)
                else:
                    due = time.monotonic()
        except BaseException as e:  # reported with the results
            self.error = f"{type(e).__name__}: {e}"


def _state(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read().decode("ascii", "replace")
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()[0]


class Killer:
    """Stops a random worker (SIGSTOP), notes the client sockets at the far
    end of its connections, then SIGKILLs it: what it was serving at that
    moment is what the kill cut off."""

    def __init__(self, server, rng, busy_first=False):
        self.server, self.rng, self.busy_first = server, rng, busy_first
        self.finder = unix_peers.PeerFinder()
        self.kills = []
        self.skipped = 0

    def killed(self):
        return {k["pid"] for k in self.kills}

    def step(self):
        # A killed worker stays the master's child until it is reaped.
        pids = sorted(set(self.server.worker_pids()) - self.killed())
        if not pids:
            self.skipped += 1
            return
        if self.busy_first:
            # Read while they run, so only a hint: the kill below is judged
            # by what the stopped worker holds.
            busy = [p for p in pids if self.finder.peers_of(p)]
            pids = busy or pids
        victim = self.rng.choice(pids)
        stopped = time.monotonic_ns()
        try:
            os.kill(victim, signal.SIGSTOP)
        except ProcessLookupError:
            self.skipped += 1
            return
        deadline = time.monotonic() + 2
        while _state(victim) not in ("T", "t", None, "Z") and time.monotonic() < deadline:
            time.sleep(0.0005)
        peers = self.finder.peers_of(victim)
        try:
            os.kill(victim, signal.SIGKILL)
        except ProcessLookupError:
            # Gone by itself while stopped: fpm's log tells how, and the
            # scan counts that death as a crash.
            self.skipped += 1
            return
        self.kills.append({"pid": victim, "stopped": stopped, "killed": time.monotonic_ns(),
                           "peers": peers})


class Editor:
    """One edit per step: a resize edit of a random file, after which, with
    probability `same_share`, the next step gives that file another version
    of the same size (usually within the same second)."""

    def __init__(self, site, rng, same_share):
        self.site, self.rng, self.same_share = site, rng, same_share
        self.names = sorted(soak_site.TEMPLATES)
        self.pending_same = None
        self.writes = []

    def step(self):
        if self.pending_same is not None:
            name, self.pending_same = self.pending_same, None
            w = self.site.write(name, "same-size")
        else:
            name = self.rng.choice(self.names)
            w = self.site.write(name, "resize")
            if self.rng.random() < self.same_share:
                self.pending_same = name
        self.writes.append((name, w))


def _our_segments(master_pid):
    tag = f".p{master_pid}."
    try:
        return sorted(n for n in os.listdir(SHM_DIR) if n.startswith(SHM_PREFIX) and tag in n)
    except FileNotFoundError:
        return []


def _sanitizer_preload(build_dir):
    libs = [os.path.join(build_dir, "sanitized", "lf_sanitizer_preload.so")]
    for runtime in ("libasan.so", "libubsan.so"):
        path = subprocess.run(["g++", "-print-file-name=" + runtime], capture_output=True,
                              text=True, check=True).stdout.strip()
        if not os.path.isabs(path):
            raise SystemExit(f"g++ has no {runtime}")
        libs.append(os.path.realpath(path))
    missing = [p for p in libs if not os.path.exists(p)]
    if missing:
        raise SystemExit(f"not built: {missing}")
    return ":".join(libs)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="bench/soak", description=__doc__.split("\n\n")[0])
    p.add_argument("--requests", type=int, default=20000, help="page requests in all (default 20000)")
    p.add_argument("--concurrency", type=int, default=16, help="client processes (default 16)")
    p.add_argument("--workers", type=int, default=8, help="fpm workers, pm static (default 8)")
    p.add_argument("--load-seconds", type=float, default=60.0,
                   help="spread the requests evenly over this many seconds (default 60), so that "
                        "the faults meet them throughout; 0 sends them as fast as the clients can")
    p.add_argument("--duration", type=float, default=150.0,
                   help="cap on the load phase in seconds (default 150); requests not sent by "
                        "then fail the run")
    p.add_argument("--clear-every", type=float, default=0.05, help="seconds between lanternforge_clear() calls")
    p.add_argument("--purge-every", type=float, default=0.2, help="seconds between lanternforge_purge() calls")
    p.add_argument("--kill-every", type=float, default=1.0, help="seconds between worker kills")
    p.add_argument("--kill-busy", action="store_true",
                   help="kill a worker that has a client connection open when there is one "
                        "(default: any worker)")
    p.add_argument("--edit-every", type=float, default=0.1, help="seconds between edits")
    p.add_argument("--same-size-share", type=float, default=0.5,
                   help="chance that a resize edit is followed, on the next edit, by a same-size "
                        "edit of the same file (default 0.5; 0 makes every edit change the size)")
    p.add_argument("--max-file-exists", type=int, default=10,
                   help="most 'File exists' lines the Lanternforge log may hold (default 10)")
    p.add_argument("--sanitized", action="store_true",
                   help="the ASan/UBSan build (build/sanitized), runtimes preloaded into fpm")
    p.add_argument("--torn-writes", action="store_true",
                   help="self-test of the checker: edits are written in place in two halves, not "
                        "renamed into place, so half-written files are served and the run must fail")
    p.add_argument("--seed", type=int, default=None, help="seed of the fault threads' choices")
    p.add_argument("--keep-workdir", action="store_true",
                   help="keep the site, configuration, cache and logs (kept anyway on failure)")
    p.add_argument("--examples", type=int, default=5, help="wrong answers shown per category")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    build_dir = os.path.realpath(os.environ.get("LF_BUILD_DIR") or os.path.join(REPO, "build"))
    # The test build is the extension with its test functions added: the
    # directory check is only reachable through it.
    variants = os.path.join(build_dir, "sanitized", "variants") if args.sanitized \
        else os.path.join(build_dir, "tests", "variants")
    extension = os.path.join(variants, "lanternforge_test_hooks.so")
    if not os.path.isfile(extension):
        raise SystemExit(f"{extension} not found: build it (tools/build), or set LF_BUILD_DIR")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    workdir = os.path.realpath(tempfile.mkdtemp(prefix="lf-soak-"))
    if args.sanitized:
        os.environ["LF_PRELOAD"] = _sanitizer_preload(build_dir)
        os.environ["USE_ZEND_ALLOC"] = "0"
        os.environ["LF_SANITIZER_LOG_DIR"] = os.path.join(workdir, "sanitizer")
        os.makedirs(os.environ["LF_SANITIZER_LOG_DIR"])
    print(f"soak: {extension}, seed {seed}, work directory {workdir}", flush=True)
    print("soak: waiting for the machine lock", flush=True)
    with machine_lock.held():
        failed = Soak(args, extension, seed, workdir).run()
    if failed or args.keep_workdir:
        print(f"soak: kept {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(1 if failed else 0)


class Soak:
    """One run: start, load with faults, the end checks, judging, summary."""

    def __init__(self, args, extension, seed, workdir):
        self.args, self.extension, self.seed, self.workdir = args, extension, seed, workdir
        self.rng = random.Random(seed)
        self.failures = []
        self.rows = []
        self.examples = collections.defaultdict(list)
        self.notes = []  # (title, lines) printed after the table

    def fail(self, text):
        self.failures.append(text)

    def run(self):
        t_begin = time.monotonic()
        self.start()
        try:
            self.load()
            self.finish()
        finally:
            if self.server.running:
                self.server.kill()
        self.judge_pages()
        self.judge_admin()
        self.judge_end()
        self.scan_logs()
        self.rows.append(("run time", f"{time.monotonic() - t_begin:.1f} s, seed {self.seed}"))
        self.print_summary()
        return bool(self.failures)

    # -- phases -------------------------------------------------------------

    def start(self):
        args, workdir = self.args, self.workdir
        www = os.path.join(workdir, "www")
        self.site = soak_site.Site(www, torn=args.torn_writes)
        cache_dir = os.path.join(workdir, "cache")
        os.makedirs(cache_dir)
        self.lf_log = os.path.join(workdir, "lanternforge.log")
        ini = {
            "lanternforge.cache_dir": cache_dir,
            "lanternforge.log_file": self.lf_log,
            "lanternforge.allowed_admin_path": os.path.join(www, "admin"),
            "lanternforge.debug": 1,
            # Any warning shows in the body, which then is wrong.
            "display_errors": 1,
            "html_errors": 0,
            "log_errors": 0,
            "error_reporting": -1,
        }
        self.server = FpmServer(extension=self.extension, ini=ini, workers=args.workers,
                                tmpdir=os.path.join(workdir, "fpm"),
                                pool_config={"pm.max_requests": 0, "listen.backlog": 1024})
        self.server.start()
        self.address = "unix:" + self.server.address
        self.master = self.server.master_pid
        self.encoded = {name: fcgi.encode_request(self.server.params(self.site.path(name)),
                                                  keep_conn=False)
                        for name in list(soak_site.PAGES) + list(soak_site.ADMIN)}
        # The first requests compile every file; the segment exists from here.
        self.warm = [self.request(p) for p in soak_site.PAGES]
        self.seen_segments = _our_segments(self.master)

    def request(self, name):
        return one_request(self.address, name, self.encoded[name])

    def load(self):
        args = self.args
        results_dir = os.path.join(self.workdir, "results")
        os.makedirs(results_dir)
        counter = _ctx.Value("q", 0)
        start = _ctx.Value("q", _NOT_STARTED)  # set when the faults start
        spacing_ns = int(args.load_seconds * 1e9 / max(args.requests, 1))
        deadline_ns = time.monotonic_ns() + int(args.duration * 1e9)
        pages = {p: self.encoded[p] for p in soak_site.PAGES}
        clients = [_ctx.Process(target=_client,
                                args=(self.address, pages, counter, args.requests, start, spacing_ns,
                                      deadline_ns, os.path.join(results_dir, f"{i}.pickle")))
                   for i in range(args.concurrency)]
        for c in clients:
            c.daemon = True  # ended with the runner if it is interrupted
        # Forked before any thread of this process starts.
        for c in clients:
            c.start()

        stop = threading.Event()
        self.admin = []
        admin_lock = threading.Lock()

        def admin_call(name):
            def call():
                rec = self.request(name)
                with admin_lock:
                    self.admin.append(rec)
            return call

        self.killer = Killer(self.server, random.Random(self.rng.random()), args.kill_busy)
        self.editor = Editor(self.site, random.Random(self.rng.random()), args.same_size_share)
        tickers = [Ticker("clear", args.clear_every, admin_call("admin/clear.php"), stop),
                   Ticker("purge", args.purge_every, admin_call("admin/purge.php"), stop),
                   Ticker("kill", args.kill_every, self.killer.step, stop),
                   Ticker("edit", args.edit_every, self.editor.step, stop)]
        t_load = time.monotonic()
        for t in tickers:
            t.start()
        start.value = time.monotonic_ns()
        for c in clients:
            c.join(timeout=max(0.0, deadline_ns / 1e9 - time.monotonic()) + REQUEST_TIMEOUT + 30)
            if c.is_alive():
                c.kill()
                c.join()
                self.fail("a client process did not finish")
        self.load_seconds = time.monotonic() - t_load
        stop.set()
        for t in tickers:
            t.join(timeout=REQUEST_TIMEOUT + 5)
            if t.error:
                self.fail(f"the {t.name} thread failed: {t.error}")
        self.killer.finder.close()
        self.records = []
        for i in range(args.concurrency):
            try:
                with open(os.path.join(results_dir, f"{i}.pickle"), "rb") as f:
                    self.records += pickle.load(f)
            except OSError:
                self.fail(f"client {i} left no results")

    def finish(self):
        """With the faults stopped: the workers back, the pages at their
        last versions, the directory check (before and after a purge), the
        cache's figures; then fpm stops and /dev/shm is looked at."""
        killed = self.killer.killed()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.workers_back = len(set(self.server.worker_pids()) - killed)
            if self.workers_back >= self.args.workers:
                break
            time.sleep(0.05)
        self.final = [self.request(p) for _ in range(3) for p in soak_site.PAGES]
        self.check = self.request("admin/check.php")
        self.last_purge = self.request("admin/purge.php")
        self.check_after_purge = self.request("admin/check.php")
        self.info = self.request("admin/info.php")
        self.segments_running = _our_segments(self.master)
        self.stop_error = None
        try:
            self.server.stop()
        except FpmError as e:
            self.stop_error = str(e).splitlines()[0]
        self.segments_left = _our_segments(self.master)

    # -- judging ------------------------------------------------------------

    def lost_to_kill(self, rec):
        """Whether the worker holding this request's connection was killed
        while the request was in flight."""
        if not hasattr(self, "_kills_by_inode"):
            self._kills_by_inode = collections.defaultdict(list)
            for k in self.killer.kills:
                for inode in k["peers"]:
                    self._kills_by_inode[inode].append(k)
        return any(k["killed"] >= rec["sent"] and k["stopped"] <= rec["received"]
                   for k in self._kills_by_inode.get(rec["inode"], ()))

    def judge_page(self, rec):
        """None when the answer is right, else a soak_site.Verdict."""
        if rec["error"] is not None:
            return soak_site.Verdict("failed", rec["error"])
        if rec["status"] != 200:
            return soak_site.Verdict("failed", f"status {rec['status']}")
        if rec["stderr"]:
            return soak_site.Verdict("failed", "FastCGI stderr: " + rec["stderr"][:200])
        return soak_site.check_answer(self.site, rec["label"], rec["body"], rec["sent"], rec["received"])

    def judge_pages(self):
        args, records = self.args, self.records
        t0 = min((r["sent"] for r in records), default=0)
        categories = collections.Counter()
        by_file = collections.Counter()
        stale_ms = collections.defaultdict(list)
        right = lost = 0
        for rec in records:
            verdict = self.judge_page(rec)
            if verdict is None:
                right += 1
                continue
            if verdict.category == "failed" and self.lost_to_kill(rec):
                lost += 1
                continue
            categories[verdict.category] += 1
            if verdict.file is not None:
                by_file[f"{verdict.category} {verdict.file}"] += 1
            if verdict.stale_ms is not None:
                stale_ms[verdict.category].append(verdict.stale_ms)
            if len(self.examples[verdict.category]) < args.examples:
                self.examples[verdict.category].append(
                    f"{rec['label']} sent at +{(rec['sent'] - t0) / 1e6:.1f} ms, answered after "
                    f"{(rec['received'] - rec['sent']) / 1e6:.1f} ms by worker {rec.get('worker')}: "
                    f"{verdict.detail}"
                    + (f"\n      body: {rec['body']!r}" if verdict.category == "garbled" else ""))
        wrong = sum(categories.values())
        if len(records) < args.requests:
            self.fail(f"only {len(records)} of {args.requests} requests were sent within "
                      f"--duration {args.duration:g} s")
        if wrong:
            self.fail(f"{wrong} page answers were wrong")
        self.rows += [
            ("page requests", f"{len(records)} of {args.requests}, {args.concurrency} clients, "
                              f"{args.workers} workers, {self.load_seconds:.1f} s "
                              f"({len(records) / max(self.load_seconds, 1e-9):.0f}/s)"),
            ("200 with the right body", str(right)),
            ("lost to kill", str(lost)),
            ("wrong", str(wrong) + (" (" + ", ".join(f"{k} {v}" for k, v in sorted(categories.items()))
                                    + ")" if wrong else "")),
        ]
        if by_file:
            self.rows.append(("wrong, by file", ", ".join(f"{k}: {v}" for k, v in sorted(by_file.items()))))
        for category, ages in sorted(stale_ms.items()):
            self.rows.append((f"{category}: ms since the due version",
                              f"median {statistics.median(ages):.1f}, max {max(ages):.1f}"))

    def judge_admin(self):
        kills = self.killer.kills
        cutting = sum(1 for k in kills if k["peers"])
        self.rows.append(("kills (SIGKILL)", f"{len(kills)} ({cutting} with a connection open, "
                                             f"{self.killer.skipped} turns without a worker to kill), "
                                             f"{self.workers_back}/{self.args.workers} workers "
                                             "running after"))
        if self.workers_back != self.args.workers:
            self.fail(f"{self.workers_back} of {self.args.workers} workers running after the faults "
                      "stopped")
        for name, title in (("admin/clear.php", "clears"), ("admin/purge.php", "purges")):
            ok = lost = bad = 0
            for rec in (r for r in self.admin if r["label"] == name):
                if (rec["error"] is None and rec["status"] == 200 and not rec["stderr"]
                        and rec["body"] == soak_site.ADMIN_BODIES[name]):
                    ok += 1
                elif rec["error"] is not None and self.lost_to_kill(rec):
                    lost += 1
                else:
                    bad += 1
                    if len(self.examples["admin"]) < self.args.examples:
                        self.examples["admin"].append(
                            f"{name}: {rec['error'] or rec['status']} {rec.get('body', '')[:200]!r} "
                            f"{rec.get('stderr', '')[:200]!r}")
            self.rows.append((title, f"{ok} ok, {lost} lost to kill, {bad} failed"))
            if bad:
                self.fail(f"{bad} {name} requests failed")
        edits = collections.Counter(w.kind for _, w in self.editor.writes)
        same_second = sum(1 for name, w in self.editor.writes if w.kind == "same-size"
                          and self.site.history[name].by_version(w.version - 1).mtime_ns // 10**9
                          == w.mtime_ns // 10**9)
        self.rows.append(("edits", f"{len(self.editor.writes)}: {edits['resize']} resize, "
                                   f"{edits['same-size']} same-size ({same_second} within the "
                                   "second of the previous write)"))

    def judge_end(self):
        def bad(recs):
            out = []
            for r in recs:
                v = self.judge_page(r)
                if v is not None:
                    out.append(f"{r['label']}: {v.category}: {v.detail}")
            return out

        def text(rec):
            if rec["error"] is not None:
                return rec["error"]
            return rec["body"] + (f" (stderr {rec['stderr']!r})" if rec["stderr"] else "")

        final_bad, warm_bad = bad(self.final), bad(self.warm)
        if final_bad:
            self.fail(f"{len(final_bad)} of {len(self.final)} answers after the faults stopped were wrong")
            self.notes.append(("answers after the faults", final_bad))
        if warm_bad:
            self.fail(f"{len(warm_bad)} warm-up answers were wrong")
            self.notes.append(("warm-up answers", warm_bad))
        check, after = text(self.check), text(self.check_after_purge)
        if check != "clean" or after != "clean":
            self.fail("the directory check is not clean")
        if text(self.last_purge) != "purged":
            self.fail(f"the final purge answered {text(self.last_purge)!r}")
        try:
            info = json.loads(self.info.get("body", ""))
        except ValueError:
            info = None
        if not self.seen_segments:
            self.fail(f"no segment of master {self.master} was found in {SHM_DIR} while it ran")
        if self.segments_left:
            self.fail(f"segments left in {SHM_DIR}: {self.segments_left}")
        if self.stop_error:
            self.fail(f"fpm did not stop cleanly: {self.stop_error}")
        self.rows += [
            ("after the faults", f"{len(self.final) - len(final_bad)}/{len(self.final)} right"),
            ("directory check", f"{check}; after a purge: {after}"),
            ("cache at the end", "n/a" if info is None else
             f"{info.get('cachedScripts')} cached, {info.get('removedScripts')} removed, "
             f"{info.get('memoryAllocated')} bytes allocated"),
            ("segments", f"{len(self.seen_segments)} seen while running "
                         f"({', '.join(self.seen_segments) or 'none'}), {len(self.segments_running)} "
                         f"before stop, {len(self.segments_left)} left after stop"),
            ("fpm stop", self.stop_error or "clean"),
        ]

    def scan_logs(self):
        fpm_text = self.server.output()
        try:
            with open(self.lf_log, errors="replace") as f:
                lf_text = f.read()
        except FileNotFoundError:
            lf_text = ""
        # The log is mostly one line per hit or store: counted here, and the
        # patterns below only search the rest.
        hits = cached = recached = 0
        rest = []
        for line in lf_text.splitlines():
            if line.startswith("LANTERNFORGE hit:"):
                hits += 1
            elif line.startswith("LANTERNFORGE cached:"):
                cached += 1
            elif line.startswith("LANTERNFORGE re-cached:"):
                recached += 1
            elif not line.endswith("it's mtime is in the future."):
                rest.append(line)
        lf_text = "\n".join(rest)
        both = fpm_text + "\n" + lf_text
        killed = self.killer.killed()
        deaths = [(m.group(0), int(m.group(1)), m.group(2))
                  for m in re.finditer(r"[^\n]*child (\d+) exited on signal (\d+)[^\n]*", fpm_text)]
        logged_kills = sum(1 for _, pid, sig in deaths if sig == "9" and pid in killed)
        crashes = [line for line, pid, sig in deaths if not (sig == "9" and pid in killed)]
        crashes += re.findall(r"[^\n]*child \d+ exited with code [1-9]\d*[^\n]*", fpm_text)
        crashes += re.findall(r"[^\n]*PHP crashed[^\n]*", both)
        sanitizer_lines = re.findall(r"[^\n]*(?:AddressSanitizer|UndefinedBehaviorSanitizer|"
                                     r"LeakSanitizer|runtime error:|SUMMARY: \w+Sanitizer)[^\n]*", both)
        sanitizer_reports = sanitizer.new_reports({}) if self.args.sanitized else []
        lock_lines = re.findall(r"[^\n]*(?:Could not lock|Could not release lock|left it inconsistent|"
                                r"released twice)[^\n]*", both)
        file_exists = len(re.findall(r"File exists", both))
        open_failures = collections.Counter(
            re.findall(r"Open for write failed for \"[^\"]*\": ([^\n]*)", lf_text))
        # The disk cache's clear meets files that another worker renamed or
        # removed between its directory read and its unlink (error 2).
        cant_delete = collections.Counter(re.findall(r"Can't delete file [^\n]*: error (\d+)", both))
        if logged_kills != len(self.killer.kills):
            self.fail(f"fpm logged {logged_kills} SIGKILL deaths of the {len(self.killer.kills)} "
                      "workers killed")
        if crashes:
            self.fail(f"{len(crashes)} crash lines in the logs")
        if sanitizer_lines or sanitizer_reports:
            self.fail("sanitizer reports")
        if lock_lines:
            self.fail(f"{len(lock_lines)} lock or heap complaints in the logs")
        if file_exists > self.args.max_file_exists:
            self.fail(f"{file_exists} 'File exists' lines (at most {self.args.max_file_exists} allowed)")
        if any(e != "2" for e in cant_delete):
            self.fail("the disk cache's clear could not delete files")
        if hits == 0:
            self.fail("the cache served no hit: nothing was tested")
        self.rows += [
            ("log: SIGKILL deaths", str(logged_kills)),
            ("log: hits / cached / re-cached", f"{hits} / {cached} / {recached}"),
            ("log: crashes", str(len(crashes))),
            ("log: sanitizer", str(len(sanitizer_lines) + len(sanitizer_reports))),
            ("log: lock/heap complaints", str(len(lock_lines))),
            ("log: File exists", f"{file_exists} (limit {self.args.max_file_exists})"),
            ("log: open for write failed",
             ", ".join(f"{v}x {k}" for k, v in open_failures.most_common()) or "0"),
            ("log: can't delete (clear)",
             ", ".join(f"{v}x error {k}" for k, v in sorted(cant_delete.items())) or "0"),
        ]
        for title, lines in (("crash lines", crashes), ("sanitizer lines", sanitizer_lines),
                             ("sanitizer reports", sanitizer_reports), ("lock/heap lines", lock_lines)):
            if lines:
                self.notes.append((title, lines))

    def print_summary(self):
        width = max(len(k) for k, _ in self.rows)
        print()
        print(f"| {'item'.ljust(width)} | result")
        print(f"| {'-' * width} | ------")
        for k, v in self.rows:
            print(f"| {k.ljust(width)} | {v}")
        for category in sorted(self.examples):
            print(f"\n{category} (first {len(self.examples[category])}):")
            for e in self.examples[category]:
                print(f"  - {e}")
        for title, lines in self.notes:
            print(f"\n{title}:")
            for line in lines[:10]:
                print(f"  {line.strip()[:500]}")
        print()
        if self.failures:
            print("SOAK FAILED:")
            for f in self.failures:
                print(f"  - {f}")
        else:
            print("soak passed")
