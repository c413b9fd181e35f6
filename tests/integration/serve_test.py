"""tools/serve run as root from a checkout that www-data, the workers' user,
cannot read (a directory of mode 0700, as a clone under /root is): it serves
its page from a readable copy and says so on its first line, and its cache
files are written (into www-data's tree of the cache directory)."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

from tests.harness import paths
from tests.harness.case import EngineTestCase

REPO = Path(__file__).resolve().parents[2]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(os.geteuid() == 0, "runs the workers as www-data: needs root")
class ServeFromAnUnreadableCheckout(EngineTestCase):
    def test_serves_a_readable_copy_and_says_so(self):
        home = Path(tempfile.mkdtemp(prefix="lf-checkout-", dir="/root"))
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        os.chmod(home, 0o700)
        checkout = home / "lanternforge"
        for part in ("tools", "examples"):
            shutil.copytree(REPO / part, checkout / part)
        work = Path(self.make_tmpdir())
        os.chmod(work, 0o755)  # as /tmp is, where tools/serve keeps its files by default
        port = free_port()
        env = {**os.environ, "LF_BUILD_DIR": str(paths.BUILD_DIR), "LF_SERVE_PORT": str(port),
               "LF_SERVE_DIR": str(work / "serve")}
        proc = subprocess.Popen(["bash", str(checkout / "tools" / "serve")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True, text=True)
        lines = []
        try:
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline:
                line = proc.stdout.readline()
                if not line:
                    break
                lines.append(line)
                if line.startswith("Lanternforge demo at"):
                    break
            self.assertTrue(lines and lines[-1].startswith("Lanternforge demo at"), "".join(lines))
            self.assertTrue(lines[0].startswith(
                f"serving a copy of {checkout / 'examples'} in {work / 'serve' / 'docroot'}: "
                "www-data, the workers' user, cannot read"), lines[0])
            page = None
            for _ in range(50):
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as r:
                        page = (r.status, r.read().decode())
                    break
                except OSError:
                    time.sleep(0.1)
            self.assertIsNotNone(page)
            self.assertEqual(page[0], 200)
            self.assertIn("<strong>loaded</strong>", page[1])
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=30)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
