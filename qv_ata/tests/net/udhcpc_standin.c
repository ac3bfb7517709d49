/* Stand-in for the device's DHCP client in the network monitor's tests. It is
 * built under the real client's name ("udhcpc"), so the monitor's process
 * name check accepts it.
 *
 *   udhcpc PIDFILE LOGFILE [ACSURL]
 *
 * Writes its pid to PIDFILE, appends one line "USR1" to LOGFILE for every
 * SIGUSR1 (a renew request) and ends on SIGTERM or SIGINT. With ACSURL, a
 * SIGUSR2 (the management agent's ACS discovery) appends "USR2" and writes
 * that URL to the store's key "ACSURL", as the device client's script does
 * with the ACS URL of a DHCP answer. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "nvram.h"

static volatile sig_atomic_t renewals;
static volatile sig_atomic_t discoveries;
static volatile sig_atomic_t done;

static void onRenew(int sig)
{
    (void)sig;
    ++renewals;
}

static void onDiscover(int sig)
{
    (void)sig;
    ++discoveries;
}

static void onEnd(int sig)
{
    (void)sig;
    done = 1;
}

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s PIDFILE LOGFILE [ACSURL]\n", argv[0]);
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onRenew;
    sigaction(SIGUSR1, &sa, NULL);
    sa.sa_handler = onDiscover;
    sigaction(SIGUSR2, &sa, NULL);
    sa.sa_handler = onEnd;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGUSR2);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);

    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", argv[1]);
    FILE* f = fopen(tmp, "w");
    if (!f)
        return 1;
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
    if (rename(tmp, argv[1]) != 0)
        return 1;

    int logged = 0;
    int discovered = 0;
    while (!done) {
        sigsuspend(&old);
        while (logged < renewals) {
            FILE* log = fopen(argv[2], "a");
            if (log) {
                fputs("USR1\n", log);
                fclose(log);
            }
            ++logged;
        }
        while (discovered < discoveries) {
            FILE* log = fopen(argv[2], "a");
            if (log) {
                fputs("USR2\n", log);
                fclose(log);
            }
            if (argc == 4)
                nvram_set("ACSURL", argv[3]);
            ++discovered;
        }
    }
    return 0;
}
