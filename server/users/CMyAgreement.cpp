#include "server/users/CMyAgreement.h"

#include <cctype>

#include "framework/SError.h"
#include "framework/UFileSys.h"
#include "framework/UText.h"

namespace {

constexpr uint32_t kKindURL = FourCC("URL ");
constexpr uint32_t kKindJPEG = FourCC("JPEG");
constexpr uint32_t kKindGIF = FourCC("GIFf");
constexpr uint32_t kKindBMP = FourCC("BMP ");
constexpr uint32_t kKindPICT = FourCC("PICT");

// Looks at the last four bytes only: "a.JPG" gives ".jpg", but "a.jpeg" gives "jpeg", which no
// test in ImageKind matches. A bare ".jpg" gives nothing.
std::string LowerExtension(std::string_view name) {
    if (name.size() <= 4) return {};
    std::string ext(name.substr(name.size() - 4));
    // The cast is needed because tolower is undefined for negative values, which a non-ASCII name
    // can hold where char is signed.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The banner kind from the name's extension and the file's type code.
uint32_t ImageKind(std::string_view name, uint32_t type) {
    // Either clue is enough and the first match wins, so "a.gif" with the type code JPEG counts as
    // JPEG.
    std::string ext = LowerExtension(name);
    if (ext == ".jpg" || type == FourCC("JPEG") || type == FourCC("JFIF")) return kKindJPEG;
    if (ext == ".gif" || type == FourCC("GIFf")) return kKindGIF;
    if (ext == ".pct" || type == FourCC("PICT")) return kKindPICT;
    if (ext == ".bmp" || ext == ".dib" || type == FourCC("BMP ")) return kKindBMP;
    return 0;
}

std::string Quoted(const char* format, std::string_view name, unsigned long number = 0) {
    PStr255 text(name);
    return UText::FormatString(255, format, text.P(), number);
}

}  // namespace

uint16_t CMyAgreement::KindNumber(uint32_t kind) {
    switch (kind) {
        case kKindURL:
            return 1;
        case kKindJPEG:
            return 3;
        case kKindGIF:
            return 4;
        case kKindBMP:
            return 5;
        case kKindPICT:
            return 6;
        default:
            return 0;
    }
}

std::string_view CMyAgreement::MediaType(uint32_t kind) {
    switch (kind) {
        case kKindJPEG:
            return "image/jpeg";
        case kKindGIF:
            return "image/gif";
        case kKindBMP:
            return "image/bmp";
        case kKindPICT:
            return "image/x-pict";
        default:
            return "application/octet-stream";
    }
}

// A zero-length "a.jpg" sets a kind but leaves no bytes, and so counts as no banner.
bool CMyAgreement::HasBanner() const {
    return bannerKind_ == kKindURL ? !bannerURL_.empty() : bannerKind_ && !bannerImage_.empty();
}

bool CMyAgreement::IsURLBanner() const {
    return bannerKind_ == kKindURL;
}

void CMyAgreement::Load(const std::string& serverFolder, const SMySettings& settings,
                        const SReporter& report) {
    bool keep = false;
    std::optional<std::string> text = LoadFile(serverFolder, kAgreementFile, report, keep);
    // Without `keep` an empty result is assigned too, so a file that has gone clears the old text.
    if (!keep) agreement_ = std::move(text);
    LoadBanner(serverFolder, settings, report);
}

void CMyAgreement::LoadBanner(const std::string& serverFolder, const SMySettings& settings,
                              const SReporter& report) {
    if (!(settings.optionFlags & optLocalBanner)) {
        bannerImage_.clear();
        bannerLink_.clear();
        bannerURL_ = settings.bannerURL.Str();
        bannerKind_ = bannerURL_.empty() ? 0 : kKindURL;
        return;
    }
    bannerURL_.clear();
    std::string name = settings.bannerImageFile.Str();
    bool keep = false;
    std::optional<std::string> image;
    // An empty name is neither looked up nor logged, and ends with no banner.
    if (!name.empty()) image = LoadFile(serverFolder, name, report, keep);
    if (keep) return;
    if (!image) {
        bannerKind_ = 0;
        bannerImage_.clear();
        return;
    }
    uint32_t type = 0;
    try {
        TFileRefPtr file =
            UFileSys::NewFromText(CFileRef(serverFolder), "", name, fsOpt_ResolveAliases);
        type = UFileSys::GetTypeAndCreator(file.get()).type;
    } catch (const SError&) {
        type = 0;  // the extension alone decides
    }
    // Decided from name and type code; the image bytes are not examined.
    bannerKind_ = ImageKind(name, type);
    if (!bannerKind_) {
        bannerImage_.clear();
        return;
    }
    bannerImage_ = std::move(*image);
    bannerLink_ = settings.bannerLink.Str();
}

std::optional<std::string> CMyAgreement::LoadFile(const std::string& serverFolder,
                                                  std::string_view name, const SReporter& report,
                                                  bool& keep) const {
    keep = false;
    CFileRef folder(serverFolder);
    TFileRefPtr file;
    try {
        file = UFileSys::NewFromText(
            folder, "", name,
            fsOpt_ResolveAliases | fsOpt_RefuseIfMissing | fsOpt_RefuseUnlessFile);
    } catch (const SError&) {
        file.reset();  // a bad name or an unresolvable alias finds nothing either
    }
    if (!file) {
        report.logLine(Quoted("Could not find file \xD2%#s\xD3", name));
        return std::nullopt;
    }
    // Tested before reading, so an oversized file is turned down by its size alone; exactly 65535
    // bytes still passes.
    if (UFileSys::GetSize64(file.get()) > kMaxFileSize) {
        report.alert(Quoted("<%#s> is larger that %lu bytes and cannot be used as agreement.", name,
                            kMaxFileSize));
        keep = true;
        return std::nullopt;
    }
    std::vector<uint8_t> bytes = UFileSys::ReadWholeFile(file.get(), kMaxFileSize);
    return std::string(bytes.begin(), bytes.end());
}
