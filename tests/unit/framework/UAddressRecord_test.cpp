#include "framework/UAddressRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/SError.h"
#include "framework/UTransport.h"

namespace {

std::vector<uint8_t> Named(uint16_t port, const std::string& text) {
    std::vector<uint8_t> record(5 + text.size());
    uint16_t family = addrFamily_Name;
    memcpy(&record[0], &family, 2);
    memcpy(&record[2], &port, 2);
    record[4] = uint8_t(text.size());
    memcpy(record.data() + 5, text.data(), text.size());
    return record;
}

// Where a by-name record leads: only the host part is looked up, and the
// record's own port wins over the text's. (Refused records are covered with
// the datagrams that carry them, in UTransport_test.)
TEST(UAddressRecordTest, NamedRecordsSplitIntoHostAndPort) {
    struct {
        uint16_t recordPort;
        const char* text;
        const char* name;  // "" when the text is a dotted address
        uint32_t address;  // network order, as in memory
        uint16_t port;
    } cases[] = {
        {0, "tracker.example:5499", "tracker.example", 0, 5499},
        {7, "tracker.example:5499", "tracker.example", 0, 7},
        {7, "tracker.example", "tracker.example", 0, 7},
        {0, "10.1.2.3:65535", "", 0x0302010A, 65535},
        {0, "localhost:1", "localhost", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto record = Named(c.recordPort, c.text);
        SDestination to = UAddressRecord::Parse(record.data(), uint32_t(record.size()));
        EXPECT_STREQ(to.name, c.name);
        EXPECT_EQ(to.address, c.address);
        EXPECT_EQ(to.port, c.port);
    }
}

TEST(UAddressRecordTest, FormatPrintsFourOctetsCutToTheCapacity) {
    char text[16];
    uint32_t address = 0x0100007F;  // 127.0.0.1 as it lies in memory
    uint32_t n = UAddressRecord::Format(address, text, sizeof text);
    EXPECT_EQ(std::string(text, n), "127.0.0.1");
    EXPECT_EQ(UAddressRecord::Format(0xFFFFFFFF, text, sizeof text), 15u);
    EXPECT_EQ(UAddressRecord::Format(address, text, 4), 4u);
    EXPECT_EQ(std::string(text, 4), "127.");
}

}  // namespace
