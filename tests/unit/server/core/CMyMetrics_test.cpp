/*
 * Metric values are formatted as Prometheus text, then parsed back and looked up by name and
 * labels, so the order of the samples does not matter. Where exact digits count, the raw text is
 * searched instead, because the parsed values are compared as doubles and would hide a lost digit.
 * The resident memory figure is read from the running process and can only be held between bounds.
 */
#include "server/core/CMyMetrics.h"

#include <gtest/gtest.h>

#include "tests/support/CTestPromText.h"

namespace {

// Every value distinct, so that a value written under another's name shows.
SMyMetricValues Distinct() {
    SMyMetricValues v;
    v.clientsConnected = 1;
    v.clientsPeak = 2;
    v.connectionsAccepted = 3;
    v.loginsSucceeded = 4;
    v.loginsFailed = 5;
    v.downloads = 6;
    v.folderDownloads = 7;
    v.uploads = 8;
    v.downloadsInProgress = 9;
    v.downloadsWaiting = 10;
    v.folderDownloadsInProgress = 11;
    v.folderDownloadsWaiting = 12;
    v.uploadsInProgress = 13;
    // After the label and the port come the bytes sent, then the bytes received: 14 and 15 for the
    // main port, 16 and 17 for the transfer port.
    v.ports = {{"main", 5500, 14, 15}, {"transfer", 5501, 16, 17}};
    v.chatLines = 18;
    v.privateMessages = 19;
    v.autobans = 20;
    v.serverErrors = 21;
    v.requestErrors = 22;
    // Given in milliseconds but published in seconds, so 23456 must come out as 23.456, with all
    // three decimals kept.
    v.overloadMs = 23456;
    v.outputQueuedBytes = 24;
    v.residentBytes = 25;
    // Ten digits long, so a format with six significant digits would turn it into 1.79876e+09 and
    // fail the comparison.
    v.startTimeSeconds = 1798761600;
    return v;
}

TEST(CMyMetrics, EveryValueGoesUnderItsOwnNameInAWellFormedText) {
    const std::string text = CMyMetrics::Format(Distinct());
    std::string problem;
    std::optional<STestPromText> parsed = CTestPromText::Parse(text, &problem);
    ASSERT_TRUE(parsed) << problem << "\n" << text;
    struct {
        const char* sample;
        double value;
    } cases[] = {
        {"corvane_clients_connected", 1},
        {"corvane_clients_peak", 2},
        {"corvane_connections_accepted_total", 3},
        {"corvane_logins_total{result=\"succeeded\"}", 4},
        {"corvane_logins_total{result=\"failed\"}", 5},
        {"corvane_downloads_total", 6},
        {"corvane_folder_downloads_total", 7},
        {"corvane_uploads_total", 8},
        {"corvane_downloads_in_progress", 9},
        {"corvane_downloads_waiting", 10},
        {"corvane_folder_downloads_in_progress", 11},
        {"corvane_folder_downloads_waiting", 12},
        {"corvane_uploads_in_progress", 13},
        {"corvane_sent_bytes_total{listener=\"main\",port=\"5500\"}", 14},
        {"corvane_received_bytes_total{listener=\"main\",port=\"5500\"}", 15},
        {"corvane_sent_bytes_total{listener=\"transfer\",port=\"5501\"}", 16},
        {"corvane_received_bytes_total{listener=\"transfer\",port=\"5501\"}", 17},
        {"corvane_chat_lines_total", 18},
        {"corvane_private_messages_total", 19},
        {"corvane_autobans_total", 20},
        {"corvane_errors_total{kind=\"server\"}", 21},
        {"corvane_errors_total{kind=\"request\"}", 22},
        {"corvane_overload_seconds_total", 23.456},
        {"corvane_output_queued_bytes", 24},
        {"corvane_resident_memory_bytes", 25},
        {"corvane_start_time_seconds", 1798761600},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed->Value(c.sample), c.value) << c.sample;
    // The lookups above cannot notice an extra sample. A new metric therefore needs a row in the
    // table as well as a distinct value in Distinct().
    EXPECT_EQ(parsed->samples.size(), std::size(cases)) << "a sample nobody checks:\n" << text;
}

// Large counts stay exact (no float formatting), and a server without
// listeners still names both byte families.
TEST(CMyMetrics, LargeCountsAreExactAndNoPortsLeaveTheFamiliesEmpty) {
    SMyMetricValues v;
    // The largest 64-bit count. A double cannot hold it and would print 18446744073709551616.
    v.connectionsAccepted = 18446744073709551615u;
    v.overloadMs = 5;
    const std::string text = CMyMetrics::Format(v);
    // The newlines on both sides make this match a whole line, so extra digits or a fraction would
    // fail.
    EXPECT_NE(text.find("\ncorvane_connections_accepted_total 18446744073709551615\n"),
              std::string::npos);
    // Five milliseconds need their leading zeros: without padding the fraction would read 0.5.
    EXPECT_NE(text.find("\ncorvane_overload_seconds_total 0.005\n"), std::string::npos);
    // The next family's HELP line follows directly on the TYPE line, which shows that no sample
    // stands between them.
    EXPECT_NE(text.find("# TYPE corvane_sent_bytes_total counter\n# HELP "), std::string::npos);
    std::string problem;
    EXPECT_TRUE(CTestPromText::Parse(text, &problem)) << problem;
}

TEST(CMyMetrics, TheResidentSetIsThisProcesssOwn) {
    const uint64_t resident = CMyMetrics::ResidentBytes();
    EXPECT_GT(resident, 1u << 20);  // a test binary holds more than a MiB
    // The bounds catch a wrong unit: 5 MiB counted in 4 KiB pages is 1280, far below the lower
    // one, and the same bytes multiplied by 4096 once too often give 20 GiB, above this one.
    EXPECT_LT(resident, 1ull << 34);
}

}  // namespace
