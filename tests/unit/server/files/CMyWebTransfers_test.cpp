// The pieces of an HTTP download that come from the request: the reference
// in its path, the start of its Range, and the name in its answer.
#include "server/files/CMyWebTransfers.h"

#include <gtest/gtest.h>

namespace {

TEST(CMyWebTransfers, ReferenceFromThePath) {
    EXPECT_EQ(CMyWebTransfers::RefOfTarget("/transfer/0aFf1289"),
              (TRefNum{0x0A, 0xFF, 0x12, 0x89}));
    for (const char* bad : {"/transfer/0aff128", "/transfer/0aff12890", "/transfer/0aff12g9",
                            "/transfer/", "/x/0aff1289", "/transfer/0aff1289?x"})
        EXPECT_FALSE(CMyWebTransfers::RefOfTarget(bad)) << bad;
}

TEST(CMyWebTransfers, RangeStartOfAResumeOnly) {
    struct {
        const char* range;
        std::optional<uint64_t> start;
    } cases[] = {
        {"bytes=0-", 0u},
        {"bytes=123-", 123u},
        {"bytes=123-456", 123u},
        {"", std::nullopt},
        {"bytes=-500", std::nullopt},
        {"bytes=1-2,5-", std::nullopt},
        {"items=1-", std::nullopt},
        {"bytes=99999999999999999999999-", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CMyWebTransfers::RangeStart(c.range), c.start) << c.range;
}

TEST(CMyWebTransfers, DispositionNamesTheFileInUtf8) {
    EXPECT_EQ(CMyWebTransfers::Disposition("a b.txt"),
              "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt");
    EXPECT_EQ(CMyWebTransfers::Disposition("Caf\xC3\xA9 \"1\".txt"),
              "attachment; filename=\"Caf__ _1_.txt\"; filename*=UTF-8''Caf%C3%A9%20%221%22.txt");
}

}  // namespace
