// The waiting downloads: visited in order after the other transfers in every
// pass. A waiting download whose connection has arrived is given its place
// by the queue position rule (CMyTransfers.h), counting from its index in the
// list: when the place changes its client is told with
// tran_DownloadQueueUpdate; when it may run it is told position 0 and moves
// to the running downloads (counting as running for the entries after it).
// One that never gets a connection is dropped after 500 seconds; one whose
// connection closes is dropped with "Download connection closed".
#pragma once

#include <cstdint>

class CMyApplication;
class CMyTransfers;

namespace CMyDownloadQueue {

void ServeWaitingDownloads(CMyApplication& app, CMyTransfers& transfers, uint32_t now);

}  // namespace CMyDownloadQueue
