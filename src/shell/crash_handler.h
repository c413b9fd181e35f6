// The crash report: while a request runs with the cache set up, a fault
// (invalid memory access, arithmetic fault, illegal instruction, abort) gives
// the request's held cache entries back, writes one report to standard error
// naming where PHP was executing, and then takes its usual course.
//
// The handler calls only what is safe in a signal handler: the fault may
// come while this thread is inside stdio, the allocator or one of the
// directory's critical sections, holding their locks. It takes no lock,
// allocates nothing, and writes the report with write(2); the time zone's
// offset for its time text is looked up when the request starts.
// Engine-facing.
#pragma once

#include <signal.h>

namespace lf {

// Request start-up, before install_crash_handler: looks up the local zone's
// offset at the request's start (LF_G(request_time)), which a report gives
// as asctime's text in local time.
void prepare_crash_report();

// The first request start-up of a process: installs crash_handler for
// SIGSEGV, SIGFPE, SIGILL and SIGABRT, keeping the dispositions in force
// before, whole (handler, flags and mask). Later calls change nothing.
// Outside a request (LF_G(in_request) clear) the handler reports nothing: it
// puts the kept dispositions back and raises the signal again.
void install_crash_handler();

// Module shutdown: puts the kept dispositions back (SIG_DFL where the kept
// one is crash_handler itself).
void remove_crash_handler();

// While the handler is installed: true, with *out the kept disposition of
// the crash signal `sig` (a handler taking siginfo keeps SA_SIGINFO in its
// flags and is called with its three arguments once it is put back). False
// when the handler is not installed or `sig` is no crash signal.
bool saved_crash_action(int sig, struct sigaction* out);

}  // namespace lf

extern "C" void crash_handler(int sig);
