"""Tests of the harness itself, against the bare engine (no extension loaded).

    /usr/bin/python3 -m unittest tests.harness.selftest      (from the repo root)

The embed host tests need the build tree (LF_BUILD_DIR, default build/).
"""

import hashlib
import json
import os
import subprocess
import sys
import time
import unittest
from unittest import mock
from urllib.parse import urlencode

from . import fastcgi, procs, sanitizer
from .case import SHM_DIR, EngineTestCase
from .cgi_loop import run_cgi_loop
from .cli import run_php
from .embed import run_embed
from .fpm import FpmError, FpmServer
from .paths import EMBED_HOST, FIXTURES

HERE = FIXTURES / "harness"
HELLO = HERE / "hello.php"
ECHO = HERE / "echo_request.php"
STDERR = HERE / "stderr.php"
SPIN = HERE / "spin.php"
INI_REPORT = HERE / "ini_report.php"
REQUEST_STATE = HERE / "request_state.php"
EXIT_WITH = HERE / "exit_with.php"


class FastCgiParsingTest(unittest.TestCase):
    def test_cgi_output_is_split_into_status_headers_and_body(self):
        cases = [
            # (raw output, status, headers, body)
            (b"Content-type: text/plain\r\n\r\nhi", 200, [("Content-type", "text/plain")], b"hi"),
            (b"Status: 404 Not Found\r\nX-A: 1\r\n\r\nmissing", 404, [("X-A", "1")], b"missing"),
            (b"Status: 302\nLocation: /x\n\n", 302, [("Location", "/x")], b""),
            # Only the first blank line ends the headers.
            (b"X-A: 1\r\n\r\nbody\r\n\r\nX-B: 2", 200, [("X-A", "1")], b"body\r\n\r\nX-B: 2"),
            # Repeated headers keep their order; values keep inner colons.
            (b"Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-T: 1:2:3\r\n\r\n", 200,
             [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("X-T", "1:2:3")], b""),
        ]
        for raw, status, headers, body in cases:
            with self.subTest(raw=raw):
                self.assertEqual(fastcgi.parse_cgi_output(raw), (status, headers, body))

    def test_malformed_cgi_headers_are_rejected(self):
        for raw in (b"no colon here\r\n\r\nbody", b"Status: soon\r\n\r\n"):
            with self.subTest(raw=raw):
                with self.assertRaises(fastcgi.FastCgiError):
                    fastcgi.parse_cgi_output(raw)

    def test_name_value_pairs_round_trip_across_the_long_length_form(self):
        pairs = {"A": "", "SHORT": "x" * 127, "LONG": "y" * 128, "N" * 200: "z" * 70000}
        encoded = fastcgi.encode_pairs(pairs)
        self.assertEqual(fastcgi.decode_pairs(encoded), pairs)
        # 127 fits one length byte, 128 needs four with the high bit set.
        self.assertEqual(fastcgi.encode_pairs({"k": "x" * 127})[:2], bytes([1, 127]))
        self.assertEqual(fastcgi.encode_pairs({"k": "x" * 128})[:5], bytes([1, 0x80, 0, 0, 128]))


class FpmTest(EngineTestCase):
    def test_serves_a_fixture_over_both_socket_kinds(self):
        for listen in ("unix", "tcp"):
            with self.subTest(listen=listen):
                fpm = self.start_fpm(extension=None, listen=listen)
                r = fpm.request(HELLO)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b"hello from fpm-fcgi\n")
                self.assertTrue(r.header("content-type").startswith("text/html"), r.headers)
                self.assertEqual(len(fpm.worker_pids()), 2)
                master = fpm.master_pid
                fpm.close()
                self.assertEqual(procs.group_members(master), [])

    def test_query_and_body_reach_the_script(self):
        big = bytes(range(256)) * 600  # more than one STDIN record
        cases = [
            ("GET", "a=1&b=two", b"", {"a": "1", "b": "two"}, {}),
            ("POST", "q=9", b"x=5&y=%C3%A9", {"q": "9"}, {"x": "5", "y": "\u00e9"}),
            ("PUT", "", big, {}, {}),
        ]
        fpm = self.start_fpm(extension=None)
        for method, query, body, get, post in cases:
            with self.subTest(method=method, query=query, body_length=len(body)):
                r = fpm.request(ECHO, query=query, method=method, body=body)
                self.assertEqual(r.status, 200, r.body)
                seen = json.loads(r.body)
                self.assertEqual(seen["method"], method)
                self.assertEqual(seen["query"], query)
                self.assertEqual(seen["get"] or {}, get)
                self.assertEqual(seen["post"] or {}, post)
                self.assertEqual(seen["body_length"], len(body))
                self.assertEqual(seen["body_md5"], hashlib.md5(body).hexdigest())
                self.assertEqual(seen["script_filename"], str(ECHO))
                self.assertEqual(seen["script_name"], "/" + ECHO.name)
                self.assertEqual(seen["request_uri"], "/" + ECHO.name + ("?" + query if query else ""))

    def test_env_overrides_and_adds_request_params(self):
        fpm = self.start_fpm(extension=None)
        r = fpm.request(ECHO, method="POST", body=b"{}",
                        env={"CONTENT_TYPE": "application/json", "LF_EXTRA": "seen"})
        seen = json.loads(r.body)
        self.assertEqual((seen["content_type"], seen["extra"], seen["post"]),
                         ("application/json", "seen", []))

    def test_status_and_headers_set_by_the_script_come_back(self):
        cases = [
            ({}, 200, []),
            ({"status": "404"}, 404, []),
            ({"status": "503", "header[]": "Retry-After: 7"}, 503, [("Retry-After", "7")]),
            ({"header[]": ["X-Lf-One: a", "X-Lf-One: b"]}, 200, [("X-Lf-One", "a"), ("X-Lf-One", "b")]),
            ({"header[]": "Location: /elsewhere"}, 302, [("Location", "/elsewhere")]),
        ]
        fpm = self.start_fpm(extension=None)
        for query, status, expected in cases:
            with self.subTest(query=query):
                r = fpm.request(ECHO, query=urlencode(query, doseq=True))
                self.assertEqual(r.status, status, r.raw)
                names = {n.lower() for n, _ in expected}
                got = [(n, v) for n, v in r.headers if n.lower() in names]
                self.assertEqual(got, expected)
                self.assertNotIn("status", [n.lower() for n, _ in r.headers])

    def test_engine_messages_come_back_as_stderr_and_worker_stderr_reaches_the_log(self):
        fpm = self.start_fpm(extension=None)
        marker = f"m{os.getpid()}x{time.monotonic_ns()}"
        r = fpm.request(STDERR, query=f"marker={marker}")
        self.assertEqual(r.body, b"ok\n")
        self.assertIn(f"logged {marker}".encode(), r.stderr)
        self.assertNotIn(b"raw stderr", r.stderr)
        # Undecorated: the worker's line appears as written.
        fpm.wait_for_output(rf"^raw stderr {marker}$")

    def test_ini_reaches_the_workers_from_the_command_line_and_the_pool(self):
        # A pool value reaches the engine as written, whatever INI syntax
        # (=, ;, quotes, ${) it holds.
        tricky = 'a=href;"q" \\ ${x} off'
        fpm = self.start_fpm(extension=None, ini={"precision": 5, "memory_limit": "77M"},
                             pool_ini={"default_charset": "ISO-8859-1", "highlight.comment": tricky})
        seen = set()
        for _ in range(8):
            r = fpm.request(INI_REPORT,
                            query="names=precision,memory_limit,default_charset,highlight.comment")
            report = json.loads(r.body)
            seen.add(report["pid"])
            self.assertEqual(report["ini"], {"precision": "5", "memory_limit": "77M",
                                             "default_charset": "ISO-8859-1",
                                             "highlight.comment": tricky})
            self.assertIs(report["php_ini"], False)
            self.assertNotIn("Zend OPcache", report["zend_extensions"])
        self.assertTrue(seen <= set(fpm.worker_pids()), (seen, fpm.worker_pids()))

    def test_restart_replaces_every_process_and_keeps_serving(self):
        fpm = self.start_fpm(extension=None, listen="tcp")
        old_master, old_workers, old_address = fpm.master_pid, fpm.worker_pids(), fpm.address
        self.assertEqual(fpm.request(HELLO).status, 200)
        fpm.restart()
        self.assertNotEqual(fpm.master_pid, old_master)
        self.assertEqual(procs.group_members(old_master), [])
        self.assertEqual([p for p in old_workers if procs.alive(p)], [])
        self.assertEqual(fpm.address, old_address)
        r = fpm.request(ECHO)
        self.assertIn(json.loads(r.body)["pid"], fpm.worker_pids())
        self.assertEqual(fpm.output().count("ready to handle connections"), 2)

    def test_stop_is_graceful_and_leaves_nothing(self):
        fpm = self.start_fpm(extension=None)
        master = fpm.master_pid
        fpm.stop()
        self.assertEqual((fpm.returncode, fpm.forced_stop), (0, False))
        self.assertEqual(procs.group_members(master), [])
        self.assertIn("exiting, bye-bye", fpm.output())
        with self.assertRaises(FpmError):
            fpm.request(HELLO)

    def test_a_request_that_outlives_its_timeout_raises_and_stop_still_succeeds(self):
        fpm = self.start_fpm(extension=None, workers=1)
        with self.assertRaises(TimeoutError):
            fpm.request(SPIN, query="s=3", timeout=0.5)
        started = time.monotonic()
        fpm.stop()  # the busy worker gets SIGQUIT, then SIGTERM after 5 s
        self.assertLess(time.monotonic() - started, 15)
        self.assertFalse(fpm.forced_stop)

    def test_a_failed_start_raises_with_fpm_output_and_leaves_nothing(self):
        fpm = FpmServer(extension=None, pool_config={"pm.max_requests": "lots"})
        self.addCleanup(fpm.close)
        with self.assertRaises(FpmError) as raised:
            fpm.start()
        self.assertIn("pm.max_requests", str(raised.exception))
        self.assertFalse(fpm.running)

    def test_a_missing_extension_is_reported_before_anything_starts(self):
        mark = procs.mark()
        with self.assertRaises(FileNotFoundError):
            FpmServer(extension=HERE / "no-such.so").start()
        self.assertEqual(procs.started_since(mark), [])


@unittest.skipUnless(EMBED_HOST.is_file(), f"embed host not built ({EMBED_HOST})")
class EmbedHostTest(EngineTestCase):
    def test_each_request_prints_its_delimiter_and_runs_clean(self):
        result = run_embed(REQUEST_STATE, requests=3, extension=None)
        self.assertEqual(result.returncode, 0, result.stderr)
        requests = result.requests()
        self.assertEqual([r.index for r in requests], [1, 2, 3])
        self.assertEqual(result.preamble, "")
        pid = requests[0].pid
        for r in requests:
            self.assertEqual(r.pid, pid)
            self.assertEqual(r.output, f"sapi=embed pid={pid} ppid=- fresh=yes\n")

    def test_workers_each_run_every_request_after_one_start_up(self):
        result = run_embed(REQUEST_STATE, requests=2, workers=2, extension=None,
                           extra_extensions=("posix",))
        self.assertEqual(result.returncode, 0, result.stderr)
        requests = result.requests()
        pids = [r.pid for r in requests]
        self.assertEqual(len(set(pids)), 2, pids)
        # Each worker's output is contiguous: 1, 2 of one, then 1, 2 of the other.
        self.assertEqual([r.index for r in requests], [1, 2, 1, 2])
        self.assertEqual(pids[0], pids[1])
        parents = set()
        for r in requests:
            fields = dict(kv.split("=") for kv in r.output.split())
            self.assertEqual((fields["sapi"], fields["pid"], fields["fresh"]),
                             ("embed", str(r.pid), "yes"))
            parents.add(fields["ppid"])
        self.assertEqual(len(parents), 1)  # both forked by the same host
        self.assertNotIn(parents.pop(), {str(p) for p in pids})

    def test_exit_status_follows_the_requests(self):
        cases = [
            # (LF_EXIT, workers, status, output of the request)
            ("", 0, 0, "before end\nfinished\n"),
            ("3", 0, 3, "before end\n"),
            ("fatal", 0, 255, "before end\n"),
            ("", 2, 0, "before end\nfinished\n"),
            ("4", 2, 4, "before end\n"),
        ]
        for how, workers, status, output in cases:
            with self.subTest(exit=how, workers=workers):
                result = run_embed(EXIT_WITH, requests=2, workers=workers, extension=None,
                                   env={"LF_EXIT": how})
                self.assertEqual(result.returncode, status, result.stderr)
                outputs = result.outputs()
                self.assertEqual(len(outputs), 2 * max(workers, 1))
                for out in outputs:
                    self.assertTrue(out.startswith(output), out)
                if workers and status:
                    self.assertIn(f"failed with status {status}", result.stderr)

    def test_ini_entries_and_modules_reach_the_engine_without_php_ini(self):
        # A value starting with '/' must survive the ini parser (it is quoted).
        result = run_embed(INI_REPORT, extension=None, extra_extensions=("ctype",),
                           ini={"precision": 6, "include_path": "/tmp/a:/tmp/b",
                                "memory_limit": "64M"},
                           env={"LF_INI_NAMES": "precision,include_path,memory_limit"})
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.outputs()[0])
        self.assertEqual(report["ini"], {"precision": "6", "include_path": "/tmp/a:/tmp/b",
                                         "memory_limit": "64M"})
        self.assertEqual((report["sapi"], report["php_ini"], report["scanned"]), ("embed", False, False))
        self.assertIn("ctype", report["extensions"])
        bare = json.loads(run_embed(INI_REPORT, extension=None).outputs()[0])
        self.assertNotIn("ctype", bare["extensions"])
        self.assertEqual(bare["ini"], {"precision": "14"})

    def test_no_php_ini_is_read_wherever_the_environment_points(self):
        ini_dir = self.make_tmpdir()
        (ini_dir / "php.ini").write_text("precision=3\n")
        (ini_dir / "zz-lf.ini").write_text("precision=4\n")
        result = run_embed(INI_REPORT, extension=None,
                           env={"PHPRC": ini_dir, "PHP_INI_SCAN_DIR": ini_dir})
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.outputs()[0])
        self.assertEqual((report["ini"], report["php_ini"], report["scanned"]),
                         ({"precision": "14"}, False, False))

    def test_a_host_that_overruns_its_timeout_is_killed_with_its_workers(self):
        with self.assertRaises(subprocess.TimeoutExpired):
            run_embed(SPIN, workers=2, extension=None, timeout=1,
                      env={"LF_SPIN_SECONDS": "30"})
        # The leak check after this test fails if a worker survived.


class CgiLoopTest(EngineTestCase):
    def test_runs_warmup_plus_count_times_in_one_process(self):
        for warmup, count, headers in ((0, 1, True), (2, 3, True), (1, 2, False)):
            with self.subTest(warmup=warmup, count=count, headers=headers):
                result = run_cgi_loop(REQUEST_STATE, warmup, count, extension=None,
                                      headers=headers)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = [l for l in result.stdout.splitlines() if l.startswith("sapi=")]
                self.assertEqual(len(lines), warmup + count)
                self.assertEqual(len(set(lines)), 1, lines)  # one process, clean each time
                self.assertIn("sapi=cgi-fcgi", lines[0])
                self.assertIn("fresh=yes", lines[0])
                self.assertEqual("Content-type:" in result.stdout, headers)
                self.assertIsNotNone(result.elapsed)


class CliTest(EngineTestCase):
    def test_runs_without_php_ini_and_with_the_given_settings(self):
        r = run_php(["-r", "echo PHP_SAPI, ' ', ini_get('precision'), ' ',"
                           " var_export(php_ini_loaded_file(), true), ' ',"
                           " var_export(extension_loaded('Zend OPcache'), true);"],
                    ini={"precision": 9}, extension=None)
        self.assertEqual((r.returncode, r.stdout), (0, "cli 9 false false"), r.stderr)

    def test_stdin_is_passed_or_empty(self):
        code = "echo strtoupper(stream_get_contents(STDIN));"
        for stdin, expected in (("abc", "ABC"), (None, "")):
            with self.subTest(stdin=stdin):
                r = run_php(["-r", code], extension=None, stdin=stdin)
                self.assertEqual((r.returncode, r.stdout), (0, expected), r.stderr)


class LeakCheckTest(unittest.TestCase):
    """EngineTestCase must fail a test that leaves things behind, and clean
    them up; a tidy test must pass."""

    def _run(self, body):
        class Inner(EngineTestCase):
            def test_it(self):
                body(self)
        result = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromTestCase(Inner).run(result)
        return result

    def test_leaks_fail_the_test_and_are_cleaned_up(self):
        shm_name = f"lf-harness-selftest-{os.getpid()}"
        started = []

        def leave_shm(_):
            (SHM_DIR / shm_name).write_bytes(b"x")

        def leave_process(_):
            started.append(procs.spawn(["sleep", "30"], "selftest sleeper"))

        def leave_fpm(_):
            started.append(FpmServer(extension=None).start())

        def tidy(_):
            with FpmServer(extension=None) as fpm:
                fpm.request(HELLO)

        cases = [
            (leave_shm, f"/dev/shm/{shm_name} left behind"),
            (leave_process, "selftest sleeper left processes"),
            (leave_fpm, "php-fpm"),
            (tidy, None),
        ]
        for body, message in cases:
            with self.subTest(body=body.__name__):
                mark = procs.mark()
                result = self._run(body)
                problems = result.failures + result.errors
                if message is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(message, problems[0][1])
                self.assertFalse((SHM_DIR / shm_name).exists())
                self.assertEqual(procs.leftovers(mark), [])
        for fpm in started:
            if isinstance(fpm, FpmServer):
                fpm.close()  # only its directory is left


class SanitizerTest(unittest.TestCase):
    """The preload and report files of the sanitized tests (sanitizer.py)."""

    def test_the_environment_gets_the_preload_options_and_report_files(self):
        base = {"LD_PRELOAD": "/c.so", "ASAN_OPTIONS": "quarantine_size_mb=1", "X": "1"}
        with mock.patch.dict(os.environ, {"LF_PRELOAD": "", "LF_SANITIZER_LOG_DIR": ""}):
            self.assertEqual(sanitizer.apply(base), base)
        with mock.patch.dict(os.environ, {"LF_PRELOAD": "/a.so:/b.so",
                                          "LF_SANITIZER_LOG_DIR": "/reports"}):
            env = sanitizer.apply(base)
        self.assertEqual(env["LD_PRELOAD"], "/a.so:/b.so:/c.so")
        # The environment's own options come after the harness's, the report
        # file last: the last setting of an option wins.
        self.assertEqual(env["ASAN_OPTIONS"], sanitizer.ASAN_OPTIONS
                         + ":quarantine_size_mb=1:log_path=/reports/asan")
        self.assertEqual(env["UBSAN_OPTIONS"], sanitizer.UBSAN_OPTIONS
                         + ":log_path=/reports/ubsan")
        self.assertEqual(env["X"], "1")
        self.assertEqual(base["LD_PRELOAD"], "/c.so")

    def test_a_file_with_only_the_fiber_stack_warning_is_no_report(self):
        warning = ("==77==WARNING: ASan is ignoring requested __asan_handle_no_return: stack type:"
                   " default top: 0x7ffc8042b000; bottom 0x7fbcb37fe000; size: 0x003fccc2d000"
                   " (274018258944)\nFalse positive error reports may follow\n"
                   "For details see https://github.com/google/sanitizers/issues/189\n")
        error = ("=================================================================\n"
                 "==77==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6020\n")
        self.assertFalse(sanitizer.is_report(warning))
        self.assertFalse(sanitizer.is_report(warning + "\n"))
        self.assertTrue(sanitizer.is_report(warning + error))
        self.assertTrue(sanitizer.is_report(error))
        self.assertTrue(sanitizer.is_report("x.cpp:3:5: runtime error: signed integer overflow\n"))
        self.assertTrue(sanitizer.is_report(warning.replace("WARNING: ASan is ignoring",
                                                            "WARNING: ASan is minding")))

    @unittest.skipUnless(os.environ.get("LF_PRELOAD") and os.environ.get("LF_SANITIZER_LOG_DIR"),
                         "needs LF_PRELOAD and LF_SANITIZER_LOG_DIR (ctest -L sanitize)")
    def test_a_report_written_during_a_test_fails_it(self):
        # A program the harness starts gets the preloaded runtime, which
        # reports a double free in it to the report directory.
        double_free = ("import ctypes; c = ctypes.CDLL(None); c.malloc.restype = ctypes.c_void_p;"
                       " p = ctypes.c_void_p(c.malloc(16)); c.free(p); c.free(p)")

        class Inner(EngineTestCase):
            def test_it(self):
                procs.run([sys.executable, "-c", double_free], "double free", timeout=60)

        before = sanitizer.report_files()
        result = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromTestCase(Inner).run(result)
        written = sorted(set(sanitizer.report_files()) - set(before))
        try:
            problems = result.failures + result.errors
            self.assertEqual(len(problems), 1, problems)
            self.assertIn("sanitizer report", problems[0][1])
            self.assertIn("AddressSanitizer: attempting double-free", problems[0][1])
            self.assertEqual(len(written), 1, written)
        finally:
            # This report is the expected one; any other fails the run.
            for name in written:
                text = (sanitizer.log_dir() / name).read_text(errors="replace")
                if "attempting double-free" in text:
                    (sanitizer.log_dir() / name).unlink()


if __name__ == "__main__":
    unittest.main()
