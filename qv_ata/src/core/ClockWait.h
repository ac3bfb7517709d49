// A wait of qv_ata's own (a pause, or a wait for a socket to become
// readable) that a test shortens by moving time instead of sleeping.
//
// A wait reads the movable uptime clock of the simulation root in
// milliseconds: the monotonic clock plus the seconds by which a test has
// moved the uptime clock (qv_clock_shift_uptime). In a running daemon nothing
// moves it, so a wait lasts exactly its length. A test lets time pass with
// advance(), which moves the wall clock and the uptime clock alike (as real
// time would) and wakes every wait in progress: advance(n) ends every wait
// with at most n seconds left.
//
// The waits that use it: STUN's tries (1, 2 and 3 s), the provisioning poll of
// the configuration load (1 s), the D-Bus connect retries (3 s) and the
// signalling thread's pauses (1 s).
//
// Thread safety: a ClockWait belongs to the thread that waits on it (each
// thread has one wake descriptor for all its waits); advance() and the
// counters may be called from any thread.
#pragma once

class ClockWait {
public:
    // A wait of milliseconds, counted from now.
    explicit ClockWait(long milliseconds);
    ~ClockWait();
    ClockWait(ClockWait const&) = delete;
    ClockWait& operator=(ClockWait const&) = delete;

    // True once the wait's time has passed.
    bool over() const;
    // Waits until fd is readable (true) or the wait is over (false). An fd
    // below 0 is not watched. Interrupted waits go on.
    bool readable(int fd);
    // Waits until the wait is over.
    void sleep();

    // Tests: lets seconds pass on the wall and uptime clocks and wakes every
    // wait in progress, which ends when its time has passed.
    static void advance(long seconds);
    // Tests: the number of waits that have started waiting in this process,
    // and a wait of up to realMs (monotonic) until it reaches n; false when
    // it did not.
    static unsigned long waitsBegun();
    static bool awaitWaitsBegun(unsigned long n, long realMs);

private:
    // Microseconds of the movable uptime clock (any origin).
    static long long nowUs();
    // Milliseconds left, rounded up: a wait never ends before its full
    // length has passed.
    long left() const;

    long long startUs;
    long length;
    int wakeFd;        // the waiting thread's eventfd that advance() writes to; -1 until the first wait
    bool begun;
};
