// Scoped changes of the engine's state around a value read for the
// engine's own use; each puts back what was there before when it ends.
// Private to the engine's sources.
#pragma once

#include "cwmp.h"

#include <cstdint>

namespace cwmp {

// Refuses faults (marks the request as answered) while it lives.
class FaultGuard {
public:
    explicit FaultGuard(cwmp_engine* engine) : engine_(engine), saved_(engine->fault_sent) { engine->fault_sent = 1; }
    ~FaultGuard() { engine_->fault_sent = saved_; }
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;

private:
    cwmp_engine* engine_;
    uint8_t saved_;
};

// Sends what the value writers write into out (size bytes, emptied first)
// while it lives, instead of the response or the capture set before.
class CaptureGuard {
public:
    CaptureGuard(cwmp_engine* engine, char* out, int size)
        : engine_(engine), saved_(engine->capture), saved_size_(engine->capture_size),
          saved_len_(engine->capture_len)
    {
        out[0] = 0;
        engine->capture = out;
        engine->capture_size = size;
        engine->capture_len = 0;
    }
    ~CaptureGuard()
    {
        engine_->capture = saved_;
        engine_->capture_size = saved_size_;
        engine_->capture_len = saved_len_;
    }
    CaptureGuard(const CaptureGuard&) = delete;
    CaptureGuard& operator=(const CaptureGuard&) = delete;

private:
    cwmp_engine* engine_;
    char* saved_;
    int saved_size_;
    int saved_len_;
};

} // namespace cwmp
