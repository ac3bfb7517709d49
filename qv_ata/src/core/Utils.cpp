/*
 * String copy, pause and reboot helpers; safe_reboot() builds its polling and its final delay on
 * safe_sleep().
 */
#include "Utils.h"

#include "dbgstream.h"
#include "nvram.h"
#include "qv_root.h"

#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

char* safe_strcpy(char*& dst, char const* src)
{
    if (!src) {
        dst = nullptr;
        return dst;
    }
    size_t n = strlen(src) + 1;
    dst = new char[n];
    memcpy(dst, src, n);
    return dst;
}

int safe_sleep(int seconds, int milliseconds)
{
    // 2 s with 1500 ms becomes 3 s and 500 ms, which keeps tv_usec below one million.
    if (milliseconds >= 1000) {
        seconds += milliseconds / 1000;
        milliseconds %= 1000;
    }
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = milliseconds * 1000;
    return select(0, nullptr, nullptr, nullptr, &tv);
}

void safe_reboot()
{
    for (;;) {
        const char* state = nvram_get("provision_state");
        if (!state || state[0] == '0')
            break;
        safe_sleep(5, 0);
    }
    QV_LOG(ERROR, "System will reboot");
    // Pending file data is written out first, because the reboot would lose it.
    sync();
    safe_sleep(2, 0);
    qv_reboot_standin("reboot");
    exit(-1);
}
