"""Runs the engine's command-line program without any php.ini."""

import subprocess
from pathlib import Path

from . import procs
from .ini import define_args
from .paths import EXTENSION, PHP_CLI


def run_php(args, ini: dict | None = None, extension=EXTENSION, load_as: str = "zend_extension",
            extra_extensions=(), stdin: str | bytes | None = None, timeout: float = 60,
            env: dict | None = None, cwd=None) -> subprocess.CompletedProcess:
    """php8.2 -n [-d load_as=extension] [-d extension=X]... [-d k=v]... ARGS.
    args: a list (or a single string for one argument) passed after the
    options. extra_extensions: names or paths of further modules. Returns
    a CompletedProcess with text stdout/stderr; stdin is /dev/null unless
    given; env: variables laid over the current environment (None removes
    one)."""
    if isinstance(args, (str, Path)):
        args = [args]
    cmd = [str(PHP_CLI), "-n", *define_args(extension, load_as, extra_extensions, ini)]
    cmd += [str(a) for a in args]
    return procs.run(cmd, "php cli", timeout, input=stdin, env=env, cwd=cwd)
