// Client information (tran_GetClientInfo): a text that shows an
// administrator who a connected user is and which transfers it runs, and the
// two ways the server names a client in texts.
//
// The information text (at most 1024 bytes):
//   "Nickname:   " nickname "\r" "Name:       " account name "\r"
//   "Account:    " login "\r" "Address:    " dotted address "\r\r"
//   "----------- Downloads -----------\r\r" downloads text "\r"
//   "------------ Uploads ------------\r\r" uploads text
// Each transfers text (at most 512 bytes) has one line per transfer,
//   name (21 columns, cut) " " progress (4 columns, e.g. "42%") " " size text "\r"
// while at least 40 bytes of room are left, or "None.\r" when there is none.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "framework/PString.h"
#include "framework/UFieldData.h"
#include "framework/UTransact.h"
#include "server/core/SMyTransferLine.h"

class CMyServerContext;
struct SClient;

namespace CMyClientInfo {

// tran_GetClientInfo (dispatch table entry; needs access_GetClientInfo,
// checked there).
void HandleGetClientInfo(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields);

// The information text of a client with its file downloads and uploads, each
// in the order of the server's lists.
std::string InformationText(const SClient& client, std::span<const SMyTransferLine> downloads,
                            std::span<const SMyTransferLine> uploads);
// A transfers text as above, at most 512 bytes.
std::string TransfersText(std::span<const SMyTransferLine> transfers);

// "0K" for 0, "<1K" below 1024, whole KiB + "K" below 1048576, else whole MiB
// with the first decimal digit when it is not 0 (".5") + "M".
std::string SizeText(uint32_t size);

// The client's address as dotted decimal text.
std::string AddressText(uint32_t address);
// How log lines name a client: its nickname, or its address as
// dotted text while it has none.
PStr31 ShownName(const SClient& client);

}  // namespace CMyClientInfo
