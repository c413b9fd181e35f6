// Process identity and time for the shared records.
#pragma once

#include <cstdint>

namespace lf::platform {

int32_t current_pid();

// True when a process with this id exists (it may belong to another user).
bool process_alive(int32_t pid);

// When the process `pid` started, in clock ticks since boot (the kernel's
// own count, which tells a process from a later one that got the same id);
// 0 when there is no such process or it has already ended (a zombie), and
// also when its record could not be read.
uint64_t process_start_time(int32_t pid);

// What reading a process's start time found out. `gone` only on evidence:
// no process with the id exists, or it has ended (a zombie). `unknown` when
// its record could not be read though the process may exist: descriptors
// used up, or /proc hiding other users' processes.
enum class StartTimeRead { read, gone, unknown };
struct ProcessStart {
  StartTimeRead status;
  uint64_t start_time;  // when status is `read`
};
ProcessStart read_process_start(int32_t pid);

// Seconds since the epoch, cut to 32 bits as the shared records keep them.
uint32_t time32();

}  // namespace lf::platform
