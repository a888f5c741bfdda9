// The dispatch table: every request type the server handles, its handler,
// whether it is handled before the client has logged in, and, for a handler
// whose first step is a privilege check, the privilege and the refusal text.
// A type that is not built yet is simply absent (logged-in clients then get
// the unknown-transaction answer).
#pragma once

#include <cstdint>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

// A handler either sends one reply through the request, or refuses it
// (ReplyError, ReplyErrorWithCause), or sends nothing as its transaction
// demands. It may raise an SError: the client pass then answers the request
// with the generic refusal and the error's cause (unless the handler had
// answered it), writes the error to the error log and goes on; such an error
// never counts toward the server reset.
using TTransactionHandler = void (*)(CMyServerContext& app, SClient& client,
                                     TTransactRequest request, TFieldData fields);

struct STransactionEntry {
    uint16_t type;
    bool beforeLogin;  // handled before the client has logged in (GateTransaction)
    TTransactionHandler handler;
    // With a refusal text: the access_ bit the client must hold. Without it
    // the request is refused with ReplyError and that text, and nothing else
    // happens (no log line, no flood window is charged).
    unsigned access = 0;
    const char* refusal = nullptr;  // null: no privilege is checked here
};

// The entry for a type, or null when the server does not handle it.
const STransactionEntry* FindTransactionEntry(uint16_t type);

// What the client pass does with a request, decided before any handler runs.
enum class EMyDispatch : uint8_t {
    run,      // its entry's handler runs (RunTransactionEntry)
    drop,     // nothing: no answer, no log line
    unknown,  // answered as an unknown transaction
};

// The log-in gate, the one test of it: an entry marked beforeLogin runs for
// every client, any other entry only once the client has logged in. Before
// log-in every other request, of a type handled or not, is dropped; after
// log-in a type without an entry is answered as unknown.
EMyDispatch GateTransaction(const STransactionEntry* entry, bool loggedIn);

// Checks the entry's privilege, then runs its handler.
void RunTransactionEntry(const STransactionEntry& entry, CMyServerContext& app, SClient& client,
                         TTransactRequest request, TFieldData fields);
