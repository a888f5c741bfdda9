// The download queue: the file and folder downloads the limits hold back, in
// the order they were requested, each with the place last told to its client.
// It is part of the transfer lists (CMyTransfers::Queue): its records are
// indexed and charged to their client as every other record is.
//
// The place (a download's queue position), the one rule for a request and
// for each waiting download:
//   g = running - maxDownloads + 1 when running >= maxDownloads, else 0,
//       running being the file and folder downloads in the running lists;
//   c = mine - maxDownloadsPerClient + 1 when mine >= maxDownloadsPerClient,
//       else 0, mine being the client's running downloads whose connection
//       exists and is connected;
//   excess = the larger of g and c;
//   place = 0 when the excess is 0 (the download may run now), else
//       index + excess, index being the number of downloads waiting before
//       it (for a request: all those waiting now).
//
// Each pass, after the other transfers, the waiting downloads are visited in
// order. One whose connection has arrived is ranked: when its place changes
// its client is told with tran_DownloadQueueUpdate; when it may run it is
// told place 0 and promoted to the running downloads (counting as running
// for the downloads after it), which begin to send in the next pass. One
// ends without a connection as a running download does
// (CMyTransferPass::EndsWithoutConnection): dropped after the no-response
// time-out, when its client has left, or when its connection closes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/files/CMyTransferRecords.h"

class CMyServerContext;
class CMyTransfers;

class CMyDownloadQueue {
public:
    // The limits the place is ranked against (the settings' maxDownloads and
    // maxDownloadsPerClient).
    struct SLimits {
        uint32_t maxDownloads = 0;
        uint32_t maxPerClient = 0;
    };

    // The queue of these transfer lists, which own it and outlive it.
    explicit CMyDownloadQueue(CMyTransfers& transfers) : transfers_(transfers) {}
    CMyDownloadQueue(const CMyDownloadQueue&) = delete;
    CMyDownloadQueue& operator=(const CMyDownloadQueue&) = delete;

    // The place a new download of the client takes now; 0: it may run at once.
    uint32_t Rank(uint16_t clientID, const SLimits& limits) const;

    // Holds the download back at the place Rank gave it (not 0): it is
    // indexed and charged to its client, and waits at the end of the queue.
    void Enqueue(std::unique_ptr<SFileDownload> record, uint32_t place);
    void Enqueue(std::unique_ptr<SFolderDownload> record, uint32_t place);

    // One pass over the waiting downloads (see above).
    void Serve(CMyServerContext& app, uint32_t now);

    // The downloads waiting (CMyTransfers::Counts).
    uint32_t Count() const;
    // The record waiting at that index (less than the number in the list),
    // in the order of the queue.
    const STransfer& At(size_t index) const { return waiting_.at(index)->Record(); }
    // Calls visit(const STransfer&) for every waiting record.
    template <typename Visit>
    void ForEachRecord(Visit visit) const {
        for (const auto& entry : waiting_)
            if (entry && (entry->file || entry->folder)) visit(entry->Record());
    }

    // True when the list holds no entry (not even one ended in this pass).
    bool Empty() const { return waiting_.empty(); }
    // The server reset: every waiting record is freed.
    void Clear();

private:
    void Add(std::unique_ptr<SQueueEntry> entry, uint32_t place);
    uint32_t Rank(uint16_t clientID, uint32_t index, const SLimits& limits) const;
    // Moves the entry's record to its running list; the entry is left empty.
    void Promote(SQueueEntry& entry);

    CMyTransfers& transfers_;
    std::vector<std::unique_ptr<SQueueEntry>> waiting_;  // in the order of the requests
};
