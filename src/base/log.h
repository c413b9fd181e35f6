// The two output paths of the extension.
//
// log_debug writes one formatted line to the log that every process and
// thread of the server shares, when bit 0 of the `debug` setting is set; the
// log is the file named by the `log_file` setting, or the standard error
// stream when that cannot be opened. Writers to a log file take an exclusive
// one-byte lock, so lines from different processes never interleave.
// print_stderr always writes to the standard error stream, without a lock.
//
// Lines are formatted into 512 bytes: a longer line is cut to 511 characters
// (and so loses its line end). Nothing is added in front of a line.
#pragma once

namespace lf {

// Opens the log in append mode; an empty or unopenable name selects the
// standard error stream, without a message. Called once, at module start-up.
void log_open(const char* file_name);

// Flushes the log and closes it unless it is the standard error stream.
void log_close();

void log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_stderr(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace lf
