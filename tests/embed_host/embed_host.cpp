// lf_embed_host: runs one PHP script as a series of requests inside the embed
// SAPI, so integration tests can drive the engine the way a long-lived server
// does (one module start-up, many requests, optionally forked workers).
//
//   lf_embed_host [-d key=value]... [-r N] [-w K] script.php
//
//   -d key=value  ini entry, handled like the CLI's -d (so zend_extension=
//                 and extension= load modules at start-up); repeatable
//   -r N          run the script as N successive requests (default 1)
//   -w K          after start-up, fork K workers; each runs the N requests
//                 and the parent only waits (default 0: run in-process)
//
// No php.ini is read. Each request's output is preceded by the line
// "--- request <i> pid <pid> ---" (i counts from 1 within a process). With
// workers, each worker's stdout goes to its own unlinked temporary file and
// the parent copies them to its stdout in worker order once all have exited,
// so one request's output is never interleaved with another's. stderr is
// shared and not reordered.
//
// Exit status: 0 when every request ran with exit status 0. Otherwise the last
// non-zero request exit status in-process; with workers, the first failing
// worker's status (128+signal when it was killed). 1 on usage or start-up
// errors.

#include <sapi/embed/php_embed.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The embed SAPI's own defaults (sapi/embed/php_embed.c), kept so the host
// behaves like any other embed user; -d entries are appended and so win.
constexpr const char kEmbedDefaults[] =
    "html_errors=0\n"
    "register_argc_argv=1\n"
    "implicit_flush=1\n"
    "output_buffering=0\n"
    "max_execution_time=0\n"
    "max_input_time=-1\n";

// Owns the ini text handed to the engine; must outlive module shutdown.
std::string g_ini_entries;

struct Options {
    std::vector<std::string> defines;
    long requests = 1;
    long workers = 0;
    std::string script;
};

void usage() {
    std::fprintf(stderr,
                 "usage: lf_embed_host [-d key=value]... [-r N] [-w K] script.php\n");
}

bool parse_count(const char* text, long min, long* out) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min) {
        return false;
    }
    *out = value;
    return true;
}

// Accepts "-d x", "-dx" and likewise for -r and -w.
bool parse_args(int argc, char** argv, Options* opts) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            break;
        }
        char flag = arg[1];
        if (flag != 'd' && flag != 'r' && flag != 'w') {
            std::fprintf(stderr, "lf_embed_host: unknown option %s\n", arg.c_str());
            return false;
        }
        std::string value;
        if (arg.size() > 2) {
            value = arg.substr(2);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            std::fprintf(stderr, "lf_embed_host: option -%c needs a value\n", flag);
            return false;
        }
        if (flag == 'd') {
            opts->defines.push_back(value);
        } else if (flag == 'r') {
            if (!parse_count(value.c_str(), 1, &opts->requests)) {
                std::fprintf(stderr, "lf_embed_host: -r wants a count >= 1\n");
                return false;
            }
        } else if (!parse_count(value.c_str(), 0, &opts->workers)) {
            std::fprintf(stderr, "lf_embed_host: -w wants a count >= 0\n");
            return false;
        }
    }
    if (i != argc - 1) {
        std::fprintf(stderr, "lf_embed_host: exactly one script expected\n");
        return false;
    }
    opts->script = argv[i];
    return true;
}

// Appends one -d entry with the quoting rule the engine's own command-line
// SAPIs use: a value not starting with an alphanumeric or a quote is wrapped
// in double quotes so paths and symbols survive the ini parser; a bare key
// means key=1.
void append_define(std::string* ini, const std::string& arg) {
    std::string::size_type eq = arg.find('=');
    if (eq == std::string::npos) {
        *ini += arg + "=1\n";
        return;
    }
    std::string key = arg.substr(0, eq);
    std::string value = arg.substr(eq + 1);
    unsigned char first = value.empty() ? '\0' : static_cast<unsigned char>(value[0]);
    if (first != '\0' && !std::isalnum(first) && first != '"' && first != '\'') {
        *ini += key + "=\"" + value + "\"\n";
    } else {
        *ini += arg + "\n";
    }
}

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Runs one request; returns the script's exit status (255 after a fatal
// error, the engine's convention), or -1 when the request could not start.
int run_one_request(const char* script, long index) {
    char delimiter[96];
    int len = std::snprintf(delimiter, sizeof delimiter, "--- request %ld pid %ld ---\n",
                            index, static_cast<long>(getpid()));
    std::fflush(stdout);
    write_all(STDOUT_FILENO, delimiter, static_cast<size_t>(len));

    // Same shape as the engine's servers: the request sees the script as
    // its primary file and argv[0].
    static char* request_argv[2];
    request_argv[0] = const_cast<char*>(script);
    request_argv[1] = nullptr;
    SG(request_info).argc = 1;
    SG(request_info).argv = request_argv;
    SG(request_info).path_translated = const_cast<char*>(script);
    SG(options) |= SAPI_OPTION_NO_CHDIR;

    if (php_request_startup() == FAILURE) {
        SG(request_info).path_translated = nullptr;
        std::fprintf(stderr, "lf_embed_host: request %ld failed to start\n", index);
        return -1;
    }
    SG(headers_sent) = 1;
    SG(request_info).no_headers = 1;

    int status = 0;
    zend_try {
        zend_file_handle file_handle;
        zend_stream_init_filename(&file_handle, script);
        file_handle.primary_script = 1;
        EG(exit_status) = 0;
        php_execute_script(&file_handle);
        zend_destroy_file_handle(&file_handle);
    } zend_end_try();
    status = EG(exit_status);

    php_request_shutdown(nullptr);
    SG(request_info).path_translated = nullptr;
    std::fflush(stdout);
    return status;
}

// Runs all requests in this process; returns the exit status for it.
int run_requests(const Options& opts) {
    int result = 0;
    for (long i = 1; i <= opts.requests; ++i) {
        int status = run_one_request(opts.script.c_str(), i);
        if (status < 0) {
            return 1;
        }
        if (status != 0) {
            result = status;
        }
    }
    return result;
}

void copy_file_to_stdout(FILE* file) {
    std::rewind(file);
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        write_all(STDOUT_FILENO, buffer, n);
    }
}

int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return 1;
}

// Forks the workers after module start-up, as a pre-forking server does, and
// waits for them. Returns the parent's exit status.
int run_workers(const Options& opts) {
    struct Worker {
        pid_t pid;
        FILE* output;
    };
    std::vector<Worker> workers;
    int result = 0;

    for (long k = 0; k < opts.workers; ++k) {
        FILE* output = std::tmpfile();
        if (output == nullptr) {
            std::fprintf(stderr, "lf_embed_host: tmpfile: %s\n", std::strerror(errno));
            result = 1;
            break;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "lf_embed_host: fork: %s\n", std::strerror(errno));
            std::fclose(output);
            result = 1;
            break;
        }
        if (pid == 0) {
            if (dup2(fileno(output), STDOUT_FILENO) < 0) {
                _exit(1);
            }
            for (Worker& w : workers) {
                std::fclose(w.output);
            }
            int status = run_requests(opts);
            // A pre-forked server's worker shuts the modules down on its way
            // out (the SAPI itself belongs to the parent).
            php_module_shutdown();
            std::fflush(stdout);
            std::exit(status);
        }
        workers.push_back({pid, output});
    }

    for (Worker& w : workers) {
        int wait_status = 0;
        pid_t got;
        do {
            got = waitpid(w.pid, &wait_status, 0);
        } while (got < 0 && errno == EINTR);
        int code = got < 0 ? 1 : exit_code_of(wait_status);
        if (code != 0) {
            std::fprintf(stderr, "lf_embed_host: worker pid %ld failed with status %d\n",
                         static_cast<long>(w.pid), code);
            if (result == 0) {
                result = code;
            }
        }
    }
    for (Worker& w : workers) {
        copy_file_to_stdout(w.output);
        std::fclose(w.output);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    if (!parse_args(argc, argv, &opts)) {
        usage();
        return 1;
    }

    g_ini_entries = kEmbedDefaults;
    for (const std::string& define : opts.defines) {
        append_define(&g_ini_entries, define);
    }

    // The start-up the embed SAPI's php_embed_init() does, minus the request
    // it opens at the end: requests are ours to run.
    std::signal(SIGPIPE, SIG_IGN);
    zend_signal_startup();
    sapi_startup(&php_embed_module);  // resets ini_entries, so set them after
    php_embed_module.php_ini_ignore = 1;
    php_embed_module.php_ini_ignore_cwd = 1;
    php_embed_module.ini_entries = g_ini_entries.data();
    php_embed_module.executable_location = argv[0];

    if (php_embed_module.startup(&php_embed_module) == FAILURE) {
        std::fprintf(stderr, "lf_embed_host: engine start-up failed\n");
        sapi_shutdown();
        return 1;
    }

    int result = opts.workers > 0 ? run_workers(opts) : run_requests(opts);

    php_module_shutdown();
    sapi_shutdown();
    php_embed_module.ini_entries = nullptr;
    std::fflush(stdout);
    return result;
}
