// The whole configuration load.
//
// Covered: the golden store an empty store becomes (and the commit rule on
// later starts); which repairs lead to the final commit; the profile
// conversions and repairs; the port records (each compared with its profile
// as a whole), hunting groups and their lookups; the dial-plan fallback; the
// regional texts; the lock marker, STUN use, the bandwidth limiter and the
// provisioning wait (with time let pass, not waited for).
// Not here: the typed loaders one by one (LoaderTest.cpp); the dial-plan
// grammar and matching (the call tests).
#include "ConfigTestSupport.h"

#include "ClockWait.h"
#include "DialPlan.h"
#include "RegionalSetting.h"

#include <atomic>
#include <functional>
#include <thread>

using namespace qvtest;

namespace {

// The store that an empty store becomes, written from the key tables: each
// row lists keys that all get the same default. Keys 279-281 come from the
// factory file and are compared separately.
Store goldenStore() {
    // A profile row such as "32 732 532 612" names one setting's key for profiles 1 to 4, in that
    // order. Rows with a single key hold either a setting shared by the profiles, such as 38 and
    // 84, or a default that differs per profile, such as the SIP ports 5060, 6060, 7060 and 8060.
    static const struct {
        char const* keys;
        char const* value;
    } rows[] = {
        // system-wide
        {"231 88 253 277 342 208 4205 4506 474", "0"},
        {"89", "KB6XX"},
        {"68 69 70 45", "unknown"},
        {"4551 4555", "1812"},
        {"4552 4556", "1813"},
        {"4558", "2"},
        {"4559", "3"},
        {"4507", "300"},
        {"475", "5"},
        // profiles
        {"247 248 648 4393 249 283 683 4394", "0"},
        {"4330 4331 4332 4333", "20"},
        {"4395 4396 4397 4398", "0"},
        {"251 811 511 4387", "300"},
        {"252 812 512 4388", "1100"},
        {"833 834 634 4390", "400"},
        {"855 869 669 4375", "0"},
        {"271 401 501 601", "1"},
        {"130 830 530 4648", "0"},
        {"4567 4568 4569 4570", "0"},
        {"31 731 531 610", "1"},
        {"109 813 513 4378", "1"},
        {"81 752 552 611", "0"},
        {"50 750 550 685", "0"},
        {"291 460 691 4660", "0"},
        {"854 864 564 4335", "0"},
        {"853 863 663 4337", "0"},
        {"205 865 665 4339", "0"},
        {"892 893 593 4346", "0"},
        {"856 857 657 4347", "200"},
        {"52 730 630 614", "0"},
        {"84", "20"},
        {"32 732 532 612", "60"},
        {"138 471 571 671", "20"},
        {"37 737 4593 4594", "2"},
        {"38", "0"},
        {"198 767 567 624", "100"},
        {"191 751 551 620", "1"},
        {"85 292 492 4588", "4"},
        {"72 772 572 692", "1"},
        {"74 774 574 4575", "0"},
        {"99 709 509 615", "0"},
        {"91 791 591 4577", "0"},
        {"714 823 523 4578", "0"},
        {"186 817 517 4579", "0"},
        {"4793 4794 4795 4796", "0"},
        {"4360 4361 4362 4359", "0"},
        {"65 765 565 621", "0"},
        {"129 446 546 646", "0"},
        {"228 710 510 4384", "0"},
        {"894 895 595 4382", "0"},
        {"185 816 516 676", "60"},
        {"139 470 570 670", "20"},
        {"4363 4364 4365 4791", "0"},
        {"57 757 557 651", "0"},
        {"58 758 558 652", "8"},
        {"59 759 559 653", "4"},
        {"60 760 660 654", "18"},
        {"61 761 661 655", "2"},
        {"62 762 662 656", "98"},
        {"46 814 514 4657", "103"},
        {"98 815 515 658", "99"},
        {"63 763 563 609", "0"},
        {"103 702 502 608", "0"},
        {"40", "5060"},
        {"740", "6060"},
        {"640", "7060"},
        {"613", "8060"},
        {"39", "8004"},
        {"739", "9004"},
        {"539", "10004"},
        {"4573", "11004"},
        {"78 778 578 4792", "0"},
        {"49 749 4350 4349", "0"},
        {"97 705 505 695", "0"},
        {"96 704 504 694", "97"},
        {"79 779 579 4574", "101"},
        {"124 818 518 4415", "102"},
        {"125 819 519 4411", "100"},
        {"126 820 520 4412", "99"},
        {"127 821 521 4413", "104"},
        {"128 822 522 4414", "103"},
        {"2323 2423 2523 2623", "0"},
        {"850 860 560 4583 851 861 561 4584 852 862 562 4585", "100"},
        {"133 831 631 698", "1"},
        {"132 832 835 697", "1"},
        {"183 443 543 643", "0"},
        {"29 729 529 622", "0"},
        {"870 880 580 4400 872 882 582 4402 874 884 584 4404", "0"},
        {"288 489 589 689", "1"},
        {"135 469 569 4649", "0"},
        {"4825 4826 4827 4828", "0"},
        {"4560 4561 4565 4566", "0"},
        {"4562 4563 4564 4790", "0"},
        {"272 435 535 635", "0"},
        {"260 434 534 4634", "180"},
        {"261 427 527 627", "90"},
        {"262 428 528 628 263 429 629 4629", "0"},
        {"264 430 664 4630 265 431 365 4631", "0"},
        {"266 432 632 4632", "0"},
        {"267 433 533 633", "1"},
        {"4340 4341 4342 4343", "0"},
        {"209 440 540 4640", "50"},
        {"250 441 541 641", "400"},
        {"258 449 549 649", "0"},
        {"243 743 4043 4044", "0"},
        {"4820 4821 4822 4823 4830 4831 4832 4833", "0"},
        {"824 825 4366 4355", "0"},
        {"4367 4368 4369 4370", "0"},
        {"4406 4407 4408 4409", "1"},
        // regional texts
        {"4040", "c=2000/4000;"},
        {"4000", "f1=350@-13,f2=440@-13,c=0/0;"},
        {"4001", "f1=440@-19,f2=480@-19,c=2000/4000;"},
        {"4002", "f1=480@-24,f2=620@-24,c=500/500;"},
        {"4003", "f1=480@-24,f2=620@-24,c=250/250;"},
        {"4004", "f1=350@-11,f2=440@-11,c=100/100-100/100-100/100;"},
        {"4005", "f1=440@-13,c=300/10000-300/10000-0/0;"},
        // dial plans
        {"4200 4201 4202 4203", "{ x+ | *x+ | *xx*x+ }"},
    };
    // The rows go in first, then the numbered ranges. Base 4010 gives keys 4010 to 4019, and so
    // on. Base 4040 must stay out of the cadence list: 4040 has its own row, and a full range from
    // there would overwrite 4043 and 4044, which the rows set to "0".
    Store golden;
    for (auto const& r : rows) {
        // The stream splits the key list at blanks, so "4551 4555" yields two entries with the
        // same value.
        std::istringstream keys(r.keys);
        std::string k;
        while (keys >> k) {
            // A key typed into two rows would silently take the later value, so the count is
            // checked before the assignment. It has to be EXPECT: ASSERT returns without a value
            // and does not compile in a function that returns a Store.
            EXPECT_EQ(0u, golden.count(k)) << "key " << k << " twice in the golden table";
            golden[k] = r.value;
        }
    }
    // profile ring cadence texts
    for (int base : {4010, 4020, 4030, 4050})
        for (int k = 0; k < 10; ++k)
            golden[std::to_string(base + k)] = "c=2000/4000;";
    // per port
    for (int p = 0; p < 16; ++p) {
        // Sixteen ports with one key each per setting: p = 0 to 15 gives 4300 to 4315, 4150 to
        // 4165, dnd_0 to dnd_15, 4521 to 4536, 4858 to 4873 and 4595 to 4610. Hunting group and
        // profile choice start at 0, that is, no group and profile 1.
        golden[std::to_string(4300 + p)] = "0";
        golden[std::to_string(4150 + p)] = "0";
        golden["dnd_" + std::to_string(p)] = "0";
        golden[std::to_string(4521 + p)] = "1";
        golden[std::to_string(4858 + p)] = "5060";
        golden[std::to_string(4595 + p)] = "1";
    }
    return golden;
}

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class LoadTest : public ConfigTest {};

TEST_F(LoadTest, EmptyStoreBecomesTheGoldenStore) {
    // Many defaults are missing at this point, yet they must be gathered into a single commit. A
    // load that committed per repaired key would raise this count.
    EXPECT_EQ(1u, reload()) << "an empty store is committed exactly once";

    Store store = dumpStore();
    TlsMaterial const& tls = tlsMaterial();
    EXPECT_EQ(tls.key, store["279"]);
    EXPECT_EQ(tls.pass, store["281"]);
    EXPECT_EQ(tls.cert, store["280"]);
    EXPECT_STREQ(tls.key.c_str(), cm().getSSLPrivateKey());
    EXPECT_STREQ(tls.pass.c_str(), cm().getSSLPrivateKeyPassword());
    EXPECT_STREQ(tls.cert.c_str(), cm().getSSLCert());
    // The golden table has no entry for the three factory keys, so they have to leave the copy
    // before the comparison, or the second loop would report them as unexpected. Only the local
    // copy changes, not the store itself.
    for (char const* k : {"279", "280", "281"})
        store.erase(k);

    Store golden = goldenStore();
    // Two passes make the comparison exact. This one finds golden keys that are missing or hold
    // another value; the next one finds stored keys that the table does not know. Reporting key by
    // key shows which setting moved, where comparing the two maps would print both in full.
    for (auto const& kv : golden) {
        auto it = store.find(kv.first);
        if (it == store.end())
            ADD_FAILURE() << "key " << kv.first << " not written";
        else
            EXPECT_EQ(kv.second, it->second) << "key " << kv.first;
    }
    for (auto const& kv : store)
        EXPECT_EQ(1u, golden.count(kv.first)) << "unexpected key " << kv.first << "=" << kv.second;
    // The SIP server and the STUN server have no default. The load must leave them absent and not
    // store an empty text, since absent and empty are told apart elsewhere in these tests.
    EXPECT_EQ(0u, store.count("47"));
    EXPECT_EQ(0u, store.count("76"));

    // The committed file holds the same keys.
    std::string file = readFile(nvram_store_file());
    // The line breaks on both sides pin a whole line of the file, so neither a longer key ending
    // in 4200 nor a longer value would pass. The plan text must appear as it is, with its blanks
    // and bars unescaped.
    EXPECT_NE(std::string::npos, file.find("\n4200={ x+ | *x+ | *xx*x+ }\n"));
}

TEST_F(LoadTest, LaterStartsCommitOnlyForTheValidatedTextKeys) {
    reload();
    Store first = dumpStore();

    // Absent keys 4503-4505, 4511 and 4512 count as applied defaults.
    EXPECT_EQ(1u, reload());
    // A commit was counted, but the contents did not change: the five absent keys ask for a commit
    // without ever being written. The same therefore happens again on each later start until the
    // keys exist.
    EXPECT_EQ(first, dumpStore()) << "the second start writes nothing";

    // An empty text is enough to make a key present. With the five stored this way nothing counts
    // as a default any more, and the next load ends without a commit.
    for (char const* k : {"4503", "4504", "4505", "4511", "4512"})
        put(k, "");
    // Done by the test itself, ahead of the reload, so that the load starts from a committed store
    // and its own count must be 0.
    ASSERT_EQ(0, nvram_commit());
    Store provisioned = dumpStore();
    EXPECT_EQ(0u, reload());
    EXPECT_EQ(provisioned, dumpStore());

    // Each of the five alone still leads to a commit.
    for (char const* k : {"4503", "4504", "4505", "4511", "4512"}) {
        SCOPED_TRACE(k);
        // A null value removes the key. The other four are present at this moment, so the commit
        // can be traced to this one.
        put(k, nullptr);
        EXPECT_EQ(1u, reload());
        // Puts the key back before the next pass; otherwise the following keys would no longer be
        // tested alone.
        put(k, "");
    }
}

// A provisioned store with one key changed: does the load end with a commit,
// and what does the key hold afterwards.
TEST_F(LoadTest, WhichRepairsCommit) {
    // Starting from a provisioned store matters: it needs no commit of its own, so the count after
    // the load depends on the one key that the case changes.
    provision();
    struct Case {
        char const* name;
        char const* key;
        char const* stored;  // null: absent
        bool commits;
        char const* after;  // null: absent
    } cases[] = {
        {"475 below range", "475", "2", true, "5"},
        {"4558 below range", "4558", "0", true, "2"},
        {"4559 0 accepted", "4559", "0", false, "0"},
        {"product model absent", "89", nullptr, false, "KB6XX"},
        {"program version absent", "68", nullptr, false, "unknown"},
        {"231 invalid", "231", "7", false, "0"},
        {"dnd key absent", "dnd_5", nullptr, false, "0"},
        {"prefer-primary invalid", "4567", "5", false, "0"},
        {"dial tone absent", "4000", nullptr, true, "f1=350@-13,f2=440@-13,c=0/0;"},
        {"busy tone empty", "4002", "", false, ""},
        {"paired FXO gateway address present", "4264", "192.0.2.9", true, "192.0.2.9"},
        {"paired FXO gateway address empty", "4270", "", true, ""},
        {"hunting group 17", "4300", "17", true, "0"},
        {"paired FXO SIP port 80", "4858", "80", true, "5060"},
        {"4507 hexadecimal", "4507", "0x20", false, "0x20"},
        {"4380 without digits", "4380", "abc", false, "abc"},
        {"special feature 500", "198", "500", false, "500"},
        {"special feature 1001", "198", "1001", true, "100"},
        {"SIP server host", "47", "sip.example.net", false, "sip.example.net"},
        {"STUN server", "76", "stun.example.net", false, "stun.example.net"},
        {"failover forward server absent", "4206", nullptr, false, nullptr},
        {"log level 9", "208", "9", true, "0"},
        {"profile choice 7", "4150", "7", true, "0"},
        {"user id", "4060", "1001", false, "1001"},
        {"ring cadence text absent", "4055", nullptr, true, "c=2000/4000;"},
        {"TLS key absent", "279", nullptr, true, nullptr /* checked below */},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the change, so it holds the provisioned state for each case and can be
        // replayed at the end of the pass.
        Store before = dumpStore();
        put(c.key, c.stored);
        EXPECT_EQ(c.commits ? 1u : 0u, reload());
        // This test must come first. The TLS key's row also carries a null in the last column, but
        // there it does not mean absent: the expected text comes from the factory file and is not
        // known to the table.
        if (std::string(c.key) == "279") {
            EXPECT_EQ(tlsMaterial().key, value("279"));
        } else if (c.after == nullptr) {
            // Null in the table means that the load must not invent a value, as with 4206, which
            // has no default.
            EXPECT_EQ(nullptr, nvram_get(c.key));
        } else {
            EXPECT_EQ(c.after, value(c.key));
        }
        // Back to the provisioned store for the next case.
        ASSERT_EQ(0, nvram_erase_all());
        // Erasing first is necessary because put() replaces single keys: a key that the load had
        // added, such as 4206 in a failing run, would otherwise survive into the next case. The
        // commit then makes the file agree with the store again.
        for (auto const& kv : before)
            put(kv.first.c_str(), kv.second.c_str());
        ASSERT_EQ(0, nvram_commit());
    }
}

TEST_F(LoadTest, TlsDefaultsComeOnlyFromTheFactoryFile) {
    // An empty factory file takes away the source of the TLS defaults. The load still commits once
    // for the other settings, but the three TLS keys stay absent and the getter returns null, not
    // an empty text.
    writeFactory({});
    EXPECT_EQ(1u, reload());
    EXPECT_EQ(nullptr, cm().getSSLPrivateKey());
    EXPECT_EQ(nullptr, nvram_get("279"));
    EXPECT_EQ(nullptr, nvram_get("280"));
    EXPECT_EQ(nullptr, nvram_get("281"));

    // The earlier load left the TLS keys absent, so they are still open to defaults now. The line
    // break inside the key checks that a text of several lines, as PEM keys are, gets through the
    // factory file and the store unharmed.
    writeFactory({{"279", "factory key\nline 2"}, {"281", "pass"}, {"280", "cert"}});
    reload();
    EXPECT_STREQ("factory key\nline 2", cm().getSSLPrivateKey());
    EXPECT_EQ("factory key\nline 2", value("279"));
    EXPECT_STREQ("pass", cm().getSSLPrivateKeyPassword());
    EXPECT_STREQ("cert", cm().getSSLCert());

    // A stored key wins over the factory one and is not rewritten.
    put("279", "own key");
    // The factory file still offers "factory key" here. Only the presence of 279 in the store
    // decides, so the next two checks would fail if the load preferred the factory value or wrote
    // it over the stored one.
    reload();
    EXPECT_STREQ("own key", cm().getSSLPrivateKey());
    EXPECT_EQ("own key", value("279"));
}

TEST_F(LoadTest, SystemSettings) {
    provision();
    // Host and port share one key. The load splits "stun.example.net:3479" at the colon, which the
    // two STUN getters below show separately.
    put("76", "stun.example.net:3479");
    put("4550", "192.0.2.1");
    put("4553", "secret");
    // The second server's address is present but empty, while its secret has no key at all. The
    // getters keep that difference: "" for the server and null for the secret.
    put("4554", "");
    put("4551", "1645");
    put("88", "1");
    put("342", "3");
    put("474", "1");
    put("475", "9");
    put("4205", "1");
    put("4206", "fwd.example.net");
    reload();
    EXPECT_STREQ("KB6XX", cm().getProductModel());
    EXPECT_STREQ("unknown", cm().getProgVersion());
    EXPECT_STREQ("stun.example.net", cm().getSTUNServer());
    EXPECT_EQ(3479, cm().getSTUNPort());
    EXPECT_STREQ("192.0.2.1", cm().getRadiusServer(0));
    EXPECT_STREQ("secret", cm().getRadiusSecret(0));
    EXPECT_STREQ("", cm().getRadiusServer(1));
    EXPECT_EQ(nullptr, cm().getRadiusSecret(1));
    // The first server's authentication port comes from key 4551. The accounting port next to it
    // was not set, so it shows the default from the provisioned store, as do the timeout and the
    // retry count.
    EXPECT_EQ(1645, cm().getRadiusAuthPort(0));
    EXPECT_EQ(1813, cm().getRadiusAcctPort(0));
    EXPECT_EQ(2, cm().getRadiusTimeout());
    EXPECT_EQ(3, cm().getRadiusRetry());
    EXPECT_TRUE(cm().getLockKeypad());
    EXPECT_FALSE(cm().getDisableVoicePrompt());
    EXPECT_EQ(3, cm().getLanguage());
    EXPECT_TRUE(cm().getUseSTUN2detectNet());
    EXPECT_EQ(9, cm().getMaxSTUNmissCount());
    EXPECT_TRUE(cm().getEnableFailoverForward());
    EXPECT_STREQ("fwd.example.net", cm().getFailoverForwardServer());
    // Enabling the failover forward and naming its server does not switch it on. Enabled and on
    // are separate states, and after a load the second is still off.
    EXPECT_FALSE(cm().getFailoverForwardOn());
}

TEST_F(LoadTest, LockMarkerFromTheFactoryFile) {
    // The device counts as locked only if 9999 is "1" and 9998 is present with some text. Each row
    // after the first breaks one of the two conditions, with empty and absent tried separately.
    struct Case {
        char const* name;
        char const* k9999;  // null: absent
        char const* k9998;
        bool locked;
    } cases[] = {
        {"9999=1, 9998=x", "1", "x", true},
        {"9999=0", "0", "x", false},
        {"9999 empty", "", "x", false},
        {"9999 absent", nullptr, "x", false},
        {"9998 empty", "1", "", false},
        {"9998 absent", "1", nullptr, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Store extra;
        // Null leaves the key out of the factory file altogether; an empty text would be written
        // as a key without a value, which is a case of its own.
        if (c.k9999 != nullptr)
            extra["9999"] = c.k9999;
        if (c.k9998 != nullptr)
            extra["9998"] = c.k9998;
        writeFactory(factoryWithTls(extra));
        reload();
        EXPECT_EQ(c.locked, cm().isLocked());
        // The marker is read from the factory file at each load. If it were copied into the store,
        // a later case would find it there after the factory file had changed.
        EXPECT_EQ(nullptr, nvram_get("9999")) << "second-level keys are never written";
    }
}

// Profile settings: conversions between the stored form and the record, and
// the repairs of inconsistent values.
TEST_F(LoadTest, ProfileConversionsAndRepairs) {
    provision();
    // Kept in memory so that the cases can start from the same store without provisioning again
    // each time.
    Store provisioned = dumpStore();
    // Each case is a set of changed keys and a function that looks at the result. Key 113 has its
    // own flag because it goes into the factory file and not into the store.
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, char const*>> keys;  // value null: absent
        bool factory113;
        std::function<void(ConfigManager&)> check;
    };
    // Profiles are indexed from 0 here, while the case names count from 1. The checks capture this
    // helper by reference, so it has to be declared before the table and live as long as it does.
    auto prof = [](ConfigManager& m, int i) { return m.getProfileAccount(i); };
    Case cases[] = {
        {"TLS transport gives server port 5061",
         {{"130", "2"}, {"47", "sip.example.net"}, {"48", "proxy.example.net"}},
         false,
         [&](ConfigManager& m) {
             // Stored transport 2 means TLS. No host names a port, so each takes the TLS default
             // 5061, even the failover port, whose host is absent. Profile 2 keeps UDP and shows
             // that the default is chosen per profile.
             EXPECT_EQ(TRANSPORT_TLS, prof(m, 0)->getSIPTransport());
             EXPECT_STREQ("sip.example.net", prof(m, 0)->getServerHost());
             EXPECT_EQ(5061, prof(m, 0)->getServerPort());
             EXPECT_EQ(5061, prof(m, 0)->getOutboundProxyPort());
             EXPECT_EQ(5061, prof(m, 0)->getFailoverServerPort());
             EXPECT_EQ(nullptr, prof(m, 0)->getFailoverServerHost());
             EXPECT_EQ(5060, prof(m, 1)->getServerPort());
         }},
        {"TCP transport gives server port 5060",
         {{"130", "1"}, {"47", "sip.example.net"}},
         false,
         [&](ConfigManager& m) { EXPECT_EQ(5060, prof(m, 0)->getServerPort()); }},
        {"server port 0 gives the transport's default",
         {{"747", "sip.example.net:0"}, {"830", "2"}, {"987", "fo.example.net:5090"}},
         false,
         [&](ConfigManager& m) {
             // Port 0 in "sip.example.net:0" counts as no port, so the transport's default
             // applies. That default depends on key 830, which must be known before the port is
             // settled. An explicit port such as 5090 is kept, even under TLS.
             EXPECT_EQ(5061, prof(m, 1)->getServerPort());
             EXPECT_STREQ("fo.example.net", prof(m, 1)->getFailoverServerHost());
             EXPECT_EQ(5090, prof(m, 1)->getFailoverServerPort());
         }},
        {"registration expiry 0 minutes",
         {{"32", "0"}, {"732", "2"}},
         false,
         [&](ConfigManager& m) {
             // The store holds minutes and the record holds seconds. 0 is below the range and is
             // replaced by 60, giving 60 * 60 = 3600; the valid 2 gives 120.
             EXPECT_EQ("60", value("32"));
             EXPECT_EQ(3600, prof(m, 0)->getRegistrationInterval());
             EXPECT_EQ(120, prof(m, 1)->getRegistrationInterval());
         }},
        {"registration expiry in minutes with a fraction, as the management agent writes it",
         {{"32", "1.500000"}, {"732", "60.000000"}, {"532", "0.500000"}, {"612", "x"}},
         false,
         [&](ConfigManager& m) {
             // The fraction counts: 1.5 minutes is 90 seconds. The limit of one minute applies to
             // the fraction too, so 0.5 is repaired to "60" instead of becoming 30 seconds. A text
             // without a number, such as "x", also ends at 3600.
             EXPECT_EQ(90, prof(m, 0)->getRegistrationInterval());
             EXPECT_EQ("1.500000", value("32")) << "a valid value is kept as stored";
             EXPECT_EQ(3600, prof(m, 1)->getRegistrationInterval());
             EXPECT_EQ(3600, prof(m, 2)->getRegistrationInterval()) << "below one minute";
             EXPECT_EQ("60", value("532"));
             EXPECT_EQ(3600, prof(m, 3)->getRegistrationInterval());
         }},
        {"DSCP 46 for every profile",
         {{"38", "46"}},
         false,
         [&](ConfigManager& m) {
             // DSCP is the upper six bits of the TOS byte, so the stored value is shifted left by
             // two: 46 * 4 = 184. Key 38 belongs to profile 1 but serves the four profiles.
             for (int i = 0; i < 4; ++i)
                 EXPECT_EQ(184, prof(m, i)->getIPTOS());
         }},
        {"DSCP 64 out of range",
         {{"38", "64"}},
         false,
         [&](ConfigManager& m) {
             // Six bits end at 63, so 64 is the first value out of range. It is replaced in the
             // store as well as in the records.
             EXPECT_EQ("0", value("38"));
             for (int i = 0; i < 4; ++i)
                 EXPECT_EQ(0, prof(m, i)->getIPTOS());
         }},
        {"keep-alive interval of profile 1 for all",
         {{"84", "45"}},
         false,
         [&](ConfigManager& m) {
             for (int i = 0; i < 4; ++i)
                 EXPECT_EQ(45, prof(m, i)->getKeepAliveInterval());
         }},
        {"hide caller ID and T.38 off are inverted",
         {{"65", nullptr}, {"765", "1"}, {"228", "1"}},
         false,
         [&](ConfigManager& m) {
             // The keys say "hide" and "off" while the record says "send" and "support", so 0
             // loads as true and 1 as false. An absent key first gets its default "0", which makes
             // sending the caller ID the default.
             EXPECT_EQ("0", value("65"));
             EXPECT_TRUE(prof(m, 0)->getSendCallerId());
             EXPECT_FALSE(prof(m, 1)->getSendCallerId());
             EXPECT_FALSE(prof(m, 0)->getSupportT38());
             EXPECT_TRUE(prof(m, 1)->getSupportT38());
         }},
        {"random SIP port with key 113",
         {{"78", "1"}, {"39", "20000"}},
         true,
         [&](ConfigManager& m) {
             // SIP port 0 in the record stands for a random port. With key 113 in the factory file
             // only the SIP port is random, and the RTP port keeps its stored 20000.
             EXPECT_EQ(0, prof(m, 0)->getSipPort());
             EXPECT_EQ(20000, prof(m, 0)->getRtpPort());
             EXPECT_EQ(6060, prof(m, 1)->getSipPort());
             // Port records normally add twice their index to the profile's port, which would give
             // 10 for port 5. A random port must stay 0 in the copies, or they would bind to a
             // fixed low number.
             for (int p : {0, 5})
                 EXPECT_EQ(0, m.getSIPAccountByIndex(p)->getSipPort()) << p;
         }},
        {"random SIP port without key 113",
         {{"78", "1"}},
         false,
         [&](ConfigManager& m) {
             // Same key 78, but without key 113 the RTP port becomes random too. The port record
             // again stays at 0 and gets no offset of 4 * 3 = 12.
             EXPECT_EQ(0, prof(m, 0)->getSipPort());
             EXPECT_EQ(0, prof(m, 0)->getRtpPort());
             EXPECT_EQ(0, m.getSIPAccountByIndex(3)->getRtpPort());
         }},
        {"conflicting dynamic payload numbers",
         {{"96", "101"}, {"79", "101"}, {"124", "97"}, {"125", "120"}},
         false,
         [&](ConfigManager& m) {
             // iLBC (key 96) and telephone events (key 79) both claim 101. The repair resets the
             // whole group, so G726-16 also goes from its harmless 120 back to 100. G729E stays at
             // 97 although iLBC returns to the same number, because it is outside the group.
             SIPAccount const* a = prof(m, 0);
             EXPECT_EQ(97, a->getDynamicPayloadType(SDPPayload::PT_ILBC));
             EXPECT_EQ(100, a->getDynamicPayloadType(SDPPayload::PT_G726_16));
             EXPECT_EQ(99, a->getDynamicPayloadType(SDPPayload::PT_G726_24));
             EXPECT_EQ(104, a->getDynamicPayloadType(SDPPayload::PT_G726_32));
             EXPECT_EQ(103, a->getDynamicPayloadType(SDPPayload::PT_G726_40));
             EXPECT_EQ(101, a->getDynamicPayloadType(SDPPayload::PT_TEL_EVENT));
             EXPECT_EQ(97, a->getDynamicPayloadType(SDPPayload::PT_G729E))
                 << "G729E takes no part in the check";
             // The reset values must reach the store too, or the same conflict would be found
             // again at the next start. Key 124 belongs to G729E and stays as it was.
             EXPECT_EQ("97", value("96"));
             EXPECT_EQ("100", value("125"));
             EXPECT_EQ("101", value("79"));
             EXPECT_EQ("97", value("124"));
             EXPECT_EQ(100, prof(m, 1)->getDynamicPayloadType(SDPPayload::PT_G726_16));
             EXPECT_EQ(97, prof(m, 1)->getDynamicPayloadType(SDPPayload::PT_ILBC))
                 << "profile 2 untouched";
         }},
        {"distinct payload numbers are kept",
         {{"704", "120"}, {"779", "121"}},
         false,
         [&](ConfigManager& m) {
             // 120 and 121 differ from each other and from the defaults of the other types, so the
             // check leaves them alone.
             EXPECT_EQ(120, prof(m, 1)->getDynamicPayloadType(SDPPayload::PT_ILBC));
             EXPECT_EQ(121, prof(m, 1)->getDynamicPayloadType(SDPPayload::PT_TEL_EVENT));
         }},
        {"Min-SE above Session-Expires",
         {{"434", "90"}, {"427", "120"}},
         false,
         [&](ConfigManager& m) {
             // A Min-SE of 120 cannot go with a session expiry of 90. Both return to their
             // defaults, 180 and 90, though each was acceptable by itself; resetting just one
             // could leave the pair inconsistent.
             EXPECT_EQ(180, prof(m, 1)->getSessionExpire());
             EXPECT_EQ(90, prof(m, 1)->getMinSe());
             EXPECT_EQ("180", value("434"));
             EXPECT_EQ("90", value("427"));
         }},
        {"Min-SE equal to Session-Expires",
         {{"260", "120"}, {"261", "120"}},
         false,
         [&](ConfigManager& m) {
             // The limit is "greater than", not "at least": equal values are a valid pair and stay
             // as stored.
             EXPECT_EQ(120, prof(m, 0)->getSessionExpire());
             EXPECT_EQ(120, prof(m, 0)->getMinSe());
         }},
        {"SIP timers in units of 10 ms",
         {{"209", "49"}, {"441", "250"}},
         false,
         [&](ConfigManager& m) {
             // The stored number is multiplied by 10 to give milliseconds: 250 becomes 2500. For
             // T1, 49 is just below the lowest allowed value and is replaced by 50, thus 500 ms.
             EXPECT_EQ("50", value("209"));
             EXPECT_EQ(500, prof(m, 0)->getT1());
             EXPECT_EQ(2500, prof(m, 1)->getT2());
         }},
        {"message-waiting kinds ignored without key 4380",
         {{"4371", "2"}},
         false,
         [&](ConfigManager& m) {
             // Without key 4380 the record keeps its own default 1, yet the stored "2" is left in
             // place. A value that is not read is not repaired either.
             EXPECT_EQ(1, prof(m, 0)->getMWIType());
             EXPECT_EQ("2", value("4371"));
         }},
        {"message-waiting kinds read with key 4380",
         {{"4380", "1"}, {"4371", "2"}, {"4372", "3"}},
         false,
         [&](ConfigManager& m) {
             // With key 4380 set, the kinds are read and checked: 2 is taken over, while 3 is out
             // of range and becomes "1" in both the store and the record.
             EXPECT_EQ(2, prof(m, 0)->getMWIType());
             EXPECT_EQ(1, prof(m, 1)->getMWIType());
             EXPECT_EQ("1", value("4372"));
         }},
        {"codec slot 0 not a stored number",
         {{"57", "5"}, {"758", "104"}},
         false,
         [&](ConfigManager& m) {
             // Value 5 is not accepted for a codec slot, so slot 0 returns to "0", which is PCMU.
             // The stored codes need not equal the payload number sent on the line; 104 in slot 1
             // selects G726-32.
             EXPECT_EQ("0", value("57"));
             EXPECT_EQ(SDPPayload::PT_PCMU, prof(m, 0)->getVocoder(0));
             EXPECT_EQ(SDPPayload::PT_G726_32, prof(m, 1)->getVocoder(1));
             EXPECT_EQ(SDPPayload::PT_G726_16, prof(m, 0)->getVocoder(8));
             EXPECT_EQ(SDPPayload::PT_G726_24, prof(m, 0)->getVocoder(9));
         }},
        {"special feature and tel URI",
         {{"198", "500"}, {"767", "108"}, {"63", "1"}, {"763", "2"}},
         false,
         [&](ConfigManager& m) {
             // 500 is accepted and kept in the store although the record treats it as the standard
             // feature. 108 has a value of its own. The tel URI setting has three states, so it
             // must not be read as a flag.
             EXPECT_EQ(SIPAccount::SF_STANDARD, prof(m, 0)->getSpecialFeature());
             EXPECT_EQ("500", value("198"));
             EXPECT_EQ(SIPAccount::SF_108, prof(m, 1)->getSpecialFeature());
             EXPECT_EQ(SIPAccount::URI_SIP_USER_PHONE, prof(m, 0)->getUseTelUri());
             EXPECT_EQ(SIPAccount::URI_TEL, prof(m, 1)->getUseTelUri());
         }},
        {"DTMF choices",
         {{"850", "103"}, {"851", "102"}},
         false,
         [&](ConfigManager& m) {
             // 103 is outside the DTMF choices and falls back to "100", audio. 102 selects SIP
             // INFO as second choice. The order of the slots is the order of preference.
             EXPECT_EQ("100", value("850"));
             EXPECT_EQ(SIPAccount::IN_AUDIO, prof(m, 0)->getDTMFPriority(0));
             EXPECT_EQ(SIPAccount::SIP_INFO, prof(m, 0)->getDTMFPriority(1));
             EXPECT_STREQ("SIP_INFO", prof(m, 0)->getDTMFPriorityString(1));
         }},
        {"gains in dB",
         {{"247", "1"}, {"283", "5"}},
         false,
         [&](ConfigManager& m) {
             // The stored number is a code and not the gain itself: 1 stands for +6 dB and 5 for
             // -4 dB. Printing or editing the key as decibels would be wrong.
             EXPECT_EQ(6, prof(m, 0)->getTxGain());
             EXPECT_EQ(-4, prof(m, 1)->getRxGain());
         }},
        {"record defaults differ from key defaults",
         {},
         false,
         [&](ConfigManager& m) {
             // This case changes no key, so it shows what a plainly provisioned store gives. It
             // guards the defaults that the record sets in itself, which a change to the key
             // tables would not touch.
             SIPAccount const* a = prof(m, 0);
             EXPECT_FALSE(a->getEnableVAD());
             EXPECT_FALSE(a->getDisableCWCID());
             EXPECT_FALSE(a->getG723LoRate());
             EXPECT_FALSE(a->getILBCLoRate());
             EXPECT_FALSE(a->getReferUseContact());
             EXPECT_EQ(20, a->getRegistrationRetryWaitTime());
             EXPECT_EQ(100, a->getDynamicPayloadType(SDPPayload::PT_G726_16));
             EXPECT_EQ(2, a->getDynamicPayloadType(SDPPayload::PT_G726_32_IETF));
             EXPECT_FALSE(a->getCompactHeader());
             EXPECT_EQ(1, m.getSIPAccountByIndex(0)->getMap2FxoVlqPort());
         }},
        {"texts: empty prefix in the profile, none in its ports",
         {{"66", ""}, {"766", "00"}, {"871", "^100"}, {"4012", ""}},
         false,
         [&](ConfigManager& m) {
             // An empty prefix remains an empty text in the profile but becomes null in the port
             // copied from it. The ASSERT leaves just this function, so the loop below still
             // restores the store.
             ASSERT_NE(nullptr, prof(m, 0)->getDialPlanPrefix());
             EXPECT_STREQ("", prof(m, 0)->getDialPlanPrefix());
             EXPECT_EQ(nullptr, m.getSIPAccountByIndex(0)->getDialPlanPrefix());
             // Pattern 0 comes from key 871; the next one has no key and is null. Ring texts
             // behave differently: an empty 4012 is kept as empty, while the untouched text after
             // it holds the default cadence.
             EXPECT_STREQ("^100", prof(m, 0)->getRingId(0));
             EXPECT_EQ(nullptr, prof(m, 0)->getRingId(1));
             EXPECT_STREQ("", prof(m, 0)->getRingTone(2));
             EXPECT_STREQ("c=2000/4000;", prof(m, 0)->getRingTone(3));
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, also when key 113 is not wanted. Otherwise the marker from
        // the previous case would still be in the file and turn the case without it into the same
        // test again.
        writeFactory(factoryWithTls(c.factory113 ? Store{{"113", "1"}} : Store{}));
        for (auto const& kv : c.keys)
            put(kv.first, kv.second);
        reload();
        c.check(cm());
        // The same full reset as in the commit test: keys that a case or its load added have to
        // disappear, not just return to an old value.
        ASSERT_EQ(0, nvram_erase_all());
        for (auto const& kv : provisioned)
            put(kv.first.c_str(), kv.second.c_str());
        ASSERT_EQ(0, nvram_commit());
    }
}

TEST_F(LoadTest, RepairsAreLogged) {
    provision();
    put("96", "101");
    put("79", "101");
    put("434", "90");
    put("427", "120");
    // Port 0 names port 2 as its leader, but port 2 has no group of its own, so the choice is
    // reset and logged.
    put("4300", "3");
    // Marks the end of the log before the load, so that messages from provisioning cannot satisfy
    // the checks.
    size_t offset = qvtest::logSize();
    reload();
    std::vector<std::string> messages;
    for (auto const& line : qvtest::logLinesSince(offset))
        messages.push_back(qvtest::logMessage(line));
    // Looks for the text anywhere in a message, so a prefix that the logger puts in front does not
    // matter.
    auto logged = [&](std::string const& text) {
        for (auto const& m : messages)
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(logged("Config::load, Invalid configuration on Profile 1 - conflicting dynamic "
                       "payload type. Revert types back to default."));
    // Mind the numbering when matching these texts: this one counts profiles from 0, as keys 434
    // and 427 belong to the record with index 1. The payload message above counts from 1, and so
    // does the port message below, which is about port 0.
    EXPECT_TRUE(logged("Config::load, Invalid configuration on Profile 1  - Min-SE greater than "
                       "Session Expiration. Revert back to default."));
    EXPECT_TRUE(logged("Config: load, Port 1 Hunt Group Configuration Invalid. Set to None!!"));
    EXPECT_TRUE(logged("load dial plan 0: { x+ | *x+ | *xx*x+ } spFeature:100 eDTMF:0 eRXFR:0"));
}

TEST_F(LoadTest, PortRecords) {
    provision();
    // The stored choice counts profiles from 0, so "2" selects profile 3. Ports without a change
    // here keep choice 0 and use profile 1.
    put("4153", "2");        // port 3 uses profile 3
    put("640", "7000");      // profile 3 SIP port
    put("539", "12000");     // profile 3 RTP base port
    put("4151", "1");        // port 1 uses profile 2
    put("740", "65534");     // profile 2 SIP port
    put("4152", "1");        // port 2 uses profile 2 as well
    put("739", "65535");     // profile 2 RTP base port
    put("4063", "1004");     // user id of port 3
    put("4093", "");         // empty authentication id of port 3
    put("71", "911");        // auto-dial of profile 1
    put("4210", "");         // port 0: present and empty
    put("4214", "1234");     // port 4: its own number
    put("4521", "3");        // paired FXO port of port 0
    put("4595", "0");        // port 0 not in use
    put("4264", "192.0.2.5");
    put("4150", "7");        // invalid profile choice of port 0
    put("547", "sip3.example.net:5070");
    put("forward_3", "2000");
    put("dnd_3", "1");
    reload();

    SIPAccount* p3 = cm().getSIPAccountByIndex(3);
    EXPECT_EQ(3, p3->getId());
    EXPECT_EQ(2, p3->getProfileId());
    // Each port adds twice its index to the profile's SIP port and four times its index to the RTP
    // base port: 7000 + 2 * 3 = 7006 and 12000 + 4 * 3 = 12012.
    EXPECT_EQ(7006, p3->getSipPort());
    EXPECT_EQ(12012, p3->getRtpPort());
    EXPECT_STREQ("sip3.example.net", p3->getServerHost());
    EXPECT_EQ(5070, p3->getServerPort());
    EXPECT_STREQ("1004", p3->getUserId());
    // Empty and absent credentials stay distinct: the empty authentication ID loads as "", while
    // the password without a key is null.
    ASSERT_NE(nullptr, p3->getAuthId());
    EXPECT_STREQ("", p3->getAuthId());
    EXPECT_EQ(nullptr, p3->getPassword());
    EXPECT_EQ(nullptr, p3->getOffhookAutoDial()) << "profile 3 has no auto-dial key";
    EXPECT_STREQ("2000", p3->getForward());
    EXPECT_TRUE(p3->getDND());
    // A profile record belongs to no port and shows this with ID -1, which keeps it apart from
    // port 0.
    EXPECT_EQ(-1, cm().getProfileAccount(2)->getId());

    // Sums modulo 65536.
    EXPECT_EQ(1, cm().getSIPAccountByIndex(1)->getProfileId());
    // 65534 + 2 * 1 = 65536 wraps to 0, and 65535 + 4 * 1 = 65539 wraps to 3. For port 2 the sums
    // are 65538 and 65543, giving 2 and 7. Note that a wrapped 0 looks the same as the random-port
    // value.
    EXPECT_EQ(0, cm().getSIPAccountByIndex(1)->getSipPort());
    EXPECT_EQ(3, cm().getSIPAccountByIndex(1)->getRtpPort());
    EXPECT_EQ(2, cm().getSIPAccountByIndex(2)->getSipPort());
    EXPECT_EQ(7, cm().getSIPAccountByIndex(2)->getRtpPort());

    SIPAccount* p0 = cm().getSIPAccountByIndex(0);
    // Choice 7 names no profile, so it is replaced by 0 in the store and the port is built from
    // profile 1. The remaining checks on port 0 rely on that.
    EXPECT_EQ("0", value("4150"));
    EXPECT_EQ(0, p0->getProfileId());
    EXPECT_EQ(5060, p0->getSipPort());
    // Three cases of the auto-dial number of profile 1 ("911"): port 0 has an empty key and gets
    // none, port 4 has its own number, and port 5 has no key and inherits.
    EXPECT_EQ(nullptr, p0->getOffhookAutoDial()) << "an empty per-port key clears the number";
    EXPECT_EQ(3, p0->getMap2FxoVlqPort());
    EXPECT_FALSE(p0->getEnableFxsPort());
    EXPECT_STREQ("192.0.2.5", p0->getMap2FxoVlqIP());
    EXPECT_EQ(5060, p0->getMap2FxoVlqIpPort());
    EXPECT_STREQ("911", cm().getSIPAccountByIndex(5)->getOffhookAutoDial());
    EXPECT_STREQ("1234", cm().getSIPAccountByIndex(4)->getOffhookAutoDial());
    // The last port shows the offsets at their largest: 5060 + 30 = 5090 and 8004 + 60 = 8064.
    EXPECT_EQ(5060 + 2 * 15, cm().getSIPAccountByIndex(15)->getSipPort());
    EXPECT_EQ(8004 + 4 * 15, cm().getSIPAccountByIndex(15)->getRtpPort());
}

// A port record is a copy of its profile, compared as a whole: only the
// port's identity, ports and credentials differ, an empty text of the
// profile is none in the port, and copying a profile onto a port record
// again keeps the port's own paired-FXO and port-enable settings.
TEST_F(LoadTest, PortRecordIsItsProfileFieldByField) {
    provision();
    // The values are chosen to differ from the record's defaults. A field that the copy forgot
    // would keep its default and show up as an extra name in the list below; with default values
    // in the profile it would go unnoticed.
    std::vector<std::pair<char const*, char const*>> keys = {
        {"4153", "1"},                 // port 3 uses profile 2
        {"747", "sip2.example.net"},   // profile 2, unlike the record defaults
        {"748", "proxy2.example.net:5080"},
        {"766", ""},                   // empty dial-plan prefix
        {"792", "100rel"},             // Proxy-Require
        {"881", "^555"},               // distinctive ring 1: pattern
        {"880", "4"},
        {"4031", "c=1000/2000;"},      // ring cadence text 1
        {"866", "198.51.100.7"},       // public address
        {"758", "18"},                 // codec slot 1: G729
        {"861", "101"},                // DTMF second choice
        {"830", "1"},                  // TCP
        {"730", "2"},                  // NAT traversal
        {"440", "100"},                // T1
        {"4063", "1004"},              // port 3: user id
        {"4524", "5"},                 // port 3: paired FXO port
        {"4861", "6000"},              // port 3: paired FXO SIP port
        {"4598", "0"},                 // port 3 not in use
    };
    for (auto const& kv : keys)
        put(kv.first, kv.second);
    reload();
    SIPAccount const& profile = *cm().getProfileAccount(1);
    SIPAccount const& port = *cm().getSIPAccountByIndex(3);
    // Without an empty prefix in the profile, the difference expected in "dialPlanPrefix" would
    // not arise, so the test stops here if that condition fails.
    ASSERT_STREQ("", profile.getDialPlanPrefix());
    // Turns the C strings into std::string so that the lists are compared by text; comparing the
    // pointers would test addresses.
    auto names = [](std::vector<char const*> const& fields) {
        std::vector<std::string> out;
        for (char const* f : fields)
            out.push_back(f);
        return out;
    };
    // The order of the names counts as well as their presence. The prefix is listed because it is
    // "" in the profile and null in the port. The extra parentheses keep the macro from splitting
    // the braced list at its commas.
    EXPECT_EQ((std::vector<std::string>{"id", "profileId", "sipPort", "rtpPort", "userId", "dialPlanPrefix",
                                        "map2FxoVlqPort", "map2FxoVlqIpPort", "enableFxsPort"}),
              names(port.differingFields(profile)));

    // The copy constructor and the assignment differ on purpose, and this pair of lines shows it:
    // the first takes over the port's own fields, the second then overwrites identity, ports and
    // credentials but leaves the paired-FXO and port-enable fields.
    SIPAccount again(port);  // every field, the port's own ones too
    again = profile;
    EXPECT_EQ((std::vector<std::string>{"dialPlanPrefix", "map2FxoVlqPort", "map2FxoVlqIpPort", "enableFxsPort"}),
              names(again.differingFields(profile)));
    EXPECT_EQ(5, again.getMap2FxoVlqPort());
    EXPECT_EQ(6000, again.getMap2FxoVlqIpPort());
    EXPECT_FALSE(again.getEnableFxsPort());
    EXPECT_EQ(nullptr, again.getDialPlanPrefix());
}

TEST_F(LoadTest, HuntingGroups) {
    provision();
    Store provisioned = dumpStore();
    // A value n names port n - 1 as leader, and 0 means no group. A leader must name itself: with
    // {2, 2}, port 1 leads and also serves port 0. With {2, 3, 3}, port 0 points at port 1, which
    // follows port 2, so port 0 is reset while the other two remain a group.
    struct Case {
        char const* name;
        std::vector<int> values;  // ports 0.. (the rest 0)
        std::vector<int> loaded;  // hunting-group values after the load
        std::vector<int> serving; // getAccountFromPort of ports 0..
    } cases[] = {
        {"group led by port 0", {1, 1, 1, 0}, {1, 1, 1, 0}, {0, 0, 0, 3}},
        {"port 1 leads, port 0 member", {2, 2}, {2, 2}, {1, 1}},
        {"leader not leading: reset", {3, 0, 0}, {0, 0, 0}, {0, 1, 2}},
        {"member of a member: reset", {2, 3, 3}, {0, 3, 3}, {0, 2, 2}},
        {"leader 16", {0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16},
         {0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16},
         {0, 15, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"out of range", {17}, {0}, {0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Ports beyond the end of the list keep the "0" from the provisioned store.
        for (size_t p = 0; p < c.values.size(); ++p)
            put(std::to_string(4300 + p).c_str(), std::to_string(c.values[p]).c_str());
        reload();
        for (size_t p = 0; p < c.loaded.size(); ++p) {
            EXPECT_EQ(c.loaded[p], cm().getHuntingGroup(static_cast<int>(p))) << "port " << p;
            // The reset has to show in the store too, not just in the value the manager returns.
            EXPECT_EQ(std::to_string(c.loaded[p]), value(std::to_string(4300 + p).c_str()));
        }
        for (size_t p = 0; p < c.serving.size(); ++p) {
            int port = static_cast<int>(p);
            EXPECT_EQ(c.serving[p], cm().getAccountFromPort(port)) << "port " << p;
            // The two lookups answer different questions: by port gives the account that serves
            // the port, which may be the leader's, while by index gives the port's own record. The
            // ID check after it fails if the two are mixed up.
            EXPECT_EQ(cm().getSIPAccountByIndex(c.serving[p]), cm().getSIPAccountByPort(port));
            EXPECT_EQ(port, cm().getSIPAccountByIndex(port)->getId());
        }
        ASSERT_EQ(0, nvram_erase_all());
        for (auto const& kv : provisioned)
            put(kv.first.c_str(), kv.second.c_str());
        ASSERT_EQ(0, nvram_commit());
    }
}

TEST_F(LoadTest, RegionalTexts) {
    provision();
    // Three states of a text are tried: absent takes the default and writes it back, empty stays
    // empty, and an own text is kept. The single commit comes from the absent one.
    put("4000", nullptr);
    put("4002", "");
    put("4005", "f1=440@-10,c=300/0;");
    EXPECT_EQ(1u, reload());
    RegionalSetting* r = cm().getRegionalSetting();
    EXPECT_STREQ("f1=350@-13,f2=440@-13,c=0/0;", r->getDialTone());
    EXPECT_EQ("f1=350@-13,f2=440@-13,c=0/0;", value("4000"));
    EXPECT_STREQ("", r->getBusyTone());
    EXPECT_STREQ("f1=440@-10,c=300/0;", r->getCallWaitingTone());
    EXPECT_STREQ("c=2000/4000;", r->getDefaultRing());
    EXPECT_STREQ("f1=440@-19,f2=480@-19,c=2000/4000;", r->getRingbackTone());
    EXPECT_STREQ("f1=480@-24,f2=620@-24,c=250/250;", r->getReorderTone());
    EXPECT_STREQ("f1=350@-11,f2=440@-11,c=100/100-100/100-100/100;", r->getConfirmationTone());
}

// A plan that does not load is replaced by the default plan, written back
// and committed at once; the other profiles keep their own plans.
TEST_F(LoadTest, BadDialPlanFallsBackToTheDefault) {
    provision();
    // This plan is valid and has two rules, so it can be told from the default with three. It
    // proves that the repair of its neighbour does not reach it.
    put("4201", "{ 1xx | 2xx }");
    put("4202", "{x||1}");
    put("772", "0");
    // Makes the bad plan part of the committed file, so that finding the default there later
    // proves a commit by the load.
    ASSERT_EQ(0, nvram_commit());
    size_t offset = qvtest::logSize();
    unsigned long before = nvram_commit_count();
    // Called directly with the counter read just before, so that the difference covers this one
    // load.
    cm().load();
    EXPECT_EQ(before + 1, nvram_commit_count()) << "one immediate commit, no final one";

    EXPECT_EQ("{ x+ | *x+ | *xx*x+ }", value("4202"));
    std::string file = readFile(nvram_store_file());
    // The store in memory would show the new plan even without a commit; the file shows that it
    // was made permanent.
    EXPECT_NE(std::string::npos, file.find("\n4202={ x+ | *x+ | *xx*x+ }\n"));
    EXPECT_EQ("{ 1xx | 2xx }", value("4201"));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        DialPlan* plan = cm().getDialplanByProfile(i);
        ASSERT_NE(nullptr, plan);
        ASSERT_NE(nullptr, plan->planText);
        EXPECT_STREQ(i == 1 ? "{ 1xx | 2xx }" : "{ x+ | *x+ | *xx*x+ }", plan->planText);
        // The rule count shows that the plan was parsed and not just stored as text: "{ x+ | *x+ |
        // *xx*x+ }" has three alternatives and the own plan two.
        EXPECT_EQ(i == 1 ? 2 : 3, plan->getRuleCount());
    }
    bool logged = false;
    // Compared as a whole message, unlike the search in the log test above. The plan number counts
    // from 0, so 2 is the plan of key 4202.
    for (auto const& line : qvtest::logLinesSince(offset))
        logged = logged || qvtest::logMessage(line) ==
                               "[0.0.0.0] load dial plan 2 error, set to default: { x+ | *x+ | *xx*x+ }";
    EXPECT_TRUE(logged);

    // The plan matches with the profile's '#' setting: profile 2 has it off.
    char out[128] = {0};
    int line = -1;
    // "123" alone would fit the rule 1xx. With the '#' setting off, the '#' is one more character
    // that no rule accepts, so the four characters match nothing.
    EXPECT_EQ(DialPlan::RESULT_NONE,
              cm().getDialplanByProfile(1)->dialPlanEngine("123#", 4, false, out, 0, &line));
}

TEST_F(LoadTest, PairedFxoPortForTheDialPlan) {
    provision();
    // The rule replaces a dialled "*8" with the value of $P and then takes two more digits.
    put("4200", "{ <*8=$P>xx }");
    put("72", "0");
    put("4523", "4");         // port 2: paired FXO port 4 ...
    put("4266", "192.0.2.8"); // ... on this gateway
    reload();
    DialPlan* plan = cm().getDialplanByProfile(0);
    char out[128] = {0};
    int line = -1;
    EXPECT_EQ(DialPlan::RESULT_COMPLETE, plan->dialPlanEngine("*812", 4, false, out, 2, &line));
    // Port 2 has a gateway address and paired port 4, so "*812" becomes "4" followed by "12".
    EXPECT_STREQ("412", out);
    EXPECT_EQ(DialPlan::RESULT_COMPLETE, plan->dialPlanEngine("*812", 4, false, out, 1, &line));
    // Port 1 has no gateway address. $P then gives the port's own number counted from 1, thus
    // "212", and not its stored paired port, which is still the default 1.
    EXPECT_STREQ("212", out);
}

TEST_F(LoadTest, StunUse) {
    provision();
    Store provisioned = dumpStore();
    // STUN counts as used when a server is named and at least one enabled profile has NAT mode 1.
    // The rows break one condition at a time: no server, an empty server, other NAT modes, and the
    // right mode in a disabled profile.
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, char const*>> keys;
        bool used;
    } cases[] = {
        {"no server", {{"52", "1"}}, false},
        {"server, profile 1 on STUN", {{"76", "stun.example.net"}, {"52", "1"}}, true},
        {"server, NAT modes 0 and 2", {{"76", "stun.example.net"}, {"52", "2"}}, false},
        {"server, STUN profile disabled",
         {{"76", "stun.example.net"}, {"52", "1"}, {"271", "0"}},
         false},
        {"server, profile 4 on STUN", {{"76", "stun.example.net"}, {"614", "1"}}, true},
        {"empty server", {{"76", ""}, {"52", "1"}}, false},
        {"server with port 0 gives 3478", {{"76", "s:0"}, {"730", "1"}}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& kv : c.keys)
            put(kv.first, kv.second);
        reload();
        EXPECT_EQ(c.used, cm().isSTUNUsed());
        // Removes the STUN server that a case added; otherwise the later case without a usable
        // server would not start clean.
        ASSERT_EQ(0, nvram_erase_all());
        for (auto const& kv : provisioned)
            put(kv.first.c_str(), kv.second.c_str());
    }
}

// Profiles on SRV or NAPTR are pre-resolved during the load; the resolver
// stand-in resolves nothing, so every text stays as configured.
TEST_F(LoadTest, InitialDnsQueryKeepsTextsWhenNothingResolves) {
    provision();
    // Profile 1 has a host name as its proxy and profile 2 a numeric address as its server, so the
    // pre-resolving meets both kinds of text.
    put("103", "2");
    put("48", "proxy.example.net");
    put("702", "1");
    put("747", "192.0.2.1");
    reload();
    EXPECT_STREQ("proxy.example.net", cm().getProfileAccount(0)->getOutboundProxyHost());
    // A NAPTR answer could choose the transport. Without an answer it must stay at the configured
    // UDP, and the profile must still be marked for SRV.
    EXPECT_EQ(TRANSPORT_UDP, cm().getProfileAccount(0)->getSIPTransport());
    EXPECT_TRUE(cm().getProfileAccount(0)->getUseDNSSRV());
    EXPECT_STREQ("192.0.2.1", cm().getProfileAccount(1)->getServerHost());
}

TEST_F(LoadTest, BandwidthControl) {
    char const* file = "/proc/driver/switch/BW_cntl/0";
    // The written texts fit a hexadecimal number in which 867 less one is the seventh digit from
    // the right and 868 less one the eighth: 867=3 gives 2000000, 868=2 gives 10000000, and 7 in
    // both gives 66000000. The value 8 adds nothing but still causes a write.
    struct Case {
        char const* name;
        char const* k867;
        char const* k868;
        char const* written;  // null: nothing opened
    } cases[] = {
        {"867=3", "3", nullptr, "2000000"},
        {"868=2", nullptr, "2", "10000000"},
        {"867=1", "1", nullptr, "0"},
        {"both 7", "7", "7", "66000000"},
        {"867=8", "8", "0", "0"},
        {"256 is 0 in 8 bits", "256", nullptr, nullptr},
        {"both missing", nullptr, nullptr, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Creating the file and deleting it leaves its folder behind. If the file exists
        // afterwards, the call under test must have created it.
        qvtest::writeRootFile(file, "");
        std::remove(qv_path(file).c_str());
        // A null in the table removes the key, so nothing is left from the previous case.
        put("867", c.k867);
        put("868", c.k868);
        cm().setBandwidthControl();
        // The case of 256 ends here: cut to 8 bits it is 0, the same as a missing key, and with
        // both at 0 the file is not even opened.
        if (c.written == nullptr)
            EXPECT_FALSE(qvtest::rootFileExists(file));
        else
            EXPECT_EQ(c.written, qvtest::readRootFile(file));
    }
    // Without the driver's folder nothing happens.
    std::remove(qv_path(file).c_str());
    // The file had to go first, since a folder can be removed only when it is empty.
    std::remove(qv_path("/proc/driver/switch/BW_cntl").c_str());
    put("867", "3");
    cm().setBandwidthControl();
    EXPECT_FALSE(qvtest::rootFileExists(file));
}

// The load waits while provisioning runs, looking again every second, and
// goes on once it ends (the daemon as a whole: tests/e2e/config_prov). The
// test lets the seconds pass instead of waiting for them.
TEST_F(LoadTest, WaitsForProvisioning)
{
    provision();
    // Either condition alone holds the load back: ini_prov at "0", or config_changed at "1" while
    // ini_prov is "1". Each row ends its wait by changing the key that caused it.
    struct Case {
        char const* name;
        char const* iniProv;
        char const* configChanged;  // null: absent
        char const* endKey;         // what ends the wait
        char const* endValue;       // null: removed
    } cases[] = {
        {"ini_prov 0", "0", nullptr, "ini_prov", nullptr},
        {"config_changed 1", "1", "1", "config_changed", "0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put("ini_prov", c.iniProv);
        put("config_changed", c.configChanged);
        // Deleted before the thread starts, so that the loader creates its own manager and the two
        // threads do not share an old one.
        ConfigManager::deleteInstance();
        // The counter runs on over the whole process, so the waits of this case are counted from
        // here.
        unsigned long begun = ClockWait::waitsBegun();
        // Written by the loader and read by the test while both run, so it must be atomic. It
        // lives until after the join, which makes the capture by reference valid.
        std::atomic<bool> done{false};
        std::thread loader([&] {
            ConfigManager::getInstance()->load();
            done = true;
        });
        // Three waits; provisioning ends during the third.
        for (unsigned long wait = 1; wait <= 3; ++wait) {
            bool waiting = ClockWait::awaitWaitsBegun(begun + wait, 10000);
            // EXPECT and not ASSERT: leaving the function while the thread is still joinable would
            // end the whole program through std::terminate.
            EXPECT_TRUE(waiting) << "the load waits again after " << wait - 1 << " s";
            EXPECT_FALSE(done.load());
            // The third wait is left standing on purpose. If the load did not wait at all, going
            // on would only repeat the time limit.
            if (!waiting || wait == 3)
                break;
            ClockWait::advance(1);
        }
        // The key must change before the clock moves. In the other order the loader could wake,
        // still see provisioning running and begin a fourth wait, which nobody would end.
        put(c.endKey, c.endValue);
        ClockWait::advance(1);
        loader.join();
        EXPECT_TRUE(done.load()) << "the load goes on once provisioning ends";
        // Exactly three waits: the load looked again after the third second and went straight on.
        EXPECT_EQ(begun + 3, ClockWait::waitsBegun());
        put("ini_prov", nullptr);
        put("config_changed", nullptr);
    }
    // No wait when provisioning has ended.
    unsigned long begun = ClockWait::waitsBegun();
    // Both keys are present with their finished values, which is not the same as absent. The load
    // must not wait in this state, or reload() would hang here, as no other thread moves the
    // clock.
    put("ini_prov", "1");
    put("config_changed", "0");
    reload();
    EXPECT_EQ(begun, ClockWait::waitsBegun());
    put("ini_prov", nullptr);
    put("config_changed", nullptr);
    // The two cases moved the clock on by three seconds each; the reset keeps that from later
    // tests.
    qv_clock_reset();
}

// load() may run again on the same manager without leaking or keeping
// stale values.
TEST_F(LoadTest, LoadAgainReplacesEverything) {
    provision();
    put("4060", "1001");
    put("47", "a.example.net");
    // Uses load() twice on one manager, so that the second run meets records already filled by the
    // first.
    cm().load();
    put("4060", nullptr);
    put("47", "b.example.net");
    cm().load();
    // The key is gone, so the old "1001" must go too. A load that only wrote the keys it finds
    // would keep it.
    EXPECT_EQ(nullptr, cm().getSIPAccountByIndex(0)->getUserId());
    EXPECT_STREQ("b.example.net", cm().getSIPAccountByIndex(0)->getServerHost());
}

}  // namespace
