// Posting, adding data and deleting, each stopped before every one of its
// writes in turn (a storage that fails the n-th write and every later one,
// as a server killed there leaves the file): the file must still read whole
// (information, the list, every listed article's data), show only articles
// of the file before or after the operation, and take further posts and
// deletes.
#include "server/news/UNZWriter.h"

#include <functional>
#include <map>
#include <set>

#include "server/news/UNZIndex.h"
#include "tests/unit/server/news/CNZTestFile.h"

namespace {

using namespace UNZFormat;

struct SBase {
    CTestCategory c;
    uint32_t a = 0, a1 = 0, a2 = 0, b = 0, b1 = 0, last = 0;
    SBase() {
        a = c.PostWithData(0);
        a1 = c.PostWithData(a);
        a2 = c.PostWithData(a);
        b = c.PostWithData(0);
        b1 = c.PostWithData(b);
        last = c.PostWithData(0);
    }
};

struct SCase {
    const char* what;
    std::function<void(SBase&)> prepare;  // edits the file directly (not a counted write)
    std::function<void(SBase&)> operation;
};

void SetNextID(SBase& s, uint32_t id) {
    UBytes::PutU32(&s.c.storage.bytes[56], id);
}

const SCase kCases[] = {
    {"post a thread with data", nullptr, [](SBase& s) { s.c.PostWithData(0); }},
    {"post a reply after other replies", nullptr, [](SBase& s) { s.c.PostWithData(s.a); }},
    {"post the first reply", nullptr, [](SBase& s) { s.c.PostWithData(s.b1); }},
    {"post a thread into an empty file", [](SBase& s) { s.c.storage.bytes = NewImage(); },
     [](SBase& s) { s.c.PostWithData(0); }},
    {"post the 33rd id of a bucket",
     [](SBase& s) {
         for (uint32_t k = 2; k <= 32; ++k) {
             SetNextID(s, 32 * k);
             s.c.Post(s.a);
         }
         SetNextID(s, 33 * 32);
     },
     [](SBase& s) { s.c.PostWithData(s.a1); }},
    {"post while the bitmap is full",
     [](SBase& s) { std::fill_n(s.c.storage.bytes.begin() + kHeaderSize, 256, 0xFF); },
     [](SBase& s) { s.c.PostWithData(0); }},
    {"add a second data part", nullptr, [](SBase& s) { s.c.AddData(s.a, "text/html", "<p>"); }},
    {"delete a first reply", nullptr, [](SBase& s) { s.c.Delete(s.a1, false); }},
    {"delete a thread with its replies", nullptr, [](SBase& s) { s.c.Delete(s.a, true); }},
    {"delete the last thread", nullptr, [](SBase& s) { s.c.Delete(s.last, true); }},
    {"delete the data of an article with replies", nullptr,
     [](SBase& s) { s.c.Delete(s.b, false); }},
    {"delete the last reply of an empty article", [](SBase& s) { s.c.Delete(s.b, false); },
     [](SBase& s) { s.c.Delete(s.b1, false); }},
    {"delete every thread but one", nullptr,
     [](SBase& s) {
         s.c.Delete(s.b, true);
         s.c.Delete(s.a, true);
     }},
};

std::map<uint32_t, STestArticle> ByID(const std::vector<STestArticle>& list) {
    std::map<uint32_t, STestArticle> out;
    for (const STestArticle& a : list) out[a.id] = a;
    return out;
}

// The file reads whole and shows the articles of before or of after.
void ExpectReadsWhole(CTestCategory& c, const std::map<uint32_t, STestArticle>& before,
                      const std::map<uint32_t, STestArticle>& after, const std::string& what) {
    std::vector<STestArticle> list;
    ASSERT_FALSE(ErrorOf([&] { list = c.List(); })) << what;
    EXPECT_GE(c.Info().articleCount, list.size()) << what;
    std::set<uint32_t> listed;
    for (const STestArticle& a : list) {
        listed.insert(a.id);
        auto old = before.find(a.id), now = after.find(a.id);
        // A post is two operations: between them the new article has no data yet.
        STestArticle posted = now != after.end() ? now->second : STestArticle();
        if (old == before.end()) posted.flavours.clear();
        EXPECT_TRUE((old != before.end() && old->second == a) ||
                    (now != after.end() && (now->second == a || posted == a)))
            << what << ": article " << a.id << " is neither as before nor as after";
        for (const auto& [flavour, length] : a.flavours) {
            std::string data;
            EXPECT_FALSE(ErrorOf([&] { data = c.Data(a.id, flavour); })) << what << ": " << a.id;
            EXPECT_EQ(data.size() % 65536, length) << what;
        }
    }
    for (const auto& [id, article] : before) {
        if (after.count(id)) {
            EXPECT_TRUE(listed.count(id)) << what << ": lost article " << id;
        }
    }
    // It takes further work.
    EXPECT_FALSE(ErrorOf([&] {
        uint32_t id = c.PostWithData(0);
        uint32_t reply = c.PostWithData(list.empty() ? id : list.front().id);
        c.Delete(reply, true);
        c.Delete(id, false);
    })) << what;
}

TEST(UNZWriter, AnOperationStoppedBeforeAnyOfItsWritesLeavesAFileThatReadsWhole) {
    for (const SCase& k : kCases) {
        SBase prepared;
        if (k.prepare) k.prepare(prepared);
        const std::map<uint32_t, STestArticle> before = ByID(prepared.c.List());

        SBase complete = prepared;
        complete.c.storage.writes = 0;
        k.operation(complete);
        const uint32_t writes = complete.c.storage.writes;
        const std::map<uint32_t, STestArticle> after = ByID(complete.c.List());
        ASSERT_GT(writes, 1u) << k.what;

        for (uint32_t n = 1; n <= writes; ++n) {
            SBase stopped = prepared;
            stopped.c.storage.writes = 0;
            stopped.c.storage.failAt = n;
            auto error = ErrorOf([&] { k.operation(stopped); });
            ASSERT_TRUE(error && error->Is(errClass_FileSys, fsErr_DiskFull)) << k.what << " " << n;
            stopped.c.storage.failAt = 0;
            ExpectReadsWhole(stopped.c, before, after,
                             std::string(k.what) + ", stopped before write " + std::to_string(n));
        }
    }
}

TEST(UNZWriter, APostIsLinkedOnlyAfterItsRecordAndIndexEntryAreWritten) {
    // Stopped before its last write, a thread post is findable by id but
    // not listed; its id is used up, so the next post gets a new one.
    SBase s;
    const uint32_t next = s.last + 1;
    s.c.storage.writes = 0;
    s.c.storage.failAt = 0;
    SBase counting = s;
    counting.c.Post(0);
    s.c.storage.failAt = counting.c.storage.writes;
    EXPECT_TRUE(ErrorOf([&] { s.c.Post(0); }));
    s.c.storage.failAt = 0;
    EXPECT_EQ(s.c.ListedIDs(), (std::vector<uint32_t>{s.a, s.a1, s.a2, s.b, s.b1, s.last}));
    CNZStore store(s.c.storage);
    EXPECT_NE(UNZFile::FindArticle(store, UNZFile::ReadBucket(store, next), next), 0u);
    EXPECT_EQ(s.c.Post(0), next + 1);
}

TEST(UNZWriter, AWalkThatDoesNotEndWithinItsBoundLinksNothing) {
    CTestCategory c;
    uint32_t parent = c.Post(0);
    // 101 links from the first reply reach the 102nd: the list may be that long.
    for (int k = 0; k < 102; ++k) c.Post(parent);
    const std::vector<uint8_t> before = c.storage.bytes;
    auto error = ErrorOf([&] { c.Post(parent); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->Is(errClass_General, errNZ_Damaged));
    EXPECT_EQ(c.storage.bytes, before) << "refused before anything was written";
    EXPECT_EQ(c.List().size(), 103u);
}

}  // namespace
