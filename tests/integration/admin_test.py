"""The control functions, the information page and the crash report on the
real engine, under php-fpm with two or more workers.

Each test copies tests/fixtures/admin into a temporary directory (its real
path, so that the names scripts are requested by are the cache's keys):
admin/api.php makes the control-function calls it is asked for and answers
in JSON, outside/api.php (a copy the site makes) is the same script outside
the allowed directory,
hold.php holds the cache entries of the files it includes until the test
lets it go (or crashes on purpose), lib/ holds the included files.

To make a request run on a chosen worker, the others are kept busy: with two
workers, while one runs hold.php, every other request goes to the other.
"""

import html
import json
import os
import re
import shutil
import signal
import threading
import time
import unittest
from pathlib import Path

from tests.harness import paths
from tests.harness.case import EngineTestCase
from tests.harness.cgi_loop import run_cgi_loop
from tests.harness.cli import run_php
from tests.harness.fastcgi import FastCgiError

FIXTURES = paths.FIXTURES / "admin"
HOOKS = paths.VARIANTS / "lanternforge_test_hooks.so"
REFUSED = "This script isn't in the allowed_admin_path setting!"
# The eight functions that check the path, with arguments that change
# nothing when they are allowed (clear, clean and purge come last).
CHECKED_CALLS = (["cached_scripts"], ["removed_scripts"], ["caching", True],
                 ["check_mtime", True], ["optimizer", True], ["clean"], ["purge"],
                 ["clear"])
INFO_KEYS = ["version", "shm_type", "sem_type", "logo", "cache", "optimizer", "check_mtime",
             "memorySize", "memoryAvailable", "memoryAllocated", "cachedScripts",
             "removedScripts"]
CACHED_KEYS = ["file", "mtime", "ts", "ttl", "size", "reloads", "usecount", "hits"]
REMOVED_KEYS = ["file", "mtime", "size", "reloads", "usecount", "hits"]
# Copied fixtures are this much older than the requests, so that none counts
# as just modified.
BACKDATE_SECONDS = 60
# The sanitizer runtimes catch these faults themselves unless told not to;
# the crash tests need the extension's handler to see them.
NO_SANITIZER_SIGNALS = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"


class Site:
    """A copy of the fixtures with a log file and a cache directory."""

    def __init__(self, root: Path):
        self.root = Path(os.path.realpath(root))
        self.www = self.root / "www"
        shutil.copytree(FIXTURES, self.www)
        self.admin_dir = self.www / "admin"
        (self.www / "outside").mkdir()
        shutil.copy2(self.admin_dir / "api.php", self.www / "outside" / "api.php")
        self.log = self.root / "lanternforge.log"
        self.cache_dir = self.root / "cache"
        self.cache_dir.mkdir()
        past = time.time() - BACKDATE_SECONDS
        for path in self.www.rglob("*"):
            os.utime(path, (past, past))
        self._flags = 0

    def lib(self, name: str) -> str:
        return str(self.www / "lib" / name)

    def ini(self, allowed=None, **extra) -> dict:
        ini = {
            "lanternforge.allowed_admin_path": self.admin_dir if allowed is None else allowed,
            "lanternforge.log_file": self.log,
            "lanternforge.cache_dir": self.cache_dir,
            "display_errors": "1",
            "html_errors": "0",
            "log_errors": "0",
        }
        ini.update(extra)
        return ini

    def flag_paths(self) -> tuple[Path, Path]:
        self._flags += 1
        return (self.root / f"ready{self._flags}", self.root / f"release{self._flags}")

    def log_text(self) -> str:
        try:
            return self.log.read_text()
        except FileNotFoundError:
            return ""


def call(fpm, site: Site, *calls, where: str = "admin") -> dict:
    """Runs the calls through <where>/api.php; returns {"pid", "answers"}."""
    r = fpm.request(site.www / where / "api.php", query={"calls": json.dumps(calls)})
    if r.status != 200:
        raise AssertionError(f"api.php answered {r.status}: {r.text}")
    try:
        return json.loads(r.body)
    except ValueError:
        raise AssertionError(f"api.php did not answer in JSON: {r.text}\n{fpm.output()}")


def result(fpm, site: Site, *one_call, where: str = "admin"):
    """The result of one call, which must raise no warning or exception."""
    answer = call(fpm, site, list(one_call), where=where)["answers"][0]
    if answer["warnings"] or answer["exception"]:
        raise AssertionError(f"{one_call}: {answer}")
    return answer["result"]


def scripts_by_file(rows) -> dict:
    return {row["file"]: row for row in rows}


class Holder:
    """A hold.php request running in a thread: it holds its included
    files' entries from when ready() returns until release()."""

    def __init__(self, fpm, site: Site, include=("held_a.php",), **query):
        self.fpm = fpm
        self.script = site.www / "hold.php"
        self.ready_path, self.release_path = site.flag_paths()
        self.query = {"include": ",".join(include), "ready": str(self.ready_path),
                      "release": str(self.release_path), **query}
        self.response = None
        self.error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self.pid = self._wait_ready()

    def _run(self):
        try:
            self.response = self.fpm.request(self.script, query=self.query, timeout=90)
        except (OSError, FastCgiError) as e:
            self.error = e

    def _wait_ready(self, timeout: float = 30) -> int:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                text = self.ready_path.read_text()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            if not self._thread.is_alive():
                raise AssertionError(f"hold.php ended before it was ready: "
                                     f"{self.response and self.response.text} {self.error}\n"
                                     + self.fpm.output())
            time.sleep(0.01)
        raise AssertionError("hold.php did not get ready\n" + self.fpm.output())

    def let_go(self):
        """Lets it go on, without waiting for its end."""
        self.release_path.write_text("go")

    def release(self, timeout: float = 60):
        """Lets it finish; returns its response (None when it got none)."""
        self.let_go()
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise AssertionError("hold.php did not finish after its release")
        return self.response


class AdminCase(EngineTestCase):
    def make_site(self) -> Site:
        return Site(self.make_tmpdir())

    def start(self, site: Site, extension=HOOKS, workers: int = 2, ini=None, **kwargs):
        return self.start_fpm(extension=extension, workers=workers,
                              ini=ini if ini is not None else site.ini(), **kwargs)

    def assert_sound(self, fpm, site: Site):
        self.assertIsNone(result(fpm, site, "test_check"))

    def warm(self, fpm, site: Site, include):
        """Stores hold.php and the files it includes: the next hold is a hit."""
        holder = Holder(fpm, site, include=include)
        holder.release()
        cached = scripts_by_file(result(fpm, site, "cached_scripts"))
        for name in include:
            self.assertIn(site.lib(name), cached)


class InfoAndPathCheck(AdminCase):
    def test_info_needs_no_path_check_and_adds_up(self):
        site = self.make_site()
        # The build without test functions; nothing is allowed.
        fpm = self.start(site, extension=paths.EXTENSION, ini=site.ini(allowed=""))
        fpm.request(site.www / "lib" / "plain.php")
        answer = call(fpm, site, ["info"], where="outside")["answers"][0]
        self.assertEqual(answer["warnings"], [])
        info = answer["result"]
        self.assertEqual(list(info), INFO_KEYS)
        self.assertEqual(info["version"], "0.9.6.1")
        self.assertEqual(info["shm_type"], "posix")
        self.assertEqual(info["sem_type"], "posix")
        self.assertEqual(info["logo"], "PHP3C71B0A5-92DE-4f1a-B6C4-7E05D9A21F68")
        self.assertIs(info["cache"], True)
        self.assertIs(info["optimizer"], True)
        self.assertIs(info["check_mtime"], True)
        self.assertEqual(info["memoryAllocated"], info["memorySize"] - info["memoryAvailable"])
        self.assertGreater(info["memoryAvailable"], 0)
        self.assertLess(info["memoryAvailable"], info["memorySize"])
        # plain.php and outside/api.php are stored.
        self.assertEqual(info["cachedScripts"], 2)
        self.assertEqual(info["removedScripts"], 0)

    def test_the_path_check_by_setting(self):
        site = self.make_site()
        admin = str(site.admin_dir)
        # (setting, script directory, allowed)
        cases = [
            ("", "admin", False),
            (str(site.root / "elsewhere"), "admin", False),
            (admin, "outside", False),
            (admin, "admin", True),
            (f"{site.root / 'elsewhere'};;{admin}", "admin", True),
            (f"{admin};", "admin", True),
            (";;", "admin", False),
        ]
        for setting, where, allowed in cases:
            with self.subTest(setting=setting, script=where):
                fpm = self.start(site, extension=paths.EXTENSION, ini=site.ini(allowed=setting))
                before = result(fpm, site, "info", where=where)
                answers = call(fpm, site, *CHECKED_CALLS, where=where)["answers"]
                after = result(fpm, site, "info", where=where)
                for answer in answers:
                    self.assertIsNone(answer["exception"], answer)
                    if allowed:
                        self.assertEqual(answer["warnings"], [], answer)
                    else:
                        self.assertEqual(answer["warnings"], [REFUSED], answer)
                        self.assertIsNone(answer["result"], answer)
                listed = answers[0]["result"]
                if allowed:
                    self.assertIn(str(site.www / where / "api.php"), scripts_by_file(listed))
                    # clear took the running api.php out of the table.
                    self.assertEqual(after["cachedScripts"], 1)  # the next api.php request
                else:
                    self.assertEqual(after["cachedScripts"], before["cachedScripts"])
                    self.assertGreaterEqual(after["cachedScripts"], 1)
                fpm.close()

    def test_a_bad_switch_argument_gets_the_engines_parameter_error(self):
        site = self.make_site()
        fpm = self.start(site)
        cases = [
            ([], "ArgumentCountError", "lanternforge_caching() expects exactly 1 argument, 0 given"),
            ([[1]], "TypeError",
             "lanternforge_caching(): Argument #1 ($enable) must be of type bool, array given"),
        ]
        for arguments, kind, message in cases:
            with self.subTest(arguments=arguments):
                answer = call(fpm, site, ["caching", *arguments])["answers"][0]
                self.assertEqual(answer["exception"], [kind, message])
                self.assertIs(result(fpm, site, "info")["cache"], True)


class Switches(AdminCase):
    def on_each_worker(self, fpm, site: Site, *calls) -> list[dict]:
        """The calls run once on each of the two workers: first on the one
        that a holder leaves free, then on the other while a second holder
        keeps the first busy."""
        first_holder = Holder(fpm, site)
        first = call(fpm, site, *calls)
        second_holder = Holder(fpm, site)
        first_holder.release()
        second = call(fpm, site, *calls)
        second_holder.release()
        self.assertEqual({first["pid"], second["pid"]}, {first_holder.pid, second_holder.pid})
        self.assertNotEqual(first["pid"], second["pid"])
        return [first, second]

    def test_each_switch_holds_in_every_worker(self):
        site = self.make_site()
        fpm = self.start(site)
        plain = site.lib("plain.php")
        result(fpm, site, "include", "plain.php")
        for name, key in (("caching", "cache"), ("optimizer", "optimizer"),
                          ("check_mtime", "check_mtime")):
            for value in (False, True):
                with self.subTest(switch=name, value=value):
                    result(fpm, site, name, value)
                    if name == "check_mtime":
                        # A changed file: served from the cache only while off.
                        os.utime(plain, (time.time() - 30 + value, time.time() - 30 + value))
                    log_before = len(site.log_text())
                    answers = self.on_each_worker(fpm, site, ["info"], ["cached_scripts"],
                                                  ["include", "plain.php"], ["cached_scripts"])
                    log = site.log_text()[log_before:]
                    for answer in answers:
                        info, before, _, after = (a["result"] for a in answer["answers"])
                        self.assertIs(info[key], value, answer["pid"])
                        before = scripts_by_file(before).get(plain)
                        after = scripts_by_file(after).get(plain)
                        if name == "caching" and not value:
                            # No lookup at all: no hit counted, none logged.
                            self.assertEqual(after["hits"], before["hits"])
                            self.assertNotIn(f'hit: "{plain}"', log)
                        elif name == "check_mtime" and not value:
                            self.assertEqual(after["hits"], before["hits"] + 1)
                        elif name != "check_mtime":
                            self.assertEqual(after["hits"], before["hits"] + 1)
                    if name == "check_mtime" and value:
                        # Checking again: the first worker stored the file anew.
                        self.assertIn(f're-cached: "{plain}"', log)
        self.assert_sound(fpm, site)


class ClearCleanPurge(AdminCase):
    def test_clear_moves_held_entries_to_the_removed_list_until_their_holder_ends(self):
        site = self.make_site()
        fpm = self.start(site)
        held = ("held_a.php", "held_b.php")
        self.warm(fpm, site, held)
        result(fpm, site, "include", "plain.php")
        holder = Holder(fpm, site, include=held)
        listed = scripts_by_file(result(fpm, site, "cached_scripts"))
        files = [site.lib(n) for n in held] + [str(site.www / "hold.php")]
        for file in files:
            self.assertEqual(listed[file]["usecount"], 1, file)
            self.assertEqual(list(listed[file]), CACHED_KEYS)
        before = result(fpm, site, "info")
        answers = call(fpm, site, ["clear"], ["info"], ["removed_scripts"])["answers"]
        self.assertEqual(answers[0]["warnings"], [])
        info, removed = answers[1]["result"], answers[2]["result"]
        # Nothing is cached; the holder's three entries and the running
        # api.php wait on the removed list.
        self.assertEqual(info["cachedScripts"], 0)
        self.assertEqual(info["removedScripts"], 4)
        self.assertLess(before["memoryAvailable"], info["memoryAvailable"])  # plain.php freed
        removed = scripts_by_file(removed)
        self.assertEqual(set(removed), set(files) | {str(site.admin_dir / "api.php")})
        for file in files:
            row = removed[file]
            self.assertEqual(list(row), REMOVED_KEYS)
            self.assertEqual(row["usecount"], 1)
            for key in ("mtime", "size", "reloads", "hits"):
                self.assertEqual(row[key], listed[file][key], (file, key))
        # api.php's own request has ended: only the holder's entries remain.
        self.assertEqual(set(scripts_by_file(result(fpm, site, "removed_scripts"))), set(files))
        response = holder.release()
        self.assertEqual(response.text, "aaa from held_a\nbbb from held_b\n")
        self.assertEqual(result(fpm, site, "removed_scripts"), [])
        self.assertEqual(result(fpm, site, "info")["removedScripts"], 0)
        self.assert_sound(fpm, site)

    def test_purge_frees_what_nobody_holds_and_keeps_what_a_live_request_holds(self):
        site = self.make_site()
        fpm = self.start(site)
        self.warm(fpm, site, ("held_a.php",))
        holder = Holder(fpm, site, include=("held_a.php",))
        answers = call(fpm, site, ["clear"], ["purge"], ["removed_scripts"], ["info"])["answers"]
        removed = scripts_by_file(answers[2]["result"])
        # The holder's entries and this request's own api.php stay: freeing
        # them would pull code from under running requests.
        self.assertEqual(set(removed), {site.lib("held_a.php"), str(site.www / "hold.php"),
                                        str(site.admin_dir / "api.php")})
        self.assertEqual(answers[3]["result"]["removedScripts"], 3)
        self.assertEqual(holder.release().text, "aaa from held_a\n")
        self.assertEqual(result(fpm, site, "info")["removedScripts"], 0)
        self.assert_sound(fpm, site)

    def test_clean_removes_changed_and_expired_entries(self):
        site = self.make_site()
        fpm = self.start(site, ini=site.ini(**{"lanternforge.shm_ttl": 2}))
        for name in ("plain.php", "held_a.php", "held_b.php"):
            result(fpm, site, "include", name)
        changed = site.lib("held_b.php")
        os.utime(changed, (time.time() - 10, time.time() - 10))
        cached = scripts_by_file(call(fpm, site, ["clean"], ["cached_scripts"])["answers"][1]["result"])
        self.assertNotIn(changed, cached)
        self.assertIn(site.lib("plain.php"), cached)
        self.assertIn(site.lib("held_a.php"), cached)
        self.assertGreater(cached[site.lib("plain.php")]["ttl"], 0)
        # Two seconds after their last use the others have expired; the
        # running api.php has just been hit and has not.
        time.sleep(3.2)
        cached = scripts_by_file(call(fpm, site, ["clean"], ["cached_scripts"])["answers"][1]["result"])
        self.assertEqual(set(cached), {str(site.admin_dir / "api.php")})
        self.assertEqual(result(fpm, site, "info")["removedScripts"], 0)
        self.assert_sound(fpm, site)

    def test_clear_and_purge_change_nothing_when_the_locks_cannot_be_taken(self):
        site = self.make_site()
        fpm = self.start(site)
        self.warm(fpm, site, ("held_a.php",))
        before = result(fpm, site, "cached_scripts")
        # The request's own thread holds the directory's locks: it must not
        # wait for them again.
        answer = call(fpm, site, ["with_locks_held", ["clear"], ["purge"], ["cached_scripts"],
                                  ["removed_scripts"]])["answers"][0]
        self.assertEqual(answer["warnings"], [])
        self.assertEqual(answer["result"], [None, None, [], []])
        after = scripts_by_file(result(fpm, site, "cached_scripts"))
        self.assertEqual(set(after), set(scripts_by_file(before)))
        self.assertEqual(result(fpm, site, "info")["removedScripts"], 0)
        fpm.wait_for_output(r"Lanternforge: Could not lock!")
        self.assert_sound(fpm, site)

    def test_clear_empties_the_disk_cache_unless_shm_only(self):
        # Clear hands the running user's tree of cache_dir to the disk
        # cache's clearing function (a stand-in records what it is given),
        # and the real one deletes the cache files below it and nothing else.
        for shm_only, expected in (("0", lambda site: [f"{site.cache_dir}/{os.geteuid()}"]),
                                   ("1", lambda site: [])):
            with self.subTest(shm_only=shm_only, clearer="stand-in"):
                site = self.make_site()
                planted = site.cache_dir / "planted"
                planted.write_text("x")
                fpm = self.start(site, ini=site.ini(**{"lanternforge.shm_only": shm_only}))
                answers = call(fpm, site, ["test_record_disk_clears"], ["clear"],
                               ["test_disk_clears"])["answers"]
                self.assertEqual(answers[2]["result"], expected(site))
                self.assertTrue(planted.exists())
                fpm.close()
        for shm_only in ("0", "1"):
            with self.subTest(shm_only=shm_only, clearer="disk cache"):
                site = self.make_site()
                fpm = self.start(site, ini=site.ini(**{"lanternforge.shm_only": shm_only}))
                result(fpm, site, "info")  # stores the admin script, on disk too unless shm_only
                written = sorted(site.cache_dir.rglob("lanternforge-*"))
                self.assertEqual(bool(written), shm_only == "0", written)
                # A cache file of another script, and a file clear must not touch.
                tree = site.cache_dir / str(os.geteuid())
                (tree / "a" / "b").mkdir(parents=True, exist_ok=True)
                other = tree / "a" / "b" / "lanternforge-0123456789abcdef"
                other.write_bytes(b"\0" * 64)
                planted = site.cache_dir / "planted"
                planted.write_text("x")
                call(fpm, site, ["clear"])  # a hit: writes no file
                left = sorted(site.cache_dir.rglob("lanternforge-*"))
                self.assertEqual(left, [] if shm_only == "0" else [other])
                self.assertTrue(planted.exists())
                fpm.close()


class ConcurrentAdministration(AdminCase):
    def test_listings_clears_and_purges_race_with_requests_and_leave_the_cache_sound(self):
        site = self.make_site()
        fpm = self.start(site, workers=3)
        names = ("plain.php", "held_a.php", "held_b.php", "held_c.php", "held_d.php")
        files = {site.lib(n) for n in names} | {str(site.admin_dir / "api.php"),
                                                  str(site.www / "hold.php")}
        problems = []
        deadline = time.monotonic() + 3

        def client(seed: int):
            n = seed
            while time.monotonic() < deadline and not problems:
                n += 1
                calls = [["include", names[n % len(names)]], ["cached_scripts"],
                         ["removed_scripts"]]
                if n % 3 == 0:
                    calls.append(["clear"])
                if n % 4 == 0:
                    calls.append(["purge"])
                try:
                    answers = call(fpm, site, *calls)["answers"]
                except AssertionError as e:
                    problems.append(str(e))
                    return
                for answer in answers:
                    if answer["warnings"] or answer["exception"]:
                        problems.append(repr(answer))
                for answer in answers[1:3]:
                    for row in answer["result"]:
                        if row["file"] not in files or row["usecount"] < 0:
                            problems.append(f"listed {row}")

        threads = [threading.Thread(target=client, args=(i * 1000,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(problems, [])
        # Every request has ended: nothing is held, nothing waits (api.php,
        # stored by the first of these two requests, is held by the second).
        result(fpm, site, "info")
        answers = call(fpm, site, ["purge"], ["info"], ["cached_scripts"])["answers"]
        self.assertEqual(answers[1]["result"]["removedScripts"], 0)
        for row in answers[2]["result"]:
            expected = 1 if row["file"] == str(site.admin_dir / "api.php") else 0
            self.assertEqual(row["usecount"], expected, row)
        self.assert_sound(fpm, site)


class DeadHolder(AdminCase):
    """A worker killed while it holds entries: a purge gives them back while
    the other workers keep serving, and never frees what a live request
    holds."""

    def test_a_purge_reclaims_the_entries_of_a_killed_worker(self):
        site = self.make_site()
        fpm = self.start(site, workers=3)
        self.warm(fpm, site, ("held_a.php", "held_b.php"))
        self.warm(fpm, site, ("held_c.php",))
        victim = Holder(fpm, site, include=("held_a.php", "held_b.php"))
        survivor = Holder(fpm, site, include=("held_c.php",))
        holders = result(fpm, site, "test_holders")
        self.assertEqual({(h["file"], h["count"]) for h in holders if h["pid"] == victim.pid},
                         {(site.lib("held_a.php"), 1), (site.lib("held_b.php"), 1),
                          (str(site.www / "hold.php"), 1)})
        result(fpm, site, "clear")
        removed = scripts_by_file(result(fpm, site, "removed_scripts"))
        self.assertEqual(removed[str(site.www / "hold.php")]["usecount"], 2)
        os.kill(victim.pid, signal.SIGKILL)
        victim.release()
        self.assertIsNone(victim.response)  # it never answered
        deadline = time.monotonic() + 10
        while victim.pid in fpm.worker_pids() and time.monotonic() < deadline:
            time.sleep(0.05)
        # Until a purge, the dead worker's holds keep its entries.
        removed = scripts_by_file(result(fpm, site, "removed_scripts"))
        self.assertEqual(removed[site.lib("held_a.php")]["usecount"], 1)
        available = result(fpm, site, "info")["memoryAvailable"]
        answers = call(fpm, site, ["purge"], ["removed_scripts"], ["info"],
                       ["test_holders"])["answers"]
        removed = scripts_by_file(answers[1]["result"])
        # The survivor's entries stay (hold.php now held by it alone).
        self.assertEqual(set(removed), {site.lib("held_c.php"), str(site.www / "hold.php")})
        self.assertEqual(removed[str(site.www / "hold.php")]["usecount"], 1)
        self.assertGreater(answers[2]["result"]["memoryAvailable"], available)
        self.assertNotIn(victim.pid, {h["pid"] for h in answers[3]["result"]})
        # The survivor still runs its code from the entries it holds.
        self.assertEqual(survivor.release().text, "ccc from held_c\n")
        self.assertEqual(result(fpm, site, "info")["removedScripts"], 0)
        # And the server goes on serving, the new worker included.
        for _ in range(4):
            self.assertEqual(result(fpm, site, "include", "plain.php")[:6], "plain ")
        self.assert_sound(fpm, site)


# Run twice by php-cgi: the first run stores held_a.php, the second gets it
# from the cache (held by the request) and forks. The child waits until its
# parent has ended (a zombie or gone), then lists, clears and runs held_a()
# from the entry it holds.
FORK_SCRIPT = r"""<?php
require LIB . '/held_a.php';
if (!file_exists(MARK)) {
    touch(MARK);
    exit(0);
}
$parent = getmypid();
if (pcntl_fork() !== 0) {
    exit(0);
}
for ($i = 0; $i < 3000; $i++) {
    $stat = @file_get_contents("/proc/$parent/stat");
    if ($stat === false || substr($stat, strrpos($stat, ')') + 2, 1) === 'Z') {
        break;
    }
    usleep(10000);
}
$row = fn($rows) => array_values(array_filter($rows, fn($r) => $r['file'] === LIB . '/held_a.php'));
$held = $row(lanternforge_cached_scripts())[0]['usecount'] ?? null;
lanternforge_clear();
echo json_encode([
    'parent_ended' => $i < 3000,
    'held' => $held,
    'kept' => $row(lanternforge_removed_scripts())[0]['usecount'] ?? null,
    'runs' => held_a(),
    'sound' => lanternforge_test_check(),
]), "\n";
"""


# Run three times by php-cgi: stores held_a.php, then runs a program with
# proc_open while it holds it, then lists its use count.
PROC_OPEN_SCRIPT = r"""<?php
require LIB . '/held_a.php';
$run = (int)@file_get_contents(MARK) + 1;
file_put_contents(MARK, $run);
if ($run == 2) {
    echo 'exit ', proc_close(proc_open(['true'], [], $pipes)), "\n";
} elseif ($run == 3) {
    $rows = array_filter(lanternforge_cached_scripts(), fn($r) => $r['file'] === LIB . '/held_a.php');
    echo 'usecount ', array_values($rows)[0]['usecount'], "\n";
}
"""


class ForkedChild(AdminCase):
    def run_script(self, text: str, requests: int):
        """Runs `text` (LIB: the fixtures' lib directory, MARK: a file of its
        own) `requests` times in one php-cgi; returns its output."""
        site = self.make_site()
        script = site.admin_dir / "script.php"
        script.write_text(text.replace("LIB", repr(str(site.www / "lib")))
                          .replace("MARK", repr(str(site.root / "mark"))))
        os.utime(script, (time.time() - BACKDATE_SECONDS,) * 2)
        done = run_cgi_loop(script, 0, requests, ini=site.ini(), extension=HOOKS,
                            headers=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_a_program_run_by_a_request_holds_nothing_after_it(self):
        output = self.run_script(PROC_OPEN_SCRIPT, 3)
        # The third request's own hold only: the program's process, a fork
        # of the second, kept none.
        self.assertEqual(output, "exit 0\nusecount 1\n")

    def test_a_child_forked_in_a_request_holds_what_it_runs_from(self):
        output = self.run_script(FORK_SCRIPT, 2)
        # After its parent's request ended, the child alone holds the entry:
        # a clear keeps it on the removed list until the child's request ends.
        self.assertEqual(json.loads(output),
                         {"parent_ended": True, "held": 1, "kept": 1,
                          "runs": "aaa from held_a", "sound": None})


def info_section(page: str) -> list[tuple[str, ...]]:
    """The rows of the Lanternforge section of an HTML information page,
    each a tuple of its cells' texts, up to the next module's section."""
    start = page.index('<h2><a name="module_lanternforge" href="#module_lanternforge">'
                       'Lanternforge</a></h2>')
    end = page.find("<h2>", start + 10)
    section = page[start:end if end != -1 else len(page)]
    rows = []
    for row in re.findall(r"<tr[^>]*>(.*?)</tr>", section, re.S):
        cells = re.findall(r"<t[hd][^>]*>(.*?)</t[hd]>", row, re.S)
        rows.append(tuple(html.unescape(re.sub(r"<[^>]+>", "", c)).strip() for c in cells))
    return rows


def text_section(page: str) -> list[tuple[str, ...]]:
    """The same from the command line's text page."""
    lines = page.split("\n")
    start = lines.index("Lanternforge")
    rows = []
    for line in lines[start + 1:]:
        if line and " => " not in line and not line.startswith("Directive"):
            break
        if " => " in line:
            rows.append(tuple(line.split(" => ")))
    return rows


def page_info(page: str):
    """What lanternforge_info() said right after the page was printed."""
    return json.loads(re.search(r"<!-- info (.*) -->", page).group(1))


def grouped(n: int) -> str:
    return f"{n:,} Bytes"


class InformationPage(AdminCase):
    def assert_rows_with_segment(self, rows, info, switches=("true",) * 3):
        self.assertEqual(rows[0], ("Lanternforge support", "enabled"))
        self.assertEqual(rows[1], ("Version", "0.9.6.1"))
        self.assertEqual(rows[2:5], [("Caching Enabled", switches[0]),
                                     ("Optimizer Enabled", switches[1]),
                                     ("Check mtime Enabled", switches[2])])
        names = [r[0] for r in rows[5:10]]
        self.assertEqual(names, ["Memory Size", "Memory Available", "Memory Allocated",
                                 "Cached Scripts", "Removed Scripts"])
        values = dict(rows[5:10])
        self.assertEqual(values["Memory Size"], grouped(info["memorySize"]))
        number = lambda text: int(text.removesuffix(" Bytes").replace(",", ""))
        self.assertEqual(values["Memory Available"], grouped(info["memoryAvailable"]))
        self.assertEqual(number(values["Memory Allocated"]),
                         number(values["Memory Size"]) - number(values["Memory Available"]))
        self.assertEqual(values["Cached Scripts"], str(info["cachedScripts"]))
        self.assertEqual(values["Removed Scripts"], str(info["removedScripts"]))
        self.assert_settings_follow(rows[10:])

    def assert_settings_follow(self, rows):
        self.assertEqual(rows[0][:1], ("Directive",))
        settings = [r[0] for r in rows[1:]]
        self.assertEqual(settings, sorted(settings))
        self.assertEqual(len(settings), 16)
        self.assertIn("lanternforge.check_permission", settings)
        self.assertIn("lanternforge.optimization_level", settings)
        self.assertIn("lanternforge.cache_key_file", settings)
        self.assertIn("lanternforge.allowed_admin_path", settings)

    def test_the_page_through_fpm_shows_every_workers_switches(self):
        site = self.make_site()
        fpm = self.start(site)
        result(fpm, site, "include", "plain.php")
        page = fpm.request(site.www / "info_page.php").text
        info = page_info(page)
        self.assertEqual(info["cachedScripts"], 3)  # api.php, plain.php, info_page.php
        self.assert_rows_with_segment(info_section(page), info)
        # Switched off on one worker: "false" on both pages.
        result(fpm, site, "caching", False)
        result(fpm, site, "check_mtime", False)
        for _ in range(2):
            holder = Holder(fpm, site)
            page = fpm.request(site.www / "info_page.php").text
            holder.release()
            rows = info_section(page)
            self.assertEqual(rows[2:5], [("Caching Enabled", "false"),
                                         ("Optimizer Enabled", "true"),
                                         ("Check mtime Enabled", "false")])

    def test_the_threads_own_setting_off_shows_false(self):
        site = self.make_site()
        fpm = self.start(site, pool_ini={"lanternforge.enable": "0"})
        rows = info_section(fpm.request(site.www / "info_page.php").text)
        self.assertEqual(rows[2], ("Caching Enabled", "false"))
        self.assertEqual(rows[3], ("Optimizer Enabled", "true"))

    def test_php_cgi_has_a_segment_and_cli_has_none(self):
        site = self.make_site()
        # php-cgi reports "cgi-fcgi" and gets the shared cache.
        done = run_cgi_loop(site.www / "info_page.php", 0, 1, ini=site.ini(),
                            extension=paths.EXTENSION, headers=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = info_section(done.stdout)
        self.assertEqual(rows[2:5], [("Caching Enabled", "true"), ("Optimizer Enabled", "true"),
                                     ("Check mtime Enabled", "true")])
        self.assertEqual([r[0] for r in rows[5:10]],
                         ["Memory Size", "Memory Available", "Memory Allocated",
                          "Cached Scripts", "Removed Scripts"])
        self.assertEqual(rows[8], ("Cached Scripts", "1"))
        # cli: no segment, so no memory or script rows, and lanternforge_info
        # gives null.
        done = run_php(["-r", "phpinfo(INFO_MODULES); var_dump(lanternforge_info());"],
                       ini=site.ini(), extension=paths.EXTENSION)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = text_section(done.stdout)
        self.assertEqual(rows[:5], [("Lanternforge support", "enabled"), ("Version", "0.9.6.1"),
                                    ("Caching Enabled", "false"), ("Optimizer Enabled", "false"),
                                    ("Check mtime Enabled", "false")])
        self.assert_settings_follow(rows[5:])
        self.assertTrue(done.stdout.endswith("NULL\n"), done.stdout[-200:])


# "[" + asctime's text (which ends in a line break) + "] [notice] ...".
REPORT = re.compile(r"^\[(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\n"
                    r"\] \[notice\] LANTERNFORGE\((\d+)\): PHP crashed on opline (\d+) of "
                    r"(\w+)\(\) at (\S+):(\d+)\n", re.M)


class CrashReport(AdminCase):
    def start_crashable(self, site: Site, **kwargs):
        env = {"ASAN_OPTIONS": NO_SANITIZER_SIGNALS, "UBSAN_OPTIONS": NO_SANITIZER_SIGNALS}
        return self.start(site, env=env, **kwargs)

    def crash_line(self, site: Site) -> int:
        lines = (site.www / "hold.php").read_text().split("\n")
        return next(i + 1 for i, line in enumerate(lines) if "lanternforge_test_crash(" in line)

    def test_a_fault_is_reported_and_the_held_entries_go_back(self):
        site = self.make_site()
        fpm = self.start_crashable(site)
        # (signal, what else holds at the fault)
        cases = [(sig, "") for sig in (signal.SIGSEGV, signal.SIGFPE, signal.SIGILL,
                                       signal.SIGABRT)]
        cases += [
            # Another thread holds stderr's stdio lock: the report does not
            # wait for it.
            (signal.SIGSEGV, "stderr_lock_elsewhere"),
            (signal.SIGABRT, "stderr_lock_elsewhere"),
            # The other worker holds the directory's locks: the entries the
            # crasher was the last to hold go back without them.
            (signal.SIGSEGV, "locks_elsewhere"),
            # A handler taking siginfo was in place first: it runs after the
            # report, with its three arguments.
            (signal.SIGSEGV, "siginfo_below"),
            (signal.SIGFPE, "siginfo_below"),
        ]
        for sig, around in cases:
            with self.subTest(signal=sig.name, around=around):
                self.warm(fpm, site, ("held_a.php",))
                started = time.time()
                log_start = len(fpm.output())
                query = {"crash": int(sig)}
                if around == "stderr_lock_elsewhere":
                    query["around"] = around
                if around == "siginfo_below":
                    query["siginfo_below"] = 1
                crasher = Holder(fpm, site, include=("held_a.php",), **query)
                # Its entries wait on the removed list while it holds them.
                result(fpm, site, "clear")
                self.assertEqual(result(fpm, site, "info")["removedScripts"], 2)
                locker = None
                if around == "locks_elsewhere":
                    locker = Holder(fpm, site, include=("held_a.php",), hold_locks=1)
                crasher.let_go()
                # Only this crash's report: the earlier signals' are in the log too.
                match = fpm.wait_for_output(REPORT.pattern, since=log_start)
                when, pid, op, function, file, line = match.groups()
                self.assertEqual(int(pid), crasher.pid)
                self.assertEqual(function, "lanternforge_test_crash")
                self.assertEqual(file, str(site.www / "hold.php"))
                self.assertEqual(int(line), self.crash_line(site))
                self.assertGreater(int(op), 0)
                # The request's start, in local time.
                stamp = time.mktime(time.strptime(when, "%a %b %d %H:%M:%S %Y"))
                self.assertLessEqual(abs(stamp - started), 5)
                fpm.wait_for_output(rf"child {crasher.pid} exited on signal {int(sig)}")
                self.assertIsNone(crasher.release())
                if around == "siginfo_below":
                    chained = fpm.wait_for_output(
                        rf"^siginfo handler: signal {int(sig)} with the siginfo of signal "
                        r"(-?\d+) from process (-?\d+), context (\d)$", since=log_start)
                    self.assertEqual(chained.groups(),
                                     (str(int(sig)), str(crasher.pid), "1"))
                    self.assertLess(match.start(), chained.start(), "the report comes first")
                if locker is not None:
                    self.assertEqual(locker.release().text, "aaa from held_a\n")
                # The handler gave the entries back: both were freed.
                self.assertEqual(result(fpm, site, "removed_scripts"), [])
                holders = result(fpm, site, "test_holders")
                self.assertNotIn(crasher.pid, {h["pid"] for h in holders})
                # The next requests are served, by a new worker too.
                deadline = time.monotonic() + 10
                while crasher.pid in fpm.worker_pids() or len(fpm.worker_pids()) < 2:
                    self.assertLess(time.monotonic(), deadline, fpm.output())
                    time.sleep(0.05)
                self.assertEqual(Holder(fpm, site, include=("held_a.php",)).release().text,
                                 "aaa from held_a\n")
                self.assert_sound(fpm, site)

    def test_the_handler_is_installed_once_per_process_keeping_the_first_dispositions(self):
        site = self.make_site()
        fpm = self.start_crashable(site, workers=1)
        everything_default = {"SIGSEGV": "default", "SIGFPE": "default", "SIGILL": "default",
                               "SIGABRT": "default"}
        self.assertEqual(result(fpm, site, "test_saved_handlers"), everything_default)
        # Installing again changes nothing: what it keeps is never itself, so
        # raising a signal again after a report cannot come back to it.
        answers = call(fpm, site, ["test_install_crash_handler_again"],
                       ["test_saved_handlers"])["answers"]
        self.assertEqual(answers[1]["result"], everything_default)
        # The next request of the same worker finds the same.
        self.assertEqual(result(fpm, site, "test_saved_handlers"), everything_default)
        # A handler taking siginfo is kept as one, flags and all.
        answers = call(fpm, site, ["test_siginfo_handler_below"],
                       ["test_saved_handlers"])["answers"]
        self.assertEqual(answers[1]["result"], dict.fromkeys(everything_default, "siginfo"))

    def test_a_fault_outside_any_php_code_gives_the_short_report(self):
        site = self.make_site()
        fpm = self.start_crashable(site)
        self.warm(fpm, site, ("held_a.php",))
        crasher = Holder(fpm, site, include=("held_a.php",), crash_at_end=int(signal.SIGSEGV))
        result(fpm, site, "clear")
        crasher.release()
        match = fpm.wait_for_output(r"^\[(.*)\n\] \[notice\] LANTERNFORGE\((\d+)\): (.*)\n")
        self.assertEqual(int(match.group(2)), crasher.pid)
        self.assertEqual(match.group(3), "PHP crashed")
        fpm.wait_for_output(rf"child {crasher.pid} exited on signal {int(signal.SIGSEGV)}")
        # The entries went back before the process ended.
        self.assertEqual(result(fpm, site, "removed_scripts"), [])
        self.assert_sound(fpm, site)

    def test_a_fault_inside_the_directorys_locks_does_not_hang_and_a_purge_reclaims(self):
        site = self.make_site()
        fpm = self.start_crashable(site)
        self.warm(fpm, site, ("held_a.php",))
        crasher = Holder(fpm, site, include=("held_a.php",), crash=int(signal.SIGSEGV),
                         around="directory_locks")
        result(fpm, site, "clear")
        crasher.release()
        self.assertIsNone(crasher.response)
        fpm.wait_for_output(r"LANTERNFORGE\(%d\): PHP crashed on opline" % crasher.pid)
        # The dead worker held the cross-process lock: the next locker takes
        # it over. Its entries are still counted as held by it...
        removed = scripts_by_file(result(fpm, site, "removed_scripts"))
        self.assertEqual(removed[site.lib("held_a.php")]["usecount"], 1)
        # ...until a purge gives back the holds of the dead.
        answers = call(fpm, site, ["purge"], ["removed_scripts"], ["info"])["answers"]
        self.assertEqual(answers[1]["result"], [])
        self.assertEqual(answers[2]["result"]["removedScripts"], 0)
        self.assert_sound(fpm, site)


if __name__ == "__main__":
    unittest.main()
