/*
 * Turns the server's own transactions into lines for a person and decides whether each is printed,
 * held or dropped. The constructor hooks OnNotice into the connection, so it runs during whatever
 * waits on the connection. While the user list loads, raw notices are queued and replayed
 * afterwards; otherwise text is made at once, and until ShowHeld is called lines that may not be
 * shown yet are held. Both queues draw on the one byte budget in heldBytes_.
 */
#include "client/CClientContext.h"

#include "client/CClientError.h"
#include "client/CClientText.h"
#include "framework/CFieldList.h"
#include "framework/UBytes.h"
#include "protocol/TransactionIDs.h"

namespace {

std::string TextOf(TFieldData fields, uint16_t id) {
    return CClientText::Shown(UFieldData::GetText(fields, id, 65535));
}

// A chat line as the server formats it begins with a carriage return.
std::string ChatLine(TFieldData fields) {
    std::string line = TextOf(fields, field_Data);
    // Only one line break is removed, and the test is for '\n' because TextOf has already
    // converted the text. "\nBob: hi" in room 3 becomes "[chat 3] Bob: hi"; room 0 gets no prefix.
    if (!line.empty() && line.front() == '\n') line.erase(0, 1);
    uint32_t room = UFieldData::GetInteger(fields, field_ChatID);
    return room != 0 ? "[chat " + std::to_string(room) + "] " + line : line;
}

std::string ServerMessage(TFieldData fields) {
    std::string text = TextOf(fields, field_Data);
    std::string from = TextOf(fields, field_UserName);
    // A message without a sender's name is taken as the server's own, whatever its options say.
    if (UFieldData::GetInteger(fields, field_ChatOptions) == 1 || from.empty())
        return "[server] " + text;
    switch (UFieldData::GetInteger(fields, field_Options)) {
        case 2:
        case 3:
            return "[notice about " + from + "] " + text;
        case 4:
            return "[automatic response of " + from + "] " + text;
        default:
            break;
    }
    std::string quoted = TextOf(fields, field_QuotedText);
    std::string line = "[message from " + from + " (#" +
                       std::to_string(UFieldData::GetInteger(fields, field_UserID)) + ")] " + text;
    // A quotation goes on an indented second line: "[message from Ann (#7)] yes", then "
    // (quoting: lunch?)".
    return quoted.empty() ? line : line + "\n  (quoting: " + quoted + ")";
}

}  // namespace

CClientContext::CClientContext(CClientConnection& c, CClientOutput& o, SClientOptions opts)
    : connection(c), out(o), options(std::move(opts)) {
    // The lambda holds `this`, so the connection must not dispatch notices once this context is
    // gone.
    connection.SetNoticeProc([this](uint16_t type, TFieldData fields) { OnNotice(type, fields); });
}

void CClientContext::LoadUsers() {
    if (usersLoaded_) return;
    // Loading waits on the connection, which dispatches notices meanwhile; this flag makes
    // OnNotice queue them instead of applying them to a half-filled list.
    loadingUsers_ = true;
    try {
        users.Load(connection);
    } catch (...) {
        // The flag is lowered on failure too, or later notices would be queued without end. Those
        // already queued stay and are replayed after a later load that succeeds.
        loadingUsers_ = false;
        throw;
    }
    loadingUsers_ = false;
    // Both flags must be set before the replay: OnNotice would queue the notices again while
    // loadingUsers_ is true, and would ignore user changes while usersLoaded_ is false.
    usersLoaded_ = true;
    std::vector<SNotice> came = std::move(duringLoad_);
    duringLoad_.clear();
    CFieldList fields;
    for (SNotice& notice : came) {
        // The size is given back before the next line moves the bytes away.
        heldBytes_ -= notice.fields.size();
        UFieldData::SetData(fields, std::move(notice.fields));
        OnNotice(notice.type, fields);
    }
}

void CClientContext::ShowHeld() {
    // Cleared first, so that from here on a line is either shown or dropped.
    holding_ = false;
    std::vector<std::string> lines = std::move(held_);
    held_.clear();
    heldBytes_ = 0;
    for (const std::string& line : lines) out.Line(line);
    if (heldDropped_ > 0)
        out.Error("(" + std::to_string(heldDropped_) + " more lines came while connecting)");
    heldDropped_ = 0;
}

void CClientContext::Hold(std::string line) {
    // When the budget is full the newest line is dropped and counted, not the oldest. With
    // 1,048,570 bytes held, a 10-byte line is dropped but a 6-byte one still fits.
    if (heldBytes_ + line.size() > kHeldBytes) {
        ++heldDropped_;
        return;
    }
    heldBytes_ += line.size();
    held_.push_back(std::move(line));
}

SClientUser CClientContext::User(std::string_view nickOrId) {
    LoadUsers();
    std::optional<SClientUser> user = users.Find(nickOrId);
    if (!user)
        ClientFail(exit_ServerError, "no user \"" + std::string(nickOrId) + "\" is logged in");
    // Returned as a copy, which later notices that change the list do not touch.
    return *user;
}

std::string CClientContext::Describe(uint16_t type, TFieldData fields) {
    switch (type) {
        case tran_ChatLine:
            return ChatLine(fields);
        case tran_ServerMessage:
            return ServerMessage(fields);
        case tran_Broadcast:
            return "[broadcast from " + TextOf(fields, field_UserName) + "] " +
                   TextOf(fields, field_Data);
        case tran_DisconnectMessage:
            return "[disconnected] " + TextOf(fields, field_Data);
        case tran_InviteToPrivateChat:
            return "[" + TextOf(fields, field_UserName) + " invites you to private chat " +
                   std::to_string(UFieldData::GetInteger(fields, field_ChatID)) + "]";
        case tran_ChatUserJoined:
            return "[chat " + std::to_string(UFieldData::GetInteger(fields, field_ChatID)) + "] " +
                   TextOf(fields, field_UserName) + " joined";
        case tran_ChatUserLeft: {
            // This notice is read for an id only, so the name comes from the user list; when the
            // list does not have it, the line says "a user".
            const SClientUser* user =
                users.ByID(uint16_t(UFieldData::GetInteger(fields, field_UserID)));
            return "[chat " + std::to_string(UFieldData::GetInteger(fields, field_ChatID)) + "] " +
                   (user ? CClientText::Shown(user->nickname) : std::string("a user")) + " left";
        }
        case tran_ChatSubjectChanged:
            return "[chat " + std::to_string(UFieldData::GetInteger(fields, field_ChatID)) +
                   "] subject: " + TextOf(fields, field_ChatSubject);
        default:
            // An empty text makes OnNotice show and hold nothing.
            return {};
    }
}

void CClientContext::OnNotice(uint16_t type, TFieldData fields) {
    if (loadingUsers_) {
        const TBuffer& data = UFieldData::GetData(fields);
        if (heldBytes_ + data.size() > kHeldBytes) {
            ++heldDropped_;
            return;
        }
        heldBytes_ += data.size();
        // A copy is needed, as the connection reuses its field list for the next transaction.
        duringLoad_.push_back({type, data});
        return;
    }
    std::string text;
    if (type == tran_UserChanged || type == tran_UserLeft) {
        // Changes that come before any load are ignored, since the list fetched later will already
        // contain them.
        if (usersLoaded_) text = users.Apply(type, fields);
    } else if (type == tran_DownloadQueueUpdate) {
        std::span<const uint8_t> ref = UFieldData::GetFieldView(fields, field_RefNum);
        // The length is checked because GetU32 reads four bytes.
        if (queueUpdate && ref.size() == 4)
            queueUpdate(UBytes::GetU32(ref.data()),
                        UFieldData::GetInteger(fields, field_QueuePosition));
    } else {
        text = Describe(type, fields);
        // Kept whether or not the line is shown, so a command can look at it afterwards.
        if (type == tran_ServerMessage && UFieldData::GetInteger(fields, field_ChatOptions) == 1)
            chatRefusal = TextOf(fields, field_Data);
    }
    bool shown = showNotices > 0 || (type == tran_ServerMessage && showServerMessages > 0);
    if (text.empty()) return;
    if (shown) {
        out.Line(text);
    } else if (holding_) {
        Hold(std::move(text));
    }
}
