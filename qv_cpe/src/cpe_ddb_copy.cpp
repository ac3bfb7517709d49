/*
 * Carries the database file into the store keys and back. Saving runs gzip, then the text
 * encoding, then cuts the text into pieces; loading joins the pieces and undoes those steps in
 * reverse order. Each step reads one file and writes the next, and the intermediate files belong
 * to TempFile holders, so they vanish on every return path. One mutex is held for a whole load or
 * save, because both work on the same fixed database file and the same keys.
 */
#include "cpe_ddb_copy.h"

#include "cpe_func.h"
#include "cwmp/mem.h"
#include "cwmp/sys.h"
#include "nvram.h"
#include "qv_root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <zlib.h>

namespace cpe {

// The order is part of the stored format: save cuts and load joins in this sequence, so reordering
// the keys would scramble a copy that is already stored.
const char* const NVRAM_FILE_PVALUES[NVRAM_FILE_PVALUE_COUNT] = {"8214", "8215", "8216", "8217", "8218", "8219"};

namespace {

// 45 bytes become 60 characters; with the count character and the line feed a full line takes 62,
// which fits kLineText.
constexpr int kLineBytes = 45;
constexpr int kLineText = 80; // a decoded line: at most 79 characters
constexpr int kZlibChunk = 256;

std::mutex g_copy_mutex;

// A new private file (mode 0600) in the engine's temporary directory,
// removed when the holder goes.
class TempFile {
public:
    // Zero from file_mktemp means the file exists. Otherwise ok_ stays false and the destructor
    // has nothing to remove.
    TempFile() { ok_ = cwmp::file_mktemp(device_, sizeof device_) == 0; }
    ~TempFile()
    {
        if (ok_)
            cwmp::file_remove(device_);
    }
    // Two holders of one name would both remove the file, so copying is barred.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    bool ok() const { return ok_; }
    const char* device() const { return device_; }
    // Hands the file over (it is then not removed).
    void keep() { ok_ = false; }

private:
    char device_[cwmp::SYS_TMPNAME_SIZE] = "";
    bool ok_ = false;
};

FILE* open_device(const char* device_path, const char* mode)
{
    return fopen(qv_path(device_path).c_str(), mode);
}

// An output file opened for writing: an existing one is emptied and keeps
// its mode; a new one is made 0600.
int open_output(const char* device_path)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the
    // truncation cannot empty the file a link points to.
    return open(qv_path(device_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

} // namespace

// ---- encoding -----------------------------------------------------------------

char ENC(int value)
{
    // The mask folds larger values into range: 64 gives 'm', like 0. The count of a full line, 45,
    // gives 'M' (45 + 32 = 77), which is distinct from the end mark 'm'.
    switch (value & 63) {
    case 0: return 'm';
    case 7: return 'h';
    case 59: return 'd';
    case 60: return 'e';
    case 61: return 'f';
    case 62: return 'g';
    default: return static_cast<char>((value & 63) + 32);
    }
}

int DECN(int c)
{
    switch (c) {
    case 'd': return 59;
    case 'e': return 60;
    case 'f': return 61;
    case 'g': return 62;
    case 'h': return 7;
    case 'm': return 0;
    default: return (c - 32) & 63;
    }
}

int fr(FILE* in, unsigned char* buffer, int count)
{
    int got = 0;
    // A short fread does not end the loop, only one that delivers nothing. So encode gets full
    // 45-byte lines until the input runs out.
    while (got < count) {
        size_t n = fread(buffer + got, 1, static_cast<size_t>(count - got), in);
        if (n == 0)
            break;
        got += static_cast<int>(n);
    }
    return got;
}

void encode(FILE* in, FILE* out)
{
    // The two spare bytes take the zero padding: with n = 45 the line below writes indexes 45 and
    // 46.
    unsigned char bytes[kLineBytes + 2];
    for (;;) {
        int n = fr(in, bytes, kLineBytes);
        fputc(ENC(n), out);
        if (n == 0)
            break;
        bytes[n] = bytes[n + 1] = 0;
        for (int i = 0; i < n; i += 3) {
            int b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
            // Three bytes are split into four 6-bit values. "Cat" (0x43 0x61 0x74) gives 16, 54, 5
            // and 52, written as "0V%T".
            fputc(ENC(b0 >> 2), out);
            fputc(ENC(((b0 << 4) | (b1 >> 4)) & 63), out);
            fputc(ENC(((b1 << 2) | (b2 >> 6)) & 63), out);
            fputc(ENC(b2 & 63), out);
        }
        fputc('\n', out);
    }
    fputc('\n', out);
}

void decode(FILE* in, FILE* out)
{
    char line[kLineText];
    while (fgets(line, sizeof line, in)) {
        int n = DECN(static_cast<unsigned char>(line[0]));
        // A blank also decodes to 0, so a line starting with one ends the data just as 'm' does.
        if (line[0] == 'm' || n == 0)
            return;
        // Characters missing from a short line count as 0.
        size_t length = strcspn(line, "\n");
        // The bound also keeps the line feed, which DECN would turn into 42, and leftovers of an
        // earlier, longer line out of the data.
        auto at = [&](size_t i) { return i < length ? DECN(static_cast<unsigned char>(line[i])) : 0; };
        // The count drops the padding: with n = 4 the first group writes three bytes and the
        // second, entered with n = 1, writes one.
        for (size_t p = 1; n > 0; p += 4, n -= 3) {
            int c0 = at(p), c1 = at(p + 1), c2 = at(p + 2), c3 = at(p + 3);
            fputc(((c0 << 2) | (c1 >> 4)) & 255, out);
            if (n >= 2)
                fputc(((c1 << 4) | (c2 >> 2)) & 255, out);
            if (n >= 3)
                fputc(((c2 << 6) | c3) & 255, out);
        }
    }
    printf("Short file - Zero record terminator not found.\n");
}

void uu_encode(const char* in, const char* out)
{
    FILE* source = open_device(in, "rb");
    int fd = open_output(out);
    FILE* target = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    // fdopen takes over the descriptor only when it succeeds; after a failure it must be closed
    // here.
    if (fd >= 0 && !target)
        close(fd);
    if (target) {
        if (source) {
            encode(source, target);
        } else {
            // This is what encode writes for an empty input, so the output is still a complete
            // encoding.
            fputs("m\n", target);
        }
        fclose(target);
    }
    if (source)
        fclose(source);
}

void uu_decode(const char* in, const char* out)
{
    // The output is emptied whether or not the input opens, so an unreadable input leaves an empty
    // file.
    FILE* source = open_device(in, "rb");
    int fd = open_output(out);
    FILE* target = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && !target)
        close(fd);
    if (target && source)
        decode(source, target);
    if (target)
        fclose(target);
    if (source)
        fclose(source);
}

// ---- gzip -----------------------------------------------------------------------

int zlib_compress(const char* in, const char* out)
{
    int fd = open_output(out);
    if (fd < 0)
        return -1;
    gzFile gz = gzdopen(fd, "wb");
    if (!gz) {
        close(fd);
        return -1;
    }
    if (FILE* source = open_device(in, "rb")) {
        unsigned char chunk[kZlibChunk];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, source)) > 0)
            gzwrite(gz, chunk, static_cast<unsigned>(n));
        fclose(source);
    }
    gzflush(gz, Z_PARTIAL_FLUSH);
    gzclose(gz);
    return 0;
}

int zlib_uncompress(const char* in, const char* out, long max_bytes)
{
    int fd = open_output(out);
    if (fd < 0)
        return -1;
    FILE* target = fdopen(fd, "wb");
    if (!target) {
        close(fd);
        return -1;
    }
    int source = open(qv_path(in).c_str(), O_RDONLY | O_CLOEXEC);
    gzFile gz = source >= 0 ? gzdopen(source, "rb") : nullptr;
    if (source >= 0 && !gz)
        close(source);
    if (gz) {
        unsigned char chunk[kZlibChunk];
        long written = 0;
        for (;;) {
            // zlib passes input without a gzip header through unchanged and knows the kind of
            // input once it has read. Hence the check comes after the read and before the write.
            int n = gzread(gz, chunk, sizeof chunk);
            if (n <= 0)
                break;
            // Only gzip data is a copy; anything else is damage.
            if (gzdirect(gz)) {
                CWMP_WARNING("The database copy is no gzip data");
                break;
            }
            // The last chunk is cut to the limit: with a limit of 300, the second chunk of 256
            // bytes is cut to 44.
            if (max_bytes >= 0 && written + n > max_bytes)
                n = static_cast<int>(max_bytes - written);
            fwrite(chunk, 1, static_cast<size_t>(n), target);
            written += n;
            if (max_bytes >= 0 && written >= max_bytes)
                break;
        }
        gzclose(gz);
    }
    fclose(target);
    return 0;
}

// ---- load and save --------------------------------------------------------------

int cpe_load_nvram_ddb(char* name, int size)
{
    std::lock_guard<std::mutex> guard(g_copy_mutex);
    TempFile encoded;
    TempFile decoded;
    TempFile restored;
    if (encoded.ok() && decoded.ok() && restored.ok()) {
        if (FILE* f = open_device(encoded.device(), "wb")) {
            for (const char* key : NVRAM_FILE_PVALUES) {
                char piece[NVRAM_PIECE_TEXT + 1];
                // Pieces are joined without a separator, since save cuts at fixed lengths and may
                // split a line. Absent and empty keys add nothing.
                if (nvram_get_data(key, piece, sizeof piece) && piece[0])
                    fputs(piece, f);
            }
            fclose(f);
        }
        uu_decode(encoded.device(), decoded.device());
        // The limit bounds how far a small gzip stream can swell the file.
        zlib_uncompress(decoded.device(), restored.device(), NVRAM_RESTORED_MAX);
        // The restored file takes the fixed name in the same private
        // directory at once.
        if (rename(qv_path(restored.device()).c_str(), qv_path(NVRAM_TEMP_DECOMPRESS_FILE).c_str()) == 0)
            restored.keep();
        else
            CWMP_ERROR("Cannot restore the database file (%s)", strerror(errno));
    } else {
        CWMP_ERROR("Cannot make the files to restore the database");
    }
    // The name is given even when the restore failed, so the caller has a path either way.
    if (name && size > 0)
        snprintf(name, static_cast<size_t>(size), "%s", NVRAM_TEMP_DECOMPRESS_FILE);
    return 0;
}

int cpe_save_nvram_ddb()
{
    std::lock_guard<std::mutex> guard(g_copy_mutex);
    TempFile compressed;
    TempFile encoded;
    if (!compressed.ok() || !encoded.ok()) {
        CWMP_ERROR("Cannot make the files to copy the database");
        return 0;
    }
    zlib_compress(NVRAM_TEMP_DECOMPRESS_FILE, compressed.device());
    uu_encode(compressed.device(), encoded.device());
    FILE* f = open_device(encoded.device(), "rb");
    if (!f)
        return 0;
    std::string text;
    char chunk[1024];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    if (text.size() > static_cast<size_t>(NVRAM_COPY_CAPACITY))
        CWMP_ERROR("The database copy needs %d characters, the keys hold %d: the database would be lost at the "
                   "next start",
                   static_cast<int>(text.size()), NVRAM_COPY_CAPACITY);
    bool changed = false;
    size_t at = 0;
    for (const char* key : NVRAM_FILE_PVALUES) {
        // A text of 5000 characters gives pieces of 2047, 2047 and 906, then three empty ones.
        std::string piece = at < text.size() ? text.substr(at, NVRAM_PIECE_TEXT) : std::string();
        at += piece.size();
        const char* stored = nvram_get(key);
        // An absent or empty key already matches an empty piece. A key still holding part of an
        // earlier, longer copy falls through and is emptied; otherwise load would append that old
        // tail.
        if (piece.empty() && (!stored || !*stored))
            continue;
        if (stored && piece == stored)
            continue;
        if (nvram_set_data(key, piece.c_str()) != 0)
            CWMP_WARNING("Cannot store the database copy in key %s", key);
        changed = true;
    }
    if (changed)
        nvram_commit_data();
    return 0;
}

} // namespace cpe
