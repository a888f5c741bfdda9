#include "server/files/CMyFileDownloads.h"

#include <algorithm>

#include "server/core/CMyServerContext.h"
#include "server/files/CMyTransferPass.h"
#include "server/files/CMyTransfers.h"
#include "server/files/CMyWebTransfers.h"

namespace {

// Queues the next n bytes of the download.
void SendPiece(SFileDownload& d, uint32_t n) {
    if (d.view) {
        // The size is read again for each piece because d.size was fixed when the download was
        // granted; the sum is made in 64 bits so that it does not wrap.
        if (d.readOffset + uint64_t(n) > UFileSys::GetSize64(d.file.get()))
            RaiseError(errClass_General, errGen_Unknown);  // the file shrank
        UTransport::SendFile(d.connection.get(), d.file->Fd(), d.readOffset, n);
        d.readOffset += n;
    } else {
        CMyFileDownloads::QueueStream(d.connection.get(), *d.file, d.size, d.sent, n);
    }
    d.sent += n;
    UTransport::NotifyReadyToSend(d.connection.get());
}

void Send(CMyServerContext& app, SFileDownload& d, uint32_t now) {
    TTransport t = d.connection.get();
    if (!CMyFileDownloads::MaySend(t, d.chunk)) return;
    d.chunk = CMyFileDownloads::GrowChunk(d.chunk, UTransport::GetUnsentSize(t), d.lastSend, now);
    d.lastSend = now;
    uint32_t n = std::min(d.chunk, d.size - d.sent);
    if (n > 0) SendPiece(d, n);
    if (d.sent >= d.size) {
        // The stream's end goes out at once, not behind an acknowledgement.
        if (d.size > kTransferChunkStep) UTransport::SendInBulk(t, false);
        d.file.reset();
        app.LogAddress(t, "Download complete");
        if (d.http) UTransport::StartDisconnect(t);  // the response says it ends here
    }
}

// Opens the download's file once its connection has come. A file that can
// no longer be opened (deleted, say, by a client that may) ends the download
// with a log line: false. One whose stream is no longer the size the client
// was told raises, as a file that shrinks while it is sent does.
bool OpenFile(CMyServerContext& app, SFileDownload& d) {
    uint32_t size = 0;
    try {
        size = CMyFileDownloads::Prepare(*d.file, d.view, d.resume);
    } catch (const SError&) {
        d.file.reset();
        UTransport::Disconnect(d.connection.get());
        app.LogAddress(d.connection.get(), "Download aborted (the file cannot be opened)");
        return false;
    }
    if (d.http && !d.httpHeadSent) {
        if (CMyWebTransfers::StartResponse(d, size)) return true;
        d.file.reset();
        app.LogAddress(d.connection.get(), "Download aborted (the range lies past the end)");
        return false;
    }
    if (size != d.size) RaiseError(errClass_General, errGen_Unknown);
    // More than one piece: in full segments, whose tail the last piece
    // pushes (Send). A smaller stream goes as every transaction does.
    if (d.size > kTransferChunkStep) UTransport::SendInBulk(d.connection.get(), true);
    return true;
}

}  // namespace

namespace CMyFileDownloads {

uint32_t Prepare(CFileRef& file, bool view, std::span<const uint8_t> resume) {
    if (view) {
        if (UFileSys::GetSize64(&file) > UINT32_MAX) RaiseError(errClass_General, errGen_TooLarge);
        UFileSys::Open(&file, fsMode_ReadShared);
        return UFileSys::GetSize(&file);
    }
    if (resume.empty())
        UFileSys::StartFlatten(&file);
    else
        UFileSys::StartFlattenResume(&file, resume);
    return UFileSys::GetFlattenSize(&file);
}

void QueueStream(TTransport connection, CFileRef& ref, uint32_t streamSize, uint32_t given,
                 uint32_t n) {
    uint32_t prefix = streamSize - uint32_t(ref.Flatten()->dataSize);
    if (given < prefix) {
        // A small piece goes whole in one buffer, the file's bytes read into
        // it behind the headers: one write, and no descriptor of its own.
        uint32_t k = n <= kInlineBytes ? n : std::min(n, prefix - given);
        uint8_t* buffer = UTransport::NewBuffer(k);
        try {
            if (UFileSys::ProcessFlatten(&ref, buffer, k) < k)
                RaiseError(errClass_General, errGen_Unknown);
        } catch (...) {
            UTransport::DisposeBuffer(buffer);
            throw;
        }
        UTransport::SendBuffer(connection, buffer);
        n -= k;
    }
    if (n == 0) return;
    SFlattenFileRange range = UFileSys::GetFlattenFileRange(&ref);
    if (range.length < n) RaiseError(errClass_General, errGen_BadState);
    UTransport::SendFile(connection, range.fd, range.offset, n);
    UFileSys::AdvanceFlatten(&ref, n);
}

bool MaySend(TTransport connection, uint32_t chunk) {
    return UTransport::GetUnsentSize(connection) <= chunk || UTransport::IsReadyToSend(connection);
}

uint32_t GrowChunk(uint32_t chunk, uint32_t unsent, uint32_t lastSend, uint32_t now) {
    // From 102400, a drained queue and a piece sent 3 seconds ago give 307200; either condition
    // alone gives 204800.
    if (unsent == 0) chunk += kTransferChunkStep;
    if (now - lastSend < kQuickSendSeconds) chunk += kTransferChunkStep;
    return std::min(chunk, kMaxChunk);
}

void ServeFileDownloads(CMyServerContext& app, CMyTransfers& transfers, uint32_t now) {
    transfers.ServeFileDownloads([&](std::unique_ptr<SFileDownload>& d) {
        if (CMyTransferPass::EndsWithoutConnection(app, transfers, *d, now,
                                                   "Download aborted (no response)")) {
            d.reset();
            return;
        }
        if (!d->connection || !d->file) return;
        if (!d->file->IsOpen() && !OpenFile(app, *d)) return;
        Send(app, *d, now);
    });
}

void ServeBannerDownloads(CMyServerContext& app, CMyTransfers& transfers, uint32_t now) {
    const std::string& image = app.BannerImage();
    if (transfers.BannerDownloads().empty() || image.empty()) return;
    transfers.ServeBannerDownloads([&](std::unique_ptr<SBannerDownload>& b) {
        if (CMyTransferPass::EndsWithoutConnection(app, transfers, *b, now,
                                                   "Download banner aborted (no response)")) {
            b.reset();
            return;
        }
        if (!b->connection || b->sent > 0) return;
        if (b->http)
            CMyWebTransfers::SendBanner(*b, app.BannerMediaType(), image);
        else
            UTransport::Send(b->connection.get(), image.data(), uint32_t(image.size()));
        b->sent = uint32_t(image.size());
        UTransport::NotifyReadyToSend(b->connection.get());
        app.LogAddress(b->connection.get(), "Download banner complete");
    });
}

}  // namespace CMyFileDownloads
