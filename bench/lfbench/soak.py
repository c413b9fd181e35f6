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

    def __init__(self, server, rng):
        self.server, self.rng = server, rng
        self.finder = unix_peers.PeerFinder()
        self.kills = []
        self.skipped = 0

    def step(self):
        pids = self.server.worker_pids()
        if not pids:
            self.skipped += 1
            return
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
        os.kill(victim, signal.SIGKILL)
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
        failed = run(args, extension, seed, workdir)
    if failed or args.keep_workdir:
        print(f"soak: kept {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(1 if failed else 0)


def run(args, extension, seed, workdir):
    t_begin = time.monotonic()
    rng = random.Random(seed)
    www = os.path.join(workdir, "www")
    site = soak_site.Site(www, torn=args.torn_writes)
    cache_dir = os.path.join(workdir, "cache")
    os.makedirs(cache_dir)
    lf_log = os.path.join(workdir, "lanternforge.log")
    ini = {
        "lanternforge.cache_dir": cache_dir,
        "lanternforge.log_file": lf_log,
        "lanternforge.allowed_admin_path": os.path.join(www, "admin"),
        "lanternforge.debug": 1,
        "display_errors": 1,
        "html_errors": 0,
        "log_errors": 0,
        "error_reporting": -1,
    }
    server = FpmServer(extension=extension, ini=ini, workers=args.workers,
                       tmpdir=os.path.join(workdir, "fpm"),
                       pool_config={"pm.max_requests": 0, "listen.backlog": 1024})
    server.start()
    address = "unix:" + server.address
    master = server.master_pid
    encoded = {name: fcgi.encode_request(server.params(site.path(name)), keep_conn=False)
               for name in list(soak_site.PAGES) + list(soak_site.ADMIN)}
    failures = []
    report = collections.OrderedDict()

    # The first requests compile every file; the segment exists from here.
    warm = [one_request(address, p, encoded[p]) for p in soak_site.PAGES]
    seen_segments = _our_segments(master)

    results_dir = os.path.join(workdir, "results")
    os.makedirs(results_dir)
    counter = _ctx.Value("q", 0)
    start = _ctx.Value("q", _NOT_STARTED)  # set when the faults start
    spacing_ns = int(args.load_seconds * 1e9 / max(args.requests, 1))
    deadline_ns = time.monotonic_ns() + int(args.duration * 1e9)
    pages_only = {p: encoded[p] for p in soak_site.PAGES}
    clients = [_ctx.Process(target=_client, args=(address, pages_only, counter, args.requests, start,
                                                  spacing_ns, deadline_ns,
                                                  os.path.join(results_dir, f"{i}.pickle")))
               for i in range(args.concurrency)]
    for c in clients:
        c.start()

    stop = threading.Event()
    admin = []
    admin_lock = threading.Lock()

    def admin_call(name):
        def call():
            rec = one_request(address, name, encoded[name])
            with admin_lock:
                admin.append(rec)
        return call

    killer = Killer(server, random.Random(rng.random()))
    editor = Editor(site, random.Random(rng.random()), args.same_size_share)
    tickers = [Ticker("clear", args.clear_every, admin_call("admin/clear.php"), stop),
               Ticker("purge", args.purge_every, admin_call("admin/purge.php"), stop),
               Ticker("kill", args.kill_every, killer.step, stop),
               Ticker("edit", args.edit_every, editor.step, stop)]
    t_load = time.monotonic()
    for t in tickers:
        t.start()
    start.value = time.monotonic_ns()
    for c in clients:
        c.join(timeout=args.duration + REQUEST_TIMEOUT + 30)
        if c.is_alive():
            c.kill()
            c.join()
            failures.append("a client process did not finish")
    load_seconds = time.monotonic() - t_load
    stop.set()
    for t in tickers:
        t.join(timeout=REQUEST_TIMEOUT + 5)
        if t.error:
            failures.append(f"the {t.name} thread failed: {t.error}")
    killer.finder.close()

    records = []
    for i in range(args.concurrency):
        try:
            with open(os.path.join(results_dir, f"{i}.pickle"), "rb") as f:
                records += pickle.load(f)
        except OSError:
            failures.append(f"client {i} left no results")

    # fpm replaces every killed worker.
    deadline = time.monotonic() + 10
    while len(server.worker_pids()) < args.workers and time.monotonic() < deadline:
        time.sleep(0.05)
    workers_back = len(server.worker_pids())

    # Quiet now: every page must show the last versions written.
    final = [one_request(address, p, encoded[p]) for _ in range(3) for p in soak_site.PAGES]
    check = one_request(address, "admin/check.php", encoded["admin/check.php"])
    purge = one_request(address, "admin/purge.php", encoded["admin/purge.php"])
    check_after_purge = one_request(address, "admin/check.php", encoded["admin/check.php"])
    info = one_request(address, "admin/info.php", encoded["admin/info.php"])
    segments_running = _our_segments(master)
    stop_error = None
    try:
        server.stop()
    except FpmError as e:
        stop_error = str(e).splitlines()[0]
    segments_left = _our_segments(master)
    total_seconds = time.monotonic() - t_begin

    # -- judging ------------------------------------------------------------
    kills_by_inode = collections.defaultdict(list)
    for k in killer.kills:
        for inode in k["peers"]:
            kills_by_inode[inode].append(k)

    def lost_to_kill(rec):
        return any(k["killed"] >= rec["sent"] and k["stopped"] <= rec["received"]
                   for k in kills_by_inode.get(rec["inode"], ()))

    def judge_page(rec):
        """None when right, else a soak_site.Verdict."""
        if rec["error"] is not None:
            return soak_site.Verdict("failed", rec["error"])
        if rec["status"] != 200:
            return soak_site.Verdict("failed", f"status {rec['status']}")
        if rec["stderr"]:
            return soak_site.Verdict("failed", "FastCGI stderr: " + rec["stderr"][:200])
        return soak_site.check_answer(site, rec["label"], rec["body"], rec["sent"], rec["received"])

    t0 = min((r["sent"] for r in records), default=0)
    categories = collections.Counter()
    examples = collections.defaultdict(list)
    stale_ms = collections.defaultdict(list)
    right = lost = 0
    for rec in records:
        verdict = judge_page(rec)
        if verdict is None:
            right += 1
            continue
        if verdict.category == "failed" and lost_to_kill(rec):
            lost += 1
            continue
        categories[verdict.category] += 1
        if verdict.stale_ms is not None:
            stale_ms[verdict.category].append(verdict.stale_ms)
        if len(examples[verdict.category]) < args.examples:
            examples[verdict.category].append(
                f"{rec['label']} sent at +{(rec['sent'] - t0) / 1e6:.1f} ms, answered after "
                f"{(rec['received'] - rec['sent']) / 1e6:.1f} ms by worker {rec.get('worker')}: "
                f"{verdict.detail}"
                + (f"\n      body: {rec['body']!r}" if verdict.category == "garbled" else ""))
    wrong = sum(categories.values())
    if len(records) < args.requests:
        failures.append(f"only {len(records)} of {args.requests} requests were sent within "
                        f"--duration {args.duration:g} s")
    if wrong:
        failures.append(f"{wrong} page answers were wrong")

    admin_counts = {}
    for name in ("admin/clear.php", "admin/purge.php"):
        ok = lost_admin = bad = 0
        for rec in (r for r in admin if r["label"] == name):
            good = (rec["error"] is None and rec["status"] == 200 and not rec["stderr"]
                    and rec["body"] == soak_site.ADMIN_BODIES[name])
            if good:
                ok += 1
            elif rec["error"] is not None and lost_to_kill(rec):
                lost_admin += 1
            else:
                bad += 1
                if len(examples["admin"]) < args.examples:
                    examples["admin"].append(f"{name}: {rec['error'] or rec['status']} "
                                             f"{rec.get('body', '')[:200]!r} {rec.get('stderr', '')[:200]!r}")
        admin_counts[name] = (ok, lost_admin, bad)
        if bad:
            failures.append(f"{bad} {name} requests failed")

    final_bad = [f"{r['label']}: {judge_page(r).category}: {judge_page(r).detail}"
                 for r in final if judge_page(r) is not None]
    warm_bad = [f"{r['label']}: {judge_page(r).category}: {judge_page(r).detail}"
                for r in warm if judge_page(r) is not None]
    if final_bad:
        failures.append(f"{len(final_bad)} of {len(final)} answers after the faults stopped were wrong")
    if warm_bad:
        failures.append(f"{len(warm_bad)} warm-up answers were wrong")
    if workers_back != args.workers:
        failures.append(f"{workers_back} of {args.workers} workers running after the faults stopped")

    def admin_body(rec):
        if rec["error"] is not None:
            return rec["error"]
        return rec["body"] + (f" (stderr {rec['stderr']!r})" if rec["stderr"] else "")

    check_text, check_after_text = admin_body(check), admin_body(check_after_purge)
    if check_text != "clean" or check_after_text != "clean":
        failures.append("the directory check is not clean")
    if admin_body(purge) != "purged":
        failures.append(f"the final purge answered {admin_body(purge)!r}")
    try:
        info_values = json.loads(info.get("body", ""))
    except ValueError:
        info_values = None
    if not seen_segments:
        failures.append(f"no segment of master {master} was found in {SHM_DIR} while it ran")
    if segments_left:
        failures.append(f"segments left in {SHM_DIR}: {segments_left}")
    if stop_error:
        failures.append(f"fpm did not stop cleanly: {stop_error}")

    # -- logs ---------------------------------------------------------------
    fpm_text = server.output()
    try:
        with open(lf_log, errors="replace") as f:
            lf_text = f.read()
    except FileNotFoundError:
        lf_text = ""
    killed_pids = {k["pid"] for k in killer.kills}
    both = fpm_text + "\n" + lf_text
    signal_lines = re.findall(r"child (\d+) exited on signal (\d+)[^\n]*", fpm_text)
    expected_kills = sum(1 for pid, sig in signal_lines if sig == "9" and int(pid) in killed_pids)
    crashes = [m.group(0) for m in re.finditer(r"[^\n]*child (\d+) exited on signal (\d+)[^\n]*", fpm_text)
               if not (m.group(2) == "9" and int(m.group(1)) in killed_pids)]
    crashes += re.findall(r"[^\n]*child \d+ exited with code [1-9]\d*[^\n]*", fpm_text)
    crashes += re.findall(r"[^\n]*PHP crashed[^\n]*", both)
    sanitizer_lines = re.findall(r"[^\n]*(?:AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|"
                                 r"runtime error:|SUMMARY: \w+Sanitizer)[^\n]*", both)
    sanitizer_reports = sanitizer.new_reports({}) if args.sanitized else []
    lock_lines = re.findall(r"[^\n]*(?:Could not lock|Could not release lock|left it inconsistent|"
                            r"released twice)[^\n]*", both)
    file_exists = len(re.findall(r"File exists", both))
    open_failures = collections.Counter(re.findall(r"Open for write failed for \"[^\"]*\": ([^\n]*)", lf_text))
    hits = lf_text.count("LANTERNFORGE hit:")
    cached = len(re.findall(r"^LANTERNFORGE cached:", lf_text, re.MULTILINE))
    recached = len(re.findall(r"^LANTERNFORGE re-cached:", lf_text, re.MULTILINE))
    if expected_kills != len(killer.kills):
        failures.append(f"fpm logged {expected_kills} SIGKILL deaths of the {len(killer.kills)} "
                        "workers killed")
    if crashes:
        failures.append(f"{len(crashes)} crash lines in the logs")
    if sanitizer_lines or sanitizer_reports:
        failures.append("sanitizer reports")
    if lock_lines:
        failures.append(f"{len(lock_lines)} lock or heap complaints in the logs")
    if file_exists > args.max_file_exists:
        failures.append(f"{file_exists} 'File exists' lines (at most {args.max_file_exists} allowed)")
    if hits == 0:
        failures.append("the cache served no hit: nothing was tested")

    # -- summary ------------------------------------------------------------
    edits = collections.Counter(w.kind for _, w in editor.writes)
    same_second = 0
    for name, w in editor.writes:
        if w.kind == "same-size":
            prev = site.history[name].by_version(w.version - 1)
            same_second += prev.mtime_ns // 10**9 == w.mtime_ns // 10**9
    clears = admin_counts["admin/clear.php"]
    purges = admin_counts["admin/purge.php"]
    rows = [
        ("page requests", f"{len(records)} of {args.requests}, {args.concurrency} clients, "
                          f"{args.workers} workers, {load_seconds:.1f} s "
                          f"({len(records) / max(load_seconds, 1e-9):.0f}/s)"),
        ("200 with the right body", str(right)),
        ("lost to kill", str(lost)),
        ("wrong", f"{wrong}" + (" (" + ", ".join(f"{k} {v}" for k, v in sorted(categories.items())) + ")"
                                if wrong else "")),
        *[(f"{category}: ms since the expected version",
            f"median {statistics.median(ages):.1f}, max {max(ages):.1f}")
          for category, ages in sorted(stale_ms.items())],
        ("kills (SIGKILL)", f"{len(killer.kills)}, {expected_kills} logged by fpm, "
                            f"{workers_back}/{args.workers} workers after"),
        ("clears", f"{clears[0]} ok, {clears[1]} lost to kill, {clears[2]} failed"),
        ("purges", f"{purges[0]} ok, {purges[1]} lost to kill, {purges[2]} failed"),
        ("edits", f"{len(editor.writes)}: {edits['resize']} resize, {edits['same-size']} same-size "
                  f"({same_second} within the second of the previous write)"),
        ("after the faults", f"{len(final) - len(final_bad)}/{len(final)} right"),
        ("directory check", f"{check_text}; after a purge: {check_after_text}"),
        ("cache at the end", "n/a" if info_values is None else
         f"{info_values.get('cachedScripts')} cached, {info_values.get('removedScripts')} removed, "
         f"{info_values.get('memoryAllocated')} bytes allocated"),
        ("log: hits / cached / re-cached", f"{hits} / {cached} / {recached}"),
        ("segments", f"{len(seen_segments)} seen while running ({', '.join(seen_segments) or 'none'}), "
                     f"{len(segments_running)} before stop, {len(segments_left)} left after stop"),
        ("fpm stop", stop_error or "clean"),
        ("log: crashes", str(len(crashes))),
        ("log: sanitizer", str(len(sanitizer_lines) + len(sanitizer_reports))),
        ("log: lock/heap complaints", str(len(lock_lines))),
        ("log: File exists", f"{file_exists} (limit {args.max_file_exists})"),
        ("log: open for write failed", ", ".join(f"{v}x {k}" for k, v in open_failures.most_common())
         or "0"),
        ("run time", f"{total_seconds:.1f} s, seed {seed}"),
    ]
    width = max(len(k) for k, _ in rows)
    print()
    print(f"| {'item'.ljust(width)} | result")
    print(f"| {'-' * width} | ------")
    for k, v in rows:
        print(f"| {k.ljust(width)} | {v}")
    for category in sorted(examples):
        print(f"\n{category} (first {len(examples[category])}):")
        for e in examples[category]:
            print(f"  - {e}")
    for title, lines in (("answers after the faults", final_bad), ("warm-up answers", warm_bad),
                         ("crash lines", crashes), ("sanitizer lines", sanitizer_lines),
                         ("sanitizer reports", sanitizer_reports), ("lock/heap lines", lock_lines)):
        if lines:
            print(f"\n{title}:")
            for line in lines[:10]:
                print(f"  {line.strip()[:500]}")
    print()
    if failures:
        print("SOAK FAILED:")
        for f in failures:
            print(f"  - {f}")
    else:
        print("soak passed")
    return bool(failures)
