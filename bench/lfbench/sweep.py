"""bench/sweep: requests per second as the concurrency grows, and the
workers' private memory.

For each workload and each concurrency c, one php-fpm pool per configuration
with c static workers is started, all at once; each is warmed up (every
response checked), then timed rounds with c clients alternate between the
configurations, the first one rotating each round. The memory step starts
pools of --memory-workers workers, sends --memory-requests requests with as
many clients, and sums Private_Dirty (/proc/PID/smaps_rollup) over the
workers. One table per step is printed and written to the results
directory."""
import argparse
import datetime
import os
import shlex
import shutil
import statistics
import tempfile
import time

from . import fcgi, fpm, load, workloads as workloads_mod
from .main import (BENCH_DIR, log, machine, run_locked, selected_configs, serving, status,
                   write_results, write_status_script)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="bench/sweep", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--workloads", default="classes,dokuwiki,phpmyadmin,hello")
    p.add_argument("--configs", default="opcache,lf,lf-noopt")
    p.add_argument("--concurrency", default="1,4,8,15", help="comma-separated client and worker counts")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--duration", type=float, default=2.0, help="seconds of load per configuration per round")
    p.add_argument("--warmup", type=float, default=1.0)
    p.add_argument("--memory-workers", type=int, default=16, help="0 skips the memory step")
    p.add_argument("--memory-requests", type=int, default=2000)
    p.add_argument("--memory-workloads", default="classes,dokuwiki")
    p.add_argument("--results-dir", default=os.path.join(BENCH_DIR, "results"))
    a = p.parse_args(argv)
    a.workloads = [w for w in a.workloads.split(",") if w]
    a.memory_workloads = [w for w in a.memory_workloads.split(",") if w]
    a.configs = [c for c in a.configs.split(",") if c]
    a.concurrency = [int(c) for c in a.concurrency.split(",") if c]
    for w in a.workloads + a.memory_workloads:
        if w not in workloads_mod.BY_NAME:
            p.error(f"unknown workload {w}")
    return a


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def worker_pids(master_pid):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == master_pid:
            pids.append(int(entry))
    return pids


class Pools:
    """One pool per configuration for one workload, `workers` workers each."""

    def __init__(self, workdir, workload, cfgs, workers, tag):
        self.pools = {}
        for c in cfgs:
            cache = os.path.join(workdir, "cache", f"{workload.name}-{tag}", c.name)
            self.pools[c.name] = fpm.Pool(workdir, f"{workload.name}-{tag}-{c.name}",
                                          c.ini(cache) + list(workload.ini), workers=workers)

    def __enter__(self):
        for p in self.pools.values():
            p.start()
        return self.pools

    def __exit__(self, *exc):
        for p in self.pools.values():
            p.stop()


def warm(address, req, workload, clients, seconds):
    load.run(address, req, workload.check, 1, 0, warm=1, cap=0)
    load.run(address, req, workload.check, clients, seconds, warm=2)


def run(argv):
    args = parse_args(argv)
    started = datetime.datetime.now()
    t_start = time.monotonic()
    cfgs, _ = selected_configs(args.configs)
    workdir = tempfile.mkdtemp(prefix="lf-sweep-")
    status_script = write_status_script(workdir, cfgs)
    for c in cfgs:
        why = c.unavailable()
        if why:
            raise RuntimeError(f"configuration {c.name}: {why}")
    wanted = list(dict.fromkeys(args.workloads + args.memory_workloads))
    workloads = {}
    for name in wanted:
        w = workloads_mod.BY_NAME[name](workdir)
        w.prepare(None)
        workloads[name] = w
    rps = {}   # (workload, config, c) -> [req/s per round]
    memory = {}  # (workload, config) -> KiB
    try:
        for name in args.workloads:
            w = workloads[name]
            req = fcgi.encode_request(w.params())
            for c_count in args.concurrency:
                with Pools(workdir, w, cfgs, c_count, f"c{c_count}") as pools:
                    for c in cfgs:
                        log(f"sweep: [{name} c={c_count}] warm-up {c.name}")
                        warm(pools[c.name].address, req, w, c_count, args.warmup)
                        why = serving(c, status(pools[c.name].address, status_script), w)
                        if why:
                            raise RuntimeError(f"{name} / {c.name}: {why}")
                    for r in range(args.rounds):
                        k = r % len(cfgs)
                        for c in cfgs[k:] + cfgs[:k]:
                            lat, wall = load.run(pools[c.name].address, req, w.check, c_count, args.duration)
                            figure = len(lat) / (wall / 1e9)
                            rps.setdefault((name, c.name, c_count), []).append(figure)
                            log(f"sweep: [{name} c={c_count}] round {r + 1}/{args.rounds} {c.name:8s} "
                                f"{figure:9.1f} req/s")
        if args.memory_workers > 0:
            for name in args.memory_workloads:
                w = workloads[name]
                req = fcgi.encode_request(w.params())
                n = args.memory_workers
                with Pools(workdir, w, cfgs, n, f"mem{n}") as pools:
                    for c in cfgs:
                        per_client = max(1, args.memory_requests // n)
                        load.run(pools[c.name].address, req, w.check, 1, 0, warm=1, cap=0)
                        load.run(pools[c.name].address, req, w.check, n, 600, warm=0, cap=per_client)
                        pids = worker_pids(pools[c.name].proc.pid)
                        if len(pids) != n:
                            raise RuntimeError(f"{name} / {c.name}: {len(pids)} workers, expected {n}")
                        memory[(name, c.name)] = sum(private_dirty_kib(p) for p in pids)
                        log(f"sweep: [{name}] {c.name}: Private_Dirty {memory[(name, c.name)] / 1024:.1f} MiB "
                            f"over {n} workers")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    wall = time.monotonic() - t_start
    cols = args.concurrency
    L = [f"# Lanternforge concurrency sweep, started {started.strftime('%Y-%m-%d %H:%M:%S')}", "",
         f"- command: `{' '.join(['bench/sweep'] + [shlex.quote(a) for a in argv])}`",
         f"- machine: {machine()}",
         f"- php-fpm with c static workers and c clients (one kept-alive FastCGI connection each); "
         f"{args.rounds} rounds x {args.duration:g} s per configuration, alternating; req/s median over the rounds",
         f"- wall time: {int(wall // 60)} min {wall % 60:.0f} s", "",
         "| workload | config | " + " | ".join(f"c={c} req/s" for c in cols) + " | "
         + " | ".join(f"c={c} vs opcache" for c in cols) + " |",
         "|---|---|" + "---:|" * (2 * len(cols))]
    for name in args.workloads:
        for c in cfgs:
            med = [statistics.median(rps[(name, c.name, n)]) for n in cols]
            ref = [statistics.median(rps[(name, "opcache", n)]) if (name, "opcache", n) in rps else None
                   for n in cols]
            L.append(f"| {name} | {c.name} | " + " | ".join(f"{m:.0f}" for m in med) + " | "
                     + " | ".join(f"{m / r:.2f}x" if r else "n/a" for m, r in zip(med, ref)) + " |")
    # Rounds run the configurations one after another, so a round's figures
    # share the machine's load: the ratio within each round is less exposed
    # to load that changes from round to round than the ratio of medians.
    others = [c for c in cfgs if c.name != "opcache"]
    if others and any((name, "opcache", n) in rps for name in args.workloads for n in cols):
        L += ["", "Ratio against opcache within each round: median (lowest-highest) over the rounds:", "",
              "| workload | config | " + " | ".join(f"c={c}" for c in cols) + " |",
              "|---|---|" + "---:|" * len(cols)]
        for name in args.workloads:
            for c in others:
                cells = []
                for n in cols:
                    ref = rps.get((name, "opcache", n))
                    if not ref:
                        cells.append("n/a")
                        continue
                    ratios = [x / r for x, r in zip(rps[(name, c.name, n)], ref)]
                    cells.append(f"{statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})")
                L.append(f"| {name} | {c.name} | " + " | ".join(cells) + " |")
    if memory:
        L += ["", f"Private_Dirty summed over {args.memory_workers} workers after {args.memory_requests} "
              "requests:", "", "| workload | config | MiB | vs opcache |", "|---|---|---:|---:|"]
        for name in args.memory_workloads:
            for c in cfgs:
                kib = memory[(name, c.name)]
                ref = memory.get((name, "opcache"))
                L.append(f"| {name} | {c.name} | {kib / 1024:.1f} | "
                         + (f"{kib / ref:.2f}x" if ref else "n/a") + " |")
    write_results(args.results_dir, "sweep-", "\n".join(L) + "\n")
    return 0


def run_reporting_failure(argv):
    try:
        return run(argv)
    except (load.BadResponse, RuntimeError) as e:
        log(f"sweep: FAILED: {e}")
        return 1


def main():
    run_locked(run_reporting_failure)
