/*
 * Holds back downloads that exceed the limits and lets them go as room appears. Rank turns the
 * running counts into a place, Enqueue stores a record with that place, and Serve ranks the
 * connected ones again in each pass, telling clients of changes and handing records to the running
 * lists. The counts live in transfers_, so a promotion in Serve changes the rank of the entries
 * visited after it.
 */
#include "server/files/CMyDownloadQueue.h"

#include <algorithm>

#include "framework/CFieldList.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyServerContext.h"
#include "server/core/ProcessPass.h"
#include "server/files/CMyTransferPass.h"
#include "server/files/CMyTransfers.h"
#include "store/CMyPrefs.h"

namespace {

// The client is looked up by id because it may have left since the request; then nobody is told.
void TellPlace(CMyServerContext& app, const STransfer& record, uint32_t place) {
    SClient* client = app.FindClient(record.clientID);
    if (!client || !client->loggedIn) return;
    CFieldList fields;
    UFieldData::AddField(fields, field_RefNum, record.ref.data(), uint32_t(record.ref.size()));
    UFieldData::AddInteger(fields, field_QueuePosition, place);
    UTransact::SendTransaction(client->session, tran_DownloadQueueUpdate, fields);
}

}  // namespace

uint32_t CMyDownloadQueue::Count() const {
    return transfers_.Counts().waitingDownloads;
}

uint32_t CMyDownloadQueue::Rank(uint16_t clientID, const SLimits& limits) const {
    return Rank(clientID, Count(), limits);
}

// Called by the request handlers and between the visits of a pass, when the
// running lists hold no ended records.
uint32_t CMyDownloadQueue::Rank(uint16_t clientID, uint32_t index, const SLimits& limits) const {
    uint32_t running = transfers_.Counts().runningDownloads;
    // The comparison guards the unsigned subtraction. With 6 running and a limit of 5, g is 2;
    // with 1 of the client's own and a limit of 1, c is 1; at index 3 the place is 3 + 2 = 5. A
    // limit of 0 holds every download back.
    uint32_t g = running >= limits.maxDownloads ? running - limits.maxDownloads + 1 : 0;
    uint32_t mine = transfers_.ConnectedDownloads(clientID);
    uint32_t c = mine >= limits.maxPerClient ? mine - limits.maxPerClient + 1 : 0;
    uint32_t excess = std::max(g, c);
    // Without excess the index does not matter, so a download can pass earlier ones that wait for
    // their own client's limit.
    return excess == 0 ? 0 : index + excess;
}

void CMyDownloadQueue::Enqueue(std::unique_ptr<SFileDownload> record, uint32_t place) {
    auto entry = std::make_unique<SQueueEntry>();
    entry->file = std::move(record);
    Add(std::move(entry), place);
}

void CMyDownloadQueue::Enqueue(std::unique_ptr<SFolderDownload> record, uint32_t place) {
    auto entry = std::make_unique<SQueueEntry>();
    entry->folder = std::move(record);
    Add(std::move(entry), place);
}

void CMyDownloadQueue::Add(std::unique_ptr<SQueueEntry> entry, uint32_t place) {
    entry->position = place;
    STransfer& record = entry->Record();
    record.waiting = true;
    transfers_.Index(record);
    waiting_.push_back(std::move(entry));
}

// The pointer that is set picks the running list. The record moves out, so the caller must drop
// the entry afterwards.
void CMyDownloadQueue::Promote(SQueueEntry& entry) {
    if (entry.file)
        transfers_.StartRunning(std::move(entry.file));
    else
        transfers_.StartRunning(std::move(entry.folder));
}

void CMyDownloadQueue::Serve(CMyServerContext& app, uint32_t now) {
    const SMySettings& settings = app.GetSettings();
    const SLimits limits{settings.maxDownloads, settings.maxDownloadsPerClient};
    bool promoted = false;
    uint32_t index = 0;  // of the entry among those still waiting
    CMyTransferPass::ServeEach(waiting_, [&](std::unique_ptr<SQueueEntry>& e) {
        STransfer& record = e->Record();
        if (CMyTransferPass::EndsWithoutConnection(app, transfers_, record, now,
                                                   "Download aborted (no response)")) {
            e.reset();
            return;
        }
        if (record.connection) {
            uint32_t place = Rank(record.clientID, index, limits);
            if (place == 0) {
                // Told before Promote, while the entry still owns the record.
                TellPlace(app, record, 0);
                Promote(*e);
                e.reset();
                promoted = true;
                app.RefreshStatistics();
                return;
            }
            if (place != e->position) {
                e->position = place;
                TellPlace(app, record, place);
            }
        }
        // Reached by entries that stay, connected or not; ended and promoted ones return earlier.
        // If the first of three is promoted, the second is ranked at index 0.
        ++index;
    });
    // The promoted downloads begin to send in the next pass.
    if (promoted) RequestPass();
}

void CMyDownloadQueue::Clear() {
    waiting_.clear();
}
