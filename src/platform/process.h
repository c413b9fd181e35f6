// Process identity and time for the shared records.
#pragma once

#include <cstdint>

namespace lf::platform {

int32_t current_pid();

// True when a process with this id exists (it may belong to another user).
bool process_alive(int32_t pid);

// When the process `pid` started, in clock ticks since boot (the kernel's
// own count, which tells a process from a later one that got the same id);
// 0 when there is no such process or it has already ended (a zombie).
uint64_t process_start_time(int32_t pid);

// Seconds since the epoch, cut to 32 bits as the shared records keep them.
uint32_t time32();

}  // namespace lf::platform
