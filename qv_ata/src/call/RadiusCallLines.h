// Call control's side of the RADIUS client's line hook (RadiusLines): the
// channel statuses and the caller flag come from ATACallControl, the last
// numbers from CallRecord. main installs it before it creates the client:
//
//   RadiusLines::set(RadiusCallLines::getInstance());
//
// Thread safety: as RadiusLines; the statuses and flags are atomic words of
// call control, the numbers are copied under the record's mutex.
#pragma once

#include "RadiusLines.h"

class RadiusCallLines : public RadiusLines {
public:
    // The one instance (static storage; never deleted).
    static RadiusCallLines* getInstance();

    int getStatus(int port, int channel) override;
    void setStatus(int port, int channel, int status) override;
    bool getIsCaller(int port, int channel) override;
    bool getLastNumber(NumberKind kind, int port, std::string& out) override;

private:
    RadiusCallLines() = default;
};
