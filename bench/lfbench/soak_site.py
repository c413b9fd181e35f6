"""The soak's site: a few pages that include library files (functions, a
class hierarchy, a trait, a returned array, a partial included twice), each
file carrying a version number that shows in the page's output, so that the
exact body of any answer follows from the versions it names.

The editor gives a file a new version by writing it under another name and
renaming it over the old one, so the server finds the old file or the new
one whole. A file's size is set by a padding comment: an edit either gives
the file a size it has not had recently ("resize"), or keeps its size
("same-size"), which, done within the second of the previous write, leaves
the file's size and its mtime in whole seconds as they were.
"""
import bisect
import os
import re
import time
from dataclasses import dataclass, field
from typing import NamedTuple, Optional

# The versioned files, by name (path below the site's root). Each template
# takes {v}, the file's version; pages and admin scripts sit at the root.
TEMPLATES = {
    "a.php": """<?php
header('X-Soak-Worker: ' . getmypid());
$config = require __DIR__ . '/lib/config.php';
require_once __DIR__ . '/lib/funcs.php';
require_once __DIR__ . '/lib/model.php';
echo "a v{v}\\n";
echo $config['label'] . ' v' . $config['version'] . ' ' . $config['key'] . "\\n";
echo soak_funcs_line();
$model = new SoakModel();
echo $model->line();
echo $model->stamp();
""",
    "b.php": """<?php
header('X-Soak-Worker: ' . getmypid());
$n = 1;
include __DIR__ . '/lib/partial.php';
require_once __DIR__ . '/lib/view.php';
echo (new SoakView())->line();
require_once __DIR__ . '/lib/funcs.php';
echo soak_funcs_line();
$n = 2;
include __DIR__ . '/lib/partial.php';
echo "b v{v}\\n";
""",
    "c.php": """<?php
header('X-Soak-Worker: ' . getmypid());
$config = require __DIR__ . '/lib/config.php';
require_once __DIR__ . '/lib/view.php';
require_once __DIR__ . '/lib/model.php';
$line = function () use ($config): string {
    return 'c v{v} with config v' . $config['version'] . "\\n";
};
echo $line();
echo (new SoakModel())->line();
echo (new SoakView())->line();
""",
    "lib/config.php": """<?php
return ['label' => 'config', 'version' => {v}, 'key' => 'k' . ({v} * 3)];
""",
    "lib/funcs.php": """<?php
function soak_funcs_version(): int
{
    return {v};
}
function soak_funcs_line(): string
{
    $v = soak_funcs_version();
    return 'funcs v' . $v . ' ' . array_sum(range(1, $v % 50 + 1)) . "\\n";
}
""",
    "lib/base.php": """<?php
abstract class SoakBase
{
    const BASE_VERSION = {v};
    abstract protected function mix(): int;
    public function line(): string
    {
        return static::LABEL . ' v' . static::VERSION . ' base v' . self::BASE_VERSION
            . ' ' . $this->mix() . "\\n";
    }
}
""",
    "lib/stamp.php": """<?php
trait SoakStamp
{
    public function stamp(): string
    {
        return 'stamp v{v} ' . strrev((string) ({v} * 7919)) . "\\n";
    }
}
""",
    "lib/model.php": """<?php
require_once __DIR__ . '/base.php';
require_once __DIR__ . '/stamp.php';
class SoakModel extends SoakBase
{
    use SoakStamp;
    const LABEL = 'model';
    const VERSION = {v};
    protected function mix(): int
    {
        return self::VERSION * 31 + parent::BASE_VERSION;
    }
}
""",
    "lib/view.php": """<?php
require_once __DIR__ . '/base.php';
final class SoakView extends SoakBase
{
    const LABEL = 'view';
    const VERSION = {v};
    protected function mix(): int
    {
        return self::VERSION * 17 + parent::BASE_VERSION;
    }
}
""",
    "lib/partial.php": """<?php
echo 'partial v{v} ' . $n . "\\n";
""",
}

# Not versioned, never edited: the control calls and the final check. They
# sit in the directory that lanternforge.allowed_admin_path names.
ADMIN = {
    "admin/clear.php": "<?php\nlanternforge_clear();\necho 'cleared';\n",
    "admin/purge.php": "<?php\nlanternforge_purge();\necho 'purged';\n",
    "admin/check.php": """<?php
$problem = lanternforge_test_check();
echo $problem === null ? 'clean' : 'broken: ' . $problem;
""",
    "admin/info.php": "<?php\necho json_encode(lanternforge_info());\n",
}
ADMIN_BODIES = {"admin/clear.php": "cleared", "admin/purge.php": "purged"}


# The lines of each page's output: (line kind, {group: file} for its version
# numbers). A group name used twice in one page is one include, so one
# version; the partial is included twice and so has two groups.
def _line(pattern, render):
    return re.compile(pattern), render


LINE_KINDS = {
    "a": _line(r"a v(\d+)\n", lambda v: f"a v{v[0]}\n"),
    "b": _line(r"b v(\d+)\n", lambda v: f"b v{v[0]}\n"),
    "c": _line(r"c v(\d+) with config v(\d+)\n", lambda v: f"c v{v[0]} with config v{v[1]}\n"),
    "config": _line(r"config v(\d+) k(\d+)\n", lambda v: f"config v{v[0]} k{v[0] * 3}\n"),
    "funcs": _line(r"funcs v(\d+) (\d+)\n",
                   lambda v: f"funcs v{v[0]} {(v[0] % 50 + 1) * (v[0] % 50 + 2) // 2}\n"),
    "model": _line(r"model v(\d+) base v(\d+) (\d+)\n",
                   lambda v: f"model v{v[0]} base v{v[1]} {v[0] * 31 + v[1]}\n"),
    "view": _line(r"view v(\d+) base v(\d+) (\d+)\n",
                  lambda v: f"view v{v[0]} base v{v[1]} {v[0] * 17 + v[1]}\n"),
    "stamp": _line(r"stamp v(\d+) (\d+)\n", lambda v: f"stamp v{v[0]} {str(v[0] * 7919)[::-1]}\n"),
    "partial1": _line(r"partial v(\d+) 1\n", lambda v: f"partial v{v[0]} 1\n"),
    "partial2": _line(r"partial v(\d+) 2\n", lambda v: f"partial v{v[0]} 2\n"),
}

# Per page: its lines, each with the groups its version numbers belong to.
PAGES = {
    "a.php": [("a", ["a"]), ("config", ["config"]), ("funcs", ["funcs"]),
              ("model", ["model", "base"]), ("stamp", ["stamp"])],
    "b.php": [("partial1", ["partial#1"]), ("view", ["view", "base"]), ("funcs", ["funcs"]),
              ("partial2", ["partial#2"]), ("b", ["b"])],
    "c.php": [("c", ["c", "config"]), ("model", ["model", "base"]), ("view", ["view", "base"])],
}
GROUP_FILES = {
    "a": "a.php", "b": "b.php", "c": "c.php", "config": "lib/config.php",
    "funcs": "lib/funcs.php", "base": "lib/base.php", "stamp": "lib/stamp.php",
    "model": "lib/model.php", "view": "lib/view.php",
    "partial#1": "lib/partial.php", "partial#2": "lib/partial.php",
}

# Room for the padding comment: every version up to this many digits fits.
_MAX_DIGITS = 7
# Sizes a resize edit cycles through, above the longest template: a file
# comes back to a size only after this many resize edits of it.
_SIZE_CYCLE = 400


def render_file(name, version, size):
    """The file's text at `version`, padded to exactly `size` bytes."""
    text = TEMPLATES[name].replace("{v}", str(version))
    head, rest = text.split("\n", 1)
    pad = size - len(text) - len("// \n")
    if pad < 0:
        raise ValueError(f"{name} v{version} does not fit in {size} bytes")
    out = f"{head}\n// {'x' * pad}\n{rest}"
    assert len(out.encode()) == size
    return out


def _min_size(name):
    return len(TEMPLATES[name].replace("{v}", "9" * _MAX_DIGITS)) + len("// \n")


@dataclass
class Write:
    version: int
    size: int
    mtime_ns: int
    started_ns: int  # monotonic clock, just before the rename
    done_ns: int     # monotonic clock, once the rename returned
    kind: str        # "initial", "resize" or "same-size"


@dataclass
class FileHistory:
    writes: list = field(default_factory=list)
    done: list = field(default_factory=list)     # done_ns of each write, ascending
    started: list = field(default_factory=list)  # started_ns of each write, ascending
    resizes: int = 0

    def window(self, sent_ns, received_ns):
        """The versions an answer may show: from the last one whose rename
        had returned before the request was sent to the last one whose rename
        had begun before the answer arrived."""
        lo = bisect.bisect_left(self.done, sent_ns) - 1
        hi = bisect.bisect_left(self.started, received_ns) - 1
        return self.writes[max(lo, 0)].version, self.writes[max(hi, 0)].version

    def by_version(self, version):
        i = version - 1
        return self.writes[i] if 0 <= i < len(self.writes) else None


class Site:
    """The files on disk and every version the editor wrote."""

    def __init__(self, root, torn=False):
        self.root = root
        self.torn = torn
        self.history = {name: FileHistory() for name in TEMPLATES}
        self._serial = 0
        for name, text in ADMIN.items():
            self._put(name, text)
        for name in TEMPLATES:
            self.write(name, "initial")

    def path(self, name):
        return os.path.join(self.root, name)

    def _put(self, name, text, torn=False):
        """Writes `text` to a new file beside `name` and renames it over
        `name`. Returns (mtime_ns, started_ns, done_ns). With `torn`, writes
        `name` in place instead, in two halves 5 ms apart, so that a reader
        may find it half written (the harness's own check that such answers
        are caught)."""
        target = self.path(name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if torn:
            started = time.monotonic_ns()
            with open(target, "r+") as f:
                f.truncate(0)
                f.write(text[:len(text) // 2])
                f.flush()
                time.sleep(0.005)
                f.write(text[len(text) // 2:])
            return os.stat(target).st_mtime_ns, started, time.monotonic_ns()
        self._serial += 1
        draft = os.path.join(os.path.dirname(target), f".{os.path.basename(name)}.{self._serial}.draft")
        with open(draft, "w") as f:
            f.write(text)
        mtime_ns = os.stat(draft).st_mtime_ns
        started = time.monotonic_ns()
        os.rename(draft, target)
        return mtime_ns, started, time.monotonic_ns()

    def write(self, name, kind):
        """Writes the next version of `name`: "initial" (version 1),
        "resize" (a size this file has not had in its last resize edits) or
        "same-size" (its current size). Returns the Write."""
        h = self.history[name]
        version = len(h.writes) + 1
        if kind == "same-size":
            size = h.writes[-1].size
        else:
            size = _min_size(name) + h.resizes % _SIZE_CYCLE
            h.resizes += 1
        mtime_ns, started, done = self._put(name, render_file(name, version, size),
                                            torn=self.torn and kind != "initial")
        w = Write(version, size, mtime_ns, started, done, kind)
        h.writes.append(w)
        h.started.append(started)
        h.done.append(done)
        return w


def parse_body(page, body):
    """The version of each group a page's body names, or None when the body
    is not made of the page's lines in order (an error message, a torn file,
    a line from another page). Returns (versions, problem)."""
    versions = {}
    at = 0
    for kind, groups in PAGES[page]:
        pattern, _ = LINE_KINDS[kind]
        m = pattern.match(body, at)
        if m is None:
            return None, f"line {kind!r} not found at offset {at}"
        numbers = [int(g) for g in m.groups()][:len(groups)]
        for group, number in zip(groups, numbers):
            if versions.setdefault(group, number) != number:
                return None, f"{group} shows two versions ({versions[group]}, {number}) in one request"
        at = m.end()
    if at != len(body):
        return None, f"{len(body) - at} bytes after the last line"
    return versions, None


def render_body(page, versions):
    """The exact body of `page` when its groups are at `versions`."""
    out = []
    for kind, groups in PAGES[page]:
        _, render = LINE_KINDS[kind]
        out.append(render([versions[g] for g in groups]))
    return "".join(out)


class Verdict(NamedTuple):
    """Why an answer is wrong. file: the site file whose version is wrong
    (None when the body could not be read as the page's lines); stale_ms:
    for an old version, how long before the request the version it should
    have shown had been written."""
    category: str
    detail: str
    file: Optional[str] = None
    stale_ms: Optional[float] = None


def check_answer(site, page, body, sent_ns, received_ns):
    """Judges one page's body. Returns None when it is right, else a
    Verdict whose category is "garbled" (not the page's lines, or lines whose
    computed parts do not match their versions), "future" (a version not yet
    written when the answer arrived), "stale-same-stat" (an older version
    whose size and whole-second mtime equal those of a version the answer
    should have shown: undetectable by a second-precision stat comparison),
    or "stale" (any other older version). With several files wrong, a
    "stale" one is named first."""
    versions, problem = parse_body(page, body)
    if versions is None:
        return Verdict("garbled", problem)
    if render_body(page, versions) != body:
        return Verdict("garbled", "computed parts do not match the versions shown")
    worst = None
    for group, shown in sorted(versions.items()):
        name = GROUP_FILES[group]
        h = site.history[name]
        lo, hi = h.window(sent_ns, received_ns)
        if lo <= shown <= hi:
            continue
        if shown > hi:
            return Verdict("future", f"{name} v{shown} shown, newest written by then v{hi}", name)
        old, due = h.by_version(shown), h.by_version(lo)
        same = [v for v in range(lo, hi + 1)
                if (h.by_version(v).size, h.by_version(v).mtime_ns // 10**9)
                == (old.size, old.mtime_ns // 10**9)]
        category = "stale-same-stat" if same else "stale"
        age_ms = (sent_ns - due.done_ns) / 1e6
        detail = (f"{name} v{shown} shown, v{lo}..v{hi} expected, v{lo} written {age_ms:.1f} ms "
                  f"before the request (v{shown}: {old.size} bytes, mtime {old.mtime_ns / 1e9:.3f}; "
                  f"v{lo}: {due.size} bytes, mtime {due.mtime_ns / 1e9:.3f}, {due.kind} edit)")
        if category == "stale" or worst is None:
            worst = Verdict(category, detail, name, age_ms)
    return worst
