"""Scripts served from the cache behave exactly like freshly compiled ones.

Every fixture of tests/fixtures/hit runs through php-fpm without Lanternforge
first: that run's status, body and FastCGI stderr are the expected result.
Then it runs three times through php-fpm with Lanternforge, on one worker: the
first request compiles and stores the script (the log says `cached`), the
second and third rebuild it from the shared segment (`hit`). All three must
give the expected result, and the log must say exactly that, line by line and
file by file (an included file gets its own lines).

Class fixtures also run on several workers. The edge cases (caching switched off, a filter,
a file changed between requests, a segment too small for a script, a
modification time in the future) are in the second class.

Each test copies the fixtures into its own temporary directory (whose real
path is used throughout, so a script's opened path and the name it is
requested by are one string), backdates their modification times, and runs
both servers on that copy: paths in messages are the same in both runs.
"""

import itertools
import os
import re
import shutil
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

from tests.harness import paths
from tests.harness.case import EngineTestCase
from tests.harness.fastcgi import FastCgiError
from tests.harness.file_opens import OpenWatch
from tests.harness.fpm import FpmServer

FIXTURES = paths.FIXTURES / "hit"
REQUESTS = 3
HOOKS = paths.VARIANTS / "lanternforge_test_hooks.so"

# Copied fixtures get a modification time this far in the past, so none is
# "just modified" when it is first requested.
BACKDATE_SECONDS = 60

# Engine settings for both servers: messages go into the body as plain text.
BASE_INI = {
    "display_errors": "1",
    "html_errors": "0",
    "log_errors": "0",
    "error_reporting": "32767",  # E_ALL
}

_EVENT = re.compile(r'LANTERNFORGE (cached|hit|re-cached|can\'t cache|already cached): "(.*)"\n\Z',
                    re.S)
_FUTURE = re.compile(r'LANTERNFORGE: Warning: "(.*)" is cached but it\'s mtime is in the future\.\n\Z',
                     re.S)
_FORGED = re.compile(r'LANTERNFORGE: "(.*)" is not signed with this server\'s key: deleted\n\Z', re.S)
FUTURE = "mtime in the future"
FORGED = "forged cache file"
UNKNOWN = "unrecognised line"
# The kinds of line that say a script was or was not taken from the cache.
CACHE_KINDS = ("cached", "hit", "re-cached")
# An engine message that no fixture means to produce (the redeclare fixture
# ends with its fatal error, which its own test checks).
_ENGINE_TROUBLE = re.compile(r"^(PHP )?(Fatal error|Parse error|Deprecated):", re.M)
_CHILD_EXIT = re.compile(r"\] child \d+ exited .*")


def parse_log_line(line: str) -> tuple[str, str]:
    """(kind, path) of one log line; kind is cached, hit, re-cached,
    can't cache, already cached, FUTURE, FORGED (with the cache file's path), or UNKNOWN
    (with the whole line as path)."""
    m = _EVENT.match(line)
    if m:
        return m.group(1), m.group(2)
    m = _FUTURE.match(line)
    if m:
        return FUTURE, m.group(1)
    m = _FORGED.match(line)
    if m:
        return FORGED, m.group(1)
    return UNKNOWN, line


@dataclass(frozen=True)
class Fixture:
    script: str                       # relative to the fixture directory
    queries: tuple = ("",) * REQUESTS  # the query of request 1, 2, 3
    includes: tuple = ()              # (file, how often one request loads it)
    stored: bool = True               # False: the script itself is never stored
    maybe_stored: tuple = ()          # files loaded once a request that may or
                                      # may not be stored
    marker: str = ""                  # its last line, when not "end of <stem>"

    @property
    def loads(self) -> dict[str, int]:
        return {self.script: 1, **dict(self.includes)}

    @property
    def files(self) -> set[str]:
        return set(self.loads) | set(self.maybe_stored)

    @property
    def end_marker(self) -> str:
        return self.marker or f"end of {Path(self.script).stem}\n"


# One fixture per group of features; see the comment at the top of each.
CASES = (
    Fixture("functions.php"),
    Fixture("closures.php"),
    Fixture("generators.php"),
    Fixture("control.php"),
    # Requests 1 and 2 ask for the same number of calls: the second starts
    # from the initial static values again. Request 3 asks for more.
    Fixture("statics.php", queries=("calls=3", "calls=3", "calls=5")),
    Fixture("strings_arrays.php"),
    Fixture("attributes.php"),
    # part.php is included twice per request (include_once and require_once
    # after that load nothing), lib.php once.
    Fixture("includes.php", includes=(("inc/part.php", 2), ("inc/lib.php", 1))),
    # Relative names: one found along include_path, one only beside the
    # including file (included twice).
    Fixture("relative_includes.php", includes=(("inc/relative_outer.php", 1),
                                               ("inc/relative_inner.php", 2))),
    Fixture("classes.php"),
    Fixture("reads_files.php", includes=(("inc/read_lib.php", 1),)),
    # The autoloader loads autoload_loadedbase.php while late_child.php's
    # class is declared.
    Fixture("class_parents.php", includes=(("inc/animals.php", 1), ("inc/dog.php", 1),
                                           ("inc/late_child.php", 1),
                                           ("inc/autoload_loadedbase.php", 1))),
    Fixture("class_members.php"),
    Fixture("class_kept.php", includes=(("inc/kept_base.php", 1),)),
    # Two scripts whose classes have the same names: each request resolves
    # the names to its own classes, whatever the other one cached.
    Fixture("class_names.php", includes=(("inc/names_base.php", 1),)),
    Fixture("class_names_other.php"),
    Fixture("warns.php", includes=(("inc/warns.php", 1),)),
    # The target's second include, after open_basedir is narrowed, is
    # refused: one load a request.
    Fixture("basedir.php", includes=(("inc/basedir_target.php", 1),)),
)
CLASS_CASES = tuple(f for f in CASES if f.script.startswith("class"))
# Fixtures whose classes or functions every worker runs from the segment.
SHARED_CASES = CLASS_CASES + tuple(
    f for f in CASES if f.script in ("functions.php", "closures.php", "statics.php",
                                     "generators.php"))
REDECLARE_CLASS = Fixture("class_redeclare.php", includes=(("inc/shared_class_first.php", 1),),
                          # Stored by its first load; a later hit finds the
                          # name taken and leaves the file to the compiler.
                          maybe_stored=("inc/shared_class_second.php",))
REDECLARE = Fixture("redeclare.php", includes=(("inc/redeclare_first.php", 1),),
                    # Whether the file whose declaration fails is stored
                    # depends on where the cache reports the error.
                    maybe_stored=("inc/redeclare_second.php",))


@dataclass
class Served:
    """What one request gave: (status, body, stderr), or ("no response",
    error), and the log lines written while it ran, parsed."""
    outcome: tuple
    events: list


class Site:
    """A copy of the fixtures in a test's temporary directory, with the log
    file and cache directory that Lanternforge gets there."""

    def __init__(self, root: Path):
        self.root = Path(os.path.realpath(root))
        self.www = self.root / "www"
        shutil.copytree(FIXTURES, self.www)
        self.log = self.root / "lanternforge.log"
        self.cache_dir = self.root / "cache"
        self.cache_dir.mkdir()
        self._log_offset = 0
        past = time.time() - BACKDATE_SECONDS
        for path in self.www.rglob("*"):
            os.utime(path, (past, past))

    def path(self, rel: str) -> str:
        return str(self.www / rel)

    def write(self, rel: str, text: str, mtime: float) -> None:
        target = self.www / rel
        target.write_text(text)
        os.utime(target, (mtime, mtime))

    def oracle(self) -> FpmServer:
        return FpmServer(extension=None, ini=BASE_INI, workers=1)

    def lanternforge(self, ini: dict | None = None, workers: int = 1,
                     extension: Path = paths.EXTENSION,
                     pool_config: dict | None = None) -> FpmServer:
        settings = {
            **BASE_INI,
            "lanternforge.debug": "1",
            "lanternforge.log_file": str(self.log),
            "lanternforge.cache_dir": str(self.cache_dir),
            **(ini or {}),
        }
        return FpmServer(extension=extension, ini=settings, workers=workers,
                         pool_config=pool_config)

    def reset(self) -> None:
        """Starts the log and the disk cache afresh, for another server on
        the same site that must compile everything again."""
        self.log.unlink(missing_ok=True)
        self._log_offset = 0
        shutil.rmtree(self.cache_dir)
        self.cache_dir.mkdir()

    def new_log_lines(self) -> list[str]:
        try:
            data = self.log.read_bytes()
        except FileNotFoundError:
            data = b""
        chunk, self._log_offset = data[self._log_offset:], len(data)
        # The optimizer's summary of a compile says nothing about the cache.
        return [line for line in chunk.decode("utf-8", "replace").splitlines(keepends=True)
                if not line.startswith("LANTERNFORGE optimised ")]

    def serve(self, server: FpmServer, rel: str, query: str = "") -> Served:
        self.new_log_lines()  # whatever came before is not this request's
        try:
            r = server.request(self.path(rel), query=query)
            outcome = (r.status, r.text, r.stderr.decode("utf-8", "replace"))
        except (OSError, FastCgiError) as e:
            outcome = ("no response", repr(e))
        return Served(outcome, [parse_log_line(line) for line in self.new_log_lines()])


class HitCase(EngineTestCase):
    """Helpers: run fixtures through the oracle and through Lanternforge."""

    maxDiff = None  # a body that differs is shown whole

    def make_site(self) -> Site:
        return Site(self.make_tmpdir())

    def expected(self, site: Site, requests) -> dict[tuple[str, str], tuple]:
        """The oracle's outcome for each (script, query). Each is requested
        twice on the same worker: a fixture whose output changes between
        requests could not be compared."""
        results = {}
        with site.oracle() as server:
            for rel, query in dict.fromkeys(requests):
                first = site.serve(server, rel, query).outcome
                again = site.serve(server, rel, query).outcome
                self.assertEqual(first, again, f"{rel}?{query} is not deterministic")
                results[rel, query] = first
            self.assert_no_child_exits(self.stop(server))
        return results

    def assert_sane(self, fixture: Fixture, outcome: tuple) -> None:
        """The oracle's result is a complete run: a fixture that breaks on
        the bare engine proves nothing."""
        status, body, stderr = outcome
        self.assertEqual(status, 200, body)
        self.assertEqual(stderr, "")
        self.assertEqual(_ENGINE_TROUBLE.findall(body), [], body)
        self.assertTrue(body.endswith(fixture.end_marker), body[-300:])

    def rounds(self, site: Site, fixtures, ini: dict | None = None,
               workers: int = 1) -> tuple[dict[str, list[Served]], str]:
        """Requests every fixture once per round through Lanternforge (with
        the given settings and number of workers), round after round, so the
        cache holds all of them while each is served again. Returns what
        each request gave, by script, and the server's output."""
        served = {f.script: [] for f in fixtures}
        with site.lanternforge(ini, workers) as server:
            for i in range(REQUESTS):
                for f in fixtures:
                    served[f.script].append(site.serve(server, f.script, f.queries[i]))
            output = self.stop(server)
        return served, output

    def wait_for_file(self, path: Path, failure: str) -> None:
        """Waits (at most 30 s) until a request under test has made `path`."""
        deadline = time.monotonic() + 30
        while not path.exists():
            self.assertLess(time.monotonic(), deadline, failure)
            time.sleep(0.01)

    @staticmethod
    def stop(server: FpmServer) -> str:
        """Stops the server and returns its output (which close() would
        remove with its directory)."""
        server.stop()
        return server.output()

    def assert_no_child_exits(self, output: str) -> None:
        """No worker exited while the server ran: one that crashed, even
        after sending its response, was reported by the master then."""
        self.assertEqual(_CHILD_EXIT.findall(output), [], output[-4000:])

    def kinds_for(self, site: Site, rel: str, served: list[Served], kinds=None) -> list[list[str]]:
        """Per request, the kinds of log line naming rel."""
        path = site.path(rel)
        return [[k for k, p in s.events if p == path and (kinds is None or k in kinds)]
                for s in served]

    def assert_events(self, site: Site, fixture: Fixture, served: list[Served]) -> None:
        """The fixture's requests logged, file by file and request by
        request, what a cache that stores each file once says; a script
        that is not stored logs no cached/hit line."""
        own = {site.path(rel) for rel in fixture.files}
        stray = [e for s in served for e in s.events if e[1] not in own]
        self.assertEqual(stray, [], "log lines not in the log's format or not about the "
                                    "fixture's files")
        for rel, loads in fixture.loads.items():
            stored = fixture.stored or rel != fixture.script
            got = self.kinds_for(site, rel, served, None if stored else CACHE_KINDS)
            self.assertEqual(got, stored_then_hits(loads, len(served)) if stored
                             else [[]] * len(served), f"log lines for {rel}, request by request")
        for rel in fixture.maybe_stored:
            # Never stored, or stored once by the first request; a later
            # request may find it (hit) or fail before it is served.
            got = self.kinds_for(site, rel, served)
            never = got == [[]] * len(served)
            once = got[0] == ["cached"] and all(kinds in ([], ["hit"]) for kinds in got[1:])
            self.assertTrue(never or once, f"log lines for {rel}, request by request: {got}")

    def assert_outcomes(self, fixture: Fixture, served: list[Served], expected: dict) -> None:
        for i, s in enumerate(served):
            self.assertEqual(s.outcome, expected[fixture.script, fixture.queries[i]],
                             f"request {i + 1} of {fixture.script}?{fixture.queries[i]}")


def stored_then_hits(loads: int, requests: int) -> list[list[str]]:
    """The log kinds per request for a file loaded `loads` times a request:
    stored by its first load, taken from the cache by every later one."""
    return [["cached"] + ["hit"] * (loads - 1)] + [["hit"] * loads] * (requests - 1)


class HitMatchesFreshCompile(HitCase):
    def test_every_fixture_gives_the_fresh_compile_result_on_hits(self):
        site = self.make_site()
        expected = self.expected(site, [(f.script, q) for f in CASES for q in f.queries])
        served, output = self.rounds(site, CASES)
        for f in CASES:
            with self.subTest(fixture=f.script):
                for query in f.queries:
                    self.assert_sane(f, expected[f.script, query])
                self.assert_outcomes(f, served[f.script], expected)
                self.assert_events(site, f, served[f.script])
        self.assert_no_child_exits(output)

    def test_class_and_function_fixtures_on_several_workers(self):
        # Whichever worker serves a request, everything after the first
        # request of a file comes from the shared segment.
        site = self.make_site()
        expected = self.expected(site, [(f.script, q) for f in SHARED_CASES for q in f.queries])
        for workers in (2, 3):
            with self.subTest(workers=workers):
                served, output = self.rounds(site, SHARED_CASES, workers=workers)
                for f in SHARED_CASES:
                    self.assert_outcomes(f, served[f.script], expected)
                    self.assert_events(site, f, served[f.script])
                self.assert_no_child_exits(output)
                site.reset()

    def test_redeclared_class_fails_with_the_engines_message(self):
        site = self.make_site()
        f = REDECLARE_CLASS
        expected = self.expected(site, [(f.script, "")])
        _, body, stderr = expected[f.script, ""]
        second = site.path(f.maybe_stored[0])
        # The second file runs up to its declaration, which fails at the
        # class's first line.
        self.assertIn("first: first\nsecond file runs\n", body)
        self.assertIn(f"\nFatal error: Cannot declare class SharedName, because the name is already "
                      f"in use in {second} on line {declaration_line(second, 'SharedName', 'class')}\n",
                      body)
        self.assertNotIn("not reached", body)
        self.assertEqual(stderr, "")
        served, output = self.rounds(site, [f])
        self.assert_outcomes(f, served[f.script], expected)
        self.assert_events(site, f, served[f.script])
        self.assert_no_child_exits(output)

    def test_redeclared_function_fails_with_the_engines_message(self):
        site = self.make_site()
        f = REDECLARE
        expected = self.expected(site, [(f.script, "")])
        _, body, stderr = expected[f.script, ""]
        # The oracle's message names the first declaration's file and line
        # and the second's: the lines that `function shared_name` is on.
        first, second = (site.path(rel) for rel in (f.includes[0][0], f.maybe_stored[0]))
        message = (f"\nFatal error: Cannot redeclare shared_name() (previously declared in "
                   f"{first}:{declaration_line(first, 'shared_name')}) in {second} on line "
                   f"{declaration_line(second, 'shared_name')}\n")
        self.assertIn(message, body)
        self.assertNotIn("not reached", body)
        self.assertEqual(stderr, "")
        served, output = self.rounds(site, [f])
        self.assert_outcomes(f, served[f.script], expected)
        self.assert_events(site, f, served[f.script])
        self.assert_no_child_exits(output)


def declaration_line(path: str, name: str, keyword: str = "function") -> int:
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if re.match(rf"{keyword} {name}\b", line):
            return number
    raise AssertionError(f"no declaration of {keyword} {name} in {path}")


def big_script(functions: int = 2200) -> str:
    """A script of several megabytes of function bodies, each function with
    its own string literals; it prints a sum over all of them."""
    parts = ["<?php\n// Generated by hit_test.py: too big for a 1 MB segment.\n"]
    for i in range(functions):
        body = "".join(f"    $v{j} = ($x + {i * 13 + j}) * {j + 3} % 10007;"
                       f" $s{j} = '{'k' * 60}{i}_{j}';\n" for j in range(12))
        total = " + ".join(f"$v{j} + strlen($s{j})" for j in range(12))
        parts.append(f"function big_{i}(int $x): int\n{{\n{body}    return {total};\n}}\n")
    parts.append(f"$sum = 0;\nfor ($i = 0; $i < {functions}; $i++) {{\n"
                 f"    $sum += ('big_' . $i)($i);\n}}\n"
                 f"echo 'functions: {functions}, sum: ', $sum, \"\\n\";\necho \"end of big\\n\";\n")
    return "".join(parts)


# Contents for a file rewritten between requests: FIRST, then text of the
# same size, or of another size.
FIRST = "<?php\nfunction version() { return 'first'; }\necho version(), ' on line ', __LINE__, \"\\n\";\n"
SAME_SIZE = FIRST.replace("'first'", "'fresh'")
OTHER_SIZE = ("<?php\n// Rewritten.\nfunction version(): string\n{\n    return 'second, longer';\n}\n"
              "echo version(), ' on line ', __LINE__, \"\\n\";\n")


# A parent file rewritten between rounds of requests, and the unchanged
# child and page that use it; the last version adds a method to the
# interface that the child does not implement.
KEPT_PARENTS = tuple(
    "<?php\ninterface Shape\n{\n    const KIND = '%s';\n%s}\n\n"
    "abstract class Base implements Shape\n{\n"
    "    public function who(): string\n    {\n        return '%s';\n    }\n}\n"
    % (kind, extra, who)
    for kind, extra, who in (("one", "", "first"), ("two", "", "second"),
                             ("three", "    public function perimeter(): int;\n", "third")))
KEPT_CHILD = ("<?php\nclass Child extends Base\n{\n"
              "    public function area(): int\n    {\n        return 4;\n    }\n}\n")
KEPT_PAGE = ("<?php\nrequire_once __DIR__ . '/kept_parent.php';\n"
             "require_once __DIR__ . '/kept_child.php';\n"
             "$c = new Child();\necho $c->who(), ' ', Child::KIND, ' ', $c->area(), \"\\n\";\n")


class CacheEdges(HitCase):
    def test_disabled_cache_logs_nothing(self):
        site = self.make_site()
        fixtures = [c for c in CASES if c.script in ("functions.php", "includes.php")]
        expected = self.expected(site, [(f.script, q) for f in fixtures for q in f.queries])
        served, output = self.rounds(site, fixtures, {"lanternforge.enable": "0"})
        for f in fixtures:
            with self.subTest(fixture=f.script):
                self.assert_outcomes(f, served[f.script], expected)
        self.assertEqual(site.log.read_text() if site.log.exists() else "", "")
        self.assert_no_child_exits(output)

    def test_filter_leaves_out_excluded_scripts_only(self):
        site = self.make_site()
        # A copy named to match the exclusion; the files it includes do not
        # match it, and neither does the other script.
        shutil.copy2(site.www / "includes.php", site.www / "includes_nocache.php")
        fixtures = [
            Fixture("includes_nocache.php", includes=(("inc/part.php", 2), ("inc/lib.php", 1)),
                    stored=False, marker="end of includes\n"),
            Fixture("functions.php"),
        ]
        expected = self.expected(site, [(f.script, "") for f in fixtures])
        served, output = self.rounds(site, fixtures, {"lanternforge.filter": "!*nocache*"})
        for f in fixtures:
            with self.subTest(fixture=f.script):
                self.assert_sane(f, expected[f.script, ""])
                self.assert_outcomes(f, served[f.script], expected)
                self.assert_events(site, f, served[f.script])
        self.assert_no_child_exits(output)

    def test_changed_file_is_cached_again(self):
        self.assertEqual(len(SAME_SIZE), len(FIRST))
        self.assertNotEqual(len(OTHER_SIZE), len(FIRST))
        # (case, new text, its modification time after the first's in ns,
        # whether it is written elsewhere and renamed over the script). A
        # same-size rewrite in the same second, or one that keeps the old
        # modification time (touch -r, a copy that keeps times), is told by
        # the nanoseconds and the status-change time; a rename by the inode.
        cases = (("another size", OTHER_SIZE, 30 * 10**9, False),
                 ("the same size", SAME_SIZE, 30 * 10**9, False),
                 ("the same size in the same second", SAME_SIZE, 1000, False),
                 ("the same size and time", SAME_SIZE, 0, False),
                 ("renamed over, the same size and time", SAME_SIZE, 0, True))
        # The script runs as the page the server was asked for, and as a file
        # the page includes once (whose open looks the cache up first).
        for (label, rewritten, later, renamed), entry in itertools.product(
                cases, ("page.php", "once.php")):
            with self.subTest(rewritten_with=label, requested=entry):
                site = self.make_site()
                target = site.www / "page.php"
                old = (int(time.time()) - BACKDATE_SECONDS) * 10**9 + 250_000_000
                site.write("once.php", "<?php\ninclude_once __DIR__ . '/page.php';\n",
                           old / 10**9)

                def write(text, mtime, rename=False):
                    written = target.with_name("page.new") if rename else target
                    written.write_text(text)
                    os.utime(written, ns=(mtime, mtime))
                    if rename:
                        os.rename(written, target)

                expected = {}
                with site.oracle() as server:
                    for text in (FIRST, rewritten):
                        write(text, old)
                        expected[text] = site.serve(server, entry).outcome
                    self.assert_no_child_exits(self.stop(server))
                self.assertNotEqual(expected[FIRST], expected[rewritten])
                write(FIRST, old)
                with site.lanternforge() as server:
                    served = [site.serve(server, entry) for _ in range(2)]
                    write(rewritten, old + later, renamed)
                    served += [site.serve(server, entry) for _ in range(2)]
                    output = self.stop(server)
                self.assertEqual([s.outcome for s in served],
                                 [expected[FIRST]] * 2 + [expected[rewritten]] * 2)
                path = site.path("page.php")
                self.assertEqual([[e for e in s.events if e[1] == path] for s in served],
                                 [[("cached", path)], [("hit", path)],
                                  [("re-cached", path)], [("hit", path)]])
                self.assert_no_child_exits(output)

    def test_a_script_renamed_over_while_the_engine_holds_it_open_is_not_kept(self):
        # The engine opens the primary script before anything runs; a prepend
        # file then holds the request while a new version is renamed over
        # the script. The compile reads the old file: it must not be kept as
        # the new version.
        site = self.make_site()
        reached, gate = site.root / "reached", site.root / "gate"
        site.write("gate.php", "<?php\nif (isset($_GET['hold'])) {\n  touch($_GET['reached']);\n"
                   "  while (!file_exists($_GET['gate'])) { usleep(2000); }\n}\n",
                   time.time() - BACKDATE_SECONDS)
        site.write("page.php", "<?php\necho 'two!', \"\\n\";\n", time.time() - BACKDATE_SECONDS)
        ini = {"auto_prepend_file": site.path("gate.php")}
        with site.lanternforge(ini, workers=2) as server:
            self.assertEqual(site.serve(server, "page.php").outcome[:2], (200, "two!\n"))
            query = f"hold=1&reached={reached}&gate={gate}"
            held = threading.Thread(
                target=lambda: setattr(held, "served", site.serve(server, "page.php", query)),
                daemon=True)
            held.start()
            self.wait_for_file(reached, "the request did not reach the gate")
            new = site.www / "page.new"
            new.write_text("<?php\necho 'three!!', \"\\n\";\n")
            os.rename(new, site.www / "page.php")
            gate.write_text("go")
            held.join(30)
            self.assertFalse(held.is_alive())
            after = [site.serve(server, "page.php").outcome[:2] for _ in range(2)]
            output = self.stop(server)
        # The held request ran the file the engine had open, as the engine
        # alone would; every later one runs the new file.
        self.assertEqual(held.served.outcome[:2], (200, "two!\n"))
        self.assertEqual(after, [(200, "three!!\n")] * 2)
        self.assert_no_child_exits(output)

    def test_a_compile_that_finds_its_version_stored_keeps_the_stored_entry(self):
        # Two workers compile the same new script at once; the second to
        # store finds the first one's entry (before storing, or at the
        # publication) and drops its own block: one store, no replacement.
        for window in ("before_store", "before_insert"):
            with self.subTest(paused=window):
                site = self.make_site()
                site.write("shared.php", "<?php\nclass Shared {}\necho 'shared', \"\\n\";\n",
                           time.time() - BACKDATE_SECONDS)
                reached, gate = site.root / "reached", site.root / "gate"
                (site.www / "paused.php").write_text(
                    "<?php\nlanternforge_test_pause_store($_GET['window'], $_GET['reached'], "
                    "$_GET['gate']);\ninclude __DIR__ . '/shared.php';\n")
                (site.www / "plain.php").write_text("<?php\ninclude __DIR__ . '/shared.php';\n")
                (site.www / "stats.php").write_text(
                    "<?php\n$s = array_values(array_filter(lanternforge_cached_scripts(),"
                    " fn($s) => str_ends_with($s['file'], '/shared.php')));\n"
                    "echo count($s), ' ', $s[0]['reloads'] ?? '-', ' ', "
                    "var_export(lanternforge_test_check(), true);\n")
                shared = site.path("shared.php")
                admin = {"lanternforge.allowed_admin_path": site.path("stats.php")}
                with site.lanternforge(admin, extension=HOOKS, workers=2) as server:
                    query = f"window={window}&reached={reached}&gate={gate}"
                    paused = threading.Thread(
                        target=lambda: setattr(paused, "served", site.serve(server, "paused.php",
                                                                            query)),
                        daemon=True)
                    paused.start()
                    self.wait_for_file(reached, "the store did not pause")
                    # The other worker stores the script meanwhile (or, when the
                    # paused store wrote its cache file already, loads it).
                    other = site.serve(server, "plain.php")
                    gate.write_text("go")
                    paused.join(30)
                    self.assertFalse(paused.is_alive())
                    stats = site.serve(server, "stats.php")
                    output = self.stop(server)
                self.assertEqual(other.outcome[:2], (200, "shared\n"))
                self.assertEqual(paused.served.outcome[:2], (200, "shared\n"))
                self.assertEqual([e for e in other.events if e[1] == shared],
                                 [("cached" if window == "before_store" else "hit", shared)])
                self.assertEqual([e for e in paused.served.events if e[1] == shared],
                                 [("already cached", shared)])
                self.assertEqual(stats.outcome[:2], (200, "1 1 NULL"))
                self.assert_no_child_exits(output)

    def test_a_changed_parent_or_interface_is_linked_again(self):
        # The worker keeps Child linked to the classes of kept_parent.php;
        # once that file changes, Child is linked to the new ones (a new
        # method, a new constant), and to an interface it no longer
        # satisfies, which fails as without the cache.
        site = self.make_site()
        site.write("kept_child.php", KEPT_CHILD, time.time() - BACKDATE_SECONDS)
        site.write("kept_page.php", KEPT_PAGE, time.time() - BACKDATE_SECONDS)
        old = time.time() - BACKDATE_SECONDS
        versions = [(text, old + 30 * i) for i, text in enumerate(KEPT_PARENTS)]
        expected = []
        with site.oracle() as server:
            for text, mtime in versions:
                site.write("kept_parent.php", text, mtime)
                expected.append(site.serve(server, "kept_page.php").outcome)
            self.assert_no_child_exits(self.stop(server))
        self.assertEqual(len(set(expected)), len(KEPT_PARENTS), expected)
        self.assertIn("Fatal error", expected[-1][1])
        served = []
        with site.lanternforge() as server:
            for text, mtime in versions:
                site.write("kept_parent.php", text, mtime)
                served.append([site.serve(server, "kept_page.php").outcome for _ in range(REQUESTS)])
            output = self.stop(server)
        self.assertEqual(served, [[outcome] * REQUESTS for outcome in expected])
        self.assert_no_child_exits(output)

    def write_class_probes(self, site: Site) -> None:
        (site.www / "records.php").write_text(
            "<?php\necho getmypid(), ' ', "
            "implode(' ', lanternforge_test_class_records((int) ($_GET['limit'] ?? -1))), \"\\n\";\n")
        # Keeps its worker busy until the test lets it go.
        (site.www / "busy.php").write_text(
            "<?php\nfile_put_contents($_GET['ready'], getmypid());\n"
            "while (!file_exists($_GET['release'])) { usleep(5000); }\n")

    def records(self, site: Site, server: FpmServer, query: str = "") -> tuple[int, int, int]:
        """(pid of the worker that answered, class records in the segment,
        times the worker declared classes from the segment)."""
        return self.class_probe(site, server, query)[:3]

    def class_probe(self, site: Site, server: FpmServer, query: str = "") -> tuple[int, ...]:
        """records() and the segment's next never-used slot number."""
        outcome = site.serve(server, "records.php", query).outcome
        self.assertEqual(outcome[0], 200, outcome)
        return tuple(int(field) for field in outcome[1].split())

    def test_classes_are_built_once_for_every_worker(self):
        # The request that compiles a script builds its classes (and their
        # linked forms) in the segment; the hits of both workers then serve
        # them without building any of their own.
        site = self.make_site()
        self.write_class_probes(site)
        expected = self.expected(site, [(f.script, q) for f in CLASS_CASES for q in f.queries])

        def serve_all(server, i):
            for f in CLASS_CASES:
                self.assertEqual(site.serve(server, f.script, f.queries[i]).outcome,
                                 expected[f.script, f.queries[i]], f"{f.script}, query {i}")

        flags = iter(range(10))

        def busy(server):
            n = next(flags)
            ready, release = site.root / f"ready{n}", site.root / f"release{n}"
            query = f"ready={ready}&release={release}"
            thread = threading.Thread(target=site.serve, args=(server, "busy.php", query), daemon=True)
            thread.start()
            deadline = time.monotonic() + 30
            while not (ready.exists() and ready.read_text()):
                self.assertLess(time.monotonic(), deadline, "busy.php did not start")
                time.sleep(0.01)
            return int(ready.read_text()), release, thread

        with site.lanternforge(extension=HOOKS, workers=2) as server:
            serve_all(server, 0)
            _, built, _ = self.records(site, server)
            self.assertGreater(built, 0)
            serve_all(server, 1)
            first, release_first, thread_first = busy(server)
            _, _, uses_before = self.records(site, server)
            serve_all(server, 0)
            second, records_second, uses_second = self.records(site, server)
            self.assertNotEqual(second, first)
            # Now the second worker waits, and the first one serves.
            other, release_second, thread_second = busy(server)
            self.assertEqual(other, second)
            release_first.write_text("go")
            thread_first.join(30)
            _, _, uses_before_first = self.records(site, server)
            serve_all(server, 1)
            answered, records_first, uses_first = self.records(site, server)
            self.assertEqual(answered, first)
            release_second.write_text("go")
            thread_second.join(30)
            output = self.stop(server)
        self.assertEqual((records_second, records_first), (built, built))
        # Every class script was declared from the segment by both workers.
        self.assertGreaterEqual(uses_second - uses_before, len(CLASS_CASES))
        self.assertGreaterEqual(uses_first - uses_before_first, len(CLASS_CASES))
        self.assert_no_child_exits(output)

    def test_an_edited_class_reuses_the_slots_of_its_old_version(self):
        # Each version of the script is stored, hit (which builds its class in
        # the segment, with map-pointer slots), then replaced; the old one's
        # slots are reused, so the segment's slot numbers stop growing.
        site = self.make_site()
        self.write_class_probes(site)
        old = time.time() - BACKDATE_SECONDS
        versions = [("<?php\nclass Edited { public static $n = %d;\n"
                     "  function f() { static $calls = 0; return self::$n + ++$calls; } }\n"
                     "echo (new Edited)->f(), \"\\n\";\n" % (10 + i), old + 30 * i) for i in range(6)]
        slots = []
        with site.lanternforge(extension=HOOKS) as server:
            for i, (text, mtime) in enumerate(versions):
                site.write("edited.php", text, mtime)
                for _ in range(2):
                    self.assertEqual(site.serve(server, "edited.php").outcome[:2], (200, f"{11 + i}\n"))
                slots.append(self.class_probe(site, server)[3])
            output = self.stop(server)
        self.assertGreater(slots[0], 0)
        self.assertEqual(slots[1:], [slots[1]] * (len(slots) - 1), slots)
        self.assert_no_child_exits(output)

    def test_a_compile_leaves_no_unused_slots_in_the_segments_numbering(self):
        # The engine's compiler gives the class names it declares and names in
        # types slots of the compiling process. The segment's numbers, which
        # every worker's table spans, must not grow past them: a server that
        # compiled the script ends with the same next slot as one that loaded
        # it from its cache file and compiled nothing.
        site = self.make_site()
        self.write_class_probes(site)
        site.write("typed.php",
                   "<?php\ninterface Shape { function area(): float; }\n"
                   "final class Square implements Shape {\n"
                   "  public ?Square $next = null;\n"
                   "  function __construct(private float $side) {}\n"
                   "  function area(): float { return $this->side ** 2; }\n"
                   "  function grow(Square|Shape $s): Square { return new Square($this->side + 1); }\n"
                   "}\n"
                   "function total(Shape ...$shapes): float {\n"
                   "  return array_sum(array_map(fn(Shape $s): float => $s->area(), $shapes)); }\n"
                   "$s = new Square(2);\n"
                   "echo $s->grow(new Square(1))->area(), ' ', total($s, new Square(3)), ' ',\n"
                   "  class_exists('Square') ? 'yes' : 'no', \"\\n\";\n",
                   time.time() - BACKDATE_SECONDS)
        served, next_slots = [], []
        for _ in range(2):  # compiled, then from the cache file after a restart
            with site.lanternforge(extension=HOOKS) as server:
                for _ in range(2):
                    served.append(site.serve(server, "typed.php"))
                next_slots.append(self.class_probe(site, server)[3])
                self.assert_no_child_exits(self.stop(server))
        self.assertEqual([s.outcome[:2] for s in served], [(200, "9 13 yes\n")] * 4)
        self.assertEqual([[kind for kind, _ in s.events] for s in served],
                         [["cached"], ["hit"], ["hit"], ["hit"]])
        self.assertGreater(next_slots[1], 0)
        self.assertEqual(next_slots[0], next_slots[1])

    def test_a_stored_primary_script_is_served_without_opening_it(self):
        # The server opens the script it runs before the engine compiles it;
        # a hit, from shared memory or from the cache file after a restart,
        # needs no open. Requested through a symbolic link, the script is
        # still the link's target, as the engine's open makes it.
        site = self.make_site()
        old = time.time() - BACKDATE_SECONDS
        site.write("real.php", "<?php\necho basename(__FILE__), ' ', "
                               "implode(',', array_map('basename', get_included_files())), "
                               "' ', basename($_SERVER['SCRIPT_FILENAME']), \"\\n\";\n", old)
        (site.www / "link.php").symlink_to("real.php")
        with site.oracle() as server:
            expected = site.serve(server, "link.php").outcome
            self.assert_no_child_exits(self.stop(server))
        self.assertEqual(expected[:2], (200, "real.php real.php link.php\n"))
        served, opened = [], []
        for requests in (2, 1):  # compile and hit; after a restart, from the file
            with site.lanternforge() as server:
                for _ in range(requests):
                    with OpenWatch([site.path("real.php")]) as watch:
                        served.append(site.serve(server, "link.php"))
                        opened.append(watch.opened())
                self.assert_no_child_exits(self.stop(server))
        self.assertEqual([s.outcome for s in served], [expected] * 3)
        self.assertEqual([[kind for kind, path in s.events if path == site.path("real.php")]
                          for s in served], [["cached"], ["hit"], ["hit"]])
        self.assertEqual(opened, [[site.path("real.php")], [], []])

    def test_primary_scripts_in_turn_each_run_their_own_file(self):
        # Two scripts of one length and a link to the first, requested in
        # turn: each request runs the file its path resolves to, as without
        # the cache, whichever script the request before ran.
        site = self.make_site()
        old = time.time() - BACKDATE_SECONDS
        body = ("<?php\necho basename(__FILE__), ' ', count(get_included_files()), ' ', "
                "basename($_SERVER['SCRIPT_FILENAME']), \"\\n\";\n")
        site.write("a1.php", body, old)
        site.write("b1.php", body, old)
        (site.www / "ln.php").symlink_to("a1.php")
        steps = ["a1.php", "a1.php", "b1.php", "b1.php", "ln.php", "ln.php", "a1.php", "ln.php"]
        with site.oracle() as server:
            expected = [site.serve(server, step).outcome for step in steps]
            self.assert_no_child_exits(self.stop(server))
        self.assertEqual([o[:2] for o in expected[3:6]],
                         [(200, "b1.php 1 b1.php\n"), (200, "a1.php 1 ln.php\n"),
                          (200, "a1.php 1 ln.php\n")])
        with site.lanternforge() as server:
            served = [site.serve(server, step) for step in steps]
            output = self.stop(server)
        self.assertEqual([s.outcome for s in served], expected)
        self.assertEqual([[kind for kind, _ in s.events] for s in served],
                         [["cached"], ["hit"], ["cached"]] + [["hit"]] * 5)
        self.assert_no_child_exits(output)

    def test_a_primary_script_turned_into_a_link_runs_its_target_once_its_record_expires(self):
        # The primary script's path resolves to the last request's resolution
        # only while that resolution's realpath record lasts: once it has
        # expired, the path (now a link) resolves to the file it names, as
        # without the cache. The wait is the record's lifetime, not a race.
        site = self.make_site()
        old = time.time() - BACKDATE_SECONDS
        body = "<?php\necho basename(__FILE__), \"\\n\";\n"
        ttl = {"realpath_cache_ttl": "1"}
        servers = (lambda: FpmServer(extension=None, ini={**BASE_INI, **ttl}, workers=1),
                   lambda: site.lanternforge(ini=ttl))
        runs = []
        for start in servers:
            (site.www / "p1.php").unlink(missing_ok=True)
            site.write("p1.php", body, old)
            site.write("q1.php", body, old)
            with start() as server:
                served = [site.serve(server, "p1.php") for _ in range(2)]
                (site.www / "p1.php").unlink()
                (site.www / "p1.php").symlink_to("q1.php")
                time.sleep(2.2)  # past the records' expiry (1 s after they were made)
                served.append(site.serve(server, "p1.php"))
                output = self.stop(server)
            self.assert_no_child_exits(output)
            runs.append(served)
        expected, served = runs
        self.assertEqual([s.outcome[:2] for s in expected],
                         [(200, "p1.php\n"), (200, "p1.php\n"), (200, "q1.php\n")])
        self.assertEqual([s.outcome for s in served], [s.outcome for s in expected])
        self.assertEqual([[kind for kind, _ in s.events] for s in served],
                         [["cached"], ["hit"], ["cached"]])

    def test_a_hit_in_a_new_worker_declares_thousands_of_functions_as_a_compile_does(self):
        # One request a worker: each hit declares the script's 3,000
        # functions in a new worker's function table, which has not grown to
        # hold them yet, in the order the compiler declares them.
        site = self.make_site()
        decls = "".join(f"function f{i}() {{ return {i}; }}\n" for i in range(3000))
        site.write("many.php", "<?php\n" + decls +
                   "$user = get_defined_functions()['user'];\n"
                   "echo count($user), ' ', $user[0], ' ', end($user), ' ', f2999() - f1(), \"\\n\";\n",
                   time.time() - BACKDATE_SECONDS)
        one_request = {"pm.max_requests": 1}
        with FpmServer(extension=None, ini=BASE_INI, workers=1, pool_config=one_request) as server:
            expected = [site.serve(server, "many.php").outcome for _ in range(3)]
            self.stop(server)
        self.assertEqual(expected[0][:2], (200, "3000 f0 f2999 2998\n"))
        with site.lanternforge(pool_config=one_request) as server:
            served = [site.serve(server, "many.php") for _ in range(3)]
            output = self.stop(server)
        # Workers leave after their request; none may have crashed.
        self.assertNotRegex(output, r"exited on signal")
        self.assertEqual([s.outcome for s in served], expected)
        self.assertEqual([[kind for kind, _ in s.events] for s in served],
                         [["cached"], ["hit"], ["hit"]])

    def test_a_class_name_given_its_slot_during_a_request_is_not_used_by_it(self):
        # One worker's request takes class-entry cache slots of its own (the
        # compile of an uncached eval declares classes C0 to C63 and looks
        # each up; the page names no class itself, so its stored copy takes
        # no slot) and then waits; the other worker stores named.php
        # meanwhile, whose new name Named gets the segment's next slot, one of
        # those numbers. Once released, the waiting request includes
        # named.php: run from the segment, its class would fill that slot,
        # and the C class with that slot would then resolve to Named.
        site = self.make_site()
        site.write("named.php",
                   "<?php\nclass Named { static function who() { return 'named'; } }\n"
                   "echo Named::who(), \"\\n\";\n", time.time() - BACKDATE_SECONDS)
        site.write("waiting.php",
                   "<?php\n$declare = $call = '';\nfor ($i = 0; $i < 64; $i++) {\n"
                   "  $declare .= \"class C$i { static function who() { return 'c$i'; } } "
                   "C$i::who();\";\n"
                   "  $call .= \"\\$seen[] = C$i::who();\";\n}\neval($declare);\n"
                   "file_put_contents($_GET['ready'], getmypid());\n"
                   "while (!file_exists($_GET['release'])) { usleep(5000); }\n"
                   "include __DIR__ . '/named.php';\neval($call);\n"
                   "$wrong = array_filter($seen, fn($who, $i) => $who !== \"c$i\", ARRAY_FILTER_USE_BOTH);\n"
                   "echo count($seen), ' ', json_encode($wrong), \"\\n\";\n",
                   time.time() - BACKDATE_SECONDS)
        ready, release = site.root / "ready", site.root / "release"
        with site.lanternforge(extension=HOOKS, workers=2) as server:
            waiting = threading.Thread(
                target=lambda: setattr(waiting, "served", site.serve(
                    server, "waiting.php", f"ready={ready}&release={release}")),
                daemon=True)
            waiting.start()
            self.wait_for_file(ready, "waiting.php did not start")
            stored = site.serve(server, "named.php")
            release.write_text("go")
            waiting.join(30)
            self.assertFalse(waiting.is_alive())
            again = site.serve(server, "waiting.php", f"ready={ready}.again&release={release}")
            output = self.stop(server)
        self.assertEqual(stored.outcome[:2], (200, "named\n"))
        self.assertEqual(stored.events, [("cached", site.path("named.php"))])
        self.assertEqual(waiting.served.outcome[:2], (200, "named\n64 []\n"))
        self.assertEqual(again.outcome[:2], (200, "named\n64 []\n"))
        self.assertIn(("hit", site.path("named.php")), again.events)
        self.assert_no_child_exits(output)

    def test_include_once_follows_a_switched_symlink_after_clearstatcache(self):
        # The resolution of an include_once path is remembered between
        # requests, as the engine's realpath cache remembers it: a switched
        # symlink is followed once clearstatcache(true) has emptied that
        # cache, and not before, exactly as without the cache.
        site = self.make_site()
        old = time.time() - BACKDATE_SECONDS
        for release in ("a", "b"):
            (site.www / release).mkdir()
            site.write(f"{release}/x.php", f"<?php\necho 'release {release}', \"\\n\";\n", old)
        site.write("switch.php", "<?php\nif (isset($_GET['clear'])) { clearstatcache(true); }\n"
                                 "include_once __DIR__ . '/current/x.php';\n", old)
        current = site.www / "current"
        steps = [("a", ""), ("a", ""), ("b", ""), ("b", "clear=1"), ("b", "")]

        def run(server):
            outcomes = []
            for target, query in steps:
                if current.is_symlink() and os.readlink(current) != target:
                    current.unlink()
                if not current.is_symlink():
                    current.symlink_to(target)
                outcomes.append(site.serve(server, "switch.php", query).outcome)
            return outcomes

        with site.oracle() as server:
            expected = run(server)
            self.assert_no_child_exits(self.stop(server))
        current.unlink()
        with site.lanternforge() as server:
            served = run(server)
            output = self.stop(server)
        self.assertEqual([o[1] for o in expected],
                         ["release a\n", "release a\n", "release a\n", "release b\n", "release b\n"])
        self.assertEqual(served, expected)
        self.assert_no_child_exits(output)

    def test_a_name_along_include_path_is_looked_for_in_the_working_directory_first(self):
        # A relative name is searched along include_path (".", then a
        # library directory) and then beside the including script, as the
        # engine searches it: a file that appears in the working directory
        # is taken from the next request on, and once it is gone (and the
        # realpath cache, which still knows it, emptied) the library's again.
        site = self.make_site()
        old = time.time() - BACKDATE_SECONDS
        for d in ("work", "work/pick", "work/pick/dir.php", "shared", "shared/pick"):
            (site.www / d).mkdir()
        for name in ("x", "x_once", "dir"):
            site.write(f"shared/pick/{name}.php", f"<?php\necho '{name} from shared', \"\\n\";\n", old)
        site.write("beside_only.php", "<?php\necho 'beside the script', \"\\n\";\n", old)
        site.write("along.php", (
            "<?php\nif (isset($_GET['clear'])) { clearstatcache(true); }\n"
            "set_include_path('.' . PATH_SEPARATOR . __DIR__ . '/shared');\n"
            "chdir(__DIR__ . '/work');\n"
            "require 'pick/x.php';\nrequire_once 'pick/x_once.php';\nrequire_once 'pick/x_once.php';\n"
            "require 'beside_only.php';\n"
            "echo 'dir: ', var_export(@include 'pick/dir.php', true), \"\\n\";\n"
            "foreach (['pick/x.php', 'pick/missing.php', 'beside_only.php'] as $n) {\n"
            "  echo $n, ': ', var_export(stream_resolve_include_path($n), true), \"\\n\";\n}\n"
            "echo json_encode(get_included_files()), \"\\n\";\n"), old)
        in_work = site.www / "work/pick/x.php"
        # (whether work/ holds pick/x.php, query)
        steps = [(False, ""), (False, ""), (True, ""), (True, ""), (False, "clear=1"), (False, "")]

        def run(server):
            outcomes = []
            for present, query in steps:
                if present and not in_work.exists():
                    site.write("work/pick/x.php", "<?php\necho 'x from work', \"\\n\";\n", old)
                if not present:
                    in_work.unlink(missing_ok=True)
                outcomes.append(site.serve(server, "along.php", query).outcome)
            return outcomes

        with site.oracle() as server:
            expected = run(server)
            self.assert_no_child_exits(self.stop(server))
        with site.lanternforge() as server:
            served = run(server)
            output = self.stop(server)
        firsts = [o[1].split("\n")[0] for o in expected]
        self.assertEqual(firsts, ["x from shared"] * 2 + ["x from work"] * 2 + ["x from shared"] * 2)
        self.assertIn("beside the script\n", expected[0][1])
        self.assertIn("pick/missing.php: false\n", expected[0][1])
        self.assertEqual(served, expected)
        self.assert_no_child_exits(output)

    def test_classes_rebuilt_per_request_when_the_segment_gives_no_slots(self):
        site = self.make_site()
        self.write_class_probes(site)
        expected = self.expected(site, [(f.script, q) for f in CLASS_CASES for q in f.queries])
        with site.lanternforge(extension=HOOKS) as server:
            self.assertEqual(self.records(site, server, "limit=0")[1:], (0, 0))
            for i in range(REQUESTS):
                for f in CLASS_CASES:
                    query = f.queries[i % len(f.queries)]
                    self.assertEqual(site.serve(server, f.script, query).outcome,
                                     expected[f.script, query], f"{f.script}, round {i + 1}")
            self.assertEqual(self.records(site, server)[1:], (0, 0))
            output = self.stop(server)
        self.assert_no_child_exits(output)

    def test_script_too_big_for_the_segment_is_not_cached(self):
        site = self.make_site()
        site.write("big.php", big_script(), time.time() - BACKDATE_SECONDS)
        self.assertGreater((site.www / "big.php").stat().st_size, 3 << 20)
        big, small = Fixture("big.php"), Fixture("functions.php")
        expected = self.expected(site, [(big.script, ""), (small.script, "")])
        served, output = self.rounds(site, [big, small],
                                     {"lanternforge.shm_only": "1", "lanternforge.shm_size": "1"})
        for f in (big, small):
            with self.subTest(fixture=f.script):
                self.assert_sane(f, expected[f.script, ""])
                self.assert_outcomes(f, served[f.script], expected)
        # Every request compiles it again and fails to store it; the small
        # script is stored in the same segment and served from it meanwhile.
        self.assertEqual([s.events for s in served[big.script]],
                         [[("can't cache", site.path(big.script))]] * REQUESTS)
        self.assert_events(site, small, served[small.script])
        self.assert_no_child_exits(output)

    def test_future_mtime_warns_and_still_caches(self):
        site = self.make_site()
        f = Fixture("functions.php")
        future = time.time() + 3600
        os.utime(site.www / f.script, (future, future))
        expected = self.expected(site, [(f.script, "")])
        served, output = self.rounds(site, [f], {"lanternforge.debug": "1"})
        self.assert_sane(f, expected[f.script, ""])
        self.assert_outcomes(f, served[f.script], expected)
        path = site.path(f.script)
        events = [e for s in served[f.script] for e in s.events]
        self.assertIn((FUTURE, path), events, "no warning about the modification time")
        self.assertEqual([e for e in events if e != (FUTURE, path)],
                         [("cached", path), ("hit", path), ("hit", path)])
        self.assert_no_child_exits(output)


if __name__ == "__main__":
    unittest.main()
