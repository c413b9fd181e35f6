"""String literals of stored scripts that name what the engine registered at
start-up (an auto-global, an internal function or class) are the engine's
own strings on every hit, from shared memory and from a cache file, as they
are in a compile without the cache; the engine's tables then find them by
address. A short name of the script's own is the segment's shared string of
its content on a hit, one string for every script that uses the name: a
method or constant named in one script and declared in another's class, a
member of a class kept linked, is found by address too. So are the string
keys of a script's constant arrays, which literals of the same content look
up ($map['key'], a switch's jump table).
"""

import json
import time

from tests.integration.hit_test import BACKDATE_SECONDS, HOOKS, HitCase

PAGE = """<?php
class Probe {
    public static $a = 'static';
    public $count = 1;
    const OWN_CONSTANT_OF_THE_PAGE = 2;
    const OWN_TABLE_OF_THE_PAGE = ['own_constant_key_of_the_page' => 1];
    public $own_table = ['own_property_key_of_the_page' => ['own_nested_property_key' => 2]];
    public function key() { return self::$a . $this->count . self::OWN_CONSTANT_OF_THE_PAGE; }
    public function own_method_of_the_page($v = self::OWN_CONSTANT_OF_THE_PAGE) { return $v; }
}
class ProbeChild extends Probe {
    const CHILD_CONSTANT_OF_THE_PAGE = 3;
}
function probe() {
    $own_variable_of_the_page = $_GET;
    $text = str_repeat('own_literal_of_the_page', 1 + count($own_variable_of_the_page));
    $o = new ArrayObject([]);
    $mine = $GLOBALS['own_global_of_the_page'] ?? 'unset';
    $map = ['own_key_of_the_page' => ['own_nested_key_of_the_page' => 3], 5 => ['count' => 4]];
    if ($own_variable_of_the_page) {
        $map = [];  // keeps the literal: the lookup below is no constant
    }
    switch ($text) {
        case 'own_case_of_the_page': $case = 1; break;
        case 'own_literal_of_the_page': $case = 2; break;
        default: $case = 0;
    }
    return [$text, count($o), $mine,
            $map['own_key_of_the_page']['own_nested_key_of_the_page'] ?? 0, $case];
}
"""

PROBE = """<?php
require __DIR__ . '/page.php';
function caller() {
    return (new ProbeChild)->own_method_of_the_page() + ProbeChild::CHILD_CONSTANT_OF_THE_PAGE;
}
echo json_encode(['sum' => probe(), 'method' => (new Probe)->key(), 'caller' => caller(),
                  'function' => lanternforge_test_engine_literals('probe'),
                  'class' => lanternforge_test_engine_literals('probe::key'),
                  'child' => lanternforge_test_engine_literals('probechild::key'),
                  'calls' => lanternforge_test_engine_literals('caller')]);
"""

# (part, section, name, whose on a hit). One-letter strings and the names
# of internal functions and constants are the engine's too, so a member
# named like one must be the engine's string in the class's tables as well
# as in the literals that name it, or every lookup compares bytes. A name
# of the script's own is the shared one on every hit; in the compiling
# request the functions run as compiled (their names the compiler's,
# "own", and so are all keys of their arrays, which the compiler does not
# intern) while the classes are declared from the stored script.
EXPECTED = (
    ("function", "literals", "_GET", "engine"),
    ("function", "literals", "ArrayObject", "engine"),
    ("function", "literals", "own_literal_of_the_page", "shared"),
    ("function", "literals", "own_global_of_the_page", "shared"),
    ("function", "vars", "own_variable_of_the_page", "shared"),
    ("function", "vars", "o", "engine"),
    # Keys of constant arrays, nested ones and a switch's jump table too,
    # which the literals of the same content look up.
    ("function", "keys", "own_key_of_the_page", "shared"),
    ("function", "keys", "own_nested_key_of_the_page", "shared"),
    ("function", "keys", "count", "engine"),
    ("function", "keys", "own_case_of_the_page", "shared"),
    ("function", "keys", "own_literal_of_the_page", "shared"),
    ("class", "literals", "a", "engine"),
    ("class", "literals", "count", "engine"),
    ("class", "members", "a", "engine"),
    ("class", "members", "count", "engine"),
    ("class", "members", "key", "engine"),
    ("class", "members", "OWN_CONSTANT_OF_THE_PAGE", "shared"),
    ("class", "members", "own_method_of_the_page", "shared"),
    ("class", "member keys", "own_constant_key_of_the_page", "shared"),
    ("class", "member keys", "own_property_key_of_the_page", "shared"),
    ("class", "member keys", "own_nested_property_key", "shared"),
    # The linked subclass's tables: its own constant and what it inherits.
    ("child", "members", "CHILD_CONSTANT_OF_THE_PAGE", "shared"),
    ("child", "members", "OWN_CONSTANT_OF_THE_PAGE", "shared"),
    ("child", "members", "own_method_of_the_page", "shared"),
    # Names another script's class declares.
    ("calls", "literals", "own_method_of_the_page", "shared"),
    ("calls", "literals", "CHILD_CONSTANT_OF_THE_PAGE", "shared"),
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
                self.assertEqual(report["sum"], ["own_literal_of_the_page", 0, "unset", 3, 2])
                self.assertEqual(report["method"], "static12")
                self.assertEqual(report["caller"], 5)
                for part, section, string, whose in EXPECTED:
                    if name == "compile" and part in ("function", "calls") and (
                            whose == "shared" or section == "keys"):
                        whose = "own"
                    self.assertEqual(report[part][section].get(string), whose,
                                     (part, section, string, report[part][section]))


# A page that reads its query and reports the request's interned strings; its
# function comes from the cache, or compiles with the request (the copy the
# filter keeps out of the cache).
STRINGS_PAGE = """<?php
function own_function_of_the_page() {
    return $_GET['own_query_key_of_the_page'] . 'own_literal_of_the_function';
}
$value = own_function_of_the_page();
echo json_encode([$value, lanternforge_test_request_strings('own_function_of_the_page')]);
"""


class RequestStringsOutsideCompiles(HitCase):
    def test_names_interned_while_a_request_runs_stay_out_of_the_requests_table(self):
        # Outside a compile, the names the engine interns as a request runs
        # (here the $_GET key) stay counted strings: a hit adds nothing to
        # the request's table. A compile still interns every literal.
        site = self.make_site()
        old = time.time() - BACKDATE_SECONDS
        site.write("strings.php", STRINGS_PAGE, old)
        site.write("filtered.php", STRINGS_PAGE, old)
        query = "own_query_key_of_the_page=v"
        with site.lanternforge(extension=HOOKS, ini={"lanternforge.filter": "!*filtered*"}) as server:
            served = [site.serve(server, "strings.php", query) for _ in range(2)]
            served.append(site.serve(server, "filtered.php", query))
            self.assert_no_child_exits(self.stop(server))
        self.assertEqual([[kind for kind, _ in s.events] for s in served],
                         [["cached"], ["hit"], []])
        reports = []
        for s in served:
            self.assertEqual(s.outcome[0], 200, s.outcome)
            reports.append(json.loads(s.outcome[1]))
        for name, (value, report) in zip(("compile", "hit", "uncached"), reports):
            with self.subTest(served_by=name):
                self.assertEqual(value, "vown_literal_of_the_function")
                self.assertEqual(report["get keys"], {"own_query_key_of_the_page": False})
                self.assertTrue(report["literals interned"])
        self.assertEqual(reports[1][1]["table"], 0)
        for compiled in (reports[0][1], reports[2][1]):
            self.assertGreater(compiled["table"], 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
