// Driver library: descriptors, the request table and the two ways to reach
// the chip (the qv_chipsim daemon, or a backend installed in-process).
#include "qv_voicechip.h"

#include "qv_root.h"
#include "vc_wire.h"

#include <cerrno>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// One row of the request table, looked up by the numeric value of a qv_vc_req. The size is what a
// caller's record is taken to hold, both when it is sent and when the reply is copied back into
// it.
struct ReqInfo {
    const char* name;
    size_t size;
    int node; // 0 voice device, 1 NAT device
};

// The first argument is dropped, so it only labels the row; what ties a row to its request is its
// position alone.
#define R(e, n, t) {n, sizeof(t), 0}
// Rows must stand in the same order as the qv_vc_req enumerators, with row 0 filling the place of
// QV_VC_REQ_NONE. A request added in the middle of the enum needs its row at the same place here,
// or every later request gets its neighbour's name and record size.
const ReqInfo kReqs[QV_VC_REQ_COUNT] = {
    {"", 0, 0},
    R(QV_VC_FW_STATE_GET, "fw_state_get", qv_vc_value),
    R(QV_VC_DEV_START, "dev_start", qv_vc_dev_start),
    R(QV_VC_CAP_QUERY, "cap_query", qv_vc_cap),
    R(QV_VC_COEF_DOWNLOAD, "coef_download", qv_vc_coef),
    R(QV_VC_LINE_CALIBRATE, "line_calibrate", qv_vc_line),
    R(QV_VC_PCM_IF_CFG, "pcm_if_cfg", qv_vc_pcm_if),
    R(QV_VC_CID_CFG, "cid_cfg", qv_vc_cid_cfg),
    R(QV_VC_EVENT_ENABLE, "event_enable", qv_vc_event),
    R(QV_VC_EVENT_DISABLE, "event_disable", qv_vc_event),
    R(QV_VC_EVENT_FETCH, "event_fetch", qv_vc_event),
    R(QV_VC_DETECT_ENABLE, "detect_enable", qv_vc_detect),
    R(QV_VC_DETECT_DISABLE, "detect_disable", qv_vc_detect),
    R(QV_VC_LINE_MODE_SET, "line_mode_set", qv_vc_value),
    R(QV_VC_HOOK_GET, "hook_get", qv_vc_value),
    R(QV_VC_LINE_TIMING_SET, "line_timing_set", qv_vc_line_timing),
    R(QV_VC_LINE_GAIN_SET, "line_gain_set", qv_vc_line_gain),
    R(QV_VC_RING_CADENCE_SET, "ring_cadence_set", qv_vc_ring_cadence),
    R(QV_VC_RING_MAX_SET, "ring_max_set", qv_vc_value),
    R(QV_VC_RING_START, "ring_start", qv_vc_line),
    R(QV_VC_RING_STOP, "ring_stop", qv_vc_line),
    R(QV_VC_TONE_TABLE_SET, "tone_table_set", qv_vc_tone),
    R(QV_VC_TONE_PLAY, "tone_play", qv_vc_tone_play),
    R(QV_VC_TONE_STOP, "tone_stop", qv_vc_tone_play),
    R(QV_VC_CID_SEND, "cid_send", qv_vc_cid_msg),
    R(QV_VC_LAMP_GET, "lamp_get", qv_vc_value),
    R(QV_VC_LAMP_SET, "lamp_set", qv_vc_value),
    R(QV_VC_JB_SET, "jb_set", qv_vc_jb),
    R(QV_VC_VAD_SET, "vad_set", qv_vc_value),
    R(QV_VC_LEC_SET, "lec_set", qv_vc_lec),
    R(QV_VC_RFC2833_SEND, "rfc2833_send", qv_vc_rfc2833),
    R(QV_VC_PAYLOAD_TABLE_SET, "payload_table_set", qv_vc_payload_table),
    R(QV_VC_RTP_CFG_SET, "rtp_cfg_set", qv_vc_rtp_cfg),
    R(QV_VC_DTMF_TX_SET, "dtmf_tx_set", qv_vc_value),
    R(QV_VC_ENC_CFG_SET, "enc_cfg_set", qv_vc_enc_cfg),
    R(QV_VC_DEC_CFG_SET, "dec_cfg_set", qv_vc_dec_cfg),
    R(QV_VC_CODER_ADDR_SET, "coder_addr_set", qv_vc_coder_addr),
    R(QV_VC_SRTP_KEY_SET, "srtp_key_set", qv_vc_srtp_key),
    R(QV_VC_SRTP_CFG_SET, "srtp_cfg_set", qv_vc_srtp_cfg),
    R(QV_VC_CODER_GAIN_SET, "coder_gain_set", qv_vc_coder_gain),
    R(QV_VC_ENC_START, "enc_start", qv_vc_line),
    R(QV_VC_ENC_STOP, "enc_stop", qv_vc_line),
    R(QV_VC_DEC_START, "dec_start", qv_vc_line),
    R(QV_VC_DEC_STOP, "dec_stop", qv_vc_line),
    R(QV_VC_RTP_STATS_GET, "rtp_stats_get", qv_vc_rtp_stats),
    R(QV_VC_FAX_DATAPUMP_SET, "fax_datapump_set", qv_vc_fax_datapump),
    R(QV_VC_FAX_CFG_SET, "fax_cfg_set", qv_vc_fax_cfg),
    R(QV_VC_T38_START, "t38_start", qv_vc_t38),
    R(QV_VC_T38_STOP, "t38_stop", qv_vc_line),
    R(QV_VC_MAP_ALM_ADD, "map_alm_add", qv_vc_map),
    R(QV_VC_MAP_ALM_REMOVE, "map_alm_remove", qv_vc_map),
    R(QV_VC_MAP_COD_ADD, "map_cod_add", qv_vc_map),
    R(QV_VC_MAP_COD_REMOVE, "map_cod_remove", qv_vc_map),
    R(QV_VC_MAP_PCM_ADD, "map_pcm_add", qv_vc_map),
    R(QV_VC_MAP_PCM_REMOVE, "map_pcm_remove", qv_vc_map),
    R(QV_VC_PCM_CFG_SET, "pcm_cfg_set", qv_vc_pcm_cfg),
    R(QV_VC_PCM_ACTIVATE, "pcm_activate", qv_vc_value),
    {"nat_rule_add", sizeof(qv_vc_nat_rule), 1},
    {"nat_rule_remove", sizeof(qv_vc_nat_rule), 1},
};
#undef R
static_assert(QV_VC_NAT_RULE_REMOVE + 1 == QV_VC_REQ_COUNT, "request table covers every request");

// One open descriptor.
struct Session {
    // Fixed at open time and decides which transport serves requests and the close.
    bool daemon = false;
    // A copy taken at open, so a later qv_vc_set_backend does not redirect this descriptor.
    qv_vc_backend backend{};
    // The chip side's own number for the open node, unrelated to the descriptor the caller holds.
    int handle = -1;
    // Guards idle only. It is released before any socket traffic, so one slow request does not
    // block another thread from taking a connection.
    std::mutex poolMutex;
    std::vector<int> idle; // daemon connections not in use
};

// Guards the session map and the installed backend. It is not held while the daemon or a backend
// is being called.
std::mutex g_mutex;
// Keyed by the event descriptor that qv_vc_open returned. Shared ownership lets a request in
// progress keep its session alive after qv_vc_close has erased the entry.
std::map<int, std::shared_ptr<Session>> g_sessions;
bool g_haveBackend = false;
qv_vc_backend g_backend{};

bool validNode(const char* node)
{
    return node && (strcmp(node, QV_VC_NODE_VOICE) == 0 || strcmp(node, QV_VC_NODE_NAT) == 0);
}

// Returns a counted reference rather than a pointer into the map, because the entry may be erased
// as soon as the lock is dropped.
std::shared_ptr<Session> sessionOf(int fd)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_sessions.find(fd);
    return it == g_sessions.end() ? nullptr : it->second;
}

// ---- daemon transport ------------------------------------------------------

bool sendAll(int s, const struct iovec* iov, int count)
{
    // Works on a copy of the vector, since partial sends are recorded by changing the entries.
    std::vector<struct iovec> v(iov, iov + count);
    size_t first = 0;
    while (first < v.size()) {
        struct msghdr msg {};
        msg.msg_iov = &v[first];
        msg.msg_iovlen = v.size() - first;
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would
        // end the process.
        ssize_t n = sendmsg(s, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        size_t left = static_cast<size_t>(n);
        // Steps over the entries that went out whole and then trims the one cut in the middle.
        // With entries of 20 and 8 bytes and n = 24, the first is skipped, left becomes 4, and the
        // second continues at offset 4 with 4 bytes to go.
        while (first < v.size() && left >= v[first].iov_len) {
            left -= v[first].iov_len;
            ++first;
        }
        if (first < v.size()) {
            v[first].iov_base = static_cast<char*>(v[first].iov_base) + left;
            v[first].iov_len -= left;
        }
    }
    return true;
}

// Reads exactly len bytes, as a stream socket may deliver them in pieces. An end of stream before
// that counts as failure and leaves errno unset, which is why callers choose their own error code.
bool recvAll(int s, void* buf, size_t len)
{
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = recv(s, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int connectDaemon()
{
    const char* path = qv_vc_socket_path();
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminator that strcpy writes.
    if (strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, and the reason connect failed is what qv_vc_open passes on to
        // its caller.
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// Sends a header with an optional record and data, reads the reply header
// and up to replySize bytes of record. Returns false on a transport failure.
bool exchange(int s, vcwire::Header& h, const void* record, const void* data, void* reply,
              size_t replySize, int* passedFd = nullptr)
{
    // Header, record and data leave as one gathered send; empty parts are left out, so record and
    // data may be null when their lengths in h are 0.
    struct iovec iov[3];
    int n = 0;
    iov[n++] = {&h, sizeof h};
    if (h.size)
        iov[n++] = {const_cast<void*>(record), h.size};
    if (h.dataLength)
        iov[n++] = {const_cast<void*>(data), h.dataLength};
    if (!sendAll(s, iov, n))
        return false;

    vcwire::Header r{};
    // A descriptor travels as ancillary data with the header bytes, so this case needs recvmsg; a
    // plain recv would lose it. The descriptor may already be stored when a later step fails, so
    // the caller must check and close it even on a false return.
    if (passedFd) {
        *passedFd = -1;
        char cbuf[CMSG_SPACE(sizeof(int))];
        struct iovec riov = {&r, sizeof r};
        struct msghdr msg {};
        msg.msg_iov = &riov;
        msg.msg_iovlen = 1;
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof cbuf;
        ssize_t got;
        do {
            // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec from the start, leaving
            // no gap in which a fork and exec in another thread could inherit it.
            got = recvmsg(s, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof r))
            return false;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                memcpy(passedFd, CMSG_DATA(c), sizeof(int));
        }
    } else if (!recvAll(s, &r, sizeof r)) {
        return false;
    }
    // Bounds the size before it is used for an allocation. A wrong magic means the stream position
    // can no longer be relied on, so the caller has to drop the connection.
    if (r.magic != vcwire::kMagic || r.size > vcwire::kMaxRecord)
        return false;
    if (r.size) {
        // The body is read in full even when the caller wants none or only part of it; leftover
        // bytes would be taken for the next reply's header. A body shorter than replySize leaves
        // the tail of the reply buffer as it was.
        std::vector<char> body(r.size);
        if (!recvAll(s, body.data(), body.size()))
            return false;
        if (reply)
            memcpy(reply, body.data(), std::min<size_t>(replySize, body.size()));
    }
    // Only a complete exchange replaces the request header, so h.result and h.error are meaningful
    // just when true is returned.
    h = r;
    return true;
}

// Opens a handle on the daemon: the event descriptor into *evfd and the
// first connection (kept for requests) into *conn.
bool daemonOpen(const char* node, int* handle, int* evfd, int* conn)
{
    int s = connectDaemon();
    if (s < 0)
        return false;
    vcwire::Header h{};
    h.magic = vcwire::kMagic;
    h.type = vcwire::kOpen;
    // The node name travels as the record, without its terminator.
    h.size = static_cast<uint32_t>(strlen(node));
    int fd = -1;
    bool ok = exchange(s, h, node, nullptr, nullptr, 0, &fd);
    if (!ok || h.result != 0 || fd < 0) {
        // Uses the daemon's own error if it refused with one. A transport failure, a refusal
        // without a code, or an acceptance that brought no descriptor becomes EIO.
        int e = ok && h.result != 0 && h.error ? h.error : EIO;
        if (fd >= 0)
            close(fd);
        close(s);
        errno = e;
        return false;
    }
    *handle = h.handle;
    *evfd = fd;
    *conn = s;
    return true;
}

// Hands out a connection for the caller's sole use, so replies to simultaneous requests cannot
// mix. An idle one is reused; otherwise a new one is opened, and the pool grows to about the
// number of requests that ran at once. The caller must either give it back or close it.
int takeConnection(Session& ses)
{
    {
        std::lock_guard<std::mutex> guard(ses.poolMutex);
        if (!ses.idle.empty()) {
            int s = ses.idle.back();
            ses.idle.pop_back();
            return s;
        }
    }
    int s = connectDaemon();
    if (s < 0)
        return -1;
    vcwire::Header h{};
    h.magic = vcwire::kMagic;
    // A fresh connection has to be attached to the session's handle before it can serve its
    // requests.
    h.type = vcwire::kAttach;
    h.handle = ses.handle;
    if (!exchange(s, h, nullptr, nullptr, nullptr, 0) || h.result != 0) {
        close(s);
        errno = EIO;
        return -1;
    }
    return s;
}

// Only for a connection whose last exchange completed, as the next user expects the stream to
// start at a fresh reply.
void giveConnection(Session& ses, int s)
{
    std::lock_guard<std::mutex> guard(ses.poolMutex);
    ses.idle.push_back(s);
}

// Runs one request on a pooled connection. The reply is written over the caller's record, which is
// how values such as the hook state come back.
int daemonRequest(Session& ses, qv_vc_req req, void* record, size_t size, const void* data,
                  uint32_t length)
{
    int s = takeConnection(ses);
    if (s < 0) {
        errno = EIO;
        return -1;
    }
    vcwire::Header h{};
    h.magic = vcwire::kMagic;
    h.type = vcwire::kRequest;
    h.req = static_cast<uint32_t>(req);
    h.size = static_cast<uint32_t>(size);
    h.dataLength = length;
    h.handle = ses.handle;
    if (!exchange(s, h, record, data, record, size)) {
        // After a broken exchange part of a reply may still be on its way, so the connection is
        // closed rather than pooled.
        close(s);
        errno = EIO;
        return -1;
    }
    // A refusal by the chip is still a complete exchange, so the connection goes back before the
    // result is examined.
    giveConnection(ses, s);
    if (h.result < 0)
        errno = h.error ? h.error : EIO;
    return h.result;
}

// Tells the daemon to drop the handle over one connection, then closes the pooled rest. The
// outcome of the exchange is ignored, since the local side is torn down either way.
void daemonClose(Session& ses)
{
    int s = takeConnection(ses);
    if (s >= 0) {
        vcwire::Header h{};
        h.magic = vcwire::kMagic;
        h.type = vcwire::kClose;
        h.handle = ses.handle;
        exchange(s, h, nullptr, nullptr, nullptr, 0);
        close(s);
    }
    std::lock_guard<std::mutex> guard(ses.poolMutex);
    for (int c : ses.idle)
        close(c);
    ses.idle.clear();
}

} // namespace

extern "C" {

// The range check keeps the table index valid; the 0 for an unknown request is also what
// qv_vc_request_data uses to reject it.
size_t qv_vc_record_size(qv_vc_req req)
{
    if (req <= QV_VC_REQ_NONE || req >= QV_VC_REQ_COUNT)
        return 0;
    return kReqs[req].size;
}

const char* qv_vc_req_name(qv_vc_req req)
{
    if (req <= QV_VC_REQ_NONE || req >= QV_VC_REQ_COUNT)
        return "";
    return kReqs[req].name;
}

qv_vc_req qv_vc_req_by_name(const char* name)
{
    if (!name)
        return QV_VC_REQ_NONE;
    // Starts at 1 to pass over the placeholder row.
    for (int i = 1; i < QV_VC_REQ_COUNT; ++i) {
        if (strcmp(kReqs[i].name, name) == 0)
            return static_cast<qv_vc_req>(i);
    }
    return QV_VC_REQ_NONE;
}

int qv_vc_req_node(qv_vc_req req)
{
    if (req <= QV_VC_REQ_NONE || req >= QV_VC_REQ_COUNT)
        return -1;
    return kReqs[req].node;
}

const char* qv_vc_socket_path(void)
{
    // Built on the first call and kept, so the returned pointer stays valid, and a root changed
    // after that call has no effect here.
    static const std::string path = qv_path("/var/run/qv_chipsim.sock");
    return path.c_str();
}

const char* qv_vc_control_path(void)
{
    static const std::string path = qv_path("/var/run/qv_chipsim.ctl");
    return path.c_str();
}

void qv_vc_set_backend(const qv_vc_backend* backend)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_haveBackend = backend != nullptr;
    // The struct is copied and need not outlive the call, but whatever ctx points to must live
    // until the last descriptor opened with it is closed.
    g_backend = backend ? *backend : qv_vc_backend{};
}

// Builds the session completely before entering it in the map, so no other thread can find one
// that is half set up.
int qv_vc_open(const char* node)
{
    if (!validNode(node)) {
        errno = ENOENT;
        return -1;
    }
    auto ses = std::make_shared<Session>();
    {
        // Flag and backend are read under one lock, so a concurrent qv_vc_set_backend cannot leave
        // the session with a mix of old and new.
        std::lock_guard<std::mutex> guard(g_mutex);
        ses->daemon = !g_haveBackend;
        ses->backend = g_backend;
    }
    int evfd;
    if (ses->daemon) {
        int conn;
        if (!daemonOpen(node, &ses->handle, &evfd, &conn))
            return -1;
        // The connection that carried the open already belongs to the handle and becomes the first
        // pooled one, so the first request needs no attach.
        ses->idle.push_back(conn);
    } else {
        evfd = ses->backend.open(ses->backend.ctx, node, &ses->handle);
        if (evfd < 0)
            return -1;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    g_sessions[evfd] = ses;
    return evfd;
}

int qv_vc_request_data(int fd, qv_vc_req req, void* record, const void* data, uint32_t length)
{
    auto ses = sessionOf(fd);
    if (!ses) {
        errno = EBADF;
        return -1;
    }
    size_t size = qv_vc_record_size(req);
    // Checked before either transport is chosen, so both see the same rules: a known request, a
    // record, and a data buffer whenever length is not 0, up to kMaxData bytes.
    if (size == 0 || !record || (length && !data) || length > vcwire::kMaxData) {
        errno = EINVAL;
        return -1;
    }
    if (ses->daemon)
        return daemonRequest(*ses, req, record, size, data, length);
    return ses->backend.request(ses->backend.ctx, ses->handle, req, record, size, data, length);
}

int qv_vc_request(int fd, qv_vc_req req, void* record)
{
    return qv_vc_request_data(fd, req, record, nullptr, 0);
}

int qv_vc_close(int fd)
{
    std::shared_ptr<Session> ses;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        auto it = g_sessions.find(fd);
        if (it == g_sessions.end()) {
            errno = EBADF;
            return -1;
        }
        ses = it->second;
        // The entry goes before close(fd) below. Once the number is free, another thread's
        // qv_vc_open may receive it, and erasing afterwards would remove that new session. A
        // second close of the same descriptor ends in EBADF.
        g_sessions.erase(it);
    }
    if (ses->daemon)
        daemonClose(*ses);
    else
        ses->backend.close(ses->backend.ctx, ses->handle);
    close(fd);
    return 0;
}

} // extern "C"

// Tests whether an interface here carries the address by trying to bind a UDP socket to it. Port 0
// lets the kernel pick a free port, so ports in use do not disturb the test. If no socket can be
// created, the loopback form is returned.
uint32_t qv_vc_link_address(uint32_t address)
{
    // The comparison looks at the upper 16 bits, so every 10.2.x.y address goes on to the bind
    // test.
    uint32_t host = ntohl(address);
    // The internal links are 10.2.1.0/24 and 10.2.2.0/24.
    if ((host & 0xffff0000u) != 0x0a020000u)
        return address;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        bool local = bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (local)
            return address;
    }
    return htonl(0x7f000000u | (host & 0x00ffffffu));
}
