"""The extension shell on the real engine: both load paths, the Zend
extension list, the version check, settings and constants."""

import json
import unittest

from tests.harness import paths
from tests.harness.case import EngineTestCase
from tests.harness.cli import run_php
from tests.harness.fpm import FpmServer

PROBES = paths.BUILD_DIR / "tests" / "probes"
WRONG_VERSION = paths.VARIANTS / "lanternforge_expects_8_2_0.so"
SETTINGS_SCRIPT = paths.FIXTURES / "shell" / "settings.php"

DEFAULTS = {
    "lanternforge.enable": "1",
    "lanternforge.optimizer": "1",
    "lanternforge.shm_size": "0",
    "lanternforge.shm_max": "0",
    "lanternforge.shm_ttl": "0",
    "lanternforge.shm_prune_period": "0",
    "lanternforge.debug": "1",
    "lanternforge.log_file": "",
    "lanternforge.check_mtime": "1",
    "lanternforge.shm_only": "0",
    "lanternforge.allowed_admin_path": "",
    "lanternforge.cache_dir": "/tmp/lanternforge",
    "lanternforge.filter": "",
    "lanternforge.optimization_level": "0x7FFEBFFF",
}
CONSTANTS = {
    "LANTERNFORGE_VERSION": "0.9.6.1",
    "LANTERNFORGE_SHM_AND_DISK": 0,
    "LANTERNFORGE_SHM": 1,
    "LANTERNFORGE_SHM_ONLY": 2,
    "LANTERNFORGE_DISK_ONLY": 3,
    "LANTERNFORGE_NONE": 4,
}
WRONG_VERSION_MESSAGE = (
    '[Lanternforge] This build of "Lanternforge" was compiled for PHP version 8.2.0. '
    "Rebuild it for your PHP version ({}) or download precompiled binaries.\n")


def module_sections(output: str) -> dict[str, list[str]]:
    """The [PHP Modules] and [Zend Modules] lists of `php -m`."""
    sections: dict[str, list[str]] = {}
    current = None
    for line in output.splitlines():
        if line.startswith("["):
            current = line
            sections[current] = []
        elif line and current:
            sections[current].append(line)
    return sections


def extension_list(extensions: list[str], lanternforge_as: str = "zend_extension"):
    """Runs the CLI with the named Zend extensions in order ("lf" is us) and
    returns (elements, count line, stderr) as the reporter probe saw them."""
    args = []
    for name in extensions:
        if name == "lf":
            args += ["-d", f"{lanternforge_as}={paths.EXTENSION}"]
        else:
            args += ["-d", f"zend_extension={PROBES / name}.so"]
    proc = run_php(args + ["-r", "echo probe_zend_extensions();"], extension=None)
    lines = proc.stdout.splitlines()
    elements = [tuple(line.split("|")) for line in lines[:-1]]
    return proc, elements, lines[-1] if lines else ""


class LoadPaths(EngineTestCase):
    def test_both_load_paths_register_both_roles(self):
        for load_as in ("zend_extension", "extension"):
            with self.subTest(load_as=load_as):
                proc = run_php(["-m"], load_as=load_as)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                sections = module_sections(proc.stdout)
                self.assertIn("Lanternforge", sections["[PHP Modules]"])
                self.assertEqual(sections["[Zend Modules]"], ["Lanternforge"])
                self.assertEqual(proc.stderr, "")

    def test_loading_both_ways_is_fatal_with_status_one(self):
        proc = run_php(["-d", f"zend_extension={paths.EXTENSION}",
                        "-d", f"extension={paths.EXTENSION}", "-r", "echo 'ran';"],
                       extension=None)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("Fatal error: [Lanternforge] Lanternforge 0.9.6.1 can not be loaded twice",
                      proc.stdout + proc.stderr)
        self.assertNotIn("ran", proc.stdout)

    def test_the_engine_refuses_a_second_zend_extension_line(self):
        proc = run_php(["-d", f"zend_extension={paths.EXTENSION}",
                        "-d", f"zend_extension={paths.EXTENSION}", "-r", "echo 'ran';"],
                       extension=None)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout, "ran")
        self.assertIn("Cannot load Lanternforge - it was already loaded", proc.stderr)


class ZendExtensionList(EngineTestCase):
    def test_our_element_heads_the_list_after_start_up(self):
        cases = [
            ["probe_reporter", "lf"],
            ["lf", "probe_reporter"],
            ["probe_reporter", "probe_plain", "lf"],
            ["probe_reporter", "lf", "probe_plain"],
            ["lf", "probe_reporter", "probe_plain"],
        ]
        for order in cases:
            with self.subTest(order=order):
                proc, elements, count = extension_list(order)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                names = [e[0] for e in elements]
                probes = {"probe_reporter": "Probe Reporter", "probe_plain": "Probe Plain"}
                expected = ["Lanternforge"] + [probes[n] for n in order if n != "lf"]
                self.assertEqual(names, expected)
                self.assertEqual(count, f"count {len(order)} walked {len(order)}")
                # Every record has its own start-up function again, and every
                # probe's start-up ran exactly once.
                for name, _, _, startup_object in elements:
                    own = "lanternforge.so" if name == "Lanternforge" else None
                    if own:
                        self.assertEqual(startup_object, own)
                    else:
                        self.assertTrue(startup_object.startswith("probe_"), elements)
                for n in order:
                    if n != "lf":
                        self.assertEqual(proc.stderr.count(f"probe startup: {probes[n]}\n"), 1)

    def test_another_optimizer_loses_its_op_array_handler(self):
        for order in (["probe_reporter", "probe_zend_optimizer", "lf"],
                      ["lf", "probe_reporter", "probe_zend_optimizer"]):
            with self.subTest(order=order):
                _, elements, _ = extension_list(order)
                handlers = {e[0]: e[2] for e in elements}
                self.assertEqual(handlers["Zend Optimizer"], "0")
        # Without us, the probe keeps it: the report is not blind.
        _, elements, _ = extension_list(["probe_reporter", "probe_zend_optimizer"])
        self.assertEqual({e[0]: e[2] for e in elements}["Zend Optimizer"], "1")

    def test_module_only_adds_a_record_without_handle_at_the_head(self):
        proc, elements, count = extension_list(["probe_reporter", "lf", "probe_plain"],
                                               lanternforge_as="extension")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(elements[0][:2], ("Lanternforge", "0"))
        self.assertEqual([e[0] for e in elements[1:]], ["Probe Reporter", "Probe Plain"])
        self.assertEqual(count, "count 3 walked 3")


class VersionCheck(EngineTestCase):
    def test_a_build_for_another_php_version_stays_inert(self):
        script = ("var_dump(ini_get('lanternforge.enable'), defined('LANTERNFORGE_VERSION'));"
                  " echo 6 * 7, PHP_EOL;")
        for load_as in ("zend_extension", "extension"):
            with self.subTest(load_as=load_as):
                proc = run_php(["-r", script], extension=WRONG_VERSION, load_as=load_as)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                version = run_php(["-r", "echo PHP_VERSION;"], extension=None).stdout
                self.assertEqual(proc.stderr, WRONG_VERSION_MESSAGE.format(version))
                self.assertEqual(proc.stdout, "bool(false)\nbool(false)\n42\n")


class SettingsUnderFpm(EngineTestCase):
    def query(self, server, query=""):
        response = server.request(str(SETTINGS_SCRIPT), query=query)
        self.assertEqual(response.status, 200, response.body)
        return json.loads(response.body)

    def test_defaults_and_constants(self):
        with FpmServer(workers=1) as server:
            result = self.query(server)
        self.assertEqual(result["sapi"], "fpm-fcgi")
        self.assertEqual(result["settings"], DEFAULTS)
        self.assertEqual(result["constants"], CONSTANTS)

    def test_configured_values_read_back_whole(self):
        ini = {
            "lanternforge.filter": "*.php !*/test/*",
            "lanternforge.shm_size": "64M",
            "lanternforge.cache_dir": "/tmp/lf-settings-test",
            "lanternforge.allowed_admin_path": "/srv/admin;/srv/tools",
            "lanternforge.optimization_level": "0x7FFFBFFF",
        }
        with FpmServer(workers=1, ini=ini) as server:
            result = self.query(server)
        for name, value in ini.items():
            self.assertEqual(result["settings"][name], value)

    def test_ini_set_holds_for_the_rest_of_the_request_only(self):
        cases = [
            ("lanternforge.enable", "0"),
            ("lanternforge.optimizer", "0"),
            ("lanternforge.filter", "*.inc  !a/*"),
        ]
        with FpmServer(workers=1) as server:
            for name, value in cases:
                with self.subTest(name=name):
                    changed = self.query(server, f"set={name}&to={value}")
                    self.assertEqual(changed["ini_set"], DEFAULTS[name])
                    self.assertEqual(changed["settings"][name], value)
                    self.assertEqual(self.query(server)["settings"][name], DEFAULTS[name])

    def test_system_settings_refuse_ini_set(self):
        with FpmServer(workers=1) as server:
            for name in ("lanternforge.shm_size", "lanternforge.cache_dir",
                         "lanternforge.debug", "lanternforge.shm_only",
                         "lanternforge.optimization_level"):
                with self.subTest(name=name):
                    result = self.query(server, f"set={name}&to=7")
                    self.assertIs(result["ini_set"], False)
                    self.assertEqual(result["settings"][name], DEFAULTS[name])


class RefusedOptimizationLevels(EngineTestCase):
    def test_each_is_said_at_start_up_with_the_default_used_instead(self):
        cases = [
            ("-1", "a pass mask is not negative"),
            ("all", "it is not a number"),
            (" 1", "it is not a number"),
            ("0x7FFEBFFFF", "a pass mask is at most 0x7FFFFFFF"),
            ("4294967295", "a pass mask is at most 0x7FFFFFFF"),
            ("12abc", "it is not a number, in decimal or 0x hexadecimal, alone"),
            ("0x", "it is not a number, in decimal or 0x hexadecimal, alone"),
        ]
        for value, why in cases:
            with self.subTest(value=value):
                proc = run_php(["-r", "echo 'ran';"],
                               ini={"lanternforge.optimization_level": value})
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, "ran")
                self.assertEqual(proc.stderr,
                                 f'[Lanternforge] lanternforge.optimization_level "{value}" is '
                                 f"refused ({why}): the default of 0x7FFEBFFF is used\n")
        for value in ("0", "0x7FFEBFFF", "2147483647", ""):
            with self.subTest(value=value):
                proc = run_php(["-r", "echo 'ran';"],
                               ini={"lanternforge.optimization_level": value})
                self.assertEqual((proc.stdout, proc.stderr), ("ran", ""))


class FilterPatternsThatCanNeverMatch(EngineTestCase):
    def test_they_are_left_out_and_said_at_start_up_and_on_ini_set(self):
        proc = run_php(["-r", 'ini_set("lanternforge.filter", "*.inc [x"); '
                              'echo ini_get("lanternforge.filter"), "\\n";'],
                       ini={"lanternforge.filter": "*.php [ [!"})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("[Lanternforge] lanternforge.filter: \"[\" (a '[' is never closed), "
                      "\"[!\" (a '[' is never closed) can never match and is left out; the "
                      "filter used is \"*.php\"\n", proc.stderr)
        self.assertIn("Warning: lanternforge.filter: \"[x\" (a '[' is never closed) can never "
                      "match and is left out; the filter used is \"*.inc\"", proc.stdout)
        # Said once each: not again when the value comes back at the end.
        self.assertEqual(proc.stdout.count("can never match"), 1, proc.stdout)
        self.assertEqual(proc.stderr.count("can never match"), 1, proc.stderr)


if __name__ == "__main__":
    unittest.main()
