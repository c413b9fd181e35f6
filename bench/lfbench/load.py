"""The bounded load loop: a fixed number of client processes (the
concurrency), each with one kept-alive FastCGI connection, sending requests
back to back until a deadline or a request cap, whichever comes first.

Client processes rather than threads, so the client side is not serialised
on one interpreter lock. Every response is checked; a bad one stops the run.
"""
import multiprocessing
import time

from . import fcgi

_ctx = multiprocessing.get_context("fork")


class BadResponse(Exception):
    pass


def _client(address, request_bytes, check, warm, duration, cap, barrier, out):
    try:
        conn = fcgi.Connection(address)
        for _ in range(warm):
            check(conn.roundtrip(request_bytes))
        barrier.wait(timeout=120)
        lat = []
        start = time.perf_counter_ns()
        deadline = start + int(duration * 1e9)
        now = start
        while now < deadline and len(lat) < cap:
            t = now
            resp = conn.roundtrip(request_bytes)
            now = time.perf_counter_ns()
            check(resp)
            lat.append(now - t)
        conn.close()
        out.put(("ok", start, now, lat))
    except BaseException as e:  # reported to the parent, which stops the run
        out.put(("error", f"{type(e).__name__}: {e}"))


def run(address, request_bytes, check, concurrency, duration, warm=1, cap=1_000_000):
    """Runs one timed load. Returns (latencies_ns, wall_ns): every request's
    round-trip time, and the time from the first client's start to the last
    client's end. Raises BadResponse on any failed check or client error."""
    barrier = _ctx.Barrier(concurrency)
    out = _ctx.Queue()
    procs = [_ctx.Process(target=_client, args=(address, request_bytes, check, warm, duration, cap, barrier, out))
             for _ in range(concurrency)]
    for p in procs:
        p.start()
    results, errors = [], []
    try:
        for _ in procs:
            r = out.get(timeout=duration + 600)
            (errors if r[0] == "error" else results).append(r)
            if errors:
                barrier.abort()
                break
    finally:
        for p in procs:
            p.join(timeout=30)
            if p.is_alive():
                p.kill()
                p.join()
    if errors:
        raise BadResponse(errors[0][1])
    starts = [r[1] for r in results]
    ends = [r[2] for r in results]
    lat = [x for r in results for x in r[3]]
    return lat, max(ends) - min(starts)
