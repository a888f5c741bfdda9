// Transaction types and field ids of the server's protocol, by name.
#pragma once

#include <cstdint>

// Transaction types.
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

// Field ids.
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
