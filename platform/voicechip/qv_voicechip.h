// The voice chip driver interface of the host build.
//
// The voice device layer drives the chip through a small set of requests on
// an open device descriptor. Each request is named symbolically (qv_vc_req)
// and carries one record, a plain struct of fixed-width fields in the host's
// native byte order, with the size checked at compile time below. Requests
// that carry bulk data (the line coefficients) pass it as an explicit buffer
// (qv_vc_request_data); no record holds a pointer.
//
//   int fd = qv_vc_open(QV_VC_NODE_VOICE);      // "/dev/svip"
//   qv_vc_line rec = {};  rec.dev = 0; rec.ch = 3;
//   if (qv_vc_request(fd, QV_VC_RING_START, &rec) != 0) ... refused
//   qv_vc_close(fd);
//
// Results: 0 accepted, -1 refused (errno says why: EBADF unknown descriptor,
// EINVAL unknown request or bad record, EIO the request was refused or the
// chip could not be reached). The capability query answers 1 with the count
// in the low byte of the record's value, 0 when the device has none of that
// capability (the count then reads 0), -1 on failure.
//
// The descriptor returned by qv_vc_open is a real descriptor that select()
// and poll() report readable exactly while the chip holds queued events; it
// is closed with qv_vc_close, never with close(2).
//
// Where the chip lives: in the host build the chip is simulated. By default
// the requests go to the daemon qv_chipsim over the UNIX socket
// <root>/var/run/qv_chipsim.sock (qv_path); a test may instead install an
// in-process simulation (qv_vc_set_backend, see ChipSim.h).
//
// Thread safety: every function may be called from any thread. Requests on
// one descriptor from several threads are not serialised here: the device
// layer serialises them under its device lock, and the simulation counts
// requests that arrive while another one is still being processed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Device nodes understood by qv_vc_open.
#define QV_VC_NODE_VOICE "/dev/svip"
#define QV_VC_NODE_NAT "/dev/svip_nat"

// Requests. The comment names the record type.
typedef enum qv_vc_req {
    QV_VC_REQ_NONE = 0,
    // chip and start-up
    QV_VC_FW_STATE_GET,     // qv_vc_value: value <- 1 when the firmware runs
    QV_VC_DEV_START,        // qv_vc_dev_start
    QV_VC_CAP_QUERY,        // qv_vc_cap (answers 1 / 0, see above)
    QV_VC_COEF_DOWNLOAD,    // qv_vc_coef + data buffer (qv_vc_request_data)
    QV_VC_LINE_CALIBRATE,   // qv_vc_line
    QV_VC_PCM_IF_CFG,       // qv_vc_pcm_if
    QV_VC_CID_CFG,          // qv_vc_cid_cfg
    // events
    QV_VC_EVENT_ENABLE,     // qv_vc_event
    QV_VC_EVENT_DISABLE,    // qv_vc_event
    QV_VC_EVENT_FETCH,      // qv_vc_event (dev/ch 0xffff = any; id 0 = none left)
    QV_VC_DETECT_ENABLE,    // qv_vc_detect: switch detector events on
    QV_VC_DETECT_DISABLE,   // qv_vc_detect: switch them off
    // analog line
    QV_VC_LINE_MODE_SET,    // qv_vc_value: line feed mode (QV_VC_LINE_*)
    QV_VC_HOOK_GET,         // qv_vc_value: value <- 0 on hook, 1 off hook
    QV_VC_LINE_TIMING_SET,  // qv_vc_line_timing
    QV_VC_LINE_GAIN_SET,    // qv_vc_line_gain
    QV_VC_RING_CADENCE_SET, // qv_vc_ring_cadence
    QV_VC_RING_MAX_SET,     // qv_vc_value: rings before ringing stops, 0 = until stopped
    QV_VC_RING_START,       // qv_vc_line
    QV_VC_RING_STOP,        // qv_vc_line
    QV_VC_TONE_TABLE_SET,   // qv_vc_tone (device 0's table)
    QV_VC_TONE_PLAY,        // qv_vc_tone_play
    QV_VC_TONE_STOP,        // qv_vc_tone_play (index 0 = whatever plays)
    QV_VC_CID_SEND,         // qv_vc_cid_msg
    QV_VC_LAMP_GET,         // qv_vc_value: value <- 1 lit, 0 dark
    QV_VC_LAMP_SET,         // qv_vc_value: 1 lit, 0 dark
    // coder channels
    QV_VC_JB_SET,           // qv_vc_jb
    QV_VC_VAD_SET,          // qv_vc_value: 1 on, 0 off
    QV_VC_LEC_SET,          // qv_vc_lec (addresses the unit carrying the canceller)
    QV_VC_RFC2833_SEND,     // qv_vc_rfc2833
    QV_VC_PAYLOAD_TABLE_SET,// qv_vc_payload_table
    QV_VC_RTP_CFG_SET,      // qv_vc_rtp_cfg
    QV_VC_DTMF_TX_SET,      // qv_vc_value: DTMF event mode
    QV_VC_ENC_CFG_SET,      // qv_vc_enc_cfg
    QV_VC_DEC_CFG_SET,      // qv_vc_dec_cfg
    QV_VC_CODER_ADDR_SET,   // qv_vc_coder_addr
    QV_VC_SRTP_KEY_SET,     // qv_vc_srtp_key
    QV_VC_SRTP_CFG_SET,     // qv_vc_srtp_cfg
    QV_VC_CODER_GAIN_SET,   // qv_vc_coder_gain
    QV_VC_ENC_START,        // qv_vc_line
    QV_VC_ENC_STOP,         // qv_vc_line
    QV_VC_DEC_START,        // qv_vc_line
    QV_VC_DEC_STOP,         // qv_vc_line
    QV_VC_RTP_STATS_GET,    // qv_vc_rtp_stats
    QV_VC_FAX_DATAPUMP_SET, // qv_vc_fax_datapump
    QV_VC_FAX_CFG_SET,      // qv_vc_fax_cfg
    QV_VC_T38_START,        // qv_vc_t38
    QV_VC_T38_STOP,         // qv_vc_line
    // resource units: mappings by kind of source unit, PCM links
    QV_VC_MAP_ALM_ADD,      // qv_vc_map, source an analog line channel
    QV_VC_MAP_ALM_REMOVE,   // qv_vc_map
    QV_VC_MAP_COD_ADD,      // qv_vc_map, source a coder channel
    QV_VC_MAP_COD_REMOVE,   // qv_vc_map
    QV_VC_MAP_PCM_ADD,      // qv_vc_map, source a PCM channel
    QV_VC_MAP_PCM_REMOVE,   // qv_vc_map
    QV_VC_PCM_CFG_SET,      // qv_vc_pcm_cfg
    QV_VC_PCM_ACTIVATE,     // qv_vc_value: 1 enable, 0 disable
    // NAT device ("/dev/svip_nat")
    QV_VC_NAT_RULE_ADD,     // qv_vc_nat_rule
    QV_VC_NAT_RULE_REMOVE,  // qv_vc_nat_rule (only the port counts)
    QV_VC_REQ_COUNT
} qv_vc_req;

// ---------------------------------------------------------------------------
// Constants

// Line feed modes (QV_VC_LINE_MODE_SET).
enum {
    QV_VC_LINE_ACTIVE = 0,
    QV_VC_LINE_ACTIVE_REVERSED = 1,
    QV_VC_LINE_STANDBY = 2,
    QV_VC_LINE_DISABLED = 4,
};

// Capability types (QV_VC_CAP_QUERY).
enum {
    QV_VC_CAP_PCM = 5,      // PCM channels
    QV_VC_CAP_DATA = 6,     // data (coder) channels
    QV_VC_CAP_PHONE = 7,    // phone (analog line) channels
    QV_VC_CAP_SIGDET = 8,   // signal detectors
    QV_VC_CAP_DEVTYPE = 11, // device kind check: value in = kind, answers 1 when it matches
    QV_VC_CAP_SIGGEN = 13,  // signal generators
    QV_VC_CAP_LEC = 14,     // line echo cancellers
};

// Device kinds.
enum {
    QV_VC_DEV_SVIP = 9,
    QV_VC_DEV_XT16 = 10,
};

// Unit / module types: of resource units, of event records, of map partners.
enum {
    QV_VC_UNIT_ALM = 1, // analog line channel
    QV_VC_UNIT_PCM = 2, // PCM channel
    QV_VC_UNIT_COD = 3, // coder (data) channel
};
// Destination types of a mapping (qv_vc_map.dstType).
enum {
    QV_VC_MAPDST_COD = 1,
    QV_VC_MAPDST_PCM = 2,
    QV_VC_MAPDST_ALM = 3,
};

// Event ids.
#define QV_VC_EV_ONHOOK 0x20000004u
#define QV_VC_EV_OFFHOOK 0x20000005u
#define QV_VC_EV_FLASH 0x20000006u
#define QV_VC_EV_PULSE_DIGIT 0x30000001u
#define QV_VC_EV_DTMF_DIGIT 0x31000001u
#define QV_VC_EV_FAX_DIS 0x35000001u
#define QV_VC_EV_FAX_CED 0x35000002u
#define QV_VC_EV_FAX_CNG 0x35000008u
#define QV_VC_EV_FAX_MODEM 0x35000009u
#define QV_VC_EV_FAX_HOLDEND 0x35000012u
#define QV_VC_EV_CALIBRATION_END 0x36000001u
#define QV_VC_EV_T38_ERROR 0x50000005u
#define QV_VC_EV_FAULT_GENERAL 0xf1000001u
#define QV_VC_EV_FAULT_CH_INFO 0xf1000002u
#define QV_VC_EV_FAULT_DEV_INFO 0xf1000003u
#define QV_VC_EV_FAULT_FIFO_OVERFLOW 0xf1000004u
#define QV_VC_EV_FAULT_OVERTEMP 0xf2000005u
#define QV_VC_EV_FAULT_OVERCURRENT 0xf2000006u
#define QV_VC_EV_FAULT_OVERTEMP_END 0xf200000bu
#define QV_VC_EV_FAULT_DRIVER 0xf3000004u
#define QV_VC_EV_FAULT_HW_SYNC 0xf3000005u
#define QV_VC_EV_FAULT_HW_RESET 0xf3000006u
#define QV_VC_EV_FAULT_HW_SSI 0xf3000007u

// Event data word (qv_vc_event.data): direction flags and, for digit events,
// the digit code and character; for T.38 errors and some faults a 16-bit code.
#define QV_VC_EVDATA_LOCAL 0x80000000u   // towards / from the analog line
#define QV_VC_EVDATA_NETWORK 0x40000000u // towards / from the network
#define QV_VC_EVDATA_DIGIT_CODE(d) (((d) >> 16) & 0xffu)
#define QV_VC_EVDATA_DIGIT_CHAR(d) (((d) >> 8) & 0xffu)
#define QV_VC_EVDATA_CODE16(d) (((d) >> 16) & 0xffffu)
#define QV_VC_EVDATA_MAKE_DIGIT(code, chr) ((((uint32_t)(code) & 0xffu) << 16) | (((uint32_t)(chr) & 0xffu) << 8))

// "Any" device or channel in an event record.
#define QV_VC_ANY 0xffffu

// Tone play directions (qv_vc_tone_play.dir).
#define QV_VC_TONE_DIR_LOCAL 0x80000000u   // towards the analog line
#define QV_VC_TONE_DIR_NETWORK 0x40000000u // towards the network

// ---------------------------------------------------------------------------
// Records. Every record that addresses a device starts with the 16-bit
// device and the 16-bit channel (line, coder or resource unit). Callers zero
// a record before filling it.

// Device and channel only.
typedef struct qv_vc_line {
    uint16_t dev;
    uint16_t ch;
} qv_vc_line;

// One 32-bit value for a device channel.
typedef struct qv_vc_value {
    uint16_t dev;
    uint16_t ch;
    uint32_t value;
} qv_vc_value;

typedef struct qv_vc_dev_start {
    uint16_t dev;
    uint8_t start;  // 1
    uint8_t option; // 0
} qv_vc_dev_start;

typedef struct qv_vc_cap {
    uint16_t dev;
    uint16_t ch;
    uint32_t type;  // QV_VC_CAP_*
    uint32_t value; // in: device kind for QV_VC_CAP_DEVTYPE; out: count in the low byte
} qv_vc_cap;

// Line coefficients; the file contents follow as the request's data buffer.
typedef struct qv_vc_coef {
    uint16_t dev;
    uint16_t ch;
    uint32_t option; // 0
    uint32_t length; // bytes in the data buffer
} qv_vc_coef;

typedef struct qv_vc_pcm_if {
    uint16_t dev;
    uint16_t index;   // PCM interface 0-3
    uint32_t word[5]; // interface words as the start-up sends them
} qv_vc_pcm_if;

// Caller-ID standard of a line, with its parameter block inline.
typedef struct qv_vc_cid_cfg {
    uint16_t dev;
    uint16_t ch;
    uint32_t standard;      // 0 Bellcore, 1 FSK (ETSI), 2 DTMF, 3 SIN 227, 4 NTT
    uint32_t paramsPresent; // 0: no parameter block
    uint32_t dtmfPresent;   // 1: the DTMF block below belongs to the parameters
    uint8_t params[40];     // the standard's parameter block (native 32-bit words)
    uint8_t dtmf[12];       // DTMF start/stop digits and two 32-bit times
} qv_vc_cid_cfg;

// Event record: enable/disable (device, channel, module, id, data word with
// direction flags) and fetch (device and channel, or QV_VC_ANY; the chip
// fills the rest).
typedef struct qv_vc_event {
    uint16_t dev;
    uint16_t ch;
    uint32_t module;  // QV_VC_UNIT_ALM for line events, QV_VC_UNIT_COD for coder events
    uint16_t more;    // further events waiting after this one
    uint16_t reserved;
    uint32_t id;      // QV_VC_EV_*; 0 = no event
    uint32_t data;    // see QV_VC_EVDATA_*
    uint8_t rest[8];
} qv_vc_event;

typedef struct qv_vc_detect_entry {
    uint32_t id;    // event id
    uint32_t flags; // direction flags (QV_VC_EVDATA_LOCAL / _NETWORK)
    uint8_t rest[8];
} qv_vc_detect_entry;

#define QV_VC_DETECT_MAX 8
typedef struct qv_vc_detect {
    uint16_t dev;
    uint16_t ch;   // detector unit
    uint32_t on;   // 1
    uint16_t count; // entries used (at most QV_VC_DETECT_MAX)
    uint16_t reserved;
    qv_vc_detect_entry entries[QV_VC_DETECT_MAX];
} qv_vc_detect;

// Hook timing windows.
enum {
    QV_VC_TIMING_OFFHOOK = 0,
    QV_VC_TIMING_ONHOOK = 1,
    QV_VC_TIMING_FLASH = 2,
};
typedef struct qv_vc_line_timing {
    uint16_t dev;
    uint16_t ch;
    uint32_t kind; // QV_VC_TIMING_*
    uint32_t minMs;
    uint32_t maxMs;
} qv_vc_line_timing;

typedef struct qv_vc_line_gain {
    uint16_t dev;
    uint16_t ch;
    int32_t rxDb;
    int32_t txDb;
} qv_vc_line_gain;

// Ring cadence: one bit per 50 ms, most significant bit of each byte first.
typedef struct qv_vc_ring_cadence {
    uint16_t dev;
    uint16_t ch;
    uint8_t periodic[40];
    uint32_t periodicBits;
    uint8_t initial[40];
    uint32_t initialBits;
} qv_vc_ring_cadence;

// One tone-table entry (simple or composed tone).
#define QV_VC_TONE_STEPS 6
#define QV_VC_TONE_COMPOSED_MAX 8
typedef struct qv_vc_tone {
    uint32_t format;   // 1 simple, 2 composed
    uint32_t index;    // tone-table index
    uint32_t loops;    // times the steps are played, 0 = until stopped
    int32_t level[4];  // levels of frequencies A-D, 0.1 dB
    uint32_t freq[4];  // frequencies A-D, Hz
    uint32_t stepMs[QV_VC_TONE_STEPS];
    uint32_t stepMask[QV_VC_TONE_STEPS]; // bit 0 A .. bit 3 D, 0 = silence
    uint32_t pauseMs;  // pause between loops
    uint32_t composedCount;                 // composed tone: number of simple tones
    uint32_t composed[QV_VC_TONE_COMPOSED_MAX]; // their indexes
} qv_vc_tone;

typedef struct qv_vc_tone_play {
    uint16_t dev;
    uint16_t ch;       // the unit carrying the signal generator
    int32_t index;     // tone-table index (stop: 0 = whatever plays)
    int32_t unitType;  // QV_VC_UNIT_*
    uint32_t dir;      // QV_VC_TONE_DIR_* bits
} qv_vc_tone_play;

// Caller-ID message elements (element types of ETSI EN 300 659-3).
enum {
    QV_VC_CID_DATETIME = 1,
    QV_VC_CID_NUMBER = 2,
    QV_VC_CID_NUMBER_ABSENT = 4,
    QV_VC_CID_NAME = 7,
    QV_VC_CID_NAME_ABSENT = 8,
    QV_VC_CID_MWI = 11,
};
typedef struct qv_vc_cid_element {
    uint32_t type;
    uint32_t length;  // text elements: bytes used in text
    char text[50];    // text elements (no terminator needed)
    uint8_t value;    // reason code ('O') or indicator (255 on, 0 off)
    uint8_t reserved;
    uint32_t month, day, hour, minute; // date and time element
} qv_vc_cid_element;

#define QV_VC_CID_ELEMENTS_MAX 4
typedef struct qv_vc_cid_msg {
    uint16_t dev;
    uint16_t ch;
    uint32_t hookMode; // 0 on hook (starts ringing), 1 off hook (call waiting)
    uint32_t msgType;  // 128 call set-up, 130 message waiting
    uint32_t count;    // elements used
    qv_vc_cid_element elements[QV_VC_CID_ELEMENTS_MAX];
} qv_vc_cid_msg;

typedef struct qv_vc_jb {
    uint16_t dev;
    uint16_t ch;
    uint8_t type;
    uint8_t packetMode;
    uint8_t adaptive;
    uint8_t scaling;
    uint16_t initial;
    uint16_t minimum;
    uint16_t maximum;
} qv_vc_jb;

typedef struct qv_vc_lec {
    uint16_t dev;
    uint16_t ch;
    uint32_t on;   // 1 on, 0 off
    uint32_t mode; // 1 switching on, 2 switching off
    uint32_t reserved[3];
} qv_vc_lec;

typedef struct qv_vc_rfc2833 {
    uint16_t dev;
    uint16_t ch;
    uint32_t event;    // 0-9 digits, 10 '*', 11 '#', 12-15 A-D, 16 hook flash
    uint32_t one;      // 1
    uint8_t duration;  // 24 for digits, flash duration in 10 ms
    uint8_t reserved[3];
    uint32_t zero;
} qv_vc_rfc2833;

#define QV_VC_CODER_CODES 34
typedef struct qv_vc_payload_table {
    uint16_t dev;
    uint16_t ch;
    uint8_t enc[QV_VC_CODER_CODES]; // payload number the encoder uses per coder code
    uint8_t dec[QV_VC_CODER_CODES]; // payload number the decoder accepts per coder code
    uint16_t zero;
} qv_vc_payload_table;

typedef struct qv_vc_rtp_cfg {
    uint16_t dev;
    uint16_t ch;
    uint16_t seq;        // first sequence number
    uint16_t reserved;
    uint32_t ssrc;
    uint32_t timestamp;  // first timestamp
    uint8_t eventMode;   // DTMF event mode: 1 in audio, 2 RFC 2833, 4 digit report
    uint8_t option;      // 3 call stream, 0 prompt stream
    uint8_t eventPt;     // event payload number (mode 4: coder code)
    uint8_t eventPtRx;   // same for the receive side (0 for the prompt stream)
    uint32_t reserved2[2];
} qv_vc_rtp_cfg;

typedef struct qv_vc_enc_cfg {
    uint16_t dev;
    uint16_t ch;
    uint32_t coder;   // coder code (8 PCMU, 9 PCMA, ...)
    uint32_t ptime;   // packet time code
    uint32_t packing; // 1 AAL2 G.726 packing, 0 RFC 3551
} qv_vc_enc_cfg;

typedef struct qv_vc_dec_cfg {
    uint16_t dev;
    uint16_t ch;
    uint32_t packing;
    uint32_t zero;
} qv_vc_dec_cfg;

// Addresses of a coder's packets; addresses and ports in network byte order.
typedef struct qv_vc_coder_addr {
    uint16_t dev;
    uint16_t ch;
    uint32_t opt4;       // 1 in T.38 mode
    uint8_t dstMac[6];
    uint8_t srcMac[6];
    uint32_t dstIp;
    uint32_t srcIp;
    uint8_t opt44;       // prompt stream: 0x38
    uint8_t opt46;       // prompt stream: 5
    uint16_t dstPort;    // remote UDP port
    uint16_t srcPort;    // local UDP port
    uint16_t srcPort2;   // local UDP port again
    uint32_t opt92;      // 1 in T.38 and prompt streams
    uint32_t opt96;      // 1 in T.38 and prompt streams
} qv_vc_coder_addr;

typedef struct qv_vc_srtp_key {
    uint16_t dev;
    uint16_t ch;
    uint32_t dir;   // 0 transmit (local key), 1 receive (peer's key)
    uint32_t part;  // 0 master key, 1 master salt
    uint8_t key[16];
    uint32_t zero;
} qv_vc_srtp_key;

typedef struct qv_vc_srtp_cfg {
    uint16_t dev;
    uint16_t ch;
    uint32_t on;      // 1 on, 0 off
    uint32_t word12;  // 1
    uint32_t word16;  // 0
    uint32_t word48;  // 1
    uint32_t tagLen;  // authentication tag length in bytes
} qv_vc_srtp_cfg;

typedef struct qv_vc_coder_gain {
    uint16_t dev;
    uint16_t ch;
    int32_t encDb;
    int32_t decDb;
} qv_vc_coder_gain;

typedef struct qv_vc_rtp_stats {
    uint16_t dev;
    uint16_t ch;
    uint32_t sent;    // packets sent in the current session
    uint32_t lost24;  // packets lost: 24-bit two's complement in the low bits
    uint32_t jitter;
    uint32_t reserved[4];
} qv_vc_rtp_stats;

typedef struct qv_vc_fax_datapump {
    uint16_t dev;
    uint16_t ch;
    uint16_t word[4]; // 320, 320, 223, 32
} qv_vc_fax_datapump;

typedef struct qv_vc_fax_cfg {
    uint16_t dev;
    uint16_t ch;
    uint32_t word8;   // 14
    uint32_t word12;  // 20
    uint16_t ecMode;  // 2 FEC, 0 redundancy
    uint16_t half18;  // 50
    uint16_t half20;  // 2000
    uint16_t half22;  // 410
    uint8_t byte24;   // 13
    uint8_t byte25;   // 1
    uint8_t ecDepth;  // 1 FEC, 4 redundancy
    uint8_t byte27;   // 4
    uint8_t byte28;   // 2
    uint8_t byte29;   // 0xC5
    uint8_t byte30;   // 0
    uint8_t reserved;
} qv_vc_fax_cfg;

typedef struct qv_vc_t38 {
    uint16_t dev;
    uint16_t ch;
    uint32_t tcf;        // 1 local TCF, 2 transferred TCF
    uint32_t word8;      // 2
    uint32_t maxBitRate;
    uint32_t ec;         // 0 redundancy, 1 FEC
    uint16_t maxBuffer;
    uint16_t maxDatagram;
    uint8_t version;
    uint8_t reserved[3];
} qv_vc_t38;

// A mapping from a source unit (dev, ch, kind given by the request) to a
// partner on the same device.
typedef struct qv_vc_map {
    uint16_t dev;
    uint16_t ch;
    uint16_t dstCh;
    uint16_t reserved;
    uint32_t dstType; // QV_VC_MAPDST_*
    uint32_t zero[2];
} qv_vc_map;

typedef struct qv_vc_pcm_cfg {
    uint16_t dev;
    uint16_t ch;          // PCM channel
    uint32_t slotTx;      // first timeslot
    uint32_t slotRx;      // second timeslot
    uint32_t highway;
    uint32_t coding;      // 2
    uint32_t reserved[2];
} qv_vc_pcm_cfg;

// NAT rule; addresses and port in network byte order.
typedef struct qv_vc_nat_rule {
    uint32_t dstIp;
    uint8_t dstMac[6];
    uint16_t reserved;
    uint32_t srcIp;
    uint8_t srcMac[6];
    uint16_t port; // the coder's UDP port; rules are identified by it
} qv_vc_nat_rule;

// ---------------------------------------------------------------------------
// Operations

// Opens a device node (QV_VC_NODE_VOICE or QV_VC_NODE_NAT). Returns the
// descriptor, or -1 (errno ENOENT unknown node, ECONNREFUSED/ENOENT no chip).
int qv_vc_open(const char* node);

// Issues one request with its record. Returns 0 accepted, -1 refused; the
// capability query answers as described at the top.
int qv_vc_request(int fd, qv_vc_req req, void* record);

// The same with a data buffer that the record describes (QV_VC_COEF_DOWNLOAD).
int qv_vc_request_data(int fd, qv_vc_req req, void* record, const void* data, uint32_t length);

// Closes a descriptor returned by qv_vc_open. Returns 0, or -1 (EBADF).
int qv_vc_close(int fd);

// The record size of a request, 0 for an unknown request.
size_t qv_vc_record_size(qv_vc_req req);
// The short name of a request ("ring_start"), "" for an unknown one.
const char* qv_vc_req_name(qv_vc_req req);
// The request of a short name, QV_VC_REQ_NONE when unknown.
qv_vc_req qv_vc_req_by_name(const char* name);
// The node a request belongs to: 0 the voice device, 1 the NAT device.
int qv_vc_req_node(qv_vc_req req);

// Where requests go. The default (null backend) is the qv_chipsim daemon.
// A backend opens a node into a handle and an event descriptor that the
// library then owns, serves requests on the handle and closes it.
typedef struct qv_vc_backend {
    void* ctx;
    int (*open)(void* ctx, const char* node, int* handle);   // returns the event descriptor or -1
    int (*request)(void* ctx, int handle, qv_vc_req req, void* record, size_t size,
                   const void* data, uint32_t length);
    void (*close)(void* ctx, int handle);
} qv_vc_backend;

// Installs a backend for descriptors opened afterwards (null: the daemon).
// Descriptors already open keep the backend they were opened with.
void qv_vc_set_backend(const qv_vc_backend* backend);

// Path of the daemon's driver socket and of its control socket.
const char* qv_vc_socket_path(void);
const char* qv_vc_control_path(void);

// The address that stands for an address of the chip's internal link
// (10.2.1.81 the host end, 10.2.1.82 the chip; network byte order) in this
// network namespace: the address itself where an interface carries it (a
// test's namespace whose lo holds them), otherwise the loopback address with
// the same last three bytes (10.2.1.82 -> 127.2.1.82), so that traffic
// between the two ends never leaves the host. Any other address is returned
// unchanged.
uint32_t qv_vc_link_address(uint32_t address);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(qv_vc_line) == 4, "record size");
static_assert(sizeof(qv_vc_value) == 8, "record size");
static_assert(sizeof(qv_vc_dev_start) == 4, "record size");
static_assert(sizeof(qv_vc_cap) == 12, "record size");
static_assert(sizeof(qv_vc_coef) == 12, "record size");
static_assert(sizeof(qv_vc_pcm_if) == 24, "record size");
static_assert(sizeof(qv_vc_cid_cfg) == 68, "record size");
static_assert(sizeof(qv_vc_event) == 28, "record size");
static_assert(sizeof(qv_vc_detect) == 12 + 16 * QV_VC_DETECT_MAX, "record size");
static_assert(sizeof(qv_vc_line_timing) == 16, "record size");
static_assert(sizeof(qv_vc_line_gain) == 12, "record size");
static_assert(sizeof(qv_vc_ring_cadence) == 92, "record size");
static_assert(sizeof(qv_vc_tone) == 4 * (3 + 4 + 4 + 6 + 6 + 1 + 1 + QV_VC_TONE_COMPOSED_MAX), "record size");
static_assert(sizeof(qv_vc_tone_play) == 16, "record size");
static_assert(sizeof(qv_vc_cid_element) == 76, "record size");
static_assert(sizeof(qv_vc_cid_msg) == 16 + 76 * QV_VC_CID_ELEMENTS_MAX, "record size");
static_assert(sizeof(qv_vc_jb) == 14, "record size");
static_assert(sizeof(qv_vc_lec) == 24, "record size");
static_assert(sizeof(qv_vc_rfc2833) == 20, "record size");
static_assert(sizeof(qv_vc_payload_table) == 74, "record size");
static_assert(sizeof(qv_vc_rtp_cfg) == 28, "record size");
static_assert(sizeof(qv_vc_enc_cfg) == 16, "record size");
static_assert(sizeof(qv_vc_dec_cfg) == 12, "record size");
static_assert(sizeof(qv_vc_coder_addr) == 44, "record size");
static_assert(sizeof(qv_vc_srtp_key) == 32, "record size");
static_assert(sizeof(qv_vc_srtp_cfg) == 24, "record size");
static_assert(sizeof(qv_vc_coder_gain) == 12, "record size");
static_assert(sizeof(qv_vc_rtp_stats) == 32, "record size");
static_assert(sizeof(qv_vc_fax_datapump) == 12, "record size");
static_assert(sizeof(qv_vc_fax_cfg) == 28, "record size");
static_assert(sizeof(qv_vc_t38) == 28, "record size");
static_assert(sizeof(qv_vc_map) == 20, "record size");
static_assert(sizeof(qv_vc_pcm_cfg) == 28, "record size");
static_assert(sizeof(qv_vc_nat_rule) == 24, "record size");
#endif
