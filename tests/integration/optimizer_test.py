"""The optimizer on the real engine.

Every fixture of tests/fixtures/optimizer is one shape of code the optimizer
has to get right (dead code, an endless top-level loop, try/finally with
return, a generator, a match, a switch on strings, break/continue, shared
temporaries, a class bound although declared after a return, op arrays it
leaves alone). For each:

- the op arrays the engine makes of it, dumped by the engine's own
  zend_dump_op_array without the optimizer, with the designed passes alone,
  and with the engine's passes of the default optimization level after them
  (as a compile for the cache runs them), equal the fixture's .ops file
  (LF_UPDATE_OPS=1 writes them anew, for review in the diff);
- it runs through php-cgi with the cache (a compile, then a hit in the same
  process, then a load from its cache file in a new process), at the default
  optimization level and at level 0, with the output php-cgi gives without
  Lanternforge, and the log says which op arrays were optimised and which
  were left alone, and why.
"""

import os
import re
import shutil
import time
import unittest
from pathlib import Path

from tests.harness import paths
from tests.harness.case import EngineTestCase
from tests.harness.cgi_loop import run_cgi_loop
from tests.harness.cli import run_php

FIXTURES = paths.FIXTURES / "optimizer"
HOOKS = paths.VARIANTS / "lanternforge_test_hooks.so"
OTHER_OPTIMIZER = paths.VARIANTS / "lanternforge_other_optimizer.so"
BACKDATE_SECONDS = 60
BASE_INI = {"display_errors": "1", "html_errors": "0", "log_errors": "0",
            "error_reporting": "32767"}

# What the log's line for each fixture says was left alone (none: all
# optimised).
LEFT_ALONE = {"left_alone.php": "goto 1; finally with break or continue 1"}

_OPTIMISED = re.compile(r'^LANTERNFORGE optimised (\d+) of (\d+) op arrays, ops (\d+) to (\d+), '
                        r'temporaries (\d+) to (\d+), dead results (\d+)'
                        r'(?:, rewrites: (.*?))?(?:, left alone: (.*))?: "(.*)"$', re.M)
_ELAPSED = re.compile(r"^Elapsed time: .*\n", re.M)


class OptimizerFixtures(EngineTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.dir = self.make_tmpdir().resolve()
        self.scripts = sorted(p.name for p in FIXTURES.glob("*.php"))
        past = time.time() - BACKDATE_SECONDS
        for name in self.scripts:
            shutil.copy(FIXTURES / name, self.dir / name)
            os.utime(self.dir / name, (past, past))

    def dump(self, name: str, optimize: bool, engine: bool = False,
             ini: dict | None = None) -> str:
        done = run_php(["-r", f"lanternforge_test_dump_ops({str(self.dir / name)!r}, "
                              f"{'true' if optimize else 'false'}, "
                              f"{'true' if engine else 'false'});"],
                       # The designed passes alone at level 0 (the engine's passes
                       # renumber temporaries themselves); with `engine`, the default level.
                       ini={"lanternforge.debug": "0",
                            **({} if engine else {"lanternforge.optimization_level": "0"}),
                            **(ini or {})},
                       extension=HOOKS)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "")
        return done.stderr.replace(str(self.dir), "%DIR%")

    def test_dumps_before_and_after(self):
        for name in self.scripts:
            with self.subTest(fixture=name):
                text = (f"--- compiled\n{self.dump(name, False)}\n"
                        f"--- optimised\n{self.dump(name, True)}\n"
                        f"--- with the engine's passes\n{self.dump(name, True, True)}")
                expected = FIXTURES / (Path(name).stem + ".ops")
                if os.environ.get("LF_UPDATE_OPS") == "1":
                    expected.write_text(text)
                self.assertEqual(text, expected.read_text())

    def test_a_disabled_function_is_not_known(self):
        # A function disable_functions names is not in the engine's function
        # table, so function_exists and is_callable of it stay calls (they
        # give false); with it enabled, the same test is folded to true.
        calls = re.compile(r'^\d+ SEND_VAL string\("strrev"\) 1$', re.M)
        self.assertEqual(calls.findall(self.dump("known_calls.php", True)), [])
        disabled = self.dump("known_calls.php", True, ini={"disable_functions": "strrev"})
        self.assertEqual(len(calls.findall(disabled)), 1, disabled)

    def run_cgi(self, name: str, cache: Path | None, log: Path | None = None,
                ini: dict | None = None, load_as: str = "zend_extension",
                extension: Path = paths.EXTENSION) -> str:
        lf_ini = dict(BASE_INI)
        if cache is None:
            extension = None
        else:
            lf_ini.update({"lanternforge.cache_dir": str(cache),
                           "lanternforge.log_file": str(log), **(ini or {})})
        done = run_cgi_loop(self.dir / name, 0, 2, ini=lf_ini, extension=extension,
                            load_as=load_as, headers=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout + _ELAPSED.sub("", done.stderr)

    def test_fixtures_run_as_without_the_cache(self):
        for level in (None, "0"):
            self.check_runs(level)

    def check_runs(self, level: str | None):
        cache = self.make_tmpdir()
        ini = {} if level is None else {"lanternforge.optimization_level": level}
        for name in self.scripts:
            with self.subTest(fixture=name, level=level):
                log = self.make_tmpdir() / (name + ".log")
                expected = self.run_cgi(name, None)
                self.assertEqual(self.run_cgi(name, cache, log, ini), expected)
                first = log.read_text()
                # A new process: its segment is empty, the script comes from
                # its cache file.
                self.assertEqual(self.run_cgi(name, cache, log, ini), expected)
                again = log.read_text()[len(first):]
                script = str(self.dir / name)
                self.assertEqual(first.count(f'LANTERNFORGE cached: "{script}"'), 1, first)
                self.assertEqual(first.count(f'LANTERNFORGE hit: "{script}"'), 1, first)
                self.assertEqual(again.count(f'LANTERNFORGE hit: "{script}"'), 2, again)
                self.assertNotIn("optimised", again)
                lines = _OPTIMISED.findall(first)
                self.assertEqual(len(lines), 1, first)
                optimised, op_arrays, ops_before, ops_after, temps_before, temps_after, \
                    _, rewrites, left, path = lines[0]
                self.assertEqual(path, script)
                self.assertEqual(left, LEFT_ALONE.get(name, ""))
                self.assertLessEqual(int(ops_after), int(ops_before))
                self.assertLessEqual(int(temps_after), int(temps_before))
                self.assertEqual(int(optimised) + sum(
                    int(part.rpartition(" ")[2]) for part in left.split("; ") if part),
                    int(op_arrays))

    def test_loaded_as_a_module_the_optimizer_runs_too(self):
        # Then the extension record enters the engine's list without the
        # engine's registration, which alone would not announce the handler.
        log = self.dir / "module.log"
        name = "dead_code.php"
        self.assertEqual(self.run_cgi(name, self.make_tmpdir(), log, load_as="extension"),
                         self.run_cgi(name, None))
        lines = _OPTIMISED.findall(log.read_text())
        self.assertEqual(len(lines), 1, log.read_text())
        self.assertEqual(lines[0][:2], ("3", "3"))
        self.assertLess(int(lines[0][3]), int(lines[0][2]))

    def test_a_file_of_another_optimizer_is_compiled_again(self):
        cache = self.make_tmpdir()
        name = "loops.php"
        script = str(self.dir / name)
        expected = self.run_cgi(name, None)
        for extension, event in ((paths.EXTENSION, "cached"), (paths.EXTENSION, "hit"),
                                 (OTHER_OPTIMIZER, "cached"), (OTHER_OPTIMIZER, "hit"),
                                 (paths.EXTENSION, "cached")):
            with self.subTest(extension=extension.name, first=event):
                log = self.make_tmpdir() / "lf.log"
                self.assertEqual(self.run_cgi(name, cache, log, extension=extension), expected)
                events = re.findall(r'^LANTERNFORGE (cached|hit): "(.*)"$', log.read_text(),
                                    re.M)
                # Each run is a new process: its first request finds the
                # script in the cache file or compiles it, its second hits.
                self.assertEqual(events, [(event, script), ("hit", script)])

    def test_optimizer_off_compiles_as_the_engine_does(self):
        # Switched off, nothing is optimised; a cache file written so is
        # served as it is by a server with the optimizer on, with the same
        # output, without compiling again.
        cache = self.make_tmpdir()
        name = "temporaries.php"
        log = self.dir / "off.log"
        expected = self.run_cgi(name, None)
        self.assertEqual(self.run_cgi(name, cache, log, {"lanternforge.optimizer": "0"}),
                         expected)
        off = log.read_text()
        self.assertNotIn("optimised", off)
        self.assertIn("LANTERNFORGE cached:", off)
        self.assertEqual(self.run_cgi(name, cache, log), expected)
        on = log.read_text()[len(off):]
        self.assertNotIn("cached:", on)
        self.assertNotIn("optimised", on)


if __name__ == "__main__":
    unittest.main()
