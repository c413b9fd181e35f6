"""bench/run: every workload under every configuration, side by side.

For each workload one php-fpm pool per configuration is started, all at
once; each pool is warmed up (every response checked), then the timed rounds
alternate between the configurations, the starting one rotating each round,
so drift on the machine spreads over all of them alike. Instruction counts
under callgrind follow, then the table is printed and written to the results
directory."""
import argparse
import concurrent.futures
import contextlib
import datetime
import json
import os
import platform
import shlex
import shutil
import signal
import statistics
import threading
import subprocess
import sys
import tempfile
import time

from . import callgrind, configs as configs_mod, fcgi, fpm, load, workloads as workloads_mod

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(BENCH_DIR)
CONCURRENCY = 4

STATUS_SCRIPT = r"""<?php
// Cache statistics of the pool serving this request, as JSON.
$out = ['opcache' => null,
        'lanternforge_info_defined' => function_exists('lanternforge_info'),
        'lanternforge' => null];
if (function_exists('opcache_get_status')) {
    $s = opcache_get_status(false);
    if (is_array($s)) {
        $out['opcache'] = [
            'enabled' => (bool) $s['opcache_enabled'],
            'used_memory' => $s['memory_usage']['used_memory'],
            'wasted_memory' => $s['memory_usage']['wasted_memory'],
            'num_cached_scripts' => $s['opcache_statistics']['num_cached_scripts'],
            'hits' => $s['opcache_statistics']['hits'],
            'misses' => $s['opcache_statistics']['misses'],
        ];
    }
}
if (function_exists('lanternforge_info')) {
    // The pool allows this directory's scripts to list the cache.
    $info = lanternforge_info();
    $hits = 0;
    foreach ((array) lanternforge_cached_scripts() as $script) {
        $hits += $script['hits'];
    }
    $out['lanternforge'] = ['info' => $info, 'hits' => $hits,
                            'memory_used' => $info['memoryAllocated'],
                            'cached_scripts' => $info['cachedScripts']];
}
echo json_encode($out, JSON_PARTIAL_OUTPUT_ON_ERROR);
"""

# Lanternforge counts as serving only when, after the warm-up, its own
# statistics say so: the pool must define lanternforge_info() and the array it
# returns must hold a positive integer under a key "hits" (at any depth).
# Until then its rows are "n/a" and no time is reported for it; its warm-up
# still runs, so wrong output under the extension fails the run.
LF_HITS_KEYS = ("hits",)
# Shared memory per cached script is read from lanternforge_info() under these
# keys (at any depth), as the change between the pool's first request and the
# end of the run, like the bundled cache's figure; "n/a" while absent.
LF_MEMORY_KEYS = ("used_memory", "memory_used")
LF_SCRIPTS_KEYS = ("num_cached_scripts", "cached_scripts")


def log(msg):
    print(msg, flush=True)


def find_key(obj, keys):
    """First integer under one of `keys`, searching nested arrays depth-first."""
    if isinstance(obj, dict):
        for k in keys:
            v = obj.get(k)
            if isinstance(v, int) and not isinstance(v, bool):
                return v
        for v in obj.values():
            r = find_key(v, keys)
            if r is not None:
                return r
    elif isinstance(obj, list):
        for v in obj:
            r = find_key(v, keys)
            if r is not None:
                return r
    return None


class Cell:
    """Results of one workload under one configuration."""

    def __init__(self):
        self.na = None          # reason the timing is not reported
        self.latencies = []     # ns, every timed request of every round
        self.rps = []           # one figure per round
        self.ir = None
        self.ir_reps = None
        self.ir_na = None
        self.shm = None         # (bytes per script, scripts)
        self.shm_na = None


def status(address, status_script):
    r = fcgi.request(address, {"SCRIPT_FILENAME": status_script, "SCRIPT_NAME": "/status.php",
                               "REQUEST_METHOD": "GET", "QUERY_STRING": "", "SERVER_PORT": "80"})
    if r.status != 200:
        raise RuntimeError(f"status script answered {r.status}: {r.body[:300]!r}")
    try:
        return json.loads(r.body)
    except ValueError:
        raise RuntimeError(f"status script returned no JSON: {r.body[:300]!r}") from None


def lanternforge_serves(cfg, workload):
    """Until the extension reports statistics, its own log shows whether it
    serves: php-cgi runs the workload's entry script twice with the
    configuration's settings and the log on standard error; the second run
    must log a hit for that script. None when it does, else the reason."""
    with tempfile.TemporaryDirectory(prefix="lf-bench-probe-") as cache:
        settings = [s for s in cfg.ini(cache) if not s.startswith("lanternforge.debug=")]
        cmd = ["php-cgi8.2", "-n", "-q"]
        for setting in settings + ["lanternforge.debug=1", "lanternforge.log_file=",
                                   "max_execution_time=0"]:
            cmd += ["-d", setting]
        cmd += ["-T", "1,1", workload.script]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=600,
                           cwd=os.path.dirname(workload.script))
    hit = f'LANTERNFORGE hit: "{os.path.realpath(workload.script)}"'
    if hit in r.stderr:
        return None
    if "LANTERNFORGE can't cache" in r.stderr:
        return "Lanternforge cannot store the entry script yet"
    return "Lanternforge logs no hit for the entry script"


def serving(cfg, st, workload=None):
    """None if the configuration's cache serves, else the reason it does not."""
    if cfg.kind == "none":
        return None
    if cfg.kind == "opcache":
        oc = st.get("opcache")
        if not oc or not oc.get("enabled"):
            return "opcache_get_status() reports the cache disabled"
        if not oc.get("hits"):
            return "the bundled cache reports no hits after the warm-up"
        return None
    if not st.get("lanternforge_info_defined"):
        return lanternforge_serves(cfg, workload)
    hits = find_key(st.get("lanternforge"), LF_HITS_KEYS)
    if hits is None:
        return "lanternforge_info() reports no hit count"
    if hits <= 0:
        return "lanternforge_info() reports no hits after the warm-up"
    return None


def shm_per_script(cfg, s0, s2):
    if cfg.kind == "opcache":
        a, b = s0.get("opcache"), s2.get("opcache")
        if not a or not b:
            return None, "no opcache status"
        used, n = b["used_memory"] - a["used_memory"], b["num_cached_scripts"] - a["num_cached_scripts"]
    elif cfg.kind == "lanternforge":
        a, b = s0.get("lanternforge"), s2.get("lanternforge")
        vals = [find_key(x, k) for x in (a, b) for k in (LF_MEMORY_KEYS, LF_SCRIPTS_KEYS)]
        if None in vals:
            return None, "lanternforge_info() reports no memory figures"
        used, n = vals[2] - vals[0], vals[3] - vals[1]
    else:
        return None, None
    if n <= 0:
        return None, "no scripts were added to the cache"
    return (used / n, n), None


def parse_args(argv):
    p = argparse.ArgumentParser(prog="bench/run", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="short smoke run: 2 rounds of 0.4 s, short warm-up, "
                   "fewest callgrind repetitions")
    p.add_argument("--workloads", default=",".join(w.name for w in workloads_mod.ALL),
                   help="comma-separated, from: " + ",".join(w.name for w in workloads_mod.ALL))
    p.add_argument("--configs", default="none,opcache,lf,lf-level0,lf-noopt",
                   help="comma-separated, from: none,opcache,opcache-noopt,lf,lf-level0,lf-noopt,lf-noperm")
    p.add_argument("--rounds", type=int, help="timed rounds per configuration (default 6; 2 with --quick)")
    p.add_argument("--duration", type=float, help="seconds of load per configuration per round (default 2.0)")
    p.add_argument("--warmup", type=float, help="seconds of warm-up load per configuration (default 2.0)")
    p.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    p.add_argument("--skip-missing", action="store_true",
                   help="report configurations and workloads whose packages are missing as n/a instead of failing")
    p.add_argument("--results-dir", default=os.path.join(BENCH_DIR, "results"))
    p.add_argument("--keep-workdir", action="store_true", help="keep the generated files, pools' logs and caches")
    p.add_argument("--corrupt", metavar="WORKLOAD", help="harness self-test: make WORKLOAD's script emit a PHP "
                   "warning, so the run must reject its responses and fail")
    a = p.parse_args(argv)
    a.rounds = a.rounds or (2 if a.quick else 6)
    a.duration = a.duration or (0.4 if a.quick else 2.0)
    a.warmup = a.warmup if a.warmup is not None else (0.3 if a.quick else 2.0)
    a.workloads = [w for w in a.workloads.split(",") if w]
    a.configs = [c for c in a.configs.split(",") if c]
    for w in a.workloads:
        if w not in workloads_mod.BY_NAME:
            p.error(f"unknown workload {w}")
    for c in a.configs:
        if c not in ("none", "opcache", "opcache-noopt", "lf", "lf-level0", "lf-noopt", "lf-noperm"):
            p.error(f"unknown configuration {c}")
    if a.rounds < 1 or a.duration <= 0:
        p.error("--rounds and --duration must be positive")
    return a


def fmt_ms(ns):
    ms = ns / 1e6
    return f"{ms:.3f}" if ms < 10 else f"{ms:.1f}"


def fmt_rps(x):
    return f"{x:.0f}" if x >= 100 else f"{x:.1f}"


def quantile(sorted_vals, q):
    if not sorted_vals:
        return float("nan")
    pos = q * (len(sorted_vals) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(sorted_vals) - 1)
    return sorted_vals[lo] + (sorted_vals[hi] - sorted_vals[lo]) * (pos - lo)


def render(args, wls, cfgs, cells, meta):
    names = [c.name for c in cfgs]
    L = [f"# Lanternforge benchmark, started {meta['date']}", "",
         f"- command: `{meta['command']}`",
         f"- machine: {meta['machine']}",
         f"- PHP: {meta['php']}; php-fpm, {fpm.WORKERS} static workers per configuration, "
         f"client concurrency {CONCURRENCY} (one kept-alive FastCGI connection each, Unix socket)",
         f"- load: {args.rounds} rounds x {args.duration:g} s per configuration, configurations alternating "
         f"within each round (starting one rotating); warm-up {args.warmup:g} s per configuration first",
         f"- wall time: {meta['wall']}", "",
         "| workload | config | ms/req median | ms/req p25-p75 | req/s median | req/s min-max "
         "| vs none | vs opcache | Ir/req | shm/script |",
         "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    notes = []
    for w in wls:
        med = {}
        for c in cfgs:
            cell = cells[w.name][c.name]
            if cell.na is None and cell.rps:
                med[c.name] = statistics.median(cell.rps)
        for c in cfgs:
            cell = cells[w.name][c.name]
            row = [w.name, c.name]
            if cell.na is not None:
                row += ["n/a"] * 6
                notes.append(f"{w.name} / {c.name}: {cell.na}")
            else:
                lat = sorted(cell.latencies)
                row += [fmt_ms(quantile(lat, 0.5)),
                        f"{fmt_ms(quantile(lat, 0.25))}-{fmt_ms(quantile(lat, 0.75))}",
                        fmt_rps(med[c.name]),
                        f"{fmt_rps(min(cell.rps))}-{fmt_rps(max(cell.rps))}"]
                for ref in ("none", "opcache"):
                    row.append(f"{med[c.name] / med[ref]:.2f}x" if ref in med else "n/a")
            if cell.ir is not None:
                # Three decimals below 100 M: the gaps between configurations
                # on the smaller workloads are a few thousand.
                if cell.ir >= 100e6:
                    row.append(f"{cell.ir / 1e6:.2f} M")
                elif cell.ir >= 1e6:
                    row.append(f"{cell.ir / 1e6:.3f} M")
                else:
                    row.append(f"{cell.ir / 1e3:.1f} k")
            else:
                row.append("n/a" if cell.ir_na else "-")
                if cell.ir_na and cell.na is None:
                    notes.append(f"{w.name} / {c.name} Ir/req: {cell.ir_na}")
            if cell.shm is not None:
                n = cell.shm[1]
                row.append(f"{cell.shm[0] / 1024:.1f} KiB ({n} script{'' if n == 1 else 's'})")
            elif c.kind == "none":
                row.append("-")
            else:
                row.append("n/a")
                if cell.shm_na and cell.na is None:
                    notes.append(f"{w.name} / {c.name} shm/script: {cell.shm_na}")
            L.append("| " + " | ".join(row) + " |")
    reps = {w.name: w.callgrind_reps for w in wls}
    L += ["",
          "- **ms/req**: round-trip time of single requests as the client saw it (send to last byte), pooled over "
          "all timed rounds: median and interquartile range (25th-75th percentile).",
          "- **req/s**: completed requests divided by the wall time of the round (first client start to last "
          "client end), 4 clients; median over the rounds and the lowest-highest round.",
          "- **vs none / vs opcache**: median req/s of the row divided by that of `none` / `opcache` on the same "
          "workload; above 1.00x is faster.",
          "- **Ir/req**: instructions (callgrind Ir) of one warm request of `php-cgi8.2 -n -T 1,N script` with the "
          "same settings: two runs with N = N1 and N = N2, (Ir(N2) - Ir(N1)) / (N2 - N1), which cancels start-up, "
          "the first (compiling) run and shut-down. N1, N2 per workload: "
          + ", ".join(f"{k} {a}/{b}" for k, (a, b) in reps.items())
          + ("." if not args.no_callgrind else " (skipped: --no-callgrind)."),
          "- **shm/script**: shared memory the cache holds per cached script, from the cache's own statistics "
          "(the bundled cache: `opcache_get_status()` memory_usage.used_memory and "
          "opcache_statistics.num_cached_scripts), as the change between the pool's first request (the status "
          "script alone) and the end of the run, divided by the scripts added.",
          "- Every response is checked (status 200, nothing on FastCGI stderr, no PHP diagnostic in the body, "
          "the workload's exact output or content markers); a single bad response fails the run.",
          "- A Lanternforge row is n/a until its cache serves the workload: `lanternforge_info()` reports hits after "
          "the warm-up, or, while the extension has no such function, its log shows a hit for the entry script "
          "when php-cgi runs it twice with the row's settings."]
    if notes:
        L += ["", "Not measured:", ""] + [f"- {n}" for n in notes]
    return "\n".join(L) + "\n"


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs{', ' + model if model else ''}, {platform.system()} {platform.release()}"


def selected_configs(names):
    """The configurations named, in that order, from the build directory
    ($LF_BUILD_DIR or build/), and that directory."""
    build_dir = os.path.abspath(os.environ.get("LF_BUILD_DIR") or os.path.join(REPO, "build"))
    cfgs = [c for c in configs_mod.all_configs(build_dir) if c.name in names]
    cfgs.sort(key=lambda c: names.index(c.name))
    return cfgs, build_dir


def write_status_script(workdir, cfgs):
    """Writes the status script into the work directory and allows the
    Lanternforge configurations' pools to list their cache from there."""
    status_script = os.path.join(workdir, "status", "status.php")
    os.makedirs(os.path.dirname(status_script))
    with open(status_script, "w") as f:
        f.write(STATUS_SCRIPT)
    for c in cfgs:
        if c.kind == "lanternforge":
            c.add_setting(f"lanternforge.allowed_admin_path={os.path.dirname(status_script)}")
    return status_script


def write_results(results_dir, prefix, table):
    """Writes `table` as <prefix>latest.md and a time-stamped copy, prints
    it, and returns the stamp."""
    os.makedirs(results_dir, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    for name in (f"{prefix}latest.md", f"{prefix}{stamp}.md"):
        with open(os.path.join(results_dir, name), "w") as f:
            f.write(table)
    print()
    print(table, end="")
    return stamp


def run(argv):
    args = parse_args(argv)
    t_start = time.monotonic()
    started = datetime.datetime.now()
    cfgs, build_dir = selected_configs(args.configs)
    wl_classes = [workloads_mod.BY_NAME[n] for n in args.workloads]
    workdir = tempfile.mkdtemp(prefix="lf-bench-")
    pools = []
    status_script = write_status_script(workdir, cfgs)
    failed = False
    try:
        log(f"bench: work directory {workdir}; build directory {build_dir}")
        # Workloads.
        engine_src = None
        wls = []
        cells = {}
        skipped_wl = {}
        for cls in wl_classes:
            w = cls(workdir)
            try:
                if cls in (workloads_mod.BenchPhp, workloads_mod.MicroBench):
                    engine_src = engine_src or workloads_mod.engine_source_root()
                w.prepare(engine_src)
            except RuntimeError as e:
                if not args.skip_missing:
                    raise
                skipped_wl[w.name] = str(e)
            if args.corrupt == w.name:
                w.corrupt()
            if args.quick:
                w.callgrind_reps = (1, 2)
            wls.append(w)
            log(f"bench: prepared {w.name}: {w.description}")
        # Configurations that cannot run at all.
        static_na = {}
        for c in cfgs:
            why = c.unavailable()
            if why:
                if c.kind == "opcache" and not args.skip_missing:
                    raise RuntimeError(f"configuration opcache: {why}")
                static_na[c.name] = why
                log(f"bench: {c.name}: n/a, {why}")
        for w in wls:
            cells[w.name] = {c.name: Cell() for c in cfgs}
            for c in cfgs:
                if w.name in skipped_wl:
                    cells[w.name][c.name].na = skipped_wl[w.name]
                elif c.name in static_na:
                    cells[w.name][c.name].na = static_na[c.name]

        # Load, one workload at a time.
        for w in wls:
            if w.name in skipped_wl:
                continue
            req = fcgi.encode_request(w.params())
            active = [c for c in cfgs if c.name not in static_na]
            pools = []
            by_name = {}
            for c in active:
                p = fpm.Pool(workdir, f"{w.name}-{c.name}",
                             c.ini(os.path.join(workdir, "cache", w.name, c.name)) + list(w.ini))
                p.start()
                pools.append(p)
                by_name[c.name] = p
            try:
                s0 = {c.name: status(by_name[c.name].address, status_script) for c in active}
                for c in active:
                    log(f"bench: [{w.name}] warm-up {c.name}")
                    # One request alone first: an application that fills its
                    # own caches on the first request (DokuWiki's rendered
                    # pages) and writes them without a lock can serve a
                    # half-written entry to requests running beside it.
                    load.run(by_name[c.name].address, req, w.check, 1, 0, warm=1, cap=0)
                    load.run(by_name[c.name].address, req, w.check, CONCURRENCY, args.warmup, warm=2)
                timed = []
                for c in active:
                    why = serving(c, status(by_name[c.name].address, status_script), w)
                    if why:
                        cells[w.name][c.name].na = why
                        log(f"bench: [{w.name}] {c.name}: n/a, {why}")
                    else:
                        timed.append(c)
                for r in range(args.rounds):
                    k = r % len(timed) if timed else 0
                    for c in timed[k:] + timed[:k]:
                        lat, wall = load.run(by_name[c.name].address, req, w.check, CONCURRENCY, args.duration)
                        cell = cells[w.name][c.name]
                        cell.latencies += lat
                        cell.rps.append(len(lat) / (wall / 1e9))
                        log(f"bench: [{w.name}] round {r + 1}/{args.rounds} {c.name:8s} "
                            f"{len(lat):6d} req  {cell.rps[-1]:9.1f} req/s  "
                            f"median {statistics.median(lat) / 1e6:.3f} ms")
                for c in active:
                    s2 = status(by_name[c.name].address, status_script)
                    cells[w.name][c.name].shm, cells[w.name][c.name].shm_na = shm_per_script(c, s0[c.name], s2)
            finally:
                for p in pools:
                    p.stop()
                pools = []

        # Instruction counts.
        if not args.no_callgrind:
            jobs = [(w, c) for w in wls for c in cfgs if cells[w.name][c.name].na is None]
            for w in wls:
                for c in cfgs:
                    if cells[w.name][c.name].na is not None:
                        cells[w.name][c.name].ir_na = "not measured"
            if jobs:
                log(f"bench: callgrind, {len(jobs)} workload/configuration pairs in parallel "
                    f"(this takes a while; --no-callgrind skips it)")

            # Runs of a stateful workload never overlap (see Workload.stateful).
            serial = {w.name: threading.Lock() for w in wls if w.stateful}

            def job(w, c):
                base = os.path.join(workdir, "callgrind", w.name, c.name)
                ini = lambda tag: c.ini(os.path.join(base, "cache-" + tag)) if c.kind == "lanternforge" \
                    else c.ini()
                with serial.get(w.name) or contextlib.nullcontext():
                    t = time.monotonic()
                    ir, reps = callgrind.per_request(w, ini, base)
                log(f"bench: callgrind [{w.name}] {c.name}: {ir:,.0f} Ir/request "
                    f"(N {reps[0]}/{reps[1]}, {time.monotonic() - t:.0f} s)")
                return ir, reps

            workers = max(1, min(len(jobs), (os.cpu_count() or 2) - 1))
            ex = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
            try:
                futs = {ex.submit(job, w, c): (w, c) for w, c in jobs}
                for f in concurrent.futures.as_completed(futs):
                    w, c = futs[f]
                    cells[w.name][c.name].ir, cells[w.name][c.name].ir_reps = f.result()
            except BaseException:
                ex.shutdown(wait=False, cancel_futures=True)
                callgrind.kill_running()
                raise
            finally:
                ex.shutdown(wait=True, cancel_futures=True)

        wall = time.monotonic() - t_start
        php = os.popen("php8.2 -n -r 'echo PHP_VERSION, PHP_ZTS ? \" ZTS\" : \" NTS\";'").read()
        meta = {"date": started.strftime("%Y-%m-%d %H:%M:%S"),
                "command": " ".join(["bench/run"] + [shlex.quote(a) for a in argv]),
                "machine": machine(), "php": php.strip(),
                "wall": f"{int(wall // 60)} min {wall % 60:.0f} s"}
        table = render(args, wls, cfgs, cells, meta)
        stamp = write_results(args.results_dir, "", table)
        log(f"bench: wrote {os.path.join(args.results_dir, 'latest.md')} and {stamp}.md; wall time {meta['wall']}")
        return 0
    except (load.BadResponse, ValueError, RuntimeError) as e:
        failed = True
        log(f"bench: FAILED: {e}")
        return 1
    finally:
        for p in pools:
            p.stop()
        if args.keep_workdir:
            log(f"bench: kept {workdir}")
        elif failed:
            log("bench: rerun with --keep-workdir to keep the work directory and the pools' logs")
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def run_locked(run_function):
    """Runs `run_function(argv)` and exits with its status. The pools create
    shared memory, which the engine tests of every build tree on this
    machine watch: it runs under their machine-wide lock."""
    def _term(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, _term)
    sys.path.insert(0, REPO)
    from tests.harness import machine_lock
    with machine_lock.held():
        sys.exit(run_function(sys.argv[1:]))


def main():
    run_locked(run)
