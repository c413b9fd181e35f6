"""Runs a command and fails when a sanitizer report was written meanwhile:

    LF_SANITIZER_LOG_DIR=DIR python3 -m tests.harness.check_sanitizers COMMAND [ARG...]

empties DIR (creating it), runs COMMAND with the environment as it is, and
then prints every report the sanitizers wrote to DIR (see sanitizer.py). Exit
status: COMMAND's, or 1 when it succeeded but left a report; 2 on misuse.
"""

import os
import subprocess
import sys

from tests.harness import sanitizer


def main(argv: list[str]) -> int:
    if not argv:
        print("usage: python3 -m tests.harness.check_sanitizers COMMAND [ARG...]", file=sys.stderr)
        return 2
    directory = sanitizer.log_dir()
    if directory is None:
        print("tests.harness.check_sanitizers: LF_SANITIZER_LOG_DIR is not set", file=sys.stderr)
        return 2
    directory.mkdir(parents=True, exist_ok=True)
    for name in os.listdir(directory):
        (directory / name).unlink()
    status = subprocess.run(argv).returncode
    reports = sanitizer.new_reports({})
    if reports:
        sys.stdout.flush()
        print(f"\nsanitizer reports in {directory} ({len(reports)}):\n", file=sys.stderr)
        for text in reports:
            print(text, file=sys.stderr)
        return status or 1
    warnings = len(sanitizer.report_files())
    print(f"sanitizer: no reports in {directory}"
          + (f" ({warnings} files with known warnings only)" if warnings else ""))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
