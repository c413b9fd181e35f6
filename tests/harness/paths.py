"""Where the harness finds the repository, the build and the engine's programs."""

import os
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

# LF_BUILD_DIR lets CI or a developer point the tests at another build tree.
BUILD_DIR = Path(os.environ.get("LF_BUILD_DIR") or REPO / "build").resolve()

EXTENSION = BUILD_DIR / "lanternforge.so"
FIXTURES = REPO / "tests" / "fixtures"
EMBED_HOST = BUILD_DIR / "tests" / "embed_host" / "lf_embed_host"

# The engine's own programs, as Debian installs them.
PHP_FPM = Path("/usr/sbin/php-fpm8.2")
PHP_CGI = Path("/usr/bin/php-cgi8.2")
PHP_CLI = Path("/usr/bin/php8.2")
