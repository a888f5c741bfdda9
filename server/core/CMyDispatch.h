// The dispatch table: every request type the server handles, its handler and
// whether it is handled before the client has logged in. A type that is not
// built yet is simply absent (logged-in clients then get the unknown-
// transaction answer).
#pragma once

#include <cstdint>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyApplication;
struct SClient;

// A handler either sends one reply through the request, or refuses it
// (ReplyError, ReplyErrorWithCause), or sends nothing as its transaction
// demands. It may raise an SError: the pass then ends and error recovery runs.
using TTransactionHandler = void (*)(CMyApplication& app, SClient& client, TTransactRequest request,
                                     TFieldData fields);

struct STransactionEntry {
    uint16_t type;
    bool beforeLogin;  // handled before the client has logged in
    TTransactionHandler handler;
};

// The entry for a type, or null when the server does not handle it.
const STransactionEntry* FindTransactionEntry(uint16_t type);
