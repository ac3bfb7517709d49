// Store file text: parsing never fails unsafely, and whatever parses is
// written and read back unchanged.
#include "NvramFormat.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    qvnvram::KeyValues entries;
    unsigned long commits = 0;
    std::string why;
    if (!qvnvram::parseStore(text, entries, &commits, &why))
        return 0;
    std::string again = qvnvram::formatStore(entries, commits);
    qvnvram::KeyValues back;
    unsigned long commitsBack = 0;
    if (!qvnvram::parseStore(again, back, &commitsBack, &why) || back != entries || commitsBack != commits)
        abort();
    return 0;
}
