// What a client is shown at log-in: the agreement text and the banner, both
// loaded from files beside the program at start-up, after the options are
// saved and on the operator's reload command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/CMyPrefs.h"

class CMyAgreement {
public:
    static constexpr uint32_t kMaxFileSize = 65535;
    static constexpr const char* kAgreementFile = "Agreement.txt";

    // Banner kinds as sent in tran_ShowBanner ("URL ", "JPEG", "GIFf", "BMP ",
    // "PICT"), and their numbers in tran_ShowAgreement (1 URL, 3 JPEG, 4 GIF,
    // 5 BMP, 6 PICT, 0 otherwise).
    static uint16_t KindNumber(uint32_t kind);
    // The media type of an image banner of the kind, as a web page is told
    // it ("application/octet-stream" for a kind that is no image).
    static std::string_view MediaType(uint32_t kind);

    // Where loading reports what it could not use: a log line, or an alert for
    // the operator.
    struct SReporter {
        std::function<void(std::string_view)> logLine;
        std::function<void(std::string_view)> alert;
    };

    // Loads "Agreement.txt" and the banner from the server's folder. A missing
    // file drops what was loaded and logs "Could not find file “…”"; a file
    // above 65535 bytes raises an alert and keeps what was loaded before.
    void Load(const std::string& serverFolder, const SMySettings& settings,
              const SReporter& report);

    const std::optional<std::string>& Agreement() const { return agreement_; }
    uint32_t BannerKind() const { return bannerKind_; }  // 0: none
    bool HasBanner() const;
    bool IsURLBanner() const;
    const std::string& BannerImage() const { return bannerImage_; }
    const std::string& BannerURL() const { return bannerURL_; }    // URL banner
    const std::string& BannerLink() const { return bannerLink_; }  // image banner

private:
    // The file's bytes, or none when it is missing (logged); `keep` is set
    // when the file is too large (alerted) and what was loaded must stay.
    std::optional<std::string> LoadFile(const std::string& serverFolder, std::string_view name,
                                        const SReporter& report, bool& keep) const;
    void LoadBanner(const std::string& serverFolder, const SMySettings& settings,
                    const SReporter& report);

    std::optional<std::string> agreement_;
    uint32_t bannerKind_ = 0;
    std::string bannerImage_;
    std::string bannerURL_;
    std::string bannerLink_;
};
