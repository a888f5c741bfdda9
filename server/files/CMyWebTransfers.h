// Downloads over HTTP on the main port: a browser fetches a granted file
// download, or the banner, with
//
//   GET /transfer/REF HTTP/1.1        REF := 8 hex digits, the 4 bytes of
//   [Range: bytes=N-]                        field_RefNum as granted
//
// and the connection becomes that grant's transfer connection, as one on
// the transfer port with the same number would (the same address binding,
// the same rule for plain and encrypted sessions, the queue, the time-outs,
// the log lines "Download connection established" and "Download
// complete"). What it sends is the file's data fork alone, as the response
// body: 200 with the whole, or 206 from byte N (the resume of a broken
// download); a Range at or past the end is 416. The head names the length,
// a Content-Type from the file's name, and Content-Disposition: attachment
// with the name in UTF-8 (RFC 6266 and 5987). The connection closes once the
// body has gone.
//
// A banner grant fetched so is 200 with the banner image as the body (any
// Range is ignored), its Content-Type from the banner's kind, and the
// banner's log line "Download banner complete" once it is queued.
//
// Uploads: a granted upload takes the file's data as the body of
//
//   PUT /transfer/REF HTTP/1.1         Content-Length: N
//   [Content-Range: bytes M-*/*]       (the resume of a partial file: M is
//                                       the size the grant said it holds)
//
// as a connection on the transfer port would take a flattened stream of one
// DATA fork (the server makes its header); a body longer than the grant
// allows for is cut there (a grant that names no size, as a resume may,
// takes the Content-Length). "Upload complete" is answered with 201.
//
// A request that names no waiting grant of this address (an unknown or
// malformed number, another address, a folder download, a grant already
// connected, a plain connection for a grant of an encrypted session or while
// encryption is required, a PUT without a length or whose range does not
// begin where the partial file ends) is 404 and closed, with the transfer
// port's refusal line and strike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/files/CMyTransferRecords.h"

class CMyServerContext;
class CMyTransfers;

namespace CMyWebTransfers {

// The main-port connection whose stream handed over its request
// (UTransport::IsHandedHttpRequest); the request head waits in it.
void Take(CMyServerContext& app, CMyTransfers& transfers, TTransportPtr connection,
          uint32_t address, uint32_t now);

// Queues the response head of the download whose file was just opened
// (`dataSize` bytes of data fork) and sets where its body begins and how
// long it is. False when the range lies past the end: the 416 is queued and
// the connection closes.
bool StartResponse(SFileDownload& download, uint64_t dataSize);

// Queues the whole answer of a banner fetched over HTTP: the head, then the
// image of the media type; the connection closes once it has gone.
void SendBanner(SBannerDownload& banner, std::string_view type, std::string_view image);

// The answer of an upload that is complete (201, the connection closes).
void AnswerUpload(SUpload& upload);

// The 4 bytes a "/transfer/REF" target names, or none.
std::optional<TRefNum> RefOfTarget(std::string_view target);
// N of "bytes=N-" (or "bytes=N-M"); none for no Range or one of another form
// (which is then ignored: the whole is sent).
std::optional<uint64_t> RangeStart(std::string_view range);
// The Content-Disposition value for the host name of a file.
std::string Disposition(std::string_view name);

}  // namespace CMyWebTransfers
