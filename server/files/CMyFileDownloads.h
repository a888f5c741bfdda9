// Serving file and banner downloads on their transfer connections.
//
// The chunk rule, shared with folder downloads: a download adds a buffer to
// its connection only when at most `chunk` bytes, or at most one buffer, are
// still queued there. Each time it does, the chunk grows by 102400 bytes when
// the queue had drained, and by 102400 more when the previous piece went less
// than 10 seconds ago, up to 2 MiB; the piece is the smaller of the chunk and
// what is left. A fast reader soon gets large pieces, a slow one keeps small
// ones, and a download never holds more than about two chunks of output.
//
// A file download holds its file closed until its transfer connection has
// come; then it opens and prepares it again as the request did. A file that
// can no longer be opened ends the download ("Download aborted (the file
// cannot be opened)", the connection shut down); one whose stream is no
// longer the size the client was told is an error, like a file that shrinks
// while it is sent. It sends the flattened stream (or, in view mode, the file's
// bytes only; both straight from the file, UTransport::SendFile) and, once
// everything is queued, releases the file and logs
// "Download complete"; the record stays until the client closes. A stream
// of more than one piece goes in full segments (UTransport::SendInBulk)
// until its last piece is queued. A banner
// download sends the banner image as plain bytes in one buffer (over HTTP,
// behind its response head: CMyWebTransfers::SendBanner).
#pragma once

#include <cstdint>
#include <span>

#include "framework/UTransport.h"

class CFileRef;
class CMyServerContext;
class CMyTransfers;

namespace CMyFileDownloads {

constexpr uint32_t kMaxChunk = 2097152;
constexpr uint32_t kQuickSendSeconds = 10;

// The send condition of the chunk rule.
bool MaySend(TTransport connection, uint32_t chunk);
// The chunk after one more step of the rule (the queue held `unsent` bytes,
// the previous piece went at `lastSend`).
uint32_t GrowChunk(uint32_t chunk, uint32_t unsent, uint32_t lastSend, uint32_t now);

// Queues the next n bytes of the reference's flattened stream (streamSize
// bytes in all, `given` of them queued before): the headers and INFO through
// a buffer, the file's own bytes as a file segment that the kernel sends
// straight from the file. A piece of at most kInlineBytes that begins with
// the headers is read whole into their buffer instead (a small file costs a
// read, not a segment's descriptor and a write of its own).
constexpr uint32_t kInlineBytes = 16384;
void QueueStream(TTransport connection, CFileRef& ref, uint32_t streamSize, uint32_t given,
                 uint32_t n);

// Opens the closed reference's file as a download sends it (view: the plain
// file; else its flattened stream, from the resume record when there is
// one) and returns the size to send. Raises what UFileSys raises; what
// would not fit in a transfer's 32-bit size raises class 1 code 10.
uint32_t Prepare(CFileRef& file, bool view, std::span<const uint8_t> resume);

void ServeFileDownloads(CMyServerContext& app, CMyTransfers& transfers, uint32_t now);
void ServeBannerDownloads(CMyServerContext& app, CMyTransfers& transfers, uint32_t now);

}  // namespace CMyFileDownloads
