// The server's transfer lists: running file and folder downloads, the
// download queue, banner downloads, uploads and pending transfer connections,
// with the reference numbers, what each client is charged for and how many
// transfers are in progress.
//
// Ownership: the lists own their records, records own their connections and
// files. Records enter through the Add operations (a download held back
// through Queue().Enqueue), which index them by reference number and charge
// them to their client; a service that ends a record calls Forget on it
// before it drops it.
//
// Bounds: a client holds at most kMaxTransfersPerClient records, and folder
// trees of at most kMaxFolderItemsPerClient items and kMaxTreeBytesPerClient
// bytes in all (CMyFolderTree::MemoryBytes); every client's trees together
// hold at most kMaxTreeBytes. An address holds at most kMaxPendingPerAddress
// pending connections. Pending connections that end without a good handshake
// are struck against their address (strikes) and their log lines pass the
// log throttle (refusalLog).
//
// The waiting downloads are the download queue's (CMyDownloadQueue.h), which
// holds its records back and ranks them; they count among the records here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/UTimer.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyLogThrottle.h"
#include "server/core/SMyTransferLine.h"
#include "server/files/CMyDownloadQueue.h"
#include "server/files/CMyHandshakeStrikes.h"
#include "server/files/CMyReferenceNumbers.h"
#include "server/files/CMyTransferPass.h"
#include "server/files/CMyTransferRecords.h"
#include "server/files/CMyUploads.h"

class CMyServerContext;

class CMyTransfers : public CMyClientTable::IRemovalListener {
public:
    static constexpr uint32_t kMaxTransfersPerClient = 32;
    static constexpr uint32_t kMaxFolderItemsPerClient = 200000;
    static constexpr size_t kMaxTreeBytesPerClient = size_t(4) << 20;
    static constexpr size_t kMaxTreeBytes = size_t(64) << 20;
    static constexpr uint32_t kMaxPendingPerAddress = 8;
    // A record whose connection never comes is dropped after this long.
    static constexpr uint32_t kNoResponseSeconds = 500;
    // A pending connection that has not sent its handshake is closed after this long.
    static constexpr uint32_t kHandshakeSeconds = 30;

    // The time-outs in force, in seconds: those above and an upload's
    // silence. A test server lowers them so that its tests need not wait.
    struct STimeouts {
        uint32_t noResponse = kNoResponseSeconds;
        uint32_t handshake = kHandshakeSeconds;
        uint32_t silence = CMyUploads::kSilenceSeconds;
    };
    const STimeouts& Timeouts() const { return timeouts_; }
    void SetTimeouts(const STimeouts& timeouts) { timeouts_ = timeouts; }

    CMyTransfers() = default;
    ~CMyTransfers() override;
    CMyTransfers(const CMyTransfers&) = delete;
    CMyTransfers& operator=(const CMyTransfers&) = delete;

    // A new reference number, unique among the live records.
    TRefNum NewRefNum(bool download);

    // What the client may still be charged with. The items a new folder
    // tree may hold are at most what its bytes allow, at kLeastItemBytes an
    // item; bytes are the less of what the client and the server have left.
    bool MayAddRecord(uint16_t clientID) const;
    CMyFolderTree::SLimits FolderTreeLimits(uint16_t clientID) const;
    // True when the server-wide bound, not the client's own, limits its trees.
    bool TreesLimitedByServer(uint16_t clientID) const;
    // The bytes every client's folder trees hold.
    size_t TreeBytes() const { return treeBytes_; }

    // The transfers in progress, as the statistics show them: live records
    // only (a record leaves the counts when it is forgotten, also in the
    // middle of a pass).
    struct SCounts {
        uint32_t runningDownloads = 0;  // file and folder downloads in the running lists
        uint32_t uploads = 0;
        uint32_t waitingDownloads = 0;  // in the queue
        // Of the two download counts above, the folder downloads.
        uint32_t runningFolderDownloads = 0;
        uint32_t waitingFolderDownloads = 0;
    };
    const SCounts& Counts() const { return counts_; }
    // The client's running downloads whose connection exists and is connected.
    uint32_t ConnectedDownloads(uint16_t clientID) const;

    void AddRunning(std::unique_ptr<SFileDownload> record);
    void AddRunning(std::unique_ptr<SFolderDownload> record);
    void AddBanner(std::unique_ptr<SBannerDownload> record);
    void AddUpload(std::unique_ptr<SUpload> record);
    // The downloads held back; they enter through CMyDownloadQueue::Enqueue.
    CMyDownloadQueue& Queue() { return queue_; }
    const CMyDownloadQueue& Queue() const { return queue_; }

    // True while an upload writes the partial file at that host path.
    bool IsUploading(const std::string& path) const { return uploadPaths_.contains(path); }

    // The live record with the reference number, or null.
    STransfer* Find(const TRefNum& ref) const;
    // Unindexes the record and takes back its charge; the caller then drops it.
    void Forget(const STransfer& record);

    // A pending connection, unless its address already holds the most it may;
    // false (and the connection disposed) then.
    bool AddPending(TTransportPtr connection, uint32_t address, uint32_t now);
    void ForgetPending(const SPendingConnection& pending);
    // Asks for a processing pass at the earliest time-out still to come (a
    // pending connection's handshake, a record whose connection has not
    // come, a silent upload, the end of the window of refusal lines held back,
    // whose summary is then written), so that each fires on time even when nothing
    // else happens; no timer runs while nothing can time out. Run at the end
    // of the transfer stages.
    void WakeForDeadlines(uint32_t now);

    // Told by the client table: the client has left. Its records without a
    // connection are dropped by the pass, those with one are disconnected
    // (and end as closed connections do).
    void ClientLeft(uint16_t userID) override;

    // The client's running file downloads and its uploads as client
    // information shows them, in list order.
    std::vector<SMyTransferLine> DownloadLines(uint16_t clientID) const;
    std::vector<SMyTransferLine> UploadLines(uint16_t clientID) const;

    // The server reset: every record and connection is freed.
    void Clear();

    bool Empty() const;

    // The transfer stages walk the lists, each in the order of its records'
    // arrival, by CMyTransferPass::ServeEach: serve(record) may end a record
    // by resetting it (after Forget).
    template <typename Serve>
    void ServeFileDownloads(Serve serve) {
        CMyTransferPass::ServeEach(fileDownloads_, serve);
    }
    template <typename Serve>
    void ServeFolderDownloads(Serve serve) {
        CMyTransferPass::ServeEach(folderDownloads_, serve);
    }
    template <typename Serve>
    void ServeBannerDownloads(Serve serve) {
        CMyTransferPass::ServeEach(bannerDownloads_, serve);
    }
    template <typename Serve>
    void ServeUploads(Serve serve) {
        CMyTransferPass::ServeEach(uploads_, serve);
    }
    template <typename Serve>
    void ServePending(Serve serve) {
        CMyTransferPass::ServeEach(pendingConnections_, serve);
    }

    // The lists as they stand, to look at only.
    const auto& FileDownloads() const { return fileDownloads_; }
    const auto& FolderDownloads() const { return folderDownloads_; }
    const auto& BannerDownloads() const { return bannerDownloads_; }
    const auto& Uploads() const { return uploads_; }
    const auto& PendingConnections() const { return pendingConnections_; }

    // The transfer port's flood guard and the throttle of its refusal lines.
    CMyHandshakeStrikes strikes;
    CMyLogThrottle refusalLog;

private:
    // The queue indexes its records and promotes them to the running lists.
    friend class CMyDownloadQueue;

    struct SCharge {
        std::vector<STransfer*> records;  // every live record of the client
        uint32_t folderItems = 0;
        size_t treeBytes = 0;
    };

    void Index(STransfer& record);
    // A waiting download, already indexed, joins its running list.
    void StartRunning(std::unique_ptr<SFileDownload> record);
    void StartRunning(std::unique_ptr<SFolderDownload> record);
    void CountIn(const STransfer& record, int delta);
    size_t ClientTreeBytes(uint16_t clientID) const;
    uint32_t NextDeadline(uint32_t now) const;

    std::vector<std::unique_ptr<SFileDownload>> fileDownloads_;
    std::vector<std::unique_ptr<SFolderDownload>> folderDownloads_;
    std::vector<std::unique_ptr<SBannerDownload>> bannerDownloads_;
    std::vector<std::unique_ptr<SUpload>> uploads_;
    std::vector<std::unique_ptr<SPendingConnection>> pendingConnections_;
    STimeouts timeouts_;
    TTimer deadlineTimer_ = nullptr;
    uint32_t deadlineDue_ = 0;                          // when the timer runs: the second it is due
    std::unordered_map<uint32_t, STransfer*> byRef_;    // CMyReferenceNumbers::Key -> record
    std::unordered_map<uint16_t, SCharge> charges_;     // by client id
    std::unordered_map<uint32_t, uint32_t> pendingAt_;  // pending connections per address
    std::unordered_set<std::string> uploadPaths_;       // partial files being written
    size_t treeBytes_ = 0;                              // the treeBytes of every charge
    SCounts counts_;
    CMyDownloadQueue queue_{*this};
};
