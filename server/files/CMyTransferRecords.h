// The records of transfers the server has granted: what each kind holds from
// its request until it ends. The lists that hold them are in CMyTransfers.h.
//
// Every record remembers the client that asked by its user id (looked up
// again with CMyServerContext::FindClient when needed) and by its address: a
// transfer connection is only matched to a record when it comes from that
// address. A record owns its transfer connection once one has arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/PString.h"
#include "framework/UFileSys.h"
#include "framework/UTransport.h"
#include "server/files/CMyFolderTree.h"
#include "server/files/CMyReferenceNumbers.h"

struct STransportDeleter {
    void operator()(STransport* t) const { UTransport::Dispose(t); }
};
using TTransportPtr = std::unique_ptr<STransport, STransportDeleter>;

enum class ETransferKind : uint8_t { fileDownload, folderDownload, bannerDownload, upload };

// The send allowance of a download: it starts here and grows by this much per
// step (Part of the chunk rule in CMyFileDownloads.h).
constexpr uint32_t kTransferChunkStep = 102400;

struct STransfer {
    explicit STransfer(ETransferKind k) : kind(k) {}

    const ETransferKind kind;
    TTransportPtr connection;  // none until the client's transfer connection arrives
    TRefNum ref{};
    uint32_t created = 0;  // seconds (UDateTime::GetSeconds) when the request was accepted
    uint16_t clientID = 0;
    uint32_t clientAddress = 0;  // network order, as SClient::address
    PStr31 name;                 // for display only
    bool waiting = false;        // held back in the waiting list
    bool clientLeft = false;     // the requesting client has left the server
};

struct SFileDownload : STransfer {
    SFileDownload() : STransfer(ETransferKind::fileDownload) {}

    TFileRefPtr file;             // closed until the connection comes, then open and prepared;
                                  // released once everything is queued
    std::vector<uint8_t> resume;  // the request's resume record, to prepare the file again
    uint32_t readOffset = 0;      // view mode: next file offset to send
    uint32_t size = 0;            // bytes to send in all
    uint32_t sent = 0;            // bytes handed to the connection so far
    uint32_t chunk = kTransferChunkStep;
    uint32_t lastSend = 0;
    bool view = false;  // the file's data only, not flattened
    // Over HTTP (CMyWebTransfers.h): the data fork only, from httpFrom, after
    // a response head for httpHost; the head waits for the file to open.
    bool http = false;
    bool httpHeadSent = false;
    uint64_t httpFrom = 0;
    std::string httpHost;
};

// States of a folder download: what it waits for next.
enum : uint16_t {
    fdState_WaitNext = 0,           // an instruction; only 3 (next item) is acted on
    fdState_WaitFileAction = 1,     // an instruction about the file just announced
    fdState_Sending = 2,            // nothing: the file's stream is being sent
    fdState_WaitResumeLength = 10,  // the 2-byte length of a resume record
    fdState_WaitResumeData = 11,    // that many bytes
};

struct SFolderDownload : STransfer {
    SFolderDownload() : STransfer(ETransferKind::folderDownload) {}

    std::unique_ptr<CMyFolderTree> tree;
    TFileRefPtr current;   // the file being offered or sent
    uint32_t items = 0;    // the tree's item count (charged to the client)
    size_t treeBytes = 0;  // the tree's memory (charged to the client)
    uint32_t currentSize = 0;
    uint32_t currentSent = 0;
    uint32_t chunk = kTransferChunkStep;
    uint32_t lastSend = 0;
    uint16_t state = fdState_WaitNext;
    uint16_t resumeLength = 0;
};

struct SBannerDownload : STransfer {
    SBannerDownload() : STransfer(ETransferKind::bannerDownload) {}

    uint32_t sent = 0;
    // Over HTTP (CMyWebTransfers.h): the image as the body of a response
    // head for httpHost.
    bool http = false;
    std::string httpHost;
};

struct SUpload : STransfer {
    SUpload() : STransfer(ETransferKind::upload) {}

    TFileRefPtr file;           // the partial file, open for taking in a flattened stream
    uint32_t lastActivity = 0;  // when the request was accepted, then when data last arrived
    uint32_t received = 0;
    uint32_t size = 0;  // bytes expected: the request's, then the handshake's
    // Over HTTP (CMyWebTransfers.h): the body is the file's data, taken in
    // a stream made for it; bytes beyond `size` are not taken.
    bool http = false;
    std::string httpHost;
};

// A download held back by the limits, with the position last told to its client.
struct SQueueEntry {
    uint32_t position = 0;
    std::unique_ptr<SFileDownload> file;      // either this
    std::unique_ptr<SFolderDownload> folder;  // or this

    STransfer& Record() const {
        return file ? static_cast<STransfer&>(*file) : static_cast<STransfer&>(*folder);
    }
};

// A transfer connection accepted and not yet matched to a record.
struct SPendingConnection {
    TTransportPtr connection;
    uint32_t accepted = 0;  // seconds
    uint32_t address = 0;   // network order
};
