"""Unit tests of the output comparison (expect.py).

Each case is (section kind, expectation text, output, passes?). Every EXPECTF
placeholder has cases that must match and cases that must not, so a wrong
substitution, a missing anchor, a wrong trim or a wrong quoting shows up.
The same table is also run through the real PHP CLI with run-tests.php's
conversion and preg_match(), so our reading of PCRE cannot drift from PHP's.

Run: /usr/bin/python3 -m unittest tests.conformance.expect_test -v
"""

import json
import os
import shutil
import subprocess
import unittest

from tests.conformance import expect

PHP_CLI = "/usr/bin/php8.2"

CASES = [
    # --- EXPECT: whole-text equality after trim and \r\n -> \n
    ("EXPECT", b"hello", b"hello", True),
    ("EXPECT", b"hello", b"hello\n", True),
    ("EXPECT", b"hello\n\n", b"  hello \t\n", True),
    ("EXPECT", b"hello", b"\x00hello\x0b", True),
    ("EXPECT", b"a\nb", b"a\r\nb", True),
    ("EXPECT", b"a\r\nb", b"a\nb", True),
    ("EXPECT", b"a\nb", b"a\rb", False),
    ("EXPECT", b"a \nb", b"a\nb", False),       # inner trailing blank kept
    ("EXPECT", b"hello", b"hell", False),
    ("EXPECT", b"hello", b"hello world", False),
    ("EXPECT", b"a.b", b"axb", False),          # no pattern meaning
    ("EXPECT", b"%s", b"anything", False),      # no placeholders
    ("EXPECT", b"", b"\n \n", True),
    ("EXPECT", b"x", b"", False),
    # --- EXPECTF %s: one or more chars, no line break
    ("EXPECTF", b"a %s b", b"a xyz b", True),
    ("EXPECTF", b"a %s b", b"a  b", False),
    ("EXPECTF", b"a %s b", b"a x\ny b", False),
    ("EXPECTF", b"a %s b", b"a x\ry b", False),
    # --- %S: zero or more chars, no line break
    ("EXPECTF", b"a%Sb", b"ab", True),
    ("EXPECTF", b"a%Sb", b"a--b", True),
    ("EXPECTF", b"a%Sb", b"a\nb", False),
    # --- %a: one or more of anything, line breaks included
    ("EXPECTF", b"a%ab", b"a\nx\nb", True),
    ("EXPECTF", b"a%ab", b"ab", False),
    # --- %A: zero or more of anything
    ("EXPECTF", b"a%Ab", b"ab", True),
    ("EXPECTF", b"a%Ab", b"a\n\nb", True),
    ("EXPECTF", b"a%Ab", b"a\nbc", False),
    # --- %w: optional whitespace
    ("EXPECTF", b"a%wb", b"ab", True),
    ("EXPECTF", b"a%wb", b"a \t\n b", True),
    ("EXPECTF", b"a%wb", b"a-b", False),
    # --- %i: optionally signed integer
    ("EXPECTF", b"n=%i", b"n=+12", True),
    ("EXPECTF", b"n=%i", b"n=-3", True),
    ("EXPECTF", b"n=%i", b"n=7", True),
    ("EXPECTF", b"n=%i", b"n=1.5", False),
    ("EXPECTF", b"n=%i", b"n=", False),
    ("EXPECTF", b"n=%i", b"n=x", False),
    # --- %d: unsigned integer
    ("EXPECTF", b"line %d", b"line 123", True),
    ("EXPECTF", b"line %d", b"line -1", False),
    ("EXPECTF", b"line %d", b"line ", False),
    ("EXPECTF", b"line %d", b"line 1a", False),
    ("EXPECTF", b"[%d]", b"[]", False),
    ("EXPECTF", b"[%i]", b"[]", False),
    ("EXPECTF", b"[%x]", b"[]", False),
    ("EXPECTF", b"[%f]", b"[]", False),
    ("EXPECTF", b"[%s]", b"[]", False),
    # --- %x: hex digits
    ("EXPECTF", b"0x%x", b"0xdeadBEEF", True),
    ("EXPECTF", b"0x%x", b"0xg", False),
    ("EXPECTF", b"0x%x", b"0x", False),
    # --- %f: floating point number
    ("EXPECTF", b"f=%f", b"f=1.5", True),
    ("EXPECTF", b"f=%f", b"f=-2", True),
    ("EXPECTF", b"f=%f", b"f=.5", True),
    ("EXPECTF", b"f=%f", b"f=1e10", True),
    ("EXPECTF", b"f=%f", b"f=+1.5E-3", True),
    ("EXPECTF", b"f=%f", b"f=1.", False),
    ("EXPECTF", b"f=%f", b"f=.", False),
    ("EXPECTF", b"f=%f", b"f=abc", False),
    ("EXPECTF", b"f=%f", b"f=1e", False),
    # --- %c: exactly one character
    ("EXPECTF", b"[%c]", b"[z]", True),
    ("EXPECTF", b"[%c]", b"[\n]", True),
    ("EXPECTF", b"[%c]", b"[]", False),
    ("EXPECTF", b"[%c]", b"[zz]", False),
    # --- %e: directory separator
    ("EXPECTF", b"dir%efile", b"dir/file", True),
    ("EXPECTF", b"dir%efile", b"dir\\file", False),
    # --- %0: NUL byte
    ("EXPECTF", b"a%0b", b"a\x00b", True),
    ("EXPECTF", b"a%0b", b"a0b", False),
    ("EXPECTF", b"a%0b", b"ab", False),
    # --- %r...%r: raw regex inside a group
    ("EXPECTF", b"x %r(foo|bar)%r y", b"x bar y", True),
    ("EXPECTF", b"x %r(foo|bar)%r y", b"x qux y", False),
    ("EXPECTF", b"%r\\d{3}%r-%d", b"123-4", True),
    ("EXPECTF", b"%r\\d{3}%r-%d", b"12-4", False),
    ("EXPECTF", b"%ra|b%rc", b"ac", True),      # group keeps | inside
    ("EXPECTF", b"%ra|b%rc", b"a", False),
    ("EXPECTF", b"a %rb", b"a %rb", True),      # unbalanced %r is text
    ("EXPECTF", b"a %rb", b"a b", False),
    # --- text outside placeholders is literal
    ("EXPECTF", b"a.b", b"a.b", True),
    ("EXPECTF", b"a.b", b"axb", False),
    ("EXPECTF", b"f(x) [1] {2} $y ^z |q +*? #c /d \\e", b"f(x) [1] {2} $y ^z |q +*? #c /d \\e", True),
    ("EXPECTF", b"(x)", b"x", False),
    ("EXPECTF", b"a\\db", b"a\\db", True),
    ("EXPECTF", b"a\\db", b"a5b", False),
    ("EXPECTF", b"100%", b"100%", True),
    ("EXPECTF", b"%%d", b"%5", True),           # strtr: '%' then '%d'
    ("EXPECTF", b"%%d", b"%%d", False),
    ("EXPECTF", b"%z", b"%z", True),            # not a placeholder
    # --- anchoring, trim and line breaks
    ("EXPECTF", b"abc", b"xabc", False),
    ("EXPECTF", b"abc", b"abcx", False),
    ("EXPECTF", b"abc\n", b"\n abc \n\n", True),
    ("EXPECTF", b"a\r\nb %d", b"a\nb 1", True),
    ("EXPECTF", b"a\nb %d", b"a\r\nb 1", True),
    ("EXPECTF", b"Warning: %s in %s on line %d", b"\nWarning: Undefined variable $x in /t/a.php on line 3\n", True),
    ("EXPECTF", b"Warning: %s in %s on line %d", b"Warning: oops in /t/a.php on line x", False),
    # --- EXPECTREGEX: the section is the pattern, /s and anchors added
    ("EXPECTREGEX", b"a.*b", b"a\nxb", True),
    ("EXPECTREGEX", b"ab", b"xab", False),
    ("EXPECTREGEX", b"a", b"ab", False),
    ("EXPECTREGEX", b"(foo|bar) [0-9]+", b"bar 42", True),
    ("EXPECTREGEX", b"(foo|bar) [0-9]+", b"baz 42", False),
    ("EXPECTREGEX", b"a\\/b", b"a/b", True),
    ("EXPECTREGEX", b"a/b", b"a/b", False),      # '/' ends the pattern: preg error
    ("EXPECTREGEX", b"[[:digit:]]+x", b"123x", True),
    ("EXPECTREGEX", b"[[:digit:]]+x", b"12ax", False),
    ("EXPECTREGEX", b"a\\hb", b"a\tb", True),
    ("EXPECTREGEX", b"a\\hb", b"a\nb", False),
    ("EXPECTREGEX", b"ab\\z", b"ab", True),
    ("EXPECTREGEX", b"\\x41\\x{42}", b"AB", True),
    ("EXPECTREGEX", b"\\x41\\x{42}", b"AC", False),
    ("EXPECTREGEX", b"(?<n>x)\\k<n>", b"xx", True),
    ("EXPECTREGEX", b"(?<n>x)\\k<n>", b"xy", False),
]


def _case_id(i, case):
    kind, wanted, out, ok = case
    return f"{i}:{kind}:{wanted!r}~{out!r}->{ok}"


class ComparisonTable(unittest.TestCase):
    def test_table(self):
        for i, case in enumerate(CASES):
            kind, wanted, out, ok = case
            with self.subTest(_case_id(i, case)):
                self.assertIs(expect.compare(kind, wanted, out).passed, ok)


class Building(unittest.TestCase):
    def test_preg_quote_escapes_every_special(self):
        quoted = expect.preg_quote(b".\\+*?[^]$(){}=!<>|:-#/a\x00", b"/")
        self.assertEqual(quoted, b"\\.\\\\\\+\\*\\?\\[\\^\\]\\$\\(\\)\\{\\}\\=\\!\\<\\>\\|\\:\\-\\#\\/a\\000")

    def test_strtr_does_not_rescan(self):
        self.assertEqual(expect.php_strtr(b"%%sx", {b"%s": b"%s%s"}), b"%%s%sx")

    def test_expectf_regex_shape(self):
        self.assertEqual(expect.expectf_to_regex(b"a.%d%rx+%r"), b"a\\.\\d+(x+)")

    def test_normalize_output_trims_php_characters_only(self):
        self.assertEqual(expect.normalize_output(b"\x00\t a\r\nb \x0b\n"), b"a\nb")
        self.assertEqual(expect.normalize_output(b"\x0ca\x0c"), b"\x0ca\x0c")

    def test_diff_marks_only_real_differences(self):
        cmp = expect.compare("EXPECTF", b"line %d\nsame\nwant", b"line 12\nsame\ngot")
        self.assertFalse(cmp.passed)
        diff = expect.unified_diff(cmp)
        self.assertIn("-want", diff)
        self.assertIn("+got", diff)
        self.assertNotIn("+line 12", diff)

    def test_diff_of_expect(self):
        cmp = expect.compare("EXPECT", b"a\nb", b"a\nc")
        diff = expect.unified_diff(cmp).splitlines()
        self.assertIn("-b", diff)
        self.assertIn("+c", diff)


# run-tests.php's own conversion and match, run by the PHP CLI over the table.
_PHP_REFERENCE = r'''
$cases = json_decode(stream_get_contents(STDIN), true);
$results = [];
foreach ($cases as [$kind, $wanted, $out]) {
    $wanted = base64_decode($wanted);
    $out = base64_decode($out);
    $output = preg_replace("/\r\n/", "\n", trim($out));
    if ($kind === 'EXPECT') {
        $wanted = preg_replace('/\r\n/', "\n", trim($wanted));
        $results[] = !strcmp($output, $wanted);
        continue;
    }
    $wanted_re = preg_replace('/\r\n/', "\n", trim($wanted));
    if ($kind === 'EXPECTF') {
        $temp = "";
        $r = "%r";
        $startOffset = 0;
        $length = strlen($wanted_re);
        while ($startOffset < $length) {
            $start = strpos($wanted_re, $r, $startOffset);
            if ($start !== false) {
                $end = strpos($wanted_re, $r, $start + 2);
                if ($end === false) {
                    $end = $start = $length;
                }
            } else {
                $start = $end = $length;
            }
            $temp .= preg_quote(substr($wanted_re, $startOffset, $start - $startOffset), '/');
            if ($end > $start) {
                $temp .= '(' . substr($wanted_re, $start + 2, $end - $start - 2) . ')';
            }
            $startOffset = $end + 2;
        }
        $wanted_re = strtr($temp, [
            '%e' => preg_quote(DIRECTORY_SEPARATOR, '/'),
            '%s' => '[^\r\n]+',
            '%S' => '[^\r\n]*',
            '%a' => '.+',
            '%A' => '.*',
            '%w' => '\s*',
            '%i' => '[+-]?\d+',
            '%d' => '\d+',
            '%x' => '[0-9a-fA-F]+',
            '%f' => '[+-]?(?:\d+|(?=\.\d))(?:\.\d+)?(?:[Ee][+-]?\d+)?',
            '%c' => '.',
            '%0' => '\x00',
        ]);
    }
    $results[] = @preg_match('/^' . $wanted_re . '$/s', $output) === 1;
}
echo json_encode($results);
'''


@unittest.skipUnless(shutil.which(PHP_CLI) or os.path.exists(PHP_CLI), "PHP CLI not installed")
class AgreesWithPhp(unittest.TestCase):
    def test_table_agrees_with_php(self):
        import base64
        payload = json.dumps([[k, base64.b64encode(w).decode(), base64.b64encode(o).decode()]
                              for k, w, o, _ in CASES])
        proc = subprocess.run([PHP_CLI, "-n", "-r", _PHP_REFERENCE], input=payload.encode(),
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        php_results = json.loads(proc.stdout)
        self.assertEqual(len(php_results), len(CASES))
        for i, (case, php_ok) in enumerate(zip(CASES, php_results)):
            kind, wanted, out, _ = case
            with self.subTest(_case_id(i, case)):
                self.assertIs(expect.compare(kind, wanted, out).passed, php_ok)
                # The table itself must say what PHP says.
                self.assertIs(case[3], php_ok)


if __name__ == "__main__":
    unittest.main()
