// Small process utilities shared by the whole daemon.
#pragma once

// Allocates strlen(src)+1 chars with new[], copies src and stores the copy in
// dst; a null src sets dst to null. Never frees the previous dst.
char* safe_strcpy(char*& dst, char const* src);

// Pauses the calling thread (select with no descriptors). Milliseconds of
// 1000 or more carry into the seconds. Returns select's result.
int safe_sleep(int seconds, int milliseconds);

// Waits while provisioning runs (store key "provision_state" present and not
// starting with '0', checked every 5 s), logs "System will reboot", syncs and
// reboots the device. In the host build the reboot is the platform stand-in;
// the process then ends with exit(-1), as after a reboot call that returned.
[[noreturn]] void safe_reboot();
