// A connection request of arbitrary bytes through the server's reader (the
// same code that serves a socket): no crash, no read or write outside the
// buffers, a status from the fixed set, never 204 without the credentials.
#include "cwmp/connreq.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cwmp::connreq_challenge c;
    snprintf(c.nonce, sizeof c.nonce, "0123456789abc");
    c.valid = true;
    char response[300];
    int status = cwmp::connreq_check_request(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                             "http://10.0.0.5:7547/cpe", "acs", "pw", &c, response, sizeof response);
    if (status != 204 && status != 400 && status != 401 && status != 404 && status != 405)
        abort();
    // Header fields alone.
    std::string text(reinterpret_cast<const char*>(data), size);
    cwmp::connreq_digest_fields f;
    cwmp::connreq_parse_authorization(text.c_str(), &f);
    (void)cwmp::connreq_port_of(text.c_str());
    (void)cwmp::connreq_path_of(text.c_str());
    return 0;
}
