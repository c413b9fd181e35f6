"""The configurations compared, and how each is switched on.

Every PHP process is started with -n, so only the settings listed here apply
(Debian's conf.d would otherwise enable the bundled opcode cache)."""
import os
import subprocess

PHP_CLI = "/usr/bin/php8.2"


def extension_dir():
    return subprocess.run(["php-config8.2", "--extension-dir"], capture_output=True,
                          text=True, check=True).stdout.strip()


class Config:
    def __init__(self, name, kind, ini, so=None):
        self.name, self.kind, self.so = name, kind, so
        self._ini = list(ini)

    def add_setting(self, setting):
        self._ini.append(setting)

    def ini(self, cache_dir=None):
        """The -d settings; `cache_dir` is this run's private cache directory."""
        out = list(self._ini)
        if self.kind == "lanternforge":
            os.makedirs(cache_dir, exist_ok=True)
            out.append(f"lanternforge.cache_dir={cache_dir}")
        return out

    def unavailable(self):
        """Why this configuration cannot run at all here, or None."""
        if self.so is None:
            return None
        if not os.path.isfile(self.so):
            hint = "run bench/setup" if self.kind == "opcache" else "build it, or set LF_BUILD_DIR"
            return f"{self.so} not found ({hint})"
        r = subprocess.run([PHP_CLI, "-n", "-d", f"zend_extension={self.so}", "-r", "echo 'loaded';"],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or r.stdout != "loaded" or "Failed loading" in r.stderr + r.stdout:
            return f"{os.path.basename(self.so)} does not load: {(r.stderr + r.stdout).strip()[:300]}"
        return None


def all_configs(build_dir):
    ext = extension_dir()
    lf_so = os.path.join(build_dir, "lanternforge.so")
    opcache = [
        f"zend_extension={os.path.join(ext, 'opcache.so')}",
        "opcache.enable=1",
        "opcache.enable_cli=0",
        "opcache.jit=off",
        "opcache.jit_buffer_size=0",
        # Check every file's timestamp on every request, as Lanternforge does.
        "opcache.validate_timestamps=1",
        "opcache.revalidate_freq=0",
        # The workloads' files are written just before the run; without this
        # the cache would refuse files younger than 2 s during the warm-up.
        "opcache.file_update_protection=0",
        "opcache.memory_consumption=256",
        "opcache.interned_strings_buffer=32",
        "opcache.max_accelerated_files=20000",
    ]
    lf = [f"zend_extension={lf_so}", "lanternforge.debug=0"]
    return [
        Config("none", "none", []),
        Config("opcache", "opcache", opcache, so=os.path.join(ext, "opcache.so")),
        # The bundled cache with its optimizer off: the peer of lf-noopt.
        Config("opcache-noopt", "opcache", opcache + ["opcache.optimization_level=0"],
               so=os.path.join(ext, "opcache.so")),
        # The optimizers on: the designed passes and the engine's own at its
        # default level.
        Config("lf", "lanternforge", lf, so=lf_so),
        # The designed passes only: the engine's optimizer not run.
        Config("lf-level0", "lanternforge", lf + ["lanternforge.optimization_level=0"], so=lf_so),
        Config("lf-noopt", "lanternforge", lf + ["lanternforge.optimizer=0"], so=lf_so),
        # What the permission check of every hit costs: lf-noopt without it.
        Config("lf-noperm", "lanternforge",
               lf + ["lanternforge.optimizer=0", "lanternforge.check_permission=0"], so=lf_so),
    ]
