/*
 * Maps a request type to its handler and decides whether that handler may run. The three functions
 * are meant to be used in order: FindTransactionEntry looks the type up, GateTransaction weighs
 * the result, null included, against the log-in state, and RunTransactionEntry checks the
 * privilege and calls the handler. They share one constant table, built at the first lookup, and
 * keep no state about clients or requests.
 */
#include "server/core/CMyDispatch.h"

#include <algorithm>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "server/chat/CMyChat.h"
#include "server/chat/CMyChatRooms.h"
#include "server/core/CMyReplies.h"
#include "server/core/SClient.h"
#include "server/files/CMyDownloadRequests.h"
#include "server/files/CMyFileInfo.h"
#include "server/files/CMyFileList.h"
#include "server/files/CMyFileOps.h"
#include "server/files/CMyUploadRequest.h"
#include "server/news/CMyFlatNews.h"
#include "server/news/CMyNewsBrowse.h"
#include "server/news/CMyNewsItems.h"
#include "server/news/CMyNewsPost.h"
#include "server/users/CMyAccountAdmin.h"
#include "server/users/CMyClientInfo.h"
#include "server/users/CMyDisconnect.h"
#include "server/users/CMyLogin.h"

namespace {

// Sorted by type. Handlers are added here as they are built. A privilege
// named in a row is checked before its handler runs (RunTransactionEntry);
// the handler itself then does not check it again.
const std::vector<STransactionEntry>& Table() {
    // Built once, on the first call; the language makes that initialization happen once even if
    // several threads arrive together. The vector is never changed afterwards, so pointers to its
    // rows stay valid while the program runs.
    static const std::vector<STransactionEntry> table = [] {
        // A row gives type, beforeLogin and handler, then optionally the privilege and its refusal
        // text. Where those two are left out, the defaults (0 and null) mean that
        // RunTransactionEntry checks nothing, so any privilege such a request needs is up to its
        // handler. A new privileged row must name both.
        std::vector<STransactionEntry> rows = {
            {tran_Login, true, CMyLogin::HandleLogin},
            {tran_AgreementAccepted, true, CMyLogin::HandleAgreementAccepted},
            {tran_GetFileList, false, CMyFileList::HandleGetFileList},
            {tran_DeleteFile, false, CMyFileOps::HandleDeleteFile},
            {tran_NewFolder, false, CMyFileOps::HandleNewFolder, access_CreateFolder,
             "You are not allowed to create folders."},
            {tran_GetFileInfo, false, CMyFileInfo::HandleGetFileInfo},
            {tran_SetFileInfo, false, CMyFileInfo::HandleSetFileInfo},
            {tran_MoveFile, false, CMyFileOps::HandleMoveFile},
            {tran_MakeFileAlias, false, CMyFileOps::HandleMakeFileAlias, access_MakeAlias,
             "You are not allowed to make aliases."},
            {tran_GetUserList, false, CMyLogin::HandleGetUserList},
            {tran_SetClientInfo, false, CMyLogin::HandleSetClientInfo},
            {tran_SendChat, false, CMyChat::HandleSendChat},
            {tran_SendPrivateMessage, false, CMyChat::HandleSendPrivateMessage},
            {tran_Broadcast, false, CMyChat::HandleBroadcast, access_Broadcast,
             "You are not allowed to broadcast."},
            {tran_CreatePrivateChat, false, CMyChatRooms::HandleCreatePrivateChat},
            {tran_InviteToPrivateChat, false, CMyChatRooms::HandleInviteToPrivateChat},
            {tran_DeclinePrivateChat, false, CMyChatRooms::HandleDeclinePrivateChat},
            {tran_JoinPrivateChat, false, CMyChatRooms::HandleJoinPrivateChat},
            {tran_LeavePrivateChat, false, CMyChatRooms::HandleLeavePrivateChat},
            {tran_SetChatSubject, false, CMyChatRooms::HandleSetChatSubject},
            {tran_DisconnectUser, false, CMyDisconnect::HandleDisconnectUser, access_DisconnectUser,
             "You are not allowed to disconnect users."},
            {tran_GetClientInfo, false, CMyClientInfo::HandleGetClientInfo, access_GetClientInfo,
             "You are not allowed to get client information."},
            {tran_CreateAccount, false, CMyAccountAdmin::HandleCreateAccount, access_CreateUser,
             "You are not allowed to create new users."},
            {tran_DeleteAccount, false, CMyAccountAdmin::HandleDeleteAccount, access_DeleteUser,
             "You are not allowed to delete users."},
            {tran_GetAccount, false, CMyAccountAdmin::HandleGetAccount, access_ReadUser,
             "You are not allowed to get user information."},
            {tran_ModifyAccount, false, CMyAccountAdmin::HandleModifyAccount, access_ModifyUser,
             "You are not allowed to modify user information."},
            {tran_GetNews, false, CMyFlatNews::HandleGetNews},
            {tran_GetNewsCategories, false, CMyNewsBrowse::HandleGetNewsCategories},
            {tran_GetNewsArticleList, false, CMyNewsBrowse::HandleGetNewsArticleList},
            {tran_GetNewsArticle, false, CMyNewsBrowse::HandleGetNewsArticle, access_ReadArticles,
             "You are not allowed to read articles."},
            {tran_PostNewsArticle, false, CMyNewsPost::HandlePostNewsArticle, access_PostArticles,
             "You are not allowed to post articles."},
            {tran_DeleteNewsArticle, false, CMyNewsPost::HandleDeleteNewsArticle,
             access_DeleteArticle, "You are not allowed to delete articles."},
            {tran_DeleteNewsItem, false, CMyNewsItems::HandleDeleteNewsItem},
            {tran_NewNewsBundle, false, CMyNewsItems::HandleNewNewsBundle, access_CreateBundle,
             "You are not allowed to create news bundles."},
            {tran_NewNewsCategory, false, CMyNewsItems::HandleNewNewsCategory,
             access_CreateCategory, "You are not allowed to create news categories."},
            {tran_DownloadFile, false, CMyDownloadRequests::HandleDownloadFile, access_DownloadFile,
             "You are not allowed to download files."},
            {tran_UploadFile, false, CMyUploadRequest::HandleUploadFile, access_UploadFile,
             "You are not allowed to upload files."},
            {tran_DownloadFolder, false, CMyDownloadRequests::HandleDownloadFolder,
             access_DownloadFile, "You are not allowed to download files."},
            {tran_DownloadBanner, false, CMyDownloadRequests::HandleDownloadBanner},
        };
        // The lookup is a binary search and fails on unsorted rows; sorting here lets the list
        // above stand in any order. Each type must occur once: with two equal rows, which one is
        // found would be left to the sort.
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a.type < b.type; });
        return rows;
    }();
    return table;
}

}  // namespace

const STransactionEntry* FindTransactionEntry(uint16_t type) {
    const auto& table = Table();
    // Finds the first row whose type is not below the one asked for. With rows 101, 105 and 107,
    // asking for 105 stops at its row, asking for 103 also stops at 105, and asking for 200 gives
    // the end.
    auto it = std::lower_bound(table.begin(), table.end(), type,
                               [](const STransactionEntry& e, uint16_t t) { return e.type < t; });
    // The end must be ruled out before the row is read, and the type compared because the search
    // may stop at the next higher one.
    return it != table.end() && it->type == type ? &*it : nullptr;
}

// Accepts a null entry, so the result of FindTransactionEntry can be passed in unchecked.
EMyDispatch GateTransaction(const STransactionEntry* entry, bool loggedIn) {
    if (entry && (entry->beforeLogin || loggedIn)) return EMyDispatch::run;
    // After log-in only a null entry gets this far, hence unknown. Before log-in both a missing
    // entry and one that needs log-in arrive here and are dropped alike, so the peer cannot tell
    // them apart.
    return loggedIn ? EMyDispatch::unknown : EMyDispatch::drop;
}

// Does not look at the log-in state, so it is to be called only after GateTransaction returned run
// for this entry.
void RunTransactionEntry(const STransactionEntry& entry, CMyServerContext& app, SClient& client,
                         TTransactRequest request, TFieldData fields) {
    // The refusal text, not the value of access, switches the check on: a row with a privilege but
    // no text would run its handler unchecked.
    if (entry.refusal && !HasAccess(client.access, entry.access)) {
        // Passed as an argument to "%s", so a percent sign in a refusal text is not read as a
        // format.
        ReplyError(request, "%s", entry.refusal);
        return;
    }
    // An SError raised by the handler is not caught here and passes on to the caller.
    entry.handler(app, client, request, fields);
}
