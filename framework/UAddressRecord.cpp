/*
 * Turns an in-memory address record into a destination, and an IPv4 address into dotted text. The
 * family picks the reading: a numeric record is copied field by field, while a by-name one has its
 * text split into host and port. A malformed record raises an error, so a caller gets a
 * destination only from a complete parse.
 */
#include "framework/UAddressRecord.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/SError.h"
#include "framework/UTransport.h"

namespace {

bool ParsePort(const char* digits, uint16_t* port) {
    size_t count = strlen(digits);
    // The digit check refuses the signs and leading spaces strtoul would accept, and five digits
    // cannot overflow it.
    if (count == 0 || count > 5 || strspn(digits, "0123456789") != count) return false;
    unsigned long value = strtoul(digits, nullptr, 10);
    if (value == 0 || value > 65535) return false;
    *port = uint16_t(value);
    return true;
}

// A by-name record: the record's port wins over one in the text; without
// one, the text must carry it.
SDestination ParseNamedRecord(const uint8_t* record, uint32_t size) {
    SDestination to;
    uint8_t length = record[4];
    // Five header bytes plus the text must fit: a 9-byte text needs a size of at least 14.
    if (length == 0 || 5u + length > size) RaiseError(errClass_Net, errNet_BadAddress);
    memcpy(&to.port, record + 2, 2);
    memcpy(to.name, record + 5, length);
    // A length byte is at most 255, so the terminator fits the 256-byte name.
    to.name[length] = 0;
    char* colon = strchr(to.name, ':');
    if (colon) *colon = 0;
    // With record port 0, "host:5500" gives 5500; with a nonzero record port, whatever follows the
    // colon is ignored unchecked.
    if (to.port == 0 && (!colon || !ParsePort(colon + 1, &to.port)))
        RaiseError(errClass_Net, errNet_BadAddress);
    // Catches text such as ":80", which is empty only after the cut.
    if (to.name[0] == 0) RaiseError(errClass_Net, errNet_BadAddress);
    in_addr dotted;
    if (inet_pton(AF_INET, to.name, &dotted) == 1) {
        to.address = dotted.s_addr;
        // An empty name marks the address as the field to use.
        to.name[0] = 0;
    }
    return to;
}

}  // namespace

namespace UAddressRecord {

SDestination Parse(const void* address, uint32_t size) {
    auto* record = static_cast<const uint8_t*>(address);
    if (size < 6) RaiseError(errClass_Net, errNet_BadAddress);
    uint16_t family;
    memcpy(&family, record, 2);
    if (family == addrFamily_Name) return ParseNamedRecord(record, size);
    if (family != addrFamily_Inet || size < sizeof(SInetAddress))
        RaiseError(errClass_Net, errNet_BadAddress);
    SDestination to;
    memcpy(&to.port, record + 2, 2);
    memcpy(&to.address, record + 4, 4);
    return to;
}

uint32_t Format(uint32_t address, char* text, uint32_t capacity) {
    uint8_t octets[4];
    memcpy(octets, &address, 4);
    char line[16];
    int n = snprintf(line, sizeof line, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
    uint32_t length = std::min(uint32_t(n), capacity);
    // With null text nothing is written, but the length, still capped by capacity, is returned.
    if (text) memcpy(text, line, length);
    return length;
}

}  // namespace UAddressRecord
