// The crash report: while a request runs with the cache set up, a fault
// (invalid memory access, arithmetic fault, illegal instruction, abort) gives
// the request's held cache entries back, writes one report to standard error
// naming where PHP was executing, and then takes its usual course.
// Engine-facing.
#pragma once

namespace lf {

// Request start-up: installs crash_handler for SIGSEGV, SIGFPE, SIGILL and
// SIGABRT, keeping the handlers in force before.
void install_crash_handler();

// Request end: puts the kept handlers back (SIG_DFL where the kept one is
// crash_handler itself).
void remove_crash_handler();

}  // namespace lf

extern "C" void crash_handler(int sig);
