#include "server/files/CMyUploads.h"

#include <algorithm>

#include "server/core/CMyServerContext.h"
#include "server/files/CMyTransfers.h"
#include "server/files/CMyWebTransfers.h"

namespace {

constexpr std::string_view kPartialSuffix = ".cpf";

// Everything that arrived goes into the partial file.
void TakeData(SUpload& u, uint32_t now) {
    TTransport t = u.connection.get();
    while (UTransport::GetReceiveSize(t) > 0) {
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
        if (!UTransport::ReceiveBuffer(t, &buffer, &length)) break;
        if (u.http) length = std::min(length, u.size - u.received);  // a longer body is cut
        try {
            UFileSys::ProcessUnflatten(u.file.get(), buffer, length);
        } catch (...) {
            UTransport::DisposeBuffer(buffer);
            throw;
        }
        UTransport::DisposeBuffer(buffer);
        u.received += length;
        u.lastActivity = now;
    }
}

// The partial file takes its final name: the name without ".cpf", made safe.
// Only the regular file the upload wrote is renamed: a link or another item
// put at the partial name meanwhile stays where it is (fsErr_NotAFile).
void Finish(SUpload& u) {
    std::string name(UFileSys::GetName(u.file.get()).View());
    const bool same = UFileSys::IsOpenAtPath(u.file.get());
    UFileSys::EndUnflatten(u.file.get());
    if (!same) RaiseError(errClass_FileSys, fsErr_NotAFile);
    if (name.size() < kPartialSuffix.size() || !name.ends_with(kPartialSuffix)) return;
    name.resize(name.size() - kPartialSuffix.size());
    UFileSys::SanitizeName(name);
    UFileSys::Rename(u.file.get(), name);
}

// The upload is complete: the record is already out of the lists.
void Complete(CMyServerContext& app, std::unique_ptr<SUpload> u) {
    app.LogAddress(u->connection.get(), "Upload complete");
    if (u->http) CMyWebTransfers::AnswerUpload(*u);
    UTransport::StartDisconnect(u->connection.get());
    // Shut down and disposed (with the partial reference) also when the
    // rename fails; its error then goes on to error recovery.
    Finish(*u);
    app.RefreshStatistics();
}

}  // namespace

namespace CMyUploads {

void ServeUploads(CMyServerContext& app, CMyTransfers& transfers, uint32_t now) {
    transfers.ServeUploads([&](std::unique_ptr<SUpload>& u) {
        TTransport t = u->connection.get();
        if (!t) {
            if (!u->clientLeft && now - u->created <= transfers.Timeouts().noResponse) return;
            transfers.Forget(*u);
            if (!u->clientLeft) app.LogLine("Upload aborted (no response)");
            app.RefreshStatistics();
            u.reset();
            return;
        }
        bool silent = now - u->lastActivity > transfers.Timeouts().silence;
        if (!silent) TakeData(*u, now);
        if (u->received >= u->size && !silent) {
            transfers.Forget(*u);
            Complete(app, std::move(u));
            return;
        }
        if (UTransport::IsConnected(t) && !silent) return;
        app.LogAddress(t, "Upload aborted");
        transfers.Forget(*u);
        u.reset();
        app.RefreshStatistics();
    });
}

}  // namespace CMyUploads
