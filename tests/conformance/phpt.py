"""Reads .phpt files the way the engine's run-tests.php does (PHP 8.2) and
decides whether this runner can run them through php-fpm.

Section syntax (run-tests.php, TestFile::readFile): the first line starts
with --TEST--; a line starting with --NAME-- (NAME of [_A-Z]+) opens section
NAME and the rest of that line is ignored; lines are split on \\n only; in
FILE, FILEEOF and FILE_EXTERNAL a line ===DONE=== ends the section's text.
Unknown or repeated non-empty sections make the test "borked".
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

from tests.harness.ini import ini_quote

ALLOWED_SECTIONS = frozenset({
    "EXPECT", "EXPECTF", "EXPECTREGEX", "EXPECTREGEX_EXTERNAL", "EXPECT_EXTERNAL",
    "EXPECTF_EXTERNAL", "EXPECTHEADERS",
    "POST", "POST_RAW", "GZIP_POST", "DEFLATE_POST", "PUT", "GET", "COOKIE", "ARGS",
    "FILE", "FILEEOF", "FILE_EXTERNAL", "REDIRECTTEST",
    "CAPTURE_STDIO", "STDIN", "CGI", "PHPDBG",
    "INI", "ENV", "EXTENSIONS",
    "SKIPIF", "XFAIL", "XLEAK", "CLEAN",
    "CREDITS", "DESCRIPTION", "CONFLICTS", "WHITESPACE_SENSITIVE",
    "FLAKY",
})

# The sections this runner carries out through php-fpm. A test with any other
# section is "unsupported" and not run.
SUPPORTED_SECTIONS = frozenset({
    "TEST", "FILE", "EXPECT", "EXPECTF", "EXPECTREGEX", "DESCRIPTION", "CREDITS",
    "INI", "SKIPIF", "CLEAN",
})

EXPECT_KINDS = ("EXPECT", "EXPECTF", "EXPECTREGEX")

_SECTION_RE = re.compile(rb"^--([_A-Z]+)--")
_DONE_RE = re.compile(rb"^===DONE===\s*$")
_LINE_RE = re.compile(rb"[^\n]*\n|[^\n]+")


class Borked(Exception):
    """The file is not a well-formed test (run-tests.php reports BORK)."""


@dataclass
class PhptTest:
    path: Path
    sections: dict[str, bytes]
    order: list[str] = field(default_factory=list)

    @property
    def name(self) -> str:
        return self.sections.get("TEST", b"").strip().decode("utf-8", "replace")

    def has(self, name: str) -> bool:
        return name in self.sections

    def not_empty(self, name: str) -> bool:
        # PHP's empty(): "" and "0" are empty.
        value = self.sections.get(name)
        return value is not None and value not in (b"", b"0")

    @property
    def expect_kind(self) -> str:
        for kind in EXPECT_KINDS:
            if kind in self.sections:
                return kind
        raise Borked("missing section --EXPECT--, --EXPECTF-- or --EXPECTREGEX--")

    def unsupported_sections(self) -> list[str]:
        return [s for s in self.order if s not in SUPPORTED_SECTIONS]


def parse(path: Path) -> PhptTest:
    """Parses one .phpt file. Raises Borked as run-tests.php would."""
    data = path.read_bytes()
    if not data:
        raise Borked("empty test")
    lines = _LINE_RE.findall(data)
    if not lines[0].startswith(b"--TEST--"):
        raise Borked("tests must start with --TEST--")
    sections: dict[str, bytes] = {"TEST": b""}
    order = ["TEST"]
    parts: dict[str, list[bytes]] = {"TEST": []}
    section = "TEST"
    secfile = False
    secdone = False
    for line in lines[1:]:
        m = _SECTION_RE.match(line)
        if m:
            section = m.group(1).decode("ascii")
            if section in parts and b"".join(parts[section]):
                raise Borked(f"duplicated {section} section")
            if section not in ALLOWED_SECTIONS:
                raise Borked(f'Unknown section "{section}"')
            parts[section] = []
            if section not in order:
                order.append(section)
            secfile = section in ("FILE", "FILEEOF", "FILE_EXTERNAL")
            secdone = False
            continue
        if not secdone:
            parts[section].append(line)
        if secfile and _DONE_RE.match(line):
            secdone = True
    for name, chunks in parts.items():
        sections[name] = b"".join(chunks)
    test = PhptTest(path, sections, order)
    _validate(test)
    return test


def _validate(test: PhptTest) -> None:
    s = test.sections
    if "REDIRECTTEST" in s:
        return
    files = sum(1 for k in ("FILE", "FILEEOF", "FILE_EXTERNAL") if k in s)
    if "PHPDBG" not in s and files != 1:
        raise Borked("missing section --FILE--")
    if "FILEEOF" in s:
        s["FILE"] = re.sub(rb"[\r\n]+$", b"", s.pop("FILEEOF"))
    expects = sum(1 for k in EXPECT_KINDS if k in s or f"{k}_EXTERNAL" in s)
    if expects != 1:
        raise Borked("missing section --EXPECT--, --EXPECTF-- or --EXPECTREGEX--")


# --- INI -------------------------------------------------------------------

_PHP_TRIM = b" \t\n\r\x00\x0b"


def ini_pairs(test: PhptTest, test_dir: str, tmp_dir: str) -> list[tuple[str, str]]:
    """The (name, value) pairs of the test's INI section, in order, as
    run-tests.php's settings2array() reads them after replacing {PWD},
    {TMP} and {MAIL:file}. A later line for the same name replaces the value
    but keeps the first position (PHP array semantics); extension and
    zend_extension lines accumulate."""
    if "INI" not in test.sections:
        return []
    ini = test.sections["INI"]
    ini = ini.replace(b"{PWD}", test_dir.encode())
    ini = ini.replace(b"{TMP}", tmp_dir.encode())
    ini = re.sub(rb"\{MAIL:(\S+)\}", rb"tee \1 >/dev/null", ini)
    result: dict[str, list[str] | str] = {}
    for raw in re.split(rb"[\n\r]+", ini):
        if b"=" not in raw:
            continue
        name_b, value_b = raw.split(b"=", 1)
        name = name_b.strip(_PHP_TRIM).decode("utf-8", "surrogateescape")
        value = value_b.strip(_PHP_TRIM).decode("utf-8", "surrogateescape")
        if name in ("extension", "zend_extension"):
            result.setdefault(name, [])
            result[name].append(value)  # type: ignore[union-attr]
        else:
            result[name] = value
    pairs: list[tuple[str, str]] = []
    for name, value in result.items():
        if isinstance(value, list):
            pairs.extend((name, v) for v in value)
        else:
            pairs.append((name, value))
    return pairs


_INI_TRUE_WORDS = ("on", "yes", "true")
_INI_FALSE_WORDS = ("off", "no", "false", "none", "null")


def ini_bool(value: str) -> bool:
    """What a boolean ini entry makes of an INI value as a test writes it:
    the words the INI scanner reads as true or false, else (the text inside
    quotes) zend_ini_parse_bool(): "true", "yes" and "on" are true, anything
    else is its leading integer, non-zero or not."""
    text = value.strip(" \t")
    word = text.lower()
    if word in _INI_TRUE_WORDS:
        return True
    if word in _INI_FALSE_WORDS:
        return False
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "\"'":
        text = text[1:-1]
        if text.lower() in _INI_TRUE_WORDS:
            return True
    m = re.match(r"\s*[+-]?\d+", text)
    return bool(m) and int(m.group()) != 0


def cli_define_line(name: str, value: str) -> str:
    """The ini line the PHP CLI builds from run-tests.php's
    -d "name=addslashes(value)" argument, after the shell has read it.

    In the shell's double quotes addslashes()'s \\" and \\\\ turn back into
    " and \\, while \\' stays as it is; then php_ini_builder_define() wraps
    the value in double quotes when its first character is neither
    alphanumeric nor a quote (and the value is not empty).
    """
    value = value.replace("'", "\\'")
    if value and not (value[0].isascii() and value[0].isalnum()) and value[0] not in "\"'":
        return f'{name}="{value}"'
    return f"{name}={value}"


def shell_define(name: str, value: str) -> str:
    """The -d argument run-tests.php puts in TEST_PHP_EXTRA_ARGS for an ini
    entry, as shell text: -d "name=addslashes(value)". After the shell has
    read it the CLI gets name=value with ' turned into \\' (the line
    cli_define_line() describes). $ and ` are escaped too, which
    run-tests.php leaves to the shell, so a value holding them reaches the
    CLI as written instead of being expanded."""
    text = f"{name}={value}"
    for ch in ("\\", '"', "$", "`"):
        text = text.replace(ch, "\\" + ch)
    # Inside the shell's double quotes \' keeps its backslash.
    text = text.replace("'", "\\'")
    return f'-d "{text}"'


def literal_line(name: str, value: str) -> str:
    """An ini line giving `name` exactly the text `value` (for values read
    back with ini_get(), which are not INI syntax: a = or ; in them, or a
    word such as Off, would be read differently unquoted)."""
    return f"{name}={ini_quote(value)}"


def ini_text(pairs: list[tuple[str, str]], literal: list[tuple[str, str]] = ()) -> str:
    """INI text for php-fpm's PHP_VALUE parameter, one line per setting:
    first the `literal` pairs (exact values), then `pairs`, a test's own
    entries, as the CLI would build their lines from run-tests.php's -d."""
    return ("".join(literal_line(n, v) + "\n" for n, v in literal)
            + "".join(cli_define_line(n, v) + "\n" for n, v in pairs))
