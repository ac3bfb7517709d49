// The store's C API in one and in several processes:
//  - reads, writes, clears and erase of persistent and run-time keys, the
//    run-time value winning over the persistent one; refused input;
//  - texts handed out stay valid and unchanged (also read on many threads
//    while another thread writes);
//  - writes seen by other processes; two processes writing at once lose
//    nothing;
//  - commit: only persistent keys, survives a restart, counted once per
//    commit, never torn when the committer is killed; a damaged file is
//    set aside;
//  - a process killed while holding the store's lock;
//  - capacity: full stores refuse writes and keep their content;
//  - nvram_getall and the factory defaults level.
// Change reports and queues are in NvramQueueTest, the tool in NvramToolTest.
#include "NvramFormat.h"
#include "NvramLayout.h"
#include "NvramShared.h"
#include "NvramTestSupport.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace qvtest;

namespace {

// What a restart of the simulation does to the store: the run-time state
// goes, the committed file stays.
void restart(const std::string& root)
{
    unlink((root + "/tmp/nvram.shm").c_str());
}

std::string valueOf(const char* key)
{
    const char* v = nvram_get(key);
    return v ? std::string(v) : std::string("<null>");
}

TEST(NvramStore, ReadsAndWrites)
{
    enum Op { Set, SetNull, Unset, Erase };
    struct Step {
        Op op;
        const char* key;
        const char* value;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::pair<const char*, const char*>> reads; // nullptr: absent
    };
    const Case cases[] = {
        {"set then read", {{Set, "100", "a"}}, {{"100", "a"}, {"101", nullptr}}},
        {"overwrite", {{Set, "100", "a"}, {Set, "100", "b"}}, {{"100", "b"}}},
        {"empty value is a value", {{Set, "100", ""}}, {{"100", ""}}},
        {"value with newlines and =", {{Set, "k", "a=b\nc\r\n"}}, {{"k", "a=b\nc\r\n"}}},
        {"null value clears", {{Set, "100", "a"}, {SetNull, "100", nullptr}}, {{"100", nullptr}}},
        {"unset", {{Set, "100", "a"}, {Unset, "100", nullptr}}, {{"100", nullptr}}},
        {"unset of an absent key", {{Unset, "999", nullptr}}, {{"999", nullptr}}},
        {"run-time key with and without ':'", {{Set, ":4901", "On Hook"}},
         {{"4901", "On Hook"}, {":4901", "On Hook"}}},
        {"run-time wins over persistent", {{Set, "300", "p"}, {Set, ":300", "r"}}, {{"300", "r"}, {":300", "r"}}},
        {"run-time wins whatever the order", {{Set, ":300", "r"}, {Set, "300", "p"}}, {{"300", "r"}}},
        {"unset of the run-time value shows the persistent one",
         {{Set, "300", "p"}, {Set, ":300", "r"}, {Unset, ":300", nullptr}}, {{"300", "p"}, {":300", "p"}}},
        {"unset of the persistent key keeps the run-time value",
         {{Set, "300", "p"}, {Set, ":300", "r"}, {Unset, "300", nullptr}}, {{"300", "r"}}},
        {"null run-time value clears only it",
         {{Set, "300", "p"}, {Set, ":300", "r"}, {SetNull, ":300", nullptr}}, {{"300", "p"}}},
        {"erase all removes both kinds",
         {{Set, "300", "p"}, {Set, ":301", "r"}, {Erase, nullptr, nullptr}}, {{"300", nullptr}, {"301", nullptr}}},
        {"write after erase all", {{Set, "300", "p"}, {Erase, nullptr, nullptr}, {Set, "300", "q"}}, {{"300", "q"}}},
    };
    inFreshRoot([&](const std::string&) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(nvram_erase_all(), 0);
            for (const Step& s : c.steps) {
                switch (s.op) {
                case Set: EXPECT_EQ(nvram_set(s.key, s.value), 0); break;
                case SetNull: EXPECT_EQ(nvram_set(s.key, nullptr), 0); break;
                case Unset: EXPECT_EQ(nvram_unset(s.key), 0); break;
                case Erase: EXPECT_EQ(nvram_erase_all(), 0); break;
                }
            }
            for (const auto& r : c.reads) {
                SCOPED_TRACE(r.first);
                EXPECT_EQ(valueOf(r.first), r.second ? r.second : "<null>");
            }
        }
    });
}

TEST(NvramStore, RefusesBadInputAndKeepsTheStore)
{
    inFreshRoot([](const std::string&) {
        ASSERT_EQ(nvram_set("keep", "old"), 0);
        std::string longest(qvnvram::kMaxValueLen, 'v');
        std::string tooLong(qvnvram::kMaxValueLen + 1, 'v');
        struct Case {
            const char* name;
            const char* key;
            const char* value;
            const char* why; // nvram_last_error() after the write
        };
        std::string longKey(256, 'k');
        const Case cases[] = {
            {"null key", nullptr, "v", "no key given"},
            {"empty key", "", "v", "the key is empty"},
            {"':' alone", ":", "v", "the key is ':' alone"},
            {"key with '='", "a=b", "v", "the key holds '='"},
            {"key with a newline", "a\nb", "v", "the key holds a line feed"},
            {"key with a carriage return", "a\rb", "v", "the key holds a carriage return"},
            {"key too long", longKey.c_str(), "v", "the key is longer than 255 bytes"},
            {"value too long", "fresh", tooLong.c_str(), "the value is longer than 65536 bytes"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(nvram_set(c.key, c.value), -1);
            EXPECT_STREQ(nvram_last_error(), c.why);
            EXPECT_EQ(nvram_get(c.key), nullptr);
        }
        EXPECT_EQ(nvram_set("fine", "v"), 0);
        EXPECT_STREQ(nvram_last_error(), "") << "every call starts afresh";
        EXPECT_EQ(nvram_set("keep", tooLong.c_str()), -1);
        EXPECT_EQ(nvram_unset(""), -1);
        EXPECT_EQ(nvram_get(nullptr), nullptr);
        EXPECT_EQ(valueOf("keep"), "old");
        // The largest value fits.
        ASSERT_EQ(nvram_set("pem", longest.c_str()), 0);
        EXPECT_EQ(valueOf("pem"), longest);
    });
}

TEST(NvramStore, TextsStayValidAndUnchanged)
{
    inFreshRoot([](const std::string&) {
        ASSERT_EQ(nvram_set("k", "first"), 0);
        const char* first = nvram_get("k");
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(nvram_set("k", "second"), 0);
        const char* second = nvram_get("k");
        ASSERT_EQ(nvram_set(":k", "runtime"), 0);
        const char* runtime = nvram_get("k");
        ASSERT_EQ(nvram_erase_all(), 0);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(nvram_set(("fill" + std::to_string(i)).c_str(), std::string(30000, 'x').c_str()), 0);
        EXPECT_STREQ(first, "first");
        EXPECT_STREQ(second, "second");
        EXPECT_STREQ(runtime, "runtime");
        // The same text read again is the same, unchanged copy.
        ASSERT_EQ(nvram_set("k", "first"), 0);
        EXPECT_EQ(nvram_get("k"), first);

        // Readers on several threads keep every text they got while a writer
        // changes the key; none of those texts may change.
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&] {
                std::map<const char*, std::string> kept;
                while (!stop.load()) {
                    const char* v = nvram_get("k");
                    if (v && kept.find(v) == kept.end())
                        kept.emplace(v, std::string(v));
                }
                for (const auto& kv : kept) {
                    if (kv.second != kv.first)
                        ++bad;
                }
            });
        }
        for (int i = 0; i < 3000; ++i)
            nvram_set("k", ("value-" + std::to_string(i) + std::string(i % 50, '-')).c_str());
        stop = true;
        for (auto& t : readers)
            t.join();
        EXPECT_EQ(bad.load(), 0);
    });
}

TEST(NvramStore, WritesAreSeenByOtherProcesses)
{
    inFreshRoot([](const std::string&) {
        ASSERT_EQ(nvram_set("100", "before"), 0);
        const char* before = nvram_get("100"); // this process now has a local copy
        ASSERT_NE(before, nullptr);
        inChild([] {
            EXPECT_EQ(valueOf("100"), "before");
            EXPECT_EQ(nvram_set("100", "from the child"), 0);
            EXPECT_EQ(nvram_set(":4901", "Off Hook"), 0);
            EXPECT_EQ(nvram_unset("gone"), 0);
        });
        EXPECT_EQ(valueOf("100"), "from the child");
        EXPECT_EQ(valueOf("4901"), "Off Hook");
        EXPECT_STREQ(before, "before");
        ASSERT_EQ(nvram_set(":4901", "On Hook"), 0);
        inChild([] { EXPECT_EQ(valueOf(":4901"), "On Hook"); });
    });
}

TEST(NvramStore, TwoProcessesWritingAtOnceLoseNothing)
{
    inFreshRoot([](const std::string&) {
        constexpr int kPerWriter = 2000;
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> writers;
        for (int w = 0; w < 2; ++w) {
            writers.push_back(startChild([&, w] {
                close(go[1]);
                char c;
                ASSERT_EQ(read(go[0], &c, 1), 0); // both start when the pipe closes
                for (int i = 0; i < kPerWriter; ++i) {
                    std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
                    // Reads mixed in, so each writer also re-syncs all the time.
                    ASSERT_EQ(nvram_set(key.c_str(), ("v" + key).c_str()), 0);
                    if (i % 7 == 0) {
                        EXPECT_EQ(valueOf(key.c_str()), "v" + key);
                    }
                }
            }));
        }
        close(go[0]);
        close(go[1]);
        for (pid_t p : writers)
            EXPECT_EQ(waitChild(p), 0);
        int missing = 0;
        for (int w = 0; w < 2; ++w) {
            for (int i = 0; i < kPerWriter; ++i) {
                std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
                if (valueOf(key.c_str()) != "v" + key)
                    ++missing;
            }
        }
        EXPECT_EQ(missing, 0);
    });
}

TEST(NvramStore, CommitKeepsPersistentKeysAcrossARestart)
{
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\\kqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
    inFreshRoot([&](const std::string& root) {
        inChild([&] {
            EXPECT_EQ(nvram_commit_count(), 0u);
            ASSERT_EQ(nvram_set("100", "kept"), 0);
            ASSERT_EQ(nvram_set("tls_key", pem.c_str()), 0);
            ASSERT_EQ(nvram_set(":4901", "Off Hook"), 0);
            ASSERT_EQ(nvram_set(":100", "run-time over kept"), 0);
            ASSERT_EQ(nvram_commit(), 0);
            EXPECT_EQ(nvram_commit_count(), 1u);
            ASSERT_EQ(nvram_set("200", "never committed"), 0);
            EXPECT_EQ(nvram_store_file(), root + "/etc/nvram/nvram.dat");
        });
        std::string file = readText(root + "/etc/nvram/nvram.dat");
        EXPECT_EQ(file.find("4901"), std::string::npos) << file;
        EXPECT_EQ(file.find("run-time"), std::string::npos) << file;

        // Another process of the same run sees everything.
        inChild([] { EXPECT_EQ(valueOf("200"), "never committed"); });
        restart(root);
        inChild([&] {
            EXPECT_EQ(valueOf("100"), "kept");
            EXPECT_EQ(valueOf("tls_key"), pem);
            EXPECT_EQ(nvram_get("4901"), nullptr);
            EXPECT_EQ(nvram_get("200"), nullptr);
            EXPECT_EQ(nvram_commit_count(), 1u);
            // Every commit counts once, also one that changes nothing.
            ASSERT_EQ(nvram_commit(), 0);
            ASSERT_EQ(nvram_commit(), 0);
            EXPECT_EQ(nvram_commit_count(), 3u);
            ASSERT_EQ(nvram_erase_all(), 0);
            ASSERT_EQ(nvram_commit(), 0);
        });
        restart(root);
        inChild([] {
            EXPECT_EQ(nvram_get("100"), nullptr);
            EXPECT_EQ(nvram_commit_count(), 4u);
        });
    });
}

TEST(NvramStore, KilledCommitNeverTearsTheFile)
{
    inFreshRoot([](const std::string& root) {
        const std::string file = root + "/etc/nvram/nvram.dat";
        constexpr int kKeys = 40;
        std::mt19937 rng(12345);
        long lastSeen = 0;
        int parsed = 0;
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(round);
            int committed[2];
            ASSERT_EQ(pipe(committed), 0);
            pid_t writer = startChild([&] {
                close(committed[0]);
                // Every commit holds one consistent generation of all keys.
                const char* g = nvram_get("gen");
                long gen = g ? atol(g) : 0;
                for (;;) {
                    ++gen;
                    std::string v = std::to_string(gen);
                    for (int k = 0; k < kKeys; ++k)
                        nvram_set(("k" + std::to_string(k)).c_str(), v.c_str());
                    nvram_set("pem", ("-----BEGIN-----\n" + v + "\n" + std::string(3000, 'p') + "\n").c_str());
                    nvram_set("gen", v.c_str());
                    nvram_commit();
                    if (committed[1] >= 0) {
                        (void)!write(committed[1], "c", 1);
                        close(committed[1]);
                        committed[1] = -1;
                    }
                }
            });
            ASSERT_GT(writer, 0);
            close(committed[1]);
            // After its first commit the writer is killed at a random moment.
            char c;
            EXPECT_EQ(read(committed[0], &c, 1), 1);
            close(committed[0]);
            usleep(rng() % 15000);
            kill(writer, SIGKILL);
            EXPECT_EQ(waitChild(writer), 128 + SIGKILL);

            std::string text = readText(file);
            qvnvram::KeyValues entries;
            std::string why;
            ASSERT_TRUE(qvnvram::parseStore(text, entries, nullptr, &why)) << why;
            std::map<std::string, std::string> m(entries.begin(), entries.end());
            ASSERT_EQ(m.size(), static_cast<size_t>(kKeys + 2));
            const std::string gen = m["gen"];
            for (int k = 0; k < kKeys; ++k)
                EXPECT_EQ(m["k" + std::to_string(k)], gen);
            EXPECT_EQ(m["pem"], "-----BEGIN-----\n" + gen + "\n" + std::string(3000, 'p') + "\n");
            EXPECT_GT(atol(gen.c_str()), lastSeen);
            lastSeen = atol(gen.c_str());
            ++parsed;
        }
        EXPECT_EQ(parsed, 25);
        // The store still works for the next process, whatever the writer
        // held when it was killed.
        inChild([] {
            EXPECT_EQ(nvram_set("after", "ok"), 0);
            EXPECT_EQ(nvram_commit(), 0);
            EXPECT_EQ(valueOf("after"), "ok");
        });
    });
}

TEST(NvramStore, DamagedStoreFileIsSetAside)
{
    inFreshRoot([](const std::string& root) {
        const std::string file = root + "/etc/nvram/nvram.dat";
        writeText(file, "#qvnvram 1 5\n100=half\n"); // no end line: torn
        EXPECT_EQ(nvram_get("100"), nullptr);
        EXPECT_EQ(readText(file + ".bad"), "#qvnvram 1 5\n100=half\n");
        EXPECT_EQ(nvram_set("100", "new"), 0);
        EXPECT_EQ(nvram_commit(), 0);
        EXPECT_EQ(nvram_commit_count(), 1u);
    });
}

TEST(NvramStore, SurvivesAProcessDyingWithTheLock)
{
    inFreshRoot([](const std::string&) {
        ASSERT_EQ(nvram_set("100", "a"), 0);
        ASSERT_EQ(nvram_set(":200", "b"), 0);
        pid_t holder = startChild([] {
            qvnvram::SharedStore* s = qvnvram::sharedStore();
            if (s && s->lock())
                _exit(0); // ends holding the lock
            _exit(1);
        });
        ASSERT_EQ(waitChild(holder), 0);
        EXPECT_EQ(nvram_set("100", "c"), 0);
        EXPECT_EQ(valueOf("100"), "c");
        EXPECT_EQ(valueOf("200"), "b");
        inChild([] {
            EXPECT_EQ(valueOf("100"), "c");
            EXPECT_EQ(nvram_set("300", "d"), 0);
        });
        EXPECT_EQ(valueOf("300"), "d");

        // Writers killed at random moments (some while holding the lock)
        // leave every key with a value that was written, never a mix.
        std::mt19937 rng(99);
        for (int round = 0; round < 15; ++round) {
            pid_t w = startChild([round] {
                for (long i = 0;; ++i) {
                    std::string v = std::to_string(round) + ":" + std::to_string(i);
                    nvram_set(("r" + std::to_string(i % 50)).c_str(), (v + "|" + v).c_str());
                    if (i % 3 == 0)
                        nvram_unset(("r" + std::to_string((i + 7) % 50)).c_str());
                }
            });
            usleep(500 + rng() % 5000);
            kill(w, SIGKILL);
            waitChild(w);
            for (int k = 0; k < 50; ++k) {
                const char* v = nvram_get(("r" + std::to_string(k)).c_str());
                if (!v)
                    continue;
                std::string s(v);
                size_t bar = s.find('|');
                ASSERT_NE(bar, std::string::npos) << s;
                EXPECT_EQ(s.substr(0, bar), s.substr(bar + 1));
            }
            ASSERT_EQ(nvram_set("alive", std::to_string(round).c_str()), 0);
        }
    });
}

TEST(NvramStore, DamageLeftByADeadWriterIsDropped)
{
    inFreshRoot([](const std::string&) {
        for (char c = 'a'; c <= 'z'; ++c)
            ASSERT_EQ(nvram_set(std::string(1, c).c_str(), (std::string(1, c) + "-value").c_str()), 0);
        int own = open_queue(0);
        ASSERT_GE(own, 0);
        std::vector<std::string> damaged;
        // A writer dies holding the lock after scribbling over the table.
        pid_t holder = startChild([&] {
            qvnvram::SharedStore* s = qvnvram::sharedStore();
            if (!s || !s->lock())
                _exit(1);
            qvnvram::SharedLayout* l = s->layout();
            qvnvram::Half& h = l->half[l->active];
            int n = 0;
            for (uint32_t i = 0; i < qvnvram::kSlots && n < 4; ++i) {
                if (h.ref[i] < 2)
                    continue;
                auto* b = reinterpret_cast<qvnvram::Block*>(h.arena + h.ref[i] - 2);
                switch (n++) {
                case 0: h.ref[i] = uint64_t(qvnvram::kArenaBytes) * 4; break; // outside the area
                case 1: h.ref[i] += 8; break;                                  // into a block
                case 2: b->magic ^= 1; break;                                  // block head
                case 3: b->valLen += 3; break;                                 // lengths
                }
            }
            h.used = ~uint64_t(0);
            h.keys = 7;
            l->queue[own - 1].head = 1000;
            l->queue[own - 1].tail = 3;
            _exit(0);
        });
        ASSERT_EQ(waitChild(holder), 0);
        EXPECT_EQ(nvram_set("after", "ok"), 0);
        int survivors = 0;
        for (char c = 'a'; c <= 'z'; ++c) {
            const char* v = nvram_get(std::string(1, c).c_str());
            if (v) {
                EXPECT_EQ(std::string(v), std::string(1, c) + "-value");
                ++survivors;
            }
        }
        EXPECT_EQ(survivors, 26 - 4);
        EXPECT_EQ(valueOf("after"), "ok");
        EXPECT_EQ(peek_message(own, 0), 0);
        // The counters were rebuilt: the area takes large values again.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(nvram_set(("big" + std::to_string(i)).c_str(), std::string(60000, 'b').c_str()), 0) << i;
        std::vector<char> buf(1 << 21);
        EXPECT_EQ(nvram_getall(buf.data(), static_cast<int>(buf.size())), 0);
    });
}

TEST(NvramStore, FullStoreRefusesWritesAndKeepsItsContent)
{
    inFreshRoot([](const std::string&) {
        // Large values until the data area is full.
        auto big = [](int i) { return std::string(60000, static_cast<char>('a' + i % 26)) + std::to_string(i); };
        int stored = 0;
        while (stored < 1000 && nvram_set(("big" + std::to_string(stored)).c_str(), big(stored).c_str()) == 0)
            ++stored;
        ASSERT_LT(stored, 1000);
        EXPECT_GT(stored, 100);
        EXPECT_EQ(nvram_get(("big" + std::to_string(stored)).c_str()), nullptr);
        for (int i = 0; i < stored; ++i)
            ASSERT_EQ(valueOf(("big" + std::to_string(i)).c_str()), big(i)) << i;
        // Room freed by removing keys is used again.
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(nvram_unset(("big" + std::to_string(i)).c_str()), 0);
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(nvram_set(("again" + std::to_string(i)).c_str(), big(i).c_str()), 0) << i;
        for (int i = 10; i < stored; ++i)
            ASSERT_EQ(valueOf(("big" + std::to_string(i)).c_str()), big(i)) << i;
        // Overwriting the same keys over and over keeps working.
        for (int n = 0; n < 300; ++n)
            ASSERT_EQ(nvram_set("again0", big(n).c_str()), 0) << n;
        EXPECT_EQ(valueOf("again0"), big(299));

        // Many keys until the table is full.
        ASSERT_EQ(nvram_erase_all(), 0);
        int keys = 0;
        while (keys < 20000 && nvram_set(("c" + std::to_string(keys)).c_str(), std::to_string(keys).c_str()) == 0)
            ++keys;
        EXPECT_GE(keys, 5000);
        EXPECT_LT(keys, 20000);
        EXPECT_EQ(nvram_set("one more", "x"), -1);
        EXPECT_EQ(nvram_set("c0", "changed"), 0); // existing keys still change
        EXPECT_EQ(nvram_unset("c1"), 0);
        EXPECT_EQ(nvram_set("one more", "x"), 0);
        int wrong = 0;
        for (int i = 2; i < keys; ++i)
            wrong += valueOf(("c" + std::to_string(i)).c_str()) != std::to_string(i);
        EXPECT_EQ(wrong, 0);
        // Removing and adding keys many times (tombstones) keeps it working.
        for (int i = 0; i < 30000; ++i) {
            std::string k = "c" + std::to_string(2 + i % 100);
            ASSERT_EQ(nvram_unset(k.c_str()), 0);
            ASSERT_EQ(nvram_set(("t" + std::to_string(i)).c_str(), "t"), 0) << i;
            ASSERT_EQ(nvram_unset(("t" + std::to_string(i)).c_str()), 0);
            ASSERT_EQ(nvram_set(k.c_str(), "back"), 0);
        }
        EXPECT_EQ(valueOf("c50"), "back");
        EXPECT_EQ(valueOf(("c" + std::to_string(keys - 1)).c_str()), std::to_string(keys - 1));
    });
}

std::vector<std::string> listOf(const char* buf)
{
    std::vector<std::string> out;
    for (const char* p = buf; *p; p += strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

TEST(NvramStore, GetAllListsEveryKey)
{
    inFreshRoot([](const std::string&) {
        ASSERT_EQ(nvram_set("b", "2"), 0);
        ASSERT_EQ(nvram_set("a", "1=x"), 0);
        ASSERT_EQ(nvram_set(":b", "run"), 0);
        ASSERT_EQ(nvram_set("pem", "l1\nl2"), 0);
        const std::vector<std::string> all = {":b=run", "a=1=x", "b=2", "pem=l1\nl2"};

        // As the agent calls it: a zeroed 32768-byte buffer, 32764 usable.
        std::vector<char> buf(32768, 0);
        ASSERT_EQ(nvram_getall(buf.data(), 32764), 0);
        EXPECT_EQ(listOf(buf.data()), all);

        size_t need = 1;
        for (const auto& e : all)
            need += e.size() + 1;
        struct Case {
            size_t count;
            int rc;
            size_t entries;
        };
        const Case cases[] = {{need, 0, 4}, {need - 1, -1, 3}, {8, -1, 1}, {7, -1, 0}, {1, -1, 0}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.count);
            std::vector<char> b(need + 16, 'X');
            EXPECT_EQ(nvram_getall(b.data(), static_cast<int>(c.count)), c.rc);
            std::vector<std::string> got = listOf(b.data());
            EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + c.entries));
            EXPECT_EQ(b[c.count], 'X'); // nothing written past count
        }
        EXPECT_EQ(nvram_getall(buf.data(), 0), -1);
        EXPECT_EQ(nvram_getall(nullptr, 100), -1);
    });
}

TEST(NvramStore, FactoryDefaultsAreASeparateReadOnlyLevel)
{
    inFreshRoot([](const std::string& root) {
        const std::string factory = root + "/etc/nvram/factory.defaults";
        EXPECT_EQ(nvram_factory_file(), factory);
        EXPECT_EQ(nvram_l2get("tls_key"), nullptr); // no file yet
        writeText(factory, "tls_key=-----BEGIN PRIVATE KEY-----\\nMIIB\\n-----END PRIVATE KEY-----\\n\r\n"
                           "admin_pass=factory\n");
        const char* key = nvram_l2get("tls_key");
        ASSERT_NE(key, nullptr);
        EXPECT_STREQ(key, "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
        EXPECT_STREQ(nvram_l2get("admin_pass"), "factory");
        EXPECT_EQ(nvram_l2get("absent"), nullptr);
        // The first level neither sees nor changes the second.
        EXPECT_EQ(nvram_get("tls_key"), nullptr);
        ASSERT_EQ(nvram_set("admin_pass", "changed"), 0);
        ASSERT_EQ(nvram_erase_all(), 0);
        EXPECT_STREQ(nvram_l2get("admin_pass"), "factory");
        // A new file is read again; texts already handed out stay.
        writeText(factory, "admin_pass=second edition, longer than before\n");
        EXPECT_STREQ(nvram_l2get("admin_pass"), "second edition, longer than before");
        EXPECT_EQ(nvram_l2get("tls_key"), nullptr);
        EXPECT_STREQ(key, "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
    });
}

} // namespace
