"""The shared segment on the real engine: one segment per server, mapped at
the creator's address in every process, sized by the setting, and gone when
the server stops or is replaced after a crash."""

import json
import os
import shlex
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from tests.harness import paths, sanitizer
from tests.harness.case import EngineTestCase
from tests.harness.embed import run_embed
from tests.harness.fpm import FpmServer

HOOKS = paths.VARIANTS / "lanternforge_test_hooks.so"
SHOW = paths.FIXTURES / "segment" / "show.php"
SHOW_AND_WAIT = paths.FIXTURES / "segment" / "show_and_wait.php"


def creator_of(segment: str) -> int | None:
    """The creator pid recorded at the start of a segment (offset 16 of the
    arena record), or None when it cannot be read."""
    try:
        with open(f"/dev/shm/{segment}", "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    return int.from_bytes(head[16:20], "little", signed=True) if len(head) == 20 else None


def our_objects(creators=None) -> set[str]:
    """Our segments and locks in /dev/shm; with `creators`, only those of
    segments created by these pids (other servers may run meanwhile)."""
    names = {n for n in os.listdir("/dev/shm") if n.startswith("_tmp_lanternforge.")}
    if creators is None:
        return names
    segments = {n for n in names if not n.endswith(".sem") and creator_of(n) in creators}
    return segments | {n + ".sem" for n in segments if n + ".sem" in names}


def embed_segment(ini=None, setarch=False):
    """The segment report of one embed-host request."""
    env = None
    result = run_embed(SHOW, extension=HOOKS, ini=ini, env=env) if not setarch else None
    if setarch:
        raise AssertionError("use run_embed_setarch")
    assert result.returncode == 0, result.stderr
    return json.loads(result.outputs()[0])


def run_embed_process(script, no_aslr: bool) -> subprocess.CompletedProcess:
    """The embed host as its own program, optionally without address-space
    randomisation, so that two of them can start independently."""
    from tests.harness.embed import embed_command
    from tests.harness import procs
    cmd = embed_command(script, extension=HOOKS)
    if no_aslr:
        cmd = ["setarch", os.uname().machine, "-R"] + cmd
    return procs.run(cmd, "embed host", 30)


class SegmentUnderFpm(EngineTestCase):
    def test_all_workers_share_one_segment_at_one_address(self):
        with FpmServer(extension=HOOKS, workers=4) as server:
            def show(query):
                response = server.request(str(SHOW), query=query)
                self.assertEqual(response.status, 200, response.body)
                return json.loads(response.body)

            # Requests that overlap in time land on different workers.
            with ThreadPoolExecutor(8) as pool:
                reports = list(pool.map(show, ["sleep=300"] * 8))
            pids = {r["pid"] for r in reports}
            self.assertGreaterEqual(len(pids), 2, reports)
            self.assertEqual({r["header"] for r in reports}, {reports[0]["header"]})
            self.assertEqual({r["owner_pid"] for r in reports}, {server.master_pid})
            self.assertEqual(reports[0]["size"], 32 * 1024 * 1024)
            master = server.master_pid

            # A value one worker writes into the segment, another reads at the
            # same address.
            stored = show("store=424242&sleep=300")
            other = None
            with ThreadPoolExecutor(8) as pool:
                for report in pool.map(show, [f"load={stored['stored_at']}&sleep=200"] * 8):
                    if report["pid"] != stored["pid"]:
                        other = report
            self.assertIsNotNone(other, "no second worker answered")
            self.assertEqual(other["loaded"], 424242)
            self.assertEqual(len(our_objects({master})), 2)
        self.assertEqual(our_objects({master}), set())

    def test_a_killed_server_leaves_objects_that_the_next_one_removes(self):
        server = FpmServer(extension=HOOKS, workers=2)
        try:
            server.start()
            self.assertEqual(server.request(str(SHOW)).status, 200)
            first_master = server.master_pid
            first = our_objects({first_master})
            self.assertEqual(len(first), 2, first)  # the segment and its lock
            server.kill()
            self.assertEqual(our_objects({first_master}), first)

            server.start()
            report = json.loads(server.request(str(SHOW), query="store=5").body)
            self.assertEqual(report["owner_pid"], server.master_pid)
            second_master = server.master_pid
            second = our_objects({second_master})
            self.assertEqual(len(second), 2, second)
            self.assertFalse(first & our_objects(), "the dead server's objects are still there")
        finally:
            server.close()
        self.assertEqual(our_objects({first_master, second_master}), set())


    def test_a_reload_replaces_the_segment_of_the_masters_previous_image(self):
        import signal
        with FpmServer(extension=HOOKS, workers=2) as server:
            master = server.master_pid
            before = json.loads(server.request(str(SHOW)).body)
            old = our_objects({master})
            self.assertEqual(len(old), 2)
            # SIGUSR2 makes the master execute itself again, keeping its pid.
            os.kill(master, signal.SIGUSR2)
            deadline = time.monotonic() + 10
            after = None
            while time.monotonic() < deadline:
                try:
                    report = json.loads(server.request(str(SHOW), timeout=2).body)
                    # The new image's segment exists once the old one is
                    # gone and the new one created, in that order: wait for
                    # both, not only for the old one to go.
                    current = our_objects({master})
                    if len(current) == 2 and current != old:
                        after = report
                        break
                except Exception:
                    pass
                time.sleep(0.1)
            self.assertIsNotNone(after, "the reloaded server did not answer")
            self.assertEqual(server.master_pid, master)
            self.assertEqual(after["owner_pid"], master)
            self.assertFalse(old & our_objects(), "the previous image's segment is still there")
            self.assertEqual(len(our_objects({master})), 2)
        self.assertEqual(our_objects({master}), set())


class SegmentSize(EngineTestCase):
    def test_the_size_setting_in_megabytes(self):
        # (setting, segment size, refused with a start-up line)
        cases = [("0", 32 << 20, False), ("16", 16 << 20, False), ("64M", 64 << 20, False),
                 ("4097", 32 << 20, True), ("-1", 32 << 20, True), ("abc", 32 << 20, True),
                 ("100000G", 32 << 20, True)]
        for value, size, refused in cases:
            with self.subTest(shm_size=value):
                result = run_embed(SHOW, extension=HOOKS, ini={"lanternforge.shm_size": value})
                self.assertEqual(result.returncode, 0, result.stderr)
                report = json.loads(result.outputs()[0])
                self.assertEqual(report["size"], size)
                # The root record's figure is the heap's free space before it.
                self.assertLess(size - report["memory_size"], 256)
                line = f'[Lanternforge] lanternforge.shm_size "{value}" is refused ('
                self.assertEqual(line in result.stderr, refused, result.stderr)
                if refused:
                    self.assertIn("the default of 32 megabytes is used", result.stderr)


    @unittest.skipUnless(os.geteuid() == 0, "needs root for a private /dev/shm")
    def test_a_segment_that_does_not_fit_serves_without_the_shared_cache(self):
        """/dev/shm of 4 MiB in a mount namespace of its own: php-cgi serves
        its page, and says what it asked for and why it did not get it."""
        page = self.make_tmpdir() / "page.php"
        page.write_text("<?php echo 'served', \"\\n\";\n")
        # The sanitizer's preload and options (of a sanitized build) for
        # php-cgi alone, not for the tools that make the namespace.
        preload = " ".join(f"{k}={shlex.quote(v)}" for k, v in sanitizer.apply({}).items())
        cgi = (f"env {preload} {paths.PHP_CGI} -n -d zend_extension={paths.EXTENSION} "
               f"-d lanternforge.shm_only=1 -f {page}")
        result = subprocess.run(
            ["unshare", "-m", "sh", "-c",
             f"mount -t tmpfs -o size=4m tmpfs /dev/shm && exec {cgi}"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("served\n", result.stdout)
        self.assertIn("[Lanternforge] The shared segment of 32 megabytes (lanternforge.shm_size) "
                      "could not be created: No space left on device; serving without the "
                      "shared cache", result.stderr)


class IndependentProcesses(EngineTestCase):
    def independent_pair(self, no_aslr: bool):
        """Two embed hosts started one after the other, the first still
        running (it has made its segment and reported it) while the second
        starts; the reports of both."""
        from tests.harness import procs
        from tests.harness.embed import embed_command
        cmd = embed_command(SHOW_AND_WAIT, extension=HOOKS)
        if no_aslr:
            cmd = ["setarch", os.uname().machine, "-R"] + cmd
        first = procs.spawn(cmd, "first embed host", stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []
        try:
            # Its report is the line after the host's "--- request ... ---".
            while not any(line.endswith("---\n") for line in lines[:-1]):
                line = first.popen.stdout.readline()
                if line == "":
                    break
                lines.append(line)
            second = run_embed_process(SHOW, no_aslr)
        finally:
            out, err = first.popen.communicate("go\n", timeout=30)
        self.assertEqual(first.popen.returncode, 0, err)
        self.assertEqual(second.returncode, 0, second.stderr)
        parse = lambda out: json.loads(out.split("---\n", 1)[1].splitlines()[0])
        return parse("".join(lines) + out), parse(second.stdout)

    def test_independent_servers_never_share_a_segment(self):
        # Without randomisation both engines lie at the same addresses; the
        # name still tells the servers apart (the process that started each).
        for no_aslr in (True, False):
            with self.subTest(randomisation=not no_aslr):
                a, b = self.independent_pair(no_aslr=no_aslr)
                self.assertEqual(a["owner_pid"], a["pid"])
                self.assertEqual(b["owner_pid"], b["pid"])


class BesideTheBundledCache(EngineTestCase):
    def test_lanternforge_stays_out_of_the_way_of_the_bundled_cache(self):
        stand_in = paths.BUILD_DIR / "tests" / "probes" / "probe_bundled_cache.so"
        with FpmServer(extension=HOOKS, workers=1) as server:
            baseline = json.loads(server.request(str(SHOW)).body)
        self.assertIn("header", baseline)
        server = FpmServer(extension=HOOKS, workers=1,
                           ini={"zend_extension": str(stand_in)})
        with server:
            report = json.loads(server.request(str(SHOW)).body)
            # An empty report (JSON []) : no segment in this process.
            self.assertEqual(report, [], "a segment was set up beside the bundled cache")
            self.assertEqual(our_objects({server.master_pid}), set())
            output = server.output()
        self.assertIn("[Lanternforge] The engine's bundled opcode cache (Zend OPcache) is loaded: "
                      "Lanternforge caches nothing", output)


class NoSegmentForCliAndCgi(EngineTestCase):
    def test_cli_gets_no_segment(self):
        from tests.harness.cli import run_php
        # While it runs: no segment report, and no object in /dev/shm named
        # after this process (a server's segment name carries its pid).
        proc = run_php(["-r", "var_dump(lanternforge_test_segment()); "
                              "echo json_encode(glob('/dev/shm/_tmp_lanternforge.*.p' . getmypid() . '.*')), "
                              "' ', getmypid();"], extension=HOOKS)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        listed, pid = proc.stdout.removeprefix("NULL\n").split(" ")
        self.assertTrue(proc.stdout.startswith("NULL\n"), proc.stdout)
        self.assertEqual(json.loads(listed), [])
        self.assertGreater(int(pid), 0)

    def test_php_cgi_reports_cgi_fcgi_and_gets_one(self):
        from tests.harness.cgi_loop import run_cgi_loop
        result = run_cgi_loop(SHOW, 0, 2, extension=HOOKS, headers=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        reports = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
        self.assertEqual(len(reports), 2)
        self.assertEqual(reports[0]["owner_pid"], reports[0]["pid"])


if __name__ == "__main__":
    unittest.main()
