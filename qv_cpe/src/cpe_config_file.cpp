/*
 * Moves the device's configuration between the key store and files. A download goes through
 * cpe_load_config_file: a converter turns the file into key=value lines, cpe_parse_nvram opens the
 * result and cpe_apply_config_stream writes its lines to the store. An upload starts at
 * cpe_upload: create_cfg lists the store, generateConfig makes one text of it, checksum_encryption
 * frames that text and write_private puts the frame on disk. No state is kept here between calls;
 * the number of keys applied decides whether a download succeeded.
 */
#include "cpe_config_file.h"

#include "cpe_data.h"
#include "cpe_func.h"
#include "cpe_spawn.h"
#include "cwmp/mem.h"
#include "nvram.h"
#include "qv_root.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <strings.h>
#include <unistd.h>

namespace cpe {

namespace {

constexpr int kLine = 1024;
constexpr int kListing = 32768;
// The fixed last item of every configuration text.
constexpr const char* kTrailer = "&qvcfg=5a3c";

int store_set(const char* key, const char* value) { return nvram_set(key, value); }

// Writes bytes to a device path, private to the owner; false on failure.
bool write_private(const char* device_path, const void* data, size_t length)
{
    std::string path = qv_path(device_path);
    qv_make_parent_dirs(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open counts only when the file is created, so fchmod also narrows a file
    // left by an earlier upload.
    fchmod(fd, 0600);
    // A short write is a failure. The descriptor is closed in either case, and an error from close
    // fails the call too.
    bool ok = write(fd, data, length) == static_cast<ssize_t>(length);
    return close(fd) == 0 && ok;
}

// out must hold 256 bytes: up to 255 characters and the terminator. Longer text is cut.
void copy_out(char* out, const char* text)
{
    size_t n = strnlen(text, 255);
    memcpy(out, text, n);
    out[n] = 0;
}

// Turns 12 hex digits into 6 bytes, two digits at a time: "00a1b2c3d4e5" gives 00 A1 B2 C3 D4 E5.
// Text of another length returns false with mac untouched, so create_cfg then frames its zeros.
bool read_mac(uint8_t mac[6])
{
    char text[13] = "";
    get_pure_mac_address(DEF_NETWORK_INTERFACE, text, sizeof text);
    if (strlen(text) != 12)
        return false;
    for (int i = 0; i < 6; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        mac[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    return true;
}

// Runs one converter and applies its result; the keys written, or -1.
int convert_and_apply(const char* program, const char* const argv[])
{
    unlink(qv_path(CONFIG_RESULT_FILE).c_str());
    int status = cpe_spawn_wait(program, argv, "/tmp");
    CWMP_TRACE("Decrypt buf is %s %s", argv[0], argv[1]);
    // The exit status is only logged. What the converter left in the result file decides, even
    // after a non-zero end.
    if (status != 0)
        CWMP_DEBUG("%s ended with %d", argv[0], status);
    int applied = 0;
    if (cpe_parse_nvram(CONFIG_RESULT_FILE, &applied) != 0)
        return -1;
    return applied;
}

} // namespace

bool cpe_config_key_reserved(const char* key)
{
    if (strcmp(key, "8204") == 0)
        return true;
    char* end = nullptr;
    long n = strtol(key, &end, 10);
    // The whole key must be a number: "8215" is reserved, "8215x" is not.
    return end != key && *end == 0 && n >= 8214 && n <= 8219;
}

int cpe_apply_config_stream(FILE* in, int (*set)(const char* key, const char* value))
{
    char line[kLine];
    int applied = 0;
    while (fgets(line, sizeof line, in)) {
        char* eq = strchr(line, '=');
        if (!line[0] || !eq)
            continue;
        *eq = 0;
        // Only the first '=' splits the line: "2=a=b" gives key "2" and value "a=b".
        char* value = eq + 1;
        if (char* lf = strrchr(value, '\n'))
            *lf = 0;
        if (cpe_config_key_reserved(line)) {
            CWMP_WARNING("Config file may not set key %s; skipped", line);
            continue;
        }
        CWMP_TRACE("%s:%s", line, value);
        if (set(line, value) == 0)
            ++applied;
    }
    return applied;
}

// *applied is zeroed before any check, so a failed call leaves 0 there. A readable file without a
// usable line returns 0 with a count of 0, which callers must test separately.
int cpe_parse_nvram(const char* path, int* applied)
{
    CWMP_TRACE("%s:%s!", __func__, path ? path : "");
    if (applied)
        *applied = 0;
    if (!path || !*path) {
        CWMP_ERROR("Config file parsing: file is NULL!");
        return -1;
    }
    FILE* f = fopen(qv_path(path).c_str(), "r");
    if (!f) {
        CWMP_ERROR("Config file parsing: can't open the config file.");
        return -1;
    }
    int n = cpe_apply_config_stream(f, store_set);
    fclose(f);
    if (applied)
        *applied = n;
    return 0;
}

int cpe_load_config_file(const char* local_file)
{
    CWMP_INFO("+++++++++++++++++++++++++++++load config");
    if (!local_file)
        return -1;
    std::string file = qv_path(local_file);
    std::string board = qv_path(CONFIG_BOARD_FILE);
    const char* const decode[] = {"prov_config_dec", board.c_str(), file.c_str(), nullptr};
    int applied = convert_and_apply(CONFIG_DECODER, decode);
    // An unreadable result (-1) and one without an accepted key (0) both lead to the second
    // converter. One accepted key is enough to skip it.
    if (applied <= 0) {
        CWMP_DEBUG("Maybe the file is a xml config file. Try to parse it again.");
        // The output name must end up as CONFIG_RESULT_FILE, the only place convert_and_apply
        // looks.
        const char* const xml[] = {"xml_config", file.c_str(), "config.txt", nullptr};
        applied = convert_and_apply(CONFIG_XML_CONVERTER, xml);
    }
    unlink(qv_path(CONFIG_RESULT_FILE).c_str());
    if (applied <= 0)
        return -1;
    cpe_set_need_commit(1);
    cpe_set_need_reboot(1);
    return CPE_CONFIG_APPLIED;
}

// ---- upload -------------------------------------------------------------------------

std::string hex_escape(const char* text)
{
    static const char kSpecial[] = "$%&+,/:;=?@";
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // strchr would also match the terminator, but the loop ends before c can be 0. '/' is 0x2F
        // and becomes "%2F".
        if (strchr(kSpecial, c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Collects the items first, then joins them backwards: the entries "1=a" and "2=b/c" give
// "P2=b%2Fc&P1=a". Entries starting with ':' and those without a key or value are dropped.
std::string generateConfig(const char* listing)
{
    std::vector<std::string> items;
    for (const char* entry = listing; *entry; entry += strlen(entry) + 1) {
        if (entry[0] == ':')
            continue;
        char* end = nullptr;
        long n = strtol(entry, &end, 10);
        // strtol stops at the '=', so "8214=x" reads as 8214 and is left out.
        if (end != entry && n >= 8214 && n <= 8219)
            continue;
        const char* eq = strchr(entry, '=');
        if (!eq) {
            CWMP_WARNING("Invalid format! Skip it");
            continue;
        }
        std::string key(entry, static_cast<size_t>(eq - entry));
        std::string value = hex_escape(eq + 1);
        if (key.empty() || value.empty())
            continue;
        items.push_back("P" + key + "=" + value);
    }
    std::string text;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!text.empty())
            text += '&';
        text += *it;
    }
    return text;
}

std::vector<uint8_t> checksum_encryption(const std::string& text, const uint8_t mac[6])
{
    std::string body = text + kTrailer;
    if (body.size() > CPE_CONFIG_TEXT_MAX)
        body.resize(CPE_CONFIG_TEXT_MAX);
    // 16 header bytes plus the text, rounded up to whole words. The text "P2=b" with the 11-byte
    // trailer makes 31 bytes, so 32 are framed and the word count is 16.
    size_t length = 16 + body.size();
    length += length & 1;
    std::vector<uint8_t> frame(length, 0);
    frame[2] = static_cast<uint8_t>((length / 2) >> 8);
    frame[3] = static_cast<uint8_t>(length / 2);
    memcpy(&frame[6], mac, 6);
    frame[12] = 13;
    frame[13] = 10;
    frame[14] = 13;
    frame[15] = 10;
    for (size_t i = 0; i < body.size(); ++i) {
        auto c = static_cast<uint8_t>(body[i]);
        frame[16 + i] = c == 0xFF ? 0 : c;
    }
    // Bytes 4 and 5 are still 0 here, so the sum covers everything but the checksum. A sum of
    // 0x12345 keeps 0x2345 and gives 0xDCBB; the two add up to 0x10000. The even length keeps i +
    // 1 inside the frame.
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 2)
        sum += static_cast<uint32_t>(frame[i] << 8 | frame[i + 1]);
    uint16_t check = static_cast<uint16_t>(0x10000 - (sum & 0xFFFF));
    frame[4] = static_cast<uint8_t>(check >> 8);
    frame[5] = static_cast<uint8_t>(check);
    return frame;
}

int create_cfg(const char* path, int)
{
    std::unique_ptr<char[]> listing(new (std::nothrow) char[kListing]);
    if (!listing) {
        CWMP_ERROR("Upload configuration: malloc error!");
        return -1;
    }
    memset(listing.get(), 0, kListing);
    // The buffer is zeroed and the store gets 4 bytes less than its size, so the empty entry that
    // stops generateConfig is there even when the listing is full.
    if (nvram_getall(listing.get(), kListing - 4) != 0)
        CWMP_WARNING("Upload configuration: the store did not fit; what fitted is sent");
    std::string text = generateConfig(listing.get());
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    read_mac(mac);
    std::vector<uint8_t> frame = checksum_encryption(text, mac);
    // explicit_bzero, because a compiler may drop a plain memset on memory about to be released.
    explicit_bzero(listing.get(), kListing);
    bool ok = write_private(path, frame.data(), frame.size());
    explicit_bzero(&text[0], text.size());
    explicit_bzero(frame.data(), frame.size());
    if (!ok) {
        CWMP_ERROR("config contents is NULL!!!!!");
        return -1;
    }
    return 0;
}

int cpe_upload_configuration(char* out)
{
    std::string path = std::string("/tmp/") + NVRAM_FILE;
    // out is filled before the frame is built, so it names a path even when the call fails; go by
    // the result.
    copy_out(out, path.c_str());
    // A frame that could not be built fails the upload instead of sending
    // an old or missing file.
    return create_cfg(path.c_str(), 0);
}

int cpe_upload_log_file(char* out)
{
    std::string path = std::string("/tmp/") + LOG_FILE;
    char text[160];
    int n = snprintf(text, sizeof text, "Please use 'Device.X_%s_Syslog.' to setup the syslog.", g_oem_name);
    // snprintf returns the untruncated length, which can exceed the buffer, so the length is
    // measured in text itself.
    if (n < 0 || !write_private(path.c_str(), text, strnlen(text, sizeof text)))
        return -1;
    copy_out(out, path.c_str());
    return 0;
}

int cpe_upload(cwmp_engine*, const char* file_type, char* out)
{
    if (!file_type)
        return -1;
    CWMP_DEBUG("FUNC-Enter : %s(%s)!\n", __func__, file_type);
    if (strcasecmp(file_type, "1 Vendor Configuration File") == 0)
        return cpe_upload_configuration(out) == 0 ? 0 : -1;
    if (strcasecmp(file_type, "2 Vendor Log File") == 0)
        return cpe_upload_log_file(out) == 0 ? 0 : -1;
    return -1;
}

} // namespace cpe
