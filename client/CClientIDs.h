// Transaction types and field ids the client sends and reads: the server's
// own tables, one name for one number on both sides.
#pragma once

#include "server/core/TransactionIDs.h"
#include "server/files/FileTransactionIDs.h"
#include "server/files/TransferTransactionIDs.h"
#include "server/news/CMyNewsIDs.h"
