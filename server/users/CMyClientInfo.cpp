#include "server/users/CMyClientInfo.h"

#include <algorithm>
#include <vector>

#include "framework/CFieldList.h"
#include "framework/UAddressRecord.h"
#include "framework/UText.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"

namespace {

constexpr uint32_t kMaxInformation = 1024;
constexpr uint32_t kMaxTransfersText = 512;
// The longest line takes 35 bytes: 21 + 1 + 4 + 1, a size of at most 7 ("4095.9M") and the "\r". A
// line once begun therefore fits whole.
constexpr uint32_t kRoomForALine = 40;  // a line is only begun with this much room left
constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * 1024;
// A tenth of 1048576 rounded up. The largest remainder, 1048575, then gives 9; with 104857 it
// would give 10 and print two digits.
constexpr uint32_t kTenthOfMiB = 104858;

struct STransfers {
    std::vector<SMyTransferLine> downloads;  // the client's running file downloads
    std::vector<SMyTransferLine> uploads;
};

// The client's transfers, from the server's file download and upload lists,
// in their order.
STransfers TransfersOf(const CMyServerContext& app, uint16_t userID) {
    return {app.DownloadLines(userID), app.UploadLines(userID)};
}

}  // namespace

namespace CMyClientInfo {

void HandleGetClientInfo(CMyServerContext& app, SClient&, TTransactRequest request,
                         TFieldData fields) {
    const SClient* target = app.FindClientNamedBy(UFieldData::GetInteger(fields, field_UserID));
    if (!target) {
        ReplyError(request, "Cannot get info for the specified client because it does not exist.");
        return;
    }
    STransfers transfers = TransfersOf(app, target->userID);
    CFieldList reply;
    UFieldData::AddText(reply, field_Data,
                        InformationText(*target, transfers.downloads, transfers.uploads));
    UFieldData::AddPString(reply, field_UserName, target->nickname.P());
    UTransact::SendReply(request, reply);
}

std::string InformationText(const SClient& client, std::span<const SMyTransferLine> downloads,
                            std::span<const SMyTransferLine> uploads) {
    PStr31 address(AddressText(client.address));
    return UText::FormatString(kMaxInformation,
                               "Nickname:   %#s\rName:       %#s\rAccount:    %#s\r"
                               "Address:    %#s\r\r----------- Downloads -----------\r\r%s\r"
                               "------------ Uploads ------------\r\r%s",
                               client.nickname.P(), client.accountName.P(), client.login.P(),
                               address.P(), TransfersText(downloads).c_str(),
                               TransfersText(uploads).c_str());
}

std::string TransfersText(std::span<const SMyTransferLine> transfers) {
    if (transfers.empty()) return "None.\r";
    std::string text;
    for (const SMyTransferLine& transfer : transfers) {
        // Cannot wrap below zero, since each line is held to the room that was left.
        uint32_t room = kMaxTransfersText - uint32_t(text.size());
        if (room < kRoomForALine) break;
        PStr31 percent(std::to_string(transfer.percent) + "%");
        PStr31 size(SizeText(transfer.size));
        text += UText::FormatString(room, "%#-21.21s %#-4.4s %#s\r", transfer.name.P(), percent.P(),
                                    size.P());
    }
    return text;
}

std::string SizeText(uint32_t size) {
    if (size == 0) return "0K";
    if (size < kKiB) return "<1K";
    if (size < kMiB) return std::to_string(size / kKiB) + "K";
    std::string text = std::to_string(size / kMiB);
    // Cut, not rounded: 1835008 bytes leave 786432, which gives 7 and so "1.7M".
    uint32_t tenth = size % kMiB / kTenthOfMiB;
    if (tenth != 0) text.append(".").append(std::to_string(tenth));
    return text + "M";
}

std::string AddressText(uint32_t address) {
    char text[16];
    return std::string(text, UAddressRecord::Format(address, text, sizeof text));
}

PStr31 ShownName(const SClient& client) {
    return client.nickname.Empty() ? PStr31(AddressText(client.address)) : client.nickname;
}

}  // namespace CMyClientInfo
