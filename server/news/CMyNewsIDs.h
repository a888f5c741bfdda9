// Transaction types and field ids of the news transactions, by name (the
// shared ones, tran_GetNews and field_Data among them, are in
// server/core/TransactionIDs.h; field_FileName, which names a new bundle,
// comes with the file transactions' ids).
#pragma once

#include <cstdint>

#include "server/files/FileTransactionIDs.h"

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
