// A check of the main port's TLS by a scanner nobody here wrote (testssl):
// its protocols, cipher lists and known vulnerabilities, with no finding
// above LOW. Skipped where the scanner is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/CProgramRun.h"
#include "tests/support/CServerFolder.h"

namespace {

using namespace std::chrono_literals;

const char* FindScanner() {
    for (const char* path : {"/usr/bin/testssl", "/usr/bin/testssl.sh"})
        if (access(path, X_OK) == 0) return path;
    return nullptr;
}

TEST(TlsScan, TheMainPortShowsNoFindingAboveLow) {
    const char* scanner = FindScanner();
    if (!scanner) GTEST_SKIP() << "testssl is not installed (Debian package testssl.sh)";
    CServerFolder server;
    server.WriteTlsIdentity();
    ASSERT_TRUE(server.Start()) << server.Problem();

    std::string report = server.PathOf("scan.json");
    SProgramRun run;
    run.program = scanner;
    // Protocols, the ciphers of each protocol and the vulnerabilities; no
    // server defaults (they judge the self-signed certificate, which is
    // meant to be pinned), no HTTP header checks, no DNS.
    run.args = {"--quiet", "--color", "0", "--warnings", "off", "--nodns", "none"};
    for (const char* check : {"--protocols", "--each-cipher", "--fs", "--vulnerable"})
        run.args.push_back(check);
    run.args.insert(run.args.end(),
                    {"--jsonfile", report, "127.0.0.1:" + std::to_string(server.Port())});
    run.folder = server.Path();
    run.timeout = 240s;
    SProgramResult result = run.Run();
    ASSERT_TRUE(result.problem.empty()) << result.problem;

    nlohmann::json findings = nlohmann::json::parse(SProgramRun::ReadFile(report), nullptr, false);
    ASSERT_TRUE(findings.is_array()) << result.out << result.err;
    size_t checks = 0;
    for (const auto& finding : findings) {
        std::string severity = finding.value("severity", "");
        std::string id = finding.value("id", "");
        EXPECT_NE(id, "scanProblem") << finding.value("finding", "");
        // WARN and DEBUG are the scanner's notes on itself, not findings.
        if (severity == "WARN" || severity == "DEBUG") continue;
        ++checks;
        EXPECT_TRUE(severity == "OK" || severity == "INFO" || severity == "LOW")
            << id << " (" << severity << "): " << finding.value("finding", "");
    }
    EXPECT_GT(checks, 10u) << "the scan reported too little to have run: " << result.out;
    EXPECT_TRUE(server.IsRunning());
}

}  // namespace
