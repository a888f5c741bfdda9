// The client log files: record formatting, and the append step on the
// file-system layer.
#include "server/admin/CMyLogFiles.h"

#include <string>

#include "framework/PString.h"
#include "framework/UFileIO.h"
#include "framework/UFilePath.h"
#include "framework/UFileRef.h"
#include "framework/UText.h"

namespace {

constexpr std::string_view kTransferHeader = "Date/time\tAddress\tAccount\tName\tFile Name\r";
constexpr std::string_view kConnectHeader = "Date/time\tAddress\tAccount\tName\r";
constexpr std::string_view kAccountHeader =
    "Date/time\tAddress\tAccount\tName\tAction\tAffected Account\r";

// One column: at most Max bytes, every control byte shown as '?'. The tabs
// and carriage returns between columns and records are the formats' own.
template <size_t Max>
TPString<Max> Column(std::string_view text) {
    return TPString<Max>(UText::ShowControls(text.substr(0, Max)));
}

// The four leading columns every record starts with.
struct SLeading {
    explicit SLeading(const SMyLogClient& client)
        : date(Column<127>(client.date)),
          address(Column<127>(client.address)),
          login(Column<31>(client.login)),
          nickname(Column<31>(client.nickname)) {}
    PStr127 date;
    PStr127 address;
    PStr31 login;
    PStr31 nickname;
};

std::string TransferRecord(const SMyLogClient& client, std::string_view name) {
    SLeading c(client);
    PStr255 item = Column<255>(name);
    return UText::FormatString(CMyLogFiles::kMaxRecord, "%#s\t%#s\t%#s\t%#s\t%#s\r", c.date.P(),
                               c.address.P(), c.login.P(), c.nickname.P(), item.P());
}

}  // namespace

CMyLogFiles::CMyLogFiles(std::string serverFolder, const SMySettings& settings)
    : serverFolder_(std::move(serverFolder)), settings_(settings) {}

void CMyLogFiles::LogDownload(const SMyLogClient& client, std::string_view name) {
    if (!(settings_.optionFlags & optLogDownloads)) return;
    Append(kDownloadLog, kTransferHeader, TransferRecord(client, name));
}

void CMyLogFiles::LogUpload(const SMyLogClient& client, std::string_view name) {
    if (!(settings_.optionFlags & optLogUploads)) return;
    Append(kUploadLog, kTransferHeader, TransferRecord(client, name));
}

void CMyLogFiles::LogConnect(const SMyLogClient& client) {
    if (!(settings_.optionFlags & optLogConnects)) return;
    SLeading c(client);
    Append(kConnectLog, kConnectHeader,
           UText::FormatString(kMaxRecord, "%#s\t%#s\t%#s\t%#s\r", c.date.P(), c.address.P(),
                               c.login.P(), c.nickname.P()));
}

void CMyLogFiles::LogAccountChange(const SMyLogClient& client, std::string_view action,
                                   std::string_view affectedLogin) {
    if (!(settings_.optionFlags & optLogAccountChanges)) return;
    SLeading c(client);
    PStr31 word = Column<31>(action);
    PStr31 affected = Column<31>(affectedLogin);
    Append(kAccountLog, kAccountHeader,
           UText::FormatString(kMaxRecord, "%#s\t%#s\t%#s\t%#s\t%#s\t%#s\r", c.date.P(),
                               c.address.P(), c.login.P(), c.nickname.P(), word.P(), affected.P()));
}

// The name is looked up in the server's folder with aliases followed (an
// alias "<name>.lnk" stands for a missing file of that name); whatever is
// found must be a file, and when nothing is there the file is created.
void CMyLogFiles::Append(const char* fileName, std::string_view header,
                         std::string_view record) const {
    CFileRef folder(serverFolder_);
    TFileRefPtr file = UFileSys::NewFromText(folder, "", std::string_view(fileName),
                                             fsOpt_ResolveAliases | fsOpt_RaiseUnlessFile);
    UFileSys::OpenCreate(file.get(), fsCreate_OpenOrCreate, fsPerm_ReadWrite);
    uint64_t size = UFileSys::GetSize64(file.get());
    if (size == 0) {
        std::string first(header);
        first.append(record);
        UFileSys::Write(file.get(), 0, first.data(), uint32_t(first.size()));
    } else {
        UFileSys::Write(file.get(), size, record.data(), uint32_t(record.size()));
    }
    UFileSys::Close(file.get());
}
