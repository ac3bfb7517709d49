/*
 * Starts every slot at null, so the destructor can delete[] them all.
 */
#include "RegionalSetting.h"

RegionalSetting::RegionalSetting() {
    for (int i = 0; i < SLOTS; ++i)
        slot[i] = nullptr;
}

RegionalSetting::~RegionalSetting() {
    for (int i = 0; i < SLOTS; ++i)
        delete[] slot[i];
}
