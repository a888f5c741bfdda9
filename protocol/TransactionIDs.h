// The numbers of the wire, by name: every transaction type, every field id
// and the bits that travel inside fields, for the server, the client and the
// tool alike. docs/protocol.md says what each transaction carries and what
// its reply holds.
#pragma once

#include <cstdint>

// Transaction types: chat, messages, log-in and users.
enum : uint16_t {
    tran_Error = 100,
    tran_GetNews = 101,
    tran_ServerMessage = 104,
    tran_SendChat = 105,
    tran_ChatLine = 106,
    tran_Login = 107,
    tran_SendPrivateMessage = 108,
    tran_ShowAgreement = 109,
    tran_DisconnectUser = 110,
    tran_DisconnectMessage = 111,
    tran_CreatePrivateChat = 112,
    tran_InviteToPrivateChat = 113,
    tran_DeclinePrivateChat = 114,
    tran_JoinPrivateChat = 115,
    tran_LeavePrivateChat = 116,
    tran_ChatUserJoined = 117,  // a newcomer in a private chat
    tran_ChatUserLeft = 118,
    tran_ChatSubjectChanged = 119,
    tran_SetChatSubject = 120,
    tran_AgreementAccepted = 121,
    tran_ShowBanner = 122,
    tran_GetUserList = 300,
    tran_UserChanged = 301,
    tran_UserLeft = 302,
    tran_GetClientInfo = 303,
    tran_SetClientInfo = 304,
    tran_CreateAccount = 350,
    tran_DeleteAccount = 351,
    tran_GetAccount = 352,
    tran_ModifyAccount = 353,
    tran_UserAccess = 354,
    tran_Broadcast = 355,
};

// Field ids: chat, messages, log-in and users.
enum : uint16_t {
    field_ErrorText = 100,
    field_Data = 101,
    field_UserName = 102,
    field_UserID = 103,
    field_UserIconID = 104,
    field_UserLogin = 105,
    field_UserPassword = 106,
    field_ChatOptions = 109,  // of a chat line: 1 for an action line
    field_UserAccess = 110,
    field_AccountText = 111,
    field_UserFlags = 112,
    field_Options = 113,  // user options, or the kind of a private message
    field_ChatID = 114,
    field_ChatSubject = 115,
    field_BannerImage = 151,
    field_BannerKind = 152,
    field_BannerURL = 153,  // the banner's URL, or the link of an image banner
    field_NoAgreement = 154,
    field_ClientVersion = 160,
    field_BannerFlag = 161,
    field_QuotedText = 214,
    field_AutoResponse = 215,
    field_UserListEntry = 300,
};

// Bits of the user flags field.
enum : uint16_t {
    userFlag_Away = 1,
    userFlag_Admin = 2,
};

// Transaction types: files.
enum : uint16_t {
    tran_GetFileList = 200,
    tran_DeleteFile = 204,
    tran_NewFolder = 205,
    tran_GetFileInfo = 206,
    tran_SetFileInfo = 207,
    tran_MoveFile = 208,
    tran_MakeFileAlias = 209,
};

// Field ids: files.
enum : uint16_t {
    field_FileListEntry = 200,    // one listed item
    field_FileName = 201,         // text, at most 255 bytes
    field_FilePath = 202,         // path field, at most 2048 bytes read
    field_FileKindText = 205,     // text
    field_FileCreatorText = 206,  // text
    field_FileSize = 207,         // integer
    field_FileCreated = 208,      // date record, 8 bytes
    field_FileModified = 209,     // date record, 8 bytes
    field_FileComment = 210,      // text, at most 255 bytes
    field_FileNewName = 211,      // text, at most 255 bytes
    field_FileNewPath = 212,      // path field, at most 2048 bytes read
    field_FileType = 213,         // four-character code
};

// Transaction types: transfers.
enum : uint16_t {
    tran_DownloadFile = 202,
    tran_UploadFile = 203,
    tran_DownloadFolder = 210,
    tran_DownloadQueueUpdate = 211,  // server to client: where a held-back download stands
    tran_DownloadBanner = 212,
};

// Field ids: transfers.
enum : uint16_t {
    field_RefNum = 107,           // 4 bytes
    field_TransferSize = 108,     // integer
    field_QueuePosition = 116,    // integer
    field_ResumeData = 203,       // resume record, at most 512 bytes read
    field_TransferOptions = 204,  // integer: 2 view (download), 1 resume (upload)
    field_FolderItemCount = 220,  // integer
};

// Bits of the transfer options field.
constexpr uint32_t transferOpt_Resume = 1;
constexpr uint32_t transferOpt_View = 2;

// Transaction types: threaded news (tran_GetNews and field_Data serve the
// flat news; field_FileName names a new bundle).
enum : uint16_t {
    tran_GetNewsCategories = 370,
    tran_GetNewsArticleList = 371,
    tran_DeleteNewsItem = 380,
    tran_NewNewsBundle = 381,
    tran_NewNewsCategory = 382,
    tran_GetNewsArticle = 400,
    tran_PostNewsArticle = 410,
    tran_DeleteNewsArticle = 411,
};

// Field ids: threaded news.
enum : uint16_t {
    field_NewsItemOld = 320,  // a news folder entry for clients before version 15
    field_NewsArticleList = 321,
    field_NewsCategoryName = 322,
    field_NewsItem = 323,
    field_NewsPath = 325,
    field_NewsArticleID = 326,
    field_NewsDataFlavor = 327,
    field_NewsArticleTitle = 328,
    field_NewsArticlePoster = 329,
    field_NewsArticleDate = 330,
    field_NewsPrevArticleID = 331,
    field_NewsNextArticleID = 332,
    field_NewsArticleData = 333,
    field_NewsArticleFlags = 334,
    field_NewsParentArticleID = 335,
    field_NewsFirstChildArticleID = 336,
    field_NewsDeleteReplies = 337,
};
