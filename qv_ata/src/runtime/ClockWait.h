// A wait of qv_ata's own (a pause, or a wait for a socket to become
// readable) that a test shortens by moving the clock instead of sleeping.
//
// A wait lasts its length on the monotonic clock. It also ends once the
// movable uptime clock of the simulation root (qv_uptime) has gone past its
// start by its length plus one second, the resolution of that clock. In a
// running daemon that can only happen after the monotonic length has passed,
// so the wait lasts exactly its length; in a test it happens as soon as the
// test moves the clock with advance(), which also wakes every wait in
// progress. A test thus ends a wait of n seconds with advance(n + 1).
//
// The waits that use it: STUN's tries (1, 2 and 3 s), the provisioning poll of
// the configuration load (1 s) and the D-Bus connect retries (3 s).
//
// Thread safety: a ClockWait belongs to the thread that waits on it;
// advance() and the counters may be called from any thread.
#pragma once

class ClockWait {
public:
    // A wait of milliseconds, counted from now.
    explicit ClockWait(long milliseconds);
    ~ClockWait();
    ClockWait(ClockWait const&) = delete;
    ClockWait& operator=(ClockWait const&) = delete;

    // True once the wait's time has passed on either clock.
    bool over() const;
    // Waits until fd is readable (true) or the wait is over (false). An fd
    // below 0 is not watched. Interrupted waits go on.
    bool readable(int fd);
    // Waits until the wait is over.
    void sleep();

    // Tests: moves the uptime clock forward by seconds and wakes every wait
    // in progress, which then ends when the clock has gone past it.
    static void advance(long seconds);
    // Tests: the number of waits that have started waiting in this process,
    // and a wait of up to realMs (monotonic) until it reaches n; false when
    // it did not.
    static unsigned long waitsBegun();
    static bool awaitWaitsBegun(unsigned long n, long realMs);

private:
    long startMs;      // monotonic clock
    long startUptime;  // movable uptime clock, seconds
    long length;
    int wakeFd;        // eventfd that advance() writes to; -1 until the first wait
    bool begun;
};
