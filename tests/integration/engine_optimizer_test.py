"""The engine's optimizer over scripts compiled for the cache: the code it
makes is what every hit runs, from shared memory and from a cache file, with
the uncached engine's output.

A page with typed arithmetic, a loop over an array, a constant branch and
functions whose optimised code ends in other ops than a return is
compiled by one php-fpm with the test build, hit there, and loaded from its
cache file by a second php-fpm on the same cache directory. A probe script
runs the page and reports, through lanternforge_test_ops, the ops of the
page's functions with the engine's handler choice for each.
"""

import json
import time

from tests.integration.hit_test import BACKDATE_SECONDS, HOOKS, HitCase

PAGE = """<?php
function sum(int $a, int $n): int {
    $c = 0;
    for ($i = 0; $i < $n; $i++) { $c = $c + $a * $i; }
    return $c;
}
function scaled(float $x): float { $y = $x * 2.0; return $y - 1.0; }
function total(array $values) {
    $t = 0;
    foreach ($values as $v) { $t += $v; }
    return $t;
}
function folded() {
    $x = 2 * 3 + 4;
    if ($x > 100) { echo "never\\n"; }
    return $x;
}
// Optimised, these end in other ops than a return: a free no path reaches,
// a throw.
function pick($x) { switch ($x > 0) { default: return "picked"; } }
function fails($m) { throw new RuntimeException($m); }
echo sum(3, 10), " ", scaled(1.5), " ", total([1, 2, 3.5]), " ", folded(), " ", pick(1), "\\n";
try { fails("thrown"); } catch (RuntimeException $e) { echo $e->getMessage(), "\\n"; }
echo "end of page\\n";
"""

PROBE = """<?php
ob_start();
require __DIR__ . '/page.php';
$out = ob_get_clean();
$ops = [];
foreach (['sum', 'scaled', 'total', 'folded', 'pick', 'fails'] as $f) {
    $ops[$f] = lanternforge_test_ops($f);
}
echo json_encode(['out' => $out, 'ops' => $ops]);
"""

DEFAULT = {}
LEVEL_0 = {"lanternforge.optimization_level": "0"}


def type_choices(ops: dict) -> list[str]:
    """The ops whose handler the engine chose for inferred operand types
    (choices 2 to 5: choice 1 also covers the choices that need no types)."""
    return [op for f in ops.values() for op in f if op.rsplit("/", 1)[-1] in "2345"]


class OptimisedCodeOnEveryHit(HitCase):
    def setUp(self):
        super().setUp()
        self.site = self.make_site()
        old = time.time() - BACKDATE_SECONDS
        self.site.write("page.php", PAGE, old)
        self.site.write("probe.php", PROBE, old)
        with self.site.oracle() as server:
            self.expected = self.site.serve(server, "page.php").outcome
            self.assert_no_child_exits(self.stop(server))
        self.assertEqual(self.expected[0], 200)
        self.assertTrue(self.expected[1].endswith("end of page\n"), self.expected)

    def probe(self, ini: dict, requests: int) -> list[tuple[dict, list]]:
        """(the probe's report, the page's log lines) per request, on one
        php-fpm with the test build."""
        results = []
        with self.site.lanternforge(ini, extension=HOOKS) as server:
            for _ in range(requests):
                s = self.site.serve(server, "probe.php")
                self.assertEqual(s.outcome[0], 200, s.outcome)
                results.append((json.loads(s.outcome[1]),
                                [kind for kind, path in s.events
                                 if path == self.site.path("page.php")]))
            self.assert_no_child_exits(self.stop(server))
        return results

    def test_shared_memory_and_cache_file_serve_the_optimised_code(self):
        compiled, shm_hit = self.probe(DEFAULT, 2)
        (disk_hit,) = self.probe(DEFAULT, 1)  # shared memory empty: from the file
        self.assertEqual([events for _, events in (compiled, shm_hit, disk_hit)],
                         [["cached"], ["hit"], ["hit"]])
        for name, (report, _) in (("compile", compiled), ("shared memory", shm_hit),
                                  ("cache file", disk_hit)):
            with self.subTest(served_by=name):
                self.assertEqual(report["out"], self.expected[1])
                # The same ops, each with the handler the engine chose for
                # the types it inferred.
                self.assertEqual(report["ops"], compiled[0]["ops"])
        self.assertNotEqual(type_choices(compiled[0]["ops"]), [])

        self.site.reset()
        (plain, _) = self.probe(LEVEL_0, 2)
        self.assertEqual(plain[0]["out"], self.expected[1])
        self.assertEqual(type_choices(plain[0]["ops"]), [])
        # The constant branch and its echo are gone at the default level only.
        self.assertIn("ZEND_ECHO", plain[0]["ops"]["folded"])
        self.assertNotIn("ZEND_ECHO", compiled[0]["ops"]["folded"])
        self.assertLess(len(compiled[0]["ops"]["folded"]), len(plain[0]["ops"]["folded"]))


# Scripts the passes would change in what they do; each runs as the uncached
# engine runs it, compiled, from shared memory and from its cache file.
KEPT_AS_COMPILED = (
    # A class bound early to a parent of another file, declared after the
    # script returned: the passes drop the declaration as unreachable.
    ("declaration after a return", "early.php", {
        "early.php": "<?php\nclass Base {}\nrequire __DIR__ . '/late.php';\n"
                     "echo get_class(new Late), \"\\n\";\n",
        "late.php": "<?php\necho class_exists('Late', false) ? 'bound' : 'unbound', \"\\n\";\n"
                    "if (true) {\n    return;\n}\nclass Late extends Base {}\n",
    }),
    # A literal array used as a string, whose warning an error handler turns
    # into an exception: the passes convert the array while optimising.
    ("array as a string", "concat.php", {
        "concat.php": "<?php\nset_error_handler(function ($type, $message) {\n"
                      "    throw new Exception($message);\n});\n"
                      "try {\n    $a = 'kept';\n    $a .= [];\n} catch (Exception $e) {\n"
                      "    echo $e->getMessage(), ': ', $a, \"\\n\";\n}\n",
    }),
)


class ScriptsKeptAsCompiled(HitCase):
    def test_each_runs_as_without_the_cache_on_every_hit(self):
        for name, entry, files in KEPT_AS_COMPILED:
            with self.subTest(case=name):
                site = self.make_site()
                old = time.time() - BACKDATE_SECONDS
                for rel, text in files.items():
                    site.write(rel, text, old)
                with site.oracle() as server:
                    expected = site.serve(server, entry).outcome
                    self.assert_no_child_exits(self.stop(server))
                self.assertEqual(expected[0], 200)
                served = []
                for requests in (2, 1):  # compile and hit; after a restart, from the file
                    with site.lanternforge() as server:
                        served += [site.serve(server, entry) for _ in range(requests)]
                        self.assert_no_child_exits(self.stop(server))
                for i, s in enumerate(served):
                    self.assertEqual(s.outcome, expected, f"request {i + 1}")
                self.assertEqual([[kind for kind, path in s.events if path == site.path(entry)]
                                  for s in served], [["cached"], ["hit"], ["hit"]])


if __name__ == "__main__":
    import unittest
    unittest.main()
