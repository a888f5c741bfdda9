#include "server/users/CMyDisconnect.h"

#include <algorithm>
#include <span>
#include <string>

#include "framework/CFieldList.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/ProcessPass.h"
#include "server/core/SClient.h"
#include "server/users/CMyClientInfo.h"
#include "store/CMyBanFile.h"

namespace {

// The reason of a permanent ban as the request gives it, cut to 63 bytes.
std::string ReasonOf(TFieldData fields) {
    return std::string(UFieldData::GetText(fields, field_Data, SBanEntry::kMaxReason));
}

const char* LogTextOf(uint32_t mode) {
    switch (mode) {
        case CMyDisconnect::mode_PermanentBan:
            return "Disconnect & permanent ban \xD2%#s\xD3";
        case CMyDisconnect::mode_TemporaryBan:
            return "Disconnect & temporary ban \xD2%#s\xD3";
        // Any unknown mode lands here, matching the handler, which then adds no ban.
        default:
            return "Disconnect \xD2%#s\xD3";
    }
}

}  // namespace

namespace CMyDisconnect {

void HandleDisconnectUser(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields) {
    CFieldList reply;
    const SClient* target = app.FindClientNamedBy(UFieldData::GetInteger(fields, field_UserID));
    if (!target) {
        UTransact::SendReply(request, reply);
        return;
    }
    if (HasAccess(target->access, access_CannotBeDisconnected)) {
        ReplyError(request,
                   "You are not allowed to disconnect user \xD2%#s\xD3 (user is protected).",
                   target->nickname.P());
        return;
    }
    const uint32_t mode = UFieldData::GetInteger(fields, field_Options);
    if (mode == mode_TemporaryBan) app.AddTemporaryBan(target->address);
    if (mode == mode_PermanentBan) app.AddPermanentBan(target->address, ReasonOf(fields));
    DisconnectClient(*target);
    const PStr31 name = CMyClientInfo::ShownName(*target);
    app.LogClient(client, LogTextOf(mode), name.P());
    if (mode == mode_PermanentBan) EnforcePermanentBans(app);
    UTransact::SendReply(request, reply);
}

void DisconnectClient(const SClient& client) {
    UTransact::Disconnect(client.session);
    RequestPass();
}

// Every client whose address the enforced list now names goes, each with its
// own log line; the one just banned by tran_DisconnectUser is among them.
void EnforcePermanentBans(CMyServerContext& app) {
    app.Clients().ForEach([&](const SClient& client) {
        if (!app.IsPermanentlyBanned(client.address)) return;
        DisconnectClient(client);
        const PStr31 name = CMyClientInfo::ShownName(client);
        app.LogClient(client, "Disconnect & permanent ban \xD2%#s\xD3", name.P());
    });
}

}  // namespace CMyDisconnect
