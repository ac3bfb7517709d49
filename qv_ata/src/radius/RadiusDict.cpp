// The dictionary tables and the attribute-value pairs.
#include "RadiusDict.h"

#include <cstring>
#include <new>

namespace {

// Searched from the top by number, so row order has no meaning (Expiration, 21, stands near the
// end) and the first of two rows with the same number would win. The type in a row decides how a
// value is stored, also for a vendor attribute that avpairNew builds from the same number. A
// number above 255 cannot be read from a packet, where the type is a single byte.
const DictAttr kAttributes[] = {
    {"User-Name", 1, PW_TYPE_STRING},
    {"Password", 2, PW_TYPE_STRING},
    {"CHAP-Password", 3, PW_TYPE_STRING},
    {"NAS-IP-Address", 4, PW_TYPE_IPADDR},
    {"NAS-Port-Id", 5, PW_TYPE_INTEGER},
    {"Service-Type", 6, PW_TYPE_INTEGER},
    {"Framed-Protocol", 7, PW_TYPE_INTEGER},
    {"Framed-IP-Address", 8, PW_TYPE_IPADDR},
    {"Framed-IP-Netmask", 9, PW_TYPE_IPADDR},
    {"Framed-Routing", 10, PW_TYPE_INTEGER},
    {"Filter-Id", 11, PW_TYPE_STRING},
    {"Framed-MTU", 12, PW_TYPE_INTEGER},
    {"Framed-Compression", 13, PW_TYPE_INTEGER},
    {"Login-IP-Host", 14, PW_TYPE_IPADDR},
    {"Login-Service", 15, PW_TYPE_INTEGER},
    {"Login-TCP-Port", 16, PW_TYPE_INTEGER},
    {"Reply-Message", 18, PW_TYPE_STRING},
    {"Callback-Number", 19, PW_TYPE_STRING},
    {"Callback-Id", 20, PW_TYPE_STRING},
    {"Framed-Route", 22, PW_TYPE_STRING},
    {"Framed-IPX-Network", 23, PW_TYPE_IPADDR},
    {"State", 24, PW_TYPE_STRING},
    {"Class", 25, PW_TYPE_STRING},
    {"Vendor-Specific", 26, PW_TYPE_STRING},
    {"Session-Timeout", 27, PW_TYPE_INTEGER},
    {"Idle-Timeout", 28, PW_TYPE_INTEGER},
    {"Termination-Action", 29, PW_TYPE_INTEGER},
    {"Called-Station-Id", 30, PW_TYPE_STRING},
    {"Calling-Station-Id", 31, PW_TYPE_STRING},
    {"NAS-Identifier", 32, PW_TYPE_STRING},
    {"Proxy-State", 33, PW_TYPE_STRING},
    {"Login-LAT-Service", 34, PW_TYPE_STRING},
    {"Login-LAT-Node", 35, PW_TYPE_STRING},
    {"Login-LAT-Group", 36, PW_TYPE_STRING},
    {"Framed-AppleTalk-Link", 37, PW_TYPE_INTEGER},
    {"Framed-AppleTalk-Network", 38, PW_TYPE_INTEGER},
    {"Framed-AppleTalk-Zone", 39, PW_TYPE_STRING},
    {"Acct-Status-Type", 40, PW_TYPE_INTEGER},
    {"Acct-Delay-Time", 41, PW_TYPE_INTEGER},
    {"Acct-Input-Octets", 42, PW_TYPE_INTEGER},
    {"Acct-Output-Octets", 43, PW_TYPE_INTEGER},
    {"Acct-Session-Id", 44, PW_TYPE_STRING},
    {"Acct-Authentic", 45, PW_TYPE_INTEGER},
    {"Acct-Session-Time", 46, PW_TYPE_INTEGER},
    {"Acct-Input-Packets", 47, PW_TYPE_INTEGER},
    {"Acct-Output-Packets", 48, PW_TYPE_INTEGER},
    {"Acct-Terminate-Cause", 49, PW_TYPE_INTEGER},
    {"Acct-Multi-Session-Id", 50, PW_TYPE_STRING},
    {"Acct-Link-Count", 51, PW_TYPE_INTEGER},
    {"Event-Timestamp", 55, PW_TYPE_INTEGER},
    {"CHAP-Challenge", 60, PW_TYPE_STRING},
    {"NAS-Port-Type", 61, PW_TYPE_INTEGER},
    {"Port-Limit", 62, PW_TYPE_INTEGER},
    {"Login-LAT-Port", 63, PW_TYPE_INTEGER},
    {"Connect-Info", 77, PW_TYPE_STRING},
    {"NAS-IPv6-Address", 95, PW_TYPE_STRING},
    {"Framed-Interface-Id", 96, PW_TYPE_STRING},
    {"Framed-IPv6-Prefix", 97, PW_TYPE_STRING},
    {"Login-IPv6-Host", 98, PW_TYPE_STRING},
    {"Framed-IPv6-Route", 99, PW_TYPE_STRING},
    {"Framed-IPv6-Pool", 100, PW_TYPE_STRING},
    {"Huntgroup-Name", 221, PW_TYPE_STRING},
    {"User-Category", 1029, PW_TYPE_STRING},
    {"Group-Name", 1030, PW_TYPE_STRING},
    {"Simultaneous-Use", 1034, PW_TYPE_INTEGER},
    {"Strip-User-Name", 1035, PW_TYPE_INTEGER},
    {"Fall-Through", 1036, PW_TYPE_INTEGER},
    {"Add-Port-To-IP-Address", 1037, PW_TYPE_INTEGER},
    {"Exec-Program", 1038, PW_TYPE_STRING},
    {"Exec-Program-Wait", 1039, PW_TYPE_STRING},
    {"Hint", 1040, PW_TYPE_STRING},
    {"Expiration", 21, PW_TYPE_DATE},
    {"Auth-Type", 1000, PW_TYPE_INTEGER},
    {"Menu", 1001, PW_TYPE_STRING},
    {"Termination-Menu", 1002, PW_TYPE_STRING},
    {"Prefix", 1003, PW_TYPE_STRING},
    {"Suffix", 1004, PW_TYPE_STRING},
    {"Group", 1005, PW_TYPE_STRING},
    {"Crypt-Password", 1006, PW_TYPE_STRING},
    {"Connect-Rate", 1007, PW_TYPE_INTEGER},
};

// No operation of the client reads this table; it names the values for
// whoever reads the dictionary.
const DictValue kValues[] = {
    {"Service-Type", "Login-User", 1},
    {"Service-Type", "Framed-User", 2},
    {"Service-Type", "Callback-Login-User", 3},
    {"Service-Type", "Callback-Framed-User", 4},
    {"Service-Type", "Outbound-User", 5},
    {"Service-Type", "Administrative-User", 6},
    {"Service-Type", "NAS-Prompt-User", 7},
    {"Framed-Protocol", "PPP", 1},
    {"Framed-Protocol", "SLIP", 2},
    {"Framed-Routing", "None", 0},
    {"Framed-Routing", "Broadcast", 1},
    {"Framed-Routing", "Listen", 2},
    {"Framed-Routing", "Broadcast-Listen", 3},
    {"Framed-Compression", "None", 0},
    {"Framed-Compression", "Van-Jacobson-TCP-IP", 1},
    {"Login-Service", "Telnet", 0},
    {"Login-Service", "Rlogin", 1},
    {"Login-Service", "TCP-Clear", 2},
    {"Login-Service", "PortMaster", 3},
    {"Acct-Status-Type", "Start", 1},
    {"Acct-Status-Type", "Stop", 2},
    {"Acct-Status-Type", "Alive", 3},
    {"Acct-Status-Type", "Accounting-On", 7},
    {"Acct-Status-Type", "Accounting-Off", 8},
    {"Acct-Authentic", "RADIUS", 1},
    {"Acct-Authentic", "Local", 2},
    {"Acct-Authentic", "PowerLink128", 100},
    {"Termination-Action", "Default", 0},
    {"Termination-Action", "RADIUS-Request", 1},
    {"NAS-Port-Type", "Async", 0},
    {"NAS-Port-Type", "Sync", 1},
    {"NAS-Port-Type", "ISDN", 2},
    {"NAS-Port-Type", "ISDN-V120", 3},
    {"NAS-Port-Type", "ISDN-V110", 4},
    {"Acct-Terminate-Cause", "User-Request", 1},
    {"Acct-Terminate-Cause", "Lost-Carrier", 2},
    {"Acct-Terminate-Cause", "Lost-Service", 3},
    {"Acct-Terminate-Cause", "Idle-Timeout", 4},
    {"Acct-Terminate-Cause", "Session-Timeout", 5},
    {"Acct-Terminate-Cause", "Admin-Reset", 6},
    {"Acct-Terminate-Cause", "Admin-Reboot", 7},
    {"Acct-Terminate-Cause", "Port-Error", 8},
    {"Acct-Terminate-Cause", "NAS-Error", 9},
    {"Acct-Terminate-Cause", "NAS-Request", 10},
    {"Acct-Terminate-Cause", "NAS-Reboot", 11},
    {"Acct-Terminate-Cause", "Port-Unneeded", 12},
    {"Acct-Terminate-Cause", "Port-Preempted", 13},
    {"Acct-Terminate-Cause", "Port-Suspended", 14},
    {"Acct-Terminate-Cause", "Service-Unavailable", 15},
    {"Acct-Terminate-Cause", "Callback", 16},
    {"Acct-Terminate-Cause", "User-Error", 17},
    {"Acct-Terminate-Cause", "Host-Request", 18},
    {"Auth-Type", "Local", 0},
    {"Auth-Type", "System", 1},
    {"Auth-Type", "SecurID", 2},
    {"Auth-Type", "Crypt-Local", 3},
    {"Auth-Type", "Reject", 4},
    {"Auth-Type", "Pam", 253},
    {"Auth-Type", "Accept", 254},
    {"Fall-Through", "No", 0},
    {"Fall-Through", "Yes", 1},
    {"Add-Port-To-IP-Address", "No", 0},
    {"Add-Port-To-IP-Address", "Yes", 1},
};

// The vendor numbers avpairNew accepts. 0 has no row because it marks a standard attribute, so
// avpairNew tests for it before looking here.
const DictVendor kVendors[] = {
    {"Quorvantel", RADIUS_VENDOR},
};

// Adding or removing a row without changing the count here stops the build, so an accidental edit
// of a table shows up at once.
static_assert(sizeof kAttributes / sizeof kAttributes[0] == 80, "80 attributes");
static_assert(sizeof kValues / sizeof kValues[0] == 63, "63 values");

} // namespace

DictAttr const* dictGetAttr(int number)
{
    for (DictAttr const& a : kAttributes) {
        if (a.value == number)
            return &a;
    }
    return nullptr;
}

DictVendor const* dictGetVend(int vendor)
{
    for (DictVendor const& v : kVendors) {
        if (v.vendorpec == vendor)
            return &v;
    }
    return nullptr;
}

int dictAttrCount()
{
    return static_cast<int>(sizeof kAttributes / sizeof kAttributes[0]);
}

int dictValueCount()
{
    return static_cast<int>(sizeof kValues / sizeof kValues[0]);
}

// Valid indexes run from 0 to dictValueCount() - 1, so 0 to 62 with the present table; -1 and 63
// both give null, which lets a caller walk the table until null.
DictValue const* dictValue(int index)
{
    if (index < 0 || index >= dictValueCount())
        return nullptr;
    return &kValues[index];
}

// Looks the row up by the plain number, then stores number and vendor together: number 5 with
// vendor 7391 becomes 0x1cdf0005, and with vendor 0 it stays 5. The new pair belongs to the caller
// and is in no list yet.
value_pair* avpairNew(int number, void const* value, int length, int vendor)
{
    DictAttr const* attr = dictGetAttr(number);
    if (attr == nullptr)
        return nullptr;
    if (vendor != 0 && dictGetVend(vendor) == nullptr)
        return nullptr;
    // The nothrow form turns a failed allocation into the null result that callers already handle,
    // instead of an exception.
    value_pair* pair = new (std::nothrow) value_pair();
    if (pair == nullptr)
        return nullptr;
    // strncpy writes no terminator when the name fills all 32 characters, so the next line sets
    // it.
    strncpy(pair->name, attr->name, RADIUS_NAME_LENGTH);
    pair->name[RADIUS_NAME_LENGTH] = '\0';
    pair->attribute = number | (vendor << 16);
    pair->type = attr->type;
    pair->next = nullptr;
    // The pair is not linked anywhere yet, so it must be freed here when the value is refused, for
    // instance a string of 254 bytes.
    if (avpairAssign(pair, value, length) != 0) {
        delete pair;
        return nullptr;
    }
    return pair;
}

int avpairAssign(value_pair* pair, void const* value, int length)
{
    if (pair == nullptr || value == nullptr)
        return -1;
    switch (pair->type) {
    case PW_TYPE_STRING: {
        // Looks at 254 bytes at most. A text of 300 characters therefore measures 254 and is
        // refused by the check below rather than cut short, and the scan stays bounded when no
        // terminator turns up.
        if (length == -1)
            length = static_cast<int>(strnlen(static_cast<char const*>(value), RADIUS_STRING_LENGTH + 1));
        if (length < 0 || length > RADIUS_STRING_LENGTH)
            return -1;
        // With an explicit length the bytes are copied as they are, zero bytes included. That is
        // why value keeps the length: strlen on text could come out shorter.
        memcpy(pair->text, value, static_cast<size_t>(length));
        pair->text[length] = '\0';
        pair->value = static_cast<uint32_t>(length);
        return 0;
    }
    case PW_TYPE_INTEGER:
    case PW_TYPE_IPADDR:
    case PW_TYPE_DATE: {
        uint32_t v;
        // Takes the number in the host's own byte order and ignores length; the swap to network
        // order happens when the packet is written. memcpy also allows a value that is not aligned
        // for a 32-bit read.
        memcpy(&v, value, sizeof v);
        pair->value = v;
        return 0;
    }
    default:
        return -1;
    }
}

// The list stays unchanged when no pair can be made. Otherwise the new pair goes to the end, so a
// packet carries its attributes in the order of the calls.
value_pair* avpairAdd(value_pair** list, int number, void const* value, int length, int vendor)
{
    value_pair* pair = avpairNew(number, value, length, vendor);
    if (pair == nullptr)
        return nullptr;
    // Ends on the last pair, or stays null for an empty list, which makes avpairInsert put the new
    // pair at the head.
    value_pair* last = *list;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    avpairInsert(list, last, pair);
    return pair;
}

void avpairInsert(value_pair** list, value_pair* after, value_pair* pair)
{
    if (after == nullptr) {
        pair->next = *list;
        *list = pair;
        return;
    }
    pair->next = after->next;
    after->next = pair;
}

void avpairDelete(value_pair** list, int number, int vendor)
{
    // link is the address of the pointer that leads to the current pair: the list head at first,
    // then some pair's next. Removing the first pair and removing a later one are thus the same
    // assignment.
    value_pair** link = list;
    while (*link != nullptr) {
        value_pair* pair = *link;
        // Both halves must match, so deleting number 41 of vendor 0 leaves a vendor attribute 41
        // in place.
        if ((pair->attribute & 0xffff) == number && ((pair->attribute >> 16) & 0xffff) == vendor) {
            *link = pair->next;
            delete pair;
        } else {
            // Moves on only past a pair that is kept. After a removal link already leads to the
            // following pair, so two matches in a row are both removed.
            link = &pair->next;
        }
    }
}

void avpairFree(value_pair* list)
{
    while (list != nullptr) {
        // Read before the delete, because the pair's memory must not be touched afterwards.
        value_pair* next = list->next;
        delete list;
        list = next;
    }
}

namespace {

// Appends the attributes of n bytes to *tail; false on a malformed one.
bool parseAttributes(value_pair**& tail, unsigned char const* bytes, int n, int vendor)
{
    // An attribute is a type byte, a length byte and the value. For 28, 6, 0, 0, 0, 30 the type is
    // 28, the value takes 6 - 2 = 4 bytes and equals 30, and the loop then moves on by 6.
    while (n > 0) {
        if (n < 2)
            return false;
        int type = bytes[0];
        int length = bytes[1];
        // The length counts its own two leading bytes. Without the lower bound a length of 0 would
        // never advance the loop; without the upper one the value would be read past the end of
        // the bytes.
        if (length < 2 || length > n)
            return false;
        unsigned char const* value = bytes + 2;
        int valueLength = length - 2;
        if (type == PW_VENDOR_SPECIFIC && vendor == 0) {
            if (valueLength < 4)
                return false;
            // The vendor number comes most significant byte first: 0, 0, 28, 223 is 28 * 256 + 223
            // = 7391.
            int vendorId = static_cast<int>((uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) |
                                            (uint32_t(value[2]) << 8) | value[3]);
            if (dictGetVend(vendorId) != nullptr &&
                !parseAttributes(tail, value + 4, valueLength - 4, vendorId))
                return false;
        } else {
            DictAttr const* attr = dictGetAttr(type | (vendor << 16));
            if (attr == nullptr)
                return false;
            value_pair* pair = new value_pair();
            strncpy(pair->name, attr->name, RADIUS_NAME_LENGTH);
            pair->name[RADIUS_NAME_LENGTH] = '\0';
            pair->attribute = type | (vendor << 16);
            pair->type = attr->type;
            pair->next = nullptr;
            switch (attr->type) {
            case PW_TYPE_STRING:
                // Always fits: the length byte is at most 255, so the value is at most 253 bytes,
                // which leaves room in text for the terminator.
                memcpy(pair->text, value, static_cast<size_t>(valueLength));
                pair->text[valueLength] = '\0';
                pair->value = static_cast<uint32_t>(valueLength);
                break;
            case PW_TYPE_INTEGER:
            case PW_TYPE_IPADDR:
                // The pair is not linked until the end of this branch, so freeing the list would
                // not reach it and it is deleted here.
                if (valueLength != 4) {
                    delete pair;
                    return false;
                }
                pair->value = (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) |
                              (uint32_t(value[2]) << 8) | value[3];
                break;
            default:
                delete pair;
                return false;
            }
            *tail = pair;
            // tail is a reference to the caller's pointer, so the next attribute is appended
            // behind this one also when parsing continues in another call.
            tail = &pair->next;
        }
        bytes += length;
        n -= length;
    }
    return true;
}

} // namespace

value_pair* avpairGen(value_pair* list, unsigned char const* bytes, int n, int vendor)
{
    // Walks to the final null link. For an empty list this is the address of the parameter itself,
    // so the first parsed pair becomes the head that is returned.
    value_pair** tail = &list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    // On failure the pairs passed in are freed together with the newly parsed ones, so the caller
    // must not use its old head afterwards.
    if (bytes == nullptr || n < 0 || !parseAttributes(tail, bytes, n, vendor)) {
        avpairFree(list);
        return nullptr;
    }
    return list;
}
