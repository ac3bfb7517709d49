/*
 * Maps a small index to a full parameter name and sends reads and writes of that parameter through
 * the handlers of the attached tree. The name is resolved first and the node second, so an index
 * outside the table and a name absent from the tree fail separately. special_gpv_x and special_spv
 * do this under the session mutex, while special_gpv takes no lock itself. The URL setter wrapper
 * builds on the buffered read: it compares the value from before the write with the new one to
 * decide whether a bootstrap event is due.
 */
#include "variables.h"

#include "cwmp.h"
#include "events.h"
#include "guards.h"
#include "mem.h"

#include <atomic>
#include <cstring>

namespace cwmp {

namespace {

// The position in this array is the index that callers pass, so the order has to match the
// CWMP_SPECIAL_* numbers. A name inserted in the middle would shift those after it.
const char* const kSpecialNames[CWMP_SPECIAL_COUNT] = {
    "InternetGatewayDevice.DeviceInfo.Manufacturer",
    "InternetGatewayDevice.DeviceInfo.ManufacturerOUI",
    "InternetGatewayDevice.DeviceInfo.ProductClass",
    "InternetGatewayDevice.DeviceInfo.SerialNumber",
    "InternetGatewayDevice.ManagementServer.URL",
    "InternetGatewayDevice.ManagementServer.Username",
    "InternetGatewayDevice.ManagementServer.Password",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestUsername",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestPassword",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
    "InternetGatewayDevice.ManagementServer.CWMPRetryMinimumWaitInterval",
    "InternetGatewayDevice.ManagementServer.CWMPRetryIntervalMultiplier",
    "InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress",
    "InternetGatewayDevice.ManagementServer.STUNEnable",
    "InternetGatewayDevice.ManagementServer.STUNServerAddress",
    "InternetGatewayDevice.ManagementServer.STUNServerPort",
    "InternetGatewayDevice.ManagementServer.STUNUsername",
    "InternetGatewayDevice.ManagementServer.STUNPassword",
    "InternetGatewayDevice.ManagementServer.NATDetected",
    "InternetGatewayDevice.ManagementServer.PeriodicInformEnable",
    "InternetGatewayDevice.ManagementServer.PeriodicInformInterval",
    "InternetGatewayDevice.ManagementServer.PeriodicInformTime",
    "InternetGatewayDevice.GatewayInfo.ManufacturerOUI",
    "InternetGatewayDevice.GatewayInfo.ProductClass",
    "InternetGatewayDevice.GatewayInfo.SerialNumber",
    "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
};

// Length of "InternetGateway", skipped for a "Device" root.
constexpr size_t kGatewayPrefix = 15;

// The URL setter that the wrapper calls; one engine per process.
std::atomic<pattern_spv_fn> g_saved_acs_url_spv{nullptr};

} // namespace

// The result points into the static name table, so it must not be freed and stays valid when the
// tree goes. For a root that begins with 'D', index 0 gives "Device.DeviceInfo.Manufacturer": the
// same literal, entered 15 characters later.
const char* special_getname(cwmp_engine* engine, int index)
{
    if (!engine->tree || engine->tree->count == 0 || index < 0 || index >= CWMP_SPECIAL_COUNT)
        return nullptr;
    const char* root = engine->tree->nodes[0].name;
    const char* name = kSpecialNames[index];
    return root && root[0] == 'D' ? name + kGatewayPrefix : name;
}

pattern_node* special_getpn(cwmp_engine* engine, int index)
{
    const char* name = special_getname(engine, index);
    if (!name)
        return nullptr;
    CWMP_TRACE("special PN = %s", name);
    return pattern_find(engine, name);
}

uint16_t special_getpid(cwmp_engine* engine, int index)
{
    pattern_node* node = special_getpn(engine, index);
    return node ? pattern_getid(engine, node) : 0;
}

int special_gpv(cwmp_engine* engine, int index)
{
    const char* name = special_getname(engine, index);
    if (!name) {
        CWMP_WARNING("Special parameter %d not found", index);
        return -1;
    }
    pattern_node* node = pattern_find(engine, name);
    if (!node) {
        CWMP_WARNING("Special parameter %s not found in tree", name);
        return -1;
    }
    CWMP_TRACE("SpecialGPV(%d,%s)", index, name);
    return cwmp_get_parameter_value(engine, node, name);
}

int special_gpv_x(cwmp_engine* engine, int index, char* buffer, int size)
{
    // Tested before the lock, because the path for a failed lock writes buffer[0].
    if (!buffer || size <= 0)
        return -1;
    if (sem_lock(&engine->session_mtx) != 0) {
        CWMP_WARNING("Cannot lock session mtx");
        buffer[0] = 0;
        return -1;
    }
    // The guards live in an inner block so that both have ended before the mutex is released;
    // another thread that then gets the mutex does not find this capture still in place.
    int rc;
    {
        // Faults are refused while a special read runs (see the header).
        CaptureGuard capture(engine, buffer, size);
        FaultGuard guard(engine);
        rc = special_gpv(engine, index);
    }
    sem_unlock(&engine->session_mtx);
    return rc;
}

int special_spv(cwmp_engine* engine, int index, const char* value, int in_transaction)
{
    const char* name = special_getname(engine, index);
    if (!name) {
        CWMP_WARNING("Special parameter %d not found", index);
        return -1;
    }
    if (sem_lock(&engine->session_mtx) != 0) {
        CWMP_WARNING("Cannot lock session mtx");
        return -1;
    }
    int rc;
    pattern_node* node = pattern_find(engine, name);
    if (!node) {
        CWMP_WARNING("Special parameter %s not found in tree", name);
        rc = -1;
    } else {
        CWMP_TRACE("SpecialSPV(%d,%s => %s)", index, name, value ? value : "");
        // Only the low byte counts: 1 asks for a transaction, 0x100 does not.
        if (in_transaction & 0xFF) {
            if (cwmp_begin_transaction(engine) != 0) {
                rc = -1;
            } else {
                rc = cwmp_set_parameter_value(engine, node, name, value);
                // Only a negative result rolls back; a positive one is committed and returned as
                // it is. Inside a transaction a negative result becomes -1, while the plain write
                // below passes it on unchanged.
                if (rc < 0) {
                    cwmp_rollback_transaction(engine);
                    rc = -1;
                } else if (cwmp_commit_transaction(engine) != 0) {
                    rc = -1;
                }
            }
        } else {
            rc = cwmp_set_parameter_value(engine, node, name, value);
        }
    }
    sem_unlock(&engine->session_mtx);
    return rc;
}

void cwmp_acs_url_install(cwmp_engine* engine)
{
    pattern_node* node = special_getpn(engine, CWMP_SPECIAL_ACS_URL);
    if (!node) {
        CWMP_ERROR("Parameter MangementServerURL not found");
        return;
    }
    auto current = reinterpret_cast<pattern_spv_fn>(node->handlers[PATTERN_SPV]);
    // The second test makes a repeated install harmless: if the wrapper were saved as its own
    // target, it would call itself without end.
    if (!current || current == cwmp_acs_url_spv)
        return;
    // Saved before the handler is swapped, so a call through the new handler finds its target.
    g_saved_acs_url_spv = current;
    node->handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(&cwmp_acs_url_spv);
}

// Returns 0 when the setter succeeded and the URL is unchanged or the event and session both got
// under way, -1 when the old value could not be read or the setter failed, and 1 when the new URL
// was set but the event or the session was refused.
int cwmp_acs_url_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    char old[256];
    // The old value has to be read before the setter replaces it. A nonzero result here refuses
    // the write before the setter has run.
    if (special_gpv_x(engine, CWMP_SPECIAL_ACS_URL, old, sizeof old) != 0) {
        CWMP_ERROR("Cannot get value of %s", name ? name : "");
        return -1;
    }
    pattern_spv_fn saved = g_saved_acs_url_spv.load();
    if (!saved || saved(engine, id, name, value) != 0)
        return -1;
    if (strcmp(old, value ? value : "") == 0)
        return 0;
    // The session is requested even when raising the event failed, since the new URL is already
    // set. With raised 0, slot 3 in started gives 0, and -1 gives 1.
    int raised = cwmp_event(engine, CWMP_EVENT_BOOTSTRAP, nullptr);
    int started = cwmp_session_async(engine);
    // cwmp_session_async gives the scheduler slot it used: any slot is a
    // success, only a refusal (-1) is not.
    return raised == 0 && started >= 0 ? 0 : 1;
}

} // namespace cwmp
