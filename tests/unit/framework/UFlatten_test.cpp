/*
 * Tests both directions of the flattened-file stream: turning a file into a header followed by
 * INFO and DATA forks, and taking such a stream apart again into a file. Sending goes through
 * StartFlatten or StartFlattenResume, then ProcessFlatten until the announced size is reached;
 * receiving goes through the matching Unflatten calls and ends with EndUnflatten. The progress
 * lives in the file reference, so the calls for one transfer must share one reference. Small
 * builders assemble streams and resume records by hand, so that the layout is checked
 * independently of the code under test.
 */
#include "framework/UFlatten.h"

#include <gtest/gtest.h>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "tests/unit/framework/UFileTestFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives letters that repeat after 26 bytes, since 7 and 26 share no factor. Data resumed at a
// wrong offset therefore shows up unless the error is a multiple of 26.
std::string Pattern(size_t size) {
    std::string text(size, 0);
    for (size_t i = 0; i < size; ++i) text[i] = char('a' + i * 7 % 26);
    return text;
}

// The whole stream, asked for in pieces of `piece` bytes.
Bytes Produce(CFileRef& ref, uint32_t piece) {
    // The flatten must already have been started on this reference, because the size is fixed from
    // that state.
    Bytes stream(UFileSys::GetFlattenSize(&ref));
    uint32_t done = 0;
    while (done < stream.size()) {
        // The last piece may be shorter: a 740-byte stream in pieces of 333 is asked for as 333,
        // 333 and 74.
        uint32_t n = std::min<uint32_t>(piece, uint32_t(stream.size()) - done);
        uint32_t got = UFileSys::ProcessFlatten(&ref, stream.data() + done, n);
        EXPECT_EQ(got, n);
        // Without this a stream that ends early would loop forever, as EXPECT_EQ does not stop the
        // function.
        if (got == 0) break;
        done += got;
    }
    uint8_t extra[4];
    EXPECT_EQ(UFileSys::ProcessFlatten(&ref, extra, 4), 0u);  // the stream has ended
    return stream;
}

uint32_t U32(const Bytes& b, size_t at) {
    return UBytes::GetU32(b.data() + at);
}
uint16_t U16(const Bytes& b, size_t at) {
    return UBytes::GetU16(b.data() + at);
}

// Builds a resume record: a 42-byte header with the magic at 0, the version at 4 and the count at
// 40, then 16 bytes for an entry. The count is passed separately so that a test can make it
// disagree with the entries actually present.
Bytes Resume(uint16_t version, uint16_t count,
             std::vector<std::pair<const char*, uint32_t>> entries) {
    Bytes record(42, 0);
    UBytes::PutU32(record.data(), FourCC("RFLT"));
    UBytes::PutU16(record.data() + 4, version);
    UBytes::PutU16(record.data() + 40, count);
    for (const auto& [type, held] : entries) {
        uint8_t entry[16] = {};
        // The trailing 0 stands in for the NUL of a string literal, giving FourCC the same five
        // characters it gets from "DATA".
        UBytes::PutU32(entry, FourCC({type[0], type[1], type[2], type[3], 0}));
        UBytes::PutU32(entry + 4, held);
        record.insert(record.end(), entry, entry + 16);
    }
    return record;
}

class FlattenTest : public ::testing::Test {
protected:
    void SetUp() override {
        content = Pattern(1000);
        root.File("report.txt", content);
    }
    CTestFolder root;
    std::string content;
};

TEST_F(FlattenTest, ReportTxtFlattensTo1140Bytes) {
    TFileRefPtr ref = root.Ref("report.txt");
    EXPECT_EQ(UFileSys::StartFlatten(ref.get()), 1000u);
    // 24 header bytes, 16 for the INFO fork header, 84 of INFO, 16 for the DATA fork header and
    // 1000 of content make 1140.
    EXPECT_EQ(UFileSys::GetFlattenSize(ref.get()), 1140u);
    Bytes s = Produce(*ref, 100000);
    EXPECT_EQ(U32(s, 0), FourCC("FILP"));
    EXPECT_EQ(U16(s, 4), 1);
    EXPECT_EQ(U16(s, 22), 2);
    EXPECT_EQ(U32(s, 24), FourCC("INFO"));
    EXPECT_EQ(U32(s, 28), 0u);
    // INFO is 72 fixed bytes, the last two being the name length, then the 10-byte name and a
    // 2-byte comment length.
    EXPECT_EQ(U32(s, 36), 84u);
    EXPECT_EQ(U32(s, 40), FourCC("MWIN"));
    EXPECT_EQ(U32(s, 44), FourCC("TEXT"));
    EXPECT_EQ(U32(s, 48), FourCC("ttxt"));
    EXPECT_EQ(U16(s, 40 + 70), 10);
    EXPECT_EQ(std::string(s.begin() + 112, s.begin() + 122), "report.txt");
    EXPECT_EQ(U16(s, 122), 0);  // comment length
    EXPECT_EQ(U32(s, 124), FourCC("DATA"));
    EXPECT_EQ(U32(s, 136), 1000u);
    EXPECT_EQ(std::string(s.begin() + 140, s.end()), content);
}

TEST_F(FlattenTest, AnyPieceSizeGivesTheSameStream) {
    TFileRefPtr whole = root.Ref("report.txt");
    UFileSys::StartFlatten(whole.get());
    Bytes expected = Produce(*whole, 1 << 20);
    // The sizes are picked around the boundaries: 16 and 24 match the fork and stream headers, 139
    // stops one byte short of the file data and 1139 one byte short of the end.
    for (uint32_t piece : {1u, 7u, 16u, 24u, 139u, 1139u}) {
        SCOPED_TRACE(piece);
        TFileRefPtr ref = root.Ref("report.txt");
        UFileSys::StartFlatten(ref.get());
        EXPECT_EQ(Produce(*ref, piece), expected);
    }
}

TEST_F(FlattenTest, ResumeAt400SendsTheLast600Bytes) {
    TFileRefPtr ref = root.Ref("report.txt");
    // The return value is the full file size even when resuming; just the stream size shrinks by
    // the 400 bytes already held.
    EXPECT_EQ(UFileSys::StartFlattenResume(ref.get(), Resume(1, 1, {{"DATA", 400}})), 1000u);
    EXPECT_EQ(UFileSys::GetFlattenSize(ref.get()), 740u);
    Bytes s = Produce(*ref, 333);
    EXPECT_EQ(U32(s, 36), 84u);  // the INFO fork is sent whole
    EXPECT_EQ(U32(s, 136), 600u);
    EXPECT_EQ(std::string(s.begin() + 140, s.end()), content.substr(400));
}

TEST_F(FlattenTest, ResumeRecordsByTheTable) {
    // A zero errClass marks a record that is accepted, and then streamSize applies. The size is
    // 140 bytes of headers and INFO plus what remains of the file, so 900 bytes held gives 140 +
    // 100 = 240. An offset at or past the end leaves an empty DATA fork. A count above the number
    // of entries is tolerated, but entries beyond the count are ignored.
    const struct {
        const char* label;
        Bytes record;
        int16_t errClass;
        int16_t code;
        uint32_t streamSize;
    } cases[] = {
        {"version 2", Resume(2, 1, {{"DATA", 400}}), errClass_General, errGen_BadVersion, 0},
        {"41 bytes",
         [] {
             Bytes r = Resume(1, 0, {});
             r.pop_back();
             return r;
         }(),
         errClass_General, errGen_BadParam, 0},
        {"not RFLT",
         [] {
             Bytes r = Resume(1, 0, {});
             r[0] = 'X';
             return r;
         }(),
         errClass_General, errGen_BadFormat, 0},
        {"count 3, one entry", Resume(1, 3, {{"DATA", 400}}), 0, 0, 740},
        {"count 0 with an entry", Resume(1, 0, {{"DATA", 400}}), 0, 0, 1140},
        {"other forks ignored", Resume(1, 2, {{"INFO", 10}, {"DATA", 900}}), 0, 0, 240},
        {"the server's own record", UFileSys::MakeResumeRecord(100), 0, 0, 1040},
        {"at the end", Resume(1, 1, {{"DATA", 1000}}), 0, 0, 140},
        {"beyond the end", Resume(1, 1, {{"DATA", 5000}}), 0, 0, 140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TFileRefPtr ref = root.Ref("report.txt");
        SError error = Caught([&] { UFileSys::StartFlattenResume(ref.get(), c.record); });
        EXPECT_EQ(error.errClass, c.errClass);
        EXPECT_EQ(error.code, c.code);
        if (c.errClass != 0) {
            // A refused record must not leave the file open, so the reference stays usable for
            // another attempt.
            EXPECT_FALSE(ref->IsOpen());
            continue;
        }
        EXPECT_EQ(UFileSys::GetFlattenSize(ref.get()), c.streamSize);
        EXPECT_EQ(Produce(*ref, 64).size(), c.streamSize);
    }
}

TEST_F(FlattenTest, LongNamesAreCutTo63InInfo) {
    std::string name = std::string(66, 'n') + ".txt";  // 70 bytes
    root.File(name, "x");
    TFileRefPtr ref = root.Ref(name);
    UFileSys::StartFlatten(ref.get());
    // 56 is the stream header plus two fork headers (24 + 16 + 16), 74 the fixed part of INFO with
    // its comment length, 63 the cut name and 1 the file's content.
    EXPECT_EQ(UFileSys::GetFlattenSize(ref.get()), 56u + 74u + 63u + 1u);
    Bytes s = Produce(*ref, 4096);
    EXPECT_EQ(U16(s, 40 + 70), 63);
    EXPECT_EQ(U32(s, 44), FourCC("TEXT"));  // the codes of the whole name
    EXPECT_EQ(std::string(s.begin() + 112, s.begin() + 175), name.substr(0, 63));
}

TEST_F(FlattenTest, AFileThatShrinksEndsTheStream) {
    TFileRefPtr ref = root.Ref("report.txt");
    UFileSys::StartFlatten(ref.get());
    // The size was announced as 1000 when the flatten started, and 500 bytes are now missing. The
    // stream cannot keep that promise, so an error is raised instead of a short count being
    // returned.
    ASSERT_EQ(truncate((root / "report.txt").c_str(), 500), 0);
    Bytes buffer(2000);
    SError error = Caught([&] { UFileSys::ProcessFlatten(ref.get(), buffer.data(), 1140); });
    EXPECT_TRUE(error.Is(errClass_General, errGen_Unknown));
}

TEST_F(FlattenTest, WrongStatesAndItems) {
    TFileRefPtr ref = root.Ref("report.txt");
    uint8_t buffer[8];
    EXPECT_TRUE(Caught([&] {
                    UFileSys::ProcessFlatten(ref.get(), buffer, 8);
                }).Is(errClass_General, errGen_BadState));
    EXPECT_TRUE(
        Caught([&] { UFileSys::GetFlattenSize(ref.get()); }).Is(errClass_General, errGen_BadState));
    // StartFlatten opens the file itself and refuses a reference that is already open.
    UFileSys::Open(ref.get(), fsMode_ReadShared);
    EXPECT_TRUE(
        Caught([&] { UFileSys::StartFlatten(ref.get()); }).Is(errClass_General, errGen_BadState));
    root.Folder("Sub");
    TFileRefPtr folder = root.Ref("Sub"), missing = root.Ref("missing");
    EXPECT_TRUE(
        Caught([&] { UFileSys::StartFlatten(folder.get()); }).Is(errClass_FileSys, fsErr_NotAFile));
    EXPECT_FALSE(folder->IsOpen());
    EXPECT_TRUE(Caught([&] {
                    UFileSys::StartFlatten(missing.get());
                }).Is(errClass_FileSys, fsErr_FileNotFound));
}

TEST_F(FlattenTest, StreamsThatWouldNotFit32BitsAreTooLarge) {
    std::string path = root.File("huge.bin");
    // The file alone fits 32 bits, but the 138 bytes around it (56 + 74 + 8 for the name) exceed
    // the 100 left, overshooting the limit by 38.
    ASSERT_EQ(truncate(path.c_str(), off_t(UINT32_MAX) - 100), 0);  // sparse
    TFileRefPtr ref = root.Ref("huge.bin");
    EXPECT_TRUE(
        Caught([&] { UFileSys::StartFlatten(ref.get()); }).Is(errClass_General, errGen_TooLarge));
    EXPECT_FALSE(ref->IsOpen());
    // The same reference works again after the refusal. With 1000 bytes already held, the
    // remaining stream fits.
    EXPECT_EQ(UFileSys::StartFlattenResume(ref.get(), Resume(1, 1, {{"DATA", 1000}})),
              UINT32_MAX - 100);
    EXPECT_EQ(UFileSys::GetFlattenSize(ref.get()), UINT32_MAX - 100 - 1000 + 56 + 74 + 8);
}

TEST_F(FlattenTest, FileBytesCanBeSentByOtherMeans) {
    TFileRefPtr ref = root.Ref("report.txt");
    UFileSys::StartFlatten(ref.get());
    Bytes head(140);
    // The range stays empty while header bytes are still to be sent; otherwise a caller could send
    // file data ahead of them.
    EXPECT_EQ(UFileSys::GetFlattenFileRange(ref.get()).length, 0u);
    ASSERT_EQ(UFileSys::ProcessFlatten(ref.get(), head.data(), 140), 140u);
    SFlattenFileRange range = UFileSys::GetFlattenFileRange(ref.get());
    EXPECT_EQ(range.fd, ref->Fd());
    EXPECT_EQ(range.offset, 0u);
    EXPECT_EQ(range.length, 1000u);
    // Counts 600 bytes as sent without reading them, so the next ProcessFlatten continues at file
    // offset 600.
    UFileSys::AdvanceFlatten(ref.get(), 600);
    Bytes rest(400);
    EXPECT_EQ(UFileSys::ProcessFlatten(ref.get(), rest.data(), 400), 400u);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), content.substr(600));
    // 600 + 400 has used up all 1000 bytes, so advancing by even one more is refused.
    EXPECT_TRUE(Caught([&] {
                    UFileSys::AdvanceFlatten(ref.get(), 1);
                }).Is(errClass_General, errGen_BadParam));
}

// ---- Consuming ----

Bytes Fork(const char* type, const Bytes& data, uint32_t compression = 0) {
    // A fork header is 16 bytes: type at 0, compression at 4, four bytes left zero, and the data
    // length at 12.
    Bytes fork(16, 0);
    UBytes::PutU32(fork.data(), FourCC({type[0], type[1], type[2], type[3], 0}));
    UBytes::PutU32(fork.data() + 4, compression);
    UBytes::PutU32(fork.data() + 12, uint32_t(data.size()));
    fork.insert(fork.end(), data.begin(), data.end());
    return fork;
}

// The fork count at offset 22 is taken from the list. Tests that need a wrong count patch the
// bytes afterwards.
Bytes Stream(std::initializer_list<Bytes> forks, uint16_t version = 1, const char* magic = "FILP") {
    Bytes stream(24, 0);
    UBytes::PutU32(stream.data(), FourCC({magic[0], magic[1], magic[2], magic[3], 0}));
    UBytes::PutU16(stream.data() + 4, version);
    UBytes::PutU16(stream.data() + 22, uint16_t(forks.size()));
    for (const Bytes& fork : forks) stream.insert(stream.end(), fork.begin(), fork.end());
    return stream;
}

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

class UnflattenTest : public ::testing::Test {
protected:
    // Takes the stream in pieces of `piece` bytes into a file that held `held`.
    std::string Take(const Bytes& stream, uint32_t piece, const std::string& held = "",
                     bool resume = false) {
        // Rewrites the file on each call, so repeated calls in a loop do not see the previous
        // call's output.
        std::string path = root.File("upload.cpf", held);
        CFileRef ref(path);
        if (resume) {
            UFileSys::StartUnflattenResume(&ref);
        } else {
            UFileSys::StartUnflatten(&ref);
        }
        for (size_t at = 0; at < stream.size(); at += piece) {
            uint32_t n = uint32_t(std::min<size_t>(piece, stream.size() - at));
            UFileSys::ProcessUnflatten(&ref, stream.data() + at, n);
        }
        // Copied while the transfer is still under way, because the reference is gone when this
        // function returns and the tests inspect the state later.
        info = *ref.Unflatten();
        UFileSys::EndUnflatten(&ref);
        EXPECT_FALSE(ref.IsOpen());
        return ReadAll(path);
    }

    CTestFolder root;
    SUnflattenState info;
};

TEST_F(UnflattenTest, OnlyTheDataForkIsWrittenWhateverThePieces) {
    Bytes stream = Stream(
        {Fork("INFO", Bytes(20, 'i')), Fork("XTRA", Bytes(100, 'x')), Fork("DATA", Text("hello"))});
    // 15, 16 and 17 fall just below, on and just above the fork header size, so headers get split
    // at different places. 1000 exceeds the whole 197-byte stream and delivers it in one call.
    for (uint32_t piece : {1u, 2u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(Take(stream, piece), "hello");
        EXPECT_TRUE(info.infoSeen);
        EXPECT_EQ(info.infoKept, 20u);
    }
    EXPECT_EQ(Take(stream, 7, "abc", true), "abchello");  // at the write offset
}

TEST_F(UnflattenTest, ALongInfoForkIsPassedOverWhole) {
    Bytes stream = Stream({Fork("INFO", Bytes(700, 'i')), Fork("DATA", Text("data"))});
    EXPECT_EQ(Take(stream, 64), "data");
    // At most 592 bytes of INFO are kept. The other 108 must still be counted off, or they would
    // be read as the next fork header.
    EXPECT_EQ(info.infoKept, 592u);
}

TEST_F(UnflattenTest, EmptyForksAndTheCountUnused) {
    Bytes stream = Stream({Fork("INFO", {}), Fork("DATA", {}), Fork("DATA", Text("xy"))});
    // Changes the low byte of the count from 3 to 1. The third fork is still received, since the
    // reader goes by the fork headers and not by the count.
    stream[23] = 1;  // the count says one fork
    EXPECT_EQ(Take(stream, 5), "xy");
}

TEST_F(UnflattenTest, RefusedStreams) {
    const struct {
        const char* label;
        Bytes stream;
        int16_t code;
    } cases[] = {
        {"compression 1", Stream({Fork("DATA", Text("x"), 1)}), errGen_BadFormat},
        {"not FILP", Stream({Fork("DATA", Text("x"))}, 1, "FILX"), errGen_BadFormat},
        {"version 2", Stream({Fork("DATA", Text("x"))}, 2), errGen_BadVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Pieces of one byte make sure that a bad header is also refused when it arrives in
        // fragments.
        for (uint32_t piece : {1u, 100u}) {
            // The error leaves Take before EndUnflatten is reached, so the file is read directly
            // afterwards to show that no payload was written.
            SError error = Caught([&] { Take(c.stream, piece); });
            EXPECT_TRUE(error.Is(errClass_General, c.code)) << error.errClass << "/" << error.code;
            EXPECT_EQ(ReadAll(root / "upload.cpf"), "");
        }
    }
}

TEST_F(UnflattenTest, ResumeRecordOfTheServer) {
    root.File("partial.cpf", std::string(1234, 'p'));
    CFileRef ref(root / "partial.cpf");
    Bytes record = UFileSys::StartUnflattenResume(&ref);
    // The 42-byte header plus one 16-byte entry.
    ASSERT_EQ(record.size(), 58u);
    EXPECT_EQ(U32(record, 0), FourCC("RFLT"));
    EXPECT_EQ(U16(record, 4), 1);
    EXPECT_EQ(Bytes(record.begin() + 6, record.begin() + 40), Bytes(34, 0));
    EXPECT_EQ(U16(record, 40), 2);  // the count the server writes for its one entry
    EXPECT_EQ(U32(record, 42), FourCC("DATA"));
    EXPECT_EQ(U32(record, 46), 1234u);
    EXPECT_EQ(Bytes(record.begin() + 50, record.end()), Bytes(8, 0));
    EXPECT_EQ(ref.Unflatten()->writeOffset, 1234u);
    UFileSys::ProcessUnflatten(&ref, nullptr, 0);  // count 0: nothing
    // An empty piece must not advance the parser, which is still waiting for the stream header.
    EXPECT_EQ(ref.Unflatten()->stage, 0);
    // A transfer is already under way on this reference, so a second start is refused and does not
    // reset it.
    EXPECT_TRUE(
        Caught([&] { UFileSys::StartUnflatten(&ref); }).Is(errClass_General, errGen_BadState));
}

TEST_F(UnflattenTest, RoundTripThroughTheStream) {
    std::string content = Pattern(100000);
    root.File("source.bin", content);
    TFileRefPtr source = root.Ref("source.bin");
    UFileSys::StartFlatten(source.get());
    Bytes stream = Produce(*source, 4096);
    EXPECT_EQ(Take(stream, 1500), content);
    // No unflatten was started on this reference, so there is no state to process the byte with.
    CFileRef none(root / "none");
    EXPECT_TRUE(Caught([&] {
                    UFileSys::ProcessUnflatten(&none, stream.data(), 1);
                }).Is(errClass_General, errGen_BadState));
}

}  // namespace
