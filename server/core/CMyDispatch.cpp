#include "server/core/CMyDispatch.h"

#include <algorithm>
#include <vector>

#include "server/chat/CMyChat.h"
#include "server/chat/CMyChatRooms.h"
#include "server/core/TransactionIDs.h"
#include "server/users/CMyAccountAdmin.h"
#include "server/users/CMyClientInfo.h"
#include "server/users/CMyDisconnect.h"
#include "server/users/CMyLogin.h"

namespace {

// Sorted by type. Handlers are added here as they are built.
const std::vector<STransactionEntry>& Table() {
    static const std::vector<STransactionEntry> table = [] {
        std::vector<STransactionEntry> rows = {
            {tran_Login, true, CMyLogin::HandleLogin},
            {tran_AgreementAccepted, true, CMyLogin::HandleAgreementAccepted},
            {tran_GetUserList, false, CMyLogin::HandleGetUserList},
            {tran_SetClientInfo, false, CMyLogin::HandleSetClientInfo},
            {tran_SendChat, false, CMyChat::HandleSendChat},
            {tran_SendPrivateMessage, false, CMyChat::HandleSendPrivateMessage},
            {tran_Broadcast, false, CMyChat::HandleBroadcast},
            {tran_CreatePrivateChat, false, CMyChatRooms::HandleCreatePrivateChat},
            {tran_InviteToPrivateChat, false, CMyChatRooms::HandleInviteToPrivateChat},
            {tran_DeclinePrivateChat, false, CMyChatRooms::HandleDeclinePrivateChat},
            {tran_JoinPrivateChat, false, CMyChatRooms::HandleJoinPrivateChat},
            {tran_LeavePrivateChat, false, CMyChatRooms::HandleLeavePrivateChat},
            {tran_SetChatSubject, false, CMyChatRooms::HandleSetChatSubject},
            {tran_DisconnectUser, false, CMyDisconnect::HandleDisconnectUser},
            {tran_GetClientInfo, false, CMyClientInfo::HandleGetClientInfo},
            {tran_CreateAccount, false, CMyAccountAdmin::HandleCreateAccount},
            {tran_DeleteAccount, false, CMyAccountAdmin::HandleDeleteAccount},
            {tran_GetAccount, false, CMyAccountAdmin::HandleGetAccount},
            {tran_ModifyAccount, false, CMyAccountAdmin::HandleModifyAccount},
        };
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a.type < b.type; });
        return rows;
    }();
    return table;
}

}  // namespace

const STransactionEntry* FindTransactionEntry(uint16_t type) {
    const auto& table = Table();
    auto it = std::lower_bound(table.begin(), table.end(), type,
                               [](const STransactionEntry& e, uint16_t t) { return e.type < t; });
    return it != table.end() && it->type == type ? &*it : nullptr;
}
