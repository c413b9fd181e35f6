"""Running the engine's programs with the sanitized extension, and finding
the reports the sanitizers wrote.

The engine's programs are not built with the sanitizers; the runtimes are
preloaded into every program the harness starts when LF_PRELOAD is set
(colon-separated paths, put before any LD_PRELOAD of the environment). Those
programs then also get the ASan and UBSan options below; the environment's
own ASAN_OPTIONS and UBSAN_OPTIONS follow them, so they can override any.

With LF_SANITIZER_LOG_DIR set, the runtimes write their reports to files in
that directory (asan.PID, ubsan.PID) instead of stderr: EngineTestCase fails
a test during which a report appeared there, and tests.harness.check_sanitizers
fails a whole command that left one. A file holding only known warnings
(_NOT_REPORTS) is not a report.
"""

import os
import re
from pathlib import Path

# Leak detection is off: php-fpm's processes leave memory behind at exit by
# design (reported even without the extension). The engine's programs are
# not linked with the runtime, which is preloaded after
# tests/sanitize/preload.cpp, so the runtime must not insist on coming first.
# ODR checks off and allocator_may_return_null on are precautions for the
# engine: with detect_odr_violation=2 the integration tests and the corpus,
# and with allocator_may_return_null=0 the corpus, gave the same results.
# The last setting of an option wins, so ASAN_OPTIONS in the environment can
# override any of these.
ASAN_OPTIONS = ("detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_odr_violation=0:"
                "allocator_may_return_null=1:verify_asan_link_order=0")
UBSAN_OPTIONS = "print_stacktrace=1:halt_on_error=1"


def preload() -> str:
    return os.environ.get("LF_PRELOAD", "")


def log_dir() -> Path | None:
    value = os.environ.get("LF_SANITIZER_LOG_DIR")
    return Path(value) if value else None


def _join(*parts: str | None) -> str:
    return ":".join(p for p in parts if p)


def apply(env: dict[str, str]) -> dict[str, str]:
    """env (a program's whole environment) with the preload, the options and
    the report files laid over it, as LF_PRELOAD and LF_SANITIZER_LOG_DIR
    ask; unchanged when neither is set."""
    env = dict(env)
    libs = preload()
    if libs:
        env["LD_PRELOAD"] = _join(libs, env.get("LD_PRELOAD"))
        env["ASAN_OPTIONS"] = _join(ASAN_OPTIONS, env.get("ASAN_OPTIONS"))
        env["UBSAN_OPTIONS"] = _join(UBSAN_OPTIONS, env.get("UBSAN_OPTIONS"))
    directory = log_dir()
    if directory is not None:
        # The last setting of an option wins.
        for variable, prefix in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan")):
            env[variable] = _join(env.get(variable), f"log_path={directory / prefix}")
    return env


def report_files() -> dict[str, int]:
    """The files in LF_SANITIZER_LOG_DIR, with their sizes; {} when it is
    not set or does not exist."""
    directory = log_dir()
    if directory is None:
        return {}
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return {}
    found = {}
    for name in names:
        try:
            found[name] = (directory / name).stat().st_size
        except FileNotFoundError:
            pass
    return found


# Warnings that are not reports. The engine switches to a fiber's own stack
# without telling the runtime (only an engine built with ASan does), so a
# fatal error inside a fiber (a longjmp out of it, which the runtime
# intercepts) makes the runtime warn once per process that it does not know
# the stack; this happens without the extension loaded too.
_NOT_REPORTS = [
    re.compile(r"^==\d+==WARNING: ASan is ignoring requested __asan_handle_no_return: "
               r"stack type: \S+ top: 0x[0-9a-f]+; bottom 0x[0-9a-f]+; size: 0x[0-9a-f]+ \(\d+\)\n"
               r"False positive error reports may follow\n"
               r"For details see \S+\n", re.MULTILINE),
]


def is_report(text: str) -> bool:
    """Whether a file the runtimes wrote holds more than known warnings."""
    for pattern in _NOT_REPORTS:
        text = pattern.sub("", text)
    return text.strip() != ""


def new_reports(before: dict[str, int]) -> list[str]:
    """The reports written since `before` (a report_files() result), each
    as its file name and text."""
    directory = log_dir()
    texts = []
    for name, size in sorted(report_files().items()):
        if before.get(name) == size:
            continue
        try:
            text = (directory / name).read_text(errors="replace")
        except FileNotFoundError:
            continue
        if is_report(text):
            texts.append(f"{directory / name}:\n{text}")
    return texts
