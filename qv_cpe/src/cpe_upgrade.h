// Firmware upgrade: the agent does not fetch or write firmware itself. A
// Download of FileType "1 Firmware Upgrade Image" writes the image's place
// and credentials into the upgrade keys (212 mode, 192 server part, 7058
// file name, 1360 user, 1361 password) and marks the request in the two
// keys shared with the device's provisioning daemon /sbin/provision
// ("New_firmware_request", "New_firmware_updated"); the transfer's run
// starts the daemon, which fetches, checks and flashes the image and
// answers in the same two keys. The change monitor turns those answers into
// the engine's download flag and upgrade result (firmware_upgrade_result_monitor);
// a finished upgrade reboots the device and the TransferComplete follows
// after the restart.
//
// The request is marked only after the checks accepted it (a refused one
// would otherwise block reboot and factory reset for good), and the
// credentials in keys 1360 and 1361 are cleared (and committed) when the
// daemon reports the end of the upgrade.
//
// Also the download-end hook (firmware, web content and, through
// cpe_config_file.h, configuration files) and the handlers of the upgrade
// rule and protocol parameters.
//
// Thread safety: the hooks run on the engine's scheduler thread; the
// monitor on the agent's main loop. They share only atomics and the store.
#pragma once

#include "cwmp/cwmp.h"

#include <cstdint>

namespace cpe {

using cwmp::cwmp_engine;

constexpr const char* UPGRADE_MODE = "212";
constexpr const char* UPGRADE_SERVER = "192";
constexpr const char* UPGRADE_FILENAME = "7058";
constexpr const char* UPGRADE_USERNAME = "1360";
constexpr const char* UPGRADE_PASSWORD = "1361";
constexpr const char* PROVISION_LOCK = "/tmp/.provision.lock";
constexpr const char* PROVISION_PROGRAM = "/sbin/provision";

// Hook CWMP_HANDLER_DOWNLOAD_START: 0 not a firmware download, 2 the daemon
// will fetch it, -1 refused, -2 an upgrade is already under way.
int cpe_download_start(cwmp_engine* engine, const char* file_type, uint32_t file_size, const char* url,
                       const char* username, const char* password, const char* target, char* out);
// Hook CWMP_HANDLER_CHECK_UPGRADE: starts the daemon when an upgrade is
// pending; 1 while a daemon still runs, else 0.
int cpe_check_upgrade();
// Hook CWMP_HANDLER_DOWNLOAD_END: firmware 1 (after a finished upgrade it
// reboots first), "2 Web Content" 1, "3 Vendor Configuration File" the
// configuration apply (17 or -1), anything else 0.
int cpe_download_end(cwmp_engine* engine, const char* file, const char* file_type);

// The URL split into the upgrade keys: mode "0" tftp, "2" https, else "1";
// the server part (after "://" up to the last '/') and the file name
// (after it; empty without '/').
struct upgrade_target {
    char mode[2];
    char server[257];
    char file[257];
};
void upgrade_split_url(const char* url, upgrade_target* out);

// 1 keys changed (committed), 0 nothing changed, -1 refused (no URL,
// ftp://), -2 an upgrade is already pending or running.
int cpe_setup_upgrade(const char* url, const char* username, const char* password, const char* note);
// 1 when the process named in the daemon's lock file exists and is the
// daemon (its process name is the program's).
int is_provision_running();
// Called for every changed key by the change monitor; 0.
int firmware_upgrade_result_monitor(const char* key);

} // namespace cpe
