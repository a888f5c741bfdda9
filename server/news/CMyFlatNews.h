// The flat news of older clients: the operator's reload reads "News.txt"
// from the server's folder into memory (nothing in the server reads it back),
// and tran_GetNews answers every logged-in client with one fixed notice that
// points to the threaded news. Posting flat news is not offered: that
// request type is not in the dispatch table and gets the answer for unknown
// transactions.
#pragma once

#include <string>
#include <string_view>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyFlatNews {

constexpr const char* kFileName = "News.txt";

// The first step of the reload command (and SIGHUP,
// CMyApplication::Reload): "News.txt" of the server folder (a shortcut in its
// place is followed; created empty, type TEXT creator ttxt, when nothing is
// there) is read whole into the flat news text. A file that cannot be
// created, opened or read raises, and the reload goes no further.
void ReadFile(const std::string& serverFolder);

// The flat news text as last reloaded (empty before the first reload).
const std::string& Text();

// The notice: three paragraphs, a carriage return after the first and two
// after the second, no terminating zero.
std::string_view Notice();

// tran_GetNews: replies with the notice in field 101; no privilege needed.
void HandleGetNews(CMyServerContext& app, SClient& client, TTransactRequest request,
                   TFieldData fields);

}  // namespace CMyFlatNews
