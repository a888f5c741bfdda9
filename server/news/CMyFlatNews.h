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

class CMyApplication;
struct SClient;

namespace CMyFlatNews {

constexpr const char* kFileName = "News.txt";

// The reload command (and SIGHUP): "News.txt" (a shortcut in its place is
// followed; created empty, type TEXT creator ttxt, when nothing is there) is
// read whole into the flat news text, then the agreement and banner are
// reloaded and "Reloaded news" is logged with an empty name. A file that
// cannot be created, opened or read raises: nothing after that step happens.
void Reload(CMyApplication& app);

// The flat news text as last reloaded (empty before the first reload).
const std::string& Text();

// The notice: three paragraphs, a carriage return after the first and two
// after the second, no terminating zero.
std::string_view Notice();

// tran_GetNews: replies with the notice in field 101; no privilege needed.
void HandleGetNews(CMyApplication& app, SClient& client, TTransactRequest request,
                   TFieldData fields);

}  // namespace CMyFlatNews
