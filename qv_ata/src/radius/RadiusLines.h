// What the RADIUS client needs to know about the analog lines, and may
// change on them, declared here so that the client never includes or links
// call control (which sits above it). Call control provides the one
// implementation and installs it at start, before the client is created:
//
//   RadiusLines::set(RadiusCallLines::getInstance());   // call layer / main
//   ...
//   RadiusLines* lines = RadiusLines::get();            // the client
//   if (lines) lines->setStatus(port, channel, RadiusLines::CALL_ENDING);
//
// Statuses are call control's channel statuses as numbers (0 idle ... 9
// ending ...); the client only keeps and gives back what it read, and parks
// a line at CALL_ENDING.
//
// Thread safety: every operation is called from the main thread (event
// handling) and from the RADIUS thread (answers); the implementation makes
// each one safe for that. set() is called once at start, before any thread
// that reads get() runs.
#pragma once

#include <atomic>
#include <string>

class RadiusLines {
public:
    // Call control's status of a line whose authentication is under way.
    static const int CALL_ENDING = 9;

    enum NumberKind {
        DIALLED = 0,
        RECEIVED = 1,
    };

    virtual ~RadiusLines() = default;

    // The channel's call status (port 0-15, channel 0-1).
    virtual int getStatus(int port, int channel) = 0;
    virtual void setStatus(int port, int channel, int status) = 0;
    // True when this side placed the channel's current call.
    virtual bool getIsCaller(int port, int channel) = 0;
    // Copies the port's newest number of that kind into out; false (out
    // emptied) when the port has none.
    virtual bool getLastNumber(NumberKind kind, int port, std::string& out) = 0;

    // The installed implementation; null until set. Header-only, so call
    // control needs nothing of the client's library to provide it.
    static RadiusLines* get() { return installed().load(); }
    static void set(RadiusLines* lines) { installed().store(lines); }

private:
    static std::atomic<RadiusLines*>& installed()
    {
        static std::atomic<RadiusLines*> lines{nullptr};
        return lines;
    }
};
