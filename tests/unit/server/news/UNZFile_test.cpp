// The category store against small files: the new file's bytes, threads and
// replies, the index bucket that outgrows its block, parts on a block
// boundary, the three kinds of delete, flavours by case, lists that lie, and
// files damaged on purpose.
#include "server/news/UNZFile.h"

#include <filesystem>
#include <fstream>

#include "framework/UFileSys.h"
#include "server/news/UNZAllocator.h"
#include "server/news/UNZIndex.h"
#include "tests/unit/server/news/CNZTestFile.h"

namespace {

namespace fs = std::filesystem;
using namespace UNZFormat;

// The helper gets a bare pointer and cannot check a bound, so the caller must make sure that four
// bytes exist from `at` on.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
    return UBytes::GetU32(&bytes[at]);
}

// Blocks count from 1 and the bitmap gives the highest bit of a byte to the lowest block. Block 1
// is k = 0, mask 0x80 of the first byte; block 10 is k = 9, mask 0x40 of the second. Block 0 must
// not be passed, as k would wrap round. One 256-byte bitmap block covers blocks 1 to 2048; a
// higher number would read bytes past it.
bool BlockInUse(const std::vector<uint8_t>& bytes, uint32_t block) {
    const uint32_t k = block - 1;
    return bytes[kHeaderSize + k / 8] & (0x80u >> (k % 8));
}

class TempFolder : public ::testing::Test {
protected:
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the path, so TearDown has to empty it: two of them create General.cnz, and Create
    // refuses a file that exists.
    fs::path folder = fs::temp_directory_path() / ("cv-nz-" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { fs::remove_all(folder); }
};

TEST_F(TempFolder, CreateWritesTheNewFileOfExactly1024Bytes) {
    CFileRef file((folder / "General.cnz").string());
    UNZFile::Create(&file, "A category name longer than thirty-one bytes.cnz", "ignored?");
    std::vector<uint8_t> bytes = UFileSys::ReadWholeFile(file.Path());
    // The size is a 512-byte header and two blocks of 256. It is an ASSERT because the checks
    // below index fixed offsets and would read past a shorter vector.
    ASSERT_EQ(bytes.size(), 1024u);
    // Pairs of header offset and expected value. Offset 32 is the block size, 44 the article
    // count, 48 and 52 the first and last thread, 56 the next id, 60 and 64 the bitmap's block and
    // length, 68 the search hint, 72 the index block and 76 the index mask. Mask 31 means 32
    // buckets of 8 bytes, which fill one 256-byte block.
    const struct {
        size_t at;
        uint32_t value;
    } fields[] = {{0, kMagic}, {4, 2},  {24, 1}, {28, 1}, {32, 256}, {44, 0}, {48, 0},
                  {52, 0},     {56, 1}, {60, 1}, {64, 1}, {68, 1},   {72, 2}, {76, 31}};
    for (const auto& f : fields) EXPECT_EQ(U32At(bytes, f.at), f.value) << "offset " << f.at;
    // The name is stored as a length byte followed by its text, so 31 characters occupy bytes 93
    // to 123 and the longer name given to Create is cut there.
    EXPECT_EQ(bytes[92], 31);
    EXPECT_EQ(std::string(bytes.begin() + 93, bytes.begin() + 124),
              "A category name longer than thi");
    // Binary 1100 0000 marks blocks 1 and 2 as used: the bitmap itself and the index table.
    EXPECT_EQ(bytes[512], 0xC0);
    // All the other blocks are free, and the index table that follows at 768 has 32 empty buckets.
    EXPECT_TRUE(std::all_of(bytes.begin() + 513, bytes.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 380, bytes.begin() + 512, [](uint8_t b) { return b == 0; }));

    SNZInfo info = UNZFile::GetInfo(&file);
    EXPECT_EQ(info.articleCount, 0u);
    EXPECT_EQ(info.name.View(), "A category name longer than thi");
    CFileRef other((folder / "Other.cnz").string());
    UNZFile::Create(&other, "Other.cnz", "");
    EXPECT_NE(info.uniqueID, UNZFile::GetInfo(&other).uniqueID) << "a fresh id for each file";
    EXPECT_EQ(info.uniqueID[6] >> 4, 4) << "an RFC 4122 random id, version in byte 6";
    // A second Create on the same path must fail and not overwrite the category, and the failure
    // must leave the file closed as well.
    EXPECT_TRUE(ErrorOf([&] {
                    UNZFile::Create(&file, "x", "");
                })->Is(errClass_FileSys, fsErr_AlreadyExists));
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(TempFolder, OperationsOnAFileCloseItAlsoWhenTheyFail) {
    CFileRef file((folder / "General.cnz").string());
    UNZFile::Create(&file, "General.cnz", "");
    // Parent 0 starts a thread. The 7 is the flags value that has to come back with the data
    // below.
    uint32_t id = UNZFile::AddArticle(&file, 0, "Hello", "kim", 7);
    const uint8_t text[] = {'h', 'i'};
    UNZFile::AddArticleData(&file, id, "text/plain", text);
    SNZArticleData d = UNZFile::GetArticleData(&file, id, "text/plain", true);
    EXPECT_EQ(d.data, std::vector<uint8_t>(text, text + 2));
    EXPECT_EQ(d.info.flags, 7u);
    EXPECT_EQ(d.info.poster.View(), "kim");
    // The id after the only article is not in the index, so the operation fails after it has
    // opened the file; the check that follows shows that the error path closes it too.
    EXPECT_TRUE(ErrorOf([&] {
                    UNZFile::GetArticleData(&file, id + 1, "text/plain", false);
                })->Is(errClass_General, errNZ_NotFound));
    EXPECT_FALSE(file.IsOpen());
    UNZFile::DeleteArticle(&file, id, false);
    EXPECT_EQ(UNZFile::GetInfo(&file).articleCount, 0u);
    EXPECT_EQ(UNZFile::GetArticleList(&file).size(), 10u);
}

// Posts get the ids 1 to 6 in order, but the list follows the links: each article is followed by
// its replies, and theirs, before its next sibling.
TEST(UNZFile, ThreadsAndRepliesListDepthFirstWithParentIDs) {
    CTestCategory c;
    uint32_t a = c.PostWithData(0);
    uint32_t b = c.PostWithData(0);
    uint32_t a1 = c.PostWithData(a);
    uint32_t a1x = c.PostWithData(a1);
    uint32_t a2 = c.PostWithData(a);
    uint32_t orphan = c.PostWithData(999);  // no such parent: a new thread
    EXPECT_EQ(c.ListedIDs(), (std::vector<uint32_t>{a, a1, a1x, a2, b, orphan}));
    std::vector<STestArticle> list = c.List();
    // Expected parents in list order, not in posting order: a, a1, a1x, a2, b, orphan. The orphan
    // shows 0, not the 999 it was posted with.
    const uint32_t parents[] = {0, a, a1, a, 0, 0};
    for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k].parentID, parents[k]) << k;
    EXPECT_EQ(list[0].flavours,
              (std::vector<std::pair<std::string, uint16_t>>{{"text/plain", 19}}));

    SNZInfo info;
    SNZArticleInfo article;
    c.Data(a1, "text/plain", &article);
    EXPECT_EQ(article.parentID, a);
    // Previous and next link siblings only. The first reply has no previous one, and its parent is
    // not given in its place.
    EXPECT_EQ(article.prevID, 0u);
    EXPECT_EQ(article.nextID, a2);
    EXPECT_EQ(article.firstReplyID, a1x);
    // The neighbours of a thread are threads: the replies of a lie between a and b in the list but
    // not in this chain.
    c.Data(b, "text/plain", &article);
    EXPECT_EQ(article.prevID, a);
    EXPECT_EQ(article.nextID, orphan);
    info = c.Info();
    EXPECT_EQ(info.articleCount, 6u);
    // Six posts used the ids 1 to 6, so the counter stands at 7, the id the next post gets.
    EXPECT_EQ(info.postCounter, 7u);
}

// An index entry takes 8 bytes, so 32 entries fill a 256-byte block exactly and the 33rd, at 264
// bytes, needs a second. With mask 31, bucket 0 holds the multiples of 32, and its 33rd id is 33 *
// 32 = 1056.
TEST(UNZFile, The33rdIDOfABucketMovesItsListToATwoBlockRun) {
    CTestCategory c;
    // Opens a new store and reads the bucket again on each call, since posts in between change its
    // count and may move its list.
    auto bucket0 = [&] {
        CNZStore store(c.storage);
        return UNZFile::ReadBucket(store, 0);
    };
    uint32_t oldRun = 0;
    for (uint32_t id = 1; id <= 33 * 32; ++id) {
        ASSERT_EQ(c.Post(0), id);
        // Id 1024 is the 32nd multiple of 32: the list is full but still in its first block, whose
        // number is kept to compare with after the move.
        if (id == 32 * 32) {
            EXPECT_EQ(bucket0().count, 32u);
            oldRun = bucket0().first;
        }
    }
    const UNZFile::SNZBucket moved = bucket0();
    EXPECT_EQ(moved.count, 33u);
    EXPECT_NE(moved.first, oldRun);
    // The move comes with the very last post, so nothing has been allocated since that could have
    // taken the freed block again.
    EXPECT_FALSE(BlockInUse(c.storage.bytes, oldRun)) << "the old run is freed";
    EXPECT_TRUE(BlockInUse(c.storage.bytes, moved.first));
    EXPECT_TRUE(BlockInUse(c.storage.bytes, moved.first + 1));
    CNZStore store(c.storage);
    // Looks up every id of the bucket, 32 to 1056, so an entry lost while the list was copied
    // would show, as would a missing new one.
    for (uint32_t id = 32; id <= 33 * 32; id += 32)
        EXPECT_NE(UNZFile::FindArticle(store, moved, id), 0u) << id;
    // Article 33 exists, but 33 & 31 is 1: it belongs to bucket 1, and a search of bucket 0 must
    // not find it.
    EXPECT_EQ(UNZFile::FindArticle(store, moved, 33), 0u);
}

// With the 20-byte header, 236 bytes make exactly 256 and fit one block, while 237 make 257 and
// need two. The same step comes at 492 (512) and 493 (513). A part without data still takes one
// block for its header.
TEST(UNZFile, APartEndingOnABlockBoundaryTakesNoFurtherBlock) {
    // "text/plain" is 10 bytes: a 20-byte part header.
    const struct {
        size_t length;
        size_t blocks;
    } cases[] = {{236, 1}, {237, 2}, {492, 2}, {493, 3}, {0, 1}};
    for (const auto& k : cases) {
        CTestCategory c;
        uint32_t id = c.Post(0);
        // Measured after the post, so that the growth below counts the blocks of the data part and
        // not those of the record or its index entry.
        const size_t before = c.storage.bytes.size();
        const std::string data(k.length, 'x');
        c.AddData(id, "text/plain", data);
        EXPECT_EQ(c.storage.bytes.size() - before, k.blocks * 256) << k.length;
        EXPECT_EQ(c.Data(id, "text/plain"), data);
    }
}

TEST(UNZFile, FlavoursCompareWithCaseAndEachPartIsFoundByItsOwn) {
    CTestCategory c;
    uint32_t id = c.PostWithData(0, "plain");
    c.AddData(id, "text/html", "<p>html</p>");
    EXPECT_EQ(c.Data(id, "text/plain"), "plain");
    EXPECT_EQ(c.Data(id, "text/html"), "<p>html</p>");
    // Besides the changes of case, one name is a character short and one a character long, so a
    // comparison of only the common beginning would be caught.
    for (const char* other : {"Text/Plain", "TEXT/PLAIN", "text/plai", "text/plainx", ""}) {
        auto error = ErrorOf([&] { c.Data(id, other); });
        // An ASSERT, because the next line dereferences the error.
        ASSERT_TRUE(error) << other;
        EXPECT_TRUE(error->Is(errClass_General, errNZ_NotFound)) << other;
    }
    EXPECT_EQ(c.List()[0].flavours.size(), 2u);
}

TEST(UNZFile, DeleteWithoutRepliesKeepsAnEmptyEntryUntilItsLastReplyGoes) {
    CTestCategory c;
    uint32_t a = c.PostWithData(0);
    uint32_t r1 = c.PostWithData(a);
    uint32_t r2 = c.PostWithData(a);
    uint32_t b = c.PostWithData(0);
    // The replies hang from the record of a, so only its data can go; removing the record would
    // cut r1 and r2 off from the list.
    c.Delete(a, false);
    std::vector<STestArticle> list = c.List();
    ASSERT_EQ(c.ListedIDs(), (std::vector<uint32_t>{a, r1, r2, b}));
    EXPECT_TRUE(list[0].flavours.empty()) << "data gone, title and place kept";
    EXPECT_EQ(list[0].title, "Title");
    // The emptied entry still counts as an article, so the count matches the four entries listed.
    EXPECT_EQ(c.Info().articleCount, 4u);
    c.Delete(r1, false);
    EXPECT_EQ(c.ListedIDs(), (std::vector<uint32_t>{a, r2, b}));
    // Now a has neither data nor replies. Deleting r2 therefore removes two entries, and the count
    // goes from 3 to 1.
    c.Delete(r2, false);
    EXPECT_EQ(c.ListedIDs(), (std::vector<uint32_t>{b}))
        << "the empty entry went with its last reply";
    EXPECT_EQ(c.Info().articleCount, 1u);
    EXPECT_TRUE(ErrorOf([&] { c.Data(a, "text/plain"); })->Is(errClass_General, errNZ_NotFound));
}

TEST(UNZFile, DeleteWithRepliesRemovesTheSubtreeAndFreesItsBlocks) {
    CTestCategory c;
    uint32_t a = c.PostWithData(0);
    uint32_t a1 = c.PostWithData(a);
    c.PostWithData(a1);
    c.PostWithData(a);
    uint32_t b = c.PostWithData(0);
    uint32_t b1 = c.PostWithData(b);
    // Taken before the delete: the posts further down must fit into freed blocks and bring the
    // file back to no more than this size.
    const size_t size = c.storage.bytes.size();
    c.Delete(a, true);
    EXPECT_EQ(c.ListedIDs(), (std::vector<uint32_t>{b, b1}));
    EXPECT_EQ(c.Info().articleCount, 2u);
    // Four articles with one data block each went: the next eight blocks come
    // from the freed ones, the file does not grow.
    for (int k = 0; k < 4; ++k) c.PostWithData(0);
    EXPECT_EQ(c.storage.bytes.size(), size);
    // Removes the reply first and then its thread, so b is deleted with an empty reply list; the
    // four new threads must remain.
    c.Delete(b1, true);
    c.Delete(b, true);
    EXPECT_EQ(c.List().size(), 4u);
}

TEST(UNZFile, TheListOfAnEmptyCategoryIsTenBytes) {
    CTestCategory c;
    CNZStore store(c.storage);
    EXPECT_EQ(UNZFile::GetArticleList(store), std::vector<uint8_t>(10, 0));
}

// Only the count at offset 44 is changed, not the links. The list ends at whichever comes first,
// the count or the end of the chain: 3 gives three articles, while 1000 and the largest value give
// the five that exist.
TEST(UNZFile, AListStopsAfterAsManyArticlesAsTheHeaderCounts) {
    CTestCategory c;
    for (int k = 0; k < 5; ++k) c.PostWithData(0);
    const struct {
        uint32_t count;
        size_t listed;
    } cases[] = {{5, 5}, {3, 3}, {0, 0}, {1000, 5}, {UINT32_MAX, 5}};
    for (const auto& k : cases) {
        UBytes::PutU32(&c.storage.bytes[44], k.count);
        EXPECT_EQ(c.List().size(), k.listed) << k.count;
    }
}

// Every operation, with the error a wrong magic or version gives.
TEST(UNZFile, EveryOperationRefusesAFileThatIsNoCategory) {
    const struct {
        size_t at;
        uint32_t value;
        int16_t code;
    } damage[] = {{0, FourCC("CVNX"), errGen_BadFormat},
                  {4, 1, errGen_BadVersion},
                  {4, 3, errGen_BadVersion},
                  {32, 0, errGen_BadFormat},
                  {32, 1u << 20, errGen_BadFormat},
                  {76, 0xFFFFFFFF, errGen_BadFormat}};
    // Version 2 is the only one accepted, so 1 and 3 test both sides of it. A block size of 0 or
    // of 1 MB is refused, and so is an index mask with every bit set, which would wrap to 0 when 1
    // is added.
    for (const auto& d : damage) {
        CTestCategory c;
        uint32_t id = c.PostWithData(0);
        UBytes::PutU32(&c.storage.bytes[d.at], d.value);
        // Copied after the damage is done, so the comparison at the end shows whether a refused
        // operation wrote anything, posts and deletes included.
        const std::vector<uint8_t> before = c.storage.bytes;
        const std::function<void()> operations[] = {[&] { c.Info(); },
                                                    [&] { c.List(); },
                                                    [&] { c.Data(id, "text/plain"); },
                                                    [&] { c.Post(0); },
                                                    [&] { c.AddData(id, "text/plain", "x"); },
                                                    [&] { c.Delete(id, true); }};
        for (const auto& op : operations) {
            auto error = ErrorOf(op);
            ASSERT_TRUE(error) << "offset " << d.at;
            EXPECT_TRUE(error->Is(errClass_General, d.code)) << "offset " << d.at;
        }
        EXPECT_EQ(c.storage.bytes, before) << "nothing written";
    }
    std::vector<uint8_t> image = NewImage();
    // A file too short for its header fails as damaged, not as a bad format, and already when the
    // store is constructed, before any operation.
    image.resize(379);
    CMemoryStorage cut(image);
    EXPECT_TRUE(ErrorOf([&] { CNZStore store(cut); })->Is(errClass_General, errNZ_Damaged));
}

// Damage past the header: each case must end every operation with an error
// or a result, without a hang, and without a write far from the file.
TEST(UNZFile, DamagedLinksEndOperationsWithAnError) {
    CTestCategory base;
    uint32_t a = base.PostWithData(0);
    uint32_t r = base.PostWithData(a);
    base.PostWithData(0);
    CNZStore probe(base.storage);
    // Links hold block numbers, not article ids, so the records have to be looked up in the index
    // before a link can be pointed at them.
    const uint32_t aBlock = UNZFile::FindArticle(probe, UNZFile::ReadBucket(probe, a), a);
    const uint32_t rBlock = UNZFile::FindArticle(probe, UNZFile::ReadBucket(probe, r), r);
    const uint64_t aAt = CNZStore::OffsetOf(aBlock, 256), rAt = CNZStore::OffsetOf(rBlock, 256);
    const struct {
        const char* what;
        // Offset of the four bytes to overwrite. 0 marks the one case whose place is worked out in
        // the loop. The index table starts at 512 + 256 = 768 with 8 bytes a bucket, block first
        // and count second, so the count of bucket 1 is at 768 + 8 + 4 = 780.
        uint64_t at;
        uint32_t value;
    } damage[] = {
        {"a thread that is its own next", aAt + kNextAt, aBlock},
        {"a reply that is its own next", rAt + kNextAt, rBlock},
        {"a reply list that loops to its parent", rAt + kFirstReplyAt, aBlock},
        {"a part chain that loops", aAt + kPartNextAt, aBlock},
        {"a first thread past the end", 48, 0x7FFFFFFF},
        {"a last thread past the end", 52, 0x7FFFFFFF},
        {"a record block past the end in the index", 0, 0},  // set below
        {"a bucket count that lies", 512 + 256 + 8 * (1 & 31) + 4, 0xFFFFFFFF},
        {"a bitmap past the end", 60, 0x7FFFFFFF},
        {"a bitmap of 4 billion blocks", 64, 0xFFFFFFFF},
        {"a search hint past the bitmap", 68, 0xFFFFFFF0},
        {"a search hint of 0", 68, 0},
        {"an index block of 0", 72, 0},
        {"a next id of 0", 56, 0},
        {"a next id below the last", 56, 1},
        {"a data part of 4 GB", CNZStore::OffsetOf(aBlock + 1, 256) + kPartLengthAt, 0xFFFFFFF0},
    };
    for (const auto& d : damage) {
        CTestCategory c;
        c.storage.bytes = base.storage.bytes;
        if (d.at != 0) {
            UBytes::PutU32(&c.storage.bytes[d.at], d.value);
        } else {
            // The index entry of article 1: bucket 1's list, entry 0's block.
            CNZStore store(c.storage);
            UNZFile::SNZBucket b = UNZFile::ReadBucket(store, 1);
            // The 4 skips the entry's id and hits its block number. The id still matches, so a
            // lookup finds the entry and is then led past the end of the file.
            UBytes::PutU32(&c.storage.bytes[CNZStore::OffsetOf(b.first, 256) + 4], 0x7FFFFFFF);
        }
        const size_t size = c.storage.bytes.size();
        // These run one after another on the same damaged file, so the later ones also meet
        // whatever the earlier ones wrote or left half done.
        const std::function<void()> operations[] = {[&] { c.List(); },
                                                    [&] { c.Data(a, "text/plain"); },
                                                    [&] { c.Data(r, "text/plain", nullptr); },
                                                    [&] { c.Post(a); },
                                                    [&] { c.Post(0); },
                                                    [&] { c.AddData(r, "text/plain", "more"); },
                                                    [&] { c.Delete(r, false); },
                                                    [&] { c.Delete(a, true); },
                                                    [&] { c.Info(); }};
        for (const auto& op : operations) {
            ErrorOf(op);  // an error or a result; either way it returns
            // The size was taken before the first operation, so the limit holds for the growth of
            // all of them together, not for each alone.
            EXPECT_LE(c.storage.bytes.size(), size + kMaxGrowth + 65536) << d.what;
        }
    }
}

// A chain that comes back to a block it has listed ends there, however many
// articles the header claims and however many blocks the file holds.
TEST(UNZFile, AWalkEndsWhereItComesBackToABlockItHasListed) {
    // Posts without data are enough here, since the walk follows only the thread and reply links.
    CTestCategory base;
    const uint32_t a = base.Post(0);
    const uint32_t r = base.Post(a);
    const uint32_t b = base.Post(0);
    CNZStore probe(base.storage);
    auto blockOf = [&](uint32_t id) {
        return UNZFile::FindArticle(probe, UNZFile::ReadBucket(probe, id), id);
    };
    const uint32_t aBlock = blockOf(a), rBlock = blockOf(r), bBlock = blockOf(b);
    auto at = [](uint32_t block, uint32_t field) { return CNZStore::OffsetOf(block, 256) + field; };
    const struct {
        const char* what;
        uint64_t at;
        uint32_t value;
        // Ids expected in list order. A loop ends only the chain it is in: when a is its own next,
        // its reply is still listed but b can no longer be reached, giving a, r. When the loop is
        // among the replies, the walk returns to the threads and still lists b.
        std::vector<uint32_t> listed;
    } loops[] = {
        {"a thread that is its own next", at(aBlock, kNextAt), aBlock, {a, r}},
        {"the last thread leading back to the first", at(bBlock, kNextAt), aBlock, {a, r, b}},
        {"a reply that is its own next", at(rBlock, kNextAt), rBlock, {a, r, b}},
        {"a reply whose replies are its parent", at(rBlock, kFirstReplyAt), aBlock, {a, r, b}},
    };
    for (const auto& loop : loops) {
        CTestCategory c;
        c.storage.bytes = base.storage.bytes;
        UBytes::PutU32(&c.storage.bytes[loop.at], loop.value);
        // With the count at its largest value, the article count cannot be what ends the walk.
        UBytes::PutU32(&c.storage.bytes[44], UINT32_MAX);  // the article count
        // 16 MB are 65,536 blocks of 256 bytes, so a limit taken from the file's size would come
        // far too late and repeat entries many times over.
        c.storage.bytes.resize(16u << 20);                 // 65,000 blocks of nothing
        EXPECT_EQ(c.ListedIDs(), loop.listed) << loop.what;
    }
}

// What the walk holds stays near what one reply takes: a thread stops taking
// entries once it alone fills a reply, and older threads that can no longer
// be part of the reply are dropped on the way.
TEST(UNZFile, AListHoldsLittleMoreThanAReplyCanUse) {
    // The titles alone come to about 120,000 bytes in the first shape (2,001 of 60) and 240,000 in
    // the second. A single thread may pass the reply limit only slightly; with many threads the
    // walk may hold up to three times the limit.
    const struct {
        const char* what;
        uint32_t threads;
        uint32_t repliesEach;
        size_t atMost;
    } shapes[] = {
        {"one thread of 2,000 replies", 1, 2000, UNZFile::kMaxListBytes + 200},
        {"4,000 threads", 4000, 0, 3 * UNZFile::kMaxListBytes},
    };
    const std::string title(60, 't');
    for (const auto& shape : shapes) {
        CTestCategory c;
        uint32_t newest = 0, first = 0;
        for (uint32_t t = 0; t < shape.threads; ++t) {
            newest = c.Post(0, title);
            if (first == 0) first = newest;
            // Each reply answers the one before: a sibling list stays short.
            uint32_t parent = newest;
            // A reply is appended by walking its siblings, and the writer refuses a list that goes
            // on past its bound as damaged, which happens after 102 replies to one parent. A chain
            // 2,000 deep avoids that and also tests the walk at great depth.
            for (uint32_t k = 0; k < shape.repliesEach; ++k) parent = c.Post(parent, title);
        }
        CNZStore store(c.storage);
        const std::vector<uint8_t> list = UNZFile::GetArticleList(store);
        EXPECT_LE(list.size(), shape.atMost) << shape.what;
        const std::vector<STestArticle> listed = ParseList(list);
        // Stops here on an empty list, because front() and back() below need at least one entry.
        ASSERT_FALSE(listed.empty()) << shape.what;
        if (shape.repliesEach > 0) {
            // The two shapes are cut at opposite ends: one oversized thread keeps its beginning
            // and loses its later replies, while among many threads the oldest are dropped and the
            // newest has to be there.
            EXPECT_EQ(listed.front().id, first) << shape.what << ": the thread's first entries";
        } else {
            EXPECT_EQ(listed.back().id, newest) << shape.what << ": the newest thread";
        }
    }
}

}  // namespace
