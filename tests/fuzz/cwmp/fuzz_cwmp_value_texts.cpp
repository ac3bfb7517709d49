// Every value-text converter on arbitrary input: no crash, no over-read.
#include "cpe_nvram.h"
#include "cwmp/utils.h"

#include <cstdint>
#include <cstring>
#include <string>

// Feeds the text parsers a copy that ends at the input's first NUL, then the raw bytes to the
// encoders and the message key builder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size); // NUL-terminated copy
    const char* t = text.c_str();

    (void)cwmp::parseint(t);
    uint8_t ip[4];
    cwmp::parseip(t, ip);
    uint32_t when = 0;
    if (cwmp::s2dateTime(t, &when) == 0) {
        char out[32];
        cwmp::format_utc(static_cast<time_t>(when), out, sizeof out);
        cwmp::format_micro_utc(static_cast<time_t>(when), static_cast<long>(size), out, sizeof out);
        cwmp::format_localtime(static_cast<time_t>(when), out, sizeof out);
    }

    // Four characters per started group of three bytes, plus one: size 4 gives 4 * 2 + 1 = 9.
    std::string b64(4 * ((size + 2) / 3) + 1, 0);
    cwmp::s2base64(data, &b64[0], size);
    std::string hex(2 * size + 1, 0);
    cwmp::s2hex(data, &hex[0], size);

    cpe::cpe_nvram_msg msg;
    memset(&msg, 0, sizeof msg);
    // Input shorter than msg leaves the rest zero from the memset; longer input is cut.
    memcpy(&msg, data, size < sizeof msg ? size : sizeof msg);
    char key[64];
    cpe::cpe_nvram_msg_key(msg, key, sizeof key);
    return 0;
}
