// The progress of a running transfer, as client information shows it.
#pragma once

#include <cstdint>

namespace CMyTransferProgress {

// Progress of a download: bytes handed to its connection less those the
// connection has not sent yet, per hundredth of the size; of an upload: bytes
// received per hundredth of the size. At most 100; 0 while the transfer has
// no connection. Below 100 bytes the hundredth would be 0: the progress is
// then done * 100 / size (0 for an empty transfer).
uint32_t DownloadPercent(uint32_t size, uint32_t sent, uint32_t unsent, bool connected);
uint32_t UploadPercent(uint32_t size, uint32_t received, bool connected);

}  // namespace CMyTransferProgress
