// The transfer stages of a processing pass, in this order: new transfer
// connections, banner downloads, file downloads, folder downloads, uploads,
// and the waiting downloads; then the timer is set for the earliest
// time-out left (CMyTransfers::WakeForDeadlines).
//
// Errors: an error raised while one transfer is served shuts that transfer's
// connection down at once (queued output dropped) and ends the pass; error
// recovery logs it and asks for another pass, in which the broken transfer
// ends as a closed one and the transfers after it are served.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/SError.h"
#include "framework/UTransport.h"
#include "server/files/CMyTransferRecords.h"

class CMyServerContext;
class CMyTransfers;

namespace CMyTransferPass {

// Runs every stage once. The listener may be null (no transfer port).
void Serve(CMyServerContext& app, CMyTransfers& transfers, TTransport listener);

inline TTransport ConnectionOf(const STransfer& record) {
    return record.connection.get();
}
inline TTransport ConnectionOf(const SQueueEntry& entry) {
    return entry.file || entry.folder ? entry.Record().connection.get() : nullptr;
}
inline TTransport ConnectionOf(const SPendingConnection& pending) {
    return pending.connection.get();
}

// Ends a download, running or waiting, whose connection has not come in
// time, whose client left before it came, or whose connection has closed:
// logs the first with abortedText and the last as a closed connection,
// forgets the record and refreshes the statistics. True when it ended (the
// caller then drops the record).
bool EndsWithoutConnection(CMyServerContext& app, CMyTransfers& transfers, STransfer& record,
                           uint32_t now, const char* abortedText);

// Serves each record of a list in order: serve(record) may end the record by
// resetting the pointer (after CMyTransfers::Forget). Ended records leave the
// list at the end of the walk, also when serving raises; a record whose
// serving raises has its connection shut down first.
template <typename T, typename Serve>
void ServeEach(std::vector<std::unique_ptr<T>>& list, Serve serve) {
    struct SCompact {
        std::vector<std::unique_ptr<T>>& list;
        ~SCompact() { std::erase(list, nullptr); }
    } compact{list};
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i]) continue;
        try {
            serve(list[i]);
        } catch (const SError&) {
            if (list[i]) UTransport::Disconnect(ConnectionOf(*list[i]));
            throw;
        }
    }
}

}  // namespace CMyTransferPass
