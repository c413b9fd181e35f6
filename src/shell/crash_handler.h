// The crash report: while a request runs with the cache set up, a fault
// (invalid memory access, arithmetic fault, illegal instruction, abort) gives
// the request's held cache entries back, writes one report to standard error
// naming where PHP was executing, and then takes its usual course.
// Engine-facing.
#pragma once

namespace lf {

// The first request start-up of a process: installs crash_handler for
// SIGSEGV, SIGFPE, SIGILL and SIGABRT, keeping the dispositions in force
// before. Later calls change nothing. Outside a request (LF_G(in_request)
// clear) the handler reports nothing: it puts the kept dispositions back and
// raises the signal again.
void install_crash_handler();

// Module shutdown: puts the kept dispositions back (SIG_DFL where the kept
// one is crash_handler itself).
void remove_crash_handler();

// The kept disposition of a crash signal while the handler is installed
// (SIG_DFL, SIG_IGN or a function); null otherwise, or for a handler that
// takes siginfo.
void (*saved_crash_disposition(int sig))(int);

}  // namespace lf

extern "C" void crash_handler(int sig);
