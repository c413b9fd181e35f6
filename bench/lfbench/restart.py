"""bench/restart: the first request after a server restart.

For each workload and trial, php-fpm starts on an empty Lanternforge cache
directory and serves one request (it compiles and stores every script), then
stops; a second php-fpm starts on the same cache directory (its shared memory
empty) and serves one request, which loads the stored scripts from their
cache files instead of compiling them. The same first request is timed
without any cache (`none`). DokuWiki's own page cache is emptied before every
timed request, so each renders the page afresh. Every response is checked.
The table gives the median round-trip time of the first request over the
trials, and the lowest and highest."""
import argparse
import glob
import os
import shutil
import statistics
import sys
import tempfile
import time

from . import configs as configs_mod, fcgi, fpm, workloads as workloads_mod
from .main import REPO, log

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def empty_page_cache(w):
    for p in glob.glob(os.path.join(w.dir, "data", "cache", "*")):
        if os.path.isdir(p):
            shutil.rmtree(p)


def first_request_ns(workdir, name, ini, w):
    """Starts a pool, times its first request of the workload, stops it."""
    empty_page_cache(w)
    pool = fpm.Pool(workdir, name, ini)
    pool.start()
    try:
        params = w.params()
        start = time.perf_counter_ns()
        resp = fcgi.request(pool.address, params)
        elapsed = time.perf_counter_ns() - start
        w.check(resp)
        return elapsed
    finally:
        pool.stop()


def cache_files(cache_dir):
    return sum(len(files) for _, _, files in os.walk(cache_dir))


def run(argv=None):
    p = argparse.ArgumentParser(prog="bench/restart", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--workloads", default="classes,dokuwiki")
    p.add_argument("--trials", type=int, default=5)
    p.add_argument("--results-dir", default=os.path.join(BENCH_DIR, "results"))
    args = p.parse_args(argv)
    build_dir = os.path.abspath(os.environ.get("LF_BUILD_DIR") or os.path.join(REPO, "build"))
    cfgs = {c.name: c for c in configs_mod.all_configs(build_dir)}
    none, lf = cfgs["none"], cfgs["lf-noopt"]
    why = lf.unavailable()
    if why:
        raise SystemExit(f"bench/restart: {why}")
    workdir = tempfile.mkdtemp(prefix="lf-bench-restart-")
    rows = []
    try:
        for name in args.workloads.split(","):
            w = workloads_mod.BY_NAME[name](workdir)
            w.prepare(None)
            times = {"none": [], "empty": [], "restart": []}
            files = 0
            for trial in range(args.trials):
                cache = os.path.join(workdir, "cache", name, str(trial))
                times["none"].append(first_request_ns(workdir, f"{name}-none", none.ini() + list(w.ini), w))
                ini = lf.ini(cache) + list(w.ini)
                times["empty"].append(first_request_ns(workdir, f"{name}-lf-empty", ini, w))
                files = cache_files(cache)
                times["restart"].append(first_request_ns(workdir, f"{name}-lf-restart", ini, w))
                log(f"restart: [{name}] trial {trial + 1}/{args.trials}: none "
                    f"{times['none'][-1] / 1e6:.1f} ms, empty cache {times['empty'][-1] / 1e6:.1f} ms, "
                    f"after restart {times['restart'][-1] / 1e6:.1f} ms ({files} cache files)")
            base = statistics.median(times["none"])
            for label, key in (("none (compiles)", "none"), ("lf-noopt, empty cache (compiles, stores)", "empty"),
                               ("lf-noopt, after restart (from disk)", "restart")):
                t = times[key]
                med = statistics.median(t)
                rows.append(f"| {name} | {label} | {med / 1e6:.1f} | {min(t) / 1e6:.1f}-{max(t) / 1e6:.1f} "
                            f"| {base / med:.2f}x |")
            rows.append(f"| {name} | cache files written | {files} | | |")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    table = "\n".join([
        "# First request after a restart", "",
        f"- {args.trials} trials per workload; php-fpm, {fpm.WORKERS} static workers; one request per server", "",
        "| workload | config | first request ms (median) | min-max | vs none |",
        "|---|---|---:|---:|---:|", *rows, ""])
    print(table)
    os.makedirs(args.results_dir, exist_ok=True)
    with open(os.path.join(args.results_dir, "restart-latest.md"), "w") as f:
        f.write(table)
    return 0


def main():
    # Its servers create shared memory, which the engine tests watch
    # machine-wide: run under their lock.
    sys.path.insert(0, REPO)
    from tests.harness import machine_lock
    with machine_lock.held():
        raise SystemExit(run())
