// Serving uploads on their transfer connections.
//
// Every byte that arrives goes into the partial file (".cpf") through the
// flattened stream's reader. The upload is complete when the expected size
// (the handshake's) has arrived: "Upload complete", the connection is shut
// down and the partial file takes its final name (the ".cpf" dropped). The
// final name never replaces an item that appeared meanwhile, and only the
// regular file the upload wrote takes it (never a link or another item put
// at the partial name): the rename then fails, the error goes to error
// recovery and the ".cpf" stays.
//
// An upload whose connection closes early, or that stays silent for more than
// 120 seconds (the handshake alone is no activity), is aborted ("Upload
// aborted"); one whose connection never comes is dropped after 500 seconds
// ("Upload aborted (no response)"). Either way the partial file keeps what
// arrived, so the client can resume.
#pragma once

#include <cstdint>

class CMyServerContext;
class CMyTransfers;

namespace CMyUploads {

constexpr uint32_t kSilenceSeconds = 120;

void ServeUploads(CMyServerContext& app, CMyTransfers& transfers, uint32_t now);

}  // namespace CMyUploads
