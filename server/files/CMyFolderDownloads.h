// Serving folder downloads on their transfer connections.
//
// The client leads with 2-byte instructions (big-endian):
//
//   instruction := 1 (send the file just announced)
//                | 2 length:u16 resume:u8[length]  (send it from the resume point)
//                | 3 (go on to the next item)
//
// For each item the server sends its folder item header (CMyFolderTree.h);
// for a file it then waits for 1, 2 or 3, and on 1 or 2 sends the stream's
// length (u32) and the flattened stream, under the chunk rule of
// CMyFileDownloads.h (a stream shorter than 102400 bytes goes in one piece).
// When no item is left the server closes the connection: the folder is done.
#pragma once

#include <cstdint>

#include "protocol/Handshakes.h"

class CMyServerContext;
class CMyTransfers;

namespace CMyFolderDownloads {

// Instructions.
using ::dlAction_NextItem;
using ::dlAction_ResumeFile;
using ::dlAction_SendFile;

void ServeFolderDownloads(CMyServerContext& app, CMyTransfers& transfers, uint32_t now);

}  // namespace CMyFolderDownloads
