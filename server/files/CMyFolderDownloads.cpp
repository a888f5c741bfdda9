/*
 * Moves folder downloads forward as state machines led by the client's 2-byte instructions. On
 * each pass Advance runs one download through its states until bytes are lacking, a stream still
 * has pieces to send, or the tree has no next item. TakeNextItem sends an item's header,
 * StartSending the stream length and SendPiece the stream itself. Everything that must last
 * between passes is kept in SFolderDownload, so the next pass goes on where this one stopped.
 */
#include "server/files/CMyFolderDownloads.h"

#include <algorithm>
#include <vector>

#include "framework/UBytes.h"
#include "server/core/CMyServerContext.h"
#include "server/files/CMyFileDownloads.h"
#include "server/files/CMyTransferPass.h"
#include "server/files/CMyTransfers.h"

namespace {

bool ReadU16(TTransport t, uint16_t& value) {
    // Takes both bytes or neither: a lone first byte stays in the receive buffer until its partner
    // arrives, so instructions cannot get out of step.
    if (UTransport::GetReceiveSize(t) < 2) return false;
    uint8_t bytes[2];
    UTransport::Receive(t, bytes, 2);
    value = UBytes::GetU16(bytes);
    return true;
}

// Announces the next item; false when none is left (the folder is done).
bool TakeNextItem(SFolderDownload& f) {
    f.current.reset();
    const CMyFolderTree::SItem* item = f.tree->Next();
    if (!item) return false;
    f.current = std::make_unique<CFileRef>(item->hostPath);
    UTransport::Send(f.connection.get(), item->header.data(), uint32_t(item->header.size()));
    // A folder has no stream to send, so only a file waits for a send or resume instruction.
    f.state = item->isFolder ? fdState_WaitNext : fdState_WaitFileAction;
    return true;
}

// The current file's stream is prepared: its length goes first.
void StartSending(SFolderDownload& f) {
    // The size is asked for only after StartFlatten or StartFlattenResume has run on the file;
    // SendPiece counts against it.
    f.currentSize = UFileSys::GetFlattenSize(f.current.get());
    f.currentSent = 0;
    uint8_t length[4];
    UBytes::PutU32(length, f.currentSize);
    UTransport::Send(f.connection.get(), length, 4);
    f.state = fdState_Sending;
}

void SendPiece(SFolderDownload& f, uint32_t now) {
    TTransport t = f.connection.get();
    if (!CMyFileDownloads::MaySend(t, f.chunk)) return;
    // The chunk is raised to cover a short stream whole and is never lowered here, so a size
    // reached on an earlier file carries over to the next.
    if (f.currentSize < kTransferChunkStep)
        f.chunk = std::max(f.chunk, f.currentSize);
    else
        f.chunk =
            CMyFileDownloads::GrowChunk(f.chunk, UTransport::GetUnsentSize(t), f.lastSend, now);
    f.lastSend = now;
    // The last piece is cut to what remains: with a chunk of 1000 and 2000 of 2500 bytes sent, n
    // is 500. currentSent never passes currentSize, so the subtraction cannot wrap.
    uint32_t n = std::min(f.chunk, f.currentSize - f.currentSent);
    if (n > 0) {
        CMyFileDownloads::QueueStream(t, *f.current, f.currentSize, f.currentSent, n);
        f.currentSent += n;
        // The next piece, if any, goes when this one has drained; after the
        // last, the client's next instruction moves the download on.
        if (f.currentSent < f.currentSize) UTransport::NotifyReadyToSend(t);
    }
    // Also reached at once by an empty stream, which queues nothing and would otherwise stay in
    // the sending state.
    if (f.currentSent >= f.currentSize) {
        f.current.reset();
        f.currentSize = f.currentSent = 0;
        f.state = fdState_WaitNext;
    }
}

// Advances the download as far as the waiting bytes allow; false when the
// folder is done.
bool Advance(SFolderDownload& f, uint32_t now) {
    TTransport t = f.connection.get();
    // One pass can take several instructions when the client has sent them ahead.
    for (;;) {
        uint16_t value = 0;
        switch (f.state) {
            case fdState_WaitNext:
                if (!ReadU16(t, value)) return true;
                // Any other value is consumed and ignored; the state stays and the next two bytes
                // are read.
                if (value == CMyFolderDownloads::dlAction_NextItem && !TakeNextItem(f))
                    return false;
                break;
            case fdState_WaitFileAction:
                if (!ReadU16(t, value)) return true;
                if (value == CMyFolderDownloads::dlAction_NextItem) {
                    if (!TakeNextItem(f)) return false;
                } else if (value == CMyFolderDownloads::dlAction_SendFile) {
                    UFileSys::StartFlatten(f.current.get());
                    StartSending(f);
                } else if (value == CMyFolderDownloads::dlAction_ResumeFile) {
                    f.state = fdState_WaitResumeLength;
                }
                break;
            case fdState_WaitResumeLength:
                // The length is kept in the record and has its own state, so a pass that finds the
                // data incomplete does not read the length again.
                if (!ReadU16(t, f.resumeLength)) return true;
                f.state = fdState_WaitResumeData;
                break;
            case fdState_WaitResumeData: {
                if (UTransport::GetReceiveSize(t) < f.resumeLength) return true;
                std::vector<uint8_t> resume(f.resumeLength);
                UTransport::Receive(t, resume.data(), f.resumeLength);
                UFileSys::StartFlattenResume(f.current.get(), resume);
                StartSending(f);
                break;
            }
            case fdState_Sending:
                SendPiece(f, now);
                // Still sending means the rest must wait for a later pass; otherwise the stream is
                // fully queued and the next instruction may already be waiting.
                if (f.state == fdState_Sending) return true;
                break;
            default:
                return true;
        }
    }
}

}  // namespace

namespace CMyFolderDownloads {

void ServeFolderDownloads(CMyServerContext& app, CMyTransfers& transfers, uint32_t now) {
    transfers.ServeFolderDownloads([&](std::unique_ptr<SFolderDownload>& f) {
        if (CMyTransferPass::EndsWithoutConnection(app, transfers, *f, now,
                                                   "Download aborted (no response)")) {
            f.reset();
            return;
        }
        if (!f->connection || Advance(*f, now)) return;
        // Forget takes the record by reference, so it has to come before the reset that destroys
        // it.
        transfers.Forget(*f);  // done: the connection is disposed with the record
        f.reset();
        app.RefreshStatistics();
    });
}

}  // namespace CMyFolderDownloads
