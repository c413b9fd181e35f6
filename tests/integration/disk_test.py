"""Cache files: scripts survive a restart of php-fpm, and a damaged, foreign
or planted cache file is refused without harm.

Every test stores scripts through one php-fpm with Lanternforge, stops it,
and starts another on the same lanternforge.cache_dir: its shared memory is
empty, so a script that is served without compiling (the log says `hit`) was
loaded from its cache file. Expected results come from php-fpm without
Lanternforge, as in hit_test.

To see what a load does with a file, the loader cases turn the stored script
into one that cannot be stored (its compile fails) but keeps its size and
modification time, and give the cache file the rewritten file's stamp (its
times to the nanosecond, inode and device), signed again with the server's
key where it was signed with it: a refused file then shows whether the load
deleted or kept it, since no store writes it again.
"""

import hashlib
import hmac
import os
import shutil
import stat
import time
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from pathlib import Path

from tests.harness import paths
from tests.harness.cgi_loop import run_cgi_loop
from tests.harness.file_opens import OpenWatch
from tests.harness.fpm import FpmServer
from tests.integration.hit_test import (BACKDATE_SECONDS, BASE_INI, CASES, CACHE_KINDS, FORGED,
                                        REQUESTS, Fixture, HitCase, Site, big_script)

HEADER = 60
NONCE = 48  # the header's 12 bytes from here
MAC = 16
# The earlier format: a 48-byte header and HMAC-SHA-256.
EARLIER_HEADER = 48
MAC_LABEL = b"lanternforge cache file MAC: GMAC AES-256-GCM"
HASH_DIGITS = "0123456789abcdef"


def cache_file_name(cache_dir: Path, key: str) -> str:
    """The name of the cache file of `key` in the running user's tree:
    cache_dir/<uid>/x/y//lanternforge-xy… (with the designed double slash)."""
    digest = hashlib.md5(key.encode()).hexdigest()
    return f"{cache_dir}/{os.geteuid()}/{digest[0]}/{digest[1]}//lanternforge-{digest}"


def cache_file(cache_dir: Path, key: str) -> Path:
    return Path(cache_file_name(cache_dir, key))


def u64(data: bytes, offset: int) -> int:
    return int.from_bytes(data[offset:offset + 8], "little")


def put(data: bytearray, offset: int, value: int, size: int) -> None:
    data[offset:offset + size] = (value % (1 << (8 * size))).to_bytes(size, "little")


def server_key(cache_dir: Path) -> bytes:
    """The secret the server made for the running user's cache files."""
    return (cache_dir / f"{os.geteuid()}.key").read_bytes()


def file_mac(key: bytes, data: bytes) -> bytes:
    """GMAC (AES-256-GCM, nothing encrypted) of the header and payload under
    the header's nonce and the key HKDF-SHA-256 derives from the server's
    secret: what follows them in the file."""
    derived = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=MAC_LABEL).derive(key)
    return AESGCM(derived).encrypt(bytes(data[NONCE:NONCE + 12]), b"", bytes(data[:-MAC]))


def sign(data: bytearray, key: bytes) -> None:
    """The CRC-32 of the payload and the MAC, as a writer with `key` would
    have computed them."""
    put(data, 44, zlib.crc32(bytes(data[HEADER:-MAC])), 4)
    data[-MAC:] = file_mac(key, bytes(data))


def signed_by(data: bytes, key: bytes) -> bool:
    return len(data) >= HEADER + MAC and hmac.compare_digest(data[-MAC:], file_mac(key, data))


# Offsets in the 8.2 block (docs/block-format.md).
ENTRY_LAYOUT = 12
ENTRY_NEXT = 128  # in a cache file: the block's address, the reader's relocation base
ENTRY_OP_ARRAY = 160
ENTRY_STAMP = 208
OP_ARRAY_LAST = 80
OP_ARRAY_OPCODES = 88
OP_ARRAY_LAST_LITERAL = 176
OP_ARRAY_FILENAME = 152
OP_OPCODE = 28
STRING_LEN = 16


def main_op_array(data: bytes) -> int:
    """Offset in the file of the main op array's record."""
    base = u64(data, HEADER + ENTRY_NEXT)
    return HEADER + u64(data, HEADER + ENTRY_OP_ARRAY) - base


def pointer_outside(data: bytearray) -> None:
    """The main op array's pointer names a place beyond the block."""
    size = len(data) - HEADER - MAC
    at = HEADER + ENTRY_OP_ARRAY
    put(data, at, u64(data, at) + size + 4096, 8)


def opcodes_outside(data: bytearray) -> None:
    """The main op array's ops lie before the block."""
    at = main_op_array(data) + OP_ARRAY_OPCODES
    put(data, at, u64(data, HEADER + ENTRY_NEXT) - 4096, 8)


def string_too_long(data: bytearray) -> None:
    """The main op array's file name claims more characters than the block has."""
    base = u64(data, HEADER + ENTRY_NEXT)
    name = HEADER + u64(data, main_op_array(data) + OP_ARRAY_FILENAME) - base
    put(data, name + STRING_LEN, len(data) - MAC, 8)


def opcode_out_of_range(data: bytearray) -> None:
    base = u64(data, HEADER + ENTRY_NEXT)
    ops = HEADER + u64(data, main_op_array(data) + OP_ARRAY_OPCODES) - base
    data[ops + OP_OPCODE] = 0xFF


def handler_choice_out_of_range(data: bytearray) -> None:
    """The main op array's first op has a handler choice the engine has not
    (docs/block-format.md: one byte per op behind the literals)."""
    base = u64(data, HEADER + ENTRY_NEXT)
    at = main_op_array(data)
    ops = HEADER + u64(data, at + OP_ARRAY_OPCODES) - base
    last = int.from_bytes(data[at + OP_ARRAY_LAST:at + OP_ARRAY_LAST + 4], "little")
    literals = int.from_bytes(data[at + OP_ARRAY_LAST_LITERAL:at + OP_ARRAY_LAST_LITERAL + 4],
                              "little")
    data[ops + (last * 32 + 15) // 16 * 16 + literals * 16] = 0xFF


def other_layout(data: bytearray) -> None:
    data[HEADER + ENTRY_LAYOUT] ^= 0x01


def flip_payload_byte(data: bytearray) -> None:
    data[HEADER + 100] ^= 0x40


def flip_nonce_byte(data: bytearray) -> None:
    data[NONCE + 5] ^= 0x01


def other_version(data: bytearray) -> None:
    data[24] ^= 0x01  # the PHP version word


def cut_header(data: bytearray) -> None:
    del data[20:]


def restamp(path: Path, script: str, key: bytes) -> None:
    """Gives the cache file at `path` the stamp of `script` as it is now, and
    signs it again, when it is signed with `key` (a change made without the
    key stays unsigned)."""
    data = bytearray(path.read_bytes())
    if not signed_by(bytes(data), key):
        return
    st = os.stat(script)
    at = HEADER + ENTRY_STAMP
    for value, size in ((st.st_mtime_ns // 10**9, 8), (st.st_ctime_ns // 10**9, 8),
                        (st.st_ino, 8), (st.st_dev, 8), (st.st_mtime_ns % 10**9, 4),
                        (st.st_ctime_ns % 10**9, 4)):
        put(data, at, value, size)
        at += size
    sign(data, key)
    path.write_bytes(bytes(data))


def patch_crc(data: bytearray) -> None:
    """Only the CRC, as someone who can write the file but lacks the key
    would make it agree with a change."""
    put(data, 44, zlib.crc32(bytes(data[HEADER:-MAC])), 4)


# The page the loader cases store, and a version of the same size that
# cannot be stored (its compile fails).
STORABLE = ("<?php\n$x = 'value';\necho \"x is {$x}\\n\";\nfunction helper() { return 42; }\n"
            "echo helper(), \"\\n\";\necho \"end of page\\n\";\n")
UNSTORABLE = STORABLE.replace("function helper()", "function helper(]")
assert len(STORABLE) == len(UNSTORABLE) and STORABLE != UNSTORABLE

DELETED, KEPT, LOADED, REWRITTEN = "deleted", "kept", "loaded", "rewritten"


class DiskCase(HitCase):
    def setUp(self):
        super().setUp()
        self.site = self.make_site()
        self.page = "page.php"
        self.old = time.time() - BACKDATE_SECONDS

    def serve_once(self, rels, ini=None) -> tuple[dict, str]:
        """One php-fpm with Lanternforge: each script requested once."""
        with self.site.lanternforge(ini) as server:
            served = {rel: self.site.serve(server, rel) for rel in rels}
            output = self.stop(server)
        self.assert_no_child_exits(output)
        return served, output


class RestartFromDisk(DiskCase):
    def test_every_fixture_is_served_from_disk_after_a_restart(self):
        site = self.site
        expected = self.expected(site, [(f.script, q) for f in CASES for q in f.queries])
        first, output = self.rounds(site, CASES)
        self.assert_no_child_exits(output)
        tree = snapshot_tree(site.cache_dir)
        self.assertEqual(len(tree), 1 + 16 + 256)  # the user's tree and its hash directories
        self.assertEqual({mode for _, mode in tree.values()}, {stat.S_IFDIR | 0o700})
        stored = {rel for f in CASES for rel in f.loads if f.stored or rel != f.script}
        for rel in sorted(stored):
            with self.subTest(file=rel):
                data = cache_file(site.cache_dir, site.path(rel)).read_bytes()
                self.assertEqual(data[:8], b"LANTERN2")
                self.assertEqual(int.from_bytes(data[32:36], "little"), len(data) - HEADER - MAC)
                self.assertEqual(zlib.crc32(data[HEADER:-MAC]),
                                 int.from_bytes(data[44:48], "little"))
                self.assertEqual(data[-MAC:], file_mac(server_key(site.cache_dir), data))
                self.assertEqual(os.stat(cache_file(site.cache_dir, site.path(rel))).st_mode & 0o777,
                                 0o600)
        # The second server: every request of every fixture runs without a
        # compile, the first one loaded from its file.
        served, output = self.rounds(site, CASES)
        self.assert_no_child_exits(output)
        for f in CASES:
            with self.subTest(fixture=f.script):
                self.assert_outcomes(f, served[f.script], expected)
                for rel, loads in f.loads.items():
                    if rel in stored:
                        self.assertEqual(self.kinds_for(site, rel, served[f.script]),
                                         [["hit"] * loads] * REQUESTS, rel)
                    else:
                        self.assertEqual(self.kinds_for(site, rel, served[f.script], CACHE_KINDS),
                                         [[]] * REQUESTS, rel)
        # Start-up made the tree again and changed nothing in it.
        self.assertEqual(snapshot_tree(site.cache_dir), tree)


    def test_scripts_included_once_are_loaded_without_opening_them(self):
        """After a restart, include_once and require_once of a stored script
        load its cache file; the script itself is opened by no process. A
        plain include is loaded without an open too, and a script that was
        not stored is opened and compiled."""
        site = self.site
        site.write("once.php", "<?php\nrequire_once __DIR__ . '/lib_a.php';\n"
                   "include_once __DIR__ . '/lib_b.php';\ninclude __DIR__ . '/lib_c.php';\n"
                   "require_once __DIR__ . '/lib_late.php';\n"
                   "echo a(), b(), c(), late(), \"\\n\";\n", self.old)
        for name in ("a", "b", "c"):
            site.write(f"lib_{name}.php", f"<?php\nfunction {name}() {{ return '{name}'; }}\n",
                       self.old)
        site.write("lib_late.php", "<?php\nfunction late() { return 'late'; }\n", self.old)
        expected = self.expected(site, [("once.php", "")])[("once.php", "")]
        self.serve_once(["once.php"])
        libs = ["lib_a.php", "lib_b.php", "lib_c.php", "lib_late.php"]
        for rel in libs:
            self.assertTrue(cache_file(site.cache_dir, site.path(rel)).exists(), rel)
        cache_file(site.cache_dir, site.path("lib_late.php")).unlink()
        with OpenWatch([site.path(rel) for rel in libs]) as watch:
            served, output = self.serve_once(["once.php"])
            opened = watch.opened()
        self.assert_no_child_exits(output)
        self.assertEqual(served["once.php"].outcome, expected)
        self.assertEqual(sorted(served["once.php"].events),
                         sorted([("hit", site.path(rel)) for rel in ("once.php", *libs[:3])]
                                + [("cached", site.path("lib_late.php"))]))
        self.assertEqual(opened, [site.path("lib_late.php")])


def snapshot_tree(cache_dir: Path) -> dict[str, tuple[int, int]]:
    """(inode, mode) of every directory below cache_dir."""
    return {str(p): (p.stat().st_ino, p.stat().st_mode)
            for p in cache_dir.rglob("*") if p.is_dir()}


class LoaderOutcomes(DiskCase):
    """One stored page, its cache file changed or replaced before the
    restart; the page itself then either kept as stored or turned into the
    unstorable version of the same size and time."""

    CASES = (
        # name, change of the file, who signs it afterwards (nobody, the
        # server's key, another key), the page after it, fate of the file,
        # whether the restart serves the stored page (hit), settings
        ("one payload byte flipped", flip_payload_byte, None, UNSTORABLE, DELETED, False, {}),
        ("one payload byte flipped, CRC right", lambda d: (flip_payload_byte(d), patch_crc(d)),
         None, UNSTORABLE, DELETED, False, {}),
        ("signed with another key", lambda d: None, "other", UNSTORABLE, DELETED, False, {}),
        ("MAC cut off", lambda d: d.__delitem__(slice(-MAC, None)), None, UNSTORABLE, DELETED,
         False, {}),
        ("nonce changed", flip_nonce_byte, None, UNSTORABLE, DELETED, False, {}),
        ("header word changed", other_version, None, UNSTORABLE, DELETED, False, {}),
        ("header cut to 20 bytes", cut_header, None, UNSTORABLE, KEPT, False, {}),
        ("another PHP version", other_version, "server", UNSTORABLE, DELETED, False, {}),
        ("another PHP version, page storable", other_version, "server", STORABLE, REWRITTEN,
         False, {}),
        ("another layout or build", other_layout, "server", UNSTORABLE, DELETED, False, {}),
        ("written at another optimization level", None, "server", STORABLE, REWRITTEN, False,
         {"lanternforge.optimization_level": "0"}),
        ("written at another optimization level, page unstorable", None, "server", UNSTORABLE,
         DELETED, False, {"lanternforge.optimization_level": "0x7FFEBFFE"}),
        ("pointer outside the block, signed", pointer_outside, "server", UNSTORABLE, DELETED,
         False, {}),
        ("ops before the block, signed", opcodes_outside, "server", UNSTORABLE, DELETED, False,
         {}),
        ("string longer than the block, signed", string_too_long, "server", UNSTORABLE, DELETED,
         False, {}),
        ("opcode out of range, signed", opcode_out_of_range, "server", UNSTORABLE, DELETED,
         False, {}),
        ("handler choice out of range, signed", handler_choice_out_of_range, "server",
         UNSTORABLE, DELETED, False, {}),
        ("unchanged", None, None, UNSTORABLE, LOADED, True, {}),
    )

    def run_case(self, change, page_after, fate, hit, ini, edit_time=None, forged=False,
                 stamped=True):
        """`stamped`: a page rewritten with the same size and time gets its
        new stamp in the cache file too, so that only the change under test
        can refuse the file."""
        site, page = self.site, self.page
        site.write(page, STORABLE, self.old)
        site.write("gate.php", STORABLE.replace("page", "else"), self.old)
        expected = {}
        with site.oracle() as server:
            for text in (STORABLE, UNSTORABLE):
                site.write(page, text, self.old)
                expected[text] = site.serve(server, page).outcome
            self.assert_no_child_exits(self.stop(server))
        site.write(page, STORABLE, self.old)
        first, _ = self.serve_once([page, "gate.php"])
        self.assertEqual(first[page].events, [("cached", site.path(page))])
        path = cache_file(site.cache_dir, site.path(page))
        fresh = path.read_bytes()
        planted = change(path) if change is not None else None
        site.write(page, page_after, self.old if edit_time is None else edit_time)
        if stamped and edit_time is None and (path.exists() and not path.is_symlink()):
            restamp(path, site.path(page), server_key(site.cache_dir))
        before = path.read_bytes() if path.exists() or path.is_symlink() else None
        served, _ = self.serve_once([page], ini)
        s = served[page]
        self.assertEqual(s.outcome, expected[STORABLE if hit else page_after])
        wanted = [("hit", site.path(page))] if hit else (
            [("cached", site.path(page))] if fate == REWRITTEN else [])
        if forged:  # said in the log before the compile
            wanted.insert(0, (FORGED, cache_file_name(site.cache_dir, site.path(page))))
        self.assertEqual(s.events, wanted)
        if fate == DELETED:
            self.assertFalse(path.exists() or path.is_symlink(), "the file was not deleted")
        elif fate in (KEPT, LOADED):
            self.assertTrue(path.exists() or path.is_symlink(), "the file was deleted")
            if planted is None:
                self.assertEqual(path.read_bytes(), before, "the file changed")
        elif fate == REWRITTEN:
            data = path.read_bytes()
            self.assertEqual(data[:32], fresh[:32], "not written with this build's header")
            self.assertNotEqual(data, before)
        return path, planted

    def test_changed_files(self):
        for name, change, signer, page_after, fate, hit, ini in self.CASES:
            with self.subTest(case=name):
                self.setUp()

                def rewrite(path, change=change, signer=signer):
                    data = bytearray(path.read_bytes())
                    change(data)
                    if signer is not None:
                        sign(data, server_key(self.site.cache_dir) if signer == "server"
                             else os.urandom(32))
                    path.write_bytes(bytes(data))

                self.run_case(rewrite if change else None, page_after, fate, hit, ini,
                              forged=fate == DELETED and signer != "server")

    def test_a_forged_file_is_deleted_and_the_script_runs_its_own_code(self):
        """Another script's file made to pass for the page's by someone who
        can write the cache tree but lacks the key: its key and names
        patched (same length, same time and size), its CRC recomputed."""
        def forge(path):
            data = cache_file(self.site.cache_dir, self.site.path("gate.php")).read_bytes()
            other, own = self.site.path("gate.php").encode(), self.site.path(self.page).encode()
            self.assertEqual(len(other), len(own))
            forged = bytearray(data.replace(other, own))
            patch_crc(forged)
            path.write_bytes(bytes(forged))
        self.run_case(forge, STORABLE, REWRITTEN, False, {}, forged=True)

    def test_a_file_of_the_earlier_format_is_deleted_and_compiled_again(self):
        """The same file as the earlier format wrote it (48-byte header,
        HMAC-SHA-256 of header and payload with the secret itself): refused
        as another build's file, without the log's line for a forged one."""
        def earlier(path):
            data = path.read_bytes()
            old = bytearray(b"LANTERNF" + data[8:EARLIER_HEADER] + data[HEADER:-MAC])
            old += hmac.new(server_key(self.site.cache_dir), bytes(old), hashlib.sha256).digest()
            path.write_bytes(bytes(old))
        for page_after, fate in ((STORABLE, REWRITTEN), (UNSTORABLE, DELETED)):
            with self.subTest(page_after=page_after):
                self.setUp()
                self.run_case(earlier, page_after, fate, False, {})

    def test_edited_script(self):
        # The same size and modification time: the status-change time tells.
        for name, check, fate, hit, later in (
                ("checks on", "1", DELETED, False, 30),
                ("checks off", "0", LOADED, True, 30),
                ("same size and time, checks on", "1", DELETED, False, 0)):
            with self.subTest(case=name):
                self.setUp()
                self.run_case(None, UNSTORABLE, fate, hit, {"lanternforge.check_mtime": check},
                              edit_time=self.old + later, stamped=False)

    def test_another_scripts_file_is_kept(self):
        def other_scripts_file(path):
            other = cache_file(self.site.cache_dir, self.site.path("gate.php"))
            shutil.copyfile(other, path)
        self.run_case(other_scripts_file, UNSTORABLE, KEPT, False, {})

    def test_planted_files_are_refused_and_left_alone(self):
        def symlink(path):
            target = self.site.root / "elsewhere"
            shutil.move(path, target)
            os.symlink(target, path)
            return target

        def writable_by_others(path):
            os.chmod(path, 0o666)
            return path

        def other_owner(path):
            os.chown(path, 65534, 65534)
            return path

        cases = [("symlink in place of the file", symlink),
                 ("file writable by others", writable_by_others)]
        if os.geteuid() == 0:
            cases.append(("file owned by another user", other_owner))
        for name, plant in cases:
            with self.subTest(case=name):
                self.setUp()
                path, planted = self.run_case(plant, UNSTORABLE, KEPT, False, {})
                if plant is symlink:
                    self.assertTrue(path.is_symlink())
                    self.assertEqual(planted.read_bytes()[:8], b"LANTERN2")
                elif plant is other_owner:
                    self.assertEqual(path.stat().st_uid, 65534)
                else:
                    self.assertEqual(path.stat().st_mode & 0o777, 0o666)


class AnotherServer(DiskCase):
    def test_a_file_stored_by_php_cgi_serves_php_fpm_with_its_own_values(self):
        site = self.site
        site.write("sapi.php", "<?php\necho PHP_SAPI, ' ', PHP_BINARY, ' ', __FILE__, \"\\n\";\n",
                   self.old)
        ini = {**BASE_INI, "lanternforge.debug": "1", "lanternforge.log_file": str(site.log),
               "lanternforge.cache_dir": str(site.cache_dir)}
        stored = run_cgi_loop(site.www / "sapi.php", 0, 1, ini=ini, headers=False)
        self.assertEqual(stored.returncode, 0, stored.stderr)
        self.assertTrue(stored.stdout.startswith("cgi-fcgi "), stored.stdout)
        self.assertTrue(cache_file(site.cache_dir, site.path("sapi.php")).exists())
        expected = self.expected(site, [("sapi.php", "")])[("sapi.php", "")]
        self.assertTrue(expected[1].startswith("fpm-fcgi "), expected)
        served, _ = self.serve_once(["sapi.php"])
        self.assertEqual(served["sapi.php"].events, [("hit", site.path("sapi.php"))])
        self.assertEqual(served["sapi.php"].outcome, expected)


class CacheDirTooLong(DiskCase):
    def test_a_cache_dir_too_long_for_file_names_is_said_and_the_page_served(self):
        site = self.site
        site.write("page.php", STORABLE, self.old)
        long_dir = site.root / ("d" * 230)
        ini = {**BASE_INI, "lanternforge.cache_dir": str(long_dir)}
        result = run_cgi_loop(site.www / "page.php", 0, 1, ini=ini, headers=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("end of page", result.stdout)
        self.assertIn(f'[Lanternforge] lanternforge.cache_dir "{long_dir}" is too long '
                      f"({len(str(long_dir))} characters) to hold cache files: the disk cache is "
                      "off", result.stderr)
        self.assertFalse(long_dir.exists())


class UntrustedTree(DiskCase):
    def test_no_file_is_written_into_a_directory_others_may_write(self):
        site, page = self.site, self.page
        site.write(page, STORABLE, self.old)
        name = cache_file_name(site.cache_dir, site.path(page))
        hash_dir = Path(name).parent
        hash_dir.mkdir(parents=True, mode=0o700)
        os.chmod(hash_dir.parent, 0o777)  # start-up leaves existing directories alone
        with site.lanternforge() as server:
            served = [site.serve(server, page) for _ in range(2)]
            output = self.stop(server)
        self.assert_no_child_exits(output)
        self.assertEqual(stat.S_IMODE(hash_dir.parent.stat().st_mode), 0o777)
        self.assertFalse(Path(name).exists())
        log = site.log.read_text()
        self.assertIn(f'LANTERNFORGE: Open for write failed for "{name}": Operation not permitted\n',
                      log)
        # The store into shared memory goes on.
        self.assertEqual([[k for k, _ in s.events if k in CACHE_KINDS] for s in served],
                         [["cached"], ["hit"]])


class SharedMemoryFull(DiskCase):
    def test_script_too_big_for_the_segment_is_served_from_request_memory(self):
        site = self.site
        site.write("big.php", big_script(), self.old)
        site.write("keys.php", "<?php echo json_encode(lanternforge_test_cached_keys(), JSON_UNESCAPED_SLASHES), \"\\n\";\n",
                   self.old)
        big, small = Fixture("big.php"), Fixture("functions.php")
        expected = self.expected(site, [(big.script, ""), (small.script, "")])
        ini = {**BASE_INI, "lanternforge.debug": "1", "lanternforge.log_file": str(site.log),
               "lanternforge.cache_dir": str(site.cache_dir), "lanternforge.shm_size": "1"}
        hooks = paths.VARIANTS / "lanternforge_test_hooks.so"
        for server_run in range(2):
            with FpmServer(extension=hooks, ini=ini, workers=1) as server:
                served = {f.script: [site.serve(server, f.script) for _ in range(REQUESTS)]
                          for f in (big, small)}
                keys = site.serve(server, "keys.php").outcome
                output = self.stop(server)
            self.assert_no_child_exits(output)
            with self.subTest(server=server_run + 1):
                for f in (big, small):
                    self.assert_outcomes(f, served[f.script], expected)
                # Stored to disk alone by the first request of the first
                # server; from then on loaded into request memory by every
                # request.
                first = ["cached"] if server_run == 0 else ["hit"]
                self.assertEqual([[k for k, _ in s.events] for s in served[big.script]],
                                 [first] + [["hit"]] * (REQUESTS - 1))
                self.assertTrue(cache_file(site.cache_dir, site.path(big.script)).exists())
                self.assertEqual(keys[0], 200)
                self.assertNotIn(site.path(big.script), keys[1])
                self.assertIn(site.path(small.script), keys[1])


if __name__ == "__main__":
    import unittest
    unittest.main()
