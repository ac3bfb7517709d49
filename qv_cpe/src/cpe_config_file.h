// Configuration and log files moved by the ACS.
//
// Download of "3 Vendor Configuration File": the engine fetches the file
// into a private temporary file; the agent hands it to the device's
// converters (prov_config_dec, then xml_config when the first yields
// nothing), which leave key=value lines in /tmp/config.txt, and writes
// those lines into the store, then asks for a commit and a reboot. A stale
// /tmp/config.txt is removed before each converter runs, and a result
// without any key=value line fails the download (9018), so an old file is
// never applied again. The file never sets the agent's own keys: 8204 (data
// model file path) and 8214-8219 (the database copy).
//
// Upload of "1 Vendor Configuration File": every stored key (no run-time
// keys, no 8214-8219, no empty values) as "P<key>=<escaped value>" items
// joined by '&' in the reverse of the store's order, in a frame of 16-bit
// big-endian words: 0, the word count, a checksum making all words sum to
// 0 modulo 65536, the MAC address of eth0, CR LF CR LF, the text (cut to
// 32766 bytes, 0xFF written as 0) and one fill byte when odd. The upload
// carries every secret of the store to the URL the ACS names: a restore
// needs them, so nothing is stripped. "2 Vendor Log File" uploads a short
// note naming the syslog parameters.
//
// Thread safety: everything runs on the engine's scheduler thread.
#pragma once

#include "cwmp/cwmp.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cpe {

using cwmp::cwmp_engine;

constexpr const char* NVRAM_FILE = "nvram_data";
constexpr const char* LOG_FILE = "log_file";
constexpr const char* DEF_NETWORK_INTERFACE = "eth0";
constexpr const char* CONFIG_RESULT_FILE = "/tmp/config.txt";
constexpr const char* CONFIG_BOARD_FILE = "/proc/qvboard/dev_info/dev_data";
constexpr const char* CONFIG_DECODER = "/usr/bin/prov_config_dec";
constexpr const char* CONFIG_XML_CONVERTER = "/usr/bin/xml_config";
// The download-end result that asks the engine for the agent's reboot.
constexpr int CPE_CONFIG_APPLIED = 17;
constexpr size_t CPE_CONFIG_TEXT_MAX = 32766;

// The configuration download: 17 after the file was applied, -1 when no
// converter produced a usable result.
int cpe_load_config_file(const char* local_file);
// Writes every key=value line of the file at device path into the store
// (not committed); the number of keys written goes to *applied. 0, or -1
// when the file cannot be read.
int cpe_parse_nvram(const char* path, int* applied = nullptr);
// The line applier behind it, over any stream and store writer: lines of
// up to 1023 bytes (longer ones are taken in pieces); the key is the text
// before the first '=', the value the rest without its line end; lines
// without '=' and the agent's own keys are skipped. The number of keys the
// writer accepted (it returns 0).
int cpe_apply_config_stream(FILE* in, int (*set)(const char* key, const char* value));
// True for a key a downloaded file may not set.
bool cpe_config_key_reserved(const char* key);

// Hook CWMP_HANDLER_UPLOAD: the local file of the FileType into out (256
// bytes); 0, or -1 for another FileType or a file that could not be built.
int cpe_upload(cwmp_engine* engine, const char* file_type, char* out);
int cpe_upload_configuration(char* out);
int cpe_upload_log_file(char* out);

// '$' '%' '&' '+' ',' '/' ':' ';' '=' '?' '@' as %XX.
std::string hex_escape(const char* text);
// The configuration text of a store listing ("key=value\0" entries ended
// by an empty one).
std::string generateConfig(const char* listing);
// The frame of a text and a MAC address.
std::vector<uint8_t> checksum_encryption(const std::string& text, const uint8_t mac[6]);
// Builds the frame of the whole store and writes it to the device path; 0
// or -1.
int create_cfg(const char* path, int mode);

} // namespace cpe
