// The thin operating-system layer under the chip resource manager: device
// control on a voice chip descriptor, memory for its tables, and two
// printf-like print hooks (debug and error) that write to standard output
// unless the process installs others.
//
// Thread safety: the print hooks and the allocation test hook are process
// settings, changed only while no resource manager call runs.
#pragma once

#include "qv_voicechip.h"

#include <cstddef>

// One driver request on a descriptor; returns the request's result.
int RmOs_DeviceControl(int fd, qv_vc_req req, void* record);

// Zero-filled memory, or null; RmOs_MemFree(null) does nothing.
void* RmOs_MemAlloc(size_t size);
void RmOs_MemFree(void* p);
// Tests: the allocation after `count` more successful ones fails (-1: never).
void RmOs_FailAllocAfter(long count);

typedef int (*RmOs_PrintHook)(const char* fmt, ...);
// Print hooks; null restores the default (standard output).
void RmOs_SetPrintHooks(RmOs_PrintHook debug, RmOs_PrintHook error);
int RmOs_PrintDebug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int RmOs_PrintError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Print level of the resource manager: debug traces below 2, information
// below 3, errors below 4; 4 and above prints nothing. Starts at 3.
extern int IFXOS_PrnUsrModule_RM;
