"""Pools of different users under one php-fpm master running as root, as
Debian runs PHP: a cached script reaches only a process that may read its
file, listings show only such scripts, and each user keeps cache files of
its own.

Two users are made for the tests (lf-iso-a, lf-iso-b). User A owns a
directory (mode 0711 or 0700) with a secret script (0600); user B's script
includes whatever file it is given, by each include form. Every outcome of
B is compared with the engine without the cache, which says "Permission
denied".
"""

import os
import pwd
import subprocess
import time
import unittest
from pathlib import Path

from tests.harness import paths
from tests.harness.case import EngineTestCase
from tests.harness.fpm import FpmServer

USERS = ("lf-iso-a", "lf-iso-b")
HOOKS = paths.VARIANTS / "lanternforge_test_hooks.so"
FORMS = ("include", "include_once", "require", "require_once")

INCLUDER = """<?php
$f = $_GET['f'];
switch ($_GET['how']) {
    case 'include': $r = include $f; break;
    case 'include_once': $r = include_once $f; break;
    case 'require': $r = require $f; break;
    case 'require_once': $r = require_once $f; break;
}
echo "\\nend\\n";
"""
LISTER = """<?php
foreach (lanternforge_cached_scripts() as $row) { echo $row['file'], "\\n"; }
foreach (lanternforge_removed_scripts() as $row) { echo 'removed ', $row['file'], "\\n"; }
"""


def ensure_user(name: str) -> pwd.struct_passwd:
    try:
        return pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--user-group",
                        "--shell", "/usr/sbin/nologin", name], check=True)
        return pwd.getpwnam(name)


@unittest.skipUnless(os.geteuid() == 0, "makes users and runs pools as them: needs root")
class PoolsOfTwoUsers(EngineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.a, cls.b = (ensure_user(u) for u in USERS)

    def make_site(self, a_mode: int) -> Path:
        root = Path(os.path.realpath(self.make_tmpdir()))
        os.chmod(root, 0o755)
        for name, user, mode in (("a", self.a, a_mode), ("b", self.b, 0o755)):
            d = root / name
            d.mkdir()
            os.chown(d, user.pw_uid, user.pw_gid)
            os.chmod(d, mode)
        old = time.time() - 60
        files = {
            "a/secret.php": (self.a, 0o600, "<?php echo 'the secret of A';\n"),
            "a/list.php": (self.a, 0o644, LISTER),
            "b/inc.php": (self.b, 0o644, INCLUDER),
            "b/list.php": (self.b, 0o644, LISTER),
        }
        for rel, (user, mode, text) in files.items():
            p = root / rel
            p.write_text(text)
            os.chown(p, user.pw_uid, user.pw_gid)
            os.chmod(p, mode)
            os.utime(p, (old, old))
        return root

    def server(self, root: Path, extension, ini=None) -> FpmServer:
        settings = {"display_errors": "1", "html_errors": "0", "error_reporting": "-1",
                    "log_errors": "0"}
        if extension is not None:
            settings.update({"lanternforge.cache_dir": str(root / "cache"),
                             "lanternforge.debug": "1",
                             "lanternforge.log_file": str(root / "lf.log"),
                             "lanternforge.allowed_admin_path": f"{root}/a;{root}/b"})
        settings.update(ini or {})
        return self.start_fpm(extension=extension, ini=settings, workers=1,
                              pool_config={"user": self.a.pw_name, "group": self.a.pw_name},
                              extra_pools={"b": {"user": self.b.pw_name, "group": self.b.pw_name}})

    @staticmethod
    def outcome(server: FpmServer, script: Path, query=None, pool=None):
        r = server.request(script, query=query or {}, pool=pool)
        return r.status, r.text

    def b_tries(self, server: FpmServer, root: Path) -> dict:
        return {how: self.outcome(server, root / "b/inc.php",
                                  {"how": how, "f": str(root / "a/secret.php")}, pool="b")
                for how in FORMS}

    def test_b_never_gets_a_script_that_a_served(self):
        for a_mode in (0o711, 0o700):
            for check_mtime in ("1", "0"):
                with self.subTest(directory=oct(a_mode), check_mtime=check_mtime):
                    root = self.make_site(a_mode)
                    oracle = self.server(root, None)
                    expected = self.b_tries(oracle, root)
                    oracle.close()
                    for how, (status, text) in expected.items():
                        self.assertNotIn("the secret of A", text, how)
                        self.assertIn("Permission denied", text, how)
                    server = self.server(root, paths.EXTENSION, {"lanternforge.check_mtime": check_mtime})
                    secret = root / "a/secret.php"
                    # A serves (and so caches) its secret, twice: a hit.
                    for _ in range(2):
                        self.assertEqual(self.outcome(server, secret), (200, "the secret of A"))
                    self.assertEqual(self.b_tries(server, root), expected)
                    # Through the include_once shortcut of a file B has
                    # included before (its resolution is remembered).
                    self.assertEqual(self.b_tries(server, root), expected)
                    self.assertEqual(self.outcome(server, secret), (200, "the secret of A"))
                    log = (root / "lf.log").read_text()
                    self.assertGreaterEqual(log.count(f'LANTERNFORGE hit: "{secret}"'), 2, log)
                    server.close()

    def test_listings_show_only_what_the_caller_may_read(self):
        root = self.make_site(0o711)
        server = self.server(root, HOOKS)
        secret = str(root / "a/secret.php")
        self.assertEqual(self.outcome(server, root / "a/secret.php"), (200, "the secret of A"))
        b_sees = self.outcome(server, root / "b/list.php", pool="b")
        a_sees = self.outcome(server, root / "a/list.php")
        self.assertEqual(b_sees[0], 200)
        self.assertNotIn(secret, b_sees[1])
        self.assertIn(str(root / "b/list.php"), b_sees[1])
        self.assertIn(secret, a_sees[1].splitlines())

    def test_each_user_writes_and_loads_cache_files_of_its_own(self):
        root = self.make_site(0o711)
        pages = {"a": root / "a/secret.php", "b": root / "b/list.php"}
        server = self.server(root, HOOKS)
        for pool, page in pages.items():
            self.assertEqual(self.outcome(server, page, pool=None if pool == "a" else "b")[0], 200)
        server.stop()
        output = server.output()
        self.assertNotIn("Open for write failed", (root / "lf.log").read_text() + output)
        cache = root / "cache"
        self.assertEqual(cache.stat().st_mode & 0o7777, 0o1733)
        for user, pool in ((self.a, "a"), (self.b, "b")):
            tree = cache / str(user.pw_uid)
            self.assertEqual((tree.stat().st_uid, tree.stat().st_mode & 0o777), (user.pw_uid, 0o700))
            files = list(tree.rglob("lanternforge-*"))
            self.assertTrue(files, f"no cache file of {user.pw_name}")
            self.assertEqual({f.stat().st_uid for f in files}, {user.pw_uid})
        # After a restart every page is loaded from its user's file.
        (root / "lf.log").unlink()
        server = self.server(root, HOOKS)
        for pool, page in pages.items():
            self.assertEqual(self.outcome(server, page, pool=None if pool == "a" else "b")[0], 200)
        server.close()
        log = (root / "lf.log").read_text()
        for page in pages.values():
            self.assertIn(f'LANTERNFORGE hit: "{page}"', log)
            self.assertNotIn(f'LANTERNFORGE cached: "{page}"', log)


# A root worker reads a secret script (root's, mode 0600) by include_once
# until a request drops its effective user; the next request's
# include_once must be refused as the engine refuses it, although the
# same worker was allowed to read the same version of the file before.
DROPPER = """<?php
$r = include_once $_GET['f'];
echo "\\nend\\n";
if (isset($_GET['drop'])) { posix_setegid((int) $_GET['drop']); posix_seteuid((int) $_GET['drop']); }
"""


@unittest.skipUnless(os.geteuid() == 0, "drops the worker's user: needs root")
class AWorkerThatChangesItsUser(EngineTestCase):
    def test_what_it_could_read_before_is_asked_for_again(self):
        nobody = pwd.getpwnam("nobody")
        outcomes = {}
        for extension in (None, paths.EXTENSION):
            root = Path(os.path.realpath(self.make_tmpdir()))
            os.chmod(root, 0o755)
            secret, dropper = root / "secret.php", root / "dropper.php"
            secret.write_text("<?php echo 'the secret of root';\n")
            os.chmod(secret, 0o600)
            dropper.write_text(DROPPER)
            os.chmod(dropper, 0o644)
            old = time.time() - 60
            for p in (secret, dropper):
                os.utime(p, (old, old))
            settings = {"display_errors": "1", "html_errors": "0", "log_errors": "0"}
            if extension is not None:
                settings.update({"lanternforge.cache_dir": str(root / "cache"),
                                 "lanternforge.debug": "1",
                                 "lanternforge.log_file": str(root / "lf.log")})
            server = self.start_fpm(extension=extension, ini=settings, workers=1,
                                    extra_extensions=("posix",))
            # Stored, then hit twice (the second from the remembered
            # resolution and its remembered permission), then dropped.
            runs = [{"f": str(secret)} for _ in range(3)]
            runs.append({"f": str(secret), "drop": str(nobody.pw_uid)})
            runs.append({"f": str(secret)})
            outcomes[extension] = [
                (r.status, r.text.replace(str(root), "ROOT"))
                for r in (server.request(dropper, query=q) for q in runs)]
            server.close()
            if extension is not None:
                log = (root / "lf.log").read_text()
                self.assertGreaterEqual(log.count(f'LANTERNFORGE hit: "{secret}"'), 3, log)
        bare, cached = outcomes[None], outcomes[paths.EXTENSION]
        self.assertIn("the secret of root", bare[3][1])
        self.assertNotIn("the secret of root", bare[4][1])
        self.assertIn("Permission denied", bare[4][1])
        self.assertEqual(cached, bare)


if __name__ == "__main__":
    unittest.main()
