// The RADIUS dictionary compiled into the program (attributes, values and
// the one vendor) and the attribute-value pairs built from it.
//
// A pair's attribute holds the attribute number in its low 16 bits and the
// vendor number in its high 16 bits (0 for a standard attribute). A vendor
// attribute takes its name and type from the standard attribute with the
// same number (vendor attribute 32 is a string because attribute 32,
// NAS-Identifier, is one).
//
//   value_pair* list = nullptr;
//   uint32_t port = 3;
//   avpairAdd(&list, 5, &port, 4, RADIUS_VENDOR);       // vendor attribute 5
//   avpairAdd(&list, PW_USER_NAME, "alice", -1, 0);      // string, own length
//   ...
//   avpairFree(list);
//
// Lists are singly linked; whoever holds the head owns every pair. The
// tables are constant; the functions keep no state (any thread).
#pragma once

#include <cstdint>

enum RadiusAttrType {
    PW_TYPE_STRING = 0,
    PW_TYPE_INTEGER = 1,
    PW_TYPE_IPADDR = 2,
    PW_TYPE_DATE = 3,
};

// Attribute numbers the client uses.
enum RadiusAttrNumber {
    PW_USER_NAME = 1,
    PW_PASSWORD = 2,
    PW_NAS_IP_ADDRESS = 4,
    PW_REPLY_MESSAGE = 18,
    PW_VENDOR_SPECIFIC = 26,
    PW_IDLE_TIMEOUT = 28,
    PW_CALLED_STATION_ID = 30,
    PW_CALLING_STATION_ID = 31,
    PW_ACCT_STATUS_TYPE = 40,
    PW_ACCT_DELAY_TIME = 41,
    PW_ACCT_SESSION_TIME = 46,
};

// The vendor of the system's vendor-specific attributes.
static const int RADIUS_VENDOR = 7391;

static const int RADIUS_NAME_LENGTH = 32;
// Longest string value: an attribute's length byte covers the type and
// length bytes and at most 253 value bytes.
static const int RADIUS_STRING_LENGTH = 253;

struct DictAttr {
    char const* name;
    int value;
    int type;
};

struct DictValue {
    char const* attrName;
    char const* name;
    int value;
};

struct DictVendor {
    char const* name;
    int vendorpec;
};

struct value_pair {
    char name[RADIUS_NAME_LENGTH + 1];
    int attribute;  // number | vendor << 16
    int type;       // RadiusAttrType
    uint32_t value; // integer, address or date; a string's length
    char text[RADIUS_STRING_LENGTH + 1];
    value_pair* next;
};

// The attribute row with that number (the whole 32-bit value compared), or
// null.
DictAttr const* dictGetAttr(int number);
// The vendor row, or null.
DictVendor const* dictGetVend(int vendor);
// Table sizes (for tests).
int dictAttrCount();
int dictValueCount();
DictValue const* dictValue(int index);

// A new pair for the attribute (its row is looked up by the plain number,
// also for a vendor attribute), or null when the number or the vendor is
// unknown or the value cannot be assigned.
value_pair* avpairNew(int number, void const* value, int length, int vendor);
// Strings: length -1 means the value's own string length; 254 or more
// fails. Integers, addresses and dates: the 32-bit number value points to.
// 0 on success, -1 on failure.
int avpairAssign(value_pair* pair, void const* value, int length);
// Appends a new pair; the pair, or null when none could be made.
value_pair* avpairAdd(value_pair** list, int number, void const* value, int length, int vendor);
// Puts pair behind `after`, or at the head when after is null.
void avpairInsert(value_pair** list, value_pair* after, value_pair* pair);
// Unlinks and frees every pair of that number and vendor.
void avpairDelete(value_pair** list, int number, int vendor);
void avpairFree(value_pair* list);
// Parses n bytes of attributes (as inside a packet, vendor 0; inside a
// Vendor-Specific attribute, that vendor) and appends them to list, keeping
// packet order. A malformed attribute (length below 2 or beyond the bytes,
// trailing single byte, an attribute missing from the dictionary, an
// integer or address that is not 4 bytes, a date) frees the whole list and
// gives null. A Vendor-Specific attribute needs at least 4 value bytes; one
// of an unknown vendor is skipped. The result is the list (null when empty).
value_pair* avpairGen(value_pair* list, unsigned char const* bytes, int n, int vendor);
