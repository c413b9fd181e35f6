"""bench/restart: the first request after a server restart.

For each workload and trial, php-fpm starts on an empty Lanternforge cache
directory and serves one request (it compiles and stores every script), then
stops; a second php-fpm starts on the same cache directory (its shared memory
empty) and serves requests, the first of which loads the stored scripts from
their cache files instead of compiling them. The bundled cache is run the
same way with its file cache (`opcache.file_cache`, a directory of its own
per trial). The same first request is timed without any cache (`none`).
DokuWiki's own page cache is emptied before every first request, so it
renders the page afresh. Every response is checked. The table gives the
median round-trip time over the trials of the first request after the
restart and of the 100th, and the lowest and highest."""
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


def request_times_ns(workdir, name, ini, w, requests=1):
    """Starts a pool, sends `requests` requests of the workload one after
    another, and returns the round-trip times of the first and of the last;
    stops the pool."""
    empty_page_cache(w)
    pool = fpm.Pool(workdir, name, ini)
    pool.start()
    try:
        params = w.params()
        times = []
        for i in range(requests):
            start = time.perf_counter_ns()
            resp = fcgi.request(pool.address, params)
            elapsed = time.perf_counter_ns() - start
            w.check(resp)
            if i == 0 or i == requests - 1:
                times.append(elapsed)
        return times[0], times[-1]
    finally:
        pool.stop()


def first_request_ns(workdir, name, ini, w):
    return request_times_ns(workdir, name, ini, w)[0]


def cache_files(cache_dir):
    return len(glob.glob(os.path.join(cache_dir, "*", "*", "*", "lanternforge-*")))


def hkdf_sha256(secret, info, length=32):
    """RFC 5869 HKDF-SHA-256 with no salt."""
    import hashlib
    import hmac
    prk = hmac.new(b"\0" * 32, secret, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


class SystemGmac:
    """GMAC (AES-256-GCM, nothing encrypted) through the system's libcrypto,
    the library the extension uses (a Python package may bring another)."""

    def __init__(self, key):
        import ctypes
        import ctypes.util
        lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
        lib.EVP_CIPHER_fetch.restype = ctypes.c_void_p
        lib.EVP_CIPHER_fetch.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
        lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
        lib.EVP_EncryptInit_ex2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                            ctypes.c_char_p, ctypes.c_void_p]
        lib.EVP_EncryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                          ctypes.POINTER(ctypes.c_int), ctypes.c_char_p,
                                          ctypes.c_int]
        lib.EVP_EncryptFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                            ctypes.POINTER(ctypes.c_int)]
        lib.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_char_p]
        self.lib, self.ctypes = lib, ctypes
        self.ctx = lib.EVP_CIPHER_CTX_new()
        cipher = lib.EVP_CIPHER_fetch(None, b"AES-256-GCM", None)
        if not cipher or not self.ctx or lib.EVP_EncryptInit_ex2(self.ctx, cipher, key, None,
                                                                 None) != 1:
            raise SystemExit("bench/restart: libcrypto has no AES-256-GCM")
        self.outl = ctypes.c_int(0)
        self.tag = ctypes.create_string_buffer(16)

    def tag_of(self, nonce, data, length):
        """The tag of data[:length] under `nonce` (data passed without a copy)."""
        lib, ctx, outl = self.lib, self.ctx, self.ctypes.byref(self.outl)
        ok = (lib.EVP_EncryptInit_ex2(ctx, None, None, nonce, None) == 1
              and lib.EVP_EncryptUpdate(ctx, None, outl, data, length) == 1
              and lib.EVP_EncryptFinal_ex(ctx, self.tag, outl) == 1
              and lib.EVP_CIPHER_CTX_ctrl(ctx, 0x10, 16, self.tag) == 1)  # EVP_CTRL_AEAD_GET_TAG
        return self.tag.raw if ok else None


def mac_ns(cache_dir):
    """(bytes, ns): the GMAC (AES-256-GCM over the header and payload, nothing
    encrypted, under the header's nonce and the key HKDF-SHA-256 derives from
    the server's secret; the system's libcrypto, as the extension computes
    it) of every cache file, the fastest of five passes over files already
    read into memory: what the MAC check adds to a restart's loads."""
    key_files = glob.glob(os.path.join(cache_dir, "*.key"))
    if len(key_files) != 1:
        raise SystemExit(f"bench/restart: expected one key file in {cache_dir}, found {key_files}")
    with open(key_files[0], "rb") as f:
        key = f.read()
    gmac = SystemGmac(hkdf_sha256(key, b"lanternforge cache file MAC: GMAC AES-256-GCM"))
    datas = []
    for path in glob.glob(os.path.join(cache_dir, "*", "*", "*", "lanternforge-*")):
        with open(path, "rb") as f:
            data = f.read()
        datas.append((data, data[48:60], len(data) - 16, data[-16:]))
    best = None
    for _ in range(5):
        start = time.perf_counter_ns()
        for data, nonce, length, tag in datas:
            if gmac.tag_of(nonce, data, length) != tag:
                raise SystemExit("bench/restart: a cache file's MAC does not verify")
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return sum(len(d[0]) for d in datas), best


def run(argv=None):
    p = argparse.ArgumentParser(prog="bench/restart", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--workloads", default="classes,dokuwiki")
    p.add_argument("--trials", type=int, default=5)
    p.add_argument("--results-dir", default=os.path.join(BENCH_DIR, "results"))
    args = p.parse_args(argv)
    build_dir = os.path.abspath(os.environ.get("LF_BUILD_DIR") or os.path.join(REPO, "build"))
    cfgs = {c.name: c for c in configs_mod.all_configs(build_dir)}
    none, lf, opcache = cfgs["none"], cfgs["lf"], cfgs["opcache"]
    why = lf.unavailable() or opcache.unavailable()
    if why:
        raise SystemExit(f"bench/restart: {why}")
    workdir = tempfile.mkdtemp(prefix="lf-bench-restart-")
    rows = []
    try:
        for name in args.workloads.split(","):
            w = workloads_mod.BY_NAME[name](workdir)
            w.prepare(None)
            times = {k: [] for k in ("none", "empty", "restart", "restart100", "oc-restart", "oc-restart100",
                                     "mac")}
            files = 0
            file_bytes = 0
            for trial in range(args.trials):
                cache = os.path.join(workdir, "cache", name, str(trial))
                times["none"].append(first_request_ns(workdir, f"{name}-none", none.ini() + list(w.ini), w))
                ini = lf.ini(cache) + list(w.ini)
                times["empty"].append(first_request_ns(workdir, f"{name}-lf-empty", ini, w))
                files = cache_files(cache)
                file_bytes, mac = mac_ns(cache)
                times["mac"].append(mac)
                first, hundredth = request_times_ns(workdir, f"{name}-lf-restart", ini, w, requests=100)
                times["restart"].append(first)
                times["restart100"].append(hundredth)
                oc_cache = os.path.join(workdir, "opcache-files", name, str(trial))
                os.makedirs(oc_cache)
                oc_ini = opcache.ini() + [f"opcache.file_cache={oc_cache}"] + list(w.ini)
                first_request_ns(workdir, f"{name}-oc-empty", oc_ini, w)
                first, hundredth = request_times_ns(workdir, f"{name}-oc-restart", oc_ini, w, requests=100)
                times["oc-restart"].append(first)
                times["oc-restart100"].append(hundredth)
                log(f"restart: [{name}] trial {trial + 1}/{args.trials}: none "
                    f"{times['none'][-1] / 1e6:.1f} ms, empty cache {times['empty'][-1] / 1e6:.1f} ms, "
                    f"after restart {times['restart'][-1] / 1e6:.1f} ms ({files} cache files), "
                    f"100th {times['restart100'][-1] / 1e6:.2f} ms; bundled cache after restart "
                    f"{times['oc-restart'][-1] / 1e6:.1f} ms, 100th {times['oc-restart100'][-1] / 1e6:.2f} ms")
            base = statistics.median(times["none"])
            for label, key, ref in (
                    ("none (compiles)", "none", None),
                    ("lf, empty cache (compiles, stores)", "empty", None),
                    ("lf, after restart (from disk), 1st request", "restart", "oc-restart"),
                    ("opcache with file_cache, after restart, 1st request", "oc-restart", "oc-restart"),
                    ("lf, after restart, 100th request", "restart100", "oc-restart100"),
                    ("opcache with file_cache, after restart, 100th request", "oc-restart100", "oc-restart100")):
                t = times[key]
                med = statistics.median(t)
                vs = f"{med / statistics.median(times[ref]):.2f}x" if ref else ""
                rows.append(f"| {name} | {label} | {med / 1e6:.2f} | {min(t) / 1e6:.2f}-{max(t) / 1e6:.2f} "
                            f"| {base / med:.2f}x | {vs} |")
            rows.append(f"| {name} | cache files written | {files} | | | |")
            t = times["mac"]
            rows.append(f"| {name} | of the 1st request after restart: the MAC check of the {files} files "
                        f"({file_bytes / 1024:.0f} KiB, GMAC of the system libcrypto through ctypes, its call overhead of a few µs a file included) | {statistics.median(t) / 1e6:.2f} "
                        f"| {min(t) / 1e6:.2f}-{max(t) / 1e6:.2f} | | |")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    table = "\n".join([
        "# First request after a restart", "",
        f"- {args.trials} trials per workload; php-fpm, {fpm.WORKERS} static workers; requests one after another",
        "- vs none: speed against the first request without a cache (above 1.00x is faster); time vs opcache: "
        "time against the bundled cache with its file cache at the same request (below 1.00x is faster)", "",
        "| workload | config | ms (median) | min-max | vs none | time vs opcache |",
        "|---|---|---:|---:|---:|---:|", *rows, ""])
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
