// What a handler sees of the server: the clients, the log, the counters, the
// settings read-only, the bans, the operator's alerts and statistics, a way to
// ask for a processing pass, and the few features a request reaches into. The
// application implements it (CMyApplication.h) and hands it to every handler,
// to the transfer stages and to the off-loop work; nothing here lets a
// handler change the settings or the counters beyond counting what it
// accepted, start or stop the server, or touch the listeners.
//
// Every feature's state is declared only: a handler includes the header of
// the feature it uses, which is its own folder's or store/'s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"
#include "framework/UTransport.h"
#include "server/admin/SMyCounters.h"
#include "server/core/SMyTransferLine.h"

class CMyAccountStore;
class CMyAgreement;
class CMyClientTable;
class CMyPasswordWork;
class CMyPrivateChats;
class CMyTransfers;
struct SClient;
struct SError;
struct SMySettings;

class CMyServerContext {
public:
    // The clients, in order of acceptance, with their indexes
    // (CMyClientTable.h); handlers may change the records, only the client
    // pass adds and removes them.
    virtual CMyClientTable& Clients() = 0;
    virtual SClient* FindClient(uint16_t userID) = 0;
    // The client a user-id field names (0 and values above 65535 name nobody).
    virtual SClient* FindClientNamedBy(uint32_t fieldValue) = 0;
    // Sends the transaction to every logged-in client.
    virtual void SendToAll(uint16_t type, TFieldData fields) = 0;
    // A client whose held request has been answered is read again: in a pass
    // that is asked for now.
    virtual void ResumeClient(SClient& client) = 0;
    // Asks for a processing pass.
    virtual void RequestPass() = 0;
    // A request whose handling raised: answered with the generic refusal, the
    // error's text and id (ReplyErrorWithCause), unless a reply went out
    // already; the error goes to the error log through the client's
    // allowance (CMyErrorLog) and never counts toward the reset. The client
    // pass calls it for its handlers; work that answers a held request off
    // the loop calls it too.
    virtual void AnswerFailedRequest(SClient& client, TTransactRequest request,
                                     const SError& error) = 0;
    // Disconnects the client, bans its address for a while (unless Server.conf
    // trusts it) and logs the text.
    virtual void Autoban(SClient& client, const char* text) = 0;
    virtual bool IsQuittingPolitely() const = 0;
    // Server.conf's mode "required": plain handshakes are refused on both ports.
    virtual bool IsEncryptionRequired() const = 0;

    // Log-window lines: for a client (its shown name), for the address of a
    // transport, or with no name.
    virtual void LogClient(const SClient& client, const char* format, ...) = 0;
    virtual void LogAddress(TTransport transport, const char* format, ...) = 0;
    virtual void LogLine(const char* format, ...) = 0;
    virtual void AppendLogLine(std::string_view name, std::string_view message) = 0;
    // Records in the log files, each behind its option.
    virtual void LogDownload(const SClient& client, std::string_view name) = 0;
    virtual void LogUpload(const SClient& client, std::string_view name) = 0;
    virtual void LogConnect(const SClient& client) = 0;
    virtual void LogAccountChange(const SClient& client, std::string_view action,
                                  std::string_view affectedLogin) = 0;

    // The counters, read; a handler counts only what it accepted.
    virtual const SMyCounters& GetCounters() const = 0;
    virtual void CountDownload() = 0;
    virtual void CountUpload() = 0;
    virtual void Count(EMyCounted what) = 0;
    // The settings, read-only (the operator changes them through the
    // application).
    virtual const SMySettings& GetSettings() const = 0;
    virtual const std::string& GetServerFolder() const = 0;

    // Bans. AddPermanentBan raises when the list cannot be saved; nothing has
    // changed then.
    virtual void AddTemporaryBan(uint32_t address) = 0;
    virtual void PurgeTemporaryBans() = 0;
    virtual bool IsTemporarilyBanned(uint32_t address) const = 0;
    virtual bool IsPermanentlyBanned(uint32_t address) const = 0;
    virtual void AddPermanentBan(uint32_t address, std::string_view reason) = 0;

    // The operator: statistics raise the connection peak and go to the view;
    // a sound plays only while optPlaySounds is set and the view has sound;
    // an alert is shown and also logged.
    virtual void RefreshStatistics() = 0;
    virtual void PlaySound(int16_t id) = 0;
    virtual void ShowAlert(std::string_view title, std::string_view text) = 0;

    // The features a request reaches into.
    virtual CMyAccountStore& Accounts() = 0;
    virtual CMyPasswordWork& PasswordWork() = 0;  // work off the loop
    virtual const CMyAgreement& GetAgreement() const = 0;
    virtual CMyPrivateChats& PrivateChats() = 0;
    virtual CMyTransfers& Transfers() = 0;
    // A client's running file downloads and its uploads as client
    // information shows them, in the order of the server's lists.
    virtual std::vector<SMyTransferLine> DownloadLines(uint16_t userID) const = 0;
    virtual std::vector<SMyTransferLine> UploadLines(uint16_t userID) const = 0;
    // The banner image as last loaded (empty when there is none).
    virtual const std::string& BannerImage() const = 0;
    // Its media type, as a web page is told it.
    virtual std::string_view BannerMediaType() const = 0;
    // The events of a transfer connection start processing passes like
    // every other transport's.
    virtual void WatchTransport(TTransport transport) = 0;

protected:
    CMyServerContext() = default;
    ~CMyServerContext() = default;
    CMyServerContext(const CMyServerContext&) = delete;
    CMyServerContext& operator=(const CMyServerContext&) = delete;
};
