"""The benchmark workloads: each prepares its files in the work directory,
knows the FastCGI parameters of its request and checks every response."""
import glob
import os
import re
import shutil
import subprocess

from . import classgen

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# PHP diagnostics in a response body, in the HTML form the fpm and cgi SAPIs
# print by default and in the plain form.
_PHP_DIAG = re.compile(
    rb"<b>(?:Fatal error|Parse error|Recoverable fatal error|Warning|Notice|Deprecated)</b>:"
    rb"|^(?:PHP )?(?:Fatal error|Parse error|Warning|Notice|Deprecated): ", re.M)


class Workload:
    name = ""
    description = ""
    # Script repetitions for the instruction count: php-cgi -T 1,N for each N.
    callgrind_reps = (2, 12)
    # A workload whose runs write state that later runs read (an
    # application's own caches and sessions): its instruction counts are
    # taken one run at a time, since runs of other configurations in
    # between would change what the next one does.
    stateful = False
    ini = ()

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "workloads", self.name)
        self.script = None
        self.query = ""

    def params(self):
        """FastCGI parameters (and the environment of a php-cgi run)."""
        uri = "/" + os.path.basename(self.script) + ("?" + self.query if self.query else "")
        return {
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_SOFTWARE": "lanternforge-bench",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "SERVER_NAME": "localhost",
            "SERVER_ADDR": "127.0.0.1",
            "SERVER_PORT": "80",
            "REMOTE_ADDR": "127.0.0.1",
            "REMOTE_PORT": "50000",
            "HTTP_HOST": "localhost",
            "REQUEST_METHOD": "GET",
            "REQUEST_URI": uri,
            "QUERY_STRING": self.query,
            "DOCUMENT_ROOT": os.path.dirname(self.script),
            "SCRIPT_FILENAME": self.script,
            "SCRIPT_NAME": "/" + os.path.basename(self.script),
            "DOCUMENT_URI": "/" + os.path.basename(self.script),
            "CONTENT_LENGTH": "0",
        }

    def check_body(self, body):
        """Raises ValueError unless `body` is this workload's real output."""
        raise NotImplementedError

    def marker(self):
        """Bytes that occur exactly once in each correct response."""
        raise NotImplementedError

    def check(self, resp):
        if resp.status != 200:
            raise ValueError(f"bad response from {self.name}: status {resp.status}: {resp.body[:300]!r}")
        if resp.stderr:
            raise ValueError(f"bad response from {self.name}: PHP wrote to stderr: {resp.stderr[:300]!r}")
        m = _PHP_DIAG.search(resp.body)
        if m:
            raise ValueError(f"bad response from {self.name}: PHP diagnostic in body: "
                             f"{resp.body[max(0, m.start() - 20):m.start() + 300]!r}")
        try:
            self.check_body(resp.body)
        except ValueError as e:
            raise ValueError(f"bad response from {self.name}: {e}") from None

    def check_repeated_output(self, out, reps):
        """Checks php-cgi -T output: `reps` correct outputs, no diagnostics."""
        m = _PHP_DIAG.search(out)
        if m:
            raise ValueError(f"{self.name}: PHP diagnostic in php-cgi output: {out[m.start():m.start() + 300]!r}")
        n = out.count(self.marker())
        if n != reps:
            raise ValueError(f"{self.name}: php-cgi output holds {n} correct responses, expected {reps}")

    def corrupt(self):
        """Harness self-test: makes the script emit a PHP warning before its
        normal output, so every response must be rejected."""
        with open(self.script) as f:
            text = f.read()
        assert text.startswith("<?php")
        with open(self.script, "w") as f:
            f.write("<?php\n$lf_bench_undefined_array = [];\necho $lf_bench_undefined_array['missing'];\n?>" + text)


class Hello(Workload):
    name = "hello"
    description = "hello-world script"
    callgrind_reps = (2, 202)
    TEXT = b"Hello, world! (lanternforge bench)\n"

    def prepare(self, engine_src):
        os.makedirs(self.dir, exist_ok=True)
        self.script = os.path.join(self.dir, "index.php")
        with open(self.script, "w") as f:
            f.write('<?php\necho "Hello, world! (lanternforge bench)\\n";\n')

    def marker(self):
        return self.TEXT

    def check_body(self, body):
        if body != self.TEXT:
            raise ValueError(f"unexpected body {body[:200]!r}")


class Classes(Workload):
    name = "classes"
    description = f"{classgen.NUM_CLASSES} generated class files, ~135 lines each"
    callgrind_reps = (1, 6)

    def prepare(self, engine_src):
        self.script = classgen.generate(self.dir)
        self.expected = classgen.expected_output().encode()

    def marker(self):
        return self.expected

    def check_body(self, body):
        if body != self.expected:
            raise ValueError(f"expected {self.expected!r}, got {body[:200]!r}")


class BenchPhp(Workload):
    name = "benchphp"
    description = "the engine's Zend/bench.php"
    callgrind_reps = (1, 2)
    _TOTAL = re.compile(rb"\n-{24}\nTotal +\d+\.\d{3}\n")

    def prepare(self, engine_src):
        src = os.path.join(engine_src, "Zend", "bench.php")
        if not os.path.isfile(src):
            raise RuntimeError(f"no Zend/bench.php under {engine_src}")
        os.makedirs(self.dir, exist_ok=True)
        self.script = os.path.join(self.dir, "bench.php")
        shutil.copyfile(src, self.script)

    def marker(self):
        return b"\nTotal "

    def check_body(self, body):
        if not self._TOTAL.search(body) or not body.startswith(b"simple "):
            raise ValueError(f"bench.php output lacks its result lines: {body[:300]!r}")


class MicroBench(Workload):
    """The engine's Zend/micro_bench.php with its loop count N a tenth of the
    engine's (500,000 instead of 5,000,000): a request then takes about as
    long as one of bench.php, and its instruction count runs in minutes."""
    name = "microbench"
    description = "the engine's Zend/micro_bench.php, N = 500000"
    callgrind_reps = (1, 2)
    _TOTAL = re.compile(rb"\n-{24}\nTotal +\d+\.\d{3}\n")
    _N = "const N = 5000000;"

    def prepare(self, engine_src):
        src = os.path.join(engine_src, "Zend", "micro_bench.php")
        if not os.path.isfile(src):
            raise RuntimeError(f"no Zend/micro_bench.php under {engine_src}")
        with open(src) as f:
            text = f.read()
        if text.count(self._N) != 1:
            raise RuntimeError(f"Zend/micro_bench.php does not define {self._N!r} once")
        os.makedirs(self.dir, exist_ok=True)
        self.script = os.path.join(self.dir, "micro_bench.php")
        with open(self.script, "w") as f:
            f.write(text.replace(self._N, "const N = 500000;"))

    def marker(self):
        return b"\nTotal "

    def check_body(self, body):
        if not self._TOTAL.search(body) or not body.startswith(b"empty_loop "):
            raise ValueError(f"micro_bench.php output lacks its result lines: {body[:300]!r}")


class DokuWiki(Workload):
    """Debian's DokuWiki rendering the wiki:syntax page.

    The installed tree (/usr/share/dokuwiki, its configuration in
    /etc/dokuwiki and its data in /var/lib/dokuwiki) is copied into the work
    directory, symlinks resolved, and an inc/preload.php in the copy points it
    at the copied configuration, whose local.php points at the copied data.
    The system install is only read. Access control is off, sessions go to
    the work directory."""
    name = "dokuwiki"
    description = "Debian's DokuWiki rendering wiki:syntax"
    callgrind_reps = (1, 5)
    stateful = True
    PAGE = "wiki:syntax"
    SYSTEM_TREE = "/usr/share/dokuwiki"
    SYSTEM_CONF = "/etc/dokuwiki"
    SYSTEM_DATA = "/var/lib/dokuwiki/data"

    def prepare(self, engine_src):
        if not os.path.isfile(os.path.join(self.SYSTEM_TREE, "doku.php")):
            raise RuntimeError("DokuWiki is not installed (run bench/setup)")
        app, conf = os.path.join(self.dir, "app"), os.path.join(self.dir, "conf")
        data, sessions = os.path.join(self.dir, "data"), os.path.join(self.dir, "sessions")
        shutil.copytree(self.SYSTEM_TREE, app, symlinks=False,
                        ignore=shutil.ignore_patterns(".htaccess*"))
        os.makedirs(conf)
        for p in glob.glob(os.path.join(self.SYSTEM_CONF, "*")):
            base = os.path.basename(p)
            if os.path.isfile(p) and not base.startswith(("local.", "acl.", "users.")) \
                    and base.endswith((".php", ".conf", ".json", ".css")):
                shutil.copyfile(p, os.path.join(conf, base))
        shutil.copytree(self.SYSTEM_DATA, data, symlinks=False)
        # The rendered-page cache starts empty; the warm-up fills it.
        for p in glob.glob(os.path.join(data, "cache", "*")):
            if os.path.isdir(p):
                shutil.rmtree(p)
        os.makedirs(sessions)
        with open(os.path.join(app, "inc", "preload.php"), "w") as f:
            f.write(f"<?php\n// Points this copy at the benchmark's own configuration.\n"
                    f"define('DOKU_CONF', {conf + '/'!r});\n")
        with open(os.path.join(conf, "local.php"), "w") as f:
            f.write(f"<?php\n$conf['savedir'] = {data!r};\n$conf['useacl'] = 0;\n"
                    f"$conf['title'] = 'Lanternforge Bench Wiki';\n")
        self.script = os.path.join(app, "doku.php")
        self.query = "id=" + self.PAGE
        # No session garbage collection: it runs at random (1 request in
        # 100 by default) and then scans every session file of the run so
        # far, a cost that falls on some measured runs and not on others.
        self.ini = (f"session.save_path={sessions}", "session.gc_probability=0")

    def marker(self):
        return b'id="formatting_syntax"'

    def check_body(self, body):
        for needle in (b"<title>wiki:syntax [Lanternforge Bench Wiki]</title>", self.marker(),
                       b'id="links"', b"</html>"):
            if needle not in body:
                raise ValueError(f"page lacks {needle!r}: {body[:300]!r}")
        if len(body) < 20000:
            raise ValueError(f"page is only {len(body)} bytes")


class PhpMyAdmin(Workload):
    """Debian's phpMyAdmin answering its login page (no database is needed
    for it): composer-style autoloading, Symfony's dependency injection,
    Twig templates, several hundred classes a request.

    The installed tree (/usr/share/phpmyadmin) is copied into the work
    directory, symlinks resolved; its vendor configuration in the copy points
    at a configuration file and a temporary directory (Twig's template cache)
    in the work directory. The libraries under /usr/share/php are only read.
    Extensions the page needs are loaded explicitly, as every PHP process
    starts with -n."""
    name = "phpmyadmin"
    description = "Debian's phpMyAdmin login page"
    callgrind_reps = (1, 5)
    stateful = True
    SYSTEM_TREE = "/usr/share/phpmyadmin"
    EXTENSIONS = ("ctype", "mbstring", "iconv", "mysqlnd", "mysqli", "xml", "dom", "simplexml",
                  "xmlreader", "xmlwriter", "tokenizer")

    def prepare(self, engine_src):
        if not os.path.isfile(os.path.join(self.SYSTEM_TREE, "index.php")):
            raise RuntimeError("phpMyAdmin is not installed (run bench/setup)")
        app, tmp = os.path.join(self.dir, "app"), os.path.join(self.dir, "tmp")
        sessions = os.path.join(self.dir, "sessions")
        shutil.copytree(self.SYSTEM_TREE, app, symlinks=False)
        os.makedirs(tmp)
        os.makedirs(sessions)
        config = os.path.join(self.dir, "config.inc.php")
        with open(config, "w") as f:
            f.write("<?php\n$cfg['blowfish_secret'] = 'lanternforge-bench-0123456789abcdef';\n"
                    "$cfg['Servers'][1]['auth_type'] = 'cookie';\n"
                    "$cfg['Servers'][1]['host'] = 'localhost';\n"
                    f"$cfg['TempDir'] = {tmp + '/'!r};\n")
        vendor = os.path.join(app, "libraries", "vendor_config.php")
        with open(vendor) as f:
            text = f.read()
        for key, value in (("tempDir", tmp + "/"), ("configFile", config)):
            text, n = re.subn(rf"'{key}' => [^,]+,", f"'{key}' => {value!r},", text)
            if n != 1:
                raise RuntimeError(f"phpMyAdmin's vendor_config.php has no single {key} entry")
        with open(vendor, "w") as f:
            f.write(text)
        self.script = os.path.join(app, "index.php")
        # No session garbage collection, as for DokuWiki.
        self.ini = tuple(f"extension={e}" for e in self.EXTENSIONS) + (
            f"session.save_path={sessions}", "session.gc_probability=0")

    def marker(self):
        return b'id="input_username"'

    def check_body(self, body):
        for needle in (b"<title>phpMyAdmin</title>", self.marker(), b"</html>"):
            if body.count(needle) != 1:
                raise ValueError(f"page holds {body.count(needle)} of {needle!r}: {body[:300]!r}")


ALL = [Classes, DokuWiki, PhpMyAdmin, BenchPhp, MicroBench, Hello]
BY_NAME = {w.name: w for w in ALL}


def engine_source_root():
    """The engine source tree, for Zend/bench.php: $LF_ENGINE_SRC when set,
    else what tools/fetch-engine-source prints (the extracted root)."""
    if os.environ.get("LF_ENGINE_SRC"):
        return os.environ["LF_ENGINE_SRC"]
    tool = os.path.join(REPO, "tools", "fetch-engine-source")
    if os.access(tool, os.X_OK):
        out = subprocess.run([tool], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError(f"tools/fetch-engine-source failed: {out.stderr.strip()[-500:]}")
        lines = [l for l in out.stdout.splitlines() if l.strip()]
        if not lines:
            raise RuntimeError("tools/fetch-engine-source printed no path")
        return lines[-1].strip()
    raise RuntimeError("no engine source: tools/fetch-engine-source is missing and LF_ENGINE_SRC is unset")
