// The RFC 4475 torture messages through the parse-and-wrap path.
//
// Every message of the data set is parsed as the receive path does (event
// and bare message), and what parses is wrapped and read with every
// stateless reader: getHeader, the session-timer parse, rendering, the
// caller identity, the NOTIFY and INFO body parsers and, for an INVITE, the
// CANCEL builder. ASan and LSan check that nothing crashes or leaks. Whether
// a message parses must match the libosip2 column of the data set's index:
// the repairs must not make the parser refuse what it accepts, nor accept
// what it refuses. The protocol answers (400, 505, 420, ...) belong to the
// receive path and are not checked here.
#include "CallerIdentity.h"
#include "SIPAccount.h"
#include "SIPInfoParser.h"
#include "SIPNotifyParser.h"
#include "SIPParser.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPSimpleMessageSummary.h"
#include "SIPInfoContent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string dataDir()
{
    char const* env = getenv("QV_TEST_DATA");
    std::string base = env != nullptr && *env ? env : QV_TEST_DATA;
    return base + "/sip-torture";
}

bool readFile(std::string const& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// file name -> true when the index says libosip2 parses it.
std::map<std::string, bool> readIndex(std::string const& text)
{
    std::map<std::string, bool> expected;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| `", 0) != 0)
            continue;
        size_t end = line.find(".dat`");
        if (end == std::string::npos)
            continue;
        std::string name = line.substr(3, end + 4 - 3);
        size_t last = line.rfind('|', line.size() - 2);
        std::string verdict = line.substr(last + 1);
        expected[name] = verdict.find("parsed") != std::string::npos;
    }
    return expected;
}

void readEverything(osip_message_t* m)
{
    SIPMessage wrapper(m);
    for (char const* name : {"Require", "Supported", "Session-Expires", "Privacy", "P-Asserted-Identity"})
        (void)wrapper.getHeader(name);
    delete wrapper.getSessionTimer();
    char* text = wrapper.toString(); // osip_free evaluates its argument twice
    osip_free(text);

    char* name = nullptr;
    char* number = nullptr;
    for (int feature : {static_cast<int>(SIPAccount::SF_STANDARD), static_cast<int>(SIPAccount::SF_114)}) {
        CallerIdentity::parseCallerId(m, feature, name, number);
        osip_free(name);
        osip_free(number);
    }
    delete SIPNotifyParser().parse(m);
    delete SIPNotifyParser().parseSimpleMessageSummary(m);
    SIPInfoParser info;
    delete info.parse(m);
    delete info.parseDTMFRelay(m);
    delete info.parseHookFlash(m);
    delete info.parseCWCID(m);

    if (MSG_IS_REQUEST(m)) {
        SIPRequest request(m);
        if (std::unique_ptr<SIPRequest> cancel{request.createCancel()})
            cancel->freeMessage();
    } else {
        SIPResponse response(m);
        response.completeForDialog("<sip:gw@192.0.2.5>");
    }
}

TEST(SipTorture, EveryMessageParsesOrIsRefusedCleanly)
{
    std::string dir = dataDir();
    std::string indexText;
    if (!readFile(dir + "/index.md", indexText))
        GTEST_SKIP() << "RFC 4475 data not found at " << dir << " (set QV_TEST_DATA)";
    std::map<std::string, bool> expected = readIndex(indexText);
    ASSERT_GE(expected.size(), 49u);

    std::set<std::string> files;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d);
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dat") == 0)
            files.insert(n);
    }
    closedir(d);
    ASSERT_EQ(expected.size(), files.size()) << "every message file must be in the index";

    for (std::string const& file : files) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(expected.count(file));
        std::string text;
        ASSERT_TRUE(readFile(dir + "/" + file, text));

        osip_event_t* ev = SIPParser::parse(text.data(), text.size());
        osip_message_t* m = SIPParser::parseMessage(text.data(), text.size());
        EXPECT_EQ(expected[file], m != nullptr);
        EXPECT_EQ(m != nullptr, ev != nullptr);
        if (ev != nullptr) {
            readEverything(ev->sip);
            osip_event_free(ev);
        }
        if (m != nullptr) {
            readEverything(m);
            osip_message_free(m);
        }
    }
}

} // namespace
