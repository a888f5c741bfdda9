// The client record: one per accepted main-port connection, kept in the
// client table (CMyClientTable.h) in order of acceptance. Nothing may keep a
// pointer to a record across passes; code that must remember a client keeps
// its user id and looks it up again (CMyServerContext::FindClient).
#pragma once

#include <cstdint>

#include "framework/PString.h"
#include "framework/UTransact.h"
#include "protocol/SAccessBits.h"

struct SClient {
    // Set at acceptance, constant afterwards.
    TTransactSession session = nullptr;  // owned by the record
    uint32_t address = 0;                // peer IPv4 address, network order
    uint16_t userID = 0;

    // Set at log-in (and by account changes).
    SAccessBits access;
    int16_t icon = 0;
    PStr31 nickname;     // empty until log-in
    PStr31 accountName;  // display name of the account
    // The whole normalised login (up to 32 bytes): a login cut to 31 could
    // name another account when the agreement is accepted.
    TPString<32> login;
    uint32_t clientVersion = 0;
    bool loggedIn = false;

    // Non-zero while a request's answer is computed off the loop
    // (CMyPasswordWork.h): the session is not read until it is answered.
    uint32_t heldTicket = 0;
    // True while the answers to its own requests wait beyond their mark
    // (UTransport::IsAnswerBacklogged): the session is not read meanwhile.
    bool answersBacklogged = false;

    // Client options.
    bool refusesMessages = false;
    bool refusesChat = false;
    bool autoResponse = false;
    PStr127 autoResponseText;

    // Activity and flood windows (seconds of UDateTime::GetSeconds).
    uint32_t lastActivity = 0;
    uint32_t messageWindowStart = 0;
    uint32_t chatWindowStart = 0;
    uint32_t infoWindowStart = 0;
    uint32_t transactionWindowStart = 0;
    uint16_t messagesInWindow = 0;
    uint16_t chatBytesInWindow = 0;
    uint16_t infoChangesInWindow = 0;
    uint16_t transactionsInWindow = 0;
    uint32_t lastMessageChecksum = 0;
    int16_t repeatCount = 0;
    bool away = false;
};
