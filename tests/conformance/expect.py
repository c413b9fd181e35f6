"""Compares a test's output with its EXPECT, EXPECTF or EXPECTREGEX section
the way the engine's run-tests.php does.

run-tests.php (PHP 8.2):
  * output:   preg_replace("/\\r\\n/", "\\n", trim($out))
  * EXPECT:   wanted = trim(section), then \\r\\n -> \\n; passes when identical.
  * EXPECTF:  wanted = trim(section), \\r\\n -> \\n; every stretch outside
              %r...%r pairs is preg_quote()d with '/' as delimiter, every
              %r...%r stretch is inserted raw inside (...); then strtr()
              turns the placeholders into regex pieces; passes when
              preg_match('/^' . re . '$/s', output).
  * EXPECTREGEX: wanted = trim(section), \\r\\n -> \\n, used raw in the same
              preg_match.

Everything works on bytes, as PHP strings are bytes and PCRE without the
/u modifier matches bytes. The PCRE pattern is translated to Python's `re`
for the few constructs whose spelling differs (see _pcre_to_python).
"""

from __future__ import annotations

import difflib
import re
from dataclasses import dataclass

# PHP's trim() default character list: " \t\n\r\0\x0B".
_PHP_TRIM = b" \t\n\r\x00\x0b"

# The placeholders of EXPECTF and what run-tests.php substitutes for them.
EXPECTF_PLACEHOLDERS: dict[bytes, bytes] = {
    b"%e": b"\\/",  # preg_quote(DIRECTORY_SEPARATOR, '/') on POSIX
    b"%s": b"[^\\r\\n]+",
    b"%S": b"[^\\r\\n]*",
    b"%a": b".+",
    b"%A": b".*",
    b"%w": b"\\s*",
    b"%i": b"[+-]?\\d+",
    b"%d": b"\\d+",
    b"%x": b"[0-9a-fA-F]+",
    b"%f": b"[+-]?(?:\\d+|(?=\\.\\d))(?:\\.\\d+)?(?:[Ee][+-]?\\d+)?",
    b"%c": b".",
    b"%0": b"\\x00",
}

# Characters preg_quote() escapes (PHP 8.2), plus the delimiter '/'.
_PREG_QUOTE_SPECIAL = frozenset(b".\\+*?[^]$(){}=!<>|:-#/")


def php_trim(data: bytes) -> bytes:
    return data.strip(_PHP_TRIM)


def normalize_output(out: bytes) -> bytes:
    """The test output as run-tests.php compares it."""
    return php_trim(out).replace(b"\r\n", b"\n")


def normalize_wanted(section: bytes) -> bytes:
    """An expectation section as run-tests.php compares it."""
    return php_trim(section).replace(b"\r\n", b"\n")


def preg_quote(data: bytes, delimiter: bytes = b"/") -> bytes:
    """PHP's preg_quote($data, $delimiter)."""
    out = bytearray()
    special = _PREG_QUOTE_SPECIAL | frozenset(delimiter)
    for b in data:
        if b == 0:
            out += b"\\000"
        elif b in special:
            out += b"\\" + bytes([b])
        else:
            out.append(b)
    return bytes(out)


def php_strtr(data: bytes, table: dict[bytes, bytes]) -> bytes:
    """PHP's strtr($data, $table): one left-to-right pass, longest key first
    at each position, replaced text is not scanned again."""
    if not table:
        return data
    lengths = sorted({len(k) for k in table}, reverse=True)
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        for length in lengths:
            piece = data[i:i + length]
            if len(piece) == length and piece in table:
                out += table[piece]
                i += length
                break
        else:
            out.append(data[i])
            i += 1
    return bytes(out)


def expectf_to_regex(wanted: bytes) -> bytes:
    """The regex body run-tests.php builds from a normalized EXPECTF text."""
    temp = bytearray()
    r = b"%r"
    start_offset = 0
    length = len(wanted)
    while start_offset < length:
        start = wanted.find(r, start_offset)
        if start != -1:
            end = wanted.find(r, start + 2)
            if end == -1:
                # Unbalanced tag: the rest is quoted as text.
                start = end = length
        else:
            start = end = length
        temp += preg_quote(wanted[start_offset:start], b"/")
        if end > start:
            temp += b"(" + wanted[start + 2:end] + b")"
        start_offset = end + 2
    return php_strtr(bytes(temp), EXPECTF_PLACEHOLDERS)


class PatternError(Exception):
    """The pattern is one PHP's preg_match() would reject."""


# POSIX bracket classes PCRE accepts inside [...], as explicit byte sets.
_POSIX_CLASSES = {
    b"alnum": b"a-zA-Z0-9",
    b"alpha": b"a-zA-Z",
    b"ascii": b"\\x00-\\x7f",
    b"blank": b" \\t",
    b"cntrl": b"\\x00-\\x1f\\x7f",
    b"digit": b"0-9",
    b"graph": b"\\x21-\\x7e",
    b"lower": b"a-z",
    b"print": b"\\x20-\\x7e",
    b"punct": b"!-\\/:-@\\[-`{-~",
    b"space": b" \\t\\n\\r\\x0b\\x0c",
    b"upper": b"A-Z",
    b"word": b"a-zA-Z0-9_",
    b"xdigit": b"0-9a-fA-F",
}

_HEX = frozenset(b"0123456789abcdefABCDEF")


def _check_delimiter(body: bytes) -> None:
    """PHP ends the pattern at the first '/' not escaped by a backslash; text
    after it is read as modifiers, which fails for anything but a trailing
    modifier list. run-tests.php builds '/^' . body . '$/s', so an unescaped
    '/' inside body makes preg_match() fail."""
    i = 0
    while i < len(body):
        c = body[i]
        if c == 0x5C:  # backslash
            i += 2
            continue
        if c == 0x2F:
            raise PatternError("unescaped delimiter '/' in pattern")
        i += 1


def _pcre_to_python(body: bytes) -> bytes:
    """Rewrites the PCRE constructs whose Python spelling differs."""
    out = bytearray()
    i = 0
    n = len(body)
    in_class = False
    class_start = 0
    while i < n:
        c = body[i]
        if c == 0x5C:  # backslash escape
            if i + 1 >= n:
                raise PatternError("pattern ends with a backslash")
            e = body[i + 1]
            if e == ord("z"):
                out += b"\\Z"
                i += 2
            elif e == ord("Z") and not in_class:
                out += b"(?=\\n?\\Z)"
                i += 2
            elif e == ord("h"):
                out += b" \\t" if in_class else b"[ \\t]"
                i += 2
            elif e == ord("H") and not in_class:
                out += b"[^ \\t]"
                i += 2
            elif e == ord("R") and not in_class:
                out += b"(?:\\r\\n|\\n|\\r|\\x0b|\\x0c|\\x85)"
                i += 2
            elif e == ord("k") and i + 2 < n and body[i + 2] in b"<'{":
                closer = {ord("<"): b">", ord("'"): b"'", ord("{"): b"}"}[body[i + 2]]
                close = body.find(closer, i + 3)
                if close == -1:
                    raise PatternError("unterminated \\k reference")
                out += b"(?P=" + body[i + 3:close] + b")"
                i = close + 1
            elif e == ord("e"):
                out += b"\\x1b"
                i += 2
            elif e == ord("x") and i + 2 < n and body[i + 2] == ord("{"):
                close = body.find(b"}", i + 3)
                if close == -1:
                    raise PatternError("unterminated \\x{...}")
                value = int(body[i + 3:close] or b"0", 16)
                if value > 0xFF:
                    raise PatternError("code point above 0xff without /u")
                out += b"\\x%02x" % value
                i = close + 1
            elif e == ord("x"):
                # PCRE takes up to two hex digits, Python exactly two.
                digits = bytearray()
                j = i + 2
                while j < n and len(digits) < 2 and body[j] in _HEX:
                    digits.append(body[j])
                    j += 1
                out += b"\\x%02x" % int(bytes(digits) or b"0", 16)
                i = j
            else:
                out += body[i:i + 2]
                i += 2
            continue
        if in_class:
            if c == ord("[") and body[i + 1:i + 2] == b":":
                close = body.find(b":]", i + 2)
                if close != -1:
                    name = body[i + 2:close]
                    negate = name.startswith(b"^")
                    if negate:
                        raise PatternError("negated POSIX class is not translated")
                    if name not in _POSIX_CLASSES:
                        raise PatternError("unknown POSIX class")
                    out += _POSIX_CLASSES[name]
                    i = close + 2
                    continue
            if c == ord("["):
                # A literal '[' inside a class; Python warns about nested sets.
                out += b"\\["
                i += 1
                continue
            if c == ord("]") and i > class_start:
                in_class = False
            out.append(c)
            i += 1
            continue
        if c == ord("["):
            in_class = True
            out.append(c)
            i += 1
            # ']' right after '[' or '[^' is a literal member.
            if i < n and body[i] == ord("^"):
                out.append(body[i])
                i += 1
            if i < n and body[i] == ord("]"):
                out += b"\\]"
                i += 1
            class_start = i
            continue
        if c == ord("(") and body[i + 1:i + 3] == b"?<" and body[i + 3:i + 4] not in (b"=", b"!"):
            out += b"(?P<"
            i += 3
            continue
        if c == ord("(") and body[i + 1:i + 3] == b"?'":
            close = body.find(b"'", i + 3)
            if close == -1:
                raise PatternError("unterminated group name")
            out += b"(?P<" + body[i + 3:close] + b">"
            i = close + 1
            continue
        out.append(c)
        i += 1
    return bytes(out)


_compiled: dict[bytes, re.Pattern[bytes]] = {}


def compile_pcre(body: bytes) -> re.Pattern[bytes]:
    """Compiles '/^' . body . '$/s' as PHP would, as a Python pattern.
    Raises PatternError where preg_match() would fail."""
    pattern = _compiled.get(body)
    if pattern is None:
        _check_delimiter(body)
        translated = b"^" + _pcre_to_python(body) + b"$"
        try:
            pattern = re.compile(translated, re.S)
        except re.error as exc:
            raise PatternError(str(exc)) from exc
        if len(_compiled) < 20000:
            _compiled[body] = pattern
    return pattern


def pcre_match(body: bytes, subject: bytes) -> bool:
    """preg_match('/^' . body . '$/s', subject) === 1."""
    try:
        pattern = compile_pcre(body)
    except PatternError:
        return False
    return pattern.match(subject) is not None


@dataclass
class Comparison:
    passed: bool
    kind: str           # "EXPECT", "EXPECTF" or "EXPECTREGEX"
    wanted: bytes       # the normalized expectation text
    wanted_re: bytes | None  # the regex body, for EXPECTF and EXPECTREGEX
    output: bytes       # the normalized output
    error: str = ""     # why the pattern could not be used, if it could not


def compare(kind: str, section: bytes, out: bytes) -> Comparison:
    """Compares raw output `out` with the raw expectation `section` of the
    given kind, as run-tests.php does."""
    output = normalize_output(out)
    wanted = normalize_wanted(section)
    if kind == "EXPECT":
        return Comparison(output == wanted, kind, wanted, None, output)
    if kind == "EXPECTF":
        wanted_re = expectf_to_regex(wanted)
    elif kind == "EXPECTREGEX":
        wanted_re = wanted
    else:
        raise ValueError(f"unknown expectation section {kind}")
    try:
        pattern = compile_pcre(wanted_re)
    except PatternError as exc:
        return Comparison(False, kind, wanted, wanted_re, output, str(exc))
    return Comparison(pattern.match(output) is not None, kind, wanted, wanted_re, output)


def _line_matches(line_re: bytes | None, wanted_line: bytes, actual: bytes) -> bool:
    if line_re is None:
        return wanted_line == actual
    return pcre_match(line_re, actual)


def unified_diff(cmp: Comparison, context: int = 3, max_lines: int = 400,
                 label: str = "actual") -> str:
    """A unified diff of expected versus actual output. For EXPECTF and
    EXPECTREGEX, an actual line that matches the pattern line it lines up
    with (as run-tests.php compares lines for its .diff files) is shown as
    that pattern line, so only real differences are marked."""
    wanted_lines = cmp.wanted.split(b"\n")
    actual_lines = cmp.output.split(b"\n")
    re_lines = cmp.wanted_re.split(b"\n") if cmp.wanted_re is not None else None
    if re_lines is not None and len(re_lines) != len(wanted_lines):
        re_lines = None
        shown = list(actual_lines)
    else:
        shown = list(actual_lines)
        j = 0
        window = 60
        for i, line in enumerate(actual_lines):
            for k in range(j, min(len(wanted_lines), j + window)):
                line_re = re_lines[k] if re_lines is not None else None
                if _line_matches(line_re, wanted_lines[k], line):
                    shown[i] = wanted_lines[k]
                    j = k + 1
                    break

    def text(lines: list[bytes]) -> list[str]:
        return [ln.decode("utf-8", "backslashreplace") for ln in lines]

    diff = list(difflib.unified_diff(text(wanted_lines), text(shown),
                                     fromfile=f"expected ({cmp.kind})", tofile=label,
                                     n=context, lineterm=""))
    if not diff:
        # Line-wise every line matched, yet the whole did not (for example
        # a pattern that only fails across lines); show both in full.
        diff = [f"--- expected ({cmp.kind})", f"+++ {label}",
                "(no line differs; the whole text does not match)"]
        if cmp.error:
            diff.append(f"(pattern error: {cmp.error})")
    elif cmp.error:
        diff.append(f"(pattern error: {cmp.error})")
    if len(diff) > max_lines:
        diff = diff[:max_lines] + [f"... ({len(diff) - max_lines} more diff lines)"]
    return "\n".join(diff)
