// The metrics file: each write the whole text, a failing write told once
// until one succeeds again, and writes on the timer.
#include "server/core/CMyMetricsFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "framework/UApplication.h"

namespace {

namespace fs = std::filesystem;

class CMyMetricsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvmetrics.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string Read(const std::string& path) const {
        // Binary mode compares the bytes as they were written. A file that cannot be opened reads
        // as empty text.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string folder_;
    int writes_ = 0;
    std::vector<std::string> reports_;
    // Each call for the text raises the counter, so the number in the file tells which attempt
    // wrote it. Both callbacks use members through this, so file_ stays declared last: it is then
    // destroyed before the members they touch.
    CMyMetricsFile file_{[this] { return "scrape " + std::to_string(++writes_) + "\n"; },
                         [this](const std::string& line) { reports_.push_back(line); }};
};

TEST_F(CMyMetricsFileTest, AFailingWriteIsToldOnceAndItsRecoveryToo) {
    const std::string path = folder_ + "/collector/cv.prom";  // no such folder yet
    // Set makes an attempt of its own, which fails and gives the one report. The long interval
    // keeps the timer out of the count.
    file_.Set(path, 3600);
    EXPECT_FALSE(file_.Write());
    EXPECT_FALSE(file_.Write());
    ASSERT_EQ(reports_.size(), 1u) << "one line for the whole run of failures";
    // rfind from position 0 matches only at the start, leaving the system's reason after the colon
    // open.
    EXPECT_EQ(reports_[0].rfind("Cannot write the metrics file " + path + ": ", 0), 0u)
        << reports_[0];

    fs::create_directory(folder_ + "/collector");
    EXPECT_TRUE(file_.Write());
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[1], "Writing the metrics file " + path + " again");
    // Set and the two failed writes took texts 1 to 3, so the first success holds the fourth.
    EXPECT_EQ(Read(path), "scrape 4\n");
    EXPECT_TRUE(file_.Write());
    EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(CMyMetricsFileTest, WritesAtOnceThenOnTheTimerUntilThePathIsCleared) {
    const std::string path = folder_ + "/Metrics.prom";
    file_.Set(path, 1);
    EXPECT_EQ(Read(path), "scrape 1\n") << "the first write comes when the file is set";
    // The timer fires only while the loop turns. Three seconds leave room for a one-second
    // interval on a slow machine, and the loop stops at the second write.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (writes_ < 2 && std::chrono::steady_clock::now() < end) UApplication::RunOnce(50);
    EXPECT_EQ(Read(path), "scrape 2\n");

    file_.Set("", 1);
    // Longer than the one-second interval, so a timer still running would have written a third
    // time.
    end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    while (std::chrono::steady_clock::now() < end) UApplication::RunOnce(50);
    EXPECT_EQ(writes_, 2) << "no write once the path is cleared";
    EXPECT_EQ(Read(path), "scrape 2\n") << "the last file stays";
    EXPECT_TRUE(reports_.empty());
}

}  // namespace
