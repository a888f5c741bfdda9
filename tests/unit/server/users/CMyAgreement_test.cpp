/*
 * Checks how Load takes the agreement text from a folder and the banner from the settings, and how
 * it reports trouble through two callbacks. The fixture collects log lines and alerts in separate
 * lists, so a test can tell which channel was used. One agreement object serves all Loads of a
 * test, which makes visible what a later Load replaces, clears or keeps.
 */
#include "server/users/CMyAgreement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/UFileTypes.h"

namespace {

class CMyAgreementTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cv-agreement-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
        // The text is copied into a string because the view need not outlive the call.
        report.logLine = [this](std::string_view text) { logLines.emplace_back(text); };
        report.alert = [this](std::string_view text) { alerts.emplace_back(text); };
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
    }

    std::string folder;
    CMyAgreement::SReporter report;
    std::vector<std::string> logLines;
    std::vector<std::string> alerts;
    CMyAgreement agreement;
};

TEST_F(CMyAgreementTest, LocalBannerKindComesFromTheNameOrNothing) {
    // The ending decides, without regard to case, and a name consisting of nothing but an ending
    // gives no kind. The codes have four characters, hence the space in "BMP ".
    struct {
        const char* name;
        uint32_t kind;
    } cases[] = {
        {"logo.JPG", FourCC("JPEG")},
        {"anim.gif", FourCC("GIFf")},
        {"old.pct", FourCC("PICT")},
        {"plain.bmp", FourCC("BMP ")},
        {"win.dib", FourCC("BMP ")},
        {"notes.txt", 0},
        {".gif", 0},
    };
    for (const auto& c : cases) {
        // The content is the same for each name, so it cannot influence the kind.
        Write(c.name, "image bytes");
        SMySettings settings;
        settings.optionFlags |= optLocalBanner;
        settings.bannerImageFile.Assign(c.name);
        settings.bannerLink.Assign("http://link.invalid/");
        agreement.Load(folder, settings, report);
        EXPECT_EQ(agreement.BannerKind(), c.kind) << c.name;
        // "notes.txt" follows "win.dib" on the same object, so this also proves that a refused
        // image clears the banner loaded before.
        EXPECT_EQ(agreement.HasBanner(), c.kind != 0) << c.name;
        if (c.kind) {
            EXPECT_EQ(agreement.BannerImage(), "image bytes");
            EXPECT_EQ(agreement.BannerLink(), "http://link.invalid/");
        }
    }
}

TEST_F(CMyAgreementTest, MissingFilesAreLoggedAndTooLargeOnesKeepWhatWasLoaded) {
    SMySettings settings;
    agreement.Load(folder, settings, report);
    EXPECT_FALSE(agreement.Agreement());
    ASSERT_EQ(logLines.size(), 1u);
    // The literal is split because the "A" of "Agreement" is a hex digit and would otherwise be
    // read as part of the \xD2 escape.
    EXPECT_EQ(logLines[0],
              "Could not find file \xD2"
              "Agreement.txt\xD3");

    Write(CMyAgreement::kAgreementFile, "Rules.");
    agreement.Load(folder, settings, report);
    ASSERT_TRUE(agreement.Agreement());
    EXPECT_EQ(*agreement.Agreement(), "Rules.");

    // 65536 bytes is one more than the limit of 65535.
    Write(CMyAgreement::kAgreementFile, std::string(65536, 'x'));
    agreement.Load(folder, settings, report);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0],
              "<Agreement.txt> is larger that 65535 bytes and cannot be used as agreement.");
    EXPECT_EQ(*agreement.Agreement(), "Rules.") << "the agreement loaded before stays";
}

TEST_F(CMyAgreementTest, RemoteBannerIsTheURLWhenLocalIsOff) {
    SMySettings settings;
    settings.bannerURL.Assign("http://banner.invalid/");
    agreement.Load(folder, settings, report);
    EXPECT_TRUE(agreement.IsURLBanner());
    EXPECT_EQ(agreement.BannerURL(), "http://banner.invalid/");
    // Without a URL the next Load drops the banner instead of keeping the old one.
    settings.bannerURL.Clear();
    agreement.Load(folder, settings, report);
    EXPECT_FALSE(agreement.HasBanner());
}

}  // namespace
