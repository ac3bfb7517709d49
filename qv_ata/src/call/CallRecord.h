// Temporary stand-in for the record of last dialled and received numbers until the call control subsystem lands.
#pragma once

class CallRecord {
public:
    static CallRecord* getInstance();
    static void deleteInstance();

private:
    CallRecord() = default;
};
