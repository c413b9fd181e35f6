"""Instructions per request, counted by callgrind.

php-cgi8.2 -n -T 1,N runs the script once untimed and then N times in one
process, so the cache (if any) serves the N repetitions warm. Only the
requests are counted (callgrind collects inside the request's start, the
primary script's open, the script's run and the request's end), and two runs
with different N are: (Ir(N2) - Ir(N1)) / (N2 - N1) is the instruction count
of one warm request, with the first (compiling) run cancelled out; symbols
are bound at start-up (LD_BIND_NOW), not by the request that calls them
first. Process start-up and shut-down are left out, not cancelled: what
they cost varies between two processes (a cache's start-up looks at the
system's shared memory objects, which the runs alongside create and
remove). Instruction counts do not depend on machine load, so the jobs run
in parallel, except those of a workload that keeps state between runs (an
application's caches), which run one at a time."""
import os
import shutil
import re
import signal
import subprocess
import threading

VALGRIND = "/usr/bin/valgrind"
PHP_CGI = "/usr/bin/php-cgi8.2"
_SUMMARY = re.compile(r"^(?:summary|totals):\s+(\d+)", re.M)
# What php-cgi does for each request, none called inside another (callgrind
# toggles collection on each entry and exit).
REQUEST_FUNCTIONS = ("php_request_startup", "php_fopen_primary_script", "php_execute_script",
                     "php_request_shutdown")

_running = set()
_lock = threading.Lock()


def kill_running():
    """Stops, by pid, every callgrind run still going (on an abort)."""
    with _lock:
        procs = list(_running)
    for p in procs:
        try:
            p.send_signal(signal.SIGKILL)
        except ProcessLookupError:
            pass


def count(workload, ini, outdir, reps):
    """Returns the total Ir of one php-cgi -T 1,reps run of `workload`.
    Each php-cgi is a server of its own with a segment of its own (its name
    carries the process id), so runs may overlap."""
    return _count(workload, ini, outdir, reps)


def _count(workload, ini, outdir, reps):
    os.makedirs(outdir, exist_ok=True)
    out_file = os.path.join(outdir, f"callgrind.{reps}.out")
    # No time limit: under callgrind a request runs some 50 times slower.
    args = [VALGRIND, "--tool=callgrind", f"--callgrind-out-file={out_file}", "--collect-atstart=no",
            *(f"--toggle-collect={f}" for f in REQUEST_FUNCTIONS), PHP_CGI, "-n", "-q",
            "-d", "max_execution_time=0"]
    # Each run starts with an empty disk cache of its own: a run that found
    # the other run's cache files would not compile on its first request,
    # and the difference of the two runs would no longer cancel that.
    # Its path is as long in every run (`outdir` is the run's own, of one
    # length for both runs of a pair): the cache's paths go through the
    # first, compiling request, and a longer path there costs instructions
    # that would not cancel out.
    cache_dir = os.path.join(outdir, "cache")
    shutil.rmtree(cache_dir, ignore_errors=True)
    os.makedirs(cache_dir)
    settings = [s for s in list(ini) + list(workload.ini) if not s.startswith("lanternforge.cache_dir=")]
    lanternforge = any(s.startswith("zend_extension=") and "lanternforge" in s for s in settings)
    if lanternforge:
        settings.append(f"lanternforge.cache_dir={cache_dir}")
    for s in settings:
        args += ["-d", s]
    args += ["-T", f"1,{reps}", workload.script]
    env = dict(os.environ)
    env.update(workload.params())
    env["REDIRECT_STATUS"] = "200"
    # Every symbol bound at start-up: a lazy binding costs a request that
    # happens to call a function first some hundreds of instructions.
    env["LD_BIND_NOW"] = "1"
    p = subprocess.Popen(args, env=env, cwd=os.path.dirname(workload.script),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with _lock:
        _running.add(p)
    try:
        stdout, stderr = p.communicate(timeout=3600)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        with _lock:
            _running.discard(p)
    if p.returncode != 0:
        raise RuntimeError(f"callgrind run of {workload.name} failed ({p.returncode}): "
                           f"{stdout[-400:]!r} {stderr[-600:]!r}")
    workload.check_repeated_output(stdout, reps + 1)
    with open(out_file) as f:
        m = _SUMMARY.search(f.read())
    if not m:
        raise RuntimeError(f"no instruction total in {out_file}")
    return int(m.group(1))


def per_request(workload, ini_for_run, outdir):
    """Ir of one warm request; `ini_for_run(tag)` gives the settings of one
    php-cgi run (a private cache directory per run)."""
    n1, n2 = workload.callgrind_reps
    # Tags of one length (n02, n22): see the cache directory in _count.
    tag1, tag2 = (f"n{n:0{len(str(n2))}d}" for n in (n1, n2))
    ir1 = count(workload, ini_for_run(tag1), os.path.join(outdir, tag1), n1)
    ir2 = count(workload, ini_for_run(tag2), os.path.join(outdir, tag2), n2)
    return (ir2 - ir1) / (n2 - n1), (n1, n2)
