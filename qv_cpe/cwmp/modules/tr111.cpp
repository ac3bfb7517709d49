/*
 * Keeps a NAT binding open with STUN requests, learns the public address behind it and accepts
 * signed UDP connection requests on the same port. Two scheduler jobs alternate: one tests the
 * binding from a second socket, the other refreshes it and adjusts the waiting time. A receive
 * thread passes each datagram to tr111_serve, which sorts it by message type. The control mutex
 * covers start and stop, lock covers packet and settings, data covers the mapped address and
 * gateway texts; they are taken in that order. Separate functions build and read DHCP option 125.
 */
#include "tr111.h"

#include "../connreq.h"
#include "../cwmp.h"
#include "../events.h"
#include "../mem.h"
#include "../sha1.h"
#include "../utils.h"
#include "../variables.h"

#include "qv_root.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

namespace cwmp {

// Read each time the client starts, so a change takes effect at the next start and not on an open
// socket.
std::atomic<int> g_tr111_port{TR111_PORT};

namespace {
// Null means no store: the last accepted timestamp then begins at 0 with each install and is not
// kept anywhere else.
std::atomic<tr111_ts_load_fn> g_ts_load{nullptr};
std::atomic<tr111_ts_save_fn> g_ts_save{nullptr};
} // namespace

// The load function is called during tr111_install, so it has to be set before that to matter; the
// save function is looked up at each verified request.
void tr111_set_timestamp_store(tr111_ts_load_fn load, tr111_ts_save_fn save)
{
    g_ts_load = load;
    g_ts_save = save;
}

namespace {

// The first five are message types, the rest attribute types. The two kinds are separate number
// spaces, which is why 0x0001 appears in both.
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingResponse = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kSharedSecretResponse = 0x0102;
constexpr uint16_t kSharedSecretError = 0x0112;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kResponseAddress = 0x0002;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kConnectionRequestBinding = 0xC001;
constexpr uint16_t kBindingChange = 0xC002;
// The value TR-111 gives CONNECTION-REQUEST-BINDING (20 characters).
constexpr const char kBindingValue[] = "dslforum.org/TR-111 ";

int stun_enable_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int stun_username_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int stun_password_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int nat_detected_gpv(cwmp_engine* engine, uint16_t id, const char* name);
int udp_address_gpv(cwmp_engine* engine, uint16_t id, const char* name);

// A null gpv or spv leaves that handler of the parameter as it is.
struct hook_row {
    int special;
    pattern_gpv_fn gpv;
    pattern_spv_fn spv;
    int saved; // slot of the saved setter, -1 none
};
// The saved numbers are fixed in the setters too: stun_enable_spv calls slot 0, stun_password_spv
// slot 1 and stun_username_spv slot 2. hook_parameters stops at the first row that fails, so the
// order decides which hooks are in place by then.
const hook_row kHooks[] = {
    {CWMP_SPECIAL_STUN_ENABLE, nullptr, stun_enable_spv, 0},
    {CWMP_SPECIAL_NAT_DETECTED, nat_detected_gpv, nullptr, -1},
    {CWMP_SPECIAL_UDP_CONNREQ_ADDRESS, udp_address_gpv, nullptr, -1},
    {CWMP_SPECIAL_STUN_USERNAME, nullptr, stun_username_spv, 2},
    {CWMP_SPECIAL_STUN_PASSWORD, nullptr, stun_password_spv, 1},
};

// STUN fields are in network byte order, high byte first: 3478 is written as 0x0D 0x96.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// ---- settings ------------------------------------------------------------------

void load_settings(cwmp_engine* engine)
{
    tr111_state& t = engine->tr111;
    // A reload happens when the counter becomes 1, so once in 30 calls. The setters put it to 0,
    // which makes the very next call reload. Callers hold t.lock, since the texts below are
    // rewritten in place.
    int n = (t.refresh.load() + 1) % 30;
    t.refresh = n;
    if (n != 1)
        return;
    // Cleared first, so a parameter that can't be read leaves an empty text and not a stale one.
    t.server[0] = 0;
    t.server_port = 0;
    t.username[0] = 0;
    t.password[0] = 0;
    special_gpv_x(engine, CWMP_SPECIAL_STUN_SERVER_ADDRESS, t.server, sizeof t.server);
    // Without a STUN server of its own, the client uses the host of the ACS URL.
    if (!t.server[0]) {
        char url[257] = "";
        special_gpv_x(engine, CWMP_SPECIAL_ACS_URL, url, sizeof url);
        const char* p = strlen(url) > 7 ? url + 7 : url + strlen(url);
        while (*p == '/')
            ++p;
        // The host ends at the port or the path, and is cut when it does not fit.
        size_t len = strcspn(p, ":/");
        if (len >= sizeof t.server)
            len = sizeof t.server - 1;
        memcpy(t.server, p, len);
        t.server[len] = 0;
    }
    char url[64] = "";
    special_gpv_x(engine, CWMP_SPECIAL_CONNREQ_URL, url, sizeof url);
    {
        const char* p = strlen(url) > 7 ? url + 7 : url + strlen(url);
        while (*p == '/')
            ++p;
        // Collects the first four runs of digits as the device's own IPv4 address, later compared
        // with the mapped one to detect NAT. Parts that are missing stay 0, and the cap at 255
        // keeps a long run of digits from overflowing.
        uint8_t local[4] = {};
        for (int i = 0; i < 4; ++i) {
            int v = 0;
            while (*p >= '0' && *p <= '9') {
                v = v * 10 + (*p - '0');
                if (v > 255)
                    v = 255;
                ++p;
            }
            local[i] = static_cast<uint8_t>(v);
            while (*p && !(*p >= '0' && *p <= '9'))
                ++p;
        }
        memcpy(t.local, local, 4);
    }
    char port[16] = "";
    special_gpv_x(engine, CWMP_SPECIAL_STUN_SERVER_PORT, port, sizeof port);
    t.server_port = atoi(port);
    // An empty or non-numeric text gives 0 from atoi, so it ends here as well; 3478 is the
    // standard STUN port.
    if (t.server_port < 100)
        t.server_port = 3478;
    special_gpv_x(engine, CWMP_SPECIAL_STUN_USERNAME, t.username, sizeof t.username);
    special_gpv_x(engine, CWMP_SPECIAL_STUN_PASSWORD, t.password, sizeof t.password);
    // Each reload goes back to requests without MESSAGE-INTEGRITY, until a 401 answer turns it on
    // again in error_response.
    t.auth_on = 0;
}

// ---- requests --------------------------------------------------------------------

// Builds and sends a request (lock held): base from the primary socket
// (with BINDING-CHANGE when asked) or secondary with RESPONSE-ADDRESS.
int send_request(cwmp_engine* engine, bool secondary, bool binding_change)
{
    tr111_state& t = engine->tr111;
    // The mutex is recursive because the answer handlers call this function while tr111_serve
    // already holds it.
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    load_settings(engine);
    int sock = secondary ? t.secondary.load() : t.primary.load();
    // A socket value of 0 stands for "closed".
    if (!t.running.load() || sock <= 0)
        return -1;
    uint8_t* p = t.packet;
    // The attribute padding below relies on these zeros.
    memset(p, 0, sizeof t.packet);
    put16(p, kBindingRequest);
    // Each socket has its own transaction ID, so a new base request does not make the answer to a
    // pending secondary request unknown.
    uint8_t* tid = t.tid[secondary ? 1 : 0];
    qv_random_bytes(tid, 16);
    memcpy(p + 4, tid, 16);
    // The header takes 20 bytes: two of type, two of length, filled in last, and 16 of transaction
    // ID.
    int len = 20;
    if (!secondary) {
        put16(p + len, kConnectionRequestBinding);
        put16(p + len + 2, 20);
        memcpy(p + len + 4, kBindingValue, 20);
        len += 24;
        if (binding_change) {
            // This attribute has no value, so it consists of its four header bytes alone.
            put16(p + len, kBindingChange);
            put16(p + len + 2, 0);
            len += 4;
        }
    } else {
        // Asks the server to send its answer to the mapped address, that is to the primary socket,
        // although the request leaves from the secondary one. It arrives only if the NAT still
        // keeps the primary binding, and that is what the probe wants to know.
        put16(p + len, kResponseAddress);
        put16(p + len + 2, 8);
        std::lock_guard<std::mutex> data(t.data);
        memcpy(p + len + 4, t.mapped, 8);
        len += 12;
    }
    bool integrity = t.auth_on && t.password[0];
    // The 24 bytes of MESSAGE-INTEGRITY are set aside before the username is measured, so a long
    // name cannot push it out of the packet.
    int room = TR111_PACKET_SIZE - len - (integrity ? 24 : 0);
    if (!t.username[0]) {
        CWMP_WARNING("STUN username is empty");
    } else {
        int n = static_cast<int>(strlen(t.username));
        // Rounded up to a multiple of four: a name of 5 characters takes 8 bytes, and the length
        // field states 8 too.
        int padded = (n + 3) & ~3;
        // Left out as a whole, since a shortened name would be a different user.
        if (4 + padded > room) {
            CWMP_WARNING("STUN username too long for a request; left out");
        } else {
            put16(p + len, kUsername);
            put16(p + len + 2, static_cast<uint16_t>(padded));
            memcpy(p + len + 4, t.username, static_cast<size_t>(n));
            len += 4 + padded;
        }
    }
    if (t.auth_on) {
        if (!t.password[0]) {
            CWMP_ERROR("STUN password is empty");
        } else {
            // The hash covers the header, so the length has to count the coming attribute already:
            // with 52 bytes so far it is 52 + 24 - 20 = 56. The attribute must come last, because
            // only the bytes before it are hashed.
            put16(p + 2, static_cast<uint16_t>(len + 24 - 20));
            put16(p + len, kMessageIntegrity);
            put16(p + len + 2, 20);
            tr111_message_integrity(p, len, t.password, p + len + 4);
            len += 24;
        }
    }
    // Gives the same number again when MESSAGE-INTEGRITY was added, and the first real one when it
    // was not.
    put16(p + 2, static_cast<uint16_t>(len - 20));
    t.packet_len = len;
    if (secondary) {
        CWMP_TRACE("Sending STUN secondary binding request to %s:%d", t.server, t.server_port);
        // Tells binding_response that the next known answer belongs to this probe.
        t.secondary_pending = 1;
    } else {
        CWMP_TRACE("Sending STUN base binding request to %s:%d", t.server, t.server_port);
    }
    return udp_sendto(sock, p, len, t.server, t.server_port) == len ? 0 : -1;
}

// ---- keep-alive jobs ----------------------------------------------------------------

int check_job(cwmp_engine* engine, void*);

int probe_job(cwmp_engine* engine, void*)
{
    tr111_state& t = engine->tr111;
    if (!t.running.load())
        return -1;
    // Reset before the request goes out; afterwards it could wipe an answer that is already there.
    t.response_seen = 0;
    int rc = send_request(engine, true, false);
    CWMP_TRACE("Ret = %d", rc);
    // The check follows even when sending failed; a failed probe then simply counts as unanswered.
    // One second is the time the answer has.
    if (t.running.load())
        t.keepalive_job = cwmp_sched(engine, 1000, check_job, nullptr);
    return 0;
}

int check_job(cwmp_engine* engine, void*)
{
    tr111_state& t = engine->tr111;
    if (!t.running.load())
        return -1;
    // From here on, an answer is no longer taken for the probe's and is searched for a new mapping
    // instead.
    t.secondary_pending = 0;
    int lower = t.lower.load();
    int upper = t.upper.load();
    bool answered = t.response_seen.load() != 0;
    if (answered)
        CWMP_DEBUG("Response from other port found");
    else
        CWMP_TRACE("No response from secondary STUN request received");
    if (!answered && lower == upper)
        CWMP_INFO("Reset keep alive period");
    // Done before the wait is computed below, so the result of this probe already shapes the next
    // idle period.
    tr111_next_bounds(&lower, &upper, answered, t.min_period);
    t.lower = lower;
    t.upper = upper;
    CWMP_TRACE("Period = (%d, %d)", lower, upper);
    // Refreshes the binding, so that the wait up to the next probe starts from a fresh one.
    send_request(engine, false, false);
    // Waits for the middle of the bounds, in milliseconds: (20, 100) means 60 seconds before the
    // binding is tested.
    if (t.running.load())
        t.keepalive_job = cwmp_sched(engine, static_cast<uint64_t>((lower + upper) / 2) * 1000, probe_job, nullptr);
    return 0;
}

// ---- received messages ----------------------------------------------------------------

// The transaction ID is one of the two latest requests'.
bool known_transaction(const tr111_state& t, const uint8_t* msg)
{
    // The ID begins after type and length. A message that matches neither ID is a stale or foreign
    // answer and is dropped by both callers.
    return memcmp(msg + 4, t.tid[0], 16) == 0 || memcmp(msg + 4, t.tid[1], 16) == 0;
}

void notify(cwmp_engine* engine, int special)
{
    const char* name = special_getname(engine, special);
    // An unknown special parameter raises no event, since there would be no name to report with
    // it.
    if (!name)
        return;
    cwmp_event(engine, CWMP_EVENT_VALUE_CHANGE, nullptr);
    cwmp_parameter_list(engine, name);
}

void mapping_changed(cwmp_engine* engine, const uint8_t value[8])
{
    tr111_state& t = engine->tr111;
    bool nat;
    {
        std::lock_guard<std::mutex> data(t.data);
        memcpy(t.mapped, value, 8);
        // Only the four address bytes decide. A NAT that keeps the address and changes the port
        // does not count as one here.
        nat = memcmp(value + 4, t.local, 4) != 0;
    }
    // The data mutex is released by now; the reader of this parameter, udp_address_gpv, takes it
    // as well.
    notify(engine, CWMP_SPECIAL_UDP_CONNREQ_ADDRESS);
    // NATDetected is reported only when it flips, while a new address is reported each time.
    if (nat != (t.nat_detected.load() != 0)) {
        t.nat_detected = nat ? 1 : 0;
        CWMP_DEBUG("Notify NATDetected");
        notify(engine, CWMP_SPECIAL_NAT_DETECTED);
    }
    // Sends a base request with BINDING-CHANGE to tell the server about the new mapping.
    send_request(engine, false, true);
}

int binding_response(cwmp_engine* engine, int len)
{
    tr111_state& t = engine->tr111;
    load_settings(engine);
    const uint8_t* msg = t.packet;
    if (!known_transaction(t, msg))
        return -1;
    t.response_seen = 1;
    // The flag is used up by the first known answer. For a probe the arrival itself is the result,
    // so its attributes are not read.
    if (t.secondary_pending.exchange(0))
        return 0;
    tr111_attribute attrs[32];
    int n = tr111_attributes(msg, len, attrs, 32);
    const uint8_t* changed = nullptr;
    int mi = -1;
    for (int i = 0; i < n; ++i) {
        if (attrs[i].type == kMappedAddress && attrs[i].length >= 8) {
            std::lock_guard<std::mutex> data(t.data);
            // Compares family, port and address. The first byte of a STUN address is unused and
            // must not look like a change.
            if (memcmp(msg + attrs[i].offset + 1, t.mapped + 1, 7) != 0)
                changed = msg + attrs[i].offset;
        } else if (attrs[i].type == kMessageIntegrity && attrs[i].length == 20) {
            mi = i;
        }
    }
    if (t.auth_on) {
        if (mi < 0) {
            CWMP_WARNING("MESSAGE-INTEGRITY not received from STUN server");
        } else {
            uint8_t expected[20];
            // The offset points at the attribute's value; four bytes earlier its header starts,
            // and that is where the hashed part of the message ends.
            tr111_message_integrity(msg, attrs[mi].offset - 4, t.password, expected);
            if (!cwmp_equal_secret(expected, msg + attrs[mi].offset, 20)) {
                CWMP_ERROR("Invalid MESSAGE-INTEGRITY");
                return -1;
            }
        }
    }
    if (changed) {
        // The pointer leads into t.packet, which mapping_changed overwrites when it builds its
        // request, so the bytes are copied out first.
        uint8_t value[8];
        memcpy(value, changed, 8);
        mapping_changed(engine, value);
        // A single session carries both possible notifications, the address and NATDetected.
        cwmp_session_async(engine);
    }
    return 0;
}

int error_response(cwmp_engine* engine, int len)
{
    tr111_state& t = engine->tr111;
    load_settings(engine);
    const uint8_t* msg = t.packet;
    if (!known_transaction(t, msg))
        return -1;
    tr111_attribute attrs[32];
    int n = tr111_attributes(msg, len, attrs, 32);
    for (int i = 0; i < n; ++i) {
        if (attrs[i].type != kErrorCode || attrs[i].length < 4)
            continue;
        const uint8_t* v = msg + attrs[i].offset;
        // An error code is split in two: the class sits in the low three bits of the third byte,
        // the number in the fourth. 4 and 1 mean 401.
        if ((v[2] & 0x7) == 4 && v[3] == 1) {
            CWMP_TRACE("Received STUN unauthorized. Enabling authorization.");
            // Set before the repeated request, so that it goes out with MESSAGE-INTEGRITY.
            t.auth_on = 1;
            send_request(engine, false, false);
            break;
        }
    }
    return 0;
}

int udp_connreq(cwmp_engine* engine, int len)
{
    tr111_state& t = engine->tr111;
    tr111_connreq_fields f;
    if (tr111_parse_udp_connreq(t.packet, len, &f) != 0) {
        CWMP_WARNING("Invalid format of UDP connection request message");
        return -1;
    }
    // A missing timestamp counts as 0, which cannot exceed any stored one, so such a request is
    // refused just below.
    uint32_t ts = f.has_ts ? static_cast<uint32_t>(strtoul(f.ts, nullptr, 10)) : 0;
    // The timestamp must grow strictly, so a repeated copy of an accepted datagram is turned away
    // before any hashing.
    if (ts <= t.last_ts) {
        CWMP_DEBUG("Duplicate packet on UDP connreq socket (ts %d/%d)", static_cast<int>(t.last_ts),
                   static_cast<int>(ts));
        return -1;
    }
    char username[257];
    char password[257];
    int rc = -1;
    // rc stays -1 unless both credentials can be read.
    if (special_gpv_x(engine, CWMP_SPECIAL_CONNREQ_USERNAME, username, sizeof username) == 0 &&
        special_gpv_x(engine, CWMP_SPECIAL_CONNREQ_PASSWORD, password, sizeof password) == 0)
        rc = tr111_verify_udp_connreq(&f, username, password);
    // The copy on the stack is wiped on the success and the failure path alike.
    memset(password, 0, sizeof password);
    if (rc != 0) {
        CWMP_WARNING("UDP connection request - verification failed");
        return -1;
    }
    // Moved forward only after verification; otherwise a refused datagram with a large timestamp
    // would block later genuine requests.
    t.last_ts = ts;
    // Hands the value to the store, from which the next install can load it and go on refusing old
    // requests.
    if (auto save = g_ts_save.load())
        save(ts);
    CWMP_DEBUG("UDP Connection Request verified");
    connection_request(engine);
    return 0;
}

// ---- hooked handlers ----------------------------------------------------------------

int start_locked(cwmp_engine* engine);
int stop_locked(cwmp_engine* engine);

// STUNEnable's setter runs inside a session; the start or stop it asks for
// runs as a scheduler job once the session is over, outside the session
// mutex, which keeps the lock order.
int switch_job(cwmp_engine* engine, void* argument)
{
    tr111_state& t = engine->tr111;
    // This slot is in use by the running job, so a setter called from now on must not cancel it.
    t.switch_job = -1;
    std::lock_guard<std::mutex> control(t.control);
    // tr111_close may have finished while this job waited for control; then nothing may be started
    // again.
    if (!t.installed.load())
        return 0;
    return argument ? start_locked(engine) : stop_locked(engine);
}

int stun_enable_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    tr111_state& t = engine->tr111;
    // The original setter stores the value before anything is switched. Without a saved one, the
    // call counts as successful.
    int rc = t.saved[0] ? t.saved[0](engine, id, name, value) : 0;
    // Makes the next request reload the settings.
    t.refresh = 0;
    if (rc < 0)
        return rc;
    bool on = value && (value[0] == 'T' || value[0] == 't' || value[0] == '1');
    // The latest write replaces a switch still waiting. Its direction is not recorded, so a cancel
    // is tried with both possible arguments.
    int slot = t.switch_job.exchange(-1);
    if (slot >= 0) {
        cwmp_sched_cancel(engine, slot, switch_job, nullptr);
        cwmp_sched_cancel(engine, slot, switch_job, reinterpret_cast<void*>(1));
    }
    // The argument carries the direction: non-null starts the client, null stops it.
    t.switch_job = cwmp_sched(engine, 0, switch_job, on ? reinterpret_cast<void*>(1) : nullptr);
    return rc;
}

int stun_username_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    tr111_state& t = engine->tr111;
    t.refresh = 0;
    return t.saved[2] ? t.saved[2](engine, id, name, value) : 0;
}

int stun_password_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    tr111_state& t = engine->tr111;
    t.refresh = 0;
    return t.saved[1] ? t.saved[1](engine, id, name, value) : 0;
}

int nat_detected_gpv(cwmp_engine* engine, uint16_t, const char*)
{
    return cwmp_rets(engine, engine->tr111.nat_detected.load() ? "true" : "false");
}

int udp_address_gpv(cwmp_engine* engine, uint16_t, const char*)
{
    tr111_state& t = engine->tr111;
    uint8_t m[8];
    {
        std::lock_guard<std::mutex> data(t.data);
        memcpy(m, t.mapped, 8);
    }
    char text[64];
    // Byte 1 is the address family, 1 for IPv4. It is 0 until the first mapping arrives, as the
    // install clears the field. Bytes 2 and 3 hold the port, 4 to 7 the address.
    if (m[1] == 1) {
        snprintf(text, sizeof text, "%d.%d.%d.%d:%d", m[4], m[5], m[6], m[7], get16(m + 2));
        return cwmp_rets(engine, text);
    }
    // Before any mapping: the host of ConnectionRequestURL.
    char url[31] = "";
    special_gpv_x(engine, CWMP_SPECIAL_CONNREQ_URL, url, sizeof url);
    const char* host = url;
    if (strlen(url) > 4 && url[4] == 's')
        host = strlen(url) >= 8 ? url + 8 : url + strlen(url);
    else if (strlen(url) > 4 && url[4] == ':')
        host = strlen(url) >= 7 ? url + 7 : url + strlen(url);
    snprintf(text, sizeof text, "%s", host);
    char* cut = strchr(text, ':');
    if (!cut)
        cut = strchr(text, '/');
    if (cut)
        *cut = 0;
    return cwmp_rets(engine, text);
}

// Wraps the hooked parameters' handlers (session mutex held, so no session
// reads the handler words while they change).
void hook_parameters(cwmp_engine* engine)
{
    tr111_state& t = engine->tr111;
    if (sem_lock(&engine->session_mtx) != 0)
        return;
    for (const hook_row& row : kHooks) {
        pattern_node* node = special_getpn(engine, row.special);
        if (!node) {
            const char* name = special_getname(engine, row.special);
            CWMP_ERROR("Parameter %s not found", name ? name : "");
            // Leaves the loop, not the function, so the session mutex is still released; rows
            // hooked earlier stay hooked.
            break;
        }
        if (row.gpv)
            node->handlers[PATTERN_GPV] = reinterpret_cast<uintptr_t>(row.gpv);
        if (row.spv) {
            if (!(node->flags & CWMP_PATTERN_WRITABLE)) {
                CWMP_ERROR("Parameter %s MUST be writable", node->name ? node->name : "");
                break;
            }
            auto current = reinterpret_cast<pattern_spv_fn>(node->handlers[PATTERN_SPV]);
            // On a repeated install the hook is found in place; saving it would make it call
            // itself.
            if (current != row.spv)
                t.saved[row.saved] = current;
            node->handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(row.spv);
        }
    }
    sem_unlock(&engine->session_mtx);
}

void receive_thread(void* argument)
{
    cwmp_engine* engine = static_cast<cwmp_engine*>(argument);
    tr111_state& t = engine->tr111;
    CWMP_DEBUG("TR-111 thread started\n");
    // The running flag is looked at after each datagram or wake-up, which is how stop_locked ends
    // this loop.
    while (t.running.load())
        tr111_serve(engine, t.primary.load());
    CWMP_INFO("STUN stopped");
}

// control held.
int start_locked(cwmp_engine* engine)
{
    tr111_state& t = engine->tr111;
    if (t.running.load())
        return 0;
    CWMP_INFO("Starting STUN client");
    {
        std::lock_guard<std::recursive_mutex> guard(t.lock);
        // Has to come before the first request, because send_request and the jobs refuse to work
        // while it is 0.
        t.running = 1;
        t.lower = TR111_MIN_PERIOD;
        t.upper = TR111_MAX_PERIOD;
        t.min_period = TR111_MIN_PERIOD;
        t.refresh = 0;
        int sock = 0;
        // The primary socket uses the configured port: the mapping learned through it is the
        // address at which connection requests arrive.
        if (udp_init(&sock, g_tr111_port.load()) != 0) {
            CWMP_ERROR("Couldn't create STUN sock");
            return -1;
        }
        t.primary = sock;
        if (udp_init(&sock, 0) != 0) {
            CWMP_ERROR("Couldn't create second STUN sock");
            return -1;
        }
        t.secondary = sock;
    }
    // Learns the mapping at once; the first probe follows after the middle of the starting bounds.
    send_request(engine, false, false);
    t.keepalive_job = cwmp_sched(engine, static_cast<uint64_t>((t.lower + t.upper) / 2) * 1000, probe_job, nullptr);
    return thread_start(&t.thread, receive_thread, engine);
}

// control held.
int stop_locked(cwmp_engine* engine)
{
    tr111_state& t = engine->tr111;
    if (!t.running.load())
        return 0;
    CWMP_INFO("Stopping STUN client");
    {
        std::lock_guard<std::recursive_mutex> guard(t.lock);
        // Cleared before the pending job is cancelled, so a job that tests the flag afterwards
        // does not schedule a successor.
        t.running = 0;
    }
    // The slot can hold either of the two alternating jobs, so both functions are tried.
    int slot = t.keepalive_job.exchange(-1);
    if (slot >= 0) {
        cwmp_sched_cancel(engine, slot, probe_job, nullptr);
        cwmp_sched_cancel(engine, slot, check_job, nullptr);
    }
    // Wake the receive thread and wait for it before the sockets close.
    if (t.primary.load() > 0)
        shutdown(t.primary.load(), SHUT_RDWR);
    // The join happens without t.lock, because the receive thread may need that mutex in
    // tr111_serve to finish.
    if (t.thread.valid) {
        CWMP_INFO("Joining tr111 thread");
        thread_join(&t.thread);
    }
    // Taken again so that no request is being sent on a socket while it closes.
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    udp_close(t.primary.exchange(0));
    udp_close(t.secondary.exchange(0));
    return 0;
}

} // namespace

// ---- interface ------------------------------------------------------------------------

int tr111_install(cwmp_engine* engine)
{
    if (!engine->tree) {
        CWMP_ERROR("Pattern should be installed before TR-111 module");
        return -1;
    }
    tr111_state& t = engine->tr111;
    std::lock_guard<std::mutex> control(t.control);
    // Makes a repeated install possible; it does nothing when the client is not running.
    stop_locked(engine);
    {
        std::lock_guard<std::recursive_mutex> guard(t.lock);
        t.auth_on = 0;
        t.nat_detected = 0;
        t.response_seen = 0;
        t.secondary_pending = 0;
        t.lower = TR111_MIN_PERIOD;
        t.upper = TR111_MAX_PERIOD;
        t.refresh = 0;
        t.keepalive_job = -1;
        t.server[0] = t.username[0] = t.password[0] = 0;
        t.server_port = 0;
        {
            std::lock_guard<std::mutex> data(t.data);
            memset(t.mapped, 0, sizeof t.mapped);
        }
        memset(t.local, 0, sizeof t.local);
        memset(t.tid, 0, sizeof t.tid);
        {
            std::lock_guard<std::mutex> data(t.data);
            t.gateway_oui[0] = t.gateway_serial[0] = t.gateway_class[0] = 0;
        }
        auto load = g_ts_load.load();
        t.last_ts = load ? load() : 0;
    }
    // Hooked before the enable value is read below, and outside t.lock, as it takes the session
    // mutex.
    hook_parameters(engine);
    // Switch jobs do nothing until this is set.
    t.installed = 1;
    char enable[32] = "";
    special_gpv_x(engine, CWMP_SPECIAL_STUN_ENABLE, enable, sizeof enable);
    if (enable[0] == 'T' || enable[0] == 't' || enable[0] == '1')
        return start_locked(engine);
    return 0;
}

// The hooks stay on the parameters. A later write to STUNEnable still queues a switch job, which
// then ends without effect because installed is 0.
int tr111_close(cwmp_engine* engine)
{
    tr111_state& t = engine->tr111;
    std::lock_guard<std::mutex> control(t.control);
    // Cancels a waiting switch first, so it can't start the client again after the stop.
    int slot = t.switch_job.exchange(-1);
    if (slot >= 0) {
        cwmp_sched_cancel(engine, slot, switch_job, nullptr);
        cwmp_sched_cancel(engine, slot, switch_job, reinterpret_cast<void*>(1));
    }
    stop_locked(engine);
    t.installed = 0;
    return 0;
}

int tr111_restart(cwmp_engine* engine)
{
    tr111_close(engine);
    return tr111_install(engine);
}

int tr111_getsock(cwmp_engine* engine) { return engine ? engine->tr111.primary.load() : -1; }

bool tr111_running(cwmp_engine* engine) { return engine && engine->tr111.running.load(); }

int tr111_serve(cwmp_engine* engine, int sock)
{
    uint8_t buf[TR111_RECEIVE_SIZE];
    // Received into a local buffer without t.lock, so that waiting for a datagram does not hold up
    // the jobs that send.
    int n = udp_recv(sock, buf, sizeof buf);
    if (n == 0)
        return 0;
    tr111_state& t = engine->tr111;
    // Tested before the error case, so a wake-up caused by stopping passes without a warning.
    if (!t.running.load())
        return 0;
    if (n < 0) {
        CWMP_WARNING("Error when reading packet from socket");
        return -1;
    }
    // A STUN header alone takes 20 bytes, and the handlers read it without a further test. A
    // shorter text request is dropped here too.
    if (n < 20) {
        CWMP_DEBUG("Message too short");
        return -1;
    }
    // Held for the whole handling, as the handlers read t.packet and may build a request in it.
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    memset(t.packet, 0, sizeof t.packet);
    memcpy(t.packet, buf, static_cast<size_t>(n));
    t.packet_len = n;
    uint16_t type = get16(t.packet);
    switch (type) {
    case kBindingResponse: return binding_response(engine, n);
    case kBindingError: return error_response(engine, n);
    case kSharedSecretResponse:
    case kSharedSecretError: return -1;
    // A text request begins with letters: "GE" reads as 0x4745, which matches none of the types
    // above.
    default: return udp_connreq(engine, n);
    }
}

// ---- DHCP option 125 ------------------------------------------------------------------------

namespace {

// The gateway's sub-options, the parameter each stands for and the size of
// its stored text (a longer value is not taken).
struct gateway_field {
    uint8_t code;
    int special;
    size_t size;
};
// The position of a row is also the index for gateway_text, so the two must keep the same order.
const gateway_field kGatewayFields[] = {
    {4, CWMP_SPECIAL_GATEWAY_OUI, sizeof tr111_state::gateway_oui},
    {5, CWMP_SPECIAL_GATEWAY_SERIAL_NUMBER, sizeof tr111_state::gateway_serial},
    {6, CWMP_SPECIAL_GATEWAY_PRODUCT_CLASS, sizeof tr111_state::gateway_class},
};

char* gateway_text(tr111_state& t, int i)
{
    return i == 0 ? t.gateway_oui : i == 1 ? t.gateway_serial : t.gateway_class;
}

// Checks the option code and the four-byte enterprise number, high byte first, whose upper half
// has to be 0. Byte 1 is the option length and byte 6 the length of the sub-options; both are left
// to the caller.
bool dhcp_header_ok(const uint8_t* data, int size)
{
    return data && size >= 7 && data[0] == TR111_DHCP_OPTION && data[2] == 0 && data[3] == 0 &&
           data[4] == ((TR111_DHCP_ENTERPRISE >> 8) & 0xFF) && data[5] == (TR111_DHCP_ENTERPRISE & 0xFF);
}

} // namespace

int tr111_prepare_dhcp_option(cwmp_engine* engine, uint8_t* out, int size)
{
    if (!engine || !out || size <= 6)
        return -1;
    // Sub-options 1, 2, 3: ManufacturerOUI, SerialNumber, ProductClass.
    const struct {
        uint8_t code;
        int special;
    } items[] = {{1, CWMP_SPECIAL_MANUFACTURER_OUI}, {2, CWMP_SPECIAL_SERIAL_NUMBER}, {3, CWMP_SPECIAL_PRODUCT_CLASS}};
    // The first seven bytes are left for the header, which depends on the final length and is
    // written last.
    int at = 7;
    for (const auto& item : items) {
        char value[65] = "";
        if (special_gpv_x(engine, item.special, value, sizeof value) != 0)
            return -1;
        int n = static_cast<int>(strlen(value));
        // Checked before each write, so the buffer is not overrun; after a failure it may hold
        // some sub-options, but no header.
        if (at + 2 + n > size)
            return -1;
        out[at] = item.code;
        out[at + 1] = static_cast<uint8_t>(n);
        memcpy(out + at + 2, value, static_cast<size_t>(n));
        at += 2 + n;
    }
    out[0] = TR111_DHCP_OPTION;
    // Leaves out the code and this byte itself. Values of 6, 4 and 3 characters end at 7 + 8 + 6 +
    // 5 = 26, so this is 24 and byte 6 is 19. The largest total, 7 + 3 * 66 = 205, still fits a
    // byte.
    out[1] = static_cast<uint8_t>(at - 2);
    out[2] = 0;
    out[3] = 0;
    out[4] = static_cast<uint8_t>(TR111_DHCP_ENTERPRISE >> 8);
    out[5] = static_cast<uint8_t>(TR111_DHCP_ENTERPRISE);
    out[6] = static_cast<uint8_t>(at - 7);
    return at;
}

int tr111_handle_dhcp_option(cwmp_engine* engine, const uint8_t* data, int size)
{
    if (!engine || !dhcp_header_ok(data, size))
        return -1;
    tr111_state& t = engine->tr111;
    // Takes the smallest of three limits: the sub-option length, the option length and the bytes
    // really received. With 19, 24 and a size of 20, the walk ends at 20 and not at 26.
    int end = 7 + data[6];
    end = std::min(end, 2 + data[1]);
    end = std::min(end, size);
    // The value of each gateway sub-option taken, nullptr when none.
    const uint8_t* value[3] = {};
    int length[3] = {};
    for (int p = 7; p + 2 <= end;) {
        uint8_t code = data[p];
        int n = data[p + 1];
        // A sub-option that runs past the end stops the walk; those read before it are kept.
        if (p + 2 + n > end)
            break;
        for (int i = 0; i < 3; ++i) {
            // The first occurrence of a code wins, and the strict comparison leaves room for the
            // terminating zero. A value of length 0 is taken as present, with an empty text.
            if (code == kGatewayFields[i].code && !value[i] && static_cast<size_t>(n) < kGatewayFields[i].size) {
                value[i] = data + p + 2;
                length[i] = n;
            }
        }
        p += 2 + n;
    }
    bool changed[3] = {};
    bool absent = false;
    {
        std::lock_guard<std::mutex> lock(t.data);
        for (int i = 0; i < 3; ++i) {
            // Stays empty for a sub-option that was not sent, so an earlier gateway's text is
            // cleared and reported as changed.
            char text[65] = "";
            if (value[i]) {
                memcpy(text, value[i], static_cast<size_t>(length[i]));
                text[length[i]] = 0;
            } else {
                absent = true;
            }
            char* stored = gateway_text(t, i);
            if (strcmp(stored, text) != 0) {
                changed[i] = true;
                memcpy(stored, text, kGatewayFields[i].size);
                stored[kGatewayFields[i].size - 1] = 0;
            }
        }
    }
    // Notifications wait until the data mutex is released, since tr111_gateway_info_gpv needs it
    // to read the same texts.
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        if (changed[i]) {
            notify(engine, kGatewayFields[i].special);
            any = true;
        }
    }
    // A missing sub-option asks for a session even when no stored text changed.
    if (any || absent)
        cwmp_session_async(engine);
    return 0;
}

int tr111_gateway_info_gpv(cwmp_engine* engine, uint16_t id, const char*)
{
    tr111_state& t = engine->tr111;
    for (int i = 0; i < 3; ++i) {
        // The parameter id, not the name, picks the text; id 0 matches nothing.
        if (id != 0 && special_getpid(engine, kGatewayFields[i].special) == id) {
            char text[65];
            {
                // Copied under the mutex and returned after its release, so the text can't change
                // halfway.
                std::lock_guard<std::mutex> lock(t.data);
                snprintf(text, sizeof text, "%s", gateway_text(t, i));
            }
            return cwmp_rets(engine, text);
        }
    }
    return -1;
}

// ---- pieces ------------------------------------------------------------------------------

void tr111_next_bounds(int* lower, int* upper, bool answered, int min_period)
{
    // Halves the range around the longest idle time the binding survives. With (20, 100) the
    // tested time is 60: an answer gives (60, 100), silence gives (20, 59). If silence comes with
    // both bounds equal, at (60, 60), the lower one drops back to min_period and the search
    // reopens.
    int t = (*lower + *upper) / 2;
    if (answered)
        *lower = t;
    else if (*upper == *lower)
        *lower = min_period;
    else
        *upper = t - 1;
}

int tr111_parse_udp_connreq(const uint8_t* data, int len, tr111_connreq_fields* out)
{
    memset(out, 0, sizeof *out);
    char text[TR111_RECEIVE_SIZE + 1];
    int n = 0;
    // Only the first line is looked at; it ends at a line break, a zero byte or the end of the
    // buffer.
    while (n < len && n < TR111_RECEIVE_SIZE && data[n] != '\r' && data[n] != '\n' && data[n] != 0) {
        text[n] = static_cast<char>(data[n]);
        ++n;
    }
    text[n] = 0;
    // The version text marks the end of the request target. It is cut off, so the fields are
    // searched only before it.
    char* http = strstr(text, "HTTP/1");
    if (!http)
        return -1;
    *http = 0;
    struct {
        const char* tag;
        char* dest;
        bool* has;
    } fields[] = {{"un=", out->un, &out->has_un},
                  {"sig=", out->sig, &out->has_sig},
                  {"cn=", out->cn, &out->has_cn},
                  {"id=", out->id, &out->has_id},
                  {"ts=", out->ts, &out->has_ts}};
    // A field that is absent keeps its flag false from the memset and is no error here;
    // tr111_verify_udp_connreq demands all five.
    for (auto& f : fields) {
        const char* p = strstr(text, f.tag);
        if (!p)
            continue;
        p += strlen(f.tag);
        size_t l = strcspn(p, "?&= ");
        // Longer values are shortened, not refused.
        if (l > 64)
            l = 64;
        memcpy(f.dest, p, l);
        f.dest[l] = 0;
        *f.has = true;
    }
    return 0;
}

int tr111_verify_udp_connreq(const tr111_connreq_fields* f, const char* username, const char* password)
{
    if (!username || !username[0]) {
        // Without credentials nobody can be authenticated.
        CWMP_WARNING("No connection request auth data set; UDP connection request refused");
        return -1;
    }
    if (!f->has_ts || !f->has_id || !f->has_un || !f->has_cn || !f->has_sig) {
        CWMP_WARNING("Lack of authorization data in request-URI");
        return -1;
    }
    if (strcmp(f->un, username) != 0) {
        CWMP_WARNING("Username mismatch");
        return -1;
    }
    // The pieces are hashed in the order ts, id, un, cn, which the sender has to use as well;
    // their order in the request itself does not matter.
    cwmp_hmac_piece pieces[4] = {{f->ts, static_cast<int>(strlen(f->ts))},
                                 {f->id, static_cast<int>(strlen(f->id))},
                                 {f->un, static_cast<int>(strlen(f->un))},
                                 {f->cn, static_cast<int>(strlen(f->cn))}};
    uint8_t mac[20];
    if (cwmp_hmac_sha1_pieces(mac, password, 4, pieces) != 0)
        return -1;
    char expected[41];
    s2hex(mac, expected, 20);
    char given[41] = "";
    // A signature of any other length leaves given empty, so the comparison fails. Lower-casing
    // makes the case of the sender's hex digits irrelevant.
    if (strlen(f->sig) == 40) {
        for (int i = 0; i < 40; ++i)
            given[i] = static_cast<char>(tolower(static_cast<unsigned char>(f->sig[i])));
        given[40] = 0;
    }
    bool ok = cwmp_equal_secret(expected, given, 41);
    // The right signature is wiped from the stack whatever the result.
    memset(mac, 0, sizeof mac);
    memset(expected, 0, sizeof expected);
    if (ok) {
        CWMP_INFO("Authentication for connection request successful");
        return 0;
    }
    CWMP_INFO("Wrong password");
    return -1;
}

int tr111_attributes(const uint8_t* msg, int len, tr111_attribute* out, int max)
{
    if (len < 20)
        return -1;
    // The stated length is limited to what was received, so no attribute is looked for outside the
    // datagram.
    int end = 20 + get16(msg + 2);
    if (end > len)
        end = len;
    int n = 0;
    int p = 20;
    while (p + 4 <= end && n < max) {
        uint16_t type = get16(msg + p);
        uint16_t alen = get16(msg + p + 2);
        // An attribute that reaches past the end stops the walk, and those found before it are
        // still returned. Callers can thus read length bytes at each offset without another bounds
        // test.
        if (p + 4 + alen > end)
            break;
        out[n++] = tr111_attribute{type, alen, p + 4};
        // Steps by the stated length as it is, without rounding up to four bytes.
        p += 4 + alen;
    }
    return n;
}

int tr111_message_integrity(const uint8_t* msg, int mi_offset, const char* password, uint8_t out[20])
{
    // The message up to the attribute, zero-padded to a multiple of 64.
    static const uint8_t zeros[64] = {};
    // 52 bytes need 12 more; for 64 the inner result is 64, and the outer remainder turns it into
    // 0, so no full block of zeros is added.
    int pad = (64 - mi_offset % 64) % 64;
    cwmp_hmac_piece pieces[2] = {{msg, mi_offset}, {zeros, pad}};
    return cwmp_hmac_sha1_pieces(out, password, 2, pieces);
}

} // namespace cwmp
