"""String literals of stored scripts that name what the engine registered at
start-up (an auto-global, an internal function or class) are the engine's
own strings on every hit, from shared memory and from a cache file, as they
are in a compile without the cache; the engine's tables then find them by
address. A literal of the script's own stays the block's.
"""

import json
import time

from tests.integration.hit_test import BACKDATE_SECONDS, HOOKS, HitCase

PAGE = """<?php
class Probe {
    public static $a = 'static';
    public $count = 1;
    const OWN_CONSTANT_OF_THE_PAGE = 2;
    public function key() { return self::$a . $this->count . self::OWN_CONSTANT_OF_THE_PAGE; }
}
function probe() {
    $own_variable_of_the_page = $_GET;
    $text = str_repeat('own_literal_of_the_page', 1 + count($own_variable_of_the_page));
    $o = new ArrayObject([]);
    $mine = $GLOBALS['own_global_of_the_page'] ?? 'unset';
    return [$text, count($o), $mine];
}
"""

PROBE = """<?php
require __DIR__ . '/page.php';
echo json_encode(['sum' => probe(), 'method' => (new Probe)->key(),
                  'function' => lanternforge_test_engine_literals('probe'),
                  'class' => lanternforge_test_engine_literals('probe::key')]);
"""

# (section, name, is the engine's string). One-letter strings and the names
# of internal functions and constants are the engine's too, so a member
# named like one must be the engine's string in the class's tables as well
# as in the literals that name it, or every lookup compares bytes.
EXPECTED = (
    ("function", "literals", "_GET", True),
    ("function", "literals", "ArrayObject", True),
    ("function", "literals", "own_literal_of_the_page", False),
    ("function", "literals", "own_global_of_the_page", False),
    ("function", "vars", "own_variable_of_the_page", False),
    ("function", "vars", "o", True),
    ("class", "literals", "a", True),
    ("class", "literals", "count", True),
    ("class", "members", "a", True),
    ("class", "members", "count", True),
    ("class", "members", "key", True),
    ("class", "members", "OWN_CONSTANT_OF_THE_PAGE", False),
)


class EngineStringsOnEveryHit(HitCase):
    def test_literals_are_the_engines_strings_when_compiled_hit_and_loaded(self):
        site = self.make_site()
        old = time.time() - BACKDATE_SECONDS
        site.write("page.php", PAGE, old)
        site.write("probe.php", PROBE, old)
        served = []
        for requests in (2, 1):  # compile and hit; after a restart, from the file
            with site.lanternforge(extension=HOOKS) as server:
                served += [site.serve(server, "probe.php") for _ in range(requests)]
                self.assert_no_child_exits(self.stop(server))
        self.assertEqual([[kind for kind, path in s.events if path == site.path("page.php")]
                          for s in served], [["cached"], ["hit"], ["hit"]])
        for name, s in zip(("compile", "shared memory", "cache file"), served):
            with self.subTest(served_by=name):
                self.assertEqual(s.outcome[0], 200, s.outcome)
                report = json.loads(s.outcome[1])
                self.assertEqual(report["sum"], ["own_literal_of_the_page", 0, "unset"])
                self.assertEqual(report["method"], "static12")
                for part, section, string, engines in EXPECTED:
                    self.assertIs(report[part][section].get(string), engines,
                                  (part, section, string, report[part][section]))


if __name__ == "__main__":
    import unittest
    unittest.main()
