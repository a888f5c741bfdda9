/*
 * Keeps the books on live transfers in step with the lists that own them: a map by reference
 * number, a charge per client, the statistics counts and the paths being written. Index enters a
 * record and Forget takes it out again, both reading the record's own fields, so those must agree
 * between the two calls. Adding a record enforces no limit; a caller asks MayAddRecord or
 * FolderTreeLimits first, while AddPending checks its own bound. After the stages of a pass,
 * WakeForDeadlines sets one timer for the nearest time-out, and that timer merely asks for another
 * pass.
 */
#include "server/files/CMyTransfers.h"

#include <algorithm>

#include "framework/UDateTime.h"
#include "framework/UTransport.h"
#include "server/core/ProcessPass.h"
#include "server/files/CMyTransferProgress.h"

namespace {

template <typename List>
void AppendLines(const List& list, uint16_t clientID, std::vector<SMyTransferLine>& lines,
                 auto percentOf) {
    for (const auto& record : list) {
        // A stage ends a record by resetting its pointer, so a list can hold an empty slot until
        // it is tidied.
        if (!record || record->clientID != clientID) continue;
        SMyTransferLine& line = lines.emplace_back();
        line.name = record->name;
        line.size = record->size;
        line.percent = percentOf(*record);
    }
}

// Ends nothing itself: the stages of the pass it asks for compare the times again and decide.
void WakeProc(void*, void*, uint32_t, const void*, uint32_t) {
    // The pass is the application's.
    RequestPass();
}

}  // namespace

CMyTransfers::~CMyTransfers() {
    UTimer::Dispose(deadlineTimer_);
}

// The number is not reserved here. It becomes taken when Index enters the record, so draw it and
// add the record without drawing another in between.
TRefNum CMyTransfers::NewRefNum(bool download) {
    // Live numbers are few; a repeat is simply drawn again.
    for (;;) {
        TRefNum ref = CMyReferenceNumbers::Next(download);
        if (!byRef_.contains(CMyReferenceNumbers::Key(ref))) return ref;
    }
}

// A client without a charge entry has no live records, because Forget erases an entry with its
// last record. With 31 records the answer is true, with 32 false.
bool CMyTransfers::MayAddRecord(uint16_t clientID) const {
    auto it = charges_.find(clientID);
    return it == charges_.end() || it->second.records.size() < kMaxTransfersPerClient;
}

size_t CMyTransfers::ClientTreeBytes(uint16_t clientID) const {
    auto it = charges_.find(clientID);
    return it == charges_.end() ? 0 : it->second.treeBytes;
}

// Example: a client holding 3 MiB of trees has 1 MiB left; if all trees together hold 62 MiB, the
// server has 2 MiB left, so limits.bytes is 1 MiB.
CMyFolderTree::SLimits CMyTransfers::FolderTreeLimits(uint16_t clientID) const {
    auto it = charges_.find(clientID);
    uint32_t usedItems = it == charges_.end() ? 0 : it->second.folderItems;
    size_t mine = ClientTreeBytes(clientID);
    // The sizes are unsigned, so a bound already reached must give 0 here; a plain subtraction
    // past it would wrap to a huge allowance.
    size_t clientLeft = mine >= kMaxTreeBytesPerClient ? 0 : kMaxTreeBytesPerClient - mine;
    size_t serverLeft = treeBytes_ >= kMaxTreeBytes ? 0 : kMaxTreeBytes - treeBytes_;
    CMyFolderTree::SLimits limits;
    limits.bytes = std::min(clientLeft, serverLeft);
    uint32_t itemsLeft =
        usedItems >= kMaxFolderItemsPerClient ? 0 : kMaxFolderItemsPerClient - usedItems;
    // The narrowing loses nothing, since itemsLeft is at most 200000.
    limits.items =
        uint32_t(std::min<size_t>(itemsLeft, limits.bytes / CMyFolderTree::kLeastItemBytes));
    return limits;
}

bool CMyTransfers::TreesLimitedByServer(uint16_t clientID) const {
    size_t mine = ClientTreeBytes(clientID);
    size_t clientLeft = mine >= kMaxTreeBytesPerClient ? 0 : kMaxTreeBytesPerClient - mine;
    size_t serverLeft = kMaxTreeBytes - std::min(treeBytes_, kMaxTreeBytes);
    // A tie counts as the client's own limit, also when both have nothing left.
    return serverLeft < clientLeft;
}

// Goes through the client's charge rather than the lists, so folder downloads count too, while
// waiting downloads, uploads and banners do not.
uint32_t CMyTransfers::ConnectedDownloads(uint16_t clientID) const {
    auto it = charges_.find(clientID);
    if (it == charges_.end()) return 0;
    uint32_t mine = 0;
    for (const STransfer* record : it->second.records) {
        bool download = record->kind == ETransferKind::fileDownload ||
                        record->kind == ETransferKind::folderDownload;
        if (download && !record->waiting && UTransport::IsConnected(record->connection.get()))
            ++mine;
    }
    return mine;
}

// Banner downloads are not counted.
void CMyTransfers::CountIn(const STransfer& record, int delta) {
    // The counter is chosen by the record's kind and its waiting flag at this moment, so a record
    // must be counted out with the same flag it was counted in with.
    uint32_t* count = nullptr;
    if (record.kind == ETransferKind::upload)
        count = &counts_.uploads;
    else if (record.kind != ETransferKind::bannerDownload)
        count = record.waiting ? &counts_.waitingDownloads : &counts_.runningDownloads;
    // Widened to a signed type so that a delta of -1 subtracts: 3 becomes 2.
    if (count) *count = uint32_t(int64_t(*count) + delta);
    // A folder download counts twice, in the total above and in the folder share of it below.
    if (record.kind != ETransferKind::folderDownload) return;
    uint32_t& folders =
        record.waiting ? counts_.waitingFolderDownloads : counts_.runningFolderDownloads;
    folders = uint32_t(int64_t(folders) + delta);
}

// The maps keep the record's bare address. That holds when a list grows or the record moves from
// the queue to a running list, because only the unique_ptr moves, not the record. The waiting
// flag, items and treeBytes must be set before this call, and the two sizes left alone until
// Forget subtracts them.
void CMyTransfers::Index(STransfer& record) {
    byRef_[CMyReferenceNumbers::Key(record.ref)] = &record;
    CountIn(record, 1);
    SCharge& charge = charges_[record.clientID];
    charge.records.push_back(&record);
    if (record.kind != ETransferKind::folderDownload) return;
    const auto& folder = static_cast<const SFolderDownload&>(record);
    charge.folderItems += folder.items;
    charge.treeBytes += folder.treeBytes;
    treeBytes_ += folder.treeBytes;
}

void CMyTransfers::AddRunning(std::unique_ptr<SFileDownload> record) {
    // Index comes before the move, which leaves the pointer null.
    Index(*record);
    fileDownloads_.push_back(std::move(record));
}

void CMyTransfers::AddRunning(std::unique_ptr<SFolderDownload> record) {
    Index(*record);
    folderDownloads_.push_back(std::move(record));
}

// A banner uses up one of the client's 32 records although CountIn leaves it out of the
// statistics.
void CMyTransfers::AddBanner(std::unique_ptr<SBannerDownload> record) {
    Index(*record);
    bannerDownloads_.push_back(std::move(record));
}

// The record must come with its file. Forget takes the path out again through that same file, so
// the record has to keep it, under the same path, until then.
void CMyTransfers::AddUpload(std::unique_ptr<SUpload> record) {
    Index(*record);
    uploadPaths_.insert(record->file->Path());
    uploads_.push_back(std::move(record));
}

// The record was indexed when it was queued, so only the counts shift: with 2 waiting and 5
// running they become 1 and 6. The flag has to change between the two CountIn calls, since each
// reads it.
void CMyTransfers::StartRunning(std::unique_ptr<SFileDownload> record) {
    CountIn(*record, -1);
    record->waiting = false;
    CountIn(*record, 1);
    fileDownloads_.push_back(std::move(record));
}

void CMyTransfers::StartRunning(std::unique_ptr<SFolderDownload> record) {
    CountIn(*record, -1);
    record->waiting = false;
    CountIn(*record, 1);
    folderDownloads_.push_back(std::move(record));
}

STransfer* CMyTransfers::Find(const TRefNum& ref) const {
    auto it = byRef_.find(CMyReferenceNumbers::Key(ref));
    return it == byRef_.end() ? nullptr : it->second;
}

void CMyTransfers::Forget(const STransfer& record) {
    auto indexed = byRef_.find(CMyReferenceNumbers::Key(record.ref));
    // The address is compared as well as the number: once a record is forgotten its number may be
    // drawn for a new one, whose entry a second Forget of the old record must not remove.
    if (indexed == byRef_.end() || indexed->second != &record) return;  // forgotten before
    byRef_.erase(indexed);
    CountIn(record, -1);
    if (record.kind == ETransferKind::upload) {
        const SUpload& upload = static_cast<const SUpload&>(record);
        if (upload.file) uploadPaths_.erase(upload.file->Path());
    }
    auto it = charges_.find(record.clientID);
    if (it == charges_.end()) return;
    std::erase(it->second.records, &record);
    if (record.kind == ETransferKind::folderDownload) {
        const auto& folder = static_cast<const SFolderDownload&>(record);
        it->second.folderItems -= folder.items;
        it->second.treeBytes -= folder.treeBytes;
        treeBytes_ -= folder.treeBytes;
    }
    // Dropping the empty entry keeps the rule that no entry means no records, and leaves nothing
    // behind for clients that are gone.
    if (it->second.records.empty()) charges_.erase(it);
}

bool CMyTransfers::AddPending(TTransportPtr connection, uint32_t address, uint32_t now) {
    // Creates a zero entry for a new address. It never stays at zero, because a count below the
    // bound is raised at once; the eighth connection is taken and the ninth refused.
    uint32_t& count = pendingAt_[address];
    if (count >= kMaxPendingPerAddress) return false;  // the connection is disposed here
    ++count;
    auto pending = std::make_unique<SPendingConnection>();
    pending->connection = std::move(connection);
    pending->accepted = now;
    pending->address = address;
    // Appended in order of arrival, which NextDeadline relies on when it looks at the front entry
    // alone.
    pendingConnections_.push_back(std::move(pending));
    return true;
}

// Unlike Forget, this cannot tell a repeated call, so it must run once for each connection
// AddPending took.
void CMyTransfers::ForgetPending(const SPendingConnection& pending) {
    auto it = pendingAt_.find(pending.address);
    if (it != pendingAt_.end() && --it->second == 0) pendingAt_.erase(it);
}

void CMyTransfers::WakeForDeadlines(uint32_t now) {
    uint32_t due = NextDeadline(now);
    if (due == 0) {
        if (deadlineDue_ != 0) UTimer::Stop(deadlineTimer_);
        deadlineDue_ = 0;
        return;
    }
    // The value is not cleared when the timer fires. NextDeadline returns only seconds after now,
    // so a second already reached cannot match here and hold back a new start.
    if (due == deadlineDue_) return;  // already set for that second
    if (!deadlineTimer_) deadlineTimer_ = UTimer::NewStopped(WakeProc, this);
    deadlineDue_ = due;
    // From the clock's milliseconds, so that the pass it brings finds the
    // second come.
    uint64_t dueMs = uint64_t(due) * 1000, nowMs = UDateTime::GetMilliseconds();
    // For due second 1000 with the clock at 999400 ms the wait is 600 ms. A moment already past
    // gives 1 ms, where an unsigned subtraction would wrap.
    UTimer::Start(deadlineTimer_, uint32_t(dueMs > nowMs ? dueMs - nowMs : 1), false);
}

// The first second, after now, at which a pass ends something for lack of
// time; 0 when nothing waits for a time-out. A record's time is up once more
// than its time-out has passed (the stages compare with ">"); a time already
// up is one a stage has left on purpose, and does not wake.
uint32_t CMyTransfers::NextDeadline(uint32_t now) const {
    uint32_t earliest = 0;
    auto consider = [&](uint32_t since, uint32_t timeout) {
        // With a record created at second 1000 and a time-out of 500, due is 1501: at 1500 exactly
        // 500 seconds have passed, which is not yet more than 500.
        uint32_t due = since + timeout + 1;
        if (due > now && (earliest == 0 || due < earliest)) earliest = due;
    };
    // A download that has its connection adds no deadline; an upload swaps the wait for a
    // connection for the silence limit.
    auto considerRecord = [&](const STransfer& record) {
        if (!record.connection)
            consider(record.created, timeouts_.noResponse);
        else if (record.kind == ETransferKind::upload)
            consider(static_cast<const SUpload&>(record).lastActivity, timeouts_.silence);
    };
    if (!pendingConnections_.empty())  // oldest first
        consider(pendingConnections_.front()->accepted, timeouts_.handshake);
    // The summary of refusal lines held back, once their window is over.
    if (refusalLog.HasHeldBack() && refusalLog.WindowEnd() > now &&
        (earliest == 0 || refusalLog.WindowEnd() < earliest))
        earliest = refusalLog.WindowEnd();
    for (const auto& d : fileDownloads_) considerRecord(*d);
    for (const auto& f : folderDownloads_) considerRecord(*f);
    queue_.ForEachRecord(considerRecord);
    for (const auto& b : bannerDownloads_) considerRecord(*b);
    for (const auto& u : uploads_) considerRecord(*u);
    return earliest;
}

void CMyTransfers::ClientLeft(uint16_t userID) {
    auto it = charges_.find(userID);
    if (it == charges_.end()) return;
    // The loop only marks and disconnects. Calling Forget here would erase from the very vector
    // being walked.
    for (STransfer* record : it->second.records) {
        record->clientLeft = true;
        if (record->connection) UTransport::Disconnect(record->connection.get());
    }
}

// Folder downloads and queued downloads do not appear in these lines.
std::vector<SMyTransferLine> CMyTransfers::DownloadLines(uint16_t clientID) const {
    std::vector<SMyTransferLine> lines;
    AppendLines(fileDownloads_, clientID, lines, [](const SFileDownload& d) {
        TTransport t = d.connection.get();
        return CMyTransferProgress::DownloadPercent(d.size, d.sent, UTransport::GetUnsentSize(t),
                                                    t != nullptr);
    });
    return lines;
}

std::vector<SMyTransferLine> CMyTransfers::UploadLines(uint16_t clientID) const {
    std::vector<SMyTransferLine> lines;
    AppendLines(uploads_, clientID, lines, [](const SUpload& u) {
        return CMyTransferProgress::UploadPercent(u.size, u.received, u.connection != nullptr);
    });
    return lines;
}

// The records do not pass through Forget here, so every book Index fills has to be emptied by
// hand; a new one must be added to this list. The timer is left as it is until the next
// WakeForDeadlines.
void CMyTransfers::Clear() {
    fileDownloads_.clear();
    folderDownloads_.clear();
    queue_.Clear();
    bannerDownloads_.clear();
    uploads_.clear();
    pendingConnections_.clear();
    byRef_.clear();
    charges_.clear();
    pendingAt_.clear();
    uploadPaths_.clear();
    treeBytes_ = 0;
    counts_ = {};
    strikes.Clear();
}

// Asks the lists, not the index, so a slot that was reset but not yet removed still counts as
// something there.
bool CMyTransfers::Empty() const {
    return fileDownloads_.empty() && folderDownloads_.empty() && queue_.Empty() &&
           bannerDownloads_.empty() && uploads_.empty() && pendingConnections_.empty();
}
