// Layout of the shared store file (see NvramShared.h). Private to the store
// and its tests; a change of it needs a new kVersion.
#pragma once

#include "NvramShared.h"

#include <pthread.h>
#include <cstdint>

namespace qvnvram {

constexpr uint64_t kMagic = 0x3176726e76717651ULL; // "Qvqvnrv1"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kBlockMagic = 0x6b6c4251;        // "QBlk"

// A key/value block in a data area: this head, the key and a NUL, the value
// and a NUL, padded to 8 bytes. A slot refers to it as offset + 2, so the
// values 0 (empty) and 1 (removed) never name a block.
struct Block {
    uint32_t magic;
    uint32_t hash;
    uint32_t keyLen;
    uint32_t valLen;
};

struct Half {
    uint64_t used;       // bytes of the area handed out
    uint64_t garbage;    // of which no slot refers to any more
    uint32_t keys;
    uint32_t tombstones;
    uint64_t ref[kSlots];
    unsigned char arena[kArenaBytes];
};

struct Watch {
    uint32_t on;
    uint32_t hash;
    char key[kWatchKeyLen + 1];
};

struct Queue {
    uint32_t open;
    int32_t owner;
    uint32_t registered;
    uint32_t pad;
    uint64_t head;       // messages head..tail-1 wait, at index % kQueueDepth
    uint64_t tail;
    unsigned char msg[kQueueDepth][kMsgSize];
};

struct SharedLayout {
    uint64_t magic;
    uint32_t version;
    uint32_t pad;
    uint64_t size;
    pthread_mutex_t mutex;
    pthread_mutex_t commitMutex;
    uint64_t gen;
    uint64_t epoch;
    uint32_t active;     // the half in use
    uint32_t watchCount;
    uint32_t journal[kJournal];
    Watch watch[kWatchSlots];
    Queue queue[kQueues];
    Half half[2];
};

} // namespace qvnvram
