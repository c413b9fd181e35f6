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
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from tests.conformance import phpt, runner
from tests.harness import procs
from tests.harness.ini import ini_quote
from tests.harness.paths import EXTENSION

REPO = Path(__file__).resolve().parents[2]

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
echo ini_get("url_rewriter.tags"), " ", ini_get("highlight.comment"), "\\n";
?>
--EXPECT--
0.33333333333333 #DD0000
form= #FF8000
""",
    "ini_equals_sign.phpt": """--TEST--
INI values holding = and $ reach php-fpm and the CLI of TEST_PHP_EXTRA_ARGS as written
--INI--
url_rewriter.tags="a=href,area=href,frame=src,form="
highlight.comment="#a$b"
--FILE--
<?php
echo ini_get("url_rewriter.tags"), " ", ini_get("highlight.comment"), "\\n";
echo shell_exec(getenv("TEST_PHP_EXECUTABLE") . getenv("TEST_PHP_EXTRA_ARGS")
    . " -r 'echo ini_get(\\"url_rewriter.tags\\"), \\" \\", ini_get(\\"highlight.comment\\");'"), "\\n";
?>
--EXPECT--
a=href,area=href,frame=src,form= #a$b
a=href,area=href,frame=src,form= #a$b
""",
    "ini_basedir_pwd.phpt": """--TEST--
open_basedir of the test's own directory: the test runs under it
--INI--
open_basedir={PWD}
--FILE--
<?php
var_dump(ini_get("open_basedir") === __DIR__, file_exists(__FILE__),
         @file_get_contents(PHP_BINARY) === false);
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
""",
    "ini_basedir_dot.phpt": """--TEST--
open_basedir=. counts from where the tests run (the tree's root)
--INI--
open_basedir=.
--FILE--
<?php
var_dump(ini_get("open_basedir"), file_exists(__FILE__), @file_get_contents(PHP_BINARY) === false);
?>
--EXPECT--
string(1) "."
bool(true)
bool(true)
""",
    "ini_basedir_elsewhere.phpt": """--TEST--
open_basedir that leaves out the test's own script
--INI--
open_basedir=/does_not_exist
--FILE--
<?php echo "ran"; ?>
--EXPECT--
ran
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
    "bad_header.phpt": """--TEST--
sends a header line php-fpm passes on but no CGI reader can take
--FILE--
<?php header("HTTP 1.0"); echo "ran"; ?>
--EXPECT--
ran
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

    def test_ini_values_with_ini_syntax_in_them(self):
        self.assertEqual(self.status("ini_equals_sign.phpt"), "pass")

    def test_open_basedir(self):
        self.assertEqual(self.status("ini_basedir_pwd.phpt"), "pass")
        self.assertEqual(self.status("ini_basedir_dot.phpt"), "pass")
        skip = self.result("ini_basedir_elsewhere.phpt")["ini_skip"]
        self.assertIn("does not open the test's own script", skip)
        self.assertIn("open_basedir=/does_not_exist", skip)
        # The read-back scripts written next to tests are gone again.
        self.assertEqual(list((self.work / "tree-none").rglob("*.ini-probe.php")), [])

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

    def test_unreadable_headers_are_a_failure_not_a_crash(self):
        r = self.result("bad_header.phpt")["modes"]["none"]
        self.assertEqual(r["status"], "fail")
        self.assertIn("CGI headers do not parse", r["reason"])
        self.assertNotIn("crashed", r["reason"])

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


class OptimizerSummary(unittest.TestCase):
    """The summary adds up the optimizer's line of every compiled script and
    passes over every other log line."""

    def test_lines_are_added_up_by_reason(self):
        tmp = Path(tempfile.mkdtemp(prefix="lf-optimizer-summary-"))
        try:
            log = tmp / "lanternforge.log"
            log.write_text(
                'LANTERNFORGE optimised 3 of 3 op arrays, ops 40 to 35, temporaries 20 to 6, '
                'dead results 1, rewrites: jump threaded 2; return copied 1: "/a.php"\n'
                'LANTERNFORGE cached: "/a.php"\n'
                'LANTERNFORGE optimised 1 of 3 op arrays, ops 30 to 30, temporaries 9 to 9, '
                'dead results 0, rewrites: jump threaded 1, left alone: goto 1; '
                'finally with break or continue 1: "/b.php"\n'
                'LANTERNFORGE optimised 0 of 1 op arrays, ops 5 to 5, temporaries 2 to 2, '
                'dead results 0, left alone: goto 1: "/c.php"\n')
            self.assertEqual(
                runner.optimizer_summary(log),
                "optimizer: 4 of 7 op arrays optimised; left alone by reason: "
                "finally with break or continue 1, goto 2; ops 75 -> 70, "
                "temporaries 31 -> 17, dead results 1; rewrites by rule: jump threaded 3, "
                "return copied 1")
            self.assertIn("left alone by reason: none; ops 0 -> 0",
                          runner.optimizer_summary(tmp / "missing.log"))
            self.assertIn("rewrites by rule: none", runner.optimizer_summary(tmp / "missing.log"))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class IniQuoting(unittest.TestCase):
    """Values go to the engine in two forms: exact strings (defaults read
    back with ini_get(), paths) quoted by ini_quote(), and a test's INI text
    given to the CLI through TEST_PHP_EXTRA_ARGS by phpt.shell_define().
    Both are checked against the real engine."""

    EXACT = ["a=href,area=href,frame=src,form=", "form=", 'x"y', "back\\", '\\"', "${HOME}",
             "a$", "$b", ";semi", "it's", " spaced ", "", "Off", "null", "E_ALL & ~E_NOTICE",
             "1 | 2", "{curly}", "[x]", "tick`s"]
    # INI text as tests write it; what the CLI must read is what it reads
    # from cli_define_line()'s line.
    TEST_TEXT = ['"a=href,area=href,frame=src,form="', '"#a$b"', '"q\\"uote"', "it's",
                 "'single'", '"back\\\\slash"', '"tick`s"', "E_ALL & ~E_NOTICE", "Off",
                 "/path/with space", "${x}y"]

    def php(self, args, code):
        return subprocess.run([runner.PHP_CLI, "-n", *args, "-r", code], capture_output=True,
                              check=True).stdout.decode("utf-8", "surrogateescape")

    def test_ini_quote_gives_the_exact_value(self):
        lines = "".join(f"k{i}={ini_quote(v)}\n" for i, v in enumerate(self.EXACT))
        parsed = self._parse(lines)
        self.assertEqual(parsed, {f"k{i}": v for i, v in enumerate(self.EXACT)})
        for v in self.EXACT:
            with self.subTest(value=v):
                got = self.php(["-d", f"highlight.comment={ini_quote(v)}"],
                               'echo ini_get("highlight.comment");')
                self.assertEqual(got, v)

    def _parse(self, text):
        out = subprocess.run([runner.PHP_CLI, "-n", "-r",
                              "echo json_encode(parse_ini_string(file_get_contents('php://stdin'), "
                              "false, INI_SCANNER_NORMAL));"],
                             input=text.encode(), capture_output=True, check=True).stdout
        return json.loads(out)

    def test_shell_define_gives_the_cli_the_line_run_tests_php_does(self):
        for text in self.TEST_TEXT:
            with self.subTest(text=text):
                want = self._parse(phpt.cli_define_line("highlight.comment", text) + "\n")
                cmd = (f"{runner.PHP_CLI} -n {phpt.shell_define('highlight.comment', text)} "
                       f"-r 'echo ini_get(\"highlight.comment\");'")
                got = subprocess.run(["/bin/sh", "-c", cmd], capture_output=True,
                                     check=True).stdout.decode()
                self.assertEqual(got, want["highlight.comment"])

    def test_ini_bool(self):
        for text, want in [("0", False), ("off", False), ("Off", False), ('"0"', False),
                           ("", False), ("no", False), ("false", False), ("none", False),
                           ("1", True), ("On", True), ('"on"', True), ("yes", True), ("2", True),
                           ('"1"', True), ("'0'", False)]:
            with self.subTest(text=text):
                self.assertIs(phpt.ini_bool(text), want)


@unittest.skipUnless(EXTENSION.is_file(), f"extension not built: {EXTENSION}")
class CacheOffByRequest(unittest.TestCase):
    """A test whose INI turns the engine's bundled cache off runs its cached
    modes with lanternforge.enable=0, and the next request on the same
    worker has the cache on again; the report says how many ran so."""

    CORPUS = {
        "cache_off.phpt": """--TEST--
asks for an engine without a shared cache
--INI--
opcache.enable=0
--FILE--
<?php echo ini_get("lanternforge.enable") ? "cache on" : "cache off", "\\n"; ?>
--EXPECT--
cache off
""",
        "cache_off_cli.phpt": """--TEST--
asks for a command line without a shared cache
--INI--
opcache.enable_cli=Off
--FILE--
<?php echo ini_get("lanternforge.enable") ? "cache on" : "cache off", "\\n"; ?>
--EXPECT--
cache off
""",
        "cache_on.phpt": """--TEST--
keeps the cache the server has
--INI--
opcache.enable=1
--FILE--
<?php echo ini_get("lanternforge.enable") === "0" ? "cache off" : "cache on", "\\n"; ?>
--EXPECT--
cache on
""",
    }

    def test_cache_off_by_request(self):
        tmp = Path(tempfile.mkdtemp(prefix="lf-conformance-selftest-"))
        try:
            suite = tmp / "src" / "suite"
            suite.mkdir(parents=True)
            for name, text in self.CORPUS.items():
                (suite / name).write_text(text)
            json_path = tmp / "r.json"
            mark = procs.mark()
            # One worker for every request, so cache_on may follow a test
            # that turned the cache off on the same engine.
            code, out, err = run_main([
                "--source", str(tmp / "src"), "--dirs", "suite",
                "--modes", "none,cold,warm,disk", "--extension", str(EXTENSION),
                "--jobs", "1", "--requests-per-worker", "0", "--json", str(json_path)])
            self.assertEqual(procs.leftovers(mark), [])
            self.assertEqual(code, 0, out + err)
            data = json.loads(json_path.read_text())
            self.assertEqual(data["regressions"], [])
            self.assertEqual(data["tests"]["suite/cache_off.phpt"]["cache_off"], "opcache.enable=0")
            self.assertEqual(data["tests"]["suite/cache_off_cli.phpt"]["cache_off"],
                             "opcache.enable_cli=Off")
            self.assertNotIn("cache_off", data["tests"]["suite/cache_on.phpt"])
            for m in ("none", "cold", "warm", "disk"):
                self.assertEqual(data["summary"]["suite"][m]["passed"], 3, (m, out))
            self.assertIn("Run with lanternforge.enable=0 in cold, warm, disk, as their INI "
                          "turns the engine's bundled cache off: 2", out)
            # Only cache_on's script went through the cache.
            self.assertIn("warm: 1 of 3 tests served by a hit", out)
            self.assertEqual(data["cached_despite_off"], [])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


FAKE_APT_GET = r"""#!/bin/sh
# apt-get of a machine whose deb entries come from two sites; it knows no
# deb-src entry and serves no source.
echo "apt-get $*" >> "$FAKE/calls"
case "$1" in
  indextargets)
    for t in "http://deb.example/debian bookworm" "http://deb.example/debian bookworm-updates" \
             "http://sec.example/debian-security bookworm-security"; do
      set -- $t
      echo "Packages $1 $2 main /etc/apt/sources.list.d/debian.sources:1 /nonexistent/$2_Packages"
    done ;;
  update) : ;;
  source) exit 100 ;;
esac
"""

FAKE_APT_CACHE = r"""#!/bin/sh
echo "apt-cache $*" >> "$FAKE/calls"
[ "$1" = showsrc ] && printf 'Package: php8.2
Version: %s

Package: php8.2
Version: 8.2.0-1
' "$WANT"
"""

FAKE_APT_CONFIG = r"""#!/bin/sh
echo "SOURCEPARTS='$FAKE/sources.list.d/'"
"""


def installed_engine_version():
    out = subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", "php8.2-cli"],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else ""


@unittest.skipUnless(installed_engine_version(), "no php8.2-cli package installed")
class EngineSourceFetch(unittest.TestCase):
    """tools/fetch-engine-source takes the installed engine's version and
    falls back, saying so, when the archive does not serve it; apt is
    replaced by scripts that log their calls, so nothing on the machine
    changes."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="lf-fetch-source-test-"))
        self.cache = self.tmp / "cache"
        self.want = installed_engine_version()
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        for name, text in (("apt-get", FAKE_APT_GET), ("apt-cache", FAKE_APT_CACHE),
                           ("apt-config", FAKE_APT_CONFIG)):
            (bin_dir / name).write_text(text)
            (bin_dir / name).chmod(0o755)
        (self.tmp / "sources.list.d").mkdir()
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE=str(self.tmp),
                        WANT=self.want, LF_ENGINE_SRC_CACHE=str(self.cache))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def extraction(self, name, version):
        root = self.cache / name
        (root / "Zend" / "tests").mkdir(parents=True)
        (root / "run-tests.php").write_text("<?php\n")
        (root / ".lanternforge-complete").write_text(version + "\n")
        return root

    def fetch(self):
        return subprocess.run([str(REPO / "tools" / "fetch-engine-source")], env=self.env,
                              capture_output=True, text=True)

    def calls(self):
        path = self.tmp / "calls"
        return path.read_text() if path.exists() else ""

    def test_the_installed_version_is_taken_over_a_newer_one(self):
        exact = self.extraction("php-exact", self.want)
        self.extraction("php-newer", self.want + "+later1")
        r = self.fetch()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), str(exact))
        self.assertEqual(self.calls(), "")

    @unittest.skipUnless(os.geteuid() == 0, "writes a sources file only as root")
    def test_a_version_the_archive_does_not_serve_falls_back_to_the_cache(self):
        older = self.extraction("php-older", "8.2.0-1")
        r = self.fetch()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), str(older))
        self.assertIn("FALLING BACK to the cached source of 8.2.0-1", r.stderr)
        self.assertIn(f"apt-get source --download-only php8.2={self.want}", self.calls())
        # deb-src for every suite the machine installs from, at the same site.
        sources = (self.tmp / "sources.list.d" / "lanternforge-debian-src.sources").read_text()
        stanzas = [dict(line.split(": ", 1) for line in block.splitlines())
                   for block in sources.strip().split("\n\n")]
        self.assertEqual({(st["URIs"], st["Suites"]) for st in stanzas},
                         {("http://deb.example/debian", "bookworm bookworm-updates"),
                          ("http://sec.example/debian-security", "bookworm-security")})
        self.assertTrue(all(st["Types"] == "deb-src" and st["Components"] == "main"
                            for st in stanzas))


if __name__ == "__main__":
    unittest.main()
