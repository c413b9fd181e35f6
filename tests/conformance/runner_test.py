"""Self-test of the conformance runner on a small corpus it writes itself:
each .phpt exercises one behaviour (SKIPIF skip and xfail, CLEAN, INI that
applies, INI that fpm refuses, INI that would outlast the request, per-request
INI not leaking into the next request, unsupported and borked files, files
included from next to the test, a hung test, a crashed worker, run-tests.php's
retry of a flaky test, the CLI that TEST_PHP_EXECUTABLE names), and the
results must come out as run-tests.php would classify them. With the built
extension it also checks that a difference only in the cached modes is
reported as a regression with a diff and a non-zero exit status.

Run: /usr/bin/python3 -m unittest tests.conformance.runner_test -v
"""

import contextlib
import io
import json
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from tests.conformance import runner
from tests.harness import procs
from tests.harness.paths import EXTENSION

HANG_TIMEOUT = 3

CORPUS = {
    "pass_expect.phpt": """--TEST--
plain EXPECT
--FILE--
<?php
echo "hello\\n";
?>
--EXPECT--
hello
""",
    "fail_expect.phpt": """--TEST--
output differs from EXPECT
--FILE--
<?php
echo "goodbye\\n";
?>
--EXPECT--
hello
""",
    "pass_expectf.phpt": """--TEST--
EXPECTF with placeholders and a warning
--FILE--
<?php
echo $undefined;
echo strlen("abc"), " ", 1.5, "\\n";
?>
--EXPECTF--
Warning: Undefined variable $undefined in %s on line %d
%d %f
""",
    "skipif_skip.phpt": """--TEST--
SKIPIF says skip
--SKIPIF--
<?php die("skip not on this machine"); ?>
--FILE--
<?php echo "ran"; ?>
--EXPECT--
never
""",
    "skipif_xfail.phpt": """--TEST--
SKIPIF says xfail and the test fails
--SKIPIF--
<?php echo "xfail known bug"; ?>
--FILE--
<?php echo "wrong"; ?>
--EXPECT--
right
""",
    "skipif_bork.phpt": """--TEST--
SKIPIF prints something that is not a verdict
--SKIPIF--
<?php echo "whatever"; ?>
--FILE--
<?php echo "ran"; ?>
--EXPECT--
ran
""",
    "clean_removes.phpt": """--TEST--
CLEAN removes what FILE made
--FILE--
<?php
file_put_contents(__DIR__ . "/clean_marker.txt", "x");
echo file_exists(__DIR__ . "/clean_marker.txt") ? "made" : "missing";
?>
--CLEAN--
<?php unlink(__DIR__ . "/clean_marker.txt"); ?>
--EXPECT--
made
""",
    "clean_output.phpt": """--TEST--
CLEAN that prints makes a passing test borked
--FILE--
<?php echo "ok"; ?>
--CLEAN--
<?php echo "noise"; ?>
--EXPECT--
ok
""",
    "ini_applied.phpt": """--TEST--
INI applies through PHP_VALUE
--INI--
precision=3
highlight.string = #123456
--FILE--
<?php
echo 1/3, " ", ini_get("highlight.string"), "\\n";
?>
--EXPECT--
0.333 #123456
""",
    "ini_z_after.phpt": """--TEST--
a test without INI sees the defaults again
--FILE--
<?php
echo 1/3, " ", ini_get("highlight.string"), "\\n";
?>
--EXPECT--
0.33333333333333 #DD0000
""",
    "ini_refused.phpt": """--TEST--
INI fpm cannot apply per request
--INI--
zend.assertions=-1
--FILE--
<?php echo "ran"; ?>
--EXPECT--
ran
""",
    "ini_lasting.phpt": """--TEST--
INI that would stay in the worker
--INI--
disable_functions=strlen
--FILE--
<?php echo "ran"; ?>
--EXPECT--
ran
""",
    "ini_unknown.phpt": """--TEST--
INI of a directive nobody registered is ignored, as by the CLI
--INI--
no_such_extension.setting=1
--FILE--
<?php var_dump(ini_get("no_such_extension.setting")); ?>
--EXPECT--
bool(false)
""",
    "unsupported_stdin.phpt": """--TEST--
needs STDIN
--STDIN--
input
--FILE--
<?php echo "ran"; ?>
--EXPECT--
ran
""",
    "borked.phpt": """--TEST--
two FILE sections
--FILE--
<?php echo 1; ?>
--FILE--
<?php echo 2; ?>
--EXPECT--
1
""",
    "include_neighbour.phpt": """--TEST--
includes a file that sits next to it
--FILE--
<?php
include __DIR__ . "/helper.inc";
echo helper(), "\\n";
?>
--EXPECT--
from helper
""",
    "hang.phpt": """--TEST--
never ends
--FILE--
<?php
while (true) {}
?>
--EXPECT--
never
""",
    "crash.phpt": """--TEST--
the worker dies under the request
--FILE--
<?php
echo "before\\n";
flush();
shell_exec("kill -SEGV " . getmypid());
sleep(5);
echo "after\\n";
?>
--EXPECT--
before
after
""",
    "flaky_retry.phpt": """--TEST--
fails the first time, passes on run-tests.php's retry (it calls usleep)
--FILE--
<?php
usleep(1);
$f = __DIR__ . "/flaky_count.txt";
$n = file_exists($f) ? (int) file_get_contents($f) : 0;
file_put_contents($f, $n + 1);
echo $n % 2 ? "second" : "first", "\\n";
?>
--EXPECT--
second
""",
    "cli_wrapper.phpt": """--TEST--
TEST_PHP_EXECUTABLE runs the CLI without any php.ini
--FILE--
<?php
$php = getenv("TEST_PHP_EXECUTABLE");
echo shell_exec($php . " -r 'var_dump(php_ini_loaded_file(), extension_loaded(\\"Zend OPcache\\"));'");
?>
--EXPECT--
bool(false)
bool(false)
""",
    "precision_sensitive.phpt": """--TEST--
prints a float at the default precision
--FILE--
<?php echo 1/3, "\\n"; ?>
--EXPECT--
0.33333333333333
""",
}

HELPER = "<?php function helper() { return 'from helper'; }\n"


def run_main(argv):
    out = io.StringIO()
    err = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = runner.main(argv)
    return code, out.getvalue(), err.getvalue()


class RunnerOnSmallCorpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="lf-conformance-selftest-"))
        cls.source = cls.tmp / "src"
        suite = cls.source / "suite"
        suite.mkdir(parents=True)
        for name, text in CORPUS.items():
            (suite / name).write_text(text)
        (suite / "helper.inc").write_text(HELPER)
        cls.work = cls.tmp / "work"
        cls.json_path = cls.tmp / "results.json"
        cls.mark = procs.mark()
        started = time.monotonic()
        # One worker that serves every request: tests run one after the
        # other on the same engine, so a per-request ini entry that was not
        # put back would show in ini_z_after.
        cls.code, cls.out, cls.err = run_main([
            "--source", str(cls.source), "--dirs", "suite", "--modes", "none",
            "--jobs", "1", "--requests-per-worker", "0", "--timeout", str(HANG_TIMEOUT),
            "--work", str(cls.work), "--json", str(cls.json_path), "--progress", "1"])
        cls.seconds = time.monotonic() - started
        cls.results = json.loads(cls.json_path.read_text())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def result(self, name):
        return self.results["tests"][f"suite/{name}"]

    def status(self, name):
        return self.result(name)["modes"]["none"]["status"]

    def test_run_finished_without_regressions(self):
        self.assertEqual(self.code, 0, self.out + self.err)

    def test_no_process_left(self):
        self.assertEqual(procs.leftovers(self.mark), [])

    def test_plain_pass_and_fail(self):
        self.assertEqual(self.status("pass_expect.phpt"), "pass")
        self.assertEqual(self.status("pass_expectf.phpt"), "pass")
        self.assertEqual(self.status("fail_expect.phpt"), "fail")
        diff = self.result("fail_expect.phpt")["modes"]["none"]["diff"]
        self.assertIn("-hello", diff)
        self.assertIn("+goodbye", diff)

    def test_skipif(self):
        r = self.result("skipif_skip.phpt")["modes"]["none"]
        self.assertEqual((r["status"], r["reason"]), ("skip", "not on this machine"))
        self.assertEqual(self.status("skipif_xfail.phpt"), "xfail")
        r = self.result("skipif_bork.phpt")["modes"]["none"]
        self.assertEqual(r["status"], "fail")
        self.assertIn("SKIPIF", r["reason"])

    def test_clean(self):
        self.assertEqual(self.status("clean_removes.phpt"), "pass")
        self.assertFalse((self.work / "tree-none" / "suite" / "clean_marker.txt").exists())
        r = self.result("clean_output.phpt")["modes"]["none"]
        self.assertEqual(r["status"], "fail")
        self.assertIn("CLEAN", r["reason"])

    def test_ini(self):
        self.assertEqual(self.status("ini_applied.phpt"), "pass")
        self.assertEqual(self.status("ini_z_after.phpt"), "pass")
        self.assertEqual(self.status("ini_unknown.phpt"), "pass")
        self.assertIn("zend.assertions=-1", self.result("ini_refused.phpt")["ini_skip"])
        self.assertIn("disable_functions=strlen", self.result("ini_lasting.phpt")["ini_skip"])
        self.assertNotIn("modes", self.result("ini_lasting.phpt"))

    def test_unsupported_and_borked(self):
        self.assertEqual(self.result("unsupported_stdin.phpt")["unsupported_sections"], ["STDIN"])
        self.assertNotIn("modes", self.result("unsupported_stdin.phpt"))
        self.assertIn("duplicated FILE", self.result("borked.phpt")["borked"])
        row = self.results["summary"]["suite"]["none"]
        self.assertEqual(row["unsupported"], 1)

    def test_neighbour_include(self):
        self.assertEqual(self.status("include_neighbour.phpt"), "pass")

    def test_hang_is_a_failure_not_a_hang(self):
        r = self.result("hang.phpt")["modes"]["none"]
        self.assertEqual(r["status"], "fail")
        self.assertIn("hung test", r["reason"])
        # Everything else still ran, and the run did not wait for ever.
        self.assertLess(self.seconds, 60)

    def test_crash_is_a_failure(self):
        r = self.result("crash.phpt")["modes"]["none"]
        self.assertEqual(r["status"], "fail")
        self.assertIn("crashed", r["reason"])
        self.assertTrue(any("signal 11" in n for n in self.results["fpm_notes"]),
                        self.results["fpm_notes"])

    def test_flaky_test_is_retried_once(self):
        r = self.result("flaky_retry.phpt")["modes"]["none"]
        self.assertEqual(r["status"], "pass")
        self.assertTrue(r.get("retried"))

    def test_cli_wrapper_has_no_ini(self):
        self.assertEqual(self.status("cli_wrapper.phpt"), "pass")

    def test_summary_counts_match_results(self):
        row = self.results["summary"]["suite"]["none"]
        statuses = [v["modes"]["none"]["status"] for v in self.results["tests"].values()
                    if "modes" in v]
        self.assertEqual(row["passed"], statuses.count("pass"))
        self.assertEqual(row["xfail"], statuses.count("xfail"))
        self.assertIn("none mode: %d passed" % row["passed"], self.out)


@unittest.skipUnless(EXTENSION.is_file(), f"extension not built: {EXTENSION}")
class RegressionIsReported(unittest.TestCase):
    """An ini entry given only to the Lanternforge server makes a test that
    passes in `none` fail in the cached modes; the runner must call that a
    regression, show the diff, and exit 1, while a test failing everywhere
    is no regression."""

    def test_regression(self):
        tmp = Path(tempfile.mkdtemp(prefix="lf-conformance-selftest-"))
        try:
            suite = tmp / "src" / "suite"
            suite.mkdir(parents=True)
            for name in ("precision_sensitive.phpt", "fail_expect.phpt", "pass_expect.phpt"):
                (suite / name).write_text(CORPUS[name])
            json_path = tmp / "r.json"
            mark = procs.mark()
            code, out, err = run_main([
                "--source", str(tmp / "src"), "--dirs", "suite",
                "--modes", "none,cold,warm,disk", "--extension", str(EXTENSION),
                "--jobs", "2", "--lf-ini", "precision=5", "--json", str(json_path)])
            self.assertEqual(procs.leftovers(mark), [])
            self.assertEqual(code, 1, out + err)
            data = json.loads(json_path.read_text())
            regs = {(r["mode"], r["test"]) for r in data["regressions"]}
            self.assertEqual(regs, {(m, "suite/precision_sensitive.phpt")
                                    for m in ("cold", "warm", "disk")})
            self.assertIn("+0.33333", out)
            self.assertIn("-0.33333333333333", out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
