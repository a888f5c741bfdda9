// The flattened file stream that transfers carry ("FILP": a header, then
// forks, of which the server sends INFO and DATA) and the resume record
// ("RFLT") that says how much of a file its receiver already holds. The byte
// grammar is written down at the top of UFlatten.cpp.
//
// Both directions work incrementally on a reference: the producing side is
// asked for the next bytes of the stream as often as the connection allows,
// the consuming side is handed whatever bytes arrived. Their state lives in
// the reference and their file is the reference's open file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

class CFileRef;

// Sizes of the format.
constexpr uint32_t flat_StreamHeaderSize = 24;
constexpr uint32_t flat_ForkHeaderSize = 16;
constexpr uint32_t flat_InfoFixedSize = 74;     // INFO data without name and comment
constexpr uint32_t flat_InfoNameMax = 63;       // names of 64 bytes or more are cut to 63
constexpr uint32_t flat_InfoKeptMax = 592;      // INFO bytes kept of an incoming stream
constexpr uint32_t flat_ResumeMinSize = 42;     // a resume record without entries
constexpr uint32_t flat_ResumeServerSize = 58;  // the record the server builds

// Producing state: stages 0 stream header, 1 INFO header, 2 INFO data,
// 3 DATA header, 4 file bytes, 5 done; the parts prepared in wire form.
struct SFlattenState {
    uint8_t stage = 0;
    uint64_t given = 0;        // bytes already given of the current stage
    uint64_t startOffset = 0;  // file offset of the first file byte sent (0, or the resume offset)
    uint64_t fileSize = 0;
    uint64_t dataSize = 0;  // file bytes the DATA fork carries
    uint32_t infoSize = 0;
    uint8_t streamHeader[flat_StreamHeaderSize] = {};
    uint8_t infoHeader[flat_ForkHeaderSize] = {};
    uint8_t dataHeader[flat_ForkHeaderSize] = {};
    uint8_t info[flat_InfoFixedSize + flat_InfoNameMax] = {};
};

// Consuming state: stages 0 stream header, 1 header check, 2 fork header,
// 3 fork header check, 4 fork data, 5 between forks. The INFO data is kept
// but not applied.
struct SUnflattenState {
    uint8_t stage = 0;
    uint32_t taken = 0;        // bytes already taken of the current stage
    uint64_t writeOffset = 0;  // file offset of the first DATA byte (the partial file's size)
    uint32_t infoKept = 0;
    bool infoSeen = false;
    uint8_t streamHeader[flat_StreamHeaderSize] = {};
    uint8_t forkHeader[flat_ForkHeaderSize] = {};
    uint8_t info[flat_InfoKeptMax] = {};
};

// What a resume record says: the bytes of the DATA fork already held.
struct SResumeInfo {
    bool hasData = false;
    uint32_t dataHeld = 0;
};

// The part of the file a flattened stream has still to give.
struct SFlattenFileRange {
    int fd = -1;          // the reference's open file
    uint64_t offset = 0;  // file offset of the next file byte
    uint64_t length = 0;  // file bytes still to give
};

namespace UFileSys {

// Opens the closed reference's file for reading and prepares its stream:
// INFO from the reference's name and extension, DATA the whole file. Returns
// the file size (4 GiB or more reads 4294967295). Raises class 1 code 3 when
// the reference is open, class 1 code 10 when the stream would not fit 32
// bits, the host's error when the file cannot be opened; the reference is
// closed again on any failure.
uint32_t StartFlatten(CFileRef* ref);
// The same, then the DATA fork starts where the resume record says (nothing
// left: an empty DATA fork). A record shorter than 42 bytes raises class 1
// code 2, one not starting with "RFLT" class 1 code 8, another version than 1
// class 1 code 7.
uint32_t StartFlattenResume(CFileRef* ref, std::span<const uint8_t> resumeRecord);
// 56 + INFO size + DATA size. No producing state: class 1 code 3.
uint32_t GetFlattenSize(const CFileRef* ref);
// Fills the buffer with the next bytes of the stream and returns how many;
// fewer than count only at the end of the stream. A file that ends before its
// DATA fork is complete (it shrank) raises class 1 code 1; a host read error
// the mapped error.
uint32_t ProcessFlatten(CFileRef* ref, uint8_t* buffer, uint32_t count);

// For sending the file bytes without copying them (sendfile): the open file
// and the range of it the stream has still to give (SFlattenFileRange).
// Valid once the headers and INFO are given (length 0 before); AdvanceFlatten
// counts bytes of that range as given by other means (more than remain:
// class 1 code 2).
SFlattenFileRange GetFlattenFileRange(const CFileRef* ref);
void AdvanceFlatten(CFileRef* ref, uint64_t count);

// Opens the closed reference's existing file for reading and writing and
// prepares to take in a stream whose DATA is written from offset 0. Only a
// regular file is opened, never through a link in the path's last component
// (fsErr_NotAFile for a link or anything that is no regular file).
void StartUnflatten(CFileRef* ref);
// The same with DATA written from the file's current size; returns the
// server's 58-byte resume record holding that size.
std::vector<uint8_t> StartUnflattenResume(CFileRef* ref);
// Takes in the bytes: INFO kept (its first 592 bytes), DATA written to the
// file, other forks passed over. Raises class 1 code 8 for a stream that is
// not "FILP" or a fork with a compression type other than 0, class 1 code 7
// for a version other than 1, class 1 code 3 without a consuming state.
void ProcessUnflatten(CFileRef* ref, const uint8_t* bytes, uint32_t count);
// When the reference has a consuming state: closes the file, frees both states.
void EndUnflatten(CFileRef* ref);

// Reads a resume record (the rules of StartFlattenResume); the last "DATA"
// entry of those the count names and the record holds whole counts.
SResumeInfo ParseResumeRecord(std::span<const uint8_t> record);
// The record the server builds: one "DATA" entry, the fork count set to 2.
std::vector<uint8_t> MakeResumeRecord(uint32_t dataHeld);

}  // namespace UFileSys
