// The wire's vocabulary: transaction and field numbers, privilege bits, user
// flags. The names follow the server's own, so that the code reading and
// writing these numbers reads like docs/protocol.md.

export const tran = Object.freeze({
  GetNews: 101,
  ServerMessage: 104,
  SendChat: 105,
  ChatLine: 106,
  Login: 107,
  SendPrivateMessage: 108,
  ShowAgreement: 109,
  DisconnectUser: 110,
  DisconnectMessage: 111,
  CreatePrivateChat: 112,
  InviteToPrivateChat: 113,
  DeclinePrivateChat: 114,
  JoinPrivateChat: 115,
  LeavePrivateChat: 116,
  ChatUserJoined: 117,
  ChatUserLeft: 118,
  ChatSubjectChanged: 119,
  SetChatSubject: 120,
  AgreementAccepted: 121,
  ShowBanner: 122,
  GetFileList: 200,
  DownloadFile: 202,
  UploadFile: 203,
  DeleteFile: 204,
  NewFolder: 205,
  GetFileInfo: 206,
  SetFileInfo: 207,
  MoveFile: 208,
  MakeFileAlias: 209,
  DownloadFolder: 210,
  DownloadQueueUpdate: 211,
  GetUserList: 300,
  UserChanged: 301,
  UserLeft: 302,
  GetClientInfo: 303,
  SetClientInfo: 304,
  Broadcast: 355,
  UserAccess: 354,
  GetNewsCategories: 370,
  GetNewsArticleList: 371,
  DeleteNewsItem: 380,
  GetNewsArticle: 400,
  PostNewsArticle: 410,
  DeleteNewsArticle: 411,
});

export const field = Object.freeze({
  ErrorText: 100,
  Data: 101,
  UserName: 102,
  UserID: 103,
  UserIconID: 104,
  UserLogin: 105,
  UserPassword: 106,
  RefNum: 107,
  TransferSize: 108,
  ChatOptions: 109,
  UserAccess: 110,
  UserFlags: 112,
  Options: 113,
  ChatID: 114,
  ChatSubject: 115,
  QueuePosition: 116,
  BannerImage: 151,
  BannerKind: 152,
  BannerURL: 153,
  NoAgreement: 154,
  ClientVersion: 160,
  BannerFlag: 161,
  FileListEntry: 200,
  FileName: 201,
  FilePath: 202,
  ResumeData: 203,
  TransferOptions: 204,
  FileKindText: 205,
  FileCreatorText: 206,
  FileSize: 207,
  FileCreated: 208,
  FileModified: 209,
  FileComment: 210,
  FileNewName: 211,
  FileNewPath: 212,
  FileType: 213,
  QuotedText: 214,
  AutoResponse: 215,
  FolderItemCount: 220,
  UserListEntry: 300,
  NewsItemOld: 320,
  NewsArticleList: 321,
  NewsCategoryName: 322,
  NewsItem: 323,
  NewsPath: 325,
  NewsArticleID: 326,
  NewsDataFlavor: 327,
  NewsArticleTitle: 328,
  NewsArticlePoster: 329,
  NewsArticleDate: 330,
  NewsPrevArticleID: 331,
  NewsNextArticleID: 332,
  NewsArticleData: 333,
  NewsArticleFlags: 334,
  NewsParentArticleID: 335,
  NewsFirstChildArticleID: 336,
  NewsDeleteReplies: 337,
});

export const access = Object.freeze({
  DeleteFile: 0,
  UploadFile: 1,
  DownloadFile: 2,
  RenameFile: 3,
  MoveFile: 4,
  CreateFolder: 5,
  DeleteFolder: 6,
  RenameFolder: 7,
  MoveFolder: 8,
  ReadChat: 9,
  SendChat: 10,
  ReadArticles: 20,
  PostArticles: 21,
  DisconnectUser: 22,
  GetClientInfo: 24,
  MakeAlias: 31,
  Broadcast: 32,
  DeleteArticle: 33,
});

// Bits of field_UserFlags.
export const userFlag = Object.freeze({ away: 1, admin: 2, refusesMessages: 4, refusesChats: 8 });

// Bits of field_Options in tran_AgreementAccepted and tran_SetClientInfo.
export const clientOption = Object.freeze({ refuseMessages: 1, refuseChats: 2, autoResponse: 4 });

// Kinds of a private message in tran_ServerMessage.
export const messageKind = Object.freeze({
  message: 1,
  refusesMessages: 2,
  refusesChats: 3,
  autoResponse: 4,
});

// What the client says it is in tran_Login: the same as the shell client.
export const kClientVersion = 151;

// Bit n of an 8-byte access field: byte n / 8, mask 0x80 >> n % 8.
export function hasAccess(bits, n) {
  if (!bits || bits.length < 8) return false;
  return (bits[n >> 3] & (0x80 >> (n & 7))) !== 0;
}
