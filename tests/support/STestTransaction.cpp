/*
 * Builds and reads transactions as bytes. The field list keeps copies of what it is given and
 * flattens them behind a count; a header goes to and from its 20 bytes; a received part is split
 * back into fields, which the accessors then search. Decoding raises nothing on a bad list: it
 * stops at the first field that does not fit and keeps those before it, so a test can still look
 * at them. Integer accessors share one reading rule, which goes by the length of the field.
 */
#include "tests/support/STestTransaction.h"

#include <cstdio>

#include "framework/UBytes.h"

CTestFields& CTestFields::AddInteger(uint16_t id, uint32_t value) {
    uint8_t bytes[4];
    // 65535 goes out as FF FF, 65536 as 00 01 00 00.
    if (value < 65536) {
        UBytes::PutU16(bytes, uint16_t(value));
        return AddBytes(id, std::span<const uint8_t>(bytes, 2));
    }
    UBytes::PutU32(bytes, value);
    return AddBytes(id, std::span<const uint8_t>(bytes, 4));
}

CTestFields& CTestFields::AddText(uint16_t id, std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return AddBytes(id, std::span<const uint8_t>(p, text.size()));
}

CTestFields& CTestFields::AddBytes(uint16_t id, std::span<const uint8_t> bytes) {
    fields_.push_back({id, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    // Returning the list itself lets calls be chained.
    return *this;
}

std::vector<uint8_t> CTestFields::Flatten() const {
    std::vector<uint8_t> out(2);
    UBytes::PutU16(out.data(), uint16_t(fields_.size()));
    for (const STestField& field : fields_) {
        // The place is kept as an index because resize may move the bytes. Field 102 with the text
        // "ab" comes out as 00 66 00 02 61 62.
        size_t at = out.size();
        out.resize(at + 4);
        UBytes::PutU16(&out[at], field.id);
        UBytes::PutU16(&out[at + 2], uint16_t(field.bytes.size()));
        out.insert(out.end(), field.bytes.begin(), field.bytes.end());
    }
    return out;
}

void STestHeader::Encode(uint8_t out[kTestHeaderSize]) const {
    out[0] = flags;
    out[1] = isReply;
    UBytes::PutU16(out + 2, type);
    UBytes::PutU32(out + 4, id);
    UBytes::PutU32(out + 8, error);
    UBytes::PutU32(out + 12, totalSize);
    UBytes::PutU32(out + 16, dataSize);
}

STestHeader STestHeader::Decode(const uint8_t in[kTestHeaderSize]) {
    STestHeader h;
    h.flags = in[0];
    h.isReply = in[1];
    h.type = UBytes::GetU16(in + 2);
    h.id = UBytes::GetU32(in + 4);
    h.error = UBytes::GetU32(in + 8);
    h.totalSize = UBytes::GetU32(in + 12);
    h.dataSize = UBytes::GetU32(in + 16);
    return h;
}

STestTransaction STestTransaction::Decode(const STestHeader& header, std::vector<uint8_t> data) {
    STestTransaction t;
    t.flags = header.flags;
    t.isReply = header.isReply != 0;
    t.type = header.type;
    t.id = header.id;
    t.error = header.error;
    t.totalSize = header.totalSize;
    t.data = std::move(data);

    // The reader runs over the data already moved into the result; each field below gets its own
    // copy of its bytes.
    UBytes::CReader reader(t.data);
    uint16_t count = 0;
    // Data too short for a count gives no fields and stays marked as not well formed.
    if (!reader.GetU16(count)) return t;
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t id = 0;
        uint16_t size = 0;
        std::span<const uint8_t> bytes;
        if (!reader.GetU16(id) || !reader.GetU16(size) || !reader.GetBytes(size, bytes)) return t;
        t.fields.push_back({id, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }
    // Reached only when every counted field was read whole. A count of 0 with nothing after it is
    // well formed; one byte left over is enough to make it not so.
    t.wellFormed = reader.Remaining() == 0;
    return t;
}

// The pointer leads into the fields of this transaction, so it must not outlive them or be kept
// across a change to the vector.
const STestField* STestTransaction::Find(uint16_t id) const {
    for (const STestField& field : fields)
        if (field.id == id) return &field;
    return nullptr;
}

uint32_t STestTransaction::GetInteger(uint16_t id) const {
    const STestField* field = Find(id);
    return field ? DecodeTestInteger(field->bytes) : 0;
}

std::string STestTransaction::GetText(uint16_t id) const {
    const STestField* field = Find(id);
    return field ? std::string(field->bytes.begin(), field->bytes.end()) : std::string();
}

std::vector<const STestField*> STestTransaction::FindAll(uint16_t id) const {
    std::vector<const STestField*> found;
    for (const STestField& field : fields)
        if (field.id == id) found.push_back(&field);
    return found;
}

std::vector<uint32_t> STestTransaction::GetIntegers(uint16_t id) const {
    std::vector<uint32_t> values;
    for (const STestField* field : FindAll(id)) values.push_back(DecodeTestInteger(field->bytes));
    return values;
}

std::vector<std::string> STestTransaction::GetTexts(uint16_t id) const {
    std::vector<std::string> texts;
    for (const STestField* field : FindAll(id))
        texts.emplace_back(field->bytes.begin(), field->bytes.end());
    return texts;
}

std::string STestTransaction::Describe() const {
    char head[160];
    snprintf(head, sizeof head, "%s type %u id %u error %u total %u data %zu%s, fields:",
             isReply ? "reply" : "request", unsigned(type), unsigned(id), unsigned(error),
             unsigned(totalSize), data.size(), wellFormed ? "" : " (malformed list)");
    std::string text = head;
    for (const STestField& field : fields) {
        char item[40];
        // The longest item, a five-digit id and a twenty-digit size, takes 28 characters and the
        // final NUL, so 40 are enough.
        snprintf(item, sizeof item, " %u[%zu]", unsigned(field.id), field.bytes.size());
        text += item;
    }
    return text;
}

uint32_t DecodeTestInteger(std::span<const uint8_t> bytes) {
    switch (bytes.size()) {
        case 0:
        case 3:
            return 0;
        case 1:
            return bytes[0];
        case 2:
            return UBytes::GetU16(bytes.data());
        // Bytes after the fourth are ignored: 00 00 01 00 09 reads as 256.
        default:
            return UBytes::GetU32(bytes.data());
    }
}
