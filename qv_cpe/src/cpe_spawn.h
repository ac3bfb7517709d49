// Outside programs of the agent (the provisioning daemon, the configuration
// converters): started with posix_spawn and an argument vector, never
// through a shell, from their place under the simulation root.
//
// Thread safety: any thread; nothing is logged in the child.
#pragma once

#include <sys/types.h>

namespace cpe {

// Runs the program at device path program (placed under the root) with the
// argument vector argv (argv[0] first, nullptr-terminated), in the working
// directory cwd (a device path; nullptr keeps the agent's), standard input,
// output and error on /dev/null, and waits for it. The exit status (0..255),
// or -1 when it could not be started or did not exit normally.
int cpe_spawn_wait(const char* program, const char* const argv[], const char* cwd);

// Starts the program detached: its own session, working directory the
// root, standard streams on /dev/null. Its end is reaped by a thread of its
// own, so no zombie stays. The child's pid, or -1.
pid_t cpe_spawn_detached(const char* program, const char* const argv[]);

} // namespace cpe
