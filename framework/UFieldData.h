// The field list: a transaction's data, and the object every handler reads a
// request from and builds its reply in.
//
// Wire grammar (big-endian):
//   list  := count:u16 field*
//   field := id:u16 size:u16 data:size        (id never 0, size at most 65535)
// Integers travel as 2 bytes below 65536, else 4; they read back unsigned
// (1 byte: the byte; 2: the 16-bit value; 4 or more: the first four bytes;
// 3, empty or missing: 0). Texts carry no length byte and no terminator.
//
// The list owns its flattened bytes (exactly as on the wire) in one buffer.
// Lookups build two tables on first use after a change (each field's position,
// and (id, position) pairs sorted by id) and binary-search them; a one-entry
// cache remembers the last id found. A count that lies, or a field that runs
// past the end, simply shows fewer fields.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

using TFieldData = struct SFieldData*;
using TBuffer = std::vector<uint8_t>;

namespace UFieldData {

// A new list, empty or over the given bytes (ownership passes).
TFieldData New();
TFieldData New(TBuffer&& data);
void Dispose(TFieldData list);  // null: nothing happens

void Clear(TFieldData list);  // no data, tables dropped
// The flattened data; a list without data first gets the 2-byte count 0.
const TBuffer& GetData(TFieldData list);
// Takes the bytes out of the list (the list is left without data).
TBuffer TakeData(TFieldData list);
// Replaces the data (ownership passes).
void SetData(TFieldData list, TBuffer&& data);

// Appends one field. Length 0 adds nothing; above 65535 raises class 1 code 10;
// id 0 or a null list raises class 1 code 2. With null bytes, the field's data
// is left for the caller to fill through the returned pointer (valid until the
// next change); returns null when nothing was added.
uint8_t* AddField(TFieldData list, uint16_t id, const void* bytes, uint32_t length);
void AddInteger(TFieldData list, uint16_t id, uint32_t value);
void AddPString(TFieldData list, uint16_t id, const uint8_t* pstring);  // null: nothing
void AddCString(TFieldData list, uint16_t id, const char* cstring);     // null: nothing
void AddText(TFieldData list, uint16_t id, std::string_view text);

// Lookups by id (which of several fields with one id is found is not defined).
uint32_t GetField(TFieldData list, uint16_t id, void* buffer, uint32_t capacity);
std::span<const uint8_t> GetFieldView(TFieldData list, uint16_t id);  // empty when missing
// The field's bytes as text, at most `max` of them (a view into the list,
// valid until it changes); empty when missing.
std::string_view GetText(TFieldData list, uint16_t id, size_t max);
uint32_t GetInteger(TFieldData list, uint16_t id);
void GetPString(TFieldData list, uint16_t id, uint8_t* buffer, uint32_t capacity);
void GetCString(TFieldData list, uint16_t id, char* buffer, uint32_t capacity);
uint32_t GetFieldSize(TFieldData list, uint16_t id);

// Lookups by position (from 1), for lists that repeat an id.
uint32_t GetFieldCount(TFieldData list);
uint16_t GetFieldID(TFieldData list, uint32_t position);
uint32_t GetFieldPosition(TFieldData list, uint16_t id);  // 0 when missing
uint32_t ReadFieldAt(TFieldData list, uint32_t position, uint32_t offset, void* buffer,
                     uint32_t length);
std::span<const uint8_t> GetFieldViewAt(TFieldData list, uint32_t position);
uint32_t GetIntegerAt(TFieldData list, uint32_t position);

// The integer reading rule on raw field bytes.
uint32_t DecodeInteger(std::span<const uint8_t> bytes);

}  // namespace UFieldData
