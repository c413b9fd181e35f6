"""Turns the harness's ini mappings and module choices into -d arguments."""

from pathlib import Path


def ini_value(value) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def ini_quote(value) -> str:
    r"""`value` as a double-quoted INI string that the engine's INI scanner
    (normal mode: php.ini, -d, php-fpm's pool file and its PHP_VALUE) reads
    back as exactly that text. Inside double quotes it reads \\ as \, \" as "
    and \$ as $ (so "${" starts no variable); nothing else needs escaping:
    =, ;, single quotes and operators are plain characters there."""
    text = ini_value(value)
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def define_args(extension=None, load_as: str = "zend_extension", extra_extensions=(),
                ini: dict | None = None) -> list[str]:
    """-d arguments loading `extension` (a path, or None for none) as
    load_as, then each of extra_extensions as extension=, then each ini
    entry. Raises FileNotFoundError for an extension that is not built."""
    if load_as not in ("zend_extension", "extension"):
        raise ValueError("load_as must be 'zend_extension' or 'extension'")
    args = []
    if extension is not None:
        if not Path(extension).is_file():
            raise FileNotFoundError(f"extension not built: {extension}")
        args += ["-d", f"{load_as}={extension}"]
    for name in extra_extensions:
        args += ["-d", f"extension={name}"]
    for key, value in (ini or {}).items():
        args += ["-d", f"{key}={ini_value(value)}"]
    return args
