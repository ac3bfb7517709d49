// The whole configuration load with arbitrary store values: each input line
// becomes the value of one key out of a list that covers every loader kind
// and the values that later steps check against each other (hunting groups,
// payload numbers, session timers, ports, dial plans). The load must not
// fail unsafely and must leave every record within its ranges. The store
// lives under the private root that qv_test_support makes for the process.
#include "ConfigManager.h"
#include "nvram.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

char const* const kKeys[] = {
    "4300", "4301", "4302", "4303", "4315", "4150", "4153", "4155", "40",   "740",
    "640",  "613",  "39",   "739",  "78",   "778",  "130",  "47",   "967",  "48",
    "76",   "96",   "79",   "124",  "125",  "126",  "127",  "128",  "260",  "261",
    "57",   "58",   "198",  "63",   "850",  "103",  "183",  "854",  "853",  "342",
    "208",  "4507", "4558", "475",  "32",   "38",   "84",   "209",  "250",  "247",
    "4200", "4201", "4210", "4264", "4521", "4858", "4595", "4380", "4371", "4060",
    "forward_0", "dnd_0", "4000", "4040", "4010", "66",
};
const size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

void check(bool ok) {
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbg.setLogLevel(LOG_LEVEL_NONE);
    nvram_erase_all();
    std::string text(reinterpret_cast<char const*>(data), size);
    size_t start = 0;
    for (size_t i = 0; start <= text.size() && i < 2 * kKeyCount; ++i) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string value = text.substr(start, end - start);
        if (value.find('\0') == std::string::npos)
            nvram_set(kKeys[i % kKeyCount], value.c_str());
        start = end + 1;
    }
    ConfigManager* cm = ConfigManager::getInstance();
    cm->load();
    for (int p = 0; p < ConfigManager::PORTS; ++p) {
        int served = cm->getAccountFromPort(p);
        check(served >= 0 && served < ConfigManager::PORTS);
        SIPAccount const* a = cm->getSIPAccountByPort(p);
        check(a != nullptr && a->getProfileId() >= 0 && a->getProfileId() < 4);
        check(a->getSIPTransport() >= TRANSPORT_UDP && a->getSIPTransport() <= TRANSPORT_TLS);
        check(a->getMinSe() <= a->getSessionExpire());
    }
    for (int i = 0; i < ConfigManager::PROFILES; ++i)
        check(cm->getDialplanByProfile(i) != nullptr);
    ConfigManager::deleteInstance();
    return 0;
}
