// The field list over its flattened bytes.
//
//   list  := count:u16 field*
//   field := id:u16 size:u16 data:size
//
// The list keeps the bytes exactly as they travel. Lookups index the bytes
// once per change: `offsets` holds the byte offset of each well-formed field in
// order (position p is offsets[p - 1]), `byId` the pairs (id, position) sorted
// by id for binary search. The tables keep their capacity across changes, so a
// list reused for request after request stops allocating.
#include "framework/UFieldData.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UDebug.h"

namespace {

constexpr uint32_t kCountSize = 2;
constexpr uint32_t kFieldHeaderSize = 4;
constexpr uint32_t kMaxFieldSize = 65535;
constexpr uint32_t kMaxFieldCount = 65535;

struct SIdEntry {
    uint16_t id;
    uint32_t position;  // from 1
};

}  // namespace

// Whoever changes data must call DropTables afterwards: offsets and cachedPosition describe the
// bytes as they were when the tables were built.
struct SFieldData {
    TBuffer data;  // empty: the list has no data yet

    // Lookup tables, valid while `indexed` is set.
    bool indexed = false;
    std::vector<uint32_t> offsets;
    std::vector<SIdEntry> byId;

    // One-entry cache of the last lookup by id (position 0: missing).
    bool cached = false;
    uint16_t cachedId = 0;
    uint32_t cachedPosition = 0;
};

namespace {

SFieldData* Need(TFieldData list) {
    if (list == nullptr) RaiseError(errClass_General, errGen_BadParam);
    return list;
}

void DropTables(SFieldData* l) {
    l->indexed = false;
    l->cached = false;
}

// Walks the fields from the front and records each one that fits. For the bytes 00 02, 00 65 00 02
// 00 07, 00 66 00 01 09 it stores offsets 2 and 8, and byId holds (101, 1) and (102, 2).
void BuildTables(SFieldData* l) {
    const TBuffer& d = l->data;
    l->offsets.clear();
    l->byId.clear();
    // Data shorter than three bytes cannot hold a field; counting it as none also keeps the
    // unsigned d.size() - at below from wrapping.
    uint32_t count = d.size() >= 3 ? UBytes::GetU16(d.data()) : 0;
    size_t at = kCountSize;
    for (uint32_t i = 0; i < count; i++) {
        // The stored count is only an upper limit: the walk stops at the first field whose header
        // or data runs past the end, and the fields before it stay usable. Since at never passes
        // d.size(), neither subtraction wraps.
        if (d.size() - at < kFieldHeaderSize) break;
        uint16_t size = UBytes::GetU16(d.data() + at + 2);
        if (d.size() - at - kFieldHeaderSize < size) break;
        l->offsets.push_back(uint32_t(at));
        l->byId.push_back({UBytes::GetU16(d.data() + at), uint32_t(l->offsets.size())});
        at += kFieldHeaderSize + size;
    }
    std::sort(l->byId.begin(), l->byId.end(),
              [](const SIdEntry& a, const SIdEntry& b) { return a.id < b.id; });
    // Set last, so that tables left half built by a failed allocation are built again on the next
    // lookup.
    l->indexed = true;
}

SFieldData* Indexed(TFieldData list) {
    SFieldData* l = Need(list);
    if (!l->indexed) BuildTables(l);
    return l;
}

// Position (from 1) of a field with that id, 0 when missing.
uint32_t FindPosition(SFieldData* l, uint16_t id) {
    // Needs tables from Indexed, as nothing here checks the flag. A missing id is cached as
    // position 0, so asking for it again skips the search too.
    if (l->cached && l->cachedId == id) return l->cachedPosition;
    auto it = std::lower_bound(l->byId.begin(), l->byId.end(), id,
                               [](const SIdEntry& e, uint16_t key) { return e.id < key; });
    // lower_bound gives the first entry not below the id, which may be a larger one: with ids 101
    // and 103, a search for 102 lands on 103, hence the comparison for equality.
    uint32_t position = (it != l->byId.end() && it->id == id) ? it->position : 0;
    l->cached = true;
    l->cachedId = id;
    l->cachedPosition = position;
    return position;
}

// The data of the field at a position (from 1); empty when out of range.
std::span<const uint8_t> ViewAt(const SFieldData* l, uint32_t position) {
    if (position == 0 || position > l->offsets.size()) return {};
    // The view borrows the list's own bytes, so it must not be used after the list is changed or
    // disposed.
    const uint8_t* field = l->data.data() + l->offsets[position - 1];
    return {field + kFieldHeaderSize, UBytes::GetU16(field + 2)};
}

std::span<const uint8_t> ViewById(TFieldData list, uint16_t id) {
    SFieldData* l = Indexed(list);
    return ViewAt(l, FindPosition(l, id));
}

// Grows the data by one field header and `length` bytes; returns the field's
// data area.
uint8_t* AppendField(SFieldData* l, uint16_t id, uint32_t length) {
    if (l->data.size() < kCountSize) l->data.assign(kCountSize, 0);
    uint16_t count = UBytes::GetU16(l->data.data());
    // One more would wrap the 16-bit count to 0.
    if (count == kMaxFieldCount) RaiseError(errClass_General, errGen_TooLarge);
    size_t at = l->data.size();
    l->data.resize(at + kFieldHeaderSize + length);
    // Taken only after the resize, which may move the storage. The count is raised after it as
    // well, so a resize that throws leaves the old count standing.
    uint8_t* field = l->data.data() + at;
    UBytes::PutU16(l->data.data(), uint16_t(count + 1));
    UBytes::PutU16(field, id);
    UBytes::PutU16(field + 2, uint16_t(length));
    return field + kFieldHeaderSize;
}

}  // namespace

namespace UFieldData {

TFieldData New() {
    return new SFieldData;
}

TFieldData New(TBuffer&& data) {
    SFieldData* l = new SFieldData;
    l->data = std::move(data);
    return l;
}

void Dispose(TFieldData list) {
    delete list;
}

void Clear(TFieldData list) {
    SFieldData* l = Need(list);
    l->data.clear();
    DropTables(l);
}

const TBuffer& GetData(TFieldData list) {
    SFieldData* l = Need(list);
    if (l->data.empty()) {
        l->data.assign(kCountSize, 0);
        DropTables(l);
    }
    return l->data;
}

TBuffer TakeData(TFieldData list) {
    SFieldData* l = Need(list);
    TBuffer out = std::move(l->data);
    // A moved-from buffer has no guaranteed content, so an empty one is assigned to leave the list
    // reusable.
    l->data = TBuffer();
    DropTables(l);
    return out;
}

void SetData(TFieldData list, TBuffer&& data) {
    SFieldData* l = Need(list);
    l->data = std::move(data);
    DropTables(l);
}

// Appends without looking for an existing field with the same id. The returned pointer leads into
// the list and holds until its bytes next change; with null bytes the caller fills the area
// through it.
uint8_t* AddField(TFieldData list, uint16_t id, const void* bytes, uint32_t length) {
    SFieldData* l = Need(list);
    if (id == 0) RaiseError(errClass_General, errGen_BadParam);
    // An empty field is never written, so null here means nothing was added, not that the call
    // failed.
    if (length == 0) return nullptr;
    if (length > kMaxFieldSize) {
        UDebug::Message("UFieldData::AddField() - maximum field size is 65535 bytes");
        RaiseErrorAt(errClass_General, errGen_TooLarge, "UFieldData::AddField", __LINE__);
    }
    uint8_t* out;
    try {
        out = AppendField(l, id, length);
    } catch (const std::bad_alloc&) {
        RaiseError(errClass_Memory, errMem_OutOfMemory);
    }
    // The source must not lie inside this list, whose storage AppendField may just have moved.
    if (bytes != nullptr) std::memcpy(out, bytes, length);
    DropTables(l);
    return out;
}

// Picks the shorter width that holds the value, which DecodeInteger recognises by size: 65535
// becomes FF FF, 65536 becomes 00 01 00 00.
void AddInteger(TFieldData list, uint16_t id, uint32_t value) {
    uint8_t bytes[4];
    if (value < 65536) {
        UBytes::PutU16(bytes, uint16_t(value));
        AddField(list, id, bytes, 2);
    } else {
        UBytes::PutU32(bytes, value);
        AddField(list, id, bytes, 4);
    }
}

void AddPString(TFieldData list, uint16_t id, const uint8_t* pstring) {
    Need(list);
    if (pstring != nullptr) AddField(list, id, pstring + 1, pstring[0]);
}

void AddCString(TFieldData list, uint16_t id, const char* cstring) {
    Need(list);
    if (cstring != nullptr) AddField(list, id, cstring, uint32_t(std::strlen(cstring)));
}

void AddText(TFieldData list, uint16_t id, std::string_view text) {
    // A text longer than a field can hold keeps a length that AddField refuses.
    AddField(list, id, text.data(), uint32_t(std::min<size_t>(text.size(), UINT32_MAX)));
}

uint32_t GetField(TFieldData list, uint16_t id, void* buffer, uint32_t capacity) {
    std::span<const uint8_t> view = ViewById(list, id);
    uint32_t n = std::min<uint32_t>(uint32_t(view.size()), capacity);
    if (n > 0) std::memcpy(buffer, view.data(), n);
    return n;
}

std::span<const uint8_t> GetFieldView(TFieldData list, uint16_t id) {
    return ViewById(list, id);
}

std::string_view GetText(TFieldData list, uint16_t id, size_t max) {
    std::span<const uint8_t> bytes = ViewById(list, id);
    return std::string_view(reinterpret_cast<const char*>(bytes.data()),
                            std::min(bytes.size(), max));
}

uint32_t GetInteger(TFieldData list, uint16_t id) {
    return DecodeInteger(ViewById(list, id));
}

void GetPString(TFieldData list, uint16_t id, uint8_t* buffer, uint32_t capacity) {
    std::span<const uint8_t> view = ViewById(list, id);
    // Checked first because capacity - 1 would wrap at 0. One byte goes to the length: a 20-byte
    // field read with capacity 10 yields length 9 and nine bytes.
    if (capacity == 0) return;
    uint32_t n = std::min<uint32_t>({uint32_t(view.size()), capacity - 1, 255});
    buffer[0] = uint8_t(n);
    if (n > 0) std::memcpy(buffer + 1, view.data(), n);
}

void GetCString(TFieldData list, uint16_t id, char* buffer, uint32_t capacity) {
    std::span<const uint8_t> view = ViewById(list, id);
    if (capacity == 0) return;
    uint32_t n = std::min<uint32_t>(uint32_t(view.size()), capacity - 1);
    if (n > 0) std::memcpy(buffer, view.data(), n);
    buffer[n] = 0;
}

uint32_t GetFieldSize(TFieldData list, uint16_t id) {
    return uint32_t(ViewById(list, id).size());
}

// Counts the fields that passed the walk in BuildTables, which can be fewer than the stored count.
uint32_t GetFieldCount(TFieldData list) {
    return uint32_t(Indexed(list)->offsets.size());
}

uint16_t GetFieldID(TFieldData list, uint32_t position) {
    SFieldData* l = Indexed(list);
    if (position == 0 || position > l->offsets.size()) return 0;
    return UBytes::GetU16(l->data.data() + l->offsets[position - 1]);
}

uint32_t GetFieldPosition(TFieldData list, uint16_t id) {
    SFieldData* l = Indexed(list);
    return FindPosition(l, id);
}

uint32_t ReadFieldAt(TFieldData list, uint32_t position, uint32_t offset, void* buffer,
                     uint32_t length) {
    std::span<const uint8_t> view = ViewAt(Indexed(list), position);
    // Rejects offsets at or past the end, which could wrap the subtraction below. For a 10-byte
    // field, offset 8 and length 5 copy 2 bytes.
    if (offset >= view.size()) return 0;
    uint32_t n = std::min<uint32_t>(uint32_t(view.size()) - offset, length);
    if (n > 0) std::memcpy(buffer, view.data() + offset, n);
    return n;
}

std::span<const uint8_t> GetFieldViewAt(TFieldData list, uint32_t position) {
    return ViewAt(Indexed(list), position);
}

uint32_t GetIntegerAt(TFieldData list, uint32_t position) {
    return DecodeInteger(ViewAt(Indexed(list), position));
}

// The width comes from the size alone. Sizes 0 and 3 give 0, so a missing field reads like a
// stored zero; above four bytes only the first four count.
uint32_t DecodeInteger(std::span<const uint8_t> bytes) {
    switch (bytes.size()) {
        case 1:
            return bytes[0];
        case 2:
            return UBytes::GetU16(bytes.data());
        case 0:
        case 3:
            return 0;
        default:
            return UBytes::GetU32(bytes.data());
    }
}

}  // namespace UFieldData
