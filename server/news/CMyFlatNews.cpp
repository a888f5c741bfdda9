/*
 * Holds one in-memory copy of a text file and answers the flat news request with a constant
 * notice. A reload fills the copy, and Text hands out a reference to that same string, so a later
 * reload shows through a reference taken earlier. The request handler uses only the constant, so
 * reloading does not change its reply.
 */
#include "server/news/CMyFlatNews.h"

#include "framework/CFieldList.h"
#include "framework/UFileSys.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyServerContext.h"

namespace CMyFlatNews {

namespace {

constexpr std::string_view kNotice =
    "This is a Corvane 1.0 Server that implements a multi-category, multi-threaded news "
    "system.\r"
    "Using this news system requires Corvane Client 1.0 or newer.\r\r"
    "See https://corvane.example/download for more information.";

// Kept here rather than in the application object: nothing else reads it.
std::string& FlatText() {
    static std::string text;
    return text;
}

}  // namespace

void ReadFile(const std::string& serverFolder) {
    const CFileRef folder(serverFolder);
    TFileRefPtr file =
        UFileSys::NewFromText(folder, "", kFileName, fsOpt_ResolveAliases | fsOpt_RaiseUnlessFile);
    if (!UFileSys::Exists(file.get(), nullptr))
        UFileSys::CreateFile(file.get(), FourCC("TEXT"), FourCC("ttxt"));
    // The reference closes the file if reading raises.
    UFileSys::Open(file.get(), fsMode_ReadShared);
    std::string& text = FlatText();
    // The buffer must have its full size before Read writes into it. The second resize cuts it to
    // the count Read returned: if 100 bytes were expected and 80 came, the text ends at 80.
    text.resize(UFileSys::GetSize(file.get()));
    text.resize(UFileSys::Read(file.get(), 0, text.data(), uint32_t(text.size())));
    UFileSys::Close(file.get());
}

const std::string& Text() {
    return FlatText();
}

std::string_view Notice() {
    return kNotice;
}

void HandleGetNews(CMyServerContext&, SClient&, TTransactRequest request, TFieldData) {
    CFieldList reply;
    UFieldData::AddText(reply, field_Data, kNotice);
    UTransact::SendReply(request, reply);
}

}  // namespace CMyFlatNews
