// The transaction as the test client sees it: a header, a field list it
// builds, and a received part with accessors. Coded here on its own, without
// the server's UTransact and UFieldData, so that tests check the server
// against an independent reading of the wire format: the handshake, the
// transaction header and the field list of docs/protocol.md. Integers read
// back unsigned (1 byte: the byte; 2: the 16-bit value; 4 or more: the first
// four bytes; 3, empty or missing: 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t kTestHandshakeSize = 12;
constexpr size_t kTestAnswerSize = 8;
constexpr size_t kTestHeaderSize = 20;

struct STestField {
    uint16_t id = 0;
    std::vector<uint8_t> bytes;
};

// A field list under construction. It adds exactly what it is asked for,
// empty fields and id 0 included, so tests can also build lists the server
// would never send.
class CTestFields {
public:
    CTestFields& AddInteger(uint16_t id, uint32_t value);      // 2 bytes below 65536, else 4
    CTestFields& AddText(uint16_t id, std::string_view text);  // bare bytes, no length
    CTestFields& AddBytes(uint16_t id, std::span<const uint8_t> bytes);

    const std::vector<STestField>& Fields() const { return fields_; }
    // count:u16 then the fields, as on the wire.
    std::vector<uint8_t> Flatten() const;

private:
    std::vector<STestField> fields_;
};

struct STestHeader {
    uint8_t flags = 0;
    uint8_t isReply = 0;
    uint16_t type = 0;
    uint32_t id = 0;
    uint32_t error = 0;
    uint32_t totalSize = 0;
    uint32_t dataSize = 0;

    void Encode(uint8_t out[kTestHeaderSize]) const;
    static STestHeader Decode(const uint8_t in[kTestHeaderSize]);
};

// One part of a request sent in pieces.
struct STestPart {
    uint32_t dataSize = 0;   // bytes of the flattened list this part carries
    uint32_t totalSize = 0;  // total size this part announces
};

// One transaction part as received.
struct STestTransaction {
    uint8_t flags = 0;
    bool isReply = false;
    uint16_t type = 0;
    uint32_t id = 0;
    uint32_t error = 0;
    uint32_t totalSize = 0;
    std::vector<uint8_t> data;       // the part's data exactly as received
    std::vector<STestField> fields;  // the fields that could be read from it
    // The data is exactly a count and that many whole fields, nothing after.
    bool wellFormed = false;

    // From a header and its data; fields and wellFormed are worked out.
    static STestTransaction Decode(const STestHeader& header, std::vector<uint8_t> data);

    // The first field with the id, or null.
    const STestField* Find(uint16_t id) const;
    bool Has(uint16_t id) const { return Find(id) != nullptr; }
    // Integer and text readings of the first field with the id (0 or empty
    // when missing).
    uint32_t GetInteger(uint16_t id) const;
    std::string GetText(uint16_t id) const;
    // Every field with the id, in order.
    std::vector<const STestField*> FindAll(uint16_t id) const;
    std::vector<uint32_t> GetIntegers(uint16_t id) const;
    std::vector<std::string> GetTexts(uint16_t id) const;
    // A one-line account for failure messages: type, id, flags, fields.
    std::string Describe() const;
};

// The integer reading rule on raw field bytes.
uint32_t DecodeTestInteger(std::span<const uint8_t> bytes);
