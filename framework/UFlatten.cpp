// The flattened file stream and the resume record. All integers big-endian;
// codes are their four characters.
//
//   stream      := streamHead fork*
//   streamHead  := "FILP" version:u16(=1) reserved:u8[16](=0) forkCount:u16     -- 24 bytes
//   fork        := forkHead data:u8[size]
//   forkHead    := type:4 compression:u32(=0) reserved:u32(=0) size:u32          -- 16 bytes
//
//   server's stream := streamHead(forkCount=2) forkHead("INFO") info
//                      forkHead("DATA") fileBytes          -- 56 + infoSize + dataSize bytes
//
//   info        := platform:"MWIN" type:4 creator:4 flags:u32(=0) platformFlags:u32(=0)
//                  reserved:u8[32] created:date(=0) modified:date(=0)
//                  nameScript:u16(=0) nameLength:u16 name:u8[nameLength]
//                  commentLength:u16(=0) comment:u8[commentLength]   -- 74 + n + c bytes
//   date        := year:u16 msecs:u16 seconds:u32
//
//   resume      := "RFLT" version:u16(=1) reserved:u8[34] entryCount:u16 entry*
//   entry       := type:4("DATA") held:u32 reserved:u8[8]             -- 16 bytes each
//   server's resume := the record with entryCount 2 and one DATA entry  -- 58 bytes
//
// Incoming streams: the fork count is not used (forks are taken until the
// bytes end); INFO keeps at most 592 bytes and passes over the rest of its
// announced size; DATA is written at the write offset; other forks are
// passed over.
#include "framework/UFlatten.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UDebug.h"
#include "framework/UFileHost.h"
#include "framework/UFileRef.h"
#include "framework/UFileTypes.h"

namespace UFileSys {

namespace {

constexpr uint32_t kFILP = FourCC("FILP");
constexpr uint32_t kRFLT = FourCC("RFLT");
constexpr uint32_t kINFO = FourCC("INFO");
constexpr uint32_t kDATA = FourCC("DATA");
constexpr uint32_t kMWIN = FourCC("MWIN");
// One version number serves both formats: the stream header and the resume record each carry it as
// a u16 at offset 4, so changing it here changes both, for writing and for checking.
constexpr uint16_t kVersion = 1;
// Files larger than this are read with the host's sequential read-ahead.
constexpr off_t kSequentialAdviceBytes = 256 * 1024;

// ---- Producing ----

void PutForkHeader(uint8_t* p, uint32_t type, uint32_t size) {
    // Clearing first leaves compression (offset 4) and the reserved word (offset 8) at 0.
    // CheckForkHeader refuses any other compression value.
    std::memset(p, 0, flat_ForkHeaderSize);
    UBytes::PutU32(p, type);
    UBytes::PutU32(p + 12, size);
}

// Fills the stream header, both fork headers and the INFO data.
void Prepare(SFlattenState& state, std::string_view name) {
    std::memset(state.streamHeader, 0, sizeof state.streamHeader);
    UBytes::PutU32(state.streamHeader, kFILP);
    UBytes::PutU16(state.streamHeader + 4, kVersion);
    // Two forks are announced even when the DATA fork turns out to be empty, because its header is
    // still sent.
    UBytes::PutU16(state.streamHeader + 22, 2);

    // The codes come from the extension, which the cut below could remove from a long name, so
    // this lookup has to come before it.
    STypeCreator codes = TypeCreatorForName(name);  // of the whole name
    if (name.size() > flat_InfoNameMax) name = name.substr(0, flat_InfoNameMax);
    uint8_t* info = state.info;
    std::memset(info, 0, sizeof state.info);
    UBytes::PutU32(info, kMWIN);
    UBytes::PutU32(info + 4, codes.type);
    UBytes::PutU32(info + 8, codes.creator);
    // The name length sits at offset 70, directly after the zeroed dates and script code, and the
    // name bytes follow at 72. The length is taken after the cut, so it agrees with the bytes
    // copied.
    UBytes::PutU16(info + 70, uint16_t(name.size()));
    std::memcpy(info + 72, name.data(), name.size());
    // The comment length after the name stays 0.
    state.infoSize = flat_InfoFixedSize + uint32_t(name.size());
    // The header can only be built once the name's final length is known, since INFO's size varies
    // with it. With the 5-byte name "a.txt" it announces 74 + 5 = 79 bytes.
    PutForkHeader(state.infoHeader, kINFO, state.infoSize);
}

// Summed in 64 bits so that a large file gives its true total, which Adopt can then compare with
// the 32-bit limit. With 79 bytes of INFO and 1000 bytes of data the total is 24 + 2 * 16 + 79 +
// 1000 = 1135.
uint64_t StreamSize(const SFlattenState& state) {
    return 2 * flat_ForkHeaderSize + flat_StreamHeaderSize + state.infoSize + state.dataSize;
}

// Sets the range of the file the DATA fork carries.
void SetData(SFlattenState& state, uint64_t startOffset) {
    state.startOffset = startOffset;
    // A start at or past the end gives an empty fork instead of wrapping below zero. For a
    // 1000-byte file, offset 400 leaves 600 bytes, while 1000 and 1200 both leave 0.
    state.dataSize = startOffset < state.fileSize ? state.fileSize - startOffset : 0;
    // The header field has only 32 bits. A capped size does not reach a client, because Adopt
    // refuses a stream whose true total exceeds UINT32_MAX.
    uint32_t size = state.dataSize > UINT32_MAX ? UINT32_MAX : uint32_t(state.dataSize);
    PutForkHeader(state.dataHeader, kDATA, size);
}

// Opens the file and builds the producing state; the caller adopts both.
std::unique_ptr<SFlattenState> OpenForFlatten(CFileRef& ref, UFileHost::CFd& fd) {
    const char* source = "UFileSys::StartFlatten";
    fd.Reset(open(ref.Path().c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) UFileHost::Raise(errno, source, __LINE__);
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) UFileHost::Raise(errno, source, __LINE__);
    // The host lets a folder be opened read-only, so the open above does not catch this case.
    if (S_ISDIR(st.st_mode)) UFileHost::Raise(EISDIR, source, __LINE__);
    // Read ahead generously for a large file; a small one is read in one go.
    if (st.st_size > kSequentialAdviceBytes) posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto state = std::make_unique<SFlattenState>();
    state->fileSize = uint64_t(st.st_size);
    Prepare(*state, UFileHost::LeafOf(ref.Path()));
    // Starts with the whole file. StartFlattenResume calls SetData again with its offset before
    // adoption, which rewrites both the range and the DATA header.
    SetData(*state, 0);
    return state;
}

// Hands the descriptor and the state to the reference. The size check comes first, so a refused
// stream leaves the reference closed. The result is the size of the whole file, capped at
// UINT32_MAX, not the size of the stream or of the resumed part. A file over 4 GiB can therefore
// still be resumed when the remaining part fits.
uint32_t Adopt(CFileRef& ref, UFileHost::CFd& fd, std::unique_ptr<SFlattenState> state) {
    if (StreamSize(*state) > UINT32_MAX) RaiseError(errClass_General, errGen_TooLarge);
    uint64_t fileSize = state->fileSize;
    ref.AdoptFd(fd.Release());
    ref.SetFlatten(std::move(state));
    return fileSize > UINT32_MAX ? UINT32_MAX : uint32_t(fileSize);
}

CFileRef& NeedClosed(CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    if (ref->IsOpen()) RaiseError(errClass_General, errGen_BadState);
    return *ref;
}

// Both conditions are needed: the stream state alone is of no use without the open descriptor that
// the DATA fork is read from.
SFlattenState& NeedFlatten(const CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    if (ref->Flatten() == nullptr || !ref->IsOpen()) RaiseError(errClass_General, errGen_BadState);
    return *ref->Flatten();
}

// Sizes of the five producing stages in stream order: stream header, INFO header, INFO data, DATA
// header, file bytes. Stage 5 is the finished stream and has size 0.
uint64_t StageSize(const SFlattenState& state) {
    switch (state.stage) {
        case 0:
            return flat_StreamHeaderSize;
        case 1:
            return flat_ForkHeaderSize;
        case 2:
            return state.infoSize;
        case 3:
            return flat_ForkHeaderSize;
        case 4:
            return state.dataSize;
    }
    return 0;
}

// Covers only the stages held in memory. Stage 4 gives null because its bytes come from the file,
// so ProcessFlatten has to branch before using the pointer.
const uint8_t* StageBytes(const SFlattenState& state) {
    switch (state.stage) {
        case 0:
            return state.streamHeader;
        case 1:
            return state.infoHeader;
        case 2:
            return state.info;
        case 3:
            return state.dataHeader;
    }
    return nullptr;
}

// Reads `count` file bytes of the DATA fork into `out`.
void ReadFileBytes(int fd, const SFlattenState& state, uint8_t* out, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        // The position is computed from the state on each pass and pread leaves the descriptor's
        // own offset alone, so nothing depends on where an earlier read or another sender left
        // that offset.
        ssize_t n =
            pread(fd, out + done, count - done, off_t(state.startOffset + state.given + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) UFileHost::Raise(errno, "UFileSys::ProcessFlatten", __LINE__);
        // The file ended before the size announced in the DATA header, for instance because it was
        // shortened after opening. The promised length can no longer be met, so the stream fails
        // instead of coming up short.
        if (n == 0)
            RaiseErrorAt(errClass_General, errGen_Unknown, "UFileSys::ProcessFlatten", __LINE__);
        done += uint32_t(n);
    }
}

}  // namespace

uint32_t StartFlatten(CFileRef* ref) {
    CFileRef& item = NeedClosed(ref);
    UFileHost::CFd fd;
    std::unique_ptr<SFlattenState> state = OpenForFlatten(item, fd);
    return Adopt(item, fd, std::move(state));
}

uint32_t StartFlattenResume(CFileRef* ref, std::span<const uint8_t> resumeRecord) {
    CFileRef& item = NeedClosed(ref);
    // Parsed before the file is opened, so a malformed record raises with nothing to undo.
    SResumeInfo resume = ParseResumeRecord(resumeRecord);
    UFileHost::CFd fd;
    std::unique_ptr<SFlattenState> state = OpenForFlatten(item, fd);
    // Without a DATA entry the range set by OpenForFlatten stands and the whole file is sent.
    if (resume.hasData) SetData(*state, resume.dataHeld);
    return Adopt(item, fd, std::move(state));
}

uint32_t GetFlattenSize(const CFileRef* ref) {
    // The cast loses nothing, because Adopt let the state in only with a total that fits 32 bits.
    return uint32_t(StreamSize(NeedFlatten(ref)));
}

// Fills the buffer across stage borders and keeps its place in `stage` and `given`, so the caller
// may cut the stream into pieces of any size. A result below `count` means the stream has ended;
// failures are raised instead.
uint32_t ProcessFlatten(CFileRef* ref, uint8_t* buffer, uint32_t count) {
    SFlattenState& state = NeedFlatten(ref);
    uint32_t produced = 0;
    while (produced < count && state.stage < 5) {
        uint64_t left = StageSize(state) - state.given;
        // A finished stage is left only when more bytes are wanted. A call that ends exactly on a
        // border therefore stays in the old stage with `given` at its full size, a position
        // GetFlattenFileRange and AdvanceFlatten must recognise. Empty data is stepped over here
        // too.
        if (left == 0) {
            state.stage += 1;
            state.given = 0;
            continue;
        }
        uint32_t n = uint32_t(std::min<uint64_t>(left, count - produced));
        if (state.stage == 4) {
            ReadFileBytes(ref->Fd(), state, buffer + produced, n);
        } else {
            std::memcpy(buffer + produced, StageBytes(state) + state.given, n);
        }
        state.given += n;
        produced += n;
    }
    return produced;
}

// Lets a caller send the DATA bytes straight from the descriptor instead of through
// ProcessFlatten. It changes no state, so the caller reports what it sent with AdvanceFlatten.
SFlattenFileRange GetFlattenFileRange(const CFileRef* ref) {
    const SFlattenState& state = NeedFlatten(ref);
    SFlattenFileRange range;
    range.fd = ref->Fd();
    // A fully given DATA header counts as being at the data, since ProcessFlatten has not yet
    // moved on to stage 4. There `given` still counts header bytes (16), so the offset into the
    // data is taken as 0 below.
    bool atData = state.stage == 4 || (state.stage == 3 && state.given == flat_ForkHeaderSize);
    if (!atData) return range;
    uint64_t given = state.stage == 4 ? state.given : 0;
    range.offset = state.startOffset + given;
    range.length = state.dataSize - given;
    return range;
}

void AdvanceFlatten(CFileRef* ref, uint64_t count) {
    SFlattenState& state = NeedFlatten(ref);
    if (count == 0) return;
    // The same border as in GetFlattenFileRange. `given` must restart at 0, or the 16 header bytes
    // would be counted as file bytes.
    if (state.stage == 3 && state.given == flat_ForkHeaderSize) {
        state.stage = 4;
        state.given = 0;
    }
    // Going past the remaining data is refused, which keeps `given` at or below `dataSize` and the
    // unsigned subtractions here and in ProcessFlatten from wrapping.
    if (state.stage != 4 || count > state.dataSize - state.given) {
        RaiseError(errClass_General, errGen_BadParam);
    }
    state.given += count;
}

// ---- Resume records ----

SResumeInfo ParseResumeRecord(std::span<const uint8_t> record) {
    if (record.size() < flat_ResumeMinSize) RaiseError(errClass_General, errGen_BadParam);
    if (UBytes::GetU32(record.data()) != kRFLT) RaiseError(errClass_General, errGen_BadFormat);
    if (UBytes::GetU16(record.data() + 4) != kVersion)
        RaiseError(errClass_General, errGen_BadVersion);
    SResumeInfo info;
    uint16_t count = UBytes::GetU16(record.data() + 40);
    // The announced count is not relied on: only entries that lie wholly within the record are
    // read. The server's own 58-byte record announces 2 entries, but (58 - 42) / 16 = 1 is read.
    size_t fits = (record.size() - flat_ResumeMinSize) / 16;
    for (size_t i = 0; i < std::min<size_t>(count, fits); ++i) {
        const uint8_t* entry = record.data() + flat_ResumeMinSize + 16 * i;
        if (UBytes::GetU32(entry) != kDATA) continue;
        info.hasData = true;
        // The loop goes on after a match, so with several DATA entries the last one decides.
        info.dataHeld = UBytes::GetU32(entry + 4);
    }
    return info;
}

std::vector<uint8_t> MakeResumeRecord(uint32_t dataHeld) {
    std::vector<uint8_t> record(flat_ResumeServerSize, 0);
    UBytes::PutU32(record.data(), kRFLT);
    UBytes::PutU16(record.data() + 4, kVersion);
    UBytes::PutU16(record.data() + 40, 2);  // as the server always wrote it, for one entry
    UBytes::PutU32(record.data() + 42, kDATA);
    UBytes::PutU32(record.data() + 46, dataHeld);
    return record;
}

// ---- Consuming ----

namespace {

const char* kUnflattenSource = "UFileSys::ProcessUnflatten";

SUnflattenState& NeedUnflatten(CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    if (ref->Unflatten() == nullptr || !ref->IsOpen())
        RaiseError(errClass_General, errGen_BadState);
    return *ref->Unflatten();
}

// Moves up to what the stage still needs from the bytes into `into`; true
// when the stage's `size` bytes are all there.
bool Gather(SUnflattenState& state, uint8_t* into, uint32_t size, std::span<const uint8_t>& bytes) {
    uint32_t n = uint32_t(std::min<size_t>(size - state.taken, bytes.size()));
    std::memcpy(into + state.taken, bytes.data(), n);
    state.taken += n;
    bytes = bytes.subspan(n);
    return state.taken == size;
}

void WriteData(int fd, uint64_t offset, std::span<const uint8_t> piece) {
    size_t done = 0;
    while (done < piece.size()) {
        ssize_t n = pwrite(fd, piece.data() + done, piece.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) UFileHost::Raise(errno, kUnflattenSource, __LINE__);
        // A write that accepts nothing without an error is reported as a full disk; trying again
        // could loop forever.
        if (n == 0) UFileHost::Raise(ENOSPC, kUnflattenSource, __LINE__);
        done += size_t(n);
    }
}

void CheckStreamHeader(const SUnflattenState& state) {
    if (UBytes::GetU32(state.streamHeader) != kFILP) RaiseError(errClass_General, errGen_BadFormat);
    if (UBytes::GetU16(state.streamHeader + 4) != kVersion) {
        RaiseError(errClass_General, errGen_BadVersion);
    }
}

// Only the compression field is checked. An unknown fork type is accepted here and passed over in
// TakeForkData.
void CheckForkHeader(const SUnflattenState& state) {
    if (UBytes::GetU32(state.forkHeader + 4) != 0) {
        UDebug::Message("UFileSys::ProcessUnflatten - unknown compression type");
        RaiseError(errClass_General, errGen_BadFormat);
    }
}

// Takes the fork's data from the bytes; true when the fork is complete.
bool TakeForkData(CFileRef& ref, SUnflattenState& state, std::span<const uint8_t>& bytes) {
    uint32_t size = UBytes::GetU32(state.forkHeader + 12);
    // Limited to this fork's remainder, since the input may already hold the next fork's header. A
    // fork of size 0 completes at once, even with no bytes left.
    uint32_t n = uint32_t(std::min<size_t>(size - state.taken, bytes.size()));
    std::span<const uint8_t> piece = bytes.first(n);
    switch (UBytes::GetU32(state.forkHeader)) {
        case kINFO:
            state.infoSeen = true;
            if (state.taken < flat_InfoKeptMax) {
                // Keeps the part of the piece that lies below the limit. With 500 bytes taken and
                // a piece of 200, 92 are copied and `infoKept` becomes 592; later pieces only
                // advance `taken`.
                uint32_t keep = std::min<uint32_t>(n, flat_InfoKeptMax - state.taken);
                std::memcpy(state.info + state.taken, piece.data(), keep);
                state.infoKept = state.taken + keep;
            }
            break;
        case kDATA:
            WriteData(ref.Fd(), state.writeOffset + state.taken, piece);
            break;
        default:
            break;  // another fork: passed over
    }
    state.taken += n;
    bytes = bytes.subspan(n);
    return state.taken == size;
}

void NextStage(SUnflattenState& state, uint8_t stage) {
    state.stage = stage;
    state.taken = 0;
}

}  // namespace

void StartUnflatten(CFileRef* ref) {
    CFileRef& item = NeedClosed(ref);
    item.AdoptFd(UFileHost::OpenRegularForWriting(item.Path(), O_RDWR, "UFileSys::StartUnflatten",
                                                  __LINE__));
    item.SetUnflatten(std::make_unique<SUnflattenState>());
}

std::vector<uint8_t> StartUnflattenResume(CFileRef* ref) {
    StartUnflatten(ref);
    struct stat st;
    if (fstat(ref->Fd(), &st) != 0) {
        // Saved because closing the file may change errno before it is raised. Closing also puts
        // the reference back in the closed state it had on entry.
        int error = errno;
        ref->CloseAll();
        UFileHost::Raise(error, "UFileSys::StartUnflattenResume", __LINE__);
    }
    // The resume record states the held length in 32 bits, so a longer partial file could not be
    // described to the sender.
    if (uint64_t(st.st_size) > UINT32_MAX) {
        ref->CloseAll();
        RaiseError(errClass_General, errGen_TooLarge);
    }
    // New data is appended after the bytes already held, matching the length the returned record
    // asks the sender to skip.
    ref->Unflatten()->writeOffset = uint64_t(st.st_size);
    return MakeResumeRecord(uint32_t(st.st_size));
}

// Runs the stages over the input until a stage lacks bytes, so a piece may end anywhere, even
// inside a header. Stages 0, 2 and 4 consume bytes; 1 and 3 only check the header just gathered.
// If a check raises, the stage stays put, and a further call with bytes raises again.
void ProcessUnflatten(CFileRef* ref, const uint8_t* data, uint32_t count) {
    SUnflattenState& state = NeedUnflatten(ref);
    if (count == 0) return;
    std::span<const uint8_t> bytes(data, count);
    while (true) {
        switch (state.stage) {
            case 0:
                if (!Gather(state, state.streamHeader, flat_StreamHeaderSize, bytes)) return;
                NextStage(state, 1);
                break;
            case 1:
                CheckStreamHeader(state);
                NextStage(state, 2);
                break;
            case 2:
                if (!Gather(state, state.forkHeader, flat_ForkHeaderSize, bytes)) return;
                NextStage(state, 3);
                break;
            case 3:
                CheckForkHeader(state);
                NextStage(state, 4);
                break;
            case 4:
                if (!TakeForkData(*ref, state, bytes)) return;
                NextStage(state, 5);
                break;
            default:  // between forks
                // The format has no end mark, so running out of bytes here is a normal end. Any
                // further byte starts another fork header, whatever fork count was announced.
                if (bytes.empty()) return;
                NextStage(state, 2);
                break;
        }
    }
}

// Closes without checking that the last fork was complete. A null reference, or one that is not
// receiving a stream, is left alone, so a second call does no harm.
void EndUnflatten(CFileRef* ref) {
    if (ref != nullptr && ref->Unflatten() != nullptr) ref->CloseAll();
}

}  // namespace UFileSys
