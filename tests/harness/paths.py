"""Where the harness finds the repository, the build and the engine's programs."""

import os
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

# LF_BUILD_DIR lets CI or a developer point the tests at another build tree.
BUILD_DIR = Path(os.environ.get("LF_BUILD_DIR") or REPO / "build").resolve()

# LF_EXTENSION (an absolute path) puts another build of the extension in
# place of the build tree's, e.g. build/sanitized/lanternforge.so.
EXTENSION = Path(os.environ.get("LF_EXTENSION") or BUILD_DIR / "lanternforge.so")
if not EXTENSION.is_absolute():
    raise RuntimeError(f"LF_EXTENSION must be an absolute path, not {EXTENSION}")
# The extension's test builds (segment hooks, another accepted version);
# LF_VARIANTS_DIR points at another set, e.g. build/sanitized/variants.
VARIANTS = Path(os.environ.get("LF_VARIANTS_DIR") or BUILD_DIR / "tests" / "variants")
FIXTURES = REPO / "tests" / "fixtures"
EMBED_HOST = BUILD_DIR / "tests" / "embed_host" / "lf_embed_host"

# The engine's own programs, as Debian installs them.
PHP_FPM = Path("/usr/sbin/php-fpm8.2")
PHP_CGI = Path("/usr/bin/php-cgi8.2")
PHP_CLI = Path("/usr/bin/php8.2")
