"""php-fpm pools for the benchmark: one master with static workers (4 unless
given) per configuration, started with -n so only the settings given here
apply."""
import ctypes
import os
import signal
import socket
import subprocess
import time

FPM = "/usr/sbin/php-fpm8.2"
WORKERS = 4

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # The master gets SIGTERM if the benchmark dies abruptly, so no pool
    # outlives it; on SIGTERM the master stops its workers.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class Pool:
    def __init__(self, workdir, name, ini, workers=WORKERS):
        self.name = name
        self.workers = workers
        self.dir = os.path.join(workdir, "fpm", name)
        os.makedirs(self.dir, exist_ok=True)
        self.sock = os.path.join(self.dir, "fpm.sock")
        self.address = "unix:" + self.sock
        self.log = os.path.join(self.dir, "fpm.log")
        self.ini = list(ini)
        self.proc = None

    def start(self, timeout=20.0):
        conf = os.path.join(self.dir, "fpm.conf")
        with open(conf, "w") as f:
            f.write(f"""[global]
pid = {self.dir}/fpm.pid
error_log = {self.log}
log_level = notice
daemonize = no
process_control_timeout = 10s

[bench]
listen = {self.sock}
listen.backlog = 256
pm = static
pm.max_children = {self.workers}
pm.max_requests = 0
clear_env = no
catch_workers_output = yes
request_terminate_timeout = 600s
""")
        args = [FPM, "-n", "-F", "-R", "-y", conf]
        for setting in self.ini:
            args += ["-d", setting]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "fpm.stderr"), "w"),
                                     preexec_fn=_die_with_parent)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"php-fpm for {self.name} exited with {self.proc.returncode}: {self.tail()}")
            if os.path.exists(self.sock):
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(self.sock)
                    s.close()
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"php-fpm for {self.name} did not start listening: {self.tail()}")

    def tail(self, n=2000):
        text = ""
        for p in (self.log, os.path.join(self.dir, "fpm.stderr")):
            try:
                with open(p, errors="replace") as f:
                    text += f.read()[-n:]
            except OSError:
                pass
        return text.strip()

    def stop(self):
        """Stops the master by pid (SIGTERM, which also stops its workers;
        SIGKILL if it lingers). Nothing is in flight when this is called."""
        if self.proc is None or self.proc.poll() is not None:
            return
        for sig, wait in ((signal.SIGTERM, 15), (signal.SIGKILL, 5)):
            try:
                self.proc.send_signal(sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
